/*
 * Tests the host file layer, whose handles carry a volume in the upper 16 bits and a slot from 1
 * to 16 in the lower ones; 0x20001 is slot 1 of volume 2. Each volume has an error cell that
 * mk_host_take_error returns and empties. Other cases cover open modes and their truncation and
 * append rules, and faults injected with mk_host_fault_set. Further cases cover replacement files,
 * which are written under a temporary name beside the target and renamed over it on commit, along
 * with path queries, copies, attributes and base folders. The fixture empties the error cells of
 * volumes 0 to 3 and closes, at the end, any handle a test left open.
 */
#include "kit/runtime/hostfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/tempdir.h"

namespace {

// SetUp takes the errors of volumes 0 to 3 so none left by an earlier test shows. TearDown removes
// the fault first so its closes run unfaulted, then closes each handle still in open_.
class HostFile : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int v = 0; v < 4; ++v) mk_host_take_error(v);
    }
    void TearDown() override {
        mk_host_fault_set(nullptr);
        for (mk_host_handle h : open_) mk_host_file_close(h);
    }
    std::string path(const std::string& name) const { return tmp_.file(name); }
    std::string put(const std::string& name, const std::string& content) { return tmp_.put(name, content); }
    std::string content(const std::string& name) const { return tmp_.read(name); }
    // Records the handle only when the open succeeds, so TearDown closes only real handles.
    mk_host_handle open(int volume, const std::string& p, uint32_t flags) {
        mk_host_handle h = mk_host_file_open(volume, p.c_str(), flags);
        if (h != MK_HOST_NO_HANDLE) open_.push_back(h);
        return h;
    }
    // Expects the close to succeed and forgets the handle, so TearDown does not close it twice.
    void close(mk_host_handle h) {
        EXPECT_EQ(mk_host_file_close(h), 0);
        std::erase(open_, h);
    }
    fixture::TempDir tmp_;
    const std::string& dir_ = tmp_.path();
    // Handles this test opened and has not closed through close; the tests erase one by hand when
    // they close it another way.
    std::vector<mk_host_handle> open_;
};

TEST_F(HostFile, HandlesSlotsAndVolumes) {
    std::string p = put("a", "x");
    std::vector<mk_host_handle> handles;
    // Sixteen opens fill slots 1 to 16 of volume 0; the seventeenth finds no free slot.
    for (int i = 0; i < 16; ++i) handles.push_back(open(0, p, MK_HOST_READ));
    EXPECT_EQ(handles[0], 1);
    EXPECT_EQ(handles[15], 16);
    EXPECT_EQ(open(0, p, MK_HOST_READ), MK_HOST_NO_HANDLE);
    // No free slot is recorded as MK_HOST_IO on volume 0.
    EXPECT_EQ(mk_host_take_error(0), MK_HOST_IO);
    EXPECT_EQ(mk_host_take_error(0), MK_HOST_OK);  // taking clears
    // Every slot flushes; after a close the lowest free slot is taken again.
    for (mk_host_handle h : handles) EXPECT_EQ(mk_host_file_flush(h), 0);
    close(handles[4]);
    // Closing handles[4], slot 5, makes it the lowest free slot again, so the next open gets 5.
    EXPECT_EQ(open(0, p, MK_HOST_READ), 5);
    // Volumes are independent.
    EXPECT_EQ(open(2, p, MK_HOST_READ), 0x20001);
    // Volume 4 does not exist; the error lands on volume 4's cell.
    EXPECT_EQ(open(4, p, MK_HOST_READ), MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_host_take_error(4), MK_HOST_BAD_ARG);

    // Bad handles: unknown volume, slot 0 or 17, an empty slot, no handle.
    for (mk_host_handle bad : {0x40001, 0x0, 0x11, 0x20002, -1}) {
        char b;
        EXPECT_EQ(mk_host_file_close(bad), MK_HOST_BAD_ARG) << bad;
        EXPECT_EQ(mk_host_file_read(bad, &b, 1), -1) << bad;
        EXPECT_EQ(mk_host_file_flush(bad), MK_HOST_BAD_ARG) << bad;
    }
    // The free slot on volume 2 records its error on that volume's cell.
    EXPECT_EQ(mk_host_take_error(2), MK_HOST_BAD_ARG);
}

