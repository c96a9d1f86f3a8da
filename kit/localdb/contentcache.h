// Content cache (module 0x3a): the index mtdb.cdx (MKDB, file number 1) and the data file mtdb.cdt
// (plain file with a data-file header, file number 2) of database kind 25. The module creates,
// opens and closes the two files for the database file manager and keeps their handles; nothing
// in this system stores or reads cache entries.
#pragma once

#include <cstdint>

#include "kit/localdb/dbmanager.h"
#include "kit/localdb/mkdb.h"
#include "kit/runtime/error.h"
#include "kit/runtime/hostfile.h"

constexpr mk_error MK_ERR_CCACHE_NOMEM = 0x903A0001;
constexpr mk_error MK_ERR_CCACHE_IO = 0x903A0003;
constexpr mk_error MK_ERR_CCACHE_BAD_ARG = 0x903A0004;
constexpr mk_error MK_ERR_CCACHE_STARTED = 0x903A0005;
constexpr mk_error MK_ERR_CCACHE_NOT_STARTED = 0x903A0006;
constexpr mk_error MK_ERR_CCACHE_VERSION = 0x903A0405;
constexpr mk_error MK_ERR_CCACHE_NO_HANDLE = 0x903A044B;
constexpr mk_error MK_ERR_CCACHE_EXISTS = 0x903A0049;

struct mk_content_cache_state {
    uint32_t state;  // 0 nothing open, 1 last open read-only, 2 last open read-write
    mk_host_handle data;
    mk_db* index;
};

// Starting twice succeeds and changes nothing.
mk_error mk_content_cache_init();
mk_error mk_content_cache_shutdown();
mk_error mk_content_cache_started();  // 0x903a0005 started, 0x903a0006 not
const mk_content_cache_state* mk_content_cache_get_state();

// Creates refuse an existing file and delete only what they made themselves.
mk_error mk_content_cache_create_index(mk_db** out, const char* path);
mk_error mk_content_cache_open_index(mk_db** out, const char* path, uint8_t read_only, uint32_t file_number);
mk_error mk_content_cache_close_index(uint32_t file_number);
mk_error mk_content_cache_create_data(mk_host_handle* out, const char* path);
mk_error mk_content_cache_open_data(mk_host_handle* out, const char* path, uint8_t read_only,
                                    uint32_t file_number);
mk_error mk_content_cache_close_data(uint32_t file_number);

// Row callbacks of kind 25.
mk_error mk_content_cache_create_row(mk_db_file_desc* row, const char* full_name);
mk_error mk_content_cache_open_row(mk_db_file_desc* row, const char* full_name, uint32_t mode,
                                   uint32_t file_number);
mk_error mk_content_cache_close_row(mk_db_file_desc* row, uint32_t file_number);
