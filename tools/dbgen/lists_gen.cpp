// Generator of mklists.db and elists.inv (see lists_gen.h).
#include "tools/dbgen/lists_gen.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "kit/runtime/md5.h"

namespace dbgen {

namespace {

constexpr uint32_t kStoreFormat = 0x050C;  // record store type 12, version 5
// Language numbers stored in representations and category entries: 44 marks a Japanese text, 1 an
// English one.
constexpr uint32_t kLanguageJa = 44, kLanguageEn = 1;

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Lines without comments and blank lines; the indent of each line is kept.
std::vector<std::string> lines_of(const std::string& path) {
    // Unlike a plain trim, the line keeps its leading spaces, which load_list_source reads as
    // nesting depth; only a trailing CR is cut.
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The trimmed copy only decides whether the line is blank or a comment.
        const std::string t = trim(line);
        if (!t.empty() && t[0] != '#') out.push_back(line);
    }
    return out;
}

// Decimal only; "4294967295" is the largest accepted value, "4294967296" throws.
uint32_t number(const std::string& text, const std::string& where) {
    if (text.empty() || text.size() > 10) throw std::runtime_error("bad number in " + where);
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw std::runtime_error("bad number in " + where);
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu) throw std::runtime_error("number too large in " + where);
    return static_cast<uint32_t>(v);
}

// "id ja | en": the id, then the two texts.
void split_entry(const std::string& line, const std::string& where, uint32_t* id, std::string* ja,
                 std::string* en) {
    // The id ends at the first space and the Japanese text at the first " | "; the rest is
    // English. Example: "7 a b | c d" gives 7, "a b" and "c d".
    const std::string t = trim(line);
    const size_t space = t.find(' ');
    const size_t bar = t.find(" | ");
    if (space == std::string::npos || bar == std::string::npos || bar < space)
        throw std::runtime_error(where + ": expected 'id Japanese | English': " + t);
    *id = number(t.substr(0, space), where);
    *ja = trim(t.substr(space + 1, bar - space - 1));
    *en = trim(t.substr(bar + 3));
    if (ja->empty() || en->empty()) throw std::runtime_error(where + ": empty text: " + t);
}

// Escapes the five XML special characters; every other byte, UTF-8 sequences included, passes
// unchanged.
std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

Bytes word_key(uint32_t value) {
    Bytes k(4);
    // Example: 0x50001234 becomes 34 12 00 50 on a little-endian host.
    std::memcpy(k.data(), &value, 4);  // kind-3 keys are given in host order
    return k;
}

// Big-endian whatever the host; used for the values of map records.
Bytes be_word(uint32_t value) {
    Bytes b(4);
    put_be32(b, 0, value);
    return b;
}

// A list or map header: six big-endian words and the 36-byte name field.
Bytes header_record(uint32_t w1, uint32_t count, uint32_t levels, const std::string& name) {
    // Zero-filled: words at 0, 4 and 16 are set, those at 8, 12 and 20 stay zero, and the name is
    // cut to 35 bytes so its 36-byte field always ends in a zero byte.
    Bytes b(60, 0);
    put_be32(b, 0, w1);
    put_be32(b, 4, count);
    put_be32(b, 16, levels);
    std::memcpy(b.data() + 24, name.data(), std::min<size_t>(name.size(), 35));
    return b;
}

