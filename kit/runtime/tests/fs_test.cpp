/*
 * Tests the kit file layer mk_fs_*, which runs over host files and keeps two error cells. The
 * current error (mk_fs_last_error) changes with each failing call. The first error sticks until
 * mk_fs_take_first_error or mk_fs_clear_first_error, and a not-found result never becomes it. The
 * fixture starts the module for each test and shuts it down afterwards, and every test works in
 * its own temporary folder. Host failures are provoked with mk_host_fault_set, and
 * mk_fs_map_host_code shows how host codes become kit codes.
 */
#include "kit/runtime/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kit/runtime/mem.h"
#include "testing/tempdir.h"

namespace {

// SetUp asserts a start of 0, so every test begins with the module running; TearDown drops any
// injected host fault before shutting down, so no fault is still set for the shutdown or the next
// test.
class Fs : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(mk_fs_init(), 0u); }
    void TearDown() override {
        mk_host_fault_set(nullptr);
        mk_fs_shutdown();
    }
    // Gives the full name inside the temporary folder without creating the file, unlike put, which
    // writes the content and returns the same kind of name.
    std::string path(const std::string& name) const { return tmp_.file(name); }
    std::string put(const std::string& name, const std::string& content) { return tmp_.put(name, content); }
    std::string content(const std::string& name) const { return tmp_.read(name); }
    fixture::TempDir tmp_;
    // A reference into tmp_, valid only because tmp_ is declared, and so built, before it.
    const std::string& dir_ = tmp_.path();
};

TEST_F(Fs, ModuleStateAndBaseFolderBeforeStart) {
    // The module is already running from SetUp, so both the state query and a second start report
    // 0x90110005, which also becomes the current error.
    EXPECT_EQ(mk_fs_state(), 0x90110005u);
    EXPECT_EQ(mk_fs_init(), 0x90110005u);
    EXPECT_EQ(mk_fs_last_error(), 0x90110005u);
    EXPECT_EQ(mk_fs_shutdown(), 0u);
    // A second shutdown is refused, and a call made while stopped, like the open below, fails and
    // leaves 0x90110006 as the current error.
    EXPECT_EQ(mk_fs_shutdown(), 0x90110006u);
    EXPECT_EQ(mk_fs_open(put("a", "x").c_str(), MK_FS_READ), MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_fs_last_error(), 0x90110006u);
    // The front end sets the data folder before the kit starts.
    EXPECT_EQ(mk_fs_set_base_dir(dir_.c_str(), dir_.size()), 0u);
    char out[300];
    // The folder set through the kit is read back from the host layer's volume 0, with a separator
    // appended, so "/tmp/x" comes back as "/tmp/x/".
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
    // Not found: current error 0x90110048, first error still empty.
    EXPECT_EQ(mk_fs_last_error(), 0x90110048u);
    EXPECT_EQ(mk_fs_take_first_error(), 0u);
    // The bad handle gives the first sticky error. The exclusive create refused on an existing
    // file next replaces only the current error; the first take below shows this.
    EXPECT_EQ(mk_fs_close(0x7), 0x9011004Cu);
    EXPECT_EQ(mk_fs_create(put("e", "x").c_str(), MK_FS_WRITE | MK_FS_EXCLUSIVE, 2), MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_fs_last_error(), 0x90110049u);
    // Exists answers 0 for a missing path and still records not-found as the current error.
    EXPECT_EQ(mk_fs_exists(path("none").c_str()), 0);
    EXPECT_EQ(mk_fs_last_error(), 0x90110048u);
    // Taking returns the sticky error once and empties the cell.
    EXPECT_EQ(mk_fs_take_first_error(), 0x9011004Cu);
    EXPECT_EQ(mk_fs_take_first_error(), 0u);
    // Delete returns not-found directly, and it does not become the first error.
    EXPECT_EQ(mk_fs_delete(path("none").c_str()), 0x90110048u);
    // Attribute value 9 is refused with 0x90110004, which becomes the first error; clearing drops
    // it without returning it, so the take after reads 0.
    EXPECT_EQ(mk_fs_set_attributes(path("e").c_str(), 9), 0x90110004u);
    mk_fs_clear_first_error();
    EXPECT_EQ(mk_fs_take_first_error(), 0u);
}

