#include "kit/runtime/fs.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/tempdir.h"

namespace {

class Fs : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(mk_fs_init(), 0u); }
    void TearDown() override {
        mk_host_fault_set(nullptr);
        mk_fs_shutdown();
    }
    std::string path(const std::string& name) const { return tmp_.file(name); }
    std::string put(const std::string& name, const std::string& content) { return tmp_.put(name, content); }
    std::string content(const std::string& name) const { return tmp_.read(name); }
    fixture::TempDir tmp_;
    const std::string& dir_ = tmp_.path();
};

TEST_F(Fs, ModuleStateAndBaseFolderBeforeStart) {
    EXPECT_EQ(mk_fs_state(), 0x90110005u);
    EXPECT_EQ(mk_fs_init(), 0x90110005u);
    EXPECT_EQ(mk_fs_last_error(), 0x90110005u);
    EXPECT_EQ(mk_fs_shutdown(), 0u);
    EXPECT_EQ(mk_fs_shutdown(), 0x90110006u);
    EXPECT_EQ(mk_fs_open(put("a", "x").c_str(), MK_FS_READ), MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_fs_last_error(), 0x90110006u);
    // The front end sets the data folder before the kit starts.
    EXPECT_EQ(mk_fs_set_base_dir(dir_.c_str(), dir_.size()), 0u);
    char out[300];
    EXPECT_EQ(mk_host_get_base_dir(0, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), dir_ + "/");
    std::string too_long(300, 'a');
    EXPECT_EQ(mk_fs_set_base_dir(too_long.c_str(), too_long.size()), 0x90110047u);
    EXPECT_EQ(mk_fs_set_base_dir(nullptr, 0), 0x90110004u);
    // A start clears both error cells.
    ASSERT_EQ(mk_fs_init(), 0u);
    EXPECT_EQ(mk_fs_last_error(), 0u);
    EXPECT_EQ(mk_fs_take_first_error(), 0u);
}

TEST_F(Fs, CurrentAndFirstErrors) {
    // Not found is current only; the first other error sticks until it is taken.
    EXPECT_EQ(mk_fs_open(path("none").c_str(), MK_FS_READ), MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_fs_last_error(), 0x90110048u);
    EXPECT_EQ(mk_fs_take_first_error(), 0u);
    EXPECT_EQ(mk_fs_close(0x7), 0x9011004Cu);
    EXPECT_EQ(mk_fs_create(put("e", "x").c_str(), MK_FS_WRITE | MK_FS_EXCLUSIVE, 2), MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_fs_last_error(), 0x90110049u);
    EXPECT_EQ(mk_fs_exists(path("none").c_str()), 0);
    EXPECT_EQ(mk_fs_last_error(), 0x90110048u);
    EXPECT_EQ(mk_fs_take_first_error(), 0x9011004Cu);
    EXPECT_EQ(mk_fs_take_first_error(), 0u);
    EXPECT_EQ(mk_fs_delete(path("none").c_str()), 0x90110048u);
    EXPECT_EQ(mk_fs_set_attributes(path("e").c_str(), 9), 0x90110004u);
    mk_fs_clear_first_error();
    EXPECT_EQ(mk_fs_take_first_error(), 0u);
}

TEST_F(Fs, OpenFlagsMapToHostModes) {
    std::string p = put("f", "abc");
    // Read is the default; read-write without "at end" empties, with it keeps and starts at the end.
    mk_host_handle h = mk_fs_open(p.c_str(), 0);
    ASSERT_NE(h, MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_fs_write(h, "x", 1), -1);
    EXPECT_EQ(mk_fs_last_error(), 0x90110047u);
    EXPECT_EQ(mk_fs_close(h), 0u);
    h = mk_fs_open(p.c_str(), MK_FS_READ_WRITE | MK_FS_AT_END);
    EXPECT_EQ(mk_fs_tell(h), 3);
    EXPECT_EQ(mk_fs_write(h, "d", 1), 1);
    EXPECT_EQ(mk_fs_read_at(h, 1, nullptr, 0), -1);  // null buffer
    char buf[8] = {};
    EXPECT_EQ(mk_fs_read_at(h, 1, buf, 8), 3);
    EXPECT_STREQ(buf, "bcd");
    EXPECT_EQ(mk_fs_close(h), 0u);
    h = mk_fs_open(p.c_str(), MK_FS_READ_WRITE);
    EXPECT_EQ(mk_fs_size(h), 0);
    EXPECT_EQ(mk_fs_close(h), 0u);
    // Without the check a missing file is created by a write mode.
    h = mk_fs_open(path("new").c_str(), MK_FS_WRITE | MK_FS_NO_CHECK);
    ASSERT_NE(h, MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_fs_write_at(h, 0, "new", 3), 3);
    EXPECT_EQ(mk_fs_close(h), 0u);
    EXPECT_EQ(content("new"), "new");
    EXPECT_EQ(mk_fs_close(h), 0x9011004Cu);
    EXPECT_EQ(mk_fs_read(h, buf, 1), -1);
    EXPECT_EQ(mk_fs_last_error(), 0x9011004Cu);
}