namespace pb {

// Protocol Buffers varint: seven bits per byte, lowest group first, top bit set on every byte but
// the last. Example: 300 gives AC 02.
void varint(Bytes& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

void field_varint(Bytes& out, uint32_t number, uint64_t value) {
    // The tag is the field number times 8 with wire type 0; field 3 gives tag byte 0x18.
    varint(out, static_cast<uint64_t>(number) << 3);
    varint(out, value);
}

void field_bytes(Bytes& out, uint32_t number, const Bytes& value) {
    // Wire type 2: tag, length varint, then the raw bytes; field 6 gives tag byte 0x32.
    varint(out, static_cast<uint64_t>(number) << 3 | 2);
    varint(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

void field_string(Bytes& out, uint32_t number, const std::string& value) {
    field_bytes(out, number, Bytes(value.begin(), value.end()));
}

}  // namespace pb

// Field 2 holds the text and field 4 the language number as decimal text, such as "44".
Bytes representation(const std::string& text, uint32_t language) {
    Bytes r;
    pb::field_varint(r, 1, 2);  // official
    pb::field_string(r, 2, text);
    pb::field_string(r, 4, std::to_string(language));
    pb::field_varint(r, 5, 1);
    return r;
}

// Each child id is a repeated field 3, the parent goes in field 4 only when non-zero, and field 6
// nests the English then the Japanese representation, each as a repeated field 1.
Bytes elem_base(uint32_t id, uint32_t ordinal, const std::vector<uint32_t>& children, uint32_t parent,
                const std::string& ja, const std::string& en) {
    Bytes b;
    pb::field_varint(b, 1, id);
    pb::field_varint(b, 2, ordinal);
    for (uint32_t c : children) pb::field_varint(b, 3, c);
    if (parent) pb::field_varint(b, 4, parent);
    Bytes reps;
    pb::field_bytes(reps, 1, representation(en, kLanguageEn));
    pb::field_bytes(reps, 1, representation(ja, kLanguageJa));
    pb::field_bytes(b, 6, reps);
    return b;
}

// Only this low byte of a set id reaches a key, as its top 8 bits. Example: 65616 (0x10050) gives
// 0x50.
uint32_t key_byte(uint32_t id) { return id & 0xFF; }

}  // namespace

// Feeds four zero bytes, then the text with its terminating zero, through mk_md5_op and keeps
// digest bytes 1 to 3 as a 24-bit value, so it fits below a set's key byte.
uint32_t category_text_key(const std::string& text) {
    mk_md5_ctx c;
    const uint8_t zeros[4] = {0, 0, 0, 0};
    mk_md5_op(MK_MD5_INIT, &c, nullptr, 0);
    mk_md5_op(MK_MD5_UPDATE, &c, zeros, 4);
    mk_md5_op(MK_MD5_UPDATE, &c, text.c_str(), static_cast<uint32_t>(text.size() + 1));
    mk_md5_op(MK_MD5_FINISH, &c, nullptr, 0);
    return static_cast<uint32_t>(c.digest[1]) << 16 | static_cast<uint32_t>(c.digest[2]) << 8 | c.digest[3];
}

ListSource load_list_source(const std::string& data_dir) {
    ListSource s;
    const std::string dir = data_dir + "/lists/";

    std::map<uint32_t, size_t> by_id;
    // open[level] holds the id of the last entry seen at that level; slot 0 stays unused.
    std::vector<uint32_t> open(4, 0);  // the last entry seen at each level
    for (const std::string& line : lines_of(dir + "genres.txt")) {
        const size_t indent = line.find_first_not_of(' ');
        // Two spaces per level: indents 0, 2 and 4 give levels 1, 2 and 3; 3 or 6 spaces throw.
        if (indent % 2 != 0 || indent / 2 > 2) throw std::runtime_error("genres.txt: bad indent: " + line);
        GenreNode n;
        split_entry(line, "genres.txt", &n.id, &n.ja, &n.en);
        n.level = static_cast<uint32_t>(indent / 2 + 1);
        if (n.level > 1) {
            n.parent = open[n.level - 1];
            if (!n.parent) throw std::runtime_error("genres.txt: entry without parent: " + line);
            // The child joins its parent before the id checks below; a bad id still throws,
            // failing the whole load.
            s.hierarchy[by_id[n.parent]].children.push_back(n.id);
        }
        // Ids must fit the 24 bits below a key byte, and an id of 0 would share the key of the
        // set's header record.
        if (n.id == 0 || n.id > 0xFFFFFF || by_id.count(n.id))
            throw std::runtime_error("genres.txt: bad or repeated id");
        open[n.level] = n.id;
        // Clearing deeper slots makes an entry that skips a level fail. Example: a line indented 4
        // right after a top-level line finds open[2] at 0.
        for (uint32_t l = n.level + 1; l < open.size(); ++l) open[l] = 0;
        // by_id maps an id to its index in hierarchy, which stays valid since entries are only
        // appended.
        by_id[n.id] = s.hierarchy.size();
        s.hierarchy.push_back(n);
    }

    for (const std::string& line : lines_of(dir + "genre_v1.txt")) {
        // Example: in "5 a | b -> 1234" the text before " -> " is split as an entry and 1234 is
        // the V2 id.
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            throw std::runtime_error("genre_v1.txt: expected '-> V2 id': " + line);
        V1Genre g;
        split_entry(line.substr(0, arrow), "genre_v1.txt", &g.id, &g.ja, &g.en);
        g.v2 = number(trim(line.substr(arrow + 4)), "genre_v1.txt");
        // A V1 genre maps to a micro genre, which the display map knows only for the finest level.
        const auto target = by_id.find(g.v2 - kMicroGenreBase);
        if (g.v2 <= kMicroGenreBase || target == by_id.end() || s.hierarchy[target->second].level != 3)
            throw std::runtime_error("genre_v1.txt: V2 id without a third-level display entry: " + line);
        if (g.id == 0 || g.id > 0xFFFFFF ||
            std::any_of(s.v1.begin(), s.v1.end(), [&](const V1Genre& v) { return v.id == g.id; }))
            throw std::runtime_error("genre_v1.txt: bad or repeated id: " + line);
        s.v1.push_back(g);
    }

    for (const std::string& line : lines_of(dir + "description.txt")) {
        std::istringstream f(trim(line));
        std::string what;
        f >> what;
        // The kinds are language, hierarchy, describe (added to the latest hierarchy), list and
        // map; selectors write "-" for an id of 0.
        if (what == "language") {
            Language l;
            f >> l.ext_id >> l.id;
            std::string rest;
            std::getline(f, rest);
            rest = trim(rest);
            // Example: "language en 1 default English" gives ext_id "en", id "1", is_default true
            // and name "English".
            if (rest.rfind("default ", 0) == 0) l.is_default = true, rest = trim(rest.substr(8));
            l.name = rest;
            if (l.ext_id.empty() || l.id.empty() || l.name.empty())
                throw std::runtime_error("description.txt: bad language");
            s.languages.push_back(l);
        } else if (what == "hierarchy") {
            Hierarchy h;
            std::string flag;
            f >> h.list_id >> flag;
            h.is_default = flag == "default";
            s.hierarchies.push_back(h);
        } else if (what == "describe") {
            if (s.hierarchies.empty()) throw std::runtime_error("description.txt: describe before hierarchy");
            std::string ext, text;
            f >> ext;
            std::getline(f, text);
            s.hierarchies.back().descriptions.push_back({ext, trim(text)});
        } else if (what == "list" || what == "map") {
            Selector sel;
            std::string list_id, map_id;
            f >> sel.name >> sel.ident >> list_id >> map_id;
            // map_id is the fourth field, so an empty one means the line has fewer than four.
            if (map_id.empty()) throw std::runtime_error("description.txt: short selector: " + line);
            sel.list_id = list_id == "-" ? 0 : number(list_id, "description.txt");
            sel.map_id = map_id == "-" ? 0 : number(map_id, "description.txt");
            (what == "list" ? s.list_selectors : s.map_selectors).push_back(sel);
        } else {
            throw std::runtime_error("description.txt: unknown line: " + line);
        }
    }

    for (const std::string& line : lines_of(dir + "inventory.txt")) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) throw std::runtime_error("inventory.txt: line without '='");
        const std::string name = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        // A later cds_id overwrites an earlier one; va names accumulate in file order.
        if (name == "cds_id")
            s.cds_id = value;
        else if (name == "va")
            s.various_artists.push_back(value);
        else
            throw std::runtime_error("inventory.txt: unknown name " + name);
    }
    // Checked after the loop, so a missing cds_id also fails here.
    if (s.cds_id.size() != 16 || s.cds_id.find_first_not_of("0123456789ABCDEF") != std::string::npos)
        throw std::runtime_error("inventory.txt: cds_id must be 16 upper-case hexadecimal digits");
    return s;
}

