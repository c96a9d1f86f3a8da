// The reference music-recognition service's catalogue: loading and the album elements.
#include "refservice/online_catalogue.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace refservice {

namespace {

constexpr size_t k_max_tracks = 99;
constexpr size_t k_max_tui = 24;

// True for 1 to 24 characters of digits and A-Z; lower-case letters pass only when lower_case is
// set, which the album tag uses and the track tags and TUI ids do not.
bool is_tui_text(const std::string& s, bool lower_case = false) {
    if (s.empty() || s.size() > k_max_tui) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (lower_case && c >= 'a' && c <= 'z')))
            return false;
    return true;
}

// The album text that a directive sets, or null.
std::string OnlineAlbum::*text_field(const std::string& word) {
    // Each directive word maps to the member it fills, so the parser assigns through the returned
    // pointer; the words match exactly, so "Title" is not found and falls through to the other
    // directives.
    static const std::pair<const char*, std::string OnlineAlbum::*> fields[] = {
        {"title", &OnlineAlbum::title},
        {"title-yomi", &OnlineAlbum::title_yomi},
        {"artist", &OnlineAlbum::artist},
        {"artist-yomi", &OnlineAlbum::artist_yomi},
        {"artist-betsumei", &OnlineAlbum::artist_betsumei},
        {"date", &OnlineAlbum::date},
        {"label", &OnlineAlbum::label},
        {"discotrove", &OnlineAlbum::discotrove}};
    for (const auto& [name, field] : fields)
        if (word == name) return field;
    return nullptr;
}

// At most nine digits, so the std::stoul calls that follow always fit a uint32_t: 999999999 is
// below 4294967295.
bool is_decimal(const std::string& s) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Takes every remaining word as an offset and needs 2 to 100 strictly rising values, one more than
// the 99-track limit; "0 150 300" passes, while "0 150 150" or a single offset fails.
bool parse_offsets(std::istringstream& words, std::vector<uint32_t>* out) {
    std::string word;
    while (words >> word) {
        if (!is_decimal(word)) return false;
        out->push_back(static_cast<uint32_t>(std::stoul(word)));
    }
    if (out->size() < 2 || out->size() > k_max_tracks + 1) return false;
    for (size_t i = 1; i < out->size(); ++i)
        if ((*out)[i] <= (*out)[i - 1]) return false;
    return true;
}

// Skips only spaces from `from` and keeps the rest, trailing spaces included; rest_of("12  Jane",
// 2) gives "Jane", and an all-space tail gives an empty string.
std::string rest_of(const std::string& line, size_t from) {
    while (from < line.size() && line[from] == ' ') ++from;
    return from < line.size() ? line.substr(from) : std::string();
}

// Pads to two digits for the per-track discotrove ids: 7 gives "07", 12 gives "12".
std::string two_digits(size_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// The reading is added as a PHONETIC child only when it is non-empty, so an album or track without
// a yomi line gets DISPLAY alone.
void add_title(XmlNode& parent, const std::string& display, const std::string& yomi) {
    XmlNode& title = parent.add("TITLE");
    title.set("TYPE", "official");
    title.add("DISPLAY", display);
    if (!yomi.empty()) title.add("PHONETIC", yomi).set("DATASOURCE", "aim-yomi");
}

void add_tui(XmlNode& parent, const std::string& id, const std::string& tag) {
    XmlNode& tui = parent.add("TUI");
    tui.add("ID", id);
    tui.add("TAG", tag);
}

// A TRACK with its ORD, title and TUI.
XmlNode& add_track(XmlNode& parent, const OnlineTrack& t, size_t ord) {
    XmlNode& track = parent.add("TRACK");
    track.add("ORD", std::to_string(ord));
    add_title(track, t.title, t.title_yomi);
    add_tui(track, t.tui_id, t.tui_tag);
    return track;
}

// Role credits first and the main artist last: the readers take the last credit without
// participation as the one that carries the artist's readings.
void add_credits(XmlNode& parent, const OnlineAlbum& album, bool roles) {
    if (roles) {
        for (const auto& credit : album.credits) {
            XmlNode& c = parent.add("CREDIT");
            c.add("ROLE").set("LIST_ID", "5").set("ID", credit.role_id);
            c.add("NAME").set("TYPE", "official").add("DISPLAY", credit.name);
        }
    }
    if (album.artist.empty()) return;
    XmlNode& name = parent.add("CREDIT").add("NAME");
    name.set("TYPE", "official");
    name.add("DISPLAY", album.artist);
    if (!album.artist_betsumei.empty())
        name.add("PHONETIC", album.artist_betsumei).set("DATASOURCE", "aim-betsumei");
    if (!album.artist_yomi.empty()) name.add("PHONETIC", album.artist_yomi).set("DATASOURCE", "aim-yomi");
}

}  // namespace