TEST_F(HostFile, OpenModes) {
    std::string p = put("m", std::string(300, 'a'));
    mk_host_handle h = open(0, p, MK_HOST_READ_WRITE | MK_HOST_AT_END);
    ASSERT_NE(h, MK_HOST_NO_HANDLE);
    // AT_END keeps the 300 bytes and starts at the end.
    EXPECT_EQ(mk_host_file_seek(h, 0, MK_HOST_FROM_CURRENT), 300);
    EXPECT_EQ(mk_host_file_seek(h, 0, MK_HOST_FROM_END), 300);
    EXPECT_EQ(mk_host_file_write(h, "b", 1), 1);
    EXPECT_EQ(mk_host_file_seek(h, 0, MK_HOST_FROM_START), 0);
    char c;
    EXPECT_EQ(mk_host_file_read(h, &c, 1), 1);  // reading after writing on one stream
    EXPECT_EQ(c, 'a');
    // The trace: "b" goes to offset 300, the seek to 0 and the read leave the position at 1, and
    // "c" replaces the second byte.
    EXPECT_EQ(mk_host_file_write(h, "c", 1), 1);  // and writing after reading
    close(h);
    EXPECT_EQ(content("m"), "ac" + std::string(298, 'a') + "b");

    // Read-only refuses writes; write-only refuses reads.
    h = open(0, p, MK_HOST_READ);
    EXPECT_EQ(mk_host_file_write(h, "x", 1), -1);
    EXPECT_EQ(mk_host_take_error(0), MK_HOST_IO);
    close(h);
    h = open(0, p, MK_HOST_WRITE);
    EXPECT_EQ(mk_host_file_read(h, &c, 1), -1);
    EXPECT_EQ(mk_host_take_error(0), MK_HOST_IO);
    close(h);
    // The write-only open above emptied the file even though nothing was written.
    EXPECT_EQ(content("m"), "");  // write-only empties

    // Append keeps the content; read-write without the end bit empties; "keep" needs the file.
    put("m", "12");
    h = open(0, p, MK_HOST_WRITE | MK_HOST_AT_END);
    // With WRITE | AT_END the seek to 0 succeeds, yet the write still goes to the end: "12"
    // becomes "123" and the position is 3.
    EXPECT_EQ(mk_host_file_seek(h, 0, MK_HOST_FROM_START), 0);
    EXPECT_EQ(mk_host_file_write(h, "3", 1), 1);
    EXPECT_EQ(mk_host_file_seek(h, 0, MK_HOST_FROM_CURRENT), 3);
    close(h);
    EXPECT_EQ(content("m"), "123");
    // Read-write without AT_END empties "123" on open.
    close(open(0, p, MK_HOST_READ_WRITE));
    EXPECT_EQ(content("m"), "");
    // Read-write with AT_END needs the file to exist, and so does read; both fail with MK_HOST_IO.
    EXPECT_EQ(open(0, path("none"), MK_HOST_READ_WRITE | MK_HOST_AT_END), MK_HOST_NO_HANDLE);
    EXPECT_EQ(open(0, path("none"), MK_HOST_READ), MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_host_take_error(0), MK_HOST_IO);
    // Flags with neither write bit, other than 0, do not open; neither does a folder.
    EXPECT_EQ(open(0, p, MK_HOST_AT_END), MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_host_take_error(0), MK_HOST_BAD_ARG);
    EXPECT_EQ(open(0, dir_, MK_HOST_READ), MK_HOST_NO_HANDLE);
    // The 260-character name is refused as MK_HOST_BAD_ARG, the last error left in volume 0's
    // cell.
    EXPECT_EQ(open(0, std::string(260, 'a'), MK_HOST_READ), MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_host_take_error(0), MK_HOST_BAD_ARG);
}

