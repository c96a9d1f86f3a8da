// The unit registration store: safe write and recovery, reads and compares, the start-up
// parameters, unit paths and the take-over of an export.dat with the kit really started.
#include "frontend/unitreg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "card_util.h"
#include "frontend/core.h"
#include "frontend/core_params.h"
#include "frontend/profile.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/settings.h"

namespace {

namespace fs = std::filesystem;

bool present(const std::string& path) { return fs::exists(path); }

// Permission bits only; a failed stat gives 0xFFFFFFFF, which matches no mode, so a missing file
// fails any mode check.
uint32_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0xFFFFFFFF;
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A registration file the kit accepts for the given client.
std::string registration(const std::string& client_id, const std::string& client_tag,
                         const std::string& user) {
    // The user's tag is "T" followed by the user id.
    return "<VALIDATION><CLIENT><IDENT>" + client_id + "</IDENT><IDENT_TAG>" + client_tag +
           "</IDENT_TAG></CLIENT><USER><IDENT>" + user + "</IDENT><IDENT_TAG>T" + user +
           "</IDENT_TAG></USER></VALIDATION>";
}

// 32-character client tags; TakeOver's SetUp writes them into the settings as the tags of profiles
// 2 to 5.
const char* k_tag2 = "0123456789ABCDEF0123456789ABCDEF";
const char* k_tag3 = "11111111111111111111111111111111";
const char* k_tag4 = "FEDCBA9876543210FEDCBA9876543210";
const char* k_tag5 = "ABCDEFABCDEFABCDEFABCDEFABCDEFAB";

std::string content(const std::string& path) {
    std::vector<uint8_t> b = read_bytes(path);
    return {b.begin(), b.end()};
}

// A folder with a registration path set into it; no kit needed.
class Store : public ::testing::Test {
  protected:
    // Every Store test works on <temp>/reg/vuvov.reg; tmp.reg, old.reg and error.reg live beside
    // it.
    void SetUp() override {
        folder_ = dir_.path() + "/reg/";
        fs::create_directories(folder_);
        ASSERT_EQ(mk_unitreg_set_path((folder_ + "vuvov.reg").c_str()), MK_API_OK);
    }
    // Clears any injected host fault so it cannot reach the next test.
    void TearDown() override { mk_host_fault_set(nullptr); }

    std::string file(const char* name) const { return folder_ + name; }
    void put(const char* name, const std::string& text) { write_file(file(name), bytes(text)); }

