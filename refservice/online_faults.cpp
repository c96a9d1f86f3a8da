// The reference music-recognition service's fault script: read once into rules of kind, occurrence
// and fault, and drawn query by query. The tables below hold the only texts of the kinds and
// faults; the answers test the enum values (refservice/online_reply.cpp and the conversations).
#include "refservice/online_faults.h"

#include <fstream>
#include <sstream>

namespace refservice {

namespace {

// Pairs each QueryKind with the word a script line starts with; parse and query_kind_name both
// search k_kinds in order.
struct KindName {
    QueryKind kind;
    const char* name;
};

// One entry for each of the nine QueryKind values. parse compares the first word exactly, so "toc"
// or "Toc" is an unknown kind.
const KindName k_kinds[] = {
    {QueryKind::key_agreement, "KA"}, {QueryKind::register_user, "REGISTER"},
    {QueryKind::hello, "HELLO"},      {QueryKind::toc, "TOC"},
    {QueryKind::tui, "TUI"},          {QueryKind::link, "LINK"},
    {QueryKind::extra, "EXTRA"},      {QueryKind::list, "LIST"},
    {QueryKind::content, "CONTENT"},
};

// Pairs a Fault with its script name; the table is the only source for fault_name,
// changes_one_response and the fault names parse accepts.
struct FaultName {
    Fault fault;
    const char* name;
    bool one_response;  // changes the RESPONSE of its query only
};

// Every Fault except none has exactly one entry, and no two names repeat, so a script name maps to
// at most one fault. The flag is true for the seven faults from hello_50006 to item_no_size only.
const FaultName k_faults[] = {
    {Fault::ka_no_key, "ka-no-key", false},
    {Fault::mkep_key, "mkep-key", false},
    {Fault::mkep_compression, "mkep-compression", false},
    {Fault::other_key, "other-key", false},
    {Fault::http_404, "http-404", false},
    {Fault::http_500, "http-500", false},
    {Fault::no_protocol, "no-protocol", false},
    {Fault::no_colon, "no-colon", false},
    {Fault::bare_lf, "bare-lf", false},
    {Fault::close, "close", false},
    {Fault::stall, "stall", false},
    {Fault::reset, "reset", false},
    {Fault::bad_tag, "bad-tag", false},
    {Fault::bad_zip, "bad-zip", false},
    {Fault::error_root, "error-root", false},
    {Fault::redirect, "redirect", false},
    {Fault::rotate, "rotate", false},
    {Fault::hello_50006, "hello-50006", true},
    {Fault::register_no_user, "register-no-user", true},
    {Fault::register_no_tag, "register-no-tag", true},
    {Fault::scope_request, "scope-request", true},
    {Fault::code_50005, "code-50005", true},
    {Fault::list_code, "list-code", true},
    {Fault::item_no_size, "item-no-size", true},
    {Fault::empty, "empty", false},
    {Fault::bad_envelope, "bad-envelope", false},
    {Fault::oversize, "oversize", false},
    {Fault::cut, "cut", false},
    {Fault::huge_length, "huge-length", false},
    {Fault::huge_body, "huge-body", false},
};

// Linear search that returns nullptr for Fault::none, since none has no entry; fault_name turns
// that into "" and changes_one_response into false.
const FaultName* find_fault(Fault fault) {
    for (const auto& f : k_faults)
        if (f.fault == fault) return &f;
    return nullptr;
}

// Accepts plain decimal digits only, with no sign or blanks. The nine-character cap keeps v below
// 10^9, so it cannot overflow uint32_t. Zero and values above limit fail, and *out is untouched on
// failure. For example, "0007" with limit 60000 gives 7; "0" fails, and "1000001" fails against
// 1000000.
bool number(const std::string& s, uint32_t limit, uint32_t* out) {
    if (s.empty() || s.size() > 9) return false;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v == 0 || v > limit) return false;
    *out = v;
    return true;
}

}  // namespace

const char* query_kind_name(QueryKind kind) {
    for (const auto& k : k_kinds)
        if (k.kind == kind) return k.name;
    return "";
}

const char* fault_name(Fault fault) {
    const FaultName* f = find_fault(fault);
    return f != nullptr ? f->name : "";
}

bool changes_one_response(Fault fault) {
    const FaultName* f = find_fault(fault);
    return f != nullptr && f->one_response;
}

// Clears the rules and the per-kind counters first, so a new script restarts counting at 1. It
// stops at the first bad line with a message, and rules_ then still holds the rules of the lines
// before it. A '#' starts a comment only as the first word; after the fields it is read as
// milliseconds and rejected.
bool FaultScript::parse(const std::string& text, std::string* error) {
    rules_.clear();
    seen_ = {};
    std::istringstream lines(text);
    std::string line;
    size_t line_number = 0;
    while (std::getline(lines, line)) {
        ++line_number;
        std::istringstream words(line);
        std::string kind, occurrence, name, ms, extra;
        // A blank line yields no word, so kind[0] is only read from a non-empty word.
        if (!(words >> kind) || kind[0] == '#') continue;
        // Lines are counted from 1, including blank and comment lines, so the number matches the
        // file.
        const std::string where = "fault script line " + std::to_string(line_number) + ": ";
        if (!(words >> occurrence >> name)) {
            *error = where + "a fault is <kind> <occurrence> <fault> [<milliseconds>]";
            return false;
        }
        Rule rule;
        const KindName* known_kind = nullptr;
        for (const auto& k : k_kinds)
            if (kind == k.name) known_kind = &k;
        if (known_kind == nullptr) {
            *error = where + "unknown kind " + kind;
            return false;
        }
        rule.kind = known_kind->kind;
        // "*" leaves occurrence at 0, which next reads as every query of the kind; otherwise 1 to
        // 1000000.
        if (occurrence != "*" && !number(occurrence, 1000000, &rule.occurrence)) {
            *error = where + "the occurrence is a number from 1 or '*'";
            return false;
        }
        // hit.fault starts as Fault::none and stays none when no name matches, which is the test
        // below.
        for (const auto& f : k_faults)
            if (name == f.name) rule.hit.fault = f.fault;
        if (rule.hit.fault == Fault::none) {
            *error = where + "unknown fault " + name;
            return false;
        }
        // An optional fourth word must be 1 to 60000, and a fifth word is an error. Without it,
        // milliseconds stays 0. For example, "TOC 2 stall 500" gives kind toc, occurrence 2,
        // stall, 500.
        if (words >> ms) {
            uint32_t value = 0;
            if (!number(ms, 60000, &value) || (words >> extra)) {
                *error = where + "milliseconds are 1 to 60000";
                return false;
            }
            rule.hit.milliseconds = static_cast<int>(value);
        }
        // Rules keep script order, and next returns the first match, so an earlier line wins over
        // a later "*".
        rules_.push_back(rule);
    }
    return true;
}

// Reads the whole file before parsing. If the file cannot be opened, parse never runs and the
// earlier rules and counts stay as they were.
bool FaultScript::load(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the fault script " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    return parse(text.str(), error);
}

// Every call counts, even when no rule matches; the zeroed counter makes the first query of a kind
// number 1. With "TOC 2 http-404" above "TOC * close", TOC query 1 gets close, query 2 gets
// http-404 and query 3 gets close. With no match the result is Fault::none with 0 milliseconds.
FaultHit FaultScript::next(QueryKind kind) {
    const uint32_t n = ++seen_[static_cast<size_t>(kind)];
    for (const auto& rule : rules_) {
        if (rule.kind == kind && (rule.occurrence == 0 || rule.occurrence == n)) return rule.hit;
    }
    return {};
}

}  // namespace refservice