// One XML text with no whitespace between elements; text values are escaped, numbers written in
// decimal.
std::string list_description_xml(const ListSource& s) {
    std::ostringstream x;
    x << "<LIST_DESCRIPTION>";
    x << "<LIST_SELECTOR_TABLE>";
    for (const Selector& sel : s.list_selectors) {
        x << "<LIST_SET LIST_TYPE=\"" << xml_escape(sel.name) << "\"><SELECTOR_VALUE LIST_IDENT=\""
          << xml_escape(sel.ident) << "\" DEFAULT=\"Y\" LIST_ID=\"" << sel.list_id << "\"";
        // A list selector leaves out MAP_ID when it is 0; a map selector leaves out LIST_ID when 0
        // but always writes MAP_ID.
        if (sel.map_id) x << " MAP_ID=\"" << sel.map_id << "\"";
        x << "></SELECTOR_VALUE></LIST_SET>";
    }
    x << "</LIST_SELECTOR_TABLE><MAP_SELECTOR_TABLE>";
    for (const Selector& sel : s.map_selectors) {
        x << "<MAP_SET MAP_NAME=\"" << xml_escape(sel.name) << "\"><SELECTOR_VALUE LIST_IDENT=\""
          << xml_escape(sel.ident) << "\" DEFAULT=\"Y\"";
        if (sel.list_id) x << " LIST_ID=\"" << sel.list_id << "\"";
        x << " MAP_ID=\"" << sel.map_id << "\"></SELECTOR_VALUE></MAP_SET>";
    }
    x << "</MAP_SELECTOR_TABLE><HIERARCHIES>";
    for (const Hierarchy& h : s.hierarchies) {
        x << "<HIERARCHY LIST_ID=\"" << xml_escape(h.list_id) << "\""
          << (h.is_default ? " DEFAULT=\"TRUE\"" : "") << ">";
        for (const auto& d : h.descriptions)
            x << "<LANGUAGE EXT_ID=\"" << xml_escape(d.first) << "\"><DESCRIPTION>" << xml_escape(d.second)
              << "</DESCRIPTION></LANGUAGE>";
        x << "</HIERARCHY>";
    }
    x << "</HIERARCHIES><LANGUAGES>";
    for (const Language& l : s.languages)
        x << "<LANGUAGE EXT_ID=\"" << xml_escape(l.ext_id) << "\" ID=\"" << xml_escape(l.id) << "\""
          << (l.is_default ? " DEFAULT=\"TRUE\"" : "") << ">" << xml_escape(l.name) << "</LANGUAGE>";
    x << "</LANGUAGES></LIST_DESCRIPTION>";
    return x.str();
}