    fixture::TempDir dir_;
    std::string folder_;
};

TEST_F(Store, PathLimits) {
    char out[300];
    // p255 is 255 characters, the longest path accepted; p256 is one more.
    std::string p255 = "/" + std::string(254, 'p'), p256 = "/" + std::string(255, 'p');
    ASSERT_EQ(mk_unitreg_set_path(p255.c_str()), MK_API_OK);
    EXPECT_EQ(mk_unitreg_set_path(p256.c_str()), MK_API_BAD_ARG);
    // A null path is accepted and leaves the stored one as it was, as the read back below shows.
    EXPECT_EQ(mk_unitreg_set_path(nullptr), MK_API_OK);
    ASSERT_EQ(mk_unitreg_get_path(out, sizeof out), MK_API_OK);
    EXPECT_EQ(std::string(out), p255);
    EXPECT_EQ(mk_unitreg_get_path(out, 255), MK_API_BAD_ARG);  // no room for the terminator
    // 256 bytes hold the 255 characters and the terminator.
    EXPECT_EQ(mk_unitreg_get_path(out, 256), MK_API_OK);
    EXPECT_EQ(mk_unitreg_get_path(nullptr, 256), MK_API_BAD_ARG);

    char* folder = nullptr;
    // The folder keeps its trailing separator; the result comes from the platform allocator.
    ASSERT_EQ(mk_unitreg_folder_of("/a/b/vuvov.reg", &folder), MK_API_OK);
    EXPECT_STREQ(folder, "/a/b/");
    mk_plat_free(folder);
    EXPECT_EQ(mk_unitreg_folder_of(nullptr, &folder), MK_API_BAD_ARG);
}

TEST_F(Store, SafeWriteLeavesOneReadOnlyFile) {
    // After every write only vuvov.reg remains, readable by its owner alone.
    ASSERT_EQ(mk_unitreg_write(bytes("first").data(), 5), MK_API_OK);
    EXPECT_EQ(content(file("vuvov.reg")), "first");
    EXPECT_EQ(mode_of(file("vuvov.reg")), 0400u);
    ASSERT_EQ(mk_unitreg_write(bytes("second!").data(), 7), MK_API_OK);
    EXPECT_EQ(content(file("vuvov.reg")), "second!");
    EXPECT_EQ(mode_of(file("vuvov.reg")), 0400u);
    EXPECT_FALSE(present(file("tmp.reg")));
    EXPECT_FALSE(present(file("old.reg")));

    // Null data and zero length are both refused.
    EXPECT_EQ(mk_unitreg_write(nullptr, 5), MK_API_BAD_ARG);
    EXPECT_EQ(mk_unitreg_write(bytes("x").data(), 0), MK_API_BAD_ARG);
}

TEST_F(Store, FailedTemporaryFileLeavesTheOldContent) {
    ASSERT_EQ(mk_unitreg_write(bytes("kept").data(), 4), MK_API_OK);
    // Each fault hits a different step of writing the temporary file; every one must give
    // MK_API_IO and leave the stored content and no leftover files.
    const mk_host_fault faults[] = {
        {MK_HOST_FAULT_SHORT_WRITE, 0, 3, false},
        {MK_HOST_FAULT_FLUSH, 0, 0, false},
        {MK_HOST_FAULT_OPEN, 0, 0, false},
        {MK_HOST_FAULT_CLOSE, 0, 0, false},
    };
    for (const mk_host_fault& f : faults) {
        SCOPED_TRACE(f.kind);
        mk_host_fault_set(&f);
        EXPECT_EQ(mk_unitreg_write(bytes("replacement").data(), 11), MK_API_IO);
        mk_host_fault_set(nullptr);
        EXPECT_EQ(content(file("vuvov.reg")), "kept");
        EXPECT_FALSE(present(file("tmp.reg")));
        EXPECT_FALSE(present(file("old.reg")));
    }
}

TEST_F(Store, TemporaryFileIsOwnerOnlyFromTheStart) {
    // A tmp.reg left behind with wide rights is narrowed before the new content goes in.
    put("tmp.reg", "stale");
    // fs::perms::all opens the leftover file to everyone (0777).
    fs::permissions(file("tmp.reg"), fs::perms::all);
    // Opening it again truncates the stale content and narrows it to 0600 before anything is
    // written.
    mk_host_handle h = mk_host_file_create_private(2, file("tmp.reg").c_str(), MK_HOST_WRITE);
    ASSERT_NE(h, MK_HOST_NO_HANDLE);
    EXPECT_EQ(mode_of(file("tmp.reg")), 0600u);
    EXPECT_EQ(fs::file_size(file("tmp.reg")), 0u);
    mk_host_file_close(h);
}

TEST_F(Store, RecoveryRows) {
    struct Row {
        bool reg, old, tmp;
        const char* result;  // content of vuvov.reg afterwards, null when there is none
    };
    // Columns are reg, old, tmp: an existing vuvov.reg always wins; without it tmp.reg wins over
    // old.reg, old.reg is used when alone, and a lone tmp.reg is dropped.
    const Row rows[] = {
        {true, true, false, "reg"},  {true, true, true, "reg"},      {true, false, true, "reg"},
        {false, true, true, "tmp"},  {false, true, false, "old"},    {false, false, true, nullptr},
        {true, false, false, "reg"}, {false, false, false, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.reg) + std::to_string(r.old) + std::to_string(r.tmp));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        if (r.reg) put("vuvov.reg", "reg");
        if (r.old) put("old.reg", "old");
        if (r.tmp) put("tmp.reg", "tmp");
        ASSERT_EQ(mk_unitreg_recover(), MK_API_OK);
        EXPECT_FALSE(present(file("old.reg")));
        // With both vuvov.reg and old.reg there, only old.reg goes: a tmp.reg is emptied by the next write.
        EXPECT_EQ(present(file("tmp.reg")), r.reg && r.old && r.tmp);
        EXPECT_EQ(present(file("vuvov.reg")), r.result != nullptr);
        if (r.result) {
            EXPECT_EQ(content(file("vuvov.reg")), r.result);
        }
        // A file restored from tmp.reg or old.reg has no write bits.
        if (r.result && !r.reg) {
            EXPECT_EQ(mode_of(file("vuvov.reg")) & 0222, 0u);
        }
    }
    // An empty file left behind is moved aside.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    put("vuvov.reg", "");
    ASSERT_EQ(mk_unitreg_recover(), MK_API_OK);
    EXPECT_FALSE(present(file("vuvov.reg")));
    EXPECT_TRUE(present(file("error.reg")));
}

