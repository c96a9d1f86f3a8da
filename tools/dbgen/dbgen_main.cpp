// sonorak-dbgen: writes the shipped database files from the source data in data/.
//
//   sonorak-dbgen <data folder> <output folder> [file ...]
//
// Without file names every file of the table below is written. Each file is produced by one
// generator function from its own source data; all of them carry the revision of
// data/mtdb/revision.conf (stamp, set id, revision level, owner word) so that the database set
// finds one revision.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/dbgen/lists_gen.h"
#include "tools/dbgen/mkdb_writer.h"

namespace {

using dbgen::Bytes;

// header_for copies all four values into each output's data header, so every file written in one
// run carries the same revision.
struct Revision {
    std::string stamp;
    uint32_t set_id = 0;
    uint32_t level = 0;
    uint32_t owner = 0;
};

// Strips spaces, tabs, CR and LF at both ends; an all-blank line gives an empty string. Example: "
// a b\r" gives "a b".
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Source lines without comments and blank lines.
std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        // Lines are trimmed before the '#' test, so indented comments are dropped too and kept
        // lines lose their indent.
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    }
    return lines;
}

// Decimal, or hexadecimal after a 0x or 0X prefix; what only names the value in error messages.
uint32_t parse_number(const std::string& text, const std::string& what) {
    int base = 10;
    std::string digits = text;
    // The prefix needs a digit after it: "0x" alone stays decimal and then fails on the 'x'.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
    }
    // With at most 10 digits and the check in the loop, v never passes 0xFFFFFFFF before being
    // tested, so the 64-bit arithmetic cannot overflow.
    if (digits.empty() || digits.size() > 10) throw std::runtime_error("bad number for " + what);
    uint64_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            throw std::runtime_error("bad number for " + what);
        // Example: "0x1F" gives 1 * 16 + 15 = 31; "4294967296" passes the length check but goes
        // over 0xFFFFFFFF on its last digit and throws.
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (v > 0xFFFFFFFFu) throw std::runtime_error("number too large for " + what);
    }
    return static_cast<uint32_t>(v);
}

// Each pair of hex digits, in either case, becomes one byte, high nibble first: "0a1B" gives 0x0A
// 0x1B; an empty text gives no bytes.
Bytes parse_hex(const std::string& text, const std::string& where) {
    if (text.size() % 2 != 0) throw std::runtime_error("odd hex length in " + where);
    Bytes out;
    auto nibble = [&](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
        if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
        throw std::runtime_error("bad hex digit in " + where);
    };
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return out;
}

Revision read_revision(const std::string& data_dir) {
    Revision r;
    // One flag per name, in the order stamp, set_id, level, owner; a name given twice keeps its
    // last value.
    bool seen[4] = {};
    for (const std::string& line : read_lines(data_dir + "/mtdb/revision.conf")) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) throw std::runtime_error("revision.conf: line without '='");
        std::string name = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        if (name == "stamp")
            r.stamp = value, seen[0] = true;
        else if (name == "set_id")
            r.set_id = parse_number(value, name), seen[1] = true;
        else if (name == "level")
            r.level = parse_number(value, name), seen[2] = true;
        else if (name == "owner")
            r.owner = parse_number(value, name), seen[3] = true;
        else
            throw std::runtime_error("revision.conf: unknown name " + name);
    }
    // All four names must appear; the error does not say which one is missing.
    for (bool s : seen)
        if (!s) throw std::runtime_error("revision.conf: a value is missing");
    if (r.stamp.size() > 31) throw std::runtime_error("revision.conf: stamp longer than 31 characters");
    return r;
}

// Only the type differs between the headers of the outputs.
dbgen::DataHeader header_for(const Revision& rev, uint32_t type) {
    dbgen::DataHeader h;
    h.type = type;
    h.owner = rev.owner;
    h.stamp = rev.stamp;
    h.set_id = rev.set_id;
    h.level = rev.level;
    return h;
}

