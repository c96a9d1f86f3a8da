// The scripted service of the transport and session tests (see protocol_util.h).
#include "kit/online/tests/protocol_util.h"

#include <cstring>
#include <memory>

#include "kit/online/tests/online_util.h"
#include "kit/online/transport.h"
#include "kit/runtime/crypt.h"
#include "kit/runtime/hex.h"
#include "kit/runtime/mem.h"

namespace protocol_test {

// mk_mem_init runs before the settings text is loaded and before any key or answer is allocated
// with mk_mem_alloc.
void load_settings() {
    mk_mem_init();
    online_test::load_settings_text(
        "online_host_suffix = .mksp.test.invalid\n"
        "content_host_suffix = .content.test.invalid\n"
        "content_key = 000102030405060708090A0B0C0D0E0F\n"
        "profile2_client_id = 1234567\n"
        "profile2_client_tag = 0123456789ABCDEF\n"
        "refservice_user_secret = 11112222333344445555666677778888\n"
        "crypt2_wrap_key = 00112233445566778899AABBCCDDEEFF\n"
        "envelope_tag_salt = 00112233445566778899AABBCCDDEEFF\n"
        "envelope_constant = 0F1E2D3C4B5A69788796A5B4C3D2E1F0\n");
}

namespace {

// Frees a parsed tree when it leaves scope; it owns the request parsed in answer and sequence, and
// the tree inside HelloOf.
struct TreeOwner {
    mk_xml_elem* root = nullptr;
    ~TreeOwner() { mk_xml_elem_free(root); }
};

// Two hex characters make one byte, so "0A1B" gives two bytes; a decode error fails the test, but
// the vector is still returned at full size.
std::vector<uint8_t> hex_bytes(const std::string& hex) {
    std::vector<uint8_t> bytes(hex.size() / 2);
    EXPECT_EQ(mk_hex_decode(hex.data(), static_cast<uint32_t>(hex.size()), bytes.data(),
                            static_cast<uint32_t>(bytes.size())),
              MK_OK);
    return bytes;
}

// The value of "name=" in the header line of that name inside the lines.
std::string param_of(const std::string& lines, const std::string& header, const std::string& name) {
    // A match counts only at the start of the text or right after a newline, so a header name
    // ending another header's name is skipped and the search goes on.
    size_t at = lines.find(header + ": ");
    while (at != std::string::npos && at != 0 && lines[at - 1] != '\n')
        at = lines.find(header + ": ", at + 1);
    if (at == std::string::npos) return "";
    std::string line = lines.substr(at, lines.find("\r\n", at) - at);
    // Parameters are found only after "; ", so the first token after the colon is never taken as
    // one. Example: in "X-MK-Encryption: mk-crypt-4; key=AB", p moves past "; key=" (3 + 3
    // characters) and "AB" is returned, up to the next ';' or the line end.
    size_t p = line.find("; " + name + "=");
    if (p == std::string::npos) return "";
    p += name.size() + 3;
    return line.substr(p, line.find(';', p) - p);
}

// Every header text and body the hook hands back is copied this way, terminator included, into
// memory from mk_mem_alloc.
char* mem_text(const std::string& s) {
    char* t = static_cast<char*>(mk_mem_alloc(s.size() + 1));
    std::memcpy(t, s.c_str(), s.size() + 1);
    return t;
}

}  // namespace

// Each '/'-separated step takes the first child of that name; a missing step ends the walk with
// null, and an empty path leaves the root. Example: "USER/IDENT" finds USER, then IDENT under it.
const mk_xml_elem* find_path(const mk_xml_elem* root, const std::string& path) {
    const mk_xml_elem* e = root;
    size_t start = 0;
    while (e && start < path.size()) {
        size_t slash = path.find('/', start);
        std::string step = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        e = mk_xml_elem_find_child(e, step.c_str());
        start = slash == std::string::npos ? path.size() : slash + 1;
    }
    return e;
}

// Settings come first, then the key pair, and only then the hook, so the first call already finds
// a key to offer.
ScriptedService::ScriptedService() {
    load_settings();
    new_key();
    mk_transport_set_fetch(&ScriptedService::fetch, this);
}

ScriptedService::~ScriptedService() { mk_transport_set_fetch(nullptr, nullptr); }

void ScriptedService::new_key() {
    char pub[MK_CRYPT4_PUBLIC_HEX_LEN + 1] = {}, priv[MK_CRYPT4_PRIVATE_HEX_LEN + 1] = {};
    ASSERT_EQ(mk_crypt4_make_keypair(pub, priv), MK_OK);
    public_key_ = pub;
    private_key_ = priv;
}

// Bridge for the C-style hook: the pointer given when the hook was installed is the service
// itself.
mk_error ScriptedService::fetch(void* self, const mk_http_settings* settings, const char* url, uint8_t** body,
                                uint32_t* length, char** headers) {
    return static_cast<ScriptedService*>(self)->answer(settings, url, body, length, headers);
}

mk_error ScriptedService::answer(const mk_http_settings* s, const char* url, uint8_t** out_body,
                                 uint32_t* out_length, char** out_headers) {
    Call call;
    call.url = url ? url : "";
    call.headers = s->extra_headers ? s->extra_headers : "";
    if (s->proxy_host) call.proxy = std::string(s->proxy_host) + ":" + std::to_string(s->proxy_port);
    // A call without body is the key agreement. It is logged and answered with the service key
    // before the fault queue is read, so no fault ever strikes it.
    call.key_agreement = s->body_length == 0;
    *out_body = nullptr;
    *out_length = 0;
    // The answer at the end is enciphered for the key the client offers in its accept header.
    const std::string client_key = param_of(call.headers, "X-MK-Encryption-Accept", "key");
    if (call.key_agreement) {
        calls_.push_back(call);
        *out_headers = mem_text(
            "HTTP/1.0 200 OK\r\nX-MK-Protocol: mksp; version=2\r\n"
            "X-MK-Encryption-Accept: mk-crypt-4; version=1; key=" +
            public_key_ + "\r\n\r\n");
        return MK_OK;
    }
    // Requests enciphered under another key are refused as the service would.
    std::vector<uint8_t> priv = hex_bytes(private_key_);
    std::vector<uint8_t> plain(s->body_length + 1);
    size_t plain_length = 0;
    if (param_of(call.headers, "X-MK-Encryption", "key") != public_key_ ||
        mk_crypt4_decrypt(priv.data(), priv.size(), MK_CRYPT_FORMAT_REQUEST, s->body, s->body_length,
                          plain.data(), plain.size(), &plain_length) != MK_OK) {
        // A wrong key or failed decipher puts reject_key ahead of every queued fault, so this call
        // is refused at once and the queued faults wait; the logged body stays empty.
        faults_.push_front(Fault::reject_key);
    } else {
        call.body.assign(reinterpret_cast<const char*>(plain.data()), plain_length);
    }
    calls_.push_back(call);
    if (!faults_.empty()) {
        Fault f = faults_.front();
        faults_.pop_front();
        switch (f) {
            case Fault::http_500:
                *out_headers = mem_text("HTTP/1.0 500 Internal Error\r\nContent-Length: 1\r\n\r\n");
                *out_body = reinterpret_cast<uint8_t*>(mem_text("x"));
                *out_length = 1;
                return MK_OK;
            case Fault::reject_key: {
                // A fresh key pair replaces the old one, so a client still using the old key is
                // refused again.
                new_key();
                *out_headers = mem_text(
                    "HTTP/1.0 200 OK\r\nX-MK-Protocol: mkep\r\n"
                    "X-MK-Encryption-Accept: mk-crypt-4; version=1; key=" +
                    public_key_ + "\r\n\r\n");
                std::string doc = "<ERROR><HEADER>X-MK-Encryption</HEADER><CODE>50003</CODE></ERROR>";
                *out_body = reinterpret_cast<uint8_t*>(mem_text(doc));
                *out_length = static_cast<uint32_t>(doc.size());
                return MK_OK;
            }
            case Fault::empty_body:
                *out_headers = mem_text("HTTP/1.0 200 OK\r\nX-MK-Protocol: mksp; version=2\r\n\r\n");
                return MK_OK;
            case Fault::cancel:
                return 0x90310013;
            case Fault::user_gone:
            case Fault::user_without_tag:
                // These two strike a single request in the document, so they go back to the front
                // for the first REGISTER or HELLO below; a call with neither leaves them queued.
                faults_.push_front(f);  // answered below, inside the document
                break;
        }
    }
    TreeOwner request;
    EXPECT_EQ(mk_xml_elem_parse_buffer(call.body.data(), call.body.size(), nullptr, &request.root), MK_OK);
    std::string doc = "<RESPONSES>";
    mk_xml_cursor cursor = MK_XML_CURSOR_START;
    // Every REQUEST gets a RESPONSE that echoes its IDENT, with code 10000 and no content unless
    // it is REGISTER or HELLO.
    while (const mk_xml_elem* r = mk_xml_elem_next_named(request.root, "REQUEST", &cursor)) {
        std::string cmd = mk_xml_elem_get_attr(r, "CMD") ? mk_xml_elem_get_attr(r, "CMD") : "";
        std::string ident = mk_xml_elem_get_attr(r, "IDENT") ? mk_xml_elem_get_attr(r, "IDENT") : "";
        std::string code = "10000", inner;
        if (cmd == "REGISTER") {
            // Users are numbered across the service's life: the first REGISTER gives U1 with tag
            // T1, the second U2 with T2.
            ++users_;
            inner = "<USER><IDENT>U" + std::to_string(users_) + "</IDENT>";
            if (!faults_.empty() && faults_.front() == Fault::user_without_tag)
                faults_.pop_front();
            else
                inner += "<IDENT_TAG>T" + std::to_string(users_) + "</IDENT_TAG>";
            inner += "</USER>";
        } else if (cmd == "HELLO") {
            if (!faults_.empty() && faults_.front() == Fault::user_gone) {
                faults_.pop_front();
                code = "50006";
            } else {
                // Only a HELLO that is answered takes a session number, so a refused HELLO with
                // 50006 does not use one up.
                inner = "<SESSION_ID>S" + std::to_string(++sessions_) + "</SESSION_ID>";
            }
        }
        doc +=
            "<RESPONSE IDENT=\"" + ident + "\" CODE=\"" + code + "\" SCOPE=\"ITEM\">" + inner + "</RESPONSE>";
    }
    doc += "</RESPONSES>";
    // Enciphered for the client's own key, as every answer of the service is.
    std::vector<uint8_t> pub = hex_bytes(client_key);
    size_t capacity = doc.size() + 256, written = 0;
    auto* message = static_cast<uint8_t*>(mk_mem_alloc(capacity));
    EXPECT_EQ(mk_crypt4_encrypt(pub.data(), pub.size(), MK_CRYPT_FORMAT_CRYPT4_ANSWER,
                                reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), message, capacity,
                                &written),
              MK_OK);
    *out_body = message;
    *out_length = static_cast<uint32_t>(written);
    *out_headers =
        mem_text("HTTP/1.0 200 OK\r\nX-MK-Protocol: mksp; version=2\r\nX-MK-Encryption: mk-crypt-4; key=" +
                 client_key + "\r\n\r\n");
    return MK_OK;
}

