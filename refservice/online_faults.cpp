// The reference music-recognition service's fault script.
#include "refservice/online_faults.h"

#include <fstream>
#include <set>
#include <sstream>

namespace refservice {

namespace {

const std::set<std::string> k_kinds = {"KA", "REGISTER", "HELLO", "TOC", "TUI", "LINK", "EXTRA", "LIST", "CONTENT"};

const std::set<std::string> k_faults = {
    "ka-no-key",   "mkep-key",         "mkep-compression", "other-key",     "http-404",      "http-500",
    "no-protocol", "no-colon",         "bare-lf",          "close",         "stall",         "reset",
    "bad-tag",     "bad-zip",          "error-root",       "redirect",      "rotate",        "hello-50006",
    "register-no-user", "register-no-tag", "scope-request", "code-50005",   "list-code",     "item-no-size",
    "empty",       "bad-envelope",     "oversize",         "cut"};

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

bool FaultScript::parse(const std::string& text, std::string* error) {
    faults_.clear();
    seen_.clear();
    std::istringstream lines(text);
    std::string line;
    size_t line_number = 0;
    while (std::getline(lines, line)) {
        ++line_number;
        std::istringstream words(line);
        Fault fault;
        std::string occurrence, ms, extra;
        if (!(words >> fault.kind) || fault.kind[0] == '#') continue;
        const std::string where = "fault script line " + std::to_string(line_number) + ": ";
        if (!(words >> occurrence >> fault.name)) {
            *error = where + "a fault is <kind> <occurrence> <fault> [<milliseconds>]";
            return false;
        }
        if (k_kinds.count(fault.kind) == 0) {
            *error = where + "unknown kind " + fault.kind;
            return false;
        }
        if (occurrence != "*" && !number(occurrence, 1000000, &fault.occurrence)) {
            *error = where + "the occurrence is a number from 1 or '*'";
            return false;
        }
        if (k_faults.count(fault.name) == 0) {
            *error = where + "unknown fault " + fault.name;
            return false;
        }
        if (words >> ms) {
            uint32_t value = 0;
            if (!number(ms, 60000, &value) || (words >> extra)) {
                *error = where + "milliseconds are 1 to 60000";
                return false;
            }
            fault.milliseconds = static_cast<int>(value);
        }
        faults_.push_back(fault);
    }
    return true;
}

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

std::string FaultScript::next(const std::string& kind, int* milliseconds) {
    const uint32_t n = ++seen_[kind];
    for (const auto& fault : faults_) {
        if (fault.kind == kind && (fault.occurrence == 0 || fault.occurrence == n)) {
            if (milliseconds != nullptr) *milliseconds = fault.milliseconds;
            return fault.name;
        }
    }
    return "";
}

}  // namespace refservice
