// The unit's title data reader: one table of fields per layout, read by a single walker.
#include "testing/title_layouts.h"

#include <initializer_list>

namespace unit_sim {
namespace {

// Each value names one field the walker reads; k_layouts sets which fields a layout has and in
// what order.
enum class Album {
    Empty,
    SecondaryId,
    Title,
    Artist,
    TitleReading,
    ArtistReading,
    Year,
    GenreId,
    GenreCategory,
    GenreDisplay,
    TrackCount,
    TuiId,
    TuiTag,
    CompoundId,
    CompoundIdAgain,
    Image,
};

enum class Track {
    Title,
    Artist,
    TitleReading,
    ArtistReading,
    TuiId,
    TuiTag,
    CompoundId,
    GenreId,
    GenreCategory,
    GenreDisplay,
    SecondaryText,
};

// A block is read as head fields in order, then the track list once per track, with the count
// taken from the head, then the tail.
struct Layout {
    uint32_t import_code;
    std::initializer_list<Album> head;   // up to and including the track count and what follows it
    std::initializer_list<Track> track;  // once per track
    std::initializer_list<Album> tail;   // after the tracks
};

using A = Album;
using T = Track;

// The codes are distinct, so each code selects one layout. Only code 7 has a tail: it repeats the
// head's compound id and ends with a cover image.
const Layout k_layouts[] = {
    {2,
     {A::Empty, A::SecondaryId, A::Title, A::Artist, A::TitleReading, A::ArtistReading, A::Year, A::GenreId,
      A::TrackCount},
     {T::Title, T::Artist, T::TitleReading, T::ArtistReading, T::SecondaryText},
     {}},
    {5,
     {A::Empty, A::SecondaryId, A::Title, A::Artist, A::TitleReading, A::ArtistReading, A::Year, A::GenreId,
      A::TrackCount, A::TuiId, A::TuiTag},
     {T::Title, T::Artist, T::TitleReading, T::ArtistReading, T::TuiId, T::TuiTag, T::SecondaryText},
     {}},
    {7,
     {A::Empty, A::SecondaryId, A::Title, A::Artist, A::TitleReading, A::ArtistReading, A::Year,
      A::GenreCategory, A::GenreDisplay, A::TrackCount, A::CompoundId},
     {T::Title, T::Artist, T::TitleReading, T::ArtistReading, T::GenreCategory, T::GenreDisplay,
      T::CompoundId, T::SecondaryText},
     {A::CompoundIdAgain, A::Image}},
    {257,
     {A::Title, A::TitleReading, A::Artist, A::ArtistReading, A::Year, A::GenreId, A::TrackCount},
     {T::Title, T::TitleReading, T::Artist, T::ArtistReading, T::GenreId, T::CompoundId},
     {}},
};

// A present secondary text is exactly this many bytes; a length of 0 means it is absent.
constexpr uint32_t k_slot_bytes = 258;

// Walks the block; the first field it cannot read ends the walk.
class Walker {
  public:
    // findings is held by reference and must outlive the walker; the walker only appends to it.
    Walker(std::span<const uint8_t> data, std::vector<std::string>& findings)
        : data_(data), findings_(findings) {}

    bool failed() const { return failed_; }
    // at_ never passes data_.size(), because every advance is first checked against left().
    size_t left() const { return data_.size() - at_; }

    // A field is a four-byte big-endian length, then that many bytes. With 16 bytes left and a
    // stated length of 12, the prefix is consumed and 12 > 12 is false, so the bytes are read; had
    // 14 been stated, the walk would fail with "states 14 bytes, 12 remain".
    std::vector<uint8_t> bytes(const char* what) {
        uint32_t n = word(what);
        if (failed_) return {};
        if (n > left()) {
            fail(std::string(what) + " states " + std::to_string(n) + " bytes, " + std::to_string(left()) +
                 " remain");
            return {};
        }
        std::vector<uint8_t> out(data_.begin() + at_, data_.begin() + at_ + n);
        at_ += n;
        return out;
    }