// mtdb.cgx: the core data index. One index compared bytewise whose key values hash the
// 16-character key text; the user blob holds the data-file header of type 29.
Bytes make_core_index(const std::string& data_dir, const Revision& rev) {
    // Each source line becomes one record with a single key, the 16 key characters as they stand,
    // and its hex data; file order is kept.
    std::vector<dbgen::Record> records;
    for (const std::string& line : read_lines(data_dir + "/mtdb/core_index.txt")) {
        std::istringstream fields(line);
        std::string key, data, extra;
        fields >> key >> data;
        // fields >> extra succeeding means a third field, which is rejected like a wrong key
        // length or missing data.
        if (key.size() != 16 || data.empty() || (fields >> extra))
            throw std::runtime_error("core_index.txt: each line is a 16-character key and hex data");
        dbgen::Record r;
        r.keys.push_back(Bytes(key.begin(), key.end()));
        r.data = parse_hex(data, "core_index.txt");
        records.push_back(std::move(r));
    }
    dbgen::MkdbOptions o;
    o.big_endian = true;
    o.format_word = 1;
    o.indexes = {dbgen::IndexSpec{0, 1, 0, 0}};
    o.page_size = 512;
    o.list_unit = 32;
    o.granule = 32;
    return dbgen::build_mkdb_with_header(o, header_for(rev, 29), records);
}

// mtdb.cgm: the core data file. Header of type 28, the body header {1, 0}, then the data.
Bytes make_core_data(const std::string& data_dir, const Revision& rev) {
    // The body starts with big-endian words 1 and 0; each data line's bytes are appended in file
    // order.
    Bytes body(8, 0);
    dbgen::put_be32(body, 0, 1);
    dbgen::put_be32(body, 4, 0);
    for (const std::string& line : read_lines(data_dir + "/mtdb/core_data.txt")) {
        Bytes b = parse_hex(line, "core_data.txt");
        body.insert(body.end(), b.begin(), b.end());
    }
    return dbgen::build_data_file(header_for(rev, 28), body);
}

struct Output {
    const char* name;
    std::function<Bytes(const std::string&, const Revision&)> make;
};

// Built on first use; its order is the order in which files are written, and its names are the
// only ones main accepts.
const std::vector<Output>& outputs() {
    static const std::vector<Output> table = {
        {"mtdb.cgx", make_core_index},
        {"mtdb.cgm", make_core_data},
        {"mklists.db",
         [](const std::string& d, const Revision& r) {
             // Each list output loads the list source itself, so writing both reads data/lists
             // twice.
             return dbgen::build_list_database(dbgen::load_list_source(d), header_for(r, 13));
         }},
        {"elists.inv",
         [](const std::string& d, const Revision& r) {
             return dbgen::build_list_inventory(dbgen::load_list_source(d), header_for(r, 20));
         }},
    };
    return table;
}

}  // namespace

int main(int argc, char** argv) {
    // Too few arguments give the usage text and exit code 2; failures after this point exit with
    // 1.
    if (argc < 3) {
        std::fprintf(stderr, "usage: sonorak-dbgen <data folder> <output folder> [file ...]\n");
        return 2;
    }
    const std::string data_dir = argv[1], out_dir = argv[2];
    // The requested file names; empty when only the two folders are given.
    std::vector<std::string> wanted(argv + 3, argv + argc);
    try {
        // The revision is read first, and every requested name is checked before anything is
        // generated, so a bad revision.conf or an unknown name stops the run with nothing written.
        const Revision rev = read_revision(data_dir);
        for (const std::string& w : wanted) {
            bool known = false;
            for (const Output& o : outputs()) known = known || w == o.name;
            if (!known) throw std::runtime_error("unknown output " + w);
        }
        for (const Output& o : outputs()) {
            // A name requested twice is still written once, since the loop walks the table and not
            // the request.
            if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), o.name) == wanted.end()) continue;
            const Bytes image = o.make(data_dir, rev);
            const std::string path = out_dir + "/" + o.name;
            // A failure stops the run at this output; files already written stay on disk.
            if (!dbgen::write_file(path, image)) throw std::runtime_error("cannot write " + path);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sonorak-dbgen: %s\n", e.what());
        return 1;
    }
    return 0;
}
