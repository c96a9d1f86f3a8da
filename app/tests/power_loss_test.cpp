// Power loss after a save. The kernel survives a killed program, but not a power failure: then the
// disk holds only what was synced. So every writer that replaces a file writes the new content,
// syncs it and only then renames it over the old name, and syncs the folder after the rename before
// the folder changes again and before the save counts as done. The calls are read from a traced
// child, whatever code makes them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/copy_worker.h"
#include "app/platform/ini_file.h"
#include "app/strings.h"
#include "app/tests/wizard_util.h"
#include "frontend/registration.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/xml.h"
#include "testing/crash_util.h"

namespace {

namespace fs = std::filesystem;
using crash::FileCall;

struct Writer {
    const char* name;
    std::function<void()> prepare;  // lays out the files, in this process
    std::function<bool()> save;     // runs in the traced child
    std::string target;             // the file the save replaces
    bool writes_content;            // false: the content was written before (a recovery)
};

std::string Parent(const std::string& path) { return fs::path(path).parent_path().string(); }

bool ChangesFolder(const FileCall& call, const std::string& folder) {
    const bool changing =
        call.kind == FileCall::kCreate || call.kind == FileCall::kRename || call.kind == FileCall::kRemove;
    return changing &&
           (Parent(call.path) == folder || (!call.target.empty() && Parent(call.target) == folder));
}

// Every rename of the trace: its source, when the trace wrote it, synced after its last write and
// before the rename; the folder synced after it, before anything else changes there. And the
// writer's target is among the names a rename gave.
void ExpectDurable(const crash::Trace& trace, const Writer& writer) {
    const std::vector<FileCall>& calls = trace.calls;
    bool replaced = false;
    for (size_t i = 0; i < calls.size(); ++i) {
        const FileCall& rename = calls[i];
        if (rename.kind != FileCall::kRename) continue;
        SCOPED_TRACE("rename of " + rename.path + " to " + rename.target);
        size_t last_write = calls.size();
        for (size_t j = 0; j < i; ++j)
            if (calls[j].kind == FileCall::kWrite && calls[j].path == rename.path) last_write = j;
        if (last_write < i) {
            bool synced = false;
            for (size_t j = last_write + 1; j < i && !synced; ++j)
                synced = calls[j].kind == FileCall::kSync && !calls[j].folder && calls[j].path == rename.path;
            EXPECT_TRUE(synced) << "renamed before its content was synced";
        }
        const std::string folder = Parent(rename.target);
        bool folder_synced = false;
        for (size_t j = i + 1; j < calls.size() && !folder_synced; ++j) {
            if (calls[j].kind == FileCall::kSync && calls[j].folder && calls[j].path == folder) {
                folder_synced = true;
            } else if (ChangesFolder(calls[j], folder)) {
                break;
            }
        }
        EXPECT_TRUE(folder_synced) << "the folder was not synced after the rename";
        if (rename.target == writer.target) {
            replaced = true;
            if (writer.writes_content) {
                EXPECT_LT(last_write, i) << "the new content was not written first";
            }
        }
    }
    EXPECT_TRUE(replaced) << "no rename gave " << writer.target;
}

class PowerLoss : public wizard_test::Services {
  protected:
    std::string Run(const std::string& name) const { return (fs::canonical(run_.path()) / name).string(); }
    std::string Install(const std::string& name) const { return (fs::canonical(install_) / name).string(); }

    crash::RunFolder run_;
};

const std::string kOldRegistration = "<VALIDATION><USER><IDENT>U-1</IDENT></USER></VALIDATION>";
const std::string kNewRegistration = "<VALIDATION><USER><IDENT>U-2</IDENT></USER></VALIDATION>";

bool SetRegistrationPath(const std::string& path) { return mk_unitreg_set_path(path.c_str()) == MK_API_OK; }

TEST_F(PowerLoss, EveryWriterSyncsTheNewFileBeforeItsRenameAndTheFolderAfterIt) {
    StartServices();
    const std::string card = PutCard(wizard_test::CardWith(6, {TocOf("single")}));
    const std::string reg = Run("vuvov.reg"), tmp = Run("tmp.reg"), old = Run("old.reg");
    const std::string source = Run("Wovi.tmp"), import = Run("import.dat");

    const std::vector<Writer> writers = {
        {"Wovi.ini", [&] { crash::WriteAll(Run("Wovi.ini"), "[NETCONF]\r\nIE=0\r\n"); },
         [&] {
             return platform::IniFile(Run("Wovi.ini")).WriteString("NETCONF", "PROXY", "proxy.sonorak.test");
         },
         Run("Wovi.ini"), true},
        {"the kit's registration file", [&] { crash::WriteAll(reg, kOldRegistration, 0400); },
         [&] {
             mk_fs_init();  // started with the kit already; the call only makes sure
             mk_xml_elem* tree = nullptr;
             if (mk_xml_parse(kNewRegistration.c_str(), &tree) != MK_OK) return false;
             const bool saved = mk_xml_save_file(tree, reg.c_str()) == MK_OK;
             mk_xml_free_tree(&tree);
             return saved;
         },
         reg, true},
        {"the unit registration store over a registration",
         [&] {
             crash::EmptyFolder(run_.path());
             crash::WriteAll(reg, kOldRegistration, 0400);
         },
         [&] {
             return SetRegistrationPath(reg) &&
                    mk_unitreg_write(reinterpret_cast<const uint8_t*>(kNewRegistration.data()),
                                     uint32_t(kNewRegistration.size())) == MK_API_OK;
         },
         reg, true},
        {"the unit registration store's first registration", [&] { crash::EmptyFolder(run_.path()); },
         [&] {
             return SetRegistrationPath(reg) &&
                    mk_unitreg_write(reinterpret_cast<const uint8_t*>(kNewRegistration.data()),
                                     uint32_t(kNewRegistration.size())) == MK_API_OK;
         },
         reg, true},
        {"the unit registration store's recovery of a cut write",
         [&] {
             crash::EmptyFolder(run_.path());
             crash::WriteAll(tmp, kNewRegistration);
             crash::WriteAll(old, kOldRegistration);
         },
         [&] {
             return SetRegistrationPath(reg) && mk_unitreg_recover() == MK_API_OK &&
                    wizard_test::FileExists(reg);
         },
         reg, false},
        {"import.dat",
         [&] {
             crash::EmptyFolder(run_.path());
             crash::WriteAll(source, std::string(5000, 'n'));
             crash::WriteAll(import, std::string(3000, 'o'));
         },
         [&] { return wizard_test::CopyUncancelled(source, import) == kCopyOk; }, import, true},
        {"Wovi.tmp at the end of a search",
         [&] {
             NextWith(card);
             ASSERT_TRUE(wizard_->OnSearchPage()) << ::testing::PrintToString(TakeMessages());
         },
         [&] {
             return Page2().UserClick(IDC_SEARCH) &&
                    backend_->PumpUntil([&] { return !Page2().Searching(); }, std::chrono::seconds(60)) &&
                    Page2().Item(IDC_SAVE).IsEnabled();
         },
         Install("Wovi.tmp"), true},
    };
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.name);
        writer.prepare();
        const crash::Trace trace = crash::TraceFileCalls(writer.save);
        ASSERT_EQ(trace.outcome, crash::Outcome::kSaved);
        ExpectDurable(trace, writer);
    }
}

}  // namespace
