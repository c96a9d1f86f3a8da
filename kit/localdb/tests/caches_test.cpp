// Content cache files and the local engine's sessions.
#include <gtest/gtest.h>

#include <string>

#include "kit/localdb/contentcache.h"
#include "kit/localdb/metadata.h"
#include "kit/localdb/tests/localdb_util.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"
#include "kit/runtime/xml.h"

namespace {

// Fixture over the kit's test files. After each test it stops the content cache, then stops the
// local engine. If a lookup session is still registered, it first closes file numbers 1 and 2
// without a row and then closes the session, because Sessions shows that a session refuses to
// close while a file is open.
class Caches : public localdb_test::KitFiles {
  protected:
    void TearDown() override {
        mk_content_cache_shutdown();
        if (mk_db_session* s = mk_db_session_find(MK_LOCAL_LOOKUP_SESSION)) {
            mk_local_close_row(nullptr, 1);
            mk_local_close_row(nullptr, 2);
            mk_db_session_close(s);
        }
        mk_local_engine_shutdown();
        KitFiles::TearDown();
    }
    // An object with both texts, a tree and a record of `db`.
    static mk_local_object* object(mk_db* db) {
        // Uses mk_mem_calloc so that the engine's stop and the session's close can release the
        // object with its record, texts and tree. The record stays zero-filled and only has to be
        // non-null, so a test can see whether it was detached.
        auto* o = static_cast<mk_local_object*>(mk_mem_calloc(sizeof(mk_local_object)));
        o->db = db;
        o->record = static_cast<mk_db_record*>(mk_mem_calloc(sizeof(mk_db_record)));
        o->texts[0] = mk_str_dup("first");
        o->texts[1] = mk_str_dup("second");
        o->tree = mk_xml_new_node("OBJECT", "value");
        return o;
    }
    // Writes an empty MKDB with the given format word to mtdb.cdx and returns its path.
    // ContentCacheFiles writes it with 0x0001 and 0x0101 to compare how the cache treats the two.
    std::string index_file(uint32_t format) {
        dbgen::MkdbOptions o;
        o.big_endian = false;  // files of this system's own order, as the cache creates them
        o.format_word = format;
        return put("mtdb.cdx", dbgen::build_mkdb(o, {}));
    }
};

TEST_F(Caches, ContentCacheFiles) {
    ASSERT_EQ(mk_content_cache_init(), MK_OK);
    ASSERT_EQ(mk_content_cache_init(), MK_OK);  // a second start changes nothing
    // db starts as a non-null dummy so the check after the refused open shows that the call clears
    // it.
    mk_db* db = reinterpret_cast<mk_db*>(1);
    EXPECT_EQ(mk_content_cache_open_index(&db, index_file(0x0001).c_str(), 1, 1), 0x903A0405u);
    EXPECT_EQ(db, nullptr);
    // The refused open also leaves no index in the cache's state.
    EXPECT_EQ(mk_content_cache_get_state()->index, nullptr);
    // The same 0x0101 file opens below when the last argument is 1, so this refusal comes from the
    // last argument 2, not from the file.
    EXPECT_EQ(mk_content_cache_open_index(&db, index_file(0x0101).c_str(), 1, 2), 0x903A0004u);
    EXPECT_EQ(mk_content_cache_open_index(&db, "", 1, 1), 0x903A0004u);
    ASSERT_EQ(mk_content_cache_open_index(&db, path("mtdb.cdx").c_str(), 1, 1), MK_OK);
    // The state word follows the last open or close: 1 after this open, 0 after the close, and 2
    // after new.cdx is opened with third argument 0.
    EXPECT_EQ(mk_content_cache_get_state()->state, 1u);
    EXPECT_EQ(mk_content_cache_close_index(1), MK_OK);
    EXPECT_EQ(mk_content_cache_get_state()->state, 0u);

    // Creates refuse an existing file and leave it as it was.
    const dbgen::Bytes before = read("mtdb.cdx");
    EXPECT_EQ(mk_content_cache_create_index(&db, path("mtdb.cdx").c_str()), 0x903A0049u);
    EXPECT_EQ(read("mtdb.cdx"), before);
    ASSERT_EQ(mk_content_cache_create_index(&db, path("new.cdx").c_str()), MK_OK);
    // The created index is closed directly with mk_db_close, which leaves the cache state alone;
    // the following open sets the state.
    mk_db_close(&db);
    ASSERT_EQ(mk_content_cache_open_index(&db, path("new.cdx").c_str(), 0, 1), MK_OK);
    EXPECT_EQ(mk_content_cache_get_state()->state, 2u);

    mk_host_handle h = MK_HOST_NO_HANDLE;
    ASSERT_EQ(mk_content_cache_create_data(&h, path("mtdb.cdt").c_str()), MK_OK);
    mk_fs_close(h);
    // A new data file is 1096 bytes, the same size Sessions writes for its empty mtdb.mdt.
    EXPECT_EQ(read("mtdb.cdt").size(), 1096u);
    EXPECT_EQ(mk_content_cache_create_data(&h, path("mtdb.cdt").c_str()), 0x903A0049u);
    // A refused create leaves the handle at MK_HOST_NO_HANDLE.
    EXPECT_EQ(h, MK_HOST_NO_HANDLE);
    // With last argument 1 the data file is refused; the next open succeeds with 2, so data files
    // take a different file number than the index.
    EXPECT_EQ(mk_content_cache_open_data(&h, path("mtdb.cdt").c_str(), 1, 1), 0x903A0004u);
    ASSERT_EQ(mk_content_cache_open_data(&h, path("mtdb.cdt").c_str(), 1, 2), MK_OK);
    EXPECT_EQ(mk_content_cache_close_data(2), MK_OK);
    EXPECT_EQ(mk_content_cache_shutdown(), MK_OK);  // closes the index that is still open
    // After shutdown the open returns a code different from the argument errors above, until init
    // runs again.
    EXPECT_EQ(mk_content_cache_open_data(&h, path("mtdb.cdt").c_str(), 1, 2), 0x903A0006u);
}

TEST_F(Caches, ContentCacheRowsOfTheManager) {
    ASSERT_EQ(mk_content_cache_init(), MK_OK);
    mk_db_file_desc index{}, data{};
    index.file_number = 1;
    data.file_number = 2;
    index.file = data.file = MK_HOST_NO_HANDLE;
    // Creating leaves both files closed; opening and closing go through the cache's state.
    ASSERT_EQ(mk_content_cache_create_row(&index, path("mtdb.cdx").c_str()), MK_OK);
    ASSERT_EQ(mk_content_cache_create_row(&data, path("mtdb.cdt").c_str()), MK_OK);
    EXPECT_EQ(read("mtdb.cdt").size(), 1096u);
    // When an open is expected to succeed, the loop closes the row first, so each open starts from
    // a closed row. The missing-file case leaves the data row from the read-write case open, which
    // is why its state stays 2.
    struct Case {
        const char* what;
        mk_db_file_desc* row;
        std::string file;
        uint32_t mode;
        mk_error code;
        uint32_t state;
    } cases[] = {
        {"index read-only", &index, path("mtdb.cdx"), MK_DBM_READ, MK_OK, 1},
        {"data read-write", &data, path("mtdb.cdt"), MK_DBM_READ | MK_DBM_WRITE, MK_OK, 2},
        {"missing data file", &data, path("none.cdt"), MK_DBM_READ, 0x90110048, 2},
    };
    for (const Case& c : cases) {
        if (c.code == MK_OK) mk_content_cache_close_row(c.row, c.row->file_number);
        EXPECT_EQ(mk_content_cache_open_row(c.row, c.file.c_str(), c.mode, c.row->file_number), c.code)
            << c.what;
        EXPECT_EQ(mk_content_cache_get_state()->state, c.state) << c.what;
    }
    // Only the index row gets a database, and the cache's index pointer is that same database.
    EXPECT_NE(index.db, nullptr);
    EXPECT_EQ(mk_content_cache_get_state()->index, index.db);
    EXPECT_EQ(mk_content_cache_close_row(&index, 1), MK_OK);
    EXPECT_EQ(mk_content_cache_close_row(&data, 2), MK_OK);
    // Closing clears the row's db and puts its file back to MK_HOST_NO_HANDLE.
    EXPECT_EQ(index.db, nullptr);
    EXPECT_EQ(data.file, MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_content_cache_get_state()->state, 0u);
    // A null row is refused by both create and open.
    EXPECT_EQ(mk_content_cache_create_row(nullptr, path("x.cdx").c_str()), MK_ERR_CCACHE_BAD_ARG);
    EXPECT_EQ(mk_content_cache_open_row(nullptr, path("mtdb.cdx").c_str(), MK_DBM_READ, 1),
              MK_ERR_CCACHE_BAD_ARG);
}

TEST_F(Caches, Sessions) {
    mk_db_file_desc row{};
    // Registering before the engine starts is refused with a code different from the duplicate
    // registration below.
    EXPECT_EQ(mk_db_session_register(MK_LOCAL_LOOKUP_SESSION, nullptr, nullptr), 0x90060006u);
    ASSERT_EQ(mk_local_engine_init(nullptr, 0), MK_OK);
    // A second engine start is refused, not ignored.
    EXPECT_EQ(mk_local_engine_init(nullptr, 0), 0x90060005u);
    // Opening a row with no registered session is refused.
    EXPECT_EQ(mk_local_open_row(&row, path("mtdb.mdt").c_str(), 1, 2), 0x90050006u);

    mk_db_session_desc desc{};
    desc.short_id_present = 1;
    // snprintf bounds the copy by the field size and always writes a terminator.
    std::snprintf(desc.short_id, sizeof desc.short_id, "%s", "short");
    mk_db_session* s = nullptr;
    ASSERT_EQ(mk_db_session_register(MK_LOCAL_LOOKUP_SESSION, &desc, &s), MK_OK);
    EXPECT_STREQ(s->options.short_id, "short");
    EXPECT_EQ(mk_db_session_register(MK_LOCAL_LOOKUP_SESSION, nullptr, nullptr), 0x90050005u);
    EXPECT_EQ(mk_db_session_find(MK_LOCAL_LOOKUP_SESSION), s);

    // mtdb.mdt is 1096 zero bytes and mtdb.idx is an empty little-endian MKDB, enough for both
    // rows to open.
    put("mtdb.mdt", dbgen::Bytes(1096, 0));
    dbgen::MkdbOptions o;
    o.big_endian = false;
    put("mtdb.idx", dbgen::build_mkdb(o, {}));
    // Mode 3 is the read-write open, as the access checks below show. File number 1 is the index
    // and 2 the data file.
    ASSERT_EQ(mk_local_open_row(&row, path("mtdb.idx").c_str(), 3, 1), MK_OK);
    ASSERT_EQ(mk_local_open_row(&row, path("mtdb.mdt").c_str(), 3, 2), MK_OK);
    // The state becomes 2 once the data file is open read-write.
    EXPECT_EQ(s->state, 2u);
    EXPECT_EQ(mk_db_session_check_access(s, 1), MK_OK);  // reading a session opened read-write
    EXPECT_EQ(mk_db_session_check_access(s, 2), MK_OK);
    EXPECT_EQ(mk_local_close_row(&row, 2), MK_OK);
    EXPECT_EQ(s->state, 0u);                         // even with the index still open
    EXPECT_EQ(mk_db_session_close(s), 0x90050005u);  // refused while a file is open
    EXPECT_EQ(mk_db_session_find(MK_LOCAL_LOOKUP_SESSION), s);
    ASSERT_EQ(mk_local_open_row(&row, path("mtdb.mdt").c_str(), 1, 2), MK_OK);
    // After the data file is reopened with mode 1, a check for access 2 is refused.
    EXPECT_EQ(mk_db_session_check_access(s, 2), 0x90050446u);
    // Only file numbers 1 and 2 are accepted; 5 gets the argument error.
    EXPECT_EQ(mk_local_open_row(&row, path("mtdb.mdt").c_str(), 1, 5), 0x90050004u);
    EXPECT_EQ(mk_local_close_row(&row, 1), MK_OK);
    EXPECT_EQ(mk_local_close_row(&row, 2), MK_OK);
    // Once both rows are closed, the session closes and is no longer found.
    EXPECT_EQ(mk_db_session_close(s), MK_OK);
    EXPECT_EQ(mk_db_session_find(MK_LOCAL_LOOKUP_SESSION), nullptr);
}

// The content module's release as the session sees it: records which record it was given.
mk_content_record* g_released = nullptr;
// Takes the place of the content module's release. It records which record the session handed over
// and clears the caller's pointer, as a release would.
mk_error note_release(mk_content_record** record) {
    g_released = *record;
    *record = nullptr;
    return MK_OK;
}

TEST_F(Caches, SessionObjectsAndContentRecord) {
    ASSERT_EQ(mk_local_engine_init(nullptr, 0), MK_OK);
    EXPECT_EQ(mk_local_engine_ready(), MK_OK);
    // The engine's table: its objects are released at the stop, and a new start finds it empty.
    mk_local_object_table* table = mk_local_engine_objects();
    // Puts an object into the engine table by hand; the shutdown must release it, clear its slot
    // and reset the count.
    table->objects[table->count++] = object(nullptr);
    ASSERT_EQ(mk_local_engine_shutdown(), MK_OK);
    EXPECT_EQ(table->count, 0u);
    EXPECT_EQ(table->objects[0], nullptr);
    ASSERT_EQ(mk_local_engine_init(nullptr, 0), MK_OK);

    // Closing the index detaches the objects' records from it; closing the session releases them.
    mk_db_session* s = nullptr;
    ASSERT_EQ(mk_db_session_register(MK_LOCAL_LOOKUP_SESSION, nullptr, &s), MK_OK);
    dbgen::MkdbOptions o;
    o.big_endian = false;
    put("mtdb.idx", dbgen::build_mkdb(o, {}));
    mk_db_file_desc row{};
    ASSERT_EQ(mk_local_open_row(&row, path("mtdb.idx").c_str(), 1, 1), MK_OK);
    // The session's object list is filled directly. Object 0 uses the session's index, so closing
    // row 1 detaches its record and database but keeps its texts. Object 1 has no database and
    // keeps its record.
    s->objects = static_cast<mk_local_object**>(mk_mem_calloc(2 * sizeof(mk_local_object*)));
    s->objects[0] = object(s->index);
    s->objects[1] = object(nullptr);
    s->object_count = 2;
    EXPECT_EQ(mk_local_close_row(&row, 1), MK_OK);
    EXPECT_EQ(s->objects[0]->record, nullptr);
    EXPECT_EQ(s->objects[0]->db, nullptr);
    EXPECT_STREQ(s->objects[0]->texts[1], "second");
    EXPECT_NE(s->objects[1]->record, nullptr);  // not from that index
    EXPECT_EQ(mk_db_session_close(s), MK_OK);

    // The content record: released at close only when the session owns it and the content module
    // has installed its release.
    int some_record = 0;
    auto* record = reinterpret_cast<mk_content_record*>(&some_record);
    struct Case {
        uint8_t owned;
        mk_db_content_release_fn release;
        bool released;
    } cases[] = {{1, note_release, true}, {0, note_release, false}, {1, nullptr, false}};
    for (const Case& c : cases) {
        ASSERT_EQ(mk_db_session_register(MK_LOCAL_LOOKUP_SESSION, nullptr, &s), MK_OK);
        s->content = record;
        s->content_linked = 1;
        s->content_owned = c.owned;
        mk_db_session_set_content_release(c.release);
        g_released = nullptr;
        EXPECT_EQ(mk_db_session_close(s), MK_OK);
        // The owned flag is printed as an int so a failure shows a number rather than a raw byte.
        EXPECT_EQ(g_released, c.released ? record : nullptr) << int{c.owned};
    }
    // Removing the release keeps later closes from calling note_release.
    mk_db_session_set_content_release(nullptr);

    // The three accessors.
    ASSERT_EQ(mk_db_session_register(MK_LOCAL_LOOKUP_SESSION, nullptr, &s), MK_OK);
    s->content = record;
    s->content_linked = 1;
    s->content_owned = 1;
    mk_content_record* out = nullptr;
    uint8_t linked = 0;
    // With second argument 0 the record is only lent, and ownership stays with the session.
    EXPECT_EQ(mk_db_session_content_linked(s, 0, &out), MK_OK);
    EXPECT_EQ(out, record);
    EXPECT_EQ(s->content_owned, 1);
    EXPECT_EQ(mk_db_session_content_linked(s, 1, &out), MK_OK);
    EXPECT_EQ(s->content_owned, 0);  // the caller owns it now
    EXPECT_EQ(mk_db_session_content_is_linked(s, &linked), MK_OK);
    EXPECT_EQ(linked, 1);
    // Unlinking clears the content, so the next lookup returns null and the linked flag reads 0.
    EXPECT_EQ(mk_db_session_content_unlink(s), MK_OK);
    EXPECT_EQ(mk_db_session_content_linked(s, 0, &out), MK_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(mk_db_session_content_is_linked(s, &linked), MK_OK);
    EXPECT_EQ(linked, 0);
    // A null session or a null output pointer gets the argument error from each accessor.
    EXPECT_EQ(mk_db_session_content_unlink(nullptr), 0x90050004u);
    EXPECT_EQ(mk_db_session_content_linked(s, 0, nullptr), 0x90050004u);
    EXPECT_EQ(mk_db_session_content_is_linked(nullptr, &linked), 0x90050004u);
}

}  // namespace
