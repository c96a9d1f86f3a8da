// The cover downloads of the reference music-recognition service:
//   GET http://c<CID>.<class><content_host_suffix>/content?id=&class=&origin=&size=&type=&tag=
// The id and tag must be an album's cover id and token; the image comes in an XG1 envelope under
// content_key, envelope_tag_salt and envelope_constant. Unknown id or tag: 404. The faults that
// spoil a cover itself (empty, oversize, bad-envelope, the padding of huge-body) are applied here,
// the others where every answer's are (refservice/online_reply.cpp).
//
// Relies on refservice/online_wire.h for the query and the envelope, and on the covers folder of
// the options.
#include <fstream>
#include <sstream>

#include "refservice/online_conversation.h"

namespace refservice {

namespace {

constexpr size_t k_oversize = 102401;
// One byte past the 16 MiB that a client of this protocol collects from one answer.
constexpr size_t k_huge_body = (16u << 20) + 1;
const char* const k_size_names[] = {"thumbnail", "small", "medium", "large", "xlarge", "300x300"};
constexpr char k_octet_stream[] = "Content-Type: application/octet-stream";

// 404, with the reason as the verdict and the recorded answer.
Action refuse_cover(OnlineState& s, Conversation& c, const std::string& reason) {
    c.exchange.verdict = reason;
    c.entry.answer_body = reason;
    return finish(s, c, not_found());
}

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

std::string value_of(const QueryPairs& query, const char* key) {
    for (const auto& [k, v] : query)
        if (k == key) return v;
    return std::string();
}

// Notes every way the head and the query differ from the client's; false for a size the service
// has no name for.
bool check_cover_request(Conversation& c, const QueryPairs& query, const std::string& host_class) {
    check_head(
        c.request,
        {{"Host", false}, {"User-Agent", false}, {"Content-Length", false}, {"Proxy-Authorization", true}},
        &c.notes);
    expect_value(c.request, "User-Agent", "CDS 1.0", &c.notes);
    expect_value(c.request, "Content-Length", "0", &c.notes);
    if (!c.target.absolute) c.notes.push_back({"", "origin-form target: the client does not use its proxy"});
    static const char* const keys[] = {"id", "class", "origin", "size", "type", "tag"};
    bool order_ok = query.size() == 6;
    for (size_t i = 0; order_ok && i < 6; ++i) order_ok = query[i].first == keys[i];
    if (!order_ok)
        c.notes.push_back({"", "the query's keys are not id, class, origin, size, type, tag in this order"});
    const std::string size = value_of(query, "size");
    bool size_ok = false;
    for (const char* name : k_size_names) size_ok = size_ok || size == name;
    if (!size_ok) c.notes.push_back({"", "size \"" + size + "\" is not one of the six size names"});
    if (value_of(query, "class") != host_class)
        c.notes.push_back({"", "the class differs from the host's class label"});
    if (value_of(query, "origin") != "front") c.notes.push_back({"", "origin is not front"});
    if (value_of(query, "type") != "image/jpeg") c.notes.push_back({"", "type is not image/jpeg"});
    return size_ok;
}

}  // namespace

Action answer_content(OnlineState& s, Conversation& c) {
    c.entry.kind = "CONTENT";
    c.answering = Answering::cover;
    const std::string labels = c.target.host.substr(0, c.target.host.size() - s.content_suffix.size());
    const std::vector<std::string> parts = split(labels, '.');
    if (parts.size() != 2 || !client_label(parts[0]) || c.request.method != "GET" ||
        c.target.path != "/content")
        return refuse_cover(s, c, "not a content endpoint");
    QueryPairs query;
    std::string why;
    if (!parse_query(c.target.query, &query, &why)) return refuse_cover(s, c, why);
    const bool size_ok = check_cover_request(c, query, parts[1]);
    const FaultHit hit = s.faults.next(QueryKind::content);
    c.entry.fault = fault_name(hit.fault);
    if (s.options.strict && !c.notes.empty()) return finish(s, c, refusal(s, c));

    const OnlineAlbum* album = nullptr;
    for (const auto& a : s.catalogue.albums)
        if (!a.cover_file.empty() && cover_id(a) == value_of(query, "id")) album = &a;
    if (album == nullptr || s.cover_token(*album) != value_of(query, "tag") || !size_ok)
        return refuse_cover(s, c, "unknown content id or tag");
    std::ifstream in(s.options.covers_dir + "/" + album->cover_file, std::ios::binary);
    std::stringstream image;
    image << in.rdbuf();
    if (!in || image.str().empty()) return refuse_cover(s, c, "the cover file is missing");
    std::string data = image.str();

    if (std::optional<Action> replaced = replaced_answer(s, c, hit))
        return finish(s, c, std::move(*replaced));
    if (hit.fault == Fault::empty) return finish(s, c, answer(200, {k_octet_stream}));
    if (hit.fault == Fault::oversize && data.size() < k_oversize) data.resize(k_oversize, '\0');
    std::string envelope;
    if (!xg1_wrap(s.envelope, album->cover_compressed ? 3 : 1, data, &envelope))
        return finish(s, c, answer(500, {}, "failed\n"));
    if (hit.fault == Fault::bad_envelope) envelope[4] = static_cast<char>(envelope[4] ^ 0x01);
    if (hit.fault == Fault::huge_body) envelope.resize(k_huge_body, '\0');
    c.entry.answer_body = "<" + std::to_string(data.size()) + " bytes>";
    return finish(s, c, delivered_answer(c, hit.fault, {k_octet_stream}, envelope));
}

}  // namespace refservice
