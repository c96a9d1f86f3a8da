// The online catalogue: every album's answers read with the kit's readers, its ids validate, its
// genres are ours (or deliberately not), its covers are whole images, and malformed catalogues
// are refused with the line named.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "kit/online/album.h"
#include "kit/online/compound_id.h"
#include "kit/online/reader.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/xml.h"
#include "refservice/online_catalogue.h"
#include "refservice/tests/online_client_util.h"
#include "testing/tempdir.h"

namespace {

using fixture::read_file;

// Writes the refservice node to text and parses it back with the kit's parser, so each check reads
// exactly the bytes the service would send. The caller owns the returned tree and frees it with
// mk_xml_elem_free. A parse failure is reported through EXPECT and does not stop the test.
mk_xml_elem* kit_tree(const refservice::XmlNode& node) {
    mk_xml_elem* tree = nullptr;
    EXPECT_EQ(mk_xml_parse(refservice::xml_write(node).c_str(), &tree), MK_OK);
    return tree;
}

// The width and height of a whole JPEG (SOI ... SOFn ... EOI) or GIF (header ... trailer); 0 when
// the bytes are not one.
std::pair<int, int> image_size(const std::string& b) {
    // Reads each byte as unsigned, so a marker such as 0xFF compares correctly whatever the
    // signedness of char.
    const auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
    // A GIF must be longer than 13 bytes, start with either signature and end in the trailer byte
    // 0x3B. Its width and height are little-endian at offsets 6 and 8, so the bytes 0x40 0x01 give
    // 320.
    if (b.size() > 13 && (b.compare(0, 6, "GIF89a") == 0 || b.compare(0, 6, "GIF87a") == 0) &&
        u(b.size() - 1) == 0x3B)
        return {u(6) | u(7) << 8, u(8) | u(9) << 8};
    // A JPEG must start with SOI (FF D8) and end with EOI (FF D9). Anything else does not count as
    // a whole image.
    if (b.size() < 4 || u(0) != 0xFF || u(1) != 0xD8 || u(b.size() - 2) != 0xFF || u(b.size() - 1) != 0xD9)
        return {0, 0};
    // Walks the segments after SOI while each one starts with 0xFF and at least ten bytes remain.
    // Ten bytes are enough to read a frame header's size fields at i+5 to i+8.
    for (size_t i = 2; i + 9 < b.size() && u(i) == 0xFF;) {
        const int marker = u(i + 1);
        // SOF0, SOF1 and SOF2 carry the frame size big-endian: height at i+5 and width at i+7. The
        // pair is returned width first.
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2)
            return {u(i + 7) << 8 | u(i + 8), u(i + 5) << 8 | u(i + 6)};
        // Skips the marker's two bytes plus the segment length, which counts its own two length
        // bytes. A segment at offset 2 with length 16 moves i to 20.
        i += 2 + (u(i + 2) << 8 | u(i + 3));
    }
    // Reached when the segments run out, or a byte is not a marker, before any frame header is
    // found.
    return {0, 0};
}

class Catalogue : public ::testing::Test {
  protected:
    // mk_mem_init runs before the catalogue is loaded. The ASSERT stops the test, with the
    // loader's error text, when the file does not load.
    void SetUp() override {
        mk_mem_init();
        std::string error;
        ASSERT_TRUE(refservice::load_online_catalogue(
            refservice_test::source_dir() + "/data/refservice/online.catalogue", &catalogue, &error))
            << error;
    }
    refservice::OnlineCatalogue catalogue;
};