// Compares whole offset vectors, so a table with an extra or differing offset never matches; every
// album with the same table is returned, since equal tables are not refused.
std::vector<const OnlineAlbum*> OnlineCatalogue::by_toc(const std::vector<uint32_t>& toc) const {
    std::vector<const OnlineAlbum*> out;
    for (const auto& album : albums)
        if (album.toc == toc) out.push_back(&album);
    return out;
}

// Returns the first match; after a successful parse album and track TUI ids are all distinct, so
// there is at most one.
const OnlineAlbum* OnlineCatalogue::by_tui(const std::string& id) const {
    for (const auto& album : albums)
        if (album.tui_id == id) return &album;
    return nullptr;
}

const OnlineAlbum* OnlineCatalogue::by_name(const std::string& name) const {
    for (const auto& album : albums)
        if (album.name == name) return &album;
    return nullptr;
}

// Looks only at albums marked with the works directive and writes *track only when it returns an
// album, so the caller's pointer is left untouched on nullptr.
const OnlineAlbum* OnlineCatalogue::by_work(const std::string& id, const OnlineTrack** track) const {
    for (const auto& album : albums) {
        if (!album.works) continue;
        for (const auto& t : album.tracks)
            if (work_id(t) == id) {
                *track = &t;
                return &album;
            }
    }
    return nullptr;
}

// A track with TUI id "123AB" has work id "W123AB"; by_work, extra_album_node and
// media_object_node all derive it here.
std::string work_id(const OnlineTrack& track) { return "W" + track.tui_id; }

