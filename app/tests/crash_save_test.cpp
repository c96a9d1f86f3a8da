// Saving import.dat under a copy that is killed or whose writes fail: the card then holds the old
// import.dat or the new one, whole, as the unit reads it, and the next save leaves no temporary
// file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/copy_worker.h"
#include "app/tests/wizard_util.h"
#include "frontend/api.h"
#include "frontend/card.h"
#include "frontend/title_data.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/settings.h"
#include "testing/crash_util.h"
#include "testing/tempdir.h"
#include "testing/unit_sim.h"

namespace {

constexpr uint32_t kImportCode = 257;
const char kUnit[] = "UNIT-7";

struct CardImport {
    std::vector<std::string> albums;  // the album title of every record
    std::string bytes;
};

// Writes a finished work file of `records` discs of `tracks` tracks each, album titles
// "<name> <n>", through the program's own card writer.
CardImport WriteWorkFile(const std::string& path, const std::string& name, uint32_t records,
                         uint32_t tracks) {
    CardImport made;
    mk_host_handle out = mk_host_file_create(0, path.c_str(), MK_HOST_READ_WRITE, MK_HOST_ATTR_NORMAL);
    EXPECT_NE(out, MK_HOST_NO_HANDLE);
    std::vector<uint8_t> key_block(64);
    EXPECT_EQ(mk_settings_get_bytes("card_key_block", key_block.data(), key_block.size()), MK_OK);
    const uint8_t no_registration = 0;
    auto write_header = [&](uint32_t count, uint32_t size) {
        mk_card_package_header header{};
        header.format_code = kImportCode;
        header.record_count = count;
        header.total_size = size;
        EXPECT_EQ(mk_host_file_seek(out, 0, MK_HOST_FROM_START), 0);
        EXPECT_EQ(mk_card_package_write(out, &header, kUnit, key_block.data(), &no_registration,
                                        uint32_t(key_block.size()), 0),
                  MK_API_OK);
    };
    write_header(0, 0);
    std::vector<std::string> texts;
    for (uint32_t r = 0; r < records; ++r) {
        std::string title = name + " " + std::to_string(r + 1);
        std::string artist = name + " Ensemble";
        mk_api_album album{};
        album.title = title.data();
        album.artist = artist.data();
        album.year = 1990 + r;
        album.genre_id = 7;
        mk_api_tracks list{};
        list.count = tracks;
        std::vector<std::string> track_titles(tracks);
        for (uint32_t t = 0; t < tracks; ++t) {
            track_titles[t] = title + ", movement " + std::to_string(t + 1) + " of the long recorded suite";
            list.title[t] = track_titles[t].data();
            list.artist[t] = artist.data();
            list.genre_id[t] = 7;
        }
        uint8_t* data = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(mk_card_encode_layout257(&data, &length, &album, &list), MK_API_OK);
        mk_card_title_record record{};
        record.toc.count = 3;
        record.toc.offsets[0] = 150;
        record.toc.offsets[1] = 20000 + r;
        record.toc.offsets[2] = 40000 + r;
        record.title_data = data;
        record.title_length = length;
        EXPECT_EQ(mk_card_title_record_write(out, &record), MK_API_OK);
        mk_card_title_data_free(data);
        made.albums.push_back(title);
    }
    int32_t size = mk_host_file_seek(out, 0, MK_HOST_FROM_END);
    write_header(records, uint32_t(size));
    EXPECT_EQ(mk_host_file_close(out), MK_HOST_OK);
    made.bytes = fixture::read_file(path);
    return made;
}

class CrashSave : public ::testing::Test {
  protected:
    void SetUp() override {
        ::mkdir(pc_.c_str(), 0700);
        ::mkdir(card_.c_str(), 0700);
        keys_ = wizard_test::WriteSettings(dir_.file("settings.conf"));
        uint32_t bad_line = 0;
        ASSERT_EQ(mk_settings_load(dir_.file("settings.conf").c_str(), &bad_line), MK_OK);
        old_ = WriteWorkFile(pc_ + "/old.dat", "Old Album", 2, 3);
        // Over 200 blocks, so that over 200 kills fall all over the copy (a quarter of it under
        // the sanitizers).
        new_ = WriteWorkFile(work_, "New Album", crash::kSanitized ? 6 : 21, 99);
        ASSERT_GT(new_.bytes.size(), (crash::kSanitized ? 50 : 200) * kCopyBlockSize);
        ASSERT_EQ(Albums(old_.bytes), old_.albums);
        ASSERT_EQ(Albums(new_.bytes), new_.albums);
    }
    void TearDown() override {
        mk_host_fault_set(nullptr);
        mk_settings_clear();
    }

