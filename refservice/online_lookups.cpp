// The lookup queries of the reference music-recognition service, answered from the catalogue:
//   LOOKUP ALBUM TOC       exact frame offsets: 10001 with one locator, 10003 with several (at most
//                          LIMIT), 10004 for none
//   LOOKUP ALBUM CHAINED   the merge query: the first album of the query it names, 10001
//   LOOKUP ALBUM TUI_ID    the album, 10000
//   LOOKUP MEDIA TUI_ID    the audio work's MEDIA_OBJECT, 10000
//   LINK ALBUMCONTENT      readings and external ids, 10000; the stand-alone link of a cover fetch
//                          names the cover XID under the RESPONSE and its ALBUM
//   EXTRA ALBUM            ALBUM_EXTRA with AUDIO_WORK media objects, 10000
//   LIST LISTFILESET       ITEM with IDSTR, FILEMD5 and FILESIZE of the catalogue's list set
//   anything else          10004, as are an unknown id or tag
// A chained query finds the albums of the query whose IDENT its INPUT_LOCATOR names.
//
// Relies on refservice/online_catalogue.h for the albums and their elements, and on the document
// being answered (refservice/online_documents.cpp) for the albums earlier queries found.
#include "refservice/online_conversation.h"

namespace refservice {

namespace {

// The albums a query names: by TUI id and tag, or through the query its locator names.
std::vector<const OnlineAlbum*> located_albums(const OnlineState& s, Conversation& c, DocumentAnswer& d,
                                               const Query& q) {
    if (q.input == "CHAINED") {
        const XmlNode* locator = q.node.child("INPUT_LOCATOR");
        if (locator == nullptr || text(*locator, "INPUT_TYPE") != "TUI_ID") {
            c.notes.push_back({"", q.cmd + " " + q.ident + ": INPUT_LOCATOR without INPUT_TYPE TUI_ID"});
            return {};
        }
        return d.results[text(*locator, "IDENT")];
    }
    if (q.input == "TUI_ID") {
        const OnlineAlbum* a = s.catalogue.by_tui(text(q.node, "TUI/ID"));
        if (a != nullptr && a->tui_tag == text(q.node, "TUI/TAG")) return {a};
    }
    return {};
}

void answer_toc(const OnlineState& s, Conversation& c, DocumentAnswer& d, Query& q) {
    if (q.ident != "1") c.notes.push_back({"", "the TOC query's IDENT is not 1"});
    const std::string limit = option(q.node, "LIMIT"), partial = option(q.node, "PARTIAL_RESULT");
    if (!(limit == "25" && partial.empty()) && !(limit == "1" && partial == "0"))
        c.notes.push_back({"", "TOC query: options are not LIMIT 25, or LIMIT 1 with PARTIAL_RESULT 0"});
    std::vector<uint32_t> toc;
    const std::string offsets = text(q.node, "TOC/OFFSETS");
    bool ok = !offsets.empty();
    for (const auto& word : split(offsets, ' ')) {
        if (!all_digits(word) || word.size() > 9)
            ok = false;
        else
            toc.push_back(static_cast<uint32_t>(std::stoul(word)));
    }
    if (!ok) c.notes.push_back({"", "TOC/OFFSETS: not decimal numbers separated by single blanks"});
    std::vector<const OnlineAlbum*> found = ok ? s.catalogue.by_toc(toc) : std::vector<const OnlineAlbum*>{};
    const size_t cap = all_digits(limit) && limit.size() < 4 ? std::stoul(limit) : 25;
    if (found.size() > cap) found.resize(cap);
    d.results[q.ident] = found;
    if (found.empty()) {
        q.code = "10004";
        return;
    }
    q.code = found.size() == 1 ? "10001" : "10003";
    XmlNode& match = q.response.add("ALBUM_MATCH");
    for (const OnlineAlbum* a : found) {
        XmlNode& tui = match.add("ALBUM_LOCATOR").add("TUI");
        tui.add("ID", a->tui_id);
        tui.add("TAG", a->tui_tag);
    }
    for (const OnlineAlbum* a : found) q.response.children.push_back(album_node(*a, q.output));
}

void answer_merge(const OnlineState& s, Conversation& c, DocumentAnswer& d, Query& q) {
    if (q.output != "ALBUM/MERGE/CMI")
        c.notes.push_back({"", "the chained query's OUTPUT is not ALBUM/MERGE/CMI"});
    if (option(q.node, "ALLOW_MULTIPLE") != "1")
        c.notes.push_back({"", "the chained query lacks ALLOW_MULTIPLE 1"});
    std::vector<const OnlineAlbum*> found = located_albums(s, c, d, q);
    if (found.size() > 1) found.resize(1);
    d.results[q.ident] = found;
    q.code = found.empty() ? "10004" : "10001";
    if (!found.empty()) q.response.children.push_back(album_node(*found.front(), "ALBUM/CMI"));
}

void answer_album(const OnlineState& s, Conversation& c, DocumentAnswer& d, Query& q) {
    const std::vector<const OnlineAlbum*> found = located_albums(s, c, d, q);
    d.results[q.ident] = found;
    q.code = found.empty() ? "10004" : "10000";
    if (!found.empty()) q.response.children.push_back(album_node(*found.front(), q.output));
}

void answer_media(const OnlineState& s, Conversation& c, Query& q) {
    if (q.output != "MEDIA_OBJECT") c.notes.push_back({"", "the follow-up's OUTPUT is not MEDIA_OBJECT"});
    const OnlineTrack* track = nullptr;
    const OnlineAlbum* a = s.catalogue.by_work(text(q.node, "TUI/ID"), &track);
    if (a != nullptr && track->tui_tag == text(q.node, "TUI/TAG"))
        q.response.children.push_back(media_object_node(*a, *track));
    else
        q.code = "10004";
}

void answer_link(const OnlineState& s, Conversation& c, DocumentAnswer& d, Query& q) {
    const std::vector<const OnlineAlbum*> found = located_albums(s, c, d, q);
    if (found.empty()) {
        q.code = "10004";
        return;
    }
    const OnlineAlbum& a = *found.front();
    if (c.entry.kind != "LINK") {
        q.response.children.push_back(link_album_node(a, cover_id(a), s.cover_token(a)));
        return;
    }
    // The stand-alone link of a cover fetch.
    if (text(q.node, "DATASOURCE") != "mk-content" || text(q.node, "DATATYPE") != "cover")
        c.notes.push_back({"", "the cover's link query does not name DATASOURCE mk-content, DATATYPE cover"});
    if (!a.cover_file.empty()) q.response.children.push_back(cover_xid_node(cover_id(a), s.cover_token(a)));
    XmlNode& album = q.response.add("ALBUM");
    album.add("TUI").add("ID", a.tui_id);
    album.children.back()->add("TAG", a.tui_tag);
    if (!a.cover_file.empty()) album.children.push_back(cover_xid_node(cover_id(a), s.cover_token(a)));
}

void answer_extra(const OnlineState& s, Conversation& c, DocumentAnswer& d, Query& q) {
    const std::vector<const OnlineAlbum*> found = located_albums(s, c, d, q);
    q.code = found.empty() ? "10004" : "10000";
    if (!found.empty()) q.response.children.push_back(extra_album_node(*found.front()));
}

void answer_list(const OnlineState& s, Conversation& c, DocumentAnswer& d, Query& q) {
    d.has_list = true;
    if (!all_digits(text(q.node, "ITEM_ID"))) c.notes.push_back({"", "LIST: ITEM_ID is not a number"});
    XmlNode& item = q.response.add("ITEM");
    item.add("IDSTR", s.catalogue.list_set.idstr);
    item.add("FILEMD5", s.catalogue.list_set.filemd5);
    if (q.fault != Fault::item_no_size) item.add("FILESIZE", std::to_string(s.catalogue.list_set.filesize));
    if (q.fault == Fault::list_code) q.code = "10004";
}

}  // namespace

void answer_lookup(OnlineState& s, Conversation& c, DocumentAnswer& d, Query& q) {
    const bool album = q.type == "ALBUM";
    if (q.cmd == "LOOKUP" && album && q.input == "TOC")
        answer_toc(s, c, d, q);
    else if (q.cmd == "LOOKUP" && album && q.input == "CHAINED")
        answer_merge(s, c, d, q);
    else if (q.cmd == "LOOKUP" && album && q.input == "TUI_ID")
        answer_album(s, c, d, q);
    else if (q.cmd == "LOOKUP" && q.type == "MEDIA" && q.input == "TUI_ID")
        answer_media(s, c, q);
    else if (q.cmd == "LINK" && q.type == "ALBUMCONTENT")
        answer_link(s, c, d, q);
    else if (q.cmd == "EXTRA" && album)
        answer_extra(s, c, d, q);
    else if (q.cmd == "LIST" && q.type == "LISTFILESET")
        answer_list(s, c, d, q);
    else
        q.code = "10004";
}

}  // namespace refservice