TEST_F(Fs, OpenFlagsMapToHostModes) {
    std::string p = put("f", "abc");
    // Read is the default; read-write without "at end" empties, with it keeps and starts at the end.
    mk_host_handle h = mk_fs_open(p.c_str(), 0);
    ASSERT_NE(h, MK_HOST_NO_HANDLE);
    // Flags 0 open read-only, so a write returns -1 with 0x90110047 current.
    EXPECT_EQ(mk_fs_write(h, "x", 1), -1);
    EXPECT_EQ(mk_fs_last_error(), 0x90110047u);
    EXPECT_EQ(mk_fs_close(h), 0u);
    h = mk_fs_open(p.c_str(), MK_FS_READ_WRITE | MK_FS_AT_END);
    // AT_END keeps the 3 bytes and starts at offset 3, so the write appends "d" and the file reads
    // "abcd".
    EXPECT_EQ(mk_fs_tell(h), 3);
    EXPECT_EQ(mk_fs_write(h, "d", 1), 1);
    EXPECT_EQ(mk_fs_read_at(h, 1, nullptr, 0), -1);  // null buffer
    char buf[8] = {};
    // Reading from offset 1 stops at the end: 3 bytes, "bcd". buf was zero-filled, so the string
    // compare finds a terminator.
    EXPECT_EQ(mk_fs_read_at(h, 1, buf, 8), 3);
    EXPECT_STREQ(buf, "bcd");
    EXPECT_EQ(mk_fs_close(h), 0u);
    h = mk_fs_open(p.c_str(), MK_FS_READ_WRITE);
    // Read-write without AT_END empties the existing file, so its size is 0.
    EXPECT_EQ(mk_fs_size(h), 0);
    EXPECT_EQ(mk_fs_close(h), 0u);
    // Without the check a missing file is created by a write mode.
    h = mk_fs_open(path("new").c_str(), MK_FS_WRITE | MK_FS_NO_CHECK);
    ASSERT_NE(h, MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_fs_write_at(h, 0, "new", 3), 3);
    EXPECT_EQ(mk_fs_close(h), 0u);
    EXPECT_EQ(content("new"), "new");
    // The handle is stale after its close, so a second close and a read both fail with 0x9011004C.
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
    // 3 is not a seek origin; it is refused with 0x90110004.
    EXPECT_EQ(mk_fs_seek(h, 0, 3), -1);
    EXPECT_EQ(mk_fs_last_error(), 0x90110004u);
    // An offset of 501 from the end of a 500-byte file is refused with the same code as the bad
    // origin.
    EXPECT_EQ(mk_fs_seek(h, 501, MK_FS_SEEK_END), -1);
    EXPECT_EQ(mk_fs_last_error(), 0x90110004u);
    // 0x0F names no open handle here, so the seek fails with the bad-handle code.
    EXPECT_EQ(mk_fs_seek(0x0F, 0, MK_FS_SEEK_START), -1);
    EXPECT_EQ(mk_fs_last_error(), 0x9011004Cu);

    // Extending to the current size changes nothing and returns it; a size below the current one
    // is refused.
    EXPECT_EQ(mk_fs_extend(h, 500), 500);
    EXPECT_EQ(mk_fs_extend(h, 499), -1);
    // Growing to 3,000 bytes writes 2,500 zeros in blocks of 1,024, 1,024 and 452: the third
    // write is made to come back short, so the extension fails there.
    mk_host_fault fault = {MK_HOST_FAULT_SHORT_WRITE, 2, 100, false};
    mk_host_fault_set(&fault);
    EXPECT_EQ(mk_fs_extend(h, 3000), -1);
    EXPECT_EQ(mk_fs_last_error(), 0x90110047u);
    // The failed extension keeps what it wrote: 500 + 1024 + 1024 + 100 = 2648 bytes, and the
    // retry grows the file from there to 3000.
    EXPECT_EQ(mk_fs_size(h), 500 + 2048 + 100);
    mk_host_fault_set(nullptr);
    EXPECT_EQ(mk_fs_extend(h, 3000), 3000);
    EXPECT_EQ(mk_fs_close(h), 0u);
    // Only zeros were added by both extensions, so the file is the 500 bytes written plus 2500
    // zeros.
    EXPECT_EQ(content("x"), start + std::string(2500, '\0'));
}