    std::string text(const char* what) {
        std::vector<uint8_t> b = bytes(what);
        return std::string(b.begin(), b.end());
    }

    // A number is a field of length 4 holding a big-endian value; bytes 00 00 00 04 00 00 00 63
    // read 99.
    uint32_t number(const char* what) {
        uint32_t n = word(what);
        if (failed_) return 0;
        if (n != 4) {
            fail(std::string(what) + " has length " + std::to_string(n) + ", not 4");
            return 0;
        }
        return word(what);
    }

    // Four bytes: one to four decimal digits, then zero bytes.
    std::string year() {
        uint32_t n = word("year");
        if (failed_) return {};
        // The length test is needed because the year's bytes are read straight from data_, not
        // through word().
        if (n != 4 || left() < 4) {
            fail(n != 4 ? "year has length " + std::to_string(n) + ", not 4"
                        : std::string("year is cut off"));
            return {};
        }
        // Takes the leading digits and expects only zero bytes after them: "1998" gives "1998",
        // "98" with two zeros gives "98". A bad year adds a finding but does not fail the walk,
        // and the digits found are still returned.
        std::string digits;
        size_t i = 0;
        while (i < 4 && data_[at_ + i] >= '0' && data_[at_ + i] <= '9')
            digits += static_cast<char>(data_[at_ + i++]);
        bool padded = true;
        for (; i < 4; ++i) padded = padded && data_[at_ + i] == 0;
        if (digits.empty() || !padded) findings_.push_back("year field is not digits followed by zero bytes");
        at_ += 4;
        return digits;
    }

    std::optional<std::vector<uint8_t>> slot() {
        // peek() looks at the length without consuming it. A bad length fails here; 0 and short
        // input go on to bytes(), which reads nothing for 0 and reports a cut-off field. Length 0
        // answers nullopt, like a failure.
        uint32_t n = peek();
        if (!failed_ && n != 0 && n != k_slot_bytes) {
            fail("secondary text has length " + std::to_string(n) + ", not 0 or 258");
            return std::nullopt;
        }
        std::vector<uint8_t> b = bytes("secondary text");
        if (failed_ || b.empty()) return std::nullopt;
        return b;
    }

  private:
    // Every read passes through here. After the first failure each later read answers zero or
    // empty without a new finding, so only the first problem is reported.
    uint32_t word(const char* what) {
        if (failed_) return 0;
        if (left() < 4) {
            fail(std::string(what) + " is cut off");
            return 0;
        }
        uint32_t v = peek();
        at_ += 4;
        return v;
    }
    uint32_t peek() const {
        if (failed_ || left() < 4) return 0;
        // Big-endian: the first byte is the most significant.
        return uint32_t{data_[at_]} << 24 | uint32_t{data_[at_ + 1]} << 16 | uint32_t{data_[at_ + 2]} << 8 |
               data_[at_ + 3];
    }
    void fail(const std::string& finding) {
        findings_.push_back(finding);
        failed_ = true;
    }

