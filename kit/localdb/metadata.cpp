// Local metadata engine and database sessions.
#include "kit/localdb/metadata.h"

#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"
#include "kit/runtime/xml.h"

namespace {

// The engine's single global state. started gates session registration and both row callbacks;
// sessions is a singly linked list with the newest first; last_found carries the round robin of
// mk_db_session_find(0) between calls.
struct Engine {
    bool started = false;
    uint8_t local_lookup = 0;
    uint8_t option = 0;
    mk_db_session* sessions = nullptr;
    uint32_t last_found = 0;
    mk_local_object_table objects = {};
    mk_db_content_release_fn release_content = nullptr;
};
Engine g_engine;

// Any one of the four files counts as open: host handles are compared with MK_HOST_NO_HANDLE,
// databases with null.
bool has_open_file(const mk_db_session* s) {
    return s->data != MK_HOST_NO_HANDLE || s->index || s->update_data != MK_HOST_NO_HANDLE || s->update_index;
}

// The row callbacks work only in the local lookup session; before the start, or while that session
// is not registered, they answer MK_ERR_SESSION_NONE.
mk_db_session* lookup_session() {
    return g_engine.started ? mk_db_session_find(MK_LOCAL_LOOKUP_SESSION) : nullptr;
}

// Frees the records that a session's objects hold from a database that is about to close.
void detach_objects(mk_db_session* s, mk_db* db) {
    // Only objects whose record came from this database lose it; clearing db marks them detached,
    // and mk_db_free_record nulls the record, so mk_local_object_free later skips it.
    for (uint32_t i = 0; i < s->object_count; ++i) {
        mk_local_object* o = s->objects[i];
        if (o && o->db == db) {
            mk_db_free_record(db, &o->record);
            o->db = nullptr;
        }
    }
}

void release_objects(mk_db_session* s) {
    // Null entries are accepted by mk_local_object_free; the array itself goes after its objects.
    for (uint32_t i = 0; i < s->object_count; ++i) mk_local_object_free(&s->objects[i]);
    if (s->objects) mk_mem_free(s->objects);
    s->objects = nullptr;
    s->object_count = 0;
}

}  // namespace

void mk_local_object_free(mk_local_object** object) {
    if (!object || !*object) return;
    mk_local_object* o = *object;
    if (o->record) mk_db_free_record(o->db, &o->record);
    for (char* text : o->texts)
        if (text) mk_mem_free(text);
    mk_xml_elem_free(o->tree);
    mk_mem_free(o);
    *object = nullptr;
}

mk_local_object_table* mk_local_engine_objects() { return &g_engine.objects; }

mk_error mk_local_engine_init(const mk_local_engine_options* options, uint8_t local_lookup) {
    if (g_engine.started) return MK_ERR_ENGINE_STARTED;
    // The cache size is applied before any engine field changes, so a failure there leaves the
    // engine unstarted and untouched.
    if (options && options->cache_size_present) {
        mk_error e = mk_db_set_defaults(0, static_cast<int32_t>(options->cache_size));
        if (e != MK_OK) return e;
    }
    g_engine.local_lookup = local_lookup;
    g_engine.option = options ? options->option : 0;
    g_engine.last_found = 0;
    // Emptied so that the stop frees only objects placed after this start.
    g_engine.objects = {};
    g_engine.started = true;
    mk_db_manager_set_callbacks(MK_DB_KIND_METADATA, 1, nullptr, mk_local_open_row, mk_local_close_row);
    mk_db_manager_set_callbacks(MK_DB_KIND_METADATA, 2, nullptr, mk_local_open_row, mk_local_close_row);
    return MK_OK;
}

mk_error mk_local_engine_shutdown() {
    if (!g_engine.started) return MK_ERR_ENGINE_NOT_STARTED;
    mk_local_object_table& table = g_engine.objects;
    // The count is capped at the table size so a count past it never indexes outside the array;
    // registered sessions are left as they are.
    for (uint32_t i = 0; i < table.count && i < MK_LOCAL_OBJECT_TABLE_SIZE; ++i)
        mk_local_object_free(&table.objects[i]);
    table.count = 0;
    g_engine.started = false;
    return MK_OK;
}