Bytes build_list_database(const ListSource& s, const DataHeader& header) {
    // Only the low byte of each id reaches a key. Sets left out of the description still get
    // their records under the shipped ids, as a damaged description would leave them.
    auto list_id = [&](const std::string& name, uint32_t shipped) {
        for (const Selector& sel : s.list_selectors)
            if (sel.name == name) return sel.list_id;
        return shipped;
    };
    auto map_id = [&](const std::string& name, uint32_t shipped) {
        for (const Selector& sel : s.map_selectors)
            if (sel.name == name) return sel.map_id;
        return shipped;
    };
    // Selector ids found by name replace the shipped ones. Example: 65616 gives 0x50, so genre
    // 0x1234 is keyed 0x50001234.
    const uint32_t hier = key_byte(list_id("GenreDisplayHierarchy", 65616));
    const uint32_t genre = key_byte(list_id("Genre", 65557));
    const uint32_t v1_map = key_byte(map_id("ZZZGEN_V1_TO_V2_MUSIC_GENRE_MAP", 8454167));
    const uint32_t display_map = key_byte(map_id("ZZZPLAYLIST_MICRO_TO_GENRE_DISPLAY_MAP", 8912978));
    const uint32_t category_map = key_byte(map_id("ZZZGEN_GENRE_DISPLAY_TO_CATEGORY_ID_MAP", 8912977));

    std::vector<Record> records;
    // Every record has two key slots, one per index; only the slot given by index is filled, the
    // other stays empty.
    auto add = [&](uint32_t index, uint32_t key, Bytes data) {
        Record r;
        r.keys.resize(2);
        r.keys[index] = word_key(key);
        r.data = std::move(data);
        records.push_back(std::move(r));
    };

    // levels becomes the deepest level present; only entries at that depth enter the display map.
    uint32_t levels = 0, micro_count = 0;
    for (const GenreNode& n : s.hierarchy) levels = std::max(levels, n.level);
    uint32_t ordinal = 0;
    for (const GenreNode& n : s.hierarchy) {
        Bytes m;
        // Ordinals count from 1 in file order.
        pb::field_bytes(m, 1, elem_base(n.id, ++ordinal, n.children, n.parent, n.ja, n.en));
        pb::field_varint(m, 2, n.id);
        pb::field_varint(m, 3, n.level);
        add(0, hier << 24 | n.id, m);
        if (n.level == levels) {
            // Keyed by kMicroGenreBase plus the id, the same sum genre_v1.txt V2 ids must match;
            // the value is the display id as a big-endian word.
            add(1, display_map << 24 | (kMicroGenreBase + n.id), be_word(n.id));
            ++micro_count;
        }
    }
    // Set header records take the key whose low 24 bits are zero, which no element shares since
    // ids are never 0.
    add(0, hier << 24,
        header_record(1, static_cast<uint32_t>(s.hierarchy.size()), levels, "GenreDisplayHierarchy"));
    add(1, display_map << 24, header_record(0, micro_count, 0, "ZZZPLAYLIST_MICRO_TO_GENRE_DISPLAY_MAP"));

    ordinal = 0;
    for (const V1Genre& g : s.v1) {
        // V1 genres have no children or parent; their map value is the V2 id.
        add(0, genre << 24 | g.id, elem_base(g.id, ++ordinal, {}, 0, g.ja, g.en));
        add(1, v1_map << 24 | g.id, be_word(g.v2));
    }
    add(0, genre << 24, header_record(1, static_cast<uint32_t>(s.v1.size()), 1, "Genre"));
    add(1, v1_map << 24,
        header_record(0, static_cast<uint32_t>(s.v1.size()), 0, "ZZZGEN_V1_TO_V2_MUSIC_GENRE_MAP"));

    // One category entry per display text and level; a text shared by both languages lists both.
    // Texts whose keys collide (the same text at two levels, or an MD5 collision) share one key.
    uint32_t categories = 0;
    // Example: ja "Jazz" and en "Jazz" give one entry listing 44 and 1; different texts give two
    // entries.
    for (const GenreNode& n : s.hierarchy) {
        std::vector<std::pair<std::string, std::vector<uint32_t>>> texts;
        texts.push_back({n.ja, {kLanguageJa}});
        if (n.en == n.ja)
            texts[0].second.push_back(kLanguageEn);
        else
            texts.push_back({n.en, {kLanguageEn}});
        for (const auto& t : texts) {
            Bytes m;
            pb::field_varint(m, 1, n.level);
            pb::field_varint(m, 2, kCategoryBase + n.id);
            pb::field_string(m, 3, t.first);
            for (uint32_t l : t.second) pb::field_varint(m, 4, l);
            add(1, category_map << 24 | category_text_key(t.first), m);
            ++categories;
        }
    }
    add(1, category_map << 24, header_record(0, categories, 0, "ZZZGEN_GENRE_DISPLAY_TO_CATEGORY_ID_MAP"));

    // The user blob: the data-file header, then the LIST chunk directly behind it.
    const std::string xml = list_description_xml(s);
    // The header's word at offset 8 gives where the chunk starts, and the blob is resized to it
    // with zero bytes.
    Bytes blob = build_data_header(header);
    const uint32_t chunk_at = get32(blob, 8, true);
    blob.resize(chunk_at, 0);
    Bytes chunk(8);
    put_be32(chunk, 0, 0x4C495354u);
    // The chunk head is a tag word and the XML's byte length, both big-endian; the XML follows
    // without a terminator.
    put_be32(chunk, 4, static_cast<uint32_t>(xml.size()));
    blob.insert(blob.end(), chunk.begin(), chunk.end());
    blob.insert(blob.end(), xml.begin(), xml.end());

    MkdbOptions o;
    o.big_endian = true;
    o.format_word = kStoreFormat;
    // Two indexes, matching the two key slots of each record.
    o.indexes = {IndexSpec{3, 5, 0, 0}, IndexSpec{3, 5, 0, 0}};
    o.page_size = 256;
    o.list_unit = 32;
    o.granule = 32;
    o.has_blob = true;
    o.blob = blob;
    MkdbLayout layout;
    // build_mkdb fills layout, and seal needs its blob_offset, so sealing must follow the build.
    Bytes image = build_mkdb(o, records, &layout);
    seal(image, layout.blob_offset);
    return image;
}

Bytes build_list_inventory(const ListSource& s, const DataHeader& header) {
    // LFS_ID and LEVEL come from the passed header; cds_id is written without escaping, and
    // load_list_source allows only hex digits in it.
    std::ostringstream x;
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<INVENTORY VERSION=\"2\">"
      << "<LIST_FILE_MODE VALUE=\"SINGLE\"></LIST_FILE_MODE>"
      << "<LFS><CDS_ID>" << s.cds_id << "</CDS_ID><LFS_ID>" << header.set_id << "</LFS_ID><REVISION><LEVEL>"
      << header.level << "</LEVEL></REVISION></LFS><VA>";
    for (const std::string& name : s.various_artists) x << "<REP>" << xml_escape(name) << "</REP>";
    x << "</VA></INVENTORY>\n";
    const std::string body = x.str();
    // The XML, with its declaration and trailing newline, becomes the body of a data file under
    // the given header.
    return build_data_file(header, Bytes(body.begin(), body.end()));
}

}  // namespace dbgen