    std::span<const uint8_t> data_;
    std::vector<std::string>& findings_;
    size_t at_ = 0;
    bool failed_ = false;
};

// Reads one album field; the track count goes to *count.
void read_album(Walker& w, Album field, Titles& t, uint32_t* count, std::vector<std::string>& findings) {
    // clang-format off
    switch (field) {
        // A non-empty leading field is recorded as a finding, but the walk goes on.
        case A::Empty:
            if (!w.text("leading empty field").empty()) findings.push_back("leading field is not empty");
            break;
        case A::SecondaryId: t.secondary_id = w.text("secondary album id"); break;
        case A::Title: t.title = w.text("album title"); break;
        case A::Artist: t.artist = w.text("album artist"); break;
        case A::TitleReading: t.title_reading = w.text("album title reading"); break;
        case A::ArtistReading: t.artist_reading = w.text("album artist reading"); break;
        case A::Year: t.year = w.year(); break;
        case A::GenreId: t.genre_id = w.number("genre id"); break;
        case A::GenreCategory: t.genre_category_id = w.number("genre category id"); break;
        case A::GenreDisplay: t.genre_display = w.text("genre display text"); break;
        // The count goes out through the pointer. Tails also receive it, though no tail lists
        // TrackCount.
        case A::TrackCount: *count = w.number("track count"); break;
        case A::TuiId: t.tui_id = w.text("album TUI id"); break;
        case A::TuiTag: t.tui_tag = w.text("album TUI tag"); break;
        case A::CompoundId: t.compound_id = w.text("album compound id"); break;
        // A failed read answers "", which would differ from compound_id; the failed() test keeps a
        // cut-off field from adding a second finding.
        case A::CompoundIdAgain:
            if (w.text("repeated album compound id") != t.compound_id && !w.failed())
                findings.push_back("repeated album compound id differs from the first");
            break;
        case A::Image: t.image = w.bytes("cover image"); break;
    }
    // clang-format on
}

void read_track(Walker& w, Track field, TrackTitles& t) {
    // clang-format off
    switch (field) {
        case T::Title: t.title = w.text("track title"); break;
        case T::Artist: t.artist = w.text("track artist"); break;
        case T::TitleReading: t.title_reading = w.text("track title reading"); break;
        case T::ArtistReading: t.artist_reading = w.text("track artist reading"); break;
        case T::TuiId: t.tui_id = w.text("track TUI id"); break;
        case T::TuiTag: t.tui_tag = w.text("track TUI tag"); break;
        case T::CompoundId: t.compound_id = w.text("track compound id"); break;
        case T::GenreId: t.genre_id = w.number("track genre id"); break;
        case T::GenreCategory: t.genre_category_id = w.number("track genre category id"); break;
        case T::GenreDisplay: t.genre_display = w.text("track genre display text"); break;
        case T::SecondaryText: t.secondary_text = w.slot(); break;
    }
    // clang-format on
}

}  // namespace

// A missing layout, a count above k_max_title_tracks or a failed walk answers nullopt; the
// findings gathered so far stay in the caller's vector. Leftover bytes are recorded as a finding,
// but the titles are still returned.
std::optional<Titles> decode_titles(uint32_t import_code, std::span<const uint8_t> data,
                                    std::vector<std::string>& findings) {
    const Layout* layout = nullptr;
    for (const Layout& l : k_layouts) {
        // The loop does not stop at a match, so the last entry with the code would win.
        if (l.import_code == import_code) layout = &l;
    }
    if (layout == nullptr) {
        findings.push_back("import format code " + std::to_string(import_code) + " has no title data layout");
        return std::nullopt;
    }
    Titles titles;
    titles.import_code = import_code;
    Walker w(data, findings);
    uint32_t count = 0;
    for (Album field : layout->head) read_album(w, field, titles, &count, findings);
    // Checked before the track loop, so an absurd count never drives it. After a failure, count is
    // left as it was, 0 unless read.
    if (!w.failed() && count > k_max_title_tracks) {
        findings.push_back("track count " + std::to_string(count) + " is above 99");
        return std::nullopt;
    }
    // The loop stops at a failure; a partly read track is still pushed, but the result is dropped
    // below.
    for (uint32_t i = 0; i < count && !w.failed(); ++i) {
        TrackTitles track;
        for (Track field : layout->track) read_track(w, field, track);
        titles.tracks.push_back(std::move(track));
    }
    for (Album field : layout->tail) read_album(w, field, titles, &count, findings);
    if (w.failed()) return std::nullopt;
    if (w.left() > 0) findings.push_back(std::to_string(w.left()) + " bytes after the last title data field");
    return titles;
}

}  // namespace unit_sim
