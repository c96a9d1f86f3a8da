// The profile file (Wovi.ini): an INI file read and written with the semantics of the system's profile
// functions.
//
// Section and key names compare without regard to ASCII letter case; a missing key gives the caller's
// default; an integer that is not a number reads as 0; values are trimmed and lose one pair of enclosing
// quotes. A write changes only the line of its key (or adds the key at the end of its section, or the
// section at the end of the file) and keeps every other line as it was. The file is replaced as a whole:
// a temporary file in the same folder is written, flushed and renamed over it, with mode 0600.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The lines of one INI text and the lookups on them.
class IniDocument {
  public:
    static IniDocument Parse(std::string_view text);
    std::string Serialize() const;

    std::optional<std::string> Find(std::string_view section, std::string_view key) const;
    // Sets a key's value; false (nothing changed) for names or values that would not stay one line.
    bool Set(std::string_view section, std::string_view key, std::string_view value);

  private:
    struct Line {
        std::string text;
        std::string end;  // the line's own terminator, kept as it was
    };
    void Insert(size_t at, std::string text);
    std::vector<Line> lines_;
    std::string newline_ = "\n";  // terminator of added lines
    bool bom_ = false;
};

// Integer reading of a profile value: optional sign and leading decimal digits; anything else, and a
// number outside the 32-bit range, reads as 0.
int32_t ParseProfileInt(std::string_view value);

class IniFile {
  public:
    explicit IniFile(std::string path) : path_(std::move(path)) {}
    const std::string& Path() const { return path_; }

    int32_t GetInt(std::string_view section, std::string_view key, int32_t fallback) const;
    std::string GetString(std::string_view section, std::string_view key, std::string_view fallback) const;
    bool WriteInt(std::string_view section, std::string_view key, int32_t value);
    bool WriteString(std::string_view section, std::string_view key, std::string_view value);

  private:
    IniDocument Load() const;
    std::string path_;
};

// Replaces path with the bytes through the temporary file path + ".tmp" (flushed, mode 0600).
bool ReplaceFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace platform
