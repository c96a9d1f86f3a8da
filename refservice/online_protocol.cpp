// The protocol endpoint of the reference music-recognition service: the POST to
// c<CID>.<service>[.<operation>]<online_host_suffix>:80/mksp/1.0, its X-MK head lines, the key
// agreement, a request document deciphered and decompressed and its answer compressed and
// enciphered, and the two queries of the protocol itself: REGISTER and HELLO.
//
// Relies on refservice/online_wire.h for the cipher, mk-zip and the X-MK values, on
// refservice/online_reply.cpp for the answers and the faults that replace them, and on
// refservice/online_documents.cpp for the queries of a document.
#include "kit/runtime/random.h"
#include "refservice/online_conversation.h"

namespace refservice {

namespace {

// Checked against the request's User-Agent line by expect_value.
constexpr char k_user_agent[] = "vUVOV Online Protocol";
// Both checked on the request and sent as the answer's Content-Type in seal_document.
constexpr char k_content_type[] = "application/x-mk-message";
// Compared case-insensitively with the X-MK-Encryption and X-MK-Encryption-Accept values.
constexpr char k_cipher[] = "mk-crypt-4";

// Asks for at most 16 bytes. If mk_rand_bytes does not report MK_OK, each byte is refilled from
// mk_rand_next, so a string is always produced. HELLO takes 8 bytes for its session id.
std::string random_hex(size_t bytes) {
    uint8_t buffer[16] = {};
    if (bytes > sizeof buffer) bytes = sizeof buffer;
    if (mk_rand_bytes(buffer, bytes) != MK_OK) {
        for (size_t i = 0; i < bytes; ++i) buffer[i] = static_cast<uint8_t>(mk_rand_next());
    }
    return hex_upper(buffer, bytes);
}

// The CLIENT of a query names the host's client id and one of the profile pairs.
bool client_known(const OnlineState& s, const Conversation& c, const XmlNode* client) {
    // A query without CLIENT is never known.
    if (client == nullptr) return false;
    const std::string id = text(*client, "IDENT"), tag = text(*client, "IDENT_TAG");
    // The IDENT must be the id from the host's first label and, with its IDENT_TAG, one of the
    // profile pairs; both compare exactly.
    if (id != c.client_id) return false;
    for (const auto& [pid, ptag] : s.profiles)
        if (pid == id && ptag == tag) return true;
    return false;
}

// The head lines of a protocol request in order; those of a key agreement carry no compression.
std::vector<ExpectedLine> protocol_head(bool document) {
    // check_head takes the lines in this order. A document request adds its two compression lines
    // between X-MK-Protocol and the encryption lines.
    std::vector<ExpectedLine> lines = {
        {"Host", false},         {"User-Agent", false},         {"Content-Length", false},
        {"Content-Type", false}, {"Proxy-Authorization", true}, {"X-MK-Protocol", false}};
    if (document) {
        lines.push_back({"X-MK-Compression", true});
        lines.push_back({"X-MK-Compression-Accept", false});
    }
    lines.push_back({"X-MK-Encryption", false});
    lines.push_back({"X-MK-Encryption-Accept", false});
    return lines;
}

// The key agreement: the service's key in X-MK-Encryption-Accept.
Action answer_key_agreement(OnlineState& s, Conversation& c, const XmkValue& encryption) {
    const HttpRequest& r = c.request;
    c.entry.kind = "KA";
    c.answering = Answering::key_agreement;
    check_head(r, protocol_head(false), &c.notes);
    // answer_protocol only comes here when the X-MK-Encryption line parsed, so the header is
    // present.
    const std::string& line = *r.header("X-MK-Encryption");
    if (!encryption.ends_with_semicolon)
        c.notes.push_back(
            {"X-MK-Encryption", "X-MK-Encryption: the key agreement's line does not end in ';'"});
    // Removes the closing ';' only when the parsed value had one, then compares the rest with the
    // version text.
    if (line.substr(0, line.size() - (encryption.ends_with_semicolon ? 1 : 0)) != k_cipher_version)
        c.notes.push_back({"X-MK-Encryption", "X-MK-Encryption: not \"mk-crypt-4; version=1;\""});
    if (!r.body.empty()) c.notes.push_back({"Content-Length", "the key agreement has a body"});
    // The occurrence is drawn before the strict refusal, so a refused key agreement still uses up
    // its number in the fault script.
    const FaultHit hit = s.faults.next(QueryKind::key_agreement);
    c.entry.fault = fault_name(hit.fault);
    // In strict mode, any note refuses the request; the drawn fault is written to the entry but
    // not applied.
    if (s.options.strict && !c.notes.empty()) return finish(s, c, refusal(s, c));
    if (std::optional<Action> replaced = replaced_answer(s, c, hit))
        return finish(s, c, std::move(*replaced));
    std::string accept_line = std::string("X-MK-Encryption-Accept: ") + k_cipher_version;
    // With ka-no-key, the accept line carries only the cipher version, so the client gets no
    // service key.
    if (hit.fault != Fault::ka_no_key) accept_line += "; key=" + s.key->public_text;
    return finish(s, c, delivered_answer(c, hit.fault, {k_protocol_line, accept_line}, ""));
}

// An enciphered request document: under the current key, else mkep 50003 with it.
Action open_document(OnlineState& s, Conversation& c, const XmkValue* encryption) {
    const HttpRequest& r = c.request;
    c.entry.kind = "OTHER";
    c.answering = Answering::document;
    check_head(r, protocol_head(true), &c.notes);
    expect_value(r, "X-MK-Compression-Accept", "mk-zip", &c.notes);
    // A missing line, another cipher, no key parameter or a key other than the current public key
    // all get mkep 50003, without deciphering. A key from before a rotation fails here.
    if (encryption == nullptr || !ascii_iequal(encryption->value, k_cipher) ||
        encryption->param("key") == nullptr || *encryption->param("key") != s.key->public_text) {
        c.exchange.verdict = "not under the current key";
        return finish(s, c, mkep(s, c, "X-MK-Encryption", "50003", true));
    }
    // The parsed value already passed, so exact-text differences such as spacing only add a note.
    if (*r.header("X-MK-Encryption") != std::string(k_cipher_version) + "; key=" + s.key->public_text)
        c.notes.push_back(
            {"X-MK-Encryption", "X-MK-Encryption: not \"mk-crypt-4; version=1; key=<service key>\""});
    std::string plain, why;
    // A body that does not decipher under the current key gets the same 50003 as a wrong key; the
    // verdict keeps the reason.
    if (!xmkc_decipher(s.key->key, 0x0001, r.body, &plain, &why)) {
        c.exchange.verdict = why;
        return finish(s, c, mkep(s, c, "X-MK-Encryption", "50003", true));
    }
    // A compressed request is noted but still accepted when it is mk-zip and decompresses;
    // otherwise it gets 50003 on X-MK-Compression.
    if (const std::string* z = r.header("X-MK-Compression")) {
        c.notes.push_back({"X-MK-Compression", "X-MK-Compression: the request body is compressed"});
        std::string unpacked;
        if (!ascii_iequal(*z, "mk-zip") || !mkzip_decompress(plain, &unpacked)) {
            c.exchange.verdict = "the body does not decompress";
            return finish(s, c, mkep(s, c, "X-MK-Compression", "50003", false));
        }
        plain = unpacked;
    }
    // Stores the deciphered and decompressed text, the form answer_document reads.
    c.entry.body = plain;
    return answer_document(s, c, plain);
}

}  // namespace

// Checks the host, method and path, then the shared head lines, which only add notes. It then
// sends the request to the key agreement or to the document path.
Action answer_protocol(OnlineState& s, Conversation& c) {
    const HttpRequest& r = c.request;
    // Host labels: c<CID>.<service>[.<operation>] before the suffix.
    const std::string labels = c.target.host.substr(0, c.target.host.size() - s.online_suffix.size());
    const std::vector<std::string> parts = split(labels, '.');
    // Any other host shape, method or path gets not_found, and no fault is drawn.
    if (parts.size() < 2 || parts.size() > 3 || !client_label(parts[0]) || r.method != "POST" ||
        c.target.path != "/mksp/1.0") {
        c.entry.kind = "OTHER";
        c.exchange.verdict = "not a protocol endpoint";
        return finish(s, c, not_found());
    }
    // Drops the first character of the label: "c123" gives client id "123", which client_known
    // then compares.
    c.client_id = parts[0].substr(1);
    if (c.target.port != 80) c.notes.push_back({"Host", "the URL's port is not 80"});
    if (!c.target.absolute) c.notes.push_back({"", "origin-form target: the client does not use its proxy"});

    XmkValue encryption, accept;
    const std::string* enc_text = r.header("X-MK-Encryption");
    const bool have_enc = enc_text != nullptr && parse_xmk_value(*enc_text, &encryption);
    const std::string* accept_text = r.header("X-MK-Encryption-Accept");
    // accept_key changes only when the accept line parses, names the cipher and has a key.
    // seal_document leaves the answer unenciphered when accept_key is empty.
    if (accept_text != nullptr && parse_xmk_value(*accept_text, &accept) &&
        ascii_iequal(accept.value, k_cipher) && accept.param("key") != nullptr)
        c.accept_key = *accept.param("key");
    // Without this line, accepts_zip keeps its previous value. With it, compression also needs the
    // service option.
    if (const std::string* z = r.header("X-MK-Compression-Accept"))
        c.accepts_zip = s.options.compression && ascii_iequal(*z, "mk-zip");
    // 18 bytes are the 36 hex digits the line must carry. The exact text must be the version plus
    // "; key=" and the key. A key that decodes but is not upper case only gets the second note.
    uint8_t key_bytes[18];
    if (accept_text == nullptr || *accept_text != std::string(k_cipher_version) + "; key=" + c.accept_key ||
        !hex_bytes(c.accept_key, key_bytes, sizeof key_bytes))
        c.notes.push_back({"X-MK-Encryption-Accept",
                           "X-MK-Encryption-Accept: not \"mk-crypt-4; version=1; key=<36 hex digits>\""});
    else if (hex_upper(key_bytes, sizeof key_bytes) != c.accept_key)
        c.notes.push_back(
            {"X-MK-Encryption-Accept", "X-MK-Encryption-Accept: the key is not in upper-case hex"});
    expect_value(r, "User-Agent", k_user_agent, &c.notes);
    expect_value(r, "Content-Type", k_content_type, &c.notes);
    expect_value(r, "X-MK-Protocol", "mksp; version=2", &c.notes);

    // A line without key is the key agreement, also when it lacks its closing ';' (noted there).
    if (have_enc && encryption.param("key") == nullptr && (encryption.ends_with_semicolon || r.body.empty()))
        return answer_key_agreement(s, c, encryption);
    return open_document(s, c, have_enc ? &encryption : nullptr);
}

// Builds the document answer: compress, then encipher. The bad-zip, other-key and bad-tag faults
// are worked into the bytes here.
Action seal_document(OnlineState& s, Conversation& c, Fault fault, const std::string& plain) {
    std::vector<std::string> lines = {std::string("Content-Type: ") + k_content_type, k_protocol_line};
    std::string body = plain;
    // bad-zip forces compression even when the client did not accept it, so the damage always
    // reaches the wire. If compression fails, the body stays plain and no compression line is
    // sent.
    if (c.accepts_zip || fault == Fault::bad_zip) {
        std::string packed;
        if (mkzip_compress(body, &packed)) {
            // A zlib header naming another method: the stream is refused as bad data.
            if (fault == Fault::bad_zip) packed[8] = static_cast<char>(packed[8] ^ 0x5A);
            body = packed;
            lines.push_back("X-MK-Compression: mk-zip");
        }
    }
    if (!c.accept_key.empty()) {
        std::string key_text = c.accept_key;
        ServiceKey other;
        // other-key enciphers under a freshly made key. If making the key fails, it falls back to
        // the client's key.
        if (fault == Fault::other_key && other.make()) key_text = other.public_text;
        std::string sealed;
        // A client key that cannot encipher gets mkep 50003 on the accept line instead of the
        // answer.
        if (!xmkc_encipher(key_text, 0x4101, body, &sealed)) {
            c.exchange.verdict = "the accept key is not a key";
            return mkep(s, c, "X-MK-Encryption-Accept", "50003", false);
        }
        // bad-tag flips the lowest bit of the last sealed byte, after enciphering.
        if (fault == Fault::bad_tag) sealed.back() = static_cast<char>(sealed.back() ^ 0x01);
        body = sealed;
        // Names the key actually used, so under other-key the line names the other key.
        lines.push_back(std::string("X-MK-Encryption: ") + k_cipher_version + "; key=" + key_text);
    }
    return delivered_answer(c, fault, std::move(lines), body);
}

void answer_register(OnlineState& s, Conversation& c, DocumentAnswer& d, Query& q) {
    // These checks only add notes; registration goes on.
    if (c.entry.kind != "REGISTER" || d.queries.size() != 1 || d.doc->child("FORMAT") != nullptr)
        c.notes.push_back({"", "REGISTER is not alone in a document without FORMAT"});
    if (!numbered(q.ident, "register") || q.output != "USER_ID" || !q.type.empty() || !q.input.empty())
        c.notes.push_back({"", "REGISTER: not IDENT register<n>, OUTPUT USER_ID and no TYPE or INPUT"});
    const std::vector<std::unique_ptr<XmlNode>>& children = q.node.children;
    if (children.empty() || children[0]->name != "CLIENT" ||
        (children.size() > 1 && children[1]->name != "COMPONENT") || children.size() > 2)
        c.notes.push_back({"", "REGISTER: children are not CLIENT and COMPONENT"});
    // An unknown client makes the whole document answer 50010; no user is drawn and s.sequence
    // does not change.
    if (!client_known(s, c, q.node.child("CLIENT"))) {
        d.error_code = "50010";
        return;
    }
    // mk_rand_next() % 89999999 is 0 to 89999998, so the user id runs from 10000000 to 99999998,
    // always eight digits.
    const std::string user = std::to_string(10000000u + mk_rand_next() % 89999999u);
    ++s.sequence;
    // register-no-user still consumed a user id and advanced s.sequence before the empty answer.
    if (q.fault == Fault::register_no_user) return;
    XmlNode& u = q.response.add("USER");
    u.add("IDENT", user);
    // The tag comes from user_tag over the client id and user, the same function HELLO checks it
    // with, so a tag only holds under the client id it was issued for.
    if (q.fault != Fault::register_no_tag) u.add("IDENT_TAG", s.user_tag(c.client_id, user));
}

void answer_hello(OnlineState& s, Conversation& c, DocumentAnswer& d, Query& q) {
    // Counted before any check, so HELLOs from unknown clients count too.
    ++d.hello_count;
    if (q.index + 1 != d.queries.size()) c.notes.push_back({"", "HELLO is not the last REQUEST"});
    if (!numbered(q.ident, "hello") || q.input != "SESSION_ID" || q.output != "SESSION_ID" || !q.type.empty())
        c.notes.push_back({"", "HELLO: not IDENT hello<n>, INPUT and OUTPUT SESSION_ID and no TYPE"});
    if (!client_known(s, c, q.node.child("CLIENT"))) {
        d.error_code = "50010";
        return;
    }
    // Children may skip names but not go back or repeat. For CLIENT, SESSION_ID, USER, the search
    // for USER starts after SESSION_ID, reaches the end and adds the note. The loop stops after
    // one note.
    static const char* const order[] = {"CLIENT", "USER", "SESSION_ID", "COMPONENT"};
    size_t next = 0;
    for (const auto& child : q.node.children) {
        size_t k = next;
        while (k < 4 && child->name != order[k]) ++k;
        if (k == 4) {
            c.notes.push_back({"", "HELLO: children not CLIENT, USER, SESSION_ID, COMPONENT in order"});
            break;
        }
        next = k + 1;
    }
    // A USER whose IDENT_TAG does not match gets 50006. Without USER, the code is left as it was.
    if (const XmlNode* user = q.node.child("USER")) {
        if (text(*user, "IDENT_TAG") != s.user_tag(c.client_id, text(*user, "IDENT"))) q.code = "50006";
    }
    // hello-50006 forces the code whatever the tag.
    if (q.fault == Fault::hello_50006) q.code = "50006";
    // Only a query whose code is still 10000 gets a session id, so a 50006 answer carries none.
    if (q.code == "10000") q.response.add("SESSION_ID", "S" + random_hex(8));
}

}  // namespace refservice
