// Content cache files and the local engine's sessions.
#include <gtest/gtest.h>

#include <string>

#include "kit/localdb/contentcache.h"
#include "kit/localdb/metadata.h"
#include "kit/localdb/tests/localdb_util.h"
#include "kit/runtime/fs.h"

namespace {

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
    mk_db* db = reinterpret_cast<mk_db*>(1);
    EXPECT_EQ(mk_content_cache_open_index(&db, index_file(0x0001).c_str(), 1, 1), 0x903A0405u);
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(mk_content_cache_get_state()->index, nullptr);
    EXPECT_EQ(mk_content_cache_open_index(&db, index_file(0x0101).c_str(), 1, 2), 0x903A0004u);
    EXPECT_EQ(mk_content_cache_open_index(&db, "", 1, 1), 0x903A0004u);
    ASSERT_EQ(mk_content_cache_open_index(&db, path("mtdb.cdx").c_str(), 1, 1), MK_OK);
    EXPECT_EQ(mk_content_cache_get_state()->state, 1u);
    EXPECT_EQ(mk_content_cache_close_index(1), MK_OK);
    EXPECT_EQ(mk_content_cache_get_state()->state, 0u);

    // Creates refuse an existing file and leave it as it was.
    const dbgen::Bytes before = read("mtdb.cdx");
    EXPECT_EQ(mk_content_cache_create_index(&db, path("mtdb.cdx").c_str()), 0x903A0049u);
    EXPECT_EQ(read("mtdb.cdx"), before);
    ASSERT_EQ(mk_content_cache_create_index(&db, path("new.cdx").c_str()), MK_OK);
    mk_db_close(&db);
    ASSERT_EQ(mk_content_cache_open_index(&db, path("new.cdx").c_str(), 0, 1), MK_OK);
    EXPECT_EQ(mk_content_cache_get_state()->state, 2u);

    mk_host_handle h = MK_HOST_NO_HANDLE;
    ASSERT_EQ(mk_content_cache_create_data(&h, path("mtdb.cdt").c_str()), MK_OK);
    mk_fs_close(h);
    EXPECT_EQ(read("mtdb.cdt").size(), 1096u);
    EXPECT_EQ(mk_content_cache_create_data(&h, path("mtdb.cdt").c_str()), 0x903A0049u);
    EXPECT_EQ(h, MK_HOST_NO_HANDLE);
    EXPECT_EQ(mk_content_cache_open_data(&h, path("mtdb.cdt").c_str(), 1, 1), 0x903A0004u);
    ASSERT_EQ(mk_content_cache_open_data(&h, path("mtdb.cdt").c_str(), 1, 2), MK_OK);
    EXPECT_EQ(mk_content_cache_close_data(2), MK_OK);
    EXPECT_EQ(mk_content_cache_shutdown(), MK_OK);  // closes the index that is still open
    EXPECT_EQ(mk_content_cache_open_data(&h, path("mtdb.cdt").c_str(), 1, 2), 0x903A0006u);
}

TEST_F(Caches, Sessions) {
    mk_db_file_desc row{};
    EXPECT_EQ(mk_db_session_register(MK_LOCAL_LOOKUP_SESSION, nullptr, nullptr), 0x90060006u);
    ASSERT_EQ(mk_local_engine_init(nullptr, 0), MK_OK);
    EXPECT_EQ(mk_local_engine_init(nullptr, 0), 0x90060005u);
    EXPECT_EQ(mk_local_open_row(&row, path("mtdb.mdt").c_str(), 1, 2), 0x90050006u);

    mk_db_session_desc desc{};
    desc.short_id_present = 1;
    std::snprintf(desc.short_id, sizeof desc.short_id, "%s", "short");
    mk_db_session* s = nullptr;
    ASSERT_EQ(mk_db_session_register(MK_LOCAL_LOOKUP_SESSION, &desc, &s), MK_OK);
    EXPECT_STREQ(s->options.short_id, "short");
    EXPECT_EQ(mk_db_session_register(MK_LOCAL_LOOKUP_SESSION, nullptr, nullptr), 0x90050005u);
    EXPECT_EQ(mk_db_session_find(MK_LOCAL_LOOKUP_SESSION), s);

    put("mtdb.mdt", dbgen::Bytes(1096, 0));
    dbgen::MkdbOptions o;
    o.big_endian = false;
    put("mtdb.idx", dbgen::build_mkdb(o, {}));
    ASSERT_EQ(mk_local_open_row(&row, path("mtdb.idx").c_str(), 3, 1), MK_OK);
    ASSERT_EQ(mk_local_open_row(&row, path("mtdb.mdt").c_str(), 3, 2), MK_OK);
    EXPECT_EQ(s->state, 2u);
    EXPECT_EQ(mk_db_session_check_access(s, 1), MK_OK);  // reading a session opened read-write
    EXPECT_EQ(mk_db_session_check_access(s, 2), MK_OK);
    EXPECT_EQ(mk_local_close_row(&row, 2), MK_OK);
    EXPECT_EQ(s->state, 0u);                         // even with the index still open
    EXPECT_EQ(mk_db_session_close(s), 0x90050005u);  // refused while a file is open
    EXPECT_EQ(mk_db_session_find(MK_LOCAL_LOOKUP_SESSION), s);
    ASSERT_EQ(mk_local_open_row(&row, path("mtdb.mdt").c_str(), 1, 2), MK_OK);
    EXPECT_EQ(mk_db_session_check_access(s, 2), 0x90050446u);
    EXPECT_EQ(mk_local_open_row(&row, path("mtdb.mdt").c_str(), 1, 5), 0x90050004u);
    EXPECT_EQ(mk_local_close_row(&row, 1), MK_OK);
    EXPECT_EQ(mk_local_close_row(&row, 2), MK_OK);
    EXPECT_EQ(mk_db_session_close(s), MK_OK);
    EXPECT_EQ(mk_db_session_find(MK_LOCAL_LOOKUP_SESSION), nullptr);
}

}  // namespace