TEST_F(Fs, CopiesInBlocks) {
    // Three blocks of 512 KiB, the last one short.
    std::string big;
    // Appends "0,1,2,..." until at least 1200 KiB, which is more than two 512 KiB blocks.
    for (int i = 0; big.size() < 1200 * 1024; ++i) big += std::to_string(i) + ",";
    std::string src = put("big", big);
    // The source is made read-only so the final attribute check can show the copy took it over.
    ASSERT_EQ(chmod(src.c_str(), 0444), 0);
    std::string old_target = put("old", "old content");

    // The block comes from the guarded allocator.
    mk_mem_shutdown();
    // With the allocator stopped, no block can be had and the copy fails with 0x90110001 before
    // touching any file.
    EXPECT_EQ(mk_fs_copy(src.c_str(), path("a").c_str(), 0), 0x90110001u);
    ASSERT_EQ(mk_mem_init(), 0u);
    struct Case {
        const char* what;
        std::string from, to;
        int32_t fail_if_exists;
        mk_host_fault fault;
        mk_error code;
        std::string target_after;
    } cases[] = {
        {"new target", src, path("a"), 1, {}, 0, big},
        {"refused target", src, old_target, 1, {}, 0x90110049, "old content"},
        {"replaced target", src, path("a"), 0, {}, 0, big},
        {"missing source", path("none"), path("b"), 0, {}, 0x90110048, ""},
        {"source as target", src, src, 0, {}, 0x90110004, big},
        {"second block short", src, path("c"), 0, {MK_HOST_FAULT_SHORT_WRITE, 1, 10, false}, 0x90110047, ""},
        {"read fails", src, path("c"), 0, {MK_HOST_FAULT_READ_ERROR, 2, 0, false}, 0x90110047, ""},
        {"target does not open", src, path("c"), 0, {MK_HOST_FAULT_OPEN, 1, 0, false}, 0x90110047, ""},
        {"folder as source", dir_, path("c"), 0, {}, 0x90110047, ""},
    };
    for (const Case& c : cases) {
        // Rows with an empty fault, kind 0, run with no fault at all; the fault is removed right
        // after each copy.
        mk_host_fault_set(c.fault.kind ? &c.fault : nullptr);
        EXPECT_EQ(mk_fs_copy(c.from.c_str(), c.to.c_str(), c.fail_if_exists), c.code) << c.what;
        mk_host_fault_set(nullptr);
        // The failing rows all target c or a name never written, so each expects the target to
        // read empty: nothing from a failed copy is left readable there.
        EXPECT_EQ(tmp_.read(c.to.substr(dir_.size() + 1)) == c.target_after, true) << c.what;
    }
    uint32_t attribute = 0;
    // Target a was copied twice, the second time replacing its earlier copy, and still ends with
    // attribute 1, like its read-only source.
    EXPECT_EQ(mk_fs_get_attributes(path("a").c_str(), &attribute), 0u);
    EXPECT_EQ(attribute, 1u);  // read-only like its source
    // Stops the allocator this test restarted.
    mk_mem_shutdown();
}