TEST_F(HostFile, ReadsTellEndFromError) {
    std::string p = put("r", std::string(100, 'z'));
    mk_host_handle h = open(0, p, MK_HOST_READ);
    char buf[100];
    EXPECT_EQ(mk_host_file_seek(h, 90, MK_HOST_FROM_START), 90);
    EXPECT_EQ(mk_host_file_read(h, buf, 100), 10);
    // At the end a read returns 0 and records no error.
    EXPECT_EQ(mk_host_file_read(h, buf, 100), 0);
    EXPECT_EQ(mk_host_take_error(0), MK_HOST_OK);

    // A short read is reported as such; a read error as -1 with the position unchanged.
    mk_host_fault fault = {MK_HOST_FAULT_SHORT_READ, 0, 3, false};
    mk_host_fault_set(&fault);
    EXPECT_EQ(mk_host_file_seek(h, 0, MK_HOST_FROM_START), 0);
    // The short read hands back only 3 bytes and the position moves by 3.
    EXPECT_EQ(mk_host_file_read(h, buf, 50), 3);
    EXPECT_EQ(mk_host_file_seek(h, 0, MK_HOST_FROM_CURRENT), 3);
    fault = {MK_HOST_FAULT_READ_ERROR, 1, 5, false};  // the second read fails
    mk_host_fault_set(&fault);
    // Index 1 spares the first read, which reads 10 from 3 to 13.
    EXPECT_EQ(mk_host_file_read(h, buf, 10), 10);
    EXPECT_EQ(mk_host_file_read(h, buf, 10), -1);
    EXPECT_EQ(mk_host_take_error(0), MK_HOST_IO);
    // The failed read left the position at 13, so 87 of the 100 bytes remain.
    EXPECT_EQ(mk_host_file_seek(h, 0, MK_HOST_FROM_CURRENT), 13);
    EXPECT_EQ(mk_host_file_read(h, buf, 100), 87);
}

TEST_F(HostFile, WritesKeepPositionAndSize) {
    mk_host_handle h = open(0, path("w"), MK_HOST_READ_WRITE);
    ASSERT_NE(h, MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_host_file_write(h, "hello", 5), 5);
    EXPECT_EQ(mk_host_file_seek(h, 0, MK_HOST_FROM_END), 5);
    // Offsets from the end count backward: 2 from the end of "hello" is 3.
    EXPECT_EQ(mk_host_file_seek(h, 2, MK_HOST_FROM_END), 3);
    EXPECT_EQ(mk_host_file_seek(h, 6, MK_HOST_FROM_END), -1);  // before the start
    // -4 from 3 would be before the start; like the origin 4, it is refused without moving.
    EXPECT_EQ(mk_host_file_seek(h, -4, MK_HOST_FROM_CURRENT), -1);
    EXPECT_EQ(mk_host_file_seek(h, 0, 4), -1);
    EXPECT_EQ(mk_host_take_error(0), MK_HOST_BAD_ARG);
    EXPECT_EQ(mk_host_file_seek(h, 0, MK_HOST_FROM_CURRENT), 3);  // a refused seek moves nothing

    // A short write fails and the position moves by what was written.
    mk_host_fault fault = {MK_HOST_FAULT_SHORT_WRITE, 0, 2, false};
    mk_host_fault_set(&fault);
    // Only "XY" of "XYZ" lands at 3 and 4, yet the write reports -1 and the position moves to 5.
    EXPECT_EQ(mk_host_file_write(h, "XYZ", 3), -1);
    EXPECT_EQ(mk_host_take_error(0), MK_HOST_IO);
    EXPECT_EQ(mk_host_file_seek(h, 0, MK_HOST_FROM_CURRENT), 5);
    // A failed flush fails the write, and the flush on its own.
    fault = {MK_HOST_FAULT_FLUSH, 0, 0, true};
    mk_host_fault_set(&fault);
    // The write of "!" reports -1, yet the byte is kept, as the size of 6 and "helXY!" show.
    EXPECT_EQ(mk_host_file_write(h, "!", 1), -1);
    // The flush fault is still active for this explicit flush; only removing it lets the flush
    // succeed.
    EXPECT_EQ(mk_host_file_flush(h), MK_HOST_IO);
    mk_host_fault_set(nullptr);
    EXPECT_EQ(mk_host_file_flush(h), MK_HOST_OK);
    EXPECT_EQ(mk_host_file_seek(h, 0, MK_HOST_FROM_END), 6);
    close(h);
    EXPECT_EQ(content("w"), "helXY!");

    fault = {MK_HOST_FAULT_CLOSE, 0, 0, false};
    h = open(0, path("w"), MK_HOST_READ);
    mk_host_fault_set(&fault);
    // The failing close still frees the slot, so the handle is dropped from open_ by hand and a
    // second close finds nothing.
    EXPECT_EQ(mk_host_file_close(h), MK_HOST_IO);
    std::erase(open_, h);
    EXPECT_EQ(mk_host_file_close(h), MK_HOST_BAD_ARG);  // the slot is free all the same
}