TEST_F(Fs, SeekSizeAndExtend) {
    mk_host_handle h = mk_fs_create(path("x").c_str(), MK_FS_READ_WRITE, 2);
    ASSERT_NE(h, MK_HOST_NO_HANDLE);
    std::string start(500, 's');
    EXPECT_EQ(mk_fs_write(h, start.data(), 500), 500);
    EXPECT_EQ(mk_fs_seek(h, 100, MK_FS_SEEK_START), 100);
    EXPECT_EQ(mk_fs_size(h), 500);
    EXPECT_EQ(mk_fs_tell(h), 100);  // the size leaves the position alone
    EXPECT_EQ(mk_fs_seek(h, 0, 3), -1);
    EXPECT_EQ(mk_fs_last_error(), 0x90110004u);
    EXPECT_EQ(mk_fs_seek(h, 501, MK_FS_SEEK_END), -1);
    EXPECT_EQ(mk_fs_last_error(), 0x90110004u);
    EXPECT_EQ(mk_fs_seek(0x0F, 0, MK_FS_SEEK_START), -1);
    EXPECT_EQ(mk_fs_last_error(), 0x9011004Cu);

    EXPECT_EQ(mk_fs_extend(h, 500), 500);
    EXPECT_EQ(mk_fs_extend(h, 499), -1);
    // Growing to 3,000 bytes writes 2,500 zeros in blocks of 1,024, 1,024 and 452: the third
    // write is made to come back short, so the extension fails there.
    mk_host_fault fault = {MK_HOST_FAULT_SHORT_WRITE, 2, 100, false};
    mk_host_fault_set(&fault);
    EXPECT_EQ(mk_fs_extend(h, 3000), -1);
    EXPECT_EQ(mk_fs_last_error(), 0x90110047u);
    EXPECT_EQ(mk_fs_size(h), 500 + 2048 + 100);
    mk_host_fault_set(nullptr);
    EXPECT_EQ(mk_fs_extend(h, 3000), 3000);
    EXPECT_EQ(mk_fs_close(h), 0u);
    EXPECT_EQ(content("x"), start + std::string(2500, '\0'));
}

TEST_F(Fs, HostFailuresMapToKitCodes) {
    std::string p = put("h", "data");
    mk_host_fault fault = {MK_HOST_FAULT_OPEN, 0, 0, false};
    mk_host_fault_set(&fault);
    EXPECT_EQ(mk_fs_open(p.c_str(), MK_FS_READ), MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_fs_last_error(), 0x90110047u);
    EXPECT_EQ(mk_fs_take_first_error(), 0x90110047u);
    mk_host_handle h = mk_fs_open(p.c_str(), MK_FS_READ_WRITE | MK_FS_AT_END);
    ASSERT_NE(h, MK_HOST_NO_HANDLE);
    fault = {MK_HOST_FAULT_FLUSH, 0, 0, false};
    mk_host_fault_set(&fault);
    EXPECT_EQ(mk_fs_flush(h), 0x90110047u);
    fault = {MK_HOST_FAULT_READ_ERROR, 0, 0, false};
    mk_host_fault_set(&fault);
    char b[4];
    EXPECT_EQ(mk_fs_read_at(h, 0, b, 4), -1);
    EXPECT_EQ(mk_fs_last_error(), 0x90110047u);
    EXPECT_EQ(mk_fs_close(h), 0u);
    struct Case {
        int32_t host;
        mk_error kit;
    } map[] = {{0, 0},          {1, 0x90110004}, {2, 0x90110001}, {3, 0x90110047}, {4, 0x9011004C},
               {5, 0x90110048}, {6, 0x90110049}, {7, 0x9011004A}, {99, 0x90110047}};
    for (const Case& c : map) EXPECT_EQ(mk_fs_map_host_code(c.host), c.kit) << c.host;
}

}  // namespace