TEST_F(Store, ReadMissingEmptyAndNormal) {
    // Values no read produces, so a missing file must visibly reset data and length.
    uint8_t* data = reinterpret_cast<uint8_t*>(1);
    uint32_t length = 9;
    ASSERT_EQ(mk_unitreg_read(&data, &length), MK_API_OK);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(mk_unitreg_nonempty(), 0u);

    put("vuvov.reg", "");
    // An empty file gives MK_API_LENGTH and is moved to error.reg.
    EXPECT_EQ(mk_unitreg_read(&data, &length), MK_API_LENGTH);
    EXPECT_EQ(data, nullptr);
    EXPECT_FALSE(present(file("vuvov.reg")));
    EXPECT_TRUE(present(file("error.reg")));

    put("vuvov.reg", "<VALIDATION/>");
    EXPECT_EQ(mk_unitreg_nonempty(), 1u);
    ASSERT_EQ(mk_unitreg_read(&data, &length), MK_API_OK);
    ASSERT_EQ(length, 13u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "<VALIDATION/>");
    // Released with mk_plat_free, matching the allocator that produced it.
    mk_plat_free(data);

    // Each read fault gives MK_API_IO with no buffer handed out.
    for (mk_host_fault_kind kind : {MK_HOST_FAULT_SHORT_READ, MK_HOST_FAULT_READ_ERROR, MK_HOST_FAULT_OPEN}) {
        mk_host_fault f = {kind, 0, 4, false};
        mk_host_fault_set(&f);
        EXPECT_EQ(mk_unitreg_read(&data, &length), MK_API_IO) << kind;
        EXPECT_EQ(data, nullptr);
        mk_host_fault_set(nullptr);
    }
    EXPECT_EQ(mk_unitreg_read(nullptr, &length), MK_API_BAD_ARG);
}

TEST_F(Store, CompareMovesADifferingFileAside) {
    uint32_t changed = 0;
    ASSERT_EQ(mk_unitreg_compare(bytes("abc").data(), 3, &changed), MK_API_OK);
    // Without a stored file the data counts as changed.
    EXPECT_EQ(changed, 1u);  // no file

    put("vuvov.reg", "abc");
    ASSERT_EQ(mk_unitreg_compare(bytes("abc").data(), 3, &changed), MK_API_OK);
    EXPECT_EQ(changed, 0u);
    EXPECT_TRUE(present(file("vuvov.reg")));

    // Null data of length 0 counts as changed, but there is nothing to compare with, so no file is
    // moved.
    ASSERT_EQ(mk_unitreg_compare(nullptr, 0, &changed), MK_API_OK);
    EXPECT_EQ(changed, 1u);
    EXPECT_TRUE(present(file("vuvov.reg")));  // nothing to compare with: the file stays

    // One differing byte, a longer text and a shorter text: each counts as changed and moves the
    // stored file to error.reg.
    for (const char* other : {"abd", "abcd", "ab"}) {
        put("vuvov.reg", "abc");
        // Removes the previous round's error.reg so the content check sees this round's move.
        fs::remove(file("error.reg"));
        ASSERT_EQ(mk_unitreg_compare(bytes(other).data(), static_cast<uint32_t>(strlen(other)), &changed),
                  MK_API_OK);
        EXPECT_EQ(changed, 1u) << other;
        EXPECT_FALSE(present(file("vuvov.reg")));
        EXPECT_EQ(content(file("error.reg")), "abc");
    }
    EXPECT_EQ(mk_unitreg_compare(bytes("abc").data(), 3, nullptr), MK_API_BAD_ARG);

    put("vuvov.reg", "x");
    ASSERT_EQ(mk_unitreg_delete(), MK_API_OK);
    EXPECT_FALSE(present(file("vuvov.reg")));
    // With no file left, a second delete gives MK_API_IO.
    EXPECT_EQ(mk_unitreg_delete(), MK_API_IO);
}

