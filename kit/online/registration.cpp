// Credentials, registration handles, the registration file and the client settings store (see
// registration.h).
#include "kit/online/registration.h"

#include <cstring>
#include <string>

#include "kit/runtime/fs.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/secret.h"
#include "kit/runtime/str.h"

namespace {

// mk_registration_init sets g_reg.state to this value as its last step, and
// mk_registration_shutdown resets it to 0; every other value counts as not started, and
// mk_reg_handle_open refuses to open a handle then.
constexpr uint32_t k_registration_started = 15;
constexpr const char* k_default_path = "reg.xml";
constexpr const char* k_aside_name = "error.reg";
constexpr const char* k_app_version = "1";

// The registration module's state: one record that every handle borrows, plus copies of the path
// and the client id and tag from the start. Shutdown frees all of them.
struct registration_state {
    // Owned here; handles borrow it through mk_reg_handle::shared and never free it.
    mk_credentials* shared = nullptr;
    char* path = nullptr;
    char* client_id = nullptr;
    char* client_tag = nullptr;
    uint32_t state = 0;
};
registration_state g_reg;

// The settings store's copies of its start-up texts and its own registration handle; because the
// handle comes from mk_reg_handle_open, the registration module must be started first.
struct reg_settings_state {
    char* client_id = nullptr;
    char* client_tag = nullptr;
    char* path = nullptr;
    char* short_id = nullptr;
    mk_reg_handle* handle = nullptr;
    bool started = false;
};
reg_settings_state g_settings;

// Null and the empty text both count as not set.
bool is_set(const char* text) { return text && *text; }

// A copy of the text, or null for null. False when memory fails.
bool dup_text(const char* value, char** out) {
    *out = nullptr;
    // A null value succeeds with a null copy, so optional texts stay null instead of failing.
    if (!value) return true;
    *out = mk_str_dup(value);
    return *out != nullptr;
}

bool same_text(const char* a, const char* b) {
    // Two nulls are equal, but null and "" differ.
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

// Index order 0..5 must stay in step with the values array in mk_credentials_create and the paths
// array in mk_credentials_read_xml; i must lie in 0..k_text_count-1.
char** text_at(mk_credentials* c, int i) {
    char** fields[] = {&c->client_id, &c->client_tag, &c->user_id, &c->user_tag, &c->app_ver, &c->session_id};
    return fields[i];
}
constexpr int k_text_count = 6;

// Resets the count and the pointer after freeing, so a cleared record can take new extras.
void free_extras(mk_credentials* c) {
    for (uint32_t i = 0; i < c->extra_count; ++i) mk_xml_elem_free(c->extras[i]);
    mk_mem_free(c->extras);
    c->extras = nullptr;
    c->extra_count = 0;
}

// "error.reg" in the folder of path.
std::string aside_path(const char* path) {
    // Only '/' separates folders: "data/reg.xml" gives folder "data/" and "data/error.reg";
    // "reg.xml" has no slash and gives "error.reg" in the working folder.
    const char* slash = std::strrchr(path, '/');
    std::string folder = slash ? std::string(path, static_cast<size_t>(slash - path + 1)) : std::string();
    return folder + k_aside_name;
}

// Moves an unusable registration file aside, so that the user can still look at it: an earlier
// "error.reg" goes first, then the file takes that name.
mk_error move_aside(const char* path) {
    std::string aside = aside_path(path);
    if (mk_host_file_exists(aside.c_str())) {
        (void)mk_host_file_set_attributes(aside.c_str(), 3);
        // If the old aside file cannot be deleted, the move is not tried, so the registration file
        // stays where it is.
        int32_t code = mk_host_file_delete(aside.c_str());
        if (code != MK_HOST_OK) return mk_fs_map_host_code(code);
    }
    (void)mk_host_file_set_attributes(path, 3);
    return mk_fs_map_host_code(mk_host_file_move(path, aside.c_str()));
}

// Low codes that end the start when they come from loading or reading the file.
bool ends_start(mk_error e) { return mk_err_code(e) == MK_ERR_NOMEM || mk_err_code(e) == MK_ERR_BAD_ARG; }

// Loads the registration file into *out. 0 with *out null when the file is unusable (a syntax
// error, another root, a read failure that is not memory or argument); any failure of the kit
// file system ends the start and leaves the file where it is.
mk_error load_file(const char* path, mk_credentials** out) {
    *out = nullptr;
    mk_xml_elem* tree = nullptr;
    mk_error e = mk_xml_load_file(&tree, path);
    // A load failure other than these codes or a kit file-system error is treated as an unusable
    // file: success with *out null, and the caller then moves the file aside.
    if (e != MK_OK) {
        if (ends_start(e) || mk_err_module(e) == MK_MOD_FS) return e;
        return MK_OK;
    }
    // Only a VALIDATION root is read; a tree with another root is dropped as unusable.
    if (!tree || std::strcmp(mk_xml_elem_name(tree), "VALIDATION") != 0) {
        mk_xml_elem_free(tree);
        return MK_OK;
    }
    auto* c = static_cast<mk_credentials*>(mk_mem_calloc(sizeof(mk_credentials)));
    if (!c) {
        mk_xml_elem_free(tree);
        return MK_ERR_ONLINE_NOMEM;
    }
    e = mk_credentials_read_xml(tree, c);
    mk_xml_elem_free(tree);
    if (e != MK_OK) {
        mk_credentials_free_ref(&c);
        // A failed read frees the partial record; mk_credentials_read_xml fails only with
        // bad-argument or out-of-memory codes, both of which end the start.
        return ends_start(e) ? e : MK_OK;
    }
    *out = c;
    return MK_OK;
}

// Also used to undo a partial mk_reg_settings_init; it always returns 0 and leaves started false.
mk_error clear_settings_store() {
    mk_str_free_secret(&g_settings.client_id);
    mk_str_free_secret(&g_settings.client_tag);
    mk_str_free_secret(&g_settings.path);
    mk_str_free_secret(&g_settings.short_id);
    mk_reg_handle_close(&g_settings.handle);
    g_settings.started = false;
    return MK_OK;
}

}  // namespace

// ---- texts ------------------------------------------------------------------------------------

bool mk_utf8_check(const char* text) {
    // Null is invalid. Example: "é" as C3 A9: C3 & E0 is C0, so one continuation byte follows, and
    // A9 & C0 is 80, so the text passes. A lone continuation byte (80..BF) or FE/FF as lead fails.
    if (!text) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    while (*p) {
        uint8_t b = *p++;
        int follow;
        if (b < 0x80) continue;
        if ((b & 0xE0) == 0xC0)
            follow = 1;
        else if ((b & 0xF0) == 0xE0)
            follow = 2;
        else if ((b & 0xF8) == 0xF0)
            follow = 3;
        else if ((b & 0xFC) == 0xF8)
            follow = 4;
        else if ((b & 0xFE) == 0xFC)
            follow = 5;
        else
            return false;
        // A terminator inside a sequence ends the check with false, because 0 & C0 is not 80, so
        // the loop never reads past the end.
        for (int i = 0; i < follow; ++i, ++p)
            if ((*p & 0xC0) != 0x80) return false;  // also the terminator inside a sequence
    }
    return true;
}

// The client id and tag are required, the user id and tag must be both present or both absent, and
// null texts are skipped by the UTF-8 check.
bool mk_credentials_check_utf8(const mk_credentials* c) {
    if (!c || !c->client_id || !c->client_tag) return false;
    if ((c->user_id == nullptr) != (c->user_tag == nullptr)) return false;
    // The cast only lets text_at reach the fields; nothing is written.
    auto* texts = const_cast<mk_credentials*>(c);
    for (int i = 0; i < k_text_count; ++i) {
        const char* t = *text_at(texts, i);
        if (t && !mk_utf8_check(t)) return false;
    }
    return true;
}

// ---- credentials ------------------------------------------------------------------------------

mk_error mk_credentials_create(const char* client_id, const char* client_tag, const char* user_id,
                               const char* user_tag, const char* app_ver, const char* session_id,
                               mk_credentials** out) {
    if (!out) return MK_ERR_PROTOCOL_BAD_ARG;
    // calloc leaves every text and the extras null, so free_ref on a partly filled record frees
    // only what was copied.
    auto* c = static_cast<mk_credentials*>(mk_mem_calloc(sizeof(mk_credentials)));
    if (!c) return MK_ERR_PROTOCOL_NOMEM;
    const char* values[] = {client_id, client_tag, user_id, user_tag, app_ver, session_id};
    for (int i = 0; i < k_text_count; ++i) {
        if (!dup_text(values[i], text_at(c, i))) {
            mk_credentials_free_ref(&c);
            return MK_ERR_PROTOCOL_NOMEM;
        }
    }
    *out = c;
    return MK_OK;
}

mk_error mk_credentials_clone(const mk_credentials* from, mk_credentials** out) {
    // *out must be null, so an existing record is never overwritten or leaked.
    if (!from || !out || *out) return MK_ERR_PROTOCOL_BAD_ARG;
    mk_credentials* c = nullptr;
    mk_error e = mk_credentials_create(from->client_id, from->client_tag, from->user_id, from->user_tag,
                                       from->app_ver, from->session_id, &c);
    if (e != MK_OK) return e;
    if (from->extra_count) {
        c->extras = static_cast<mk_xml_elem**>(mk_mem_calloc(sizeof(mk_xml_elem*) * from->extra_count));
        if (!c->extras) {
            mk_credentials_free_ref(&c);
            return MK_ERR_PROTOCOL_NOMEM;
        }
        for (uint32_t i = 0; i < from->extra_count; ++i) {
            c->extras[i] = mk_xml_elem_copy(from->extras[i], 1);
            // A null source extra stays null without error; only a failed copy of a real element
            // aborts.
            if (!c->extras[i] && from->extras[i]) {
                // Counting only the copied extras makes the cleanup free exactly those.
                c->extra_count = i;
                mk_credentials_free_ref(&c);
                return MK_ERR_PROTOCOL_NOMEM;
            }
        }
        c->extra_count = from->extra_count;
    }
    *out = c;
    return MK_OK;
}

mk_error mk_credentials_copy(mk_credentials* to, const mk_credentials* from) {
    if (!to || !from) return MK_ERR_ONLINE_BAD_ARG;
    // All six copies are made before `to` is touched, so on failure `to` keeps its old texts; its
    // extras are never changed.
    char* copies[k_text_count] = {};
    auto* source = const_cast<mk_credentials*>(from);
    for (int i = 0; i < k_text_count; ++i) {
        if (!dup_text(*text_at(source, i), &copies[i])) {
            for (char*& t : copies) mk_str_free_secret(&t);
            return MK_ERR_ONLINE_NOMEM;
        }
    }
    for (int i = 0; i < k_text_count; ++i) {
        mk_str_free_secret(text_at(to, i));
        *text_at(to, i) = copies[i];
    }
    return MK_OK;
}

void mk_credentials_clear(mk_credentials* c) {
    if (!c) return;
    for (int i = 0; i < k_text_count; ++i) mk_str_free_secret(text_at(c, i));
    free_extras(c);
}

void mk_credentials_free_ref(mk_credentials** c) {
    if (!c || !*c) return;
    mk_credentials_clear(*c);
    mk_mem_free(*c);
    *c = nullptr;
}

bool mk_credentials_has_user(const mk_credentials* c) {
    return c && is_set(c->user_id) && is_set(c->user_tag);
}

// Extras are compared pairwise by index, so the same elements in another order count as different.
mk_error mk_credentials_equal(const mk_credentials* a, const mk_credentials* b, bool compare_session,
                              bool* out_equal) {
    if (!a || !b || !out_equal) return MK_ERR_ONLINE_BAD_ARG;
    bool equal = same_text(a->app_ver, b->app_ver) && same_text(a->client_id, b->client_id) &&
                 same_text(a->client_tag, b->client_tag) &&
                 (!compare_session || same_text(a->session_id, b->session_id)) &&
                 same_text(a->user_id, b->user_id) && same_text(a->user_tag, b->user_tag) &&
                 a->extra_count == b->extra_count;
    for (uint32_t i = 0; equal && i < a->extra_count; ++i)
        equal = mk_xml_elem_equal(a->extras[i], b->extras[i]);
    *out_equal = equal;
    return MK_OK;
}

mk_error mk_credentials_write_xml(mk_xml_elem* parent, const char* client_id, const char* client_tag,
                                  const char* user_id, const char* user_tag, const char* user_type,
                                  const char* app_ver, const char* session_id) {
    if (!parent) return MK_ERR_ONLINE_BAD_ARG;
    // e is passed into and returned by every chained call, so one result covers the whole sequence
    // of additions.
    mk_error e = MK_OK;
    mk_xml_elem* element = nullptr;
    if (is_set(client_id)) {
        e = mk_xml_add_new_child(parent, e, "CLIENT", nullptr, &element);
        e = mk_xml_add_new_child(element, e, "IDENT", client_id, nullptr);
        e = mk_xml_add_new_child(element, e, "IDENT_TAG", client_tag, nullptr);
        if (is_set(app_ver)) e = mk_xml_add_new_child(element, e, "APP_VER", app_ver, nullptr);
    }
    if (is_set(user_id)) {
        // element is reused: after this it points at USER, not CLIENT.
        e = mk_xml_add_new_child(parent, e, "USER", nullptr, &element);
        if (is_set(user_type)) e = mk_xml_set_attribute_chained(element, e, "TYPE", user_type);
        e = mk_xml_add_new_child(element, e, "IDENT", user_id, nullptr);
        e = mk_xml_add_new_child(element, e, "IDENT_TAG", user_tag, nullptr);
    }
    if (is_set(session_id)) e = mk_xml_add_new_child(parent, e, "SESSION_ID", session_id, nullptr);
    return e;
}

// Each old text is freed before its new copy is stored; a null value leaves the field null. On
// failure the whole record is cleared, extras included.
mk_error mk_credentials_read_xml(const mk_xml_elem* tree, mk_credentials* c) {
    if (!tree || !c) return MK_ERR_ONLINE_BAD_ARG;
    const char* paths[] = {"CLIENT/IDENT",   "CLIENT/IDENT_TAG", "USER/IDENT",
                           "USER/IDENT_TAG", "CLIENT/APP_VER",   "SESSION_ID"};
    for (int i = 0; i < k_text_count; ++i) {
        mk_str_free_secret(text_at(c, i));
        if (!dup_text(mk_xml_elem_value_at_path(tree, paths[i]), text_at(c, i))) {
            mk_credentials_clear(c);
            return MK_ERR_ONLINE_NOMEM;
        }
    }
    return MK_OK;
}

mk_error mk_credentials_write_validation(const mk_credentials* c, const char* path) {
    if (!c || !path) return MK_ERR_ONLINE_BAD_ARG;
    mk_xml_elem* tree = mk_xml_elem_create("VALIDATION", nullptr);
    if (!tree) return MK_ERR_PROTOCOL_NOMEM;
    // No user type and no extras are written, so the file holds only the six texts.
    mk_error e = mk_credentials_write_xml(tree, c->client_id, c->client_tag, c->user_id, c->user_tag, nullptr,
                                          c->app_ver, c->session_id);
    if (e == MK_OK) {
        // The file is kept read-only between writes; an error here means it is not there yet.
        if (mk_host_file_exists(path)) (void)mk_host_file_set_attributes(path, 3);
        e = mk_xml_save_file(tree, path);
        // Read-only again also when the save failed: the file it left (the old one, or the new one
        // whose folder could not be synced) is kept as every registration file is.
        const int32_t kept = mk_host_file_set_attributes(path, 1);
        if (e == MK_OK) e = mk_fs_map_host_code(kept);
    }
    mk_xml_elem_free(tree);
    return e;
}

mk_error mk_client_component_build(const char* client_id, const char* client_tag, const char* app_ver,
                                   mk_xml_elem** out) {
    if (!out) return MK_ERR_ONLINE_BAD_ARG;
    // On any failure in the chain the whole component is freed and *out is left unchanged.
    mk_xml_elem* component = mk_xml_elem_create("COMPONENT", nullptr);
    if (!component) return MK_ERR_XML_NOMEM;
    mk_error e = mk_xml_set_attribute_chained(component, MK_OK, "NAME", "host-client");
    e = mk_xml_set_attribute_chained(component, e, "VERSION", "1");
    mk_xml_elem* client = nullptr;
    e = mk_xml_add_new_child(component, e, "CLIENT", nullptr, &client);
    e = mk_xml_add_new_child(client, e, "IDENT", client_id, nullptr);
    e = mk_xml_add_new_child(client, e, "IDENT_TAG", client_tag, nullptr);
    if (is_set(app_ver)) e = mk_xml_add_new_child(client, e, "APP_VER", app_ver, nullptr);
    if (e != MK_OK) {
        mk_xml_elem_free(component);
        return e;
    }
    *out = component;
    return MK_OK;
}

// ---- handles ----------------------------------------------------------------------------------

mk_error mk_reg_handle_open(mk_reg_handle** out) {
    if (!out) return MK_ERR_ONLINE_BAD_ARG;
    // The handle borrows g_reg.shared; its private credentials start null from calloc.
    if (g_reg.state != k_registration_started) return MK_ERR_ONLINE_NOT_STARTED;
    auto* h = static_cast<mk_reg_handle*>(mk_mem_calloc(sizeof(mk_reg_handle)));
    if (!h) return MK_ERR_ONLINE_NOMEM;
    h->shared = g_reg.shared;
    *out = h;
    return MK_OK;
}

void mk_reg_handle_close(mk_reg_handle** h) {
    if (!h || !*h) return;
    // Only the private record is freed; the shared one belongs to the registration module.
    mk_credentials_free_ref(&(*h)->private_credentials);
    mk_mem_free(*h);
    *h = nullptr;
}

namespace {
const mk_credentials* current_of(const mk_reg_handle* h) {
    return h->private_credentials ? h->private_credentials : h->shared;
}
}  // namespace

mk_error mk_reg_handle_get_user(const mk_reg_handle* h, mk_credentials** out) {
    if (!h || !out) return MK_ERR_ONLINE_BAD_ARG;
    const mk_credentials* current = current_of(h);
    if (!current) return MK_ERR_ONLINE_BAD_ARG;
    // *out is freed first because mk_credentials_clone demands a null target.
    mk_credentials_free_ref(out);
    return mk_credentials_clone(current, out);
}

mk_error mk_reg_handle_store_user(mk_reg_handle* h, const mk_credentials* c) {
    if (!h || !c) return MK_ERR_ONLINE_BAD_ARG;
    mk_credentials* target = h->private_credentials ? h->private_credentials : h->shared;
    if (!target) return MK_ERR_ONLINE_BAD_ARG;
    bool equal = false;
    mk_error e = mk_credentials_equal(target, c, false, &equal);
    // Equal users (session id ignored) return 0 without touching the record or the file.
    if (e != MK_OK || equal) return e;
    // Only the six texts come across, so the extra elements are gone from here on.
    mk_credentials_clear(target);
    e = mk_credentials_copy(target, c);
    // Private credentials are never written to the file; only a change to the shared record is
    // saved.
    if (e != MK_OK || h->private_credentials) return e;
    return mk_credentials_write_validation(target, g_reg.path ? g_reg.path : k_default_path);
}

mk_error mk_reg_handle_set_user(mk_reg_handle* h, const mk_credentials* c) {
    // The private credentials can be set once per handle; a second call fails until the handle is
    // closed.
    if (!h || !c || h->private_credentials) return MK_ERR_ONLINE_BAD_ARG;
    return mk_credentials_clone(c, &h->private_credentials);
}

mk_error mk_reg_handle_current(const mk_reg_handle* h, const char** out_client_id) {
    if (!h || !out_client_id) return MK_ERR_ONLINE_BAD_ARG;
    const mk_credentials* current = current_of(h);
    if (!current || !is_set(current->client_id)) return MK_ERR_ONLINE_NO_CLIENT_ID;
    *out_client_id = current->client_id;
    return MK_OK;
}

// ---- the registration module ------------------------------------------------------------------

mk_error mk_registration_init(const char* client_id, const char* client_tag, const char* path) {
    // Steps: copy the texts, load the file if present, keep it when it matches this client, else
    // move it aside and start a fresh user, then attach a new COMPONENT. Each failure goes through
    // mk_registration_shutdown, which frees everything and resets the state.
    if (!is_set(client_id) || !is_set(client_tag)) return MK_ERR_ONLINE_BAD_ARG;
    if (g_reg.state == k_registration_started) return MK_ERR_ONLINE_NOT_STARTED;
    if (!dup_text(path ? path : k_default_path, &g_reg.path) || !dup_text(client_id, &g_reg.client_id) ||
        !dup_text(client_tag, &g_reg.client_tag)) {
        mk_registration_shutdown();
        return MK_ERR_ONLINE_BAD_ARG;
    }
    mk_credentials* loaded = nullptr;
    // Without a file nothing is moved aside, and a fresh record is created below.
    bool exists = mk_host_file_exists(g_reg.path) != 0;
    if (exists) {
        mk_error e = load_file(g_reg.path, &loaded);
        if (e != MK_OK) {
            mk_registration_shutdown();
            return e;
        }
    }
    // check_utf8 comes first because it guarantees non-null client id and tag for the strcmp
    // calls.
    bool valid = loaded && mk_credentials_check_utf8(loaded) &&
                 std::strcmp(loaded->client_id, client_id) == 0 &&
                 std::strcmp(loaded->client_tag, client_tag) == 0;
    if (valid) {
        g_reg.shared = loaded;
    } else {
        mk_credentials_free_ref(&loaded);
        if (exists) {
            mk_error e = move_aside(g_reg.path);
            if (e != MK_OK) {
                mk_registration_shutdown();
                return e;
            }
        }
        // The fresh record has no user, so a new user is registered later; its APP_VER is
        // k_app_version.
        mk_error e = mk_credentials_create(client_id, client_tag, nullptr, nullptr, k_app_version, nullptr,
                                           &g_reg.shared);
        if (e != MK_OK) {
            mk_registration_shutdown();
            return e;
        }
    }
    mk_credentials* shared = g_reg.shared;
    // Any earlier extras are dropped so the shared record carries exactly one COMPONENT, built
    // without APP_VER.
    free_extras(shared);
    mk_xml_elem* component = nullptr;
    mk_error e = mk_client_component_build(client_id, client_tag, nullptr, &component);
    if (e == MK_OK) {
        shared->extras = static_cast<mk_xml_elem**>(mk_mem_calloc(sizeof(mk_xml_elem*)));
        if (!shared->extras) {
            mk_xml_elem_free(component);
            e = MK_ERR_ONLINE_NOMEM;
        } else {
            shared->extras[0] = component;
            shared->extra_count = 1;
        }
    }
    if (e != MK_OK) {
        mk_registration_shutdown();
        return e;
    }
    g_reg.state = k_registration_started;
    return MK_OK;
}

// Safe to call in any state: it also undoes a partial init.
mk_error mk_registration_shutdown() {
    mk_credentials_free_ref(&g_reg.shared);
    mk_str_free_secret(&g_reg.path);
    mk_str_free_secret(&g_reg.client_id);
    mk_str_free_secret(&g_reg.client_tag);
    g_reg.state = 0;
    return MK_OK;
}

// ---- the client settings store ----------------------------------------------------------------

mk_error mk_reg_settings_init(const mk_reg_settings_params* p) {
    // Checks run in this order, so a missing id is reported before a missing tag; short_id may be
    // null and stays null.
    if (!p) return MK_ERR_REGSET_BAD_ARG;
    if (g_settings.started) return MK_ERR_REGSET_STARTED;
    if (!is_set(p->client_id)) return MK_ERR_REGSET_NO_ID;
    if (!is_set(p->client_tag)) return MK_ERR_REGSET_NO_TAG;
    if (!dup_text(p->client_id, &g_settings.client_id) || !dup_text(p->client_tag, &g_settings.client_tag) ||
        !dup_text(p->path ? p->path : k_default_path, &g_settings.path) ||
        !dup_text(p->short_id, &g_settings.short_id)) {
        clear_settings_store();
        return MK_ERR_REGSET_NOMEM;
    }
    // Fails unless the registration module is started; out of memory is mapped to this module's
    // code, and any other error is returned unchanged.
    mk_error e = mk_reg_handle_open(&g_settings.handle);
    if (e != MK_OK) {
        clear_settings_store();
        return mk_err_code(e) == MK_ERR_NOMEM ? MK_ERR_REGSET_NOMEM : e;
    }
    g_settings.started = true;
    return MK_OK;
}

// Same cleanup as a failed init; always returns 0.
mk_error mk_reg_settings_shutdown() { return clear_settings_store(); }