// The catalogue is reset first, so after a failure it holds whatever was parsed up to the failing
// line.
bool parse_online_catalogue(const std::string& text, OnlineCatalogue* catalogue, std::string* error) {
    *catalogue = OnlineCatalogue{};
    std::istringstream lines(text);
    std::string line;
    size_t number = 0;
    bool have_list_set = false;
    OnlineAlbum* album = nullptr;
    // The line number is the one being read; for the checks after the loop it is the count of
    // lines in the text.
    auto fail = [&](const std::string& why) {
        *error = "online catalogue line " + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(lines, line)) {
        ++number;
        // Accepts CRLF files: the file is read in binary mode, so the carriage return reaches this
        // point and is dropped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line[start] == '#') continue;
        line = line.substr(start);
        // The directive is the text up to the first space, and the value is everything after it
        // with leading spaces removed.
        const size_t space = line.find(' ');
        const std::string word = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : rest_of(line, space);
        std::istringstream words(value);
        // Exactly one listset is allowed, anywhere in the file; the FILEMD5 is checked only for
        // its length of 32, and words after the size are ignored.
        if (word == "listset") {
            std::string size;
            if (have_list_set ||
                !(words >> catalogue->list_set.idstr >> catalogue->list_set.filemd5 >> size) ||
                !is_decimal(size) || std::stoul(size) == 0 || catalogue->list_set.filemd5.size() != 32)
                return fail("listset takes IDSTR, a 32-digit FILEMD5 and a non-zero FILESIZE, once");
            catalogue->list_set.filesize = static_cast<uint32_t>(std::stoul(size));
            have_list_set = true;
            continue;
        }
        // Unmatched tables may stand before any album; whether they collide with an album is
        // checked only once all albums are read.
        if (word == "unmatched") {
            std::vector<uint32_t> toc;
            if (!parse_offsets(words, &toc)) return fail("a table of contents is 2 to 100 rising offsets");
            catalogue->unmatched.push_back(toc);
            continue;
        }
        // The whole rest of the line is the album name, and every following directive up to the
        // next album line applies to this album.
        if (word == "album") {
            if (value.empty() || catalogue->by_name(value) != nullptr)
                return fail("albums need unique names");
            catalogue->albums.emplace_back();
            album = &catalogue->albums.back();
            album->name = value;
            continue;
        }
        if (album == nullptr) return fail("'" + word + "' before the first album");
        if (word == "toc") {
            if (!album->toc.empty() || !parse_offsets(words, &album->toc))
                return fail("a table of contents is 2 to 100 rising offsets, once per album");
        } else if (word == "tui") {
            std::string extra;
            if (!(words >> album->tui_id >> album->tui_tag) || (words >> extra) ||
                !is_tui_text(album->tui_id) || !is_tui_text(album->tui_tag, true))
                return fail("tui takes an id of digits and A-Z and a tag of digits and letters");
        } else if (word == "rev") {
            if (!album->rev.empty() || !is_decimal(value))
                return fail("rev takes a decimal level, once per album");
            album->rev = value;
        } else if (std::string OnlineAlbum::*field = text_field(word)) {
            album->*field = value;
        } else if (word == "credit") {
            OnlineCredit credit;
            if (!(words >> credit.role_id) || !is_decimal(credit.role_id))
                return fail("credit takes a role id");
            // The value starts with the role id, because leading spaces were already removed, so
            // skipping its length leaves the name: "12  Jane Roe" gives "Jane Roe".
            credit.name = rest_of(value, credit.role_id.size());
            if (credit.name.empty()) return fail("credit takes a name");
            album->credits.push_back(credit);
        } else if (word == "genre1" || word == "genre2") {
            // The value must be decimal and is refused when it is the literal "0".
            if (!is_decimal(value) || value == "0") return fail("a genre id is a non-zero number");
            (word == "genre1" ? album->genre1 : album->genre2) = value;
        } else if (word == "cover") {
            std::string flag;
            // Words after the optional flag are ignored; the no-slash rule keeps the name inside
            // the covers folder.
            words >> album->cover_file >> flag;
            if (album->cover_file.empty() || album->cover_file.find('/') != std::string::npos ||
                (!flag.empty() && flag != "compressed"))
                return fail("cover takes a file name of the covers folder and optionally 'compressed'");
            album->cover_compressed = flag == "compressed";
        } else if (word == "works") {
            album->works = true;
        } else if (word == "track") {
            OnlineTrack track;
            // Track tags, unlike the album tag, may not hold lower-case letters; the title is the
            // rest of the line.
            if (!(words >> track.tui_id >> track.tui_tag) || !is_tui_text(track.tui_id) ||
                !is_tui_text(track.tui_tag))
                return fail("track takes a TUI id and tag of digits and A-Z, then the title");
            std::getline(words, track.title);
            track.title = rest_of(track.title, 0);
            if (track.title.empty()) return fail("track takes a title");
            // The count is checked before the append, so the 100th track line fails.
            if (album->tracks.size() == k_max_tracks) return fail("an album has at most 99 tracks");
            album->tracks.push_back(track);
        } else if (word == "track-yomi") {
            // The reading goes to the latest track line, so it must directly follow its track.
            if (album->tracks.empty()) return fail("track-yomi before the first track");
            album->tracks.back().title_yomi = value;
        } else {
            return fail("unknown directive '" + word + "'");
        }
    }
    if (!have_list_set) return fail("the catalogue has no listset line");
    // Album and track TUI ids share one set across the whole catalogue, so no id may repeat
    // anywhere, album and track alike.
    std::set<std::string> tuis;
    for (const auto& a : catalogue->albums) {
        const std::string name = "album " + a.name + ": ";
        if (a.toc.empty() || a.tui_id.empty() || a.title.empty() || a.tracks.empty())
            return fail(name + "needs toc, tui, title and tracks");
        if (a.genre1.empty() && a.genre2.empty()) return fail(name + "needs a genre");
        if (!tuis.insert(a.tui_id).second) return fail(name + "TUI id used twice");
        for (const auto& t : a.tracks)
            if (!tuis.insert(t.tui_id).second) return fail(name + "track TUI id used twice");
    }
    // A table listed as unmatched must not equal any album's table.
    for (const auto& toc : catalogue->unmatched)
        if (!catalogue->by_toc(toc).empty()) return fail("an unmatched table of contents matches an album");
    return true;
}

bool load_online_catalogue(const std::string& path, OnlineCatalogue* catalogue, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read the online catalogue " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    return parse_online_catalogue(text.str(), catalogue, error);
}