    // The album titles of a card file as the unit reads it; empty when the unit refuses it.
    std::vector<std::string> Albums(const std::string& bytes) {
        unit_sim::CheckOptions options;
        options.format_code = kImportCode;
        options.unit_id = kUnit;
        options.titles = true;
        unit_sim::ImportFile file = unit_sim::check_import(
            {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, keys_, options);
        EXPECT_TRUE(file.findings.empty()) << file.findings.front();
        std::vector<std::string> albums;
        if (!file.findings.empty()) return albums;
        for (const auto& record : file.records) albums.push_back(record.titles ? record.titles->title : "");
        return albums;
    }
    void Prepare(bool with_old) {
        crash::EmptyFolder(card_);
        if (with_old) crash::WriteAll(import_, old_.bytes);
    }
    bool Save() { return wizard_test::CopyUncancelled(work_, import_) == kCopyOk; }
    // The card as the unit finds it: the old file, the new one, or (first save) none at all.
    // Answers true for the new one.
    bool ExpectOldOrNew(bool with_old) {
        std::vector<std::string> files = crash::FolderEntries(card_);
        if (files.empty() || files.front() != "import.dat") {
            EXPECT_FALSE(with_old) << "the old import.dat is gone";
            return false;
        }
        std::string bytes = fixture::read_file(import_);
        // Byte for byte one of the two files the unit read whole in SetUp.
        EXPECT_TRUE(bytes == old_.bytes || bytes == new_.bytes) << "a torn import.dat of " << bytes.size();
        EXPECT_TRUE(with_old || bytes != old_.bytes);
        return bytes == new_.bytes;
    }
    void ExpectNextSaveCleans() {
        ASSERT_TRUE(Save());
        EXPECT_EQ(fixture::read_file(import_), new_.bytes);
        EXPECT_EQ(crash::FolderEntries(card_), std::vector<std::string>{"import.dat"});
    }

    crash::RunFolder dir_;
    std::string pc_ = dir_.file("pc"), card_ = dir_.file("card");
    std::string work_ = pc_ + "/Wovi.tmp", import_ = card_ + "/import.dat";
    unit_sim::Keys keys_;
    CardImport old_, new_;
};

TEST_F(CrashSave, KilledAtEveryStepTheCardHoldsTheOldOrTheNewFile) {
    // Over an old import.dat every step is a kill point; a first save has only the rename to get
    // right, so a spread of its steps does.
    for (bool with_old : {true, false}) {
        SCOPED_TRACE(with_old ? "over an old import.dat" : "the first save");
        crash::Sweep sweep = crash::KillAtSteps([&] { Prepare(with_old); }, [&] { return Save(); },
                                                [&](uint32_t step) {
                                                    SCOPED_TRACE("killed at step " + std::to_string(step));
                                                    bool is_new = ExpectOldOrNew(with_old);
                                                    ExpectNextSaveCleans();
                                                    return is_new;
                                                },
                                                with_old ? UINT32_MAX : 12);
        ASSERT_EQ(sweep.counting.outcome, crash::Outcome::kSaved);
        // Every block's write is a step of its own.
        EXPECT_GT(sweep.counting.steps, new_.bytes.size() / kCopyBlockSize);
        EXPECT_EQ(sweep.kills, with_old ? sweep.counting.steps : 12);
        EXPECT_GT(sweep.left_old, 0u);
        EXPECT_GT(sweep.left_new, 0u);
    }
}

TEST_F(CrashSave, AFailingWriteKeepsTheOldFile) {
    const uint32_t blocks = uint32_t((new_.bytes.size() + kCopyBlockSize - 1) / kCopyBlockSize);
    struct Case {
        mk_host_fault_kind kind;
        uint32_t failures;  // saves that fail, one for each call the fault can strike
    };
    const Case cases[] = {
        {MK_HOST_FAULT_SHORT_WRITE, blocks},
        // Every write flushes, and the finished file is synced once more.
        {MK_HOST_FAULT_FLUSH, blocks + 1},
        {MK_HOST_FAULT_OPEN, 0},
        {MK_HOST_FAULT_CLOSE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("fault kind " + std::to_string(c.kind));
        uint32_t failures = 0;
        uint32_t saves = crash::FailEveryHostCall(
            c.kind, blocks + 10, [&] { Prepare(true); }, [&] { return Save(); },
            [&](uint32_t n, bool saved) {
                SCOPED_TRACE("failing call " + std::to_string(n));
                if (!saved) ++failures;
                EXPECT_EQ(fixture::read_file(import_), saved ? new_.bytes : old_.bytes);
                EXPECT_EQ(crash::FolderEntries(card_), std::vector<std::string>{"import.dat"});
            });
        EXPECT_LT(saves, blocks + 10) << "the save never got past the fault";
        if (c.failures > 0) {
            EXPECT_EQ(failures, c.failures);
        } else {
            EXPECT_GT(failures, 0u) << "no fault of this kind made the save fail";
        }
    }
}

}  // namespace