TEST_F(Store, FillParamsByOptionWord) {
    struct Row {
        uint32_t w6, w7, w8;
    };
    // Each option word set alone, then all three together.
    for (const Row& r : {Row{0, 0, 0}, Row{1, 0, 0}, Row{0, 1, 0}, Row{0, 0, 1}, Row{1, 1, 1}}) {
        SCOPED_TRACE(std::to_string(r.w6) + std::to_string(r.w7) + std::to_string(r.w8));
        mk_api_config config{4,    "/data/folder", "/second", "1234567", "0123456789ABCDEF0123456789ABCDEF",
                             r.w6, r.w7,           r.w8,      1};
        ASSERT_EQ(mk_api_config_store(&config), MK_API_OK);
        ASSERT_EQ(mk_api_fill_params(), 0u);
        const mk_init_params* p = mk_api_params();
        auto value = [&](uint32_t i) {
            return std::string(p->entries[i].present == 1 ? p->entries[i].value : "-");
        };
        // The data folder gets a trailing separator.
        EXPECT_EQ(value(0), "/data/folder/");
        EXPECT_EQ(value(1), "0");
        EXPECT_EQ(value(2), "1234567");
        EXPECT_EQ(value(3), "0123456789ABCDEF0123456789ABCDEF");
        EXPECT_EQ(value(9), "2");
        // Entry 60 holds the registration path set in SetUp.
        EXPECT_EQ(value(60), folder_ + "vuvov.reg");
        EXPECT_EQ(value(20), r.w6 ? "TRUE" : "-");
        EXPECT_EQ(value(62), r.w7 ? "TRUE" : "-");
        EXPECT_EQ(value(39), r.w8 ? "/data/folder/" : "-");
        EXPECT_EQ(value(41), r.w8 ? "TRUE" : "-");
        for (uint32_t absent : {7u, 8u, 33u}) EXPECT_EQ(value(absent), "-") << absent;
        size_t count = 0;
        for (const mk_init_param& e : p->entries) count += e.present == 1;
        // Six entries are always present; w6 and w7 add one each and w8 two, so all set gives 10.
        EXPECT_EQ(count, 6u + r.w6 + r.w7 + 2 * r.w8);
    }
}

// The install folder <dir>/A/B with the generated database files; the kit started on it.
class TakeOver : public ::testing::Test {
  protected:
    // Order matters: allocator, test settings, appended profiles, reload, database files, then the
    // kit start.
    void SetUp() override {
        mk_mem_init();
        keys_ = load_test_settings(dir_);
        {
            std::ofstream out(dir_.file("settings.conf"), std::ios::app);
            // Profiles 2 to 5 get the identities take-over switches to; LaterFailuresRollBack
            // later edits profile 2's tag in this file.
            out << "profile2_client_id = 1111111\nprofile2_client_tag = 0123456789ABCDEF0123456789ABCDEF\n"
                   "profile3_client_id = 2222222\nprofile3_client_tag = 11111111111111111111111111111111\n"
                   "profile4_client_id = 33333333\nprofile4_client_tag = FEDCBA9876543210FEDCBA9876543210\n"
                   "profile5_client_id = 44444444\nprofile5_client_tag = ABCDEFABCDEFABCDEFABCDEFABCDEFAB\n";
        }
        ASSERT_EQ(mk_settings_load(dir_.file("settings.conf").c_str(), nullptr), 0u);
        install_ = dir_.path() + "/A/B";
        fs::create_directories(install_);
        // The generated database files come from the build folder this variable names; SetUp stops
        // if it is unset.
        const char* bin = std::getenv("SONORAK_BINARY_DIR");
        ASSERT_NE(bin, nullptr);
        for (const char* name : {"mklists.db", "elists.inv", "mtdb.cgx", "mtdb.cgm"})
            fs::copy_file(std::string(bin) + "/generated/db/" + name, install_ + "/" + name);
        start(install_);
    }
    void TearDown() override {
        // Clears faults, stops the kit and re-initialises the allocator for the next test.
        mk_host_fault_set(nullptr);
        mk_api_core_stop();
        mk_mem_init();
    }