mk_error mk_local_engine_started() {
    // The answer is an error code either way, so callers compare it with MK_ERR_ENGINE_STARTED
    // rather than with MK_OK.
    return g_engine.started ? MK_ERR_ENGINE_STARTED : MK_ERR_ENGINE_NOT_STARTED;
}

mk_error mk_local_engine_ready() { return MK_OK; }

mk_error mk_local_get_lookup_flag(uint8_t* out) {
    if (!out) return MK_ERR_ENGINE_BAD_ARG;
    *out = g_engine.local_lookup;
    return MK_OK;
}

mk_error mk_db_session_register(uint32_t database_id, const mk_db_session_desc* desc, mk_db_session** out) {
    // out is cleared first so every failing path leaves it null; a duplicate id is refused before
    // anything is allocated.
    if (out) *out = nullptr;
    if (!g_engine.started) return MK_ERR_ENGINE_NOT_STARTED;
    for (mk_db_session* s = g_engine.sessions; s; s = s->next)
        if (s->database_id == database_id) return MK_ERR_SESSION_EXISTS;
    auto* s = static_cast<mk_db_session*>(mk_mem_calloc(sizeof(mk_db_session)));
    if (!s) return MK_ERR_LOCAL_LOOKUP_NOMEM;
    s->database_id = database_id;
    // Set explicitly because zeroed memory need not equal MK_HOST_NO_HANDLE; has_open_file depends
    // on these values.
    s->data = s->update_data = s->reserved = MK_HOST_NO_HANDLE;
    if (desc) {
        if (desc->value1_present) s->options.value1 = desc->value1, s->options.value1_present = 1;
        if (desc->value2_present) s->options.value2 = desc->value2, s->options.value2_present = 1;
        if (desc->flag_present) s->options.flag = desc->flag, s->options.flag_present = 1;
        if (desc->short_id_present) {
            mk_strlcpy_zero(s->options.short_id, desc->short_id, sizeof s->options.short_id);
            s->options.short_id_present = 1;
        }
    }
    s->next = g_engine.sessions;
    g_engine.sessions = s;
    if (out) *out = s;
    return MK_OK;
}

mk_db_session* mk_db_session_find(uint32_t database_id) {
    for (mk_db_session* s = g_engine.sessions; s; s = s->next) {
        // With sessions 5 then 7 and last_found 0: find(0) returns 5 and remembers it, the next
        // returns 7, the next 5 again; a nonzero id never touches last_found.
        if (database_id ? s->database_id == database_id : s->database_id != g_engine.last_found) {
            if (!database_id) g_engine.last_found = s->database_id;
            return s;
        }
    }
    return nullptr;
}

mk_error mk_db_session_close(mk_db_session* session) {
    if (!session) return MK_ERR_ENGINE_BAD_ARG;
    // Checked before anything is released: a session with an open file stays as it is.
    if (has_open_file(session)) return MK_ERR_SESSION_EXISTS;
    // Walking through the link pointers unlinks the head and inner nodes alike; a session not in
    // the list is freed nowhere and answers MK_ERR_SESSION_NONE.
    for (mk_db_session** p = &g_engine.sessions; *p; p = &(*p)->next) {
        if (*p == session) {
            *p = session->next;
            release_objects(session);
            // Without the owned flag or an installed release, the content pointer is simply
            // dropped with the session.
            if (session->content && session->content_owned && g_engine.release_content)
                g_engine.release_content(&session->content);
            if (session->record) mk_mem_free(session->record);
            mk_mem_free(session);
            return MK_OK;
        }
    }
    return MK_ERR_SESSION_NONE;
}

void mk_db_session_set_content_release(mk_db_content_release_fn release) {
    g_engine.release_content = release;
}

mk_error mk_db_session_content_unlink(mk_db_session* session) {
    if (!session) return MK_ERR_LOCAL_LOOKUP_BAD_ARG;
    session->content = nullptr;
    session->content_linked = 0;
    session->content_owned = 0;
    return MK_OK;
}