// Writes each album in both detail forms and reads it back with the kit's album reader, checking
// it against the catalogue. It then builds and validates the album's compound ids.
TEST_F(Catalogue, EveryAlbumReadsWithTheKitsReaders) {
    for (const auto& album : catalogue.albums) {
        SCOPED_TRACE(album.name);
        for (const char* detail : {"ALBUM/CMI", "ALBUM/SHORT"}) {
            mk_xml_elem* tree = kit_tree(*refservice::album_node(album, detail));
            mk_album* read = nullptr;
            ASSERT_EQ(mk_album_read(tree, nullptr, &read), MK_OK) << detail;
            const char* title = nullptr;
            EXPECT_EQ(mk_album_get_title_display(read, &title), MK_OK);
            EXPECT_EQ(std::string(title), album.title);
            // The revision level reaches the album; the short form carries none.
            const bool full = std::string(detail) == "ALBUM/CMI";
            // Only ALBUM/CMI is expected to carry the revision level. A null revision_level reads
            // as "", so both forms compare as strings.
            EXPECT_EQ(read->revision_level != nullptr ? std::string(read->revision_level) : "",
                      full ? album.rev : "");
            if (full) {
                uint32_t tracks = 0;
                mk_album_get_track_count(read, &tracks);
                EXPECT_EQ(tracks, album.tracks.size());
                // The link answer completes the album with its external ids and readings.
                mk_xml_elem* link = kit_tree(*refservice::link_album_node(album, "cover-1", "T1"));
                EXPECT_EQ(mk_album_read_link_extra(link, read), MK_OK);
                const char* source = nullptr;
                EXPECT_EQ(mk_album_get_source_id(read, "discotrove", nullptr, &source), MK_OK);
                EXPECT_EQ(source != nullptr ? std::string(source) : "", album.discotrove);
                mk_xml_elem_free(link);
                // The extra answer with its audio works merges into it.
                mk_xml_elem answer{};
                // answer is a RESPONSE element on the stack. Its children are the extra node and,
                // for albums with works, one media object node per track. They are chained by
                // always holding a pointer to the last next_sibling.
                mk_xml_elem* extra = kit_tree(*refservice::extra_album_node(album));
                answer.name = const_cast<char*>("RESPONSE");
                answer.first_child = extra;
                mk_xml_elem** last = &extra->next_sibling;
                if (album.works) {
                    for (const auto& track : album.tracks) {
                        *last = kit_tree(*refservice::media_object_node(album, track));
                        last = &(*last)->next_sibling;
                    }
                }
                mk_work_list* works = nullptr;
                if (album.works) {
                    // The work list is read only when the album has works; otherwise works stays
                    // null when passed to mk_album_read_any.
                    ASSERT_EQ(mk_work_list_read(&answer, &works), MK_OK);
                }
                EXPECT_EQ(mk_album_read_any(&answer, &works, read), MK_OK);
                mk_work_list_free(&works);
                // Each child is cut from the chain before it is freed. answer itself lives on the
                // stack and is never passed to mk_xml_elem_free.
                for (mk_xml_elem* e = answer.first_child; e != nullptr;) {
                    mk_xml_elem* next = e->next_sibling;
                    e->next_sibling = nullptr;
                    mk_xml_elem_free(e);
                    e = next;
                }
            }
            mk_album_free(&read);
            mk_xml_elem_free(tree);
        }
        // The album's compound id uses index 0, and each track the index after its position: the
        // third track (i = 2) is built with 3.
        char* id = nullptr;
        EXPECT_EQ(mk_compound_id_build(0, album.tui_id.c_str(), album.tui_tag.c_str(), &id), MK_OK);
        EXPECT_TRUE(mk_compound_id_validate(id));
        mk_mem_free(id);
        for (size_t i = 0; i < album.tracks.size(); ++i) {
            EXPECT_EQ(mk_compound_id_build(static_cast<int32_t>(i + 1), album.tracks[i].tui_id.c_str(),
                                           album.tracks[i].tui_tag.c_str(), &id),
                      MK_OK);
            EXPECT_TRUE(mk_compound_id_validate(id));
            mk_mem_free(id);
        }
    }
}

