// Comparisons of names that ignore ASCII letter case only, as the system's controls, file dialogs and
// profile files compare them; bytes of other scripts compare as they are. Header-only.
#pragma once

#include <algorithm>
#include <string_view>

#include "kit/runtime/str.h"

constexpr char mk_ascii_fold(char c) { return mk_ascii_lower(c); }

constexpr bool mk_ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (mk_ascii_fold(a[i]) != mk_ascii_fold(b[i])) return false;
    return true;
}

constexpr bool mk_ascii_istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && mk_ascii_iequal(s.substr(0, prefix.size()), prefix);
}

// Byte order after folding, for sorted lists.
constexpr bool mk_ascii_iless(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(mk_ascii_fold(x)) < static_cast<unsigned char>(mk_ascii_fold(y));
    });
}
