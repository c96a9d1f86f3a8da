// The catalogue of the reference music-recognition service and the album elements it answers with.
//
// Catalogue file (UTF-8 text, data/refservice/online.catalogue). One directive per line, leading
// blanks ignored, "#" starts a comment line; a text runs to the end of its line:
//
//   listset <IDSTR> <FILEMD5> <FILESIZE>   the list set the LISTFILESET query answers (once; when
//                                          IDSTR differs from the client's list set, the client
//                                          sees "lists changed")
//   unmatched <offset> ...                 a table of contents that matches no album (for demo
//                                          cards); refused when an album has it
//   album <name>                           starts an album; the name is for tests and fault scripts
//     toc <offset> ...                     its frame offsets as the card carries them, 2 to 100
//                                          decimal numbers (track starts, then the lead-out);
//                                          albums with equal offsets are the matches of one CD
//     tui <id> <tag>                       album TUI: an id of digits and A-Z, a tag of digits and
//                                          letters (a lower-case tag makes a compound id that the
//                                          client does not take)
//     rev <level>                          the album's revision level (REV/LEVEL), decimal; an album
//                                          without one answers no REV
//     title <text>  /  title-yomi <text>   official title and its "aim-yomi" reading
//     artist <text> /  artist-yomi <text> /  artist-betsumei <text>   main artist
//     credit <role id> <text>              a role credit (ROLE LIST_ID 5)
//     genre1 <id>   /  genre2 <id>         primary V1 and V2 genre ids (at least one: the album's
//                                          extended data carries its external ids)
//     date <text>  /  label <text>
//     discotrove <id>                      the album's id in the secondary title service; tracks
//                                          get "<id>-NN"
//     cover <file> [compressed]            cover image (JPEG or GIF) in the covers folder; served
//                                          in an XG1 envelope with flags 1, or 3 when compressed
//     works                                the extra answer gives every track an audio work
//     track <tui id> <tui tag> <title>     the next track (ORD 1, 2, ...)
//     track-yomi <text>                    reading of the track just given
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "refservice/online_xml.h"

namespace refservice {

struct OnlineTrack {
    std::string tui_id, tui_tag, title, title_yomi;
};

struct OnlineCredit {
    std::string role_id, name;
};

struct OnlineAlbum {
    std::string name;
    std::vector<uint32_t> toc;
    std::string tui_id, tui_tag;
    std::string rev;  // "" for none
    std::string title, title_yomi;
    std::string artist, artist_yomi, artist_betsumei;
    std::vector<OnlineCredit> credits;
    std::string genre1, genre2;
    std::string date, label;
    std::string discotrove;
    std::string cover_file;  // "" for none
    bool cover_compressed = false;
    bool works = false;
    std::vector<OnlineTrack> tracks;
};

struct ListSet {
    std::string idstr, filemd5;
    uint32_t filesize = 0;
};

struct OnlineCatalogue {
    ListSet list_set;
    std::vector<OnlineAlbum> albums;
    std::vector<std::vector<uint32_t>> unmatched;

    std::vector<const OnlineAlbum*> by_toc(const std::vector<uint32_t>& toc) const;
    const OnlineAlbum* by_tui(const std::string& id) const;
    const OnlineAlbum* by_name(const std::string& name) const;
    // The album and track whose audio work has this TUI id (null when none).
    const OnlineAlbum* by_work(const std::string& work_id, const OnlineTrack** track) const;
};

bool load_online_catalogue(const std::string& path, OnlineCatalogue* catalogue, std::string* error);
bool parse_online_catalogue(const std::string& text, OnlineCatalogue* catalogue, std::string* error);

// The TUI id of a track's audio work.
std::string work_id(const OnlineTrack& track);

// Album elements of the answers. `detail` is the query's OUTPUT ("ALBUM/CMI", "ALBUM/SHORT",
// "TRACK" or ""); the short form has titles, TUI and the main artist only, the others the revision
// too.
std::unique_ptr<XmlNode> album_node(const OnlineAlbum& album, const std::string& detail);
// The ALBUM of a content link: readings, external ids (the cover first, with its token, when the
// album has a cover), and per track ORD, reading and the secondary service's track id.
std::unique_ptr<XmlNode> link_album_node(const OnlineAlbum& album, const std::string& cover_id,
                                         const std::string& cover_token);
// The cover's external id (DATASOURCE "mk-content", DATATYPE "cover").
std::unique_ptr<XmlNode> cover_xid_node(const std::string& cover_id, const std::string& cover_token);
// The ALBUM_EXTRA of the extra answer, with a MEDIA_OBJECT reference per track when the album has
// works.
std::unique_ptr<XmlNode> extra_album_node(const OnlineAlbum& album);
// The MEDIA_OBJECT of the audio-work follow-up.
std::unique_ptr<XmlNode> media_object_node(const OnlineAlbum& album, const OnlineTrack& track);

}  // namespace refservice