    void start(const std::string& second) {
        // Profile 4 on the install folder, with no client id or tag; it is selected, stored, then
        // the kit is started and must report itself started.
        mk_api_config config{4, install_.c_str(), second.c_str(), nullptr, nullptr, 0, 1, 0, 0};
        ASSERT_EQ(mk_profile_select(4, &config), MK_API_OK);
        ASSERT_EQ(mk_api_config_store(&config), MK_API_OK);
        ASSERT_EQ(mk_api_core_start(), MK_API_OK);
        ASSERT_EQ(mk_api_core_started(), 1u);
    }

    // Each call writes a new numbered file, so earlier paths stay valid; an empty registration
    // leaves the export without one.
    std::string export_file(uint32_t code, const std::string& unit, const std::string& registration) {
        unit_sim::Export e;
        e.format_code = code;
        e.unit_id = unit;
        if (!registration.empty()) e.registration = bytes(registration);
        e.discs.push_back({{}, std::nullopt, std::nullopt, {150, 20000, 40000}, std::nullopt, std::nullopt});
        std::string path = dir_.file("export-" + std::to_string(++exports_) + ".dat");
        write_file(path, unit_sim::write_export(e, keys_).bytes);
        return path;
    }

    // The buffer starts zeroed, so a failed get gives an empty string.
    std::string path() const {
        char out[300] = {};
        mk_unitreg_get_path(out, sizeof out);
        return out;
    }
    std::string client_id() const {
        mk_api_config view{};
        mk_api_config_view(&view);
        return view.client_id;
    }

    fixture::TempDir dir_;
    unit_sim::Keys keys_;
    std::string install_;
    int exports_ = 0;
};

TEST_F(TakeOver, UnitsGetFoldersBesideTheInstallFolder) {
    // Before any take-over the registration sits in the install folder and profile 1 is current.
    EXPECT_EQ(path(), install_ + "/vuvov.reg");
    EXPECT_EQ(mk_profile_current(), 1u);
    struct Step {
        uint32_t code;
        const char* unit;
        const char* folder;
        uint32_t profile;
        const char* client_id;
        const char* client_tag;
    };
    // The format code picks both the folder under A and the profile: 6 gives 13 and 4, 0 gives 06
    // and 2, 256 gives 13QXR and 5, 4 gives 08 and 3; the '-' and space in "AB-12 c" become '_'.
    const Step steps[] = {
        {6, "U1", "/A/13/U1", 4, "33333333", k_tag4},
        {6, "U2", "/A/13/U2", 4, "33333333", k_tag4},
        {0, "U3", "/A/06/U3", 2, "1111111", k_tag2},
        {256, "AB-12 c", "/A/13QXR/AB_12_c", 5, "44444444", k_tag5},
        {4, "U1", "/A/08/U1", 3, "2222222", k_tag3},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.unit);
        std::string unit_registration = registration(s.client_id, s.client_tag, s.unit);
        ASSERT_EQ(mk_unitreg_take_over(export_file(s.code, s.unit, unit_registration).c_str()), MK_API_OK);
        std::string reg = dir_.path() + s.folder + "/vuvov.reg";
        EXPECT_EQ(path(), reg);
        EXPECT_EQ(content(reg), unit_registration);
        EXPECT_EQ(mode_of(reg), 0400u);
        // The unit folder is owner-only.
        EXPECT_EQ(mode_of(dir_.path() + s.folder), 0700u);
        EXPECT_EQ(mk_profile_current(), s.profile);
        EXPECT_EQ(client_id(), s.client_id);
        // The parameter entry changes together with the stored configuration.
        EXPECT_STREQ(mk_api_params()->entries[MK_PARAM_CLIENT_ID].value, s.client_id);
        // The kit stays started across every switch.
        EXPECT_EQ(mk_api_core_started(), 1u);
    }
}