TEST_F(HostFile, CreateSetsAttributesAndCleansUp) {
    std::string p = put("c", "old");
    // Creating over an existing file empties it.
    mk_host_handle h = mk_host_file_create(0, p.c_str(), MK_HOST_READ_WRITE, MK_HOST_ATTR_NORMAL);
    ASSERT_NE(h, MK_HOST_NO_HANDLE);
    open_.push_back(h);
    close(h);
    EXPECT_EQ(content("c"), "");

    h = mk_host_file_create(0, path("ro").c_str(), MK_HOST_READ, MK_HOST_ATTR_READ_ONLY);
    ASSERT_NE(h, MK_HOST_NO_HANDLE);
    open_.push_back(h);
    close(h);
    struct stat st;
    ASSERT_EQ(stat(path("ro").c_str(), &st), 0);
    // The read-only attribute leaves no write bit for anyone.
    EXPECT_EQ(st.st_mode & 0222, 0u);

    // An owner-only file: made with mode 0600, and one that existed wider is narrowed and emptied.
    put("wide", "old secret");
    ASSERT_EQ(chmod(path("wide").c_str(), 0644), 0);
    // "private" is new and "wide" already exists at 0644 with content; both must end at exactly
    // 0600 and empty.
    for (const char* name : {"private", "wide"}) {
        h = mk_host_file_create_private(0, path(name).c_str(), MK_HOST_READ_WRITE);
        ASSERT_NE(h, MK_HOST_NO_HANDLE) << name;
        open_.push_back(h);
        close(h);
        ASSERT_EQ(stat(path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        EXPECT_EQ(content(name), "") << name;
    }

    // Bad attributes or a failing open: no handle and no file left behind.
    EXPECT_EQ(mk_host_file_create(0, path("bad").c_str(), MK_HOST_WRITE, 7), MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_host_take_error(0), MK_HOST_IO);
    EXPECT_FALSE(mk_host_file_exists(path("bad").c_str()));
    // Flags without a write bit are refused as MK_HOST_BAD_ARG before anything is created.
    EXPECT_EQ(mk_host_file_create(0, path("bad").c_str(), MK_HOST_AT_END, 2), MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_host_take_error(0), MK_HOST_BAD_ARG);
}

TEST_F(HostFile, ReplacementCommitsTheNewFileWholeOrKeepsTheOld) {
    const std::string target = put("reg", "old");
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    // A stale temporary file of a cut replacement, here a link planted at its name: removed, never
    // followed.
    const std::string outside = put("outside", "not ours");
    // The symbolic link at the temporary name points to a real file; the content check of
    // "outside" below shows the link was removed, not written through.
    ASSERT_EQ(symlink(outside.c_str(), path("reg.tmp").c_str()), 0);
    mk_host_handle h = mk_host_replace_open(0, target.c_str(), path("reg.tmp").c_str(), MK_HOST_READ_WRITE);
    ASSERT_NE(h, MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_host_file_write(h, "new", 3), 3);
    char back[3];
    EXPECT_EQ(mk_host_file_seek(h, 0, MK_HOST_FROM_START), 0);
    // Writes go to the temporary file and can be read back through the same handle before the
    // commit.
    EXPECT_EQ(mk_host_file_read(h, back, 3), 3);
    EXPECT_EQ(content("reg"), "old");  // untouched until the commit
    EXPECT_EQ(mk_host_replace_commit(h), MK_HOST_OK);
    EXPECT_EQ(std::string(back, 3), "new");
    EXPECT_EQ(content("reg"), "new");
    EXPECT_EQ(content("outside"), "not ours");
    EXPECT_FALSE(mk_host_file_exists(path("reg.tmp").c_str()));
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The committed file has mode 0600, not the 0644 the old target had.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(mk_host_file_close(h), MK_HOST_BAD_ARG);  // the commit closed it

    // Every way a replacement can end short of its rename keeps the old file and no temporary one.
    // A folder that cannot be synced after the rename fails the commit too, with the new file in
    // place: its name may not outlast a power failure.
    ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
    put("folder/keep", "x");
    struct Case {
        const char* what;
        const char* name;  // of the target
        mk_host_fault fault;
        std::function<int32_t(mk_host_handle)> end;
        int32_t code;          // of the end
        bool renamed = false;  // the target holds the new content
    };
    // An alias so the rows stay short; std::function holds this function pointer like the others.
    const auto commit = mk_host_replace_commit;
    // Each row opens a replacement, writes "newer", then ends it one way under an optional fault.
    // The old content must survive unless the rename happened, the temporary file must be gone and
    // the handle closed. "the rename fails" targets a folder, over which a file cannot be renamed.
    const Case cases[] = {
        {"abandoned", "reg", {}, mk_host_replace_abandon, MK_HOST_OK},
        {"closed", "reg", {}, mk_host_file_close, MK_HOST_OK},
        {"the sync fails", "reg", {MK_HOST_FAULT_FLUSH, 0, 0, false}, commit, MK_HOST_IO},
        {"the close fails", "reg", {MK_HOST_FAULT_CLOSE, 0, 0, false}, commit, MK_HOST_IO},
        {"the rename fails", "folder", {}, commit, MK_HOST_IO},
        {"the rename is refused", "reg", {MK_HOST_FAULT_RENAME, 0, 0, false}, commit, MK_HOST_IO},
        {"the folder sync fails", "reg", {MK_HOST_FAULT_FOLDER_SYNC, 0, 0, false}, commit, MK_HOST_IO, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = content(c.name);
        const std::string temp = path(c.name) + ".tmp";
        // Empties volume 0's cell so the later take shows only this ending's code, including
        // MK_HOST_OK for the clean ones.
        mk_host_take_error(0);
        h = mk_host_replace_open(0, path(c.name).c_str(), temp.c_str(), MK_HOST_WRITE);
        ASSERT_NE(h, MK_HOST_NO_HANDLE);
        EXPECT_EQ(mk_host_file_write(h, "newer", 5), 5);
        mk_host_fault_set(&c.fault);
        EXPECT_EQ(c.end(h), c.code);
        mk_host_fault_set(nullptr);
        EXPECT_EQ(mk_host_take_error(0), c.code);
        EXPECT_EQ(content(c.name), c.renamed ? "newer" : before);
        EXPECT_FALSE(mk_host_file_exists(temp.c_str()));
        EXPECT_EQ(mk_host_file_close(h), MK_HOST_BAD_ARG);  // closed in every case
        mk_host_take_error(0);
        // Only the folder-sync row leaves "newer" at the target, so the old content is put back
        // for the rows after it.
        if (c.renamed) put(c.name, before);
    }

    // The temporary file lies beside the target; only writing is asked for; the ends take only
    // replacements.
    const std::string elsewhere = path("folder/reg.tmp");
    // The temporary file must lie in the target's folder, and this refused open leaves nothing in
    // the other folder either.
    EXPECT_EQ(mk_host_replace_open(0, target.c_str(), elsewhere.c_str(), MK_HOST_WRITE), MK_HOST_NO_HANDLE);
    // A temporary name equal to the target, read-only flags and AT_END are each refused, with
    // MK_HOST_BAD_ARG left last.
    EXPECT_EQ(mk_host_replace_open(0, target.c_str(), target.c_str(), MK_HOST_WRITE), MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_host_replace_open(0, target.c_str(), path("r.tmp").c_str(), MK_HOST_READ),
              MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_host_replace_open(0, target.c_str(), path("r.tmp").c_str(), MK_HOST_WRITE | MK_HOST_AT_END),
              MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_host_take_error(0), MK_HOST_BAD_ARG);
    EXPECT_FALSE(mk_host_file_exists(elsewhere.c_str()));
    mk_host_handle plain = open(0, target, MK_HOST_READ);
    // Commit and abandon take only replacements; the plain handle stays open and its own close
    // succeeds.
    EXPECT_EQ(mk_host_replace_commit(plain), MK_HOST_BAD_ARG);
    EXPECT_EQ(mk_host_replace_abandon(plain), MK_HOST_BAD_ARG);
    close(plain);
    // After every ending above and the refused opens, the target still holds what the first commit
    // wrote.
    EXPECT_EQ(content("reg"), "new");
}

TEST_F(HostFile, PathOperations) {
    std::string a = put("a", "12345");
    uint32_t size = 0;
    EXPECT_EQ(mk_host_file_size(a.c_str(), &size), 0);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(mk_host_file_size(path("none").c_str(), &size), MK_HOST_MISSING);
    // A folder has no file size: MK_HOST_IO rather than MK_HOST_MISSING.
    EXPECT_EQ(mk_host_file_size(dir_.c_str(), &size), MK_HOST_IO);

    // Backslashes are separators, and no name is taken as a pattern.
    std::string back = dir_ + "\\a";
    EXPECT_EQ(mk_host_file_exists(back.c_str()), 1);
    // "?" and "*" are looked up as plain names, and no such files exist.
    EXPECT_EQ(mk_host_file_exists((dir_ + "/?").c_str()), 0);
    EXPECT_EQ(mk_host_file_exists((dir_ + "/*").c_str()), 0);
    EXPECT_EQ(mk_host_dir_exists(dir_.c_str()), 1);
    EXPECT_EQ(mk_host_dir_exists(a.c_str()), 0);

    // A move never replaces its target.
    std::string b = put("b", "other");
    // The move refuses an existing target and leaves both files as they were.
    EXPECT_EQ(mk_host_file_move(a.c_str(), b.c_str()), MK_HOST_EXISTS);
    EXPECT_EQ(content("b"), "other");
    EXPECT_EQ(mk_host_file_move(path("none").c_str(), path("c").c_str()), MK_HOST_MISSING);
    EXPECT_EQ(mk_host_file_move(a.c_str(), path("c").c_str()), 0);
    EXPECT_EQ(content("c"), "12345");
    EXPECT_EQ(mk_host_file_exists(a.c_str()), 0);

    EXPECT_EQ(mk_host_file_delete(path("c").c_str()), 0);
    EXPECT_EQ(mk_host_file_delete(path("c").c_str()), MK_HOST_MISSING);
    // Deleting a folder is refused as MK_HOST_IO.
    EXPECT_EQ(mk_host_file_delete(dir_.c_str()), MK_HOST_IO);

    // Value 1 clears every write bit, as the stat shows, and value 3 gives the owner the write bit
    // back.
    EXPECT_EQ(mk_host_file_set_attributes(b.c_str(), 1), 0);
    struct stat st;
    ASSERT_EQ(stat(b.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    EXPECT_EQ(mk_host_file_set_attributes(b.c_str(), 3), 0);
    ASSERT_EQ(stat(b.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    // 4 is refused as an argument. 16 fails on a file but is accepted for a folder.
    EXPECT_EQ(mk_host_file_set_attributes(b.c_str(), 4), MK_HOST_BAD_ARG);
    EXPECT_EQ(mk_host_file_set_attributes(b.c_str(), 16), MK_HOST_IO);
    EXPECT_EQ(mk_host_file_set_attributes(dir_.c_str(), 16), 0);
    EXPECT_EQ(mk_host_file_set_attributes(path("none").c_str(), 2), MK_HOST_MISSING);
}

TEST_F(HostFile, RegularFilesAndFoldersOfPaths) {
    std::string file = put("file", "12345");
    std::string link = path("link"), fifo = path("fifo"), deep = dir_ + "/" + std::string(200, 'd');
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    ASSERT_LT(deep.size() + 2, MK_HOST_PATH_MAX);
    // If the folder part is D characters, "/" plus MAX - D more gives MAX + 1. The assertion above
    // keeps at least three characters for the name.
    deep += "/" + std::string(MK_HOST_PATH_MAX - deep.size(), 'f');  // one character too long
    put(deep.substr(dir_.size() + 1), "x");
    // The long file exists on disk, so a 0 answer for it comes from the length alone.
    ASSERT_EQ(::access(deep.c_str(), F_OK), 0);
    struct Regular {
        std::string path;
        int32_t links;
        int32_t answer;
        uint64_t size;  // 99: left as it was
    } regulars[] = {
        {file, MK_HOST_FOLLOW_LINKS, 1, 5},
        {file, MK_HOST_LINK_ITSELF, 1, 5},
        {dir_ + "\\file", MK_HOST_FOLLOW_LINKS, 1, 5},
        {link, MK_HOST_FOLLOW_LINKS, 1, 5},
        {link, MK_HOST_LINK_ITSELF, 0, 99},
        {dir_, MK_HOST_FOLLOW_LINKS, 0, 99},
        {fifo, MK_HOST_FOLLOW_LINKS, 0, 99},  // asked without opening it: no hang
        {"/dev/null", MK_HOST_FOLLOW_LINKS, 0, 99},
        {path("none"), MK_HOST_FOLLOW_LINKS, 0, 99},
        {deep, MK_HOST_FOLLOW_LINKS, 0, 99},
        {"", MK_HOST_FOLLOW_LINKS, 0, 99},
    };
    // The size is written only when the answer is 1; 99 left in place shows that nothing was
    // written.
    for (const Regular& r : regulars) {
        uint64_t size = 99;
        EXPECT_EQ(mk_host_file_is_regular(r.path.c_str(), r.links, &size), r.answer)
            << r.path << " " << r.links;
        EXPECT_EQ(size, r.size) << r.path << " " << r.links;
    }
    // A null size pointer is allowed, and a null path answers 0.
    EXPECT_EQ(mk_host_file_is_regular(file.c_str(), MK_HOST_FOLLOW_LINKS, nullptr), 1);
    EXPECT_EQ(mk_host_file_is_regular(nullptr, MK_HOST_FOLLOW_LINKS, nullptr), 0);

    struct Folder {
        const char* path;
        const char* folder;
        const char* prefix;
    } folders[] = {
        {"/a/b/c", "/a/b", "/a/b/"},
        {"/a/b\\c", "/a/b", "/a/b\\"},
        {"a\\b/c", "a\\b", "a\\b/"},
        {"/c", "/", "/"},
        {"/a/b/", "/a/b", "/a/b/"},
        {"c", ".", ""},
        {"", ".", ""},
    };
    for (const Folder& f : folders) {
        EXPECT_EQ(mk_host_folder_of(f.path, MK_HOST_FOLDER), f.folder) << f.path;
        EXPECT_EQ(mk_host_folder_of(f.path, MK_HOST_FOLDER_PREFIX), f.prefix) << f.path;
    }
}

TEST_F(HostFile, CopyAttributesAndSpace) {
    std::string src = put("src", "source bytes");
    ASSERT_EQ(chmod(src.c_str(), 0440), 0);
    std::string link = path("src-link");
    // A hard link is a second name for the same file, so "source as target" is told apart by the
    // file itself, not by its name.
    ASSERT_EQ(::link(src.c_str(), link.c_str()), 0);
    struct Case {
        const char* what;
        std::string from, to;
        const char* old_target;  // null: no target before the copy
        int32_t overwrite;
        int32_t code;
        std::string target_after;  // "" when no target is left
    } cases[] = {
        {"new target", src, path("t1"), nullptr, 0, MK_HOST_OK, "source bytes"},
        {"kept target", src, path("t2"), "old", 0, MK_HOST_EXISTS, "old"},
        {"replaced target", src, path("t3"), "older and longer", 1, MK_HOST_OK, "source bytes"},
        {"missing source", path("none"), path("t4"), nullptr, 1, MK_HOST_MISSING, ""},
        {"source as target", src, link, nullptr, 1, MK_HOST_BAD_ARG, "source bytes"},
        {"folder as source", dir_, path("t5"), nullptr, 1, MK_HOST_IO, ""},
        {"no such folder", src, path("no/t6"), nullptr, 1, MK_HOST_IO, ""},
    };
    // Rows with an old target write it first. "replaced target" has a 16-character old content, so
    // the 12 copied bytes must replace all of it, not just its start.
    for (const Case& c : cases) {
        if (c.old_target) put(c.to.substr(dir_.size() + 1), c.old_target);
        EXPECT_EQ(mk_host_file_copy(c.from.c_str(), c.to.c_str(), c.overwrite), c.code) << c.what;
        EXPECT_EQ(tmp_.read(c.to.substr(dir_.size() + 1)), c.target_after) << c.what;
    }
    struct stat st;
    ASSERT_EQ(stat(path("t1").c_str(), &st), 0);
    // The copy took the source's 0440 permissions.
    EXPECT_EQ(st.st_mode & 0777, 0440u);  // the source's permission bits

    struct Attr {
        std::string path;
        int32_t code;
        uint32_t attributes;
    } attrs[] = {
        {dir_, MK_HOST_OK, MK_HOST_ATTR_DIRECTORY},
        {src, MK_HOST_OK, MK_HOST_ATTR_READ_ONLY},
        {put("plain", "x"), MK_HOST_OK, 3},
        {path("none"), MK_HOST_MISSING, 99},
    };
    // 99 stays in the output when the path is missing.
    for (const Attr& a : attrs) {
        uint32_t got = 99;
        EXPECT_EQ(mk_host_file_get_attributes(a.path.c_str(), &got), a.code) << a.path;
        EXPECT_EQ(got, a.attributes) << a.path;
    }
    EXPECT_EQ(mk_host_file_get_attributes(src.c_str(), nullptr), MK_HOST_BAD_ARG);

    uint32_t free_mib = 0, total_mib = 0;
    // Both values are in MiB; the test needs only a nonzero total and free no greater than total.
    EXPECT_EQ(mk_host_disk_space(dir_.c_str(), &free_mib, &total_mib), MK_HOST_OK);
    EXPECT_GT(total_mib, 0u);
    EXPECT_LE(free_mib, total_mib);
    EXPECT_EQ(mk_host_disk_space(path("none").c_str(), &free_mib, &total_mib), MK_HOST_MISSING);
    // Each output pointer is required; a null one is refused as MK_HOST_BAD_ARG.
    EXPECT_EQ(mk_host_disk_space(dir_.c_str(), nullptr, &total_mib), MK_HOST_BAD_ARG);
}

TEST_F(HostFile, LengthOfAnOpenFile) {
    std::string p = put("len", std::string(300, 'l'));
    mk_host_handle reader = open(0, p, MK_HOST_READ);
    mk_host_handle writer = open(0, p, MK_HOST_WRITE | MK_HOST_AT_END);
    EXPECT_EQ(mk_host_file_seek(reader, 10, MK_HOST_FROM_START), 10);
    EXPECT_EQ(mk_host_file_write(writer, "more", 4), 4);
    // Measured on the stream, so a growth through another handle shows; the position stays.
    EXPECT_EQ(mk_host_file_length(reader), 304);
    char c;
    EXPECT_EQ(mk_host_file_read(reader, &c, 1), 1);
    EXPECT_EQ(mk_host_file_seek(reader, 0, MK_HOST_FROM_CURRENT), 11);
    // 0x0F is slot 15 of volume 0, which is not open here.
    EXPECT_EQ(mk_host_file_length(0x0F), -1);
    EXPECT_EQ(mk_host_take_error(0), MK_HOST_BAD_ARG);
}

TEST_F(HostFile, CreatesFolderPaths) {
    // Mixed separators and a trailing one; every missing level of x, y and z is created.
    std::string deep = dir_ + "/x/y\\z/";
    EXPECT_EQ(mk_host_dir_create_path(deep.c_str()), 0);
    EXPECT_EQ(mk_host_dir_exists((dir_ + "/x/y/z").c_str()), 1);
    EXPECT_EQ(mk_host_dir_create_path(deep.c_str()), 0);  // nothing left to create
    // A relative path is refused and nothing is created for it.
    EXPECT_EQ(mk_host_dir_create_path("relative/path"), MK_HOST_BAD_ARG);
    EXPECT_EQ(mk_host_file_exists("relative"), 0);
    put("file", "");
    // A file where a folder level must go makes the creation fail as MK_HOST_IO.
    EXPECT_EQ(mk_host_dir_create_path((dir_ + "/file/sub").c_str()), MK_HOST_IO);

    // A folder's entries are synced by its name, in either separator; a file or nothing is no folder.
    EXPECT_EQ(mk_host_dir_sync((dir_ + "\\x\\y").c_str()), MK_HOST_OK);
    // A file is no folder to sync, so it gives the same MK_HOST_MISSING as a missing name.
    EXPECT_EQ(mk_host_dir_sync((dir_ + "/file").c_str()), MK_HOST_MISSING);
    EXPECT_EQ(mk_host_dir_sync((dir_ + "/none").c_str()), MK_HOST_MISSING);
    EXPECT_EQ(mk_host_dir_sync(""), MK_HOST_BAD_ARG);
}

TEST_F(HostFile, BaseFolders) {
    char out[300];
    // The length bounds the text, and the stored folder gets a separator appended.
    EXPECT_EQ(mk_host_set_base_dir(0, "/data/dir", 9), 0);
    EXPECT_EQ(mk_host_get_base_dir(0, out, sizeof out), 0);
    EXPECT_STREQ(out, "/data/dir/");
    // Backslashes become "/", and a trailing separator is not doubled: "C:\x\" gives "C:/x/".
    EXPECT_EQ(mk_host_set_base_dir(1, "C:\\x\\", 5), 0);
    EXPECT_EQ(mk_host_get_base_dir(1, out, sizeof out), 0);
    EXPECT_STREQ(out, "C:/x/");
    // 255 characters and the separator fit; 256 and the separator do not.
    std::string longest = "/" + std::string(254, 'd');
    EXPECT_EQ(mk_host_set_base_dir(2, longest.c_str(), longest.size()), 0);
    std::string too_long = longest + "e";
    // The 256-character name is refused, and the 255-character folder set before is still what is
    // read back.
    EXPECT_EQ(mk_host_set_base_dir(2, too_long.c_str(), too_long.size()), MK_HOST_BAD_ARG);
    EXPECT_EQ(mk_host_get_base_dir(2, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), longest + "/");
    // Base folders exist for volumes 0 to 2 only; volume 3 and a null name are refused.
    EXPECT_EQ(mk_host_set_base_dir(3, "/a", 2), MK_HOST_BAD_ARG);
    EXPECT_EQ(mk_host_set_base_dir(0, nullptr, 2), MK_HOST_BAD_ARG);
}

}  // namespace
