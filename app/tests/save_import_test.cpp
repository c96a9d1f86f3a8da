// Saving the work file as import.dat: the main road, the card's failures before and during the copy,
// free space at its limits, a card taken out or changed, and the cancel.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/message_catalogue.h"
#include "app/platform/volume.h"
#include "app/save_import.h"
#include "app/save_progress_dlg.h"
#include "app/strings.h"
#include "app/ui/headless/headless.h"
#include "kit/runtime/hostfile.h"
#include "testing/tempdir.h"

namespace {

// The memory card as the save sees it: mounted at root, its free space, and whether (from which
// query on) it is mounted read-only. Tests run as root, so a read-only card can only be shown this way.
class CardVolume : public platform::FileSystem {
  public:
    explicit CardVolume(std::string root) : root_(std::move(root)) {}
    uint64_t free_bytes = 1u << 30;
    int writable_queries = -1;  // -1: never read-only
    std::atomic<int> queries{0};
    bool IsMountPoint(const std::string& path) override { return path == root_; }
    int StatVfs(const std::string&, struct statvfs& out) override {
        out = {};
        out.f_bavail = free_bytes;
        out.f_frsize = 1;
        int n = queries++;
        if (writable_queries >= 0 && n >= writable_queries) out.f_flag = ST_RDONLY;
        return 0;
    }

  private:
    std::string root_;
};

// The catalogue code of a shown message (by its text and caption).
int CodeOf(const ui::ShownMessage& m) {
    for (uint32_t code = 1; code <= 30; ++code) {
        const CatalogueEntry* e = FindCatalogueEntry(AppMessage(code));
        if (e && m.text == LoadAppString(e->text_id) && m.caption == LoadAppString(CaptionId(e->kind)))
            return int(code);
    }
    return -1;
}

// Codes of the messages shown from message first on.
std::vector<int> Codes(const ui::HeadlessBackend& backend, size_t first = 0) {
    std::vector<int> codes;
    auto shown = backend.Messages();
    for (size_t i = first; i < shown.size(); ++i) codes.push_back(CodeOf(shown[i]));
    return codes;
}

std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('A' + i % 23);
    return s;
}

class SaveImport : public ::testing::Test {
  protected:
    void SetUp() override {
        ::mkdir(dir.file("pc").c_str(), 0700);
        ::mkdir(dir.file("card").c_str(), 0700);
        work = dir.put("pc/Wovi.tmp", content);
        dir.put("card/export.dat", "export");
        export_path = card_root + "/export.dat";
    }
    void TearDown() override { mk_host_fault_set(nullptr); }

    bool Exists(const std::string& name) const { return ::access(dir.file(name).c_str(), F_OK) == 0; }
    int Save() {
        return SaveImportFile(nullptr, work, export_path, card_root, [this](int ms) { holds.push_back(ms); });
    }

    fixture::TempDir dir;
    const std::string card_root = std::filesystem::canonical(dir.path()).string() + "/card";
    ui::HeadlessBackend backend;
    CardVolume card{card_root};
    platform::ScopedFileSystem scoped{card};
    const std::string content = Bytes(3 * 1024 + 100);  // four blocks, the last one short
    std::string work, export_path;
    std::vector<int> holds;
};

TEST_F(SaveImport, CopiesOverTheOldFileAndRemovesAStaleTemporary) {
    dir.put("card/import.dat", "old answer");
    dir.put("card/import.tmp", "left by a run that stopped");
    bool animated = false;
    backend.SetModalResponder([&](ui::Dialog& d) {
        animated = d.Item(kSaveAnimation).IsPlaying();
        EXPECT_EQ(d.Caption(), "検索タイトル情報の保存");
    });
    EXPECT_EQ(Save(), 1);
    EXPECT_EQ(dir.read("card/import.dat"), content);
    EXPECT_FALSE(Exists("card/import.tmp"));
    EXPECT_EQ(Codes(backend), std::vector<int>{16});
    EXPECT_TRUE(animated);
    // A quick copy keeps the dialog up for a moment.
    EXPECT_EQ(holds, std::vector<int>{2000});
    // The work file stays for another save.
    EXPECT_EQ(dir.read("pc/Wovi.tmp"), content);
}