// Example: a key agreement, a REGISTER call and a LOOKUP with HELLO give "KA REGISTER
// LOOKUP+HELLO"; a body that does not parse shows as "?".
std::string ScriptedService::sequence() const {
    std::string out;
    for (const Call& c : calls_) {
        if (!out.empty()) out += ' ';
        if (c.key_agreement) {
            out += "KA";
            continue;
        }
        TreeOwner t;
        if (mk_xml_elem_parse_buffer(c.body.data(), c.body.size(), nullptr, &t.root) != MK_OK) {
            out += "?";
            continue;
        }
        std::string word;
        mk_xml_cursor cursor = MK_XML_CURSOR_START;
        while (const mk_xml_elem* r = mk_xml_elem_next_named(t.root, "REQUEST", &cursor)) {
            if (!word.empty()) word += '+';
            word += mk_xml_elem_get_attr(r, "CMD") ? mk_xml_elem_get_attr(r, "CMD") : "";
        }
        out += word;
    }
    return out;
}

namespace {
// The HELLO request of a logged call, parsed.
struct HelloOf {
    TreeOwner tree;
    const mk_xml_elem* hello = nullptr;
    explicit HelloOf(const std::string& body) {
        if (mk_xml_elem_parse_buffer(body.data(), body.size(), nullptr, &tree.root) != MK_OK) return;
        mk_xml_cursor cursor = MK_XML_CURSOR_START;
        // If a body holds several HELLO requests, the last one is kept; the pointer lives as long
        // as the member tree.
        while (const mk_xml_elem* r = mk_xml_elem_next_named(tree.root, "REQUEST", &cursor))
            if (const char* cmd = mk_xml_elem_get_attr(r, "CMD"); cmd && std::strcmp(cmd, "HELLO") == 0)
                hello = r;
    }
};
}  // namespace

// i counts every logged call, key agreements included: with calls KA, REGISTER and LOOKUP+HELLO,
// the HELLO is at 2. An index past the log, a call without HELLO or a missing path gives "".
std::string ScriptedService::hello_value(size_t i, const std::string& path) const {
    if (i >= calls_.size()) return "";
    HelloOf h(calls_[i].body);
    const mk_xml_elem* e = h.hello ? find_path(h.hello, path) : nullptr;
    return e && mk_xml_elem_value(e) ? mk_xml_elem_value(e) : "";
}

bool ScriptedService::hello_has(size_t i, const std::string& child) const {
    if (i >= calls_.size()) return false;
    HelloOf h(calls_[i].body);
    return h.hello && find_path(h.hello, child) != nullptr;
}

std::string ScriptedService::header_param(size_t i, const std::string& header,
                                          const std::string& name) const {
    return i < calls_.size() ? param_of(calls_[i].headers, header, name) : "";
}

}  // namespace protocol_test