TEST_F(TakeOver, TrailingSeparatorOfTheInstallFolder) {
    // Restarting with a trailing separator must not push the unit folders inside B.
    mk_api_core_stop();
    start(install_ + "/");
    ASSERT_EQ(mk_unitreg_take_over(export_file(6, "U9", registration("33333333", k_tag4, "U9")).c_str()),
              MK_API_OK);
    EXPECT_EQ(path(), dir_.path() + "/A/13/U9/vuvov.reg");
}

TEST_F(TakeOver, AnEqualRegistrationIsNotWrittenAgain) {
    std::string same = registration("33333333", k_tag4, "same"),
                next = registration("33333333", k_tag4, "next");
    std::string file = export_file(6, "U1", same);
    ASSERT_EQ(mk_unitreg_take_over(file.c_str()), MK_API_OK);
    std::string reg = dir_.path() + "/A/13/U1/vuvov.reg";
    // The permissions are taken before the second, identical take-over.
    auto inode = fs::status(reg).permissions();
    struct stat before {};
    ::stat(reg.c_str(), &before);
    ASSERT_EQ(mk_unitreg_take_over(file.c_str()), MK_API_OK);
    struct stat after {};
    ::stat(reg.c_str(), &after);
    // The same inode shows the file was not written again.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(fs::status(reg).permissions(), inode);
    EXPECT_FALSE(present(dir_.path() + "/A/13/U1/error.reg"));

    // A differing copy on the PC gives way to the unit's, and is kept as error.reg.
    ASSERT_EQ(mk_unitreg_take_over(export_file(6, "U1", next).c_str()), MK_API_OK);
    EXPECT_EQ(content(reg), next);
    EXPECT_EQ(content(dir_.path() + "/A/13/U1/error.reg"), same);

    // A unit without registration keeps what the PC has.
    ASSERT_EQ(mk_unitreg_take_over(export_file(6, "U1", "").c_str()), MK_API_OK);
    EXPECT_EQ(content(reg), next);
}

TEST_F(TakeOver, RefusedBeforeAnythingChanges) {
    ASSERT_EQ(mk_unitreg_take_over(export_file(6, "U1", registration("33333333", k_tag4, "U1")).c_str()),
              MK_API_OK);
    std::string before = path();

    struct Row {
        const char* what;
        std::string file;
        mk_api_result result;
    };
    std::string long_unit(256, 'u');
    // This export is made one byte too long just below.
    std::string wrong_size = export_file(0, "U2", "<VALIDATION/>");
    {
        std::vector<uint8_t> b = read_bytes(wrong_size);
        b.push_back(0);
        write_file(wrong_size, b);
    }
    // Codes 1 and 5 are refused although 0, 4, 6 and 256 are taken.
    const Row rows[] = {
        {"format code 1", export_file(1, "U2", "<VALIDATION/>"), MK_API_FORMAT},
        {"format code 5", export_file(5, "U2", "<VALIDATION/>"), MK_API_FORMAT},
        {"size differs", wrong_size, MK_API_FORMAT},
        {"empty unit id", export_file(0, "", "<VALIDATION/>"), MK_API_FORMAT},
        {"unit id of 256", export_file(0, long_unit, "<VALIDATION/>"), MK_API_FORMAT},
        {"missing file", dir_.file("absent.dat"), MK_API_IO},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(mk_unitreg_take_over(r.file.c_str()), r.result);
        EXPECT_EQ(path(), before);
        // Profile 4 is still the one the first take-over selected.
        EXPECT_EQ(mk_profile_current(), 4u);
        EXPECT_EQ(client_id(), "33333333");
    }
    // The refused code 0 exports must not have created the 06 folder.
    EXPECT_FALSE(present(dir_.path() + "/A/06"));
}