// With "ALBUM/SHORT", the role credits, REV, the tracks and LABEL are left out; "ALBUM/CMI" adds a
// leading FLAG; any other detail gives the full form, and TRACK_CNT and the TUI are written in
// every form.
std::unique_ptr<XmlNode> album_node(const OnlineAlbum& album, const std::string& detail) {
    auto node = std::make_unique<XmlNode>();
    node->name = "ALBUM";
    const bool short_form = detail == "ALBUM/SHORT";
    if (detail == "ALBUM/CMI") node->add("FLAG", "Y").set("NAME", "CMI");
    add_credits(*node, album, !short_form);
    if (!album.genre1.empty())
        node->add("GENRE").set("VERSION", "1").set("PRIMARY", "Y").set("ID", album.genre1);
    if (!album.genre2.empty())
        node->add("GENRE").set("VERSION", "2").set("PRIMARY", "Y").set("ID", album.genre2);
    if (!album.rev.empty() && !short_form) node->add("REV").add("LEVEL", album.rev);
    add_title(*node, album.title, album.title_yomi);
    if (!short_form) {
        for (size_t i = 0; i < album.tracks.size(); ++i) add_track(*node, album.tracks[i], i + 1);
    }
    node->add("TRACK_CNT", std::to_string(album.tracks.size()));
    add_tui(*node, album.tui_id, album.tui_tag);
    if (!album.date.empty()) node->add("DATE", album.date);
    if (!album.label.empty() && !short_form) node->add("LABEL", album.label);
    return node;
}

std::unique_ptr<XmlNode> cover_xid_node(const std::string& cover_id, const std::string& cover_token) {
    auto xid = std::make_unique<XmlNode>();
    xid->name = "XID";
    xid->set("DATASOURCE", "mk-content").set("DATATYPE", "cover");
    xid->add("IDSTR", cover_id);
    xid->add("TOKEN", cover_token);
    return xid;
}

// Credits are written without roles and tracks carry no TUI; the cover XID appears only when the
// album names a cover file, and the discotrove XIDs only when a discotrove id is set, each track's
// being the album id plus "-" and its two-digit number, e.g. "D9-03".
std::unique_ptr<XmlNode> link_album_node(const OnlineAlbum& album, const std::string& cover_id,
                                         const std::string& cover_token) {
    auto node = std::make_unique<XmlNode>();
    node->name = "ALBUM";
    add_credits(*node, album, false);
    add_title(*node, album.title, album.title_yomi);
    add_tui(*node, album.tui_id, album.tui_tag);
    if (!album.cover_file.empty()) node->children.push_back(cover_xid_node(cover_id, cover_token));
    if (!album.discotrove.empty()) {
        XmlNode& xid = node->add("XID");
        xid.set("DATASOURCE", "discotrove").set("DATATYPE", "album");
        xid.add("IDSTR", album.discotrove);
    }
    for (size_t i = 0; i < album.tracks.size(); ++i) {
        const OnlineTrack& t = album.tracks[i];
        XmlNode& track = node->add("TRACK");
        track.add("ORD", std::to_string(i + 1));
        add_title(track, t.title, t.title_yomi);
        if (!album.discotrove.empty()) {
            XmlNode& xid = track.add("XID");
            xid.set("DATASOURCE", "discotrove").set("DATATYPE", "track");
            xid.add("IDSTR", album.discotrove + "-" + two_digits(i + 1));
        }
    }
    return node;
}

// Tracks carry their TUI; with works, each track also gets an AUDIO_WORK media object whose TUI
// pairs the work id with the track's own tag.
std::unique_ptr<XmlNode> extra_album_node(const OnlineAlbum& album) {
    auto node = std::make_unique<XmlNode>();
    node->name = "ALBUM_EXTRA";
    add_title(*node, album.title, album.title_yomi);
    add_tui(*node, album.tui_id, album.tui_tag);
    for (size_t i = 0; i < album.tracks.size(); ++i) {
        const OnlineTrack& t = album.tracks[i];
        XmlNode& track = add_track(*node, t, i + 1);
        if (album.works) {
            XmlNode& media = track.add("MEDIA_OBJECT");
            media.set("TYPE", "AUDIO_WORK");
            add_tui(media, work_id(t), t.tui_tag);
        }
    }
    return node;
}

// The work's TUI has an ID and no TAG, and the genre descriptor is built only from genre2, so an
// album with genre1 alone gets none.
std::unique_ptr<XmlNode> media_object_node(const OnlineAlbum& album, const OnlineTrack& track) {
    auto node = std::make_unique<XmlNode>();
    node->name = "MEDIA_OBJECT";
    XmlNode& work = node->add("AUDIO_WORK");
    work.add("TUI").add("ID", work_id(track));
    if (!album.genre2.empty()) {
        XmlNode& descriptor = work.add("DESCRIPTOR");
        descriptor.set("DATASOURCE", "mk-genre").set("VERSION", "1");
        descriptor.add("DESCRIPTOR_TYPE").set("ID", "5");
        descriptor.add("DESCRIPTOR_ITEM").set("ID", album.genre2);
    }
    add_title(work, track.title, track.title_yomi);
    return node;
}

}  // namespace refservice