mk_error mk_db_session_content_linked(mk_db_session* session, uint8_t take, mk_content_record** out) {
    if (!session || !out) return MK_ERR_LOCAL_LOOKUP_BAD_ARG;
    *out = session->content;
    if (take) session->content_owned = 0;
    return MK_OK;
}

mk_error mk_db_session_content_is_linked(const mk_db_session* session, uint8_t* out) {
    if (!session || !out) return MK_ERR_LOCAL_LOOKUP_BAD_ARG;
    *out = session->content_linked;
    return MK_OK;
}

mk_error mk_db_session_check_access(const mk_db_session* session, uint32_t access) {
    if (!session) return MK_ERR_LOCAL_LOOKUP_BAD_ARG;
    // state 0 (nothing open) and 2 both pass a write check; only the read-only state refuses it.
    if ((access & 2) && session->state == 1) return MK_ERR_SESSION_READ_ONLY;
    return MK_OK;
}

mk_error mk_local_open_row(mk_db_file_desc* row, const char* full_name, uint32_t mode, uint32_t file_number) {
    mk_db_session* s = lookup_session();
    if (!s) return MK_ERR_SESSION_NONE;
    // File numbers 1 and 3 open as MKDB databases into the index slots, 2 and 4 as plain host
    // files into the data slots; the row gets the same handle the session keeps.
    if (!row || !full_name || file_number < 1 || file_number > 4) return MK_ERR_LOCAL_LOOKUP_BAD_ARG;
    const bool read_only = (mode & MK_DBM_WRITE) == 0;
    if (file_number == 1 || file_number == 3) {
        mk_db** slot = file_number == 1 ? &s->index : &s->update_index;
        mk_db* db = nullptr;
        mk_error e = mk_db_open(&db, full_name, read_only ? MK_DB_READ : MK_DB_READ_WRITE, nullptr);
        if (e != MK_OK) return e;
        if (!db) return MK_ERR_SESSION_NO_HANDLE;
        // The new file is opened before the slot's old one is closed, so a failed open leaves the
        // previous file in place.
        if (*slot) mk_db_close(slot);
        *slot = row->db = db;
    } else {
        mk_host_handle* slot = file_number == 2 ? &s->data : &s->update_data;
        // A read-write data file is opened positioned at its end.
        mk_host_handle h = mk_fs_open(full_name, read_only ? MK_FS_READ : (MK_FS_READ_WRITE | MK_FS_AT_END));
        if (h == MK_HOST_NO_HANDLE) {
            mk_error e = mk_fs_last_error();
            return e ? e : MK_ERR_SESSION_NO_HANDLE;
        }
        if (*slot != MK_HOST_NO_HANDLE) mk_fs_close(*slot);
        *slot = row->file = h;
    }
    // The state follows the last file opened, whatever the other slots hold.
    s->state = read_only ? 1 : 2;
    return MK_OK;
}

mk_error mk_local_close_row(mk_db_file_desc* row, uint32_t file_number) {
    mk_db_session* s = lookup_session();
    if (!s) return MK_ERR_SESSION_NONE;
    if (file_number < 1 || file_number > 4) return MK_ERR_LOCAL_LOOKUP_BAD_ARG;
    mk_error e = MK_OK;
    if (file_number == 1 || file_number == 3) {
        mk_db** slot = file_number == 1 ? &s->index : &s->update_index;
        if (*slot) {
            // Objects give up their records before the index closes, so none keeps a record of a
            // closed database.
            detach_objects(s, *slot);
            e = mk_db_close(slot);
        }
    } else {
        mk_host_handle* slot = file_number == 2 ? &s->data : &s->update_data;
        if (*slot != MK_HOST_NO_HANDLE) e = mk_fs_close(*slot);
        *slot = MK_HOST_NO_HANDLE;
    }
    // Reset even when other files of the session remain open; the row is cleared even when the
    // close failed, and that close code is returned.
    s->state = 0;
    if (row) {
        row->db = nullptr;
        row->file = MK_HOST_NO_HANDLE;
    }
    return e;
}