TEST_F(TakeOver, LaterFailuresRollBack) {
    ASSERT_EQ(mk_unitreg_take_over(export_file(6, "U1", registration("33333333", k_tag4, "U1")).c_str()),
              MK_API_OK);
    std::string before = path();
    auto unchanged = [&] {
        EXPECT_EQ(path(), before);
        EXPECT_EQ(mk_profile_current(), 4u);
        EXPECT_EQ(client_id(), "33333333");
        EXPECT_STREQ(mk_api_params()->entries[MK_PARAM_CLIENT_ID].value, "33333333");
        EXPECT_STREQ(mk_api_params()->entries[MK_PARAM_REGISTRATION_PATH].value, before.c_str());
    };

    // The unit's registration cannot be written.
    std::string file = export_file(0, "U2", "<VALIDATION/>");
    // The fault hits the writing of the unit's registration.
    mk_host_fault f = {MK_HOST_FAULT_SHORT_WRITE, 0, 2, true};
    mk_host_fault_set(&f);
    EXPECT_EQ(mk_unitreg_take_over(file.c_str()), MK_API_IO);
    mk_host_fault_set(nullptr);
    unchanged();

    // The new profile has no usable identity.
    std::string settings = content(dir_.file("settings.conf"));
    // Shortens profile 2's tag, the profile that code 0 selects, to four characters.
    settings.replace(settings.find(k_tag2), 32, "0123");
    write_file(dir_.file("settings.conf"), bytes(settings));
    ASSERT_EQ(mk_settings_load(dir_.file("settings.conf").c_str(), nullptr), 0u);
    // The kit refuses the identity and everything returns to the state before.
    EXPECT_EQ(mk_unitreg_take_over(file.c_str()), MK_API_KIT);
    unchanged();
}

TEST_F(TakeOver, AnUnreadableStartUpFileIsMovedAside) {
    // An empty file, a cut document and bytes that are no document at all.
    for (const char* bad : {"", "<VALIDATION><CLIENT>", "\x01\x02 not a document"}) {
        SCOPED_TRACE(bad);
        mk_api_core_stop();
        write_file(install_ + "/vuvov.reg", bytes(bad));
        fs::remove(install_ + "/error.reg");
        ASSERT_EQ(mk_api_core_start(), MK_API_OK);
        EXPECT_EQ(mk_api_core_started(), 1u);
        // vuvov.reg may be absent or rewritten, but never still hold the bad content.
        EXPECT_FALSE(present(install_ + "/vuvov.reg") && content(install_ + "/vuvov.reg") == bad);
        EXPECT_EQ(content(install_ + "/error.reg"), bad);
    }
}

TEST_F(TakeOver, UnitPaths) {
    struct Row {
        const char* unit;
        mk_api_result result;
        const char* tail;
    };
    // Sized so that the whole path is exactly 255 characters: with a 40-character temp path, the
    // 16 characters of "/A/13//vuvov.reg" leave 199 x's.
    std::string long_ok(255 - (dir_.path().size() + std::string("/A/13//vuvov.reg").size()), 'x');
    std::string too_long = long_ok + "x";
    // Each of the four bytes of the second unit id, dot included, becomes '_'.
    const Row rows[] = {
        {"AB-12 c", MK_API_OK, "/A/13/AB_12_c/vuvov.reg"},
        {"\xE3\x81\x82.", MK_API_OK, "/A/13/____/vuvov.reg"},
        {long_ok.c_str(), MK_API_OK, nullptr},
        {too_long.c_str(), MK_API_BAD_ARG, nullptr},
        {"", MK_API_BAD_ARG, nullptr},
        {nullptr, MK_API_BAD_ARG, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.unit ? r.unit : "(null)");
        char* out = nullptr;
        // Profile 4 places units under A/13, as in the take-over tests.
        EXPECT_EQ(mk_unitreg_unit_path(r.unit, 4, 1, &out), r.result);
        if (r.tail) {
            EXPECT_EQ(std::string(out), dir_.path() + r.tail);
        }
        // The output is set only on success.
        EXPECT_EQ(out == nullptr, r.result != MK_API_OK);
        mk_plat_free(out);
    }
    char* out = nullptr;
    EXPECT_EQ(mk_unitreg_unit_path("U", 1, 1, &out), MK_API_BAD_ARG);  // no profile
}

}  // namespace