// What the catalogue must hold for the client's cases, and that its genres are ours.
TEST_F(Catalogue, HoldsTheCasesAndOurGenres) {
    // single's table of contents matches exactly one album and three-a's matches three, the counts
    // the client tests' lookups rely on.
    const auto* single = catalogue.by_name("single");
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(catalogue.by_toc(single->toc).size(), 1u);
    EXPECT_FALSE(single->title_yomi.empty());
    EXPECT_EQ(catalogue.by_toc(catalogue.by_name("three-a")->toc).size(), 3u);
    // A table of contents holds one offset more than there are tracks. So 99 tracks give 100
    // offsets, just as "toc 150 300" below gives one track.
    EXPECT_EQ(catalogue.by_name("long")->tracks.size(), 99u);
    EXPECT_EQ(catalogue.by_name("long")->toc.size(), 100u);
    // Every album but one states its revision level.
    size_t without_rev = 0;
    for (const auto& album : catalogue.albums) without_rev += album.rev.empty() ? 1 : 0;
    EXPECT_EQ(without_rev, 1u);
    EXPECT_TRUE(catalogue.by_name("three-c")->rev.empty());
    // There is exactly one unmatched table of contents, and it must match no album.
    ASSERT_EQ(catalogue.unmatched.size(), 1u);
    EXPECT_TRUE(catalogue.by_toc(catalogue.unmatched[0]).empty());

    // The list set is our generated inventory's.
    const std::string inventory = read_file(refservice_test::source_dir() + "/data/lists/inventory.txt");
    // The list set's id must appear as a whole "cds_id = ..." line of the inventory, newline
    // included.
    EXPECT_NE(inventory.find("cds_id = " + catalogue.list_set.idstr + "\n"), std::string::npos);

    // V1 ids of our Genre list, V2 ids of our hierarchy's third level; "unknown-genre" has neither.
    std::set<std::string> v1, v2;
    std::istringstream v1_lines(read_file(refservice_test::source_dir() + "/data/lists/genre_v1.txt"));
    // A V1 id is the text before the first space of each line that is neither empty nor a comment.
    // A line without a space gives its whole text.
    for (std::string line; std::getline(v1_lines, line);)
        if (!line.empty() && line[0] != '#') v1.insert(line.substr(0, line.find(' ')));
    // Third-level V2 lines are those indented by exactly four spaces. Their number is offset by
    // 100000, so "    37 x" gives "100037".
    std::istringstream v2_lines(read_file(refservice_test::source_dir() + "/data/lists/genres.txt"));
    for (std::string line; std::getline(v2_lines, line);)
        if (line.rfind("    ", 0) == 0 && line[4] != ' ')
            v2.insert(std::to_string(100000 + std::stoi(line.substr(4, line.find(' ', 4) - 4))));
    for (const auto& album : catalogue.albums) {
        SCOPED_TRACE(album.name);
        // The genres of the unknown-genre album must be missing from both sets and all other
        // albums' genres present. An empty genre is not checked.
        const bool ours = album.name != "unknown-genre";
        if (!album.genre1.empty()) {
            EXPECT_EQ(v1.count(album.genre1) == 1, ours);
        }
        if (!album.genre2.empty()) {
            EXPECT_EQ(v2.count(album.genre2) == 1, ours);
        }
    }
}

TEST_F(Catalogue, CoversAreWholeImagesAndOneIsLargerThanTheBuffer) {
    size_t covers = 0;
    for (const auto& album : catalogue.albums) {
        if (album.cover_file.empty()) continue;
        SCOPED_TRACE(album.cover_file);
        ++covers;
        const std::string bytes = read_file(refservice_test::covers_dir() + "/" + album.cover_file);
        const auto [width, height] = image_size(bytes);
        EXPECT_GT(width, 0);
        EXPECT_GT(height, 0);
        if (album.name == "long") {
            // The long album's cover must exceed 102400 bytes, the buffer the test's name refers
            // to.
            EXPECT_GT(bytes.size(), 102400u);
        }
    }
    // At least four albums have a cover, and nocover has none.
    EXPECT_GE(covers, 4u);
    EXPECT_TRUE(catalogue.by_name("nocover")->cover_file.empty());
}

TEST(CatalogueText, MalformedLinesAreRefusedByNumber) {
    const std::string head = "listset ABC 0123456789ABCDEF0123456789ABCDEF 10\n";
    const std::string album = "album a\ntoc 150 300\ntui 1 A\ntitle T\ngenre1 3\ntrack 2 B One\n";
    struct Case {
        std::string text;
        const char* says;
    } cases[] = {
        {head + album, ""},
        {head + "album a\ntoc 150 300\ntui 1 ab9\nrev 12\ntitle T\ngenre1 3\ntrack 2 B One\n", ""},
        {"toc 150 300\n" + head, "line 1: 'toc' before"},
        {head + "album a\ntoc 150 150\n", "line 3: a table of contents"},
        {head + "album a\ntui a 1\n", "line 3: tui takes"},
        {head + "album a\ntui 1 A-1\n", "line 3: tui takes"},
        {head + album + "rev 3\nrev 4\n", "line 9: rev takes"},
        {head + album + "rev 2a\n", "line 8: rev takes"},
        {head + album + album, "albums need unique names"},
        {head + "album a\ntoc 150 300\ntui 1 A\ntitle T\ntrack 2 B One\n", "needs a genre"},
        {head + album + "cover ../x.jpg\n", "cover takes"},
        {head + album + "unmatched 150 300\n", "unmatched table of contents matches"},
        {head + album + "colour red\n", "unknown directive"},
    };
    for (const auto& c : cases) {
        refservice::OnlineCatalogue catalogue;
        std::string error;
        const bool ok = refservice::parse_online_catalogue(c.text, &catalogue, &error);
        EXPECT_EQ(ok, std::string(c.says).empty()) << c.text;
        if (!ok) {
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
        }
    }
}

}  // namespace