TEST_F(Fs, PathOperations) {
    std::string a = put("a", "12345");
    uint32_t value = 0;
    // Size by path: 5 for the 5-byte file; a missing path gives not-found and the check does not
    // cover the output.
    EXPECT_EQ(mk_fs_path_size(a.c_str(), &value), 0u);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(mk_fs_path_size(path("none").c_str(), &value), 0x90110048u);
    EXPECT_EQ(mk_fs_get_attributes(dir_.c_str(), &value), 0u);
    EXPECT_EQ(value, 16u);
    EXPECT_EQ(mk_fs_get_attributes(a.c_str(), &value), 0u);
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(mk_fs_get_attributes(a.c_str(), nullptr), 0x90110004u);

    std::string b = put("b", "other");
    // A move never replaces an existing target: refused, and b keeps "other".
    EXPECT_EQ(mk_fs_move(a.c_str(), b.c_str()), 0x90110049u);
    EXPECT_EQ(mk_fs_move(path("none").c_str(), path("c").c_str()), 0x90110048u);
    EXPECT_EQ(mk_fs_move(a.c_str(), path("c").c_str()), 0u);
    EXPECT_EQ(content("c"), "12345");
    EXPECT_EQ(content("b"), "other");

    char out[300];
    ASSERT_EQ(mk_fs_set_base_dir(dir_.c_str(), dir_.size()), 0u);
    EXPECT_EQ(mk_fs_get_base_dir(out, sizeof out), 0u);
    EXPECT_EQ(std::string(out), dir_ + "/");
    // A buffer of dir_.size() + 1 bytes holds the folder and its separator but not the terminator;
    // dir_.size() + 2 would be needed.
    EXPECT_EQ(mk_fs_get_base_dir(out, dir_.size() + 1), 0x9011000Au);  // no room for the terminator
    EXPECT_EQ(mk_fs_get_base_dir(nullptr, 10), 0x90110004u);
}

TEST_F(Fs, ReadsTextLines) {
    struct Case {
        const char* what;
        std::string content;
        uint32_t size;
        bool stripped;
        // Each pair is what one call returns and the text it leaves; reading stops after the pair
        // with count 0 at the end of the file.
        std::vector<std::pair<int32_t, std::string>> lines;  // count taken, text; until the end
    } cases[] = {
        {"with ends",
         "one\r\ntwo\n\nlast",
         64,
         false,
         {{5, "one\r\n"}, {4, "two\n"}, {1, "\n"}, {4, "last"}, {0, ""}}},
        {"without ends",
         "one\r\ntwo\n\nlast",
         64,
         true,
         {{5, "one"}, {4, "two"}, {1, ""}, {4, "last"}, {0, ""}}},
        {"long line in parts", "abcdefg\nh", 4, true, {{3, "abc"}, {3, "def"}, {2, "g"}, {1, "h"}, {0, ""}}},
        {"carriage return alone stays", "a\rb\r", 64, true, {{4, "a\rb\r"}, {0, ""}}},
    };
    for (const Case& c : cases) {
        std::string p = put("lines", c.content);
        mk_host_handle h = mk_fs_open(p.c_str(), MK_FS_READ);
        ASSERT_NE(h, MK_HOST_NO_HANDLE);
        // The count is bytes taken from the file, line end included even when stripped: "one\r\n"
        // counts 5 either way. With size 4 a long line comes back 3 characters at a time, and the
        // remaining "g\n" counts 2.
        for (const auto& [count, text] : c.lines) {
            char buf[64];
            int32_t got =
                c.stripped ? mk_fs_read_line_stripped(h, buf, c.size) : mk_fs_read_line(h, buf, c.size);
            EXPECT_EQ(got, count) << c.what;
            EXPECT_EQ(std::string(buf), text) << c.what;
        }
        EXPECT_EQ(mk_fs_close(h), 0u);
    }
    char buf[4];
    // A handle that is not open fails with the bad-handle code.
    EXPECT_EQ(mk_fs_read_line(0x0F, buf, sizeof buf), -1);
    EXPECT_EQ(mk_fs_last_error(), 0x9011004Cu);
    // A one-byte buffer has room only for the terminator, so the call is refused with 0x90110004.
    EXPECT_EQ(mk_fs_read_line(1, buf, 1), -1);
    EXPECT_EQ(mk_fs_last_error(), 0x90110004u);
}

TEST_F(Fs, HostFailuresMapToKitCodes) {
    std::string p = put("h", "data");
    // Index 0 makes the next host open fail; it fires once, so the open with AT_END below
    // succeeds.
    mk_host_fault fault = {MK_HOST_FAULT_OPEN, 0, 0, false};
    mk_host_fault_set(&fault);
    EXPECT_EQ(mk_fs_open(p.c_str(), MK_FS_READ), MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_fs_last_error(), 0x90110047u);
    // A host open failure, unlike not-found, becomes the sticky first error.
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