TEST_F(SaveImport, FailuresKeepTheOldFile) {
    const std::string old = "old answer";  // 10 bytes
    const uint64_t size = content.size();
    struct Case {
        const char* name;
        std::function<void(CardVolume&)> setup;
        std::vector<int> codes;
        int saved;
        bool old_kept;
    };
    const Case cases[] = {
        {"write-protected before", [](CardVolume& c) { c.writable_queries = 0; }, {23}, 0, true},
        // The card turns read-only once the checks before the copy (protection, free space) are done:
        // the temporary file cannot be made.
        {"write-protected inside",
         [](CardVolume& c) {
             c.writable_queries = 2;
             mk_host_fault f{MK_HOST_FAULT_OPEN, 1, 0, false};  // the source opens, the temporary not
             mk_host_fault_set(&f);
         },
         {23},
         0,
         true},
        {"short write",
         [](CardVolume&) {
             mk_host_fault f{MK_HOST_FAULT_SHORT_WRITE, 1, 100, false};
             mk_host_fault_set(&f);
         },
         {7},
         0,
         true},
        {"free space one short", [&](CardVolume& c) { c.free_bytes = size - old.size() - 1; }, {17}, 0, true},
        {"free space equal", [&](CardVolume& c) { c.free_bytes = size; }, {16}, 1, false},
        // Only the old file's room makes it fit: it goes first.
        {"free space with the old file",
         [&](CardVolume& c) { c.free_bytes = size - old.size(); },
         {16},
         1,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t first = backend.Messages().size();
        CardVolume volume(card_root);
        platform::ScopedFileSystem use(volume);
        dir.put("card/import.dat", old);
        c.setup(volume);
        EXPECT_EQ(SaveImportFile(nullptr, work, export_path, card_root, [](int) {}), c.saved);
        mk_host_fault_set(nullptr);
        EXPECT_EQ(Codes(backend, first), c.codes);
        EXPECT_EQ(dir.read("card/import.dat"), c.old_kept ? old : content);
        EXPECT_FALSE(Exists("card/import.tmp"));
    }
}

TEST_F(SaveImport, CreatesTheMissingFoldersOfTheDestination) {
    // The card in the slot lacks the folder the export.dat was read from.
    std::string gone = card_root + "/UNIT/SUB/export.dat";
    EXPECT_EQ(SaveImportFile(nullptr, work, gone, card_root, [](int) {}), 1);
    EXPECT_EQ(dir.read("card/UNIT/SUB/import.dat"), content);
    EXPECT_EQ(Codes(backend), std::vector<int>{16});
}

// The card slot of the tests: a folder where a card is mounted. Where the machine lets the test mount
// (as root, in a mount namespace of its own, so the host sees none of it) every card is a real
// tmpfs; elsewhere the platform layer's mount-point test is replaced and says whether a card is in.
class CardSlot : public platform::FileSystem {
  public:
    explicit CardSlot(std::string at) : at_(std::move(at)) { ::mkdir(at_.c_str(), 0700); }
    ~CardSlot() override { Remove(); }

    const std::string& Path() const { return at_; }
    // A new empty card in the slot (the one in it is taken out first).
    void Insert() {
        Remove();
        Empty();
        if (RealMounts()) {
            ASSERT_EQ(
                ::mount("sonorak-card", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700"), 0);
        }
        in_ = true;
    }
    // The card taken out: its mount point stays behind, an empty folder of the PC's own disk.
    void Remove() {
        if (!in_) return;
        if (RealMounts())
            ::umount2(at_.c_str(), 0);
        else
            Empty();
        in_ = false;
    }
    bool IsMountPoint(const std::string& path) override {
        if (!RealMounts() && path == at_) return in_;
        return FileSystem::IsMountPoint(path);
    }

    // True when this process can mount: checked once, by a trial mount.
    static bool RealMounts() {
        static const bool real = [] {
            // A new mount namespace needs a process of one thread.
            std::ifstream status("/proc/self/status");
            std::string line;
            bool single = false;
            while (std::getline(status, line))
                if (line.rfind("Threads:", 0) == 0) single = std::stoi(line.substr(8)) == 1;
            if (!single || ::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return false;
            fixture::TempDir trial;
            if (::mount("sonorak-card", trial.path().c_str(), "tmpfs", 0, "size=64k") != 0) return false;
            ::umount2(trial.path().c_str(), 0);
            return true;
        }();
        return real;
    }

  private:
    void Empty() {
        for (const auto& entry : std::filesystem::directory_iterator(at_))
            std::filesystem::remove_all(entry.path());
    }

    std::string at_;
    bool in_ = false;
};

TEST(SaveToCard, OnlyWhileACardIsMountedWhereTheExportWasRead) {
    fixture::TempDir dir;
    ui::HeadlessBackend backend;
    const std::string base = std::filesystem::canonical(dir.path()).string();
    CardSlot slot(base + "/slot");
    platform::ScopedFileSystem use(slot);
    std::printf("card slot: %s\n", CardSlot::RealMounts() ? "tmpfs mounts" : "stand-in mount-point test");
    const std::string content = Bytes(1500);
    const std::string work = dir.put("Wovi.tmp", content);
    const std::string folder = slot.Path() + "/UNIT";
    const std::string destination = folder + "/import.dat";

    struct Case {
        const char* name;
        std::function<void()> after_search;
        int saved;
        std::vector<int> codes;
    };
    const Case cases[] = {
        {"taken out, its folder left behind",
         [&] {
             slot.Remove();
             std::filesystem::create_directories(folder);
         },
         0,
         {7}},
        {"taken out", [&] { slot.Remove(); }, 0, {7}},
        {"the folder removed, the card still in", [&] { std::filesystem::remove_all(folder); }, 1, {16}},
        {"another card in the same slot", [&] { slot.Insert(); }, 1, {16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        slot.Insert();
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/export.dat") << "export";
        // The search reads export.dat and keeps the mount point of its volume.
        const std::string root = platform::MountPointOf(folder + "/export.dat");
        ASSERT_EQ(root, slot.Path());
        c.after_search();
        size_t first = backend.Messages().size();
        EXPECT_EQ(SaveImportFile(nullptr, work, folder + "/export.dat", root, [](int) {}), c.saved);
        EXPECT_EQ(Codes(backend, first), c.codes);
        if (c.saved) {
            EXPECT_EQ(fixture::read_file(destination), content);
        } else {
            // Nothing anywhere: the slot holds no more than before the save.
            std::vector<std::string> left;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(slot.Path()))
                left.push_back(entry.path().string());
            EXPECT_EQ(left, std::filesystem::exists(folder) ? std::vector<std::string>{folder}
                                                            : std::vector<std::string>{});
        }
    }
}

TEST_F(SaveImport, CancelLeavesNoFile) {
    std::atomic<bool> confirmed{false};
    backend.SetMessageResponder([](const ui::ShownMessage&) { return std::optional<int>(ui::IDOK); });
    backend.SetModalResponder([&](ui::Dialog& d) {
        d.UserEscape();
        confirmed = true;
    });
    // The cancel is confirmed while the worker holds after its last block: it still cancels.
    int result = SaveImportFile(nullptr, work, export_path, card_root, [&](int) {
        for (int i = 0; i < 500 && !confirmed; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Codes(backend), std::vector<int>{13});  // the question, then nothing
    EXPECT_FALSE(Exists("card/import.dat"));
    EXPECT_FALSE(Exists("card/import.tmp"));
}

TEST_F(SaveImport, TheWorkerClosesAnOpenCancelQuestion) {
    // The question stays open until someone closes it; the worker finishes meanwhile.
    backend.SetMessageResponder([](const ui::ShownMessage& m) -> std::optional<int> {
        if (CodeOf(m) == 13) return std::nullopt;
        return ui::IDOK;
    });
    backend.SetModalResponder([](ui::Dialog& d) { d.UserClick(ui::IDCANCEL); });
    int result = SaveImportFile(nullptr, work, export_path, card_root, [&](int) {
        for (int i = 0; i < 500 && backend.Messages().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    EXPECT_EQ(result, 1);
    auto shown = backend.Messages();
    ASSERT_EQ(Codes(backend), (std::vector<int>{13, 16}));
    EXPECT_TRUE(shown[0].closed_by_owner);
    EXPECT_EQ(shown[0].result, ui::IDCANCEL);
    EXPECT_EQ(dir.read("card/import.dat"), content);
}

}  // namespace
