// Arbitrary answer documents through whole lookups. The transport's fetch is scripted: a REGISTER
// gets a user, every other request the fuzzer's document, in which "@HELLO@" stands for the id of
// the request's HELLO (so that the handshake can pass and the lookup's own RESPONSEs are read).
// Bodies travel unenciphered. The first byte chooses the lookup's input, options and switches;
// then the readers of the result run and every record is released again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "kit/online/content.h"
#include "kit/online/lookup.h"
#include "kit/online/registration.h"
#include "kit/online/session.h"
#include "kit/online/transport.h"
#include "kit/runtime/http.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/settings.h"
#include "kit/runtime/str.h"
#include "testing/tempdir.h"

namespace {

std::string g_answer;

char* mem_text(const std::string& s) { return mk_strndup(s.data(), s.size()); }

// The IDENT of the first REQUEST with this CMD in a request body, "" when none.
std::string ident_of(const std::string& body, const char* cmd) {
    const std::string mark = std::string("CMD=\"") + cmd + "\" IDENT=\"";
    const size_t at = body.find(mark);
    if (at == std::string::npos) return "";
    const size_t start = at + mark.size();
    const size_t end = body.find('"', start);
    return end == std::string::npos ? "" : body.substr(start, end - start);
}

mk_error fetch(void*, const mk_http_settings* settings, const char*, uint8_t** body, uint32_t* length,
               char** headers) {
    const std::string request(reinterpret_cast<const char*>(settings->body), settings->body_length);
    std::string doc;
    const std::string register_id = ident_of(request, "REGISTER");
    if (!register_id.empty()) {
        doc = "<RESPONSES><RESPONSE IDENT=\"" + register_id +
              "\" CODE=\"10000\" "
              "SCOPE=\"ITEM\"><USER><IDENT>U1</IDENT><IDENT_TAG>T1</IDENT_TAG></USER></RESPONSE>"
              "</RESPONSES>";
    } else {
        doc = g_answer;
        const std::string hello = ident_of(request, "HELLO");
        for (size_t at = doc.find("@HELLO@"); at != std::string::npos;
             at = doc.find("@HELLO@", at + hello.size()))
            doc.replace(at, 7, hello);
    }
    *headers = mem_text("HTTP/1.0 200 OK\r\nX-MK-Protocol: mksp; version=2\r\n\r\n");
    *body = reinterpret_cast<uint8_t*>(mem_text(doc));
    *length = static_cast<uint32_t>(doc.size());
    return *headers != nullptr && *body != nullptr ? MK_OK : MK_ERR_PROTOCOL_NOMEM;
}

// Plain bodies both ways: no key agreement, no cipher.
void plain_transport(mk_transport_settings* t) {
    for (char** field : {&t->encryption, &t->encryption_version, &t->encryption_accept, &t->accept_version,
                         &t->compression_accept}) {
        mk_mem_free(*field);
        *field = nullptr;
    }
}

void read_result() {
    uint32_t count = 0;
    mk_online_match_count(nullptr, &count);
    for (uint32_t i = 0; i < count && i < 4; ++i) {
        char *id = nullptr, *tag = nullptr, *ord = nullptr;
        mk_online_match_ids(nullptr, i, &id, &tag, i % 2 ? &ord : nullptr);
        mk_mem_free(id);
        mk_mem_free(tag);
        mk_mem_free(ord);
    }
    for (uint32_t i = 0; i < 2; ++i) {
        mk_album* album = nullptr;
        if (mk_online_get_album(nullptr, i, &album) == MK_OK) mk_album_free(&album);
    }
    mk_xml_elem* response = nullptr;
    mk_online_link_response(nullptr, &response);
    mk_online_extra_response(nullptr, &response);
    uint8_t kind = 0;
    mk_online_lookup_kind(nullptr, &kind);
    mk_content_record* record = nullptr;
    if (mk_content_from_lookup(nullptr, &record) == MK_OK) mk_content_record_free(&record);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mk_mem_init();
    const std::string path = fixture::process_temp_file("settings.conf");
    std::ofstream(path) << "online_host_suffix = .mksp.example.test\n";
    mk_settings_load(path.c_str(), nullptr);
    // The registration file is never found and never written: the user stays private.
    mk_registration_init("5120467", "0123456789ABCDEF", "/nonexistent/sonorak-fuzz/reg.xml");
    mk_online_init(0, 1, 0);
    mk_online_config config;
    mk_online_config_clear(&config);
    mk_online_session_create(0, &config, nullptr);
    mk_transport_set_fetch(fetch, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mk_online_session* s = mk_online_default_session();
    if (size < 1 || s == nullptr) return 0;
    const uint8_t choice = data[0];
    g_answer.assign(reinterpret_cast<const char*>(data + 1), size - 1);

    mk_online_config config;
    mk_online_config_clear(&config);
    config.switch_link = 1;
    config.switch_popularity = (choice >> 3) & 1;
    config.switch_extra = config.switch_followup = (choice >> 4) & 1;
    mk_online_config_apply(s, &config);
    plain_transport(s->transport);
    if (s->registration != nullptr && s->registration->private_credentials == nullptr) {
        mk_credentials* user = nullptr;
        if (mk_credentials_create("5120467", "0123456789ABCDEF", "U1", "T1", "1", nullptr, &user) == MK_OK) {
            mk_reg_handle_set_user(s->registration, user);
            mk_credentials_free_ref(&user);
        }
    }
    // The list-set query needs the list inventory, which is not started here.
    *mk_online_lookup_counter() = 1;

    uint8_t changed = 0;
    uint32_t status = 0;
    switch (choice & 7) {
        case 0:
            mk_online_lookup_by_toc(nullptr, "150 20000 40000", 0x48, &changed, &status);
            break;
        case 1:
            mk_online_lookup_by_toc(nullptr, "150 20000 40000", 0x4C, &changed, &status);
            break;
        case 2:
            mk_online_lookup_by_tui(nullptr, "1000001", "AAAA0001", 0, &changed, &status);
            break;
        case 3:
            mk_online_lookup_tui_kind(nullptr, "1000001", "AAAA0001", 1, 1, &changed, &status);
            break;
        case 4:
            mk_online_lookup(nullptr, "M1", "D1", nullptr, 0, 0x200 | 0x20, &changed, &status);
            break;
        case 5:
            mk_online_lookup(nullptr, "QUJD", "Philips\"1", nullptr, 0, 0x100 | 0x4 | 0x8, &changed, &status);
            break;
        case 6:
            mk_online_lookup(nullptr, "V1", "V2", nullptr, 1, 0x1000, &changed, &status);
            break;
        default:
            mk_online_lookup(nullptr, "1000001", "AAAA0001", nullptr, 0, 0x8, &changed, &status);
            break;
    }
    read_result();
    return 0;
}
