// Query builders: the exact element shapes of each kind of REQUEST, the failures that leave the
// document untouched, and the bounds of the TOC text.
#include "kit/online/query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "kit/online/tests/online_util.h"
#include "kit/runtime/mem.h"

namespace {

using online_test::Tree;
using online_test::write;

// One row per builder call. The lambda builds into a fresh REQUESTS document, and the single
// REQUEST it adds is written and compared with the expected text.
struct ShapeCase {
    const char* name;
    std::function<mk_error(mk_xml_elem* doc)> build;
    const char* expected;  // the REQUEST as written, or null when the builder must refuse
};

const uint32_t kTitle1[] = {0, 1500, 90000};
const uint32_t kTitle2[] = {42};
// In the expected text, the second title's values 4 and 7 appear as ORIGINALCOUNT and TITLE_NUM on
// its OFFSETS, while the first title's 0 and 1 add no attribute.
const mk_dvd_title kTitles[] = {{3, kTitle1, "29.97", 0, 1}, {1, kTitle2, "25", 4, 7}};
// A layer whose second value is 0 is left out, and LAYER_NUM is the 1-based place: {1,1} gives
// LAYER_NUM "1" with 1, {9,0} nothing, {2,1} LAYER_NUM "3" with 2.
const mk_dvd_layer kLayers[] = {{1, 1}, {9, 0}, {2, 1}};
const uint8_t kLabel[] = {'D', 'V', 'D', 0xFF};
char kSource[] = "discotrove", kIdstr[] = "DT-9";
mk_xid kXid{kIdstr, nullptr, kSource, nullptr, nullptr};
mk_xid* kXidItems[] = {&kXid};
const mk_xid_array kXids{1, kXidItems};

// A full TOC with both titles, rate, one angle, a stated count of 5, region, media, TV system,
// label and three layers; the cases change fields from here.
mk_dvd_toc dvd_toc(const char* type) {
    mk_dvd_toc toc{};
    toc.titles = kTitles;
    toc.title_count = 2;
    toc.rate = "48000";
    toc.type = type;
    toc.angles = 1;
    toc.stated_title_count = 5;
    toc.tv_system = "NTSC";
    toc.region_code = "2";
    toc.media_type = "DVD-ROM";
    toc.volume_label = kLabel;
    toc.volume_label_length = sizeof kLabel;
    toc.layers = kLayers;
    toc.layer_count = 3;
    return toc;
}

// A TOC lookup defaults to LIMIT 25; the single flag turns this into LIMIT 1 with PARTIAL_RESULT
// 0, and a null output leaves OUTPUT off.
const ShapeCase kShapes[] = {
    {"toc", [](mk_xml_elem* d) { return mk_request_lookup_toc(d, "1", "150 2000", "ALBUM/CMI", 0, nullptr); },
     "<REQUEST CMD=\"LOOKUP\" IDENT=\"1\" TYPE=\"ALBUM\" INPUT=\"TOC\" "
     "OUTPUT=\"ALBUM/CMI\"><TOC><OFFSETS>150 "
     "2000</OFFSETS></TOC><OPTION><PARAMETER>LIMIT</PARAMETER><VALUE>25</VALUE></OPTION></REQUEST>"},
    {"toc single", [](mk_xml_elem* d) { return mk_request_lookup_toc(d, "1", "150", nullptr, 1, nullptr); },
     "<REQUEST CMD=\"LOOKUP\" IDENT=\"1\" TYPE=\"ALBUM\" INPUT=\"TOC\"><TOC><OFFSETS>150</OFFSETS></TOC>"
     "<OPTION><PARAMETER>LIMIT</PARAMETER><VALUE>1</VALUE></OPTION><OPTION><PARAMETER>PARTIAL_RESULT</"
     "PARAMETER>"
     "<VALUE>0</VALUE></OPTION></REQUEST>"},
    {"tui media",
     [](mk_xml_elem* d) {
         // The TUI lookup writes ID and TAG; the next row, with an empty tag, is refused.
         return mk_request_lookup_tui(d, "0", "MEDIA", "W1", "T1", "MEDIA_OBJECT", nullptr);
     },
     "<REQUEST CMD=\"LOOKUP\" IDENT=\"0\" TYPE=\"MEDIA\" INPUT=\"TUI_ID\" "
     "OUTPUT=\"MEDIA_OBJECT\"><TUI><ID>W1</ID>"
     "<TAG>T1</TAG></TUI></REQUEST>"},
    {"tui without tag",
     [](mk_xml_elem* d) { return mk_request_lookup_tui(d, "1", "ALBUM", "W1", "", nullptr, nullptr); },
     nullptr},
    {"chained", [](mk_xml_elem* d) { return mk_request_lookup_chained(d, "2", "1", nullptr); },
     "<REQUEST CMD=\"LOOKUP\" IDENT=\"2\" TYPE=\"ALBUM\" INPUT=\"CHAINED\" "
     "OUTPUT=\"ALBUM/MERGE/CMI\"><OPTION>"
     "<PARAMETER>ALLOW_MULTIPLE</PARAMETER><VALUE>1</VALUE></OPTION><INPUT_LOCATOR><INPUT_TYPE>TUI_ID</"
     "INPUT_TYPE>"
     "<IDENT>1</IDENT></INPUT_LOCATOR></REQUEST>"},
    {"popularity by tui",
     [](mk_xml_elem* d) { return mk_request_popularity(d, "2", "ALBUM", "A1", "B1", "1", nullptr); },
     "<REQUEST CMD=\"POPULARITY\" IDENT=\"2\" INPUT=\"TUI_ID\" "
     "OUTPUT=\"ALBUM\"><TUI><ID>A1</ID><TAG>B1</TAG></TUI>"
     "</REQUEST>"},
    {"popularity chained",
     [](mk_xml_elem* d) { return mk_request_popularity(d, "3", "TRACK", nullptr, nullptr, "2", nullptr); },
     "<REQUEST CMD=\"POPULARITY\" IDENT=\"3\" INPUT=\"CHAINED\" "
     "OUTPUT=\"TRACK\"><INPUT_LOCATOR><INPUT_TYPE>TUI_ID"
     "</INPUT_TYPE><IDENT>2</IDENT></INPUT_LOCATOR></REQUEST>"},
    {"popularity without input",
     [](mk_xml_elem* d) {
         // Neither a TUI id and tag nor a chained IDENT gives the request no input, so it is
         // refused.
         return mk_request_popularity(d, "3", "ALBUM", nullptr, nullptr, nullptr, nullptr);
     },
     nullptr},
    {"link with source",
     [](mk_xml_elem* d) {
         // A LINK request writes ALLOW_MULTIPLE as Y, while the chained lookup above writes 1.
         return mk_request_link(d, "linklookup7", "DVDCASECONTENT", nullptr, "A1", "B1", nullptr,
                                "mk-content", "cover", 1, nullptr);
     },
     "<REQUEST CMD=\"LINK\" IDENT=\"linklookup7\" TYPE=\"DVDCASECONTENT\" "
     "INPUT=\"TUI_ID\"><TUI><ID>A1</ID><TAG>B1"
     "</TAG></TUI><DATASOURCE>mk-content</DATASOURCE><DATATYPE>cover</"
     "DATATYPE><OPTION><PARAMETER>ALLOW_MULTIPLE"
     "</PARAMETER><VALUE>Y</VALUE></OPTION></REQUEST>"},
    {"extra chained",
     [](mk_xml_elem* d) {
         // The chained IDENT "1" becomes an INPUT_LOCATOR of INPUT_TYPE TUI_ID.
         return mk_request_extra(d, "3", "DVD_SET", "DVD_SET", nullptr, nullptr, "1", 1, nullptr);
     },
     "<REQUEST CMD=\"EXTRA\" IDENT=\"3\" TYPE=\"DVD_SET\" INPUT=\"CHAINED\" "
     "OUTPUT=\"DVD_SET\"><INPUT_LOCATOR>"
     "<INPUT_TYPE>TUI_ID</INPUT_TYPE><IDENT>1</IDENT></INPUT_LOCATOR><OPTION><PARAMETER>ALLOW_MULTIPLE</"
     "PARAMETER>"
     "<VALUE>Y</VALUE></OPTION></REQUEST>"},
    {"list", [](mk_xml_elem* d) { return mk_request_list_item(d, "3", "LISTFILESET", 4294967295u, nullptr); },
     "<REQUEST CMD=\"LIST\" IDENT=\"3\" TYPE=\"LISTFILESET\"><ITEM_ID>4294967295</ITEM_ID></REQUEST>"},
    {"list without ident",
     [](mk_xml_elem* d) { return mk_request_list_item(d, "", "LISTFILESET", 1, nullptr); }, nullptr},
    {"mui", [](mk_xml_elem* d) { return mk_request_lookup_mui(d, "1", "M9", "D8", "TRACK", nullptr); },
     "<REQUEST CMD=\"LOOKUP\" IDENT=\"1\" TYPE=\"ALBUM\" INPUT=\"MUI_ID\" "
     "OUTPUT=\"TRACK\"><MUI_ID>M9</MUI_ID>"
     "<MEDIA_ID>D8</MEDIA_ID></REQUEST>"},
    {"fingerprint",
     [](mk_xml_elem* d) {
         // The algorithm text splits at the double quote: "Acme\"2.1" gives ALGORITHM_NAME Acme
         // and ALGORITHM_VERSION 2.1.
         return mk_request_lookup_fingerprint(d, "1", "QUJD", "Acme\"2.1", nullptr, 0, nullptr);
     },
     "<REQUEST CMD=\"LOOKUP\" IDENT=\"1\" TYPE=\"ALBUM\" "
     "INPUT=\"FINGERPRINT\"><FINGERPRINT><ALGORITHM_NAME>Acme"
     "</ALGORITHM_NAME><ALGORITHM_VERSION>2.1</ALGORITHM_VERSION><DATA>QUJD</DATA></"
     "FINGERPRINT><OPTION><PARAMETER>"
     "LIMIT</PARAMETER><VALUE>25</VALUE></OPTION></REQUEST>"},
    {"fingerprint Philips single",
     [](mk_xml_elem* d) {
         // Both names beginning with Philips add MULTI_PARTIAL_ONLY; with the single flag the
         // limit is 1 and PARTIAL_RESULT 0 follows.
         return mk_request_lookup_fingerprint(d, "1", "QUJD", "Philips\"1", nullptr, 1, nullptr);
     },
     "<REQUEST CMD=\"LOOKUP\" IDENT=\"1\" TYPE=\"ALBUM\" "
     "INPUT=\"FINGERPRINT\"><FINGERPRINT><ALGORITHM_NAME>Philips"
     "</ALGORITHM_NAME><ALGORITHM_VERSION>1</ALGORITHM_VERSION><DATA>QUJD</DATA></"
     "FINGERPRINT><OPTION><PARAMETER>"
     "MULTI_PARTIAL_ONLY</PARAMETER><VALUE>1</VALUE></OPTION><OPTION><PARAMETER>LIMIT</PARAMETER><VALUE>1</"
     "VALUE>"
     "</OPTION><OPTION><PARAMETER>PARTIAL_RESULT</PARAMETER><VALUE>0</VALUE></OPTION></REQUEST>"},
    {"fingerprint Philips limit",
     [](mk_xml_elem* d) {
         // Without the single flag, "Philips X" gets LIMIT 10 rather than the 25 of the Acme case.
         return mk_request_lookup_fingerprint(d, "1", "QUJD", "Philips X\"1", nullptr, 0, nullptr);
     },
     "<REQUEST CMD=\"LOOKUP\" IDENT=\"1\" TYPE=\"ALBUM\" "
     "INPUT=\"FINGERPRINT\"><FINGERPRINT><ALGORITHM_NAME>Philips "
     "X</ALGORITHM_NAME><ALGORITHM_VERSION>1</ALGORITHM_VERSION><DATA>QUJD</DATA></"
     "FINGERPRINT><OPTION><PARAMETER>"
     "MULTI_PARTIAL_ONLY</PARAMETER><VALUE>1</VALUE></OPTION><OPTION><PARAMETER>LIMIT</PARAMETER><VALUE>10</"
     "VALUE>"
     "</OPTION></REQUEST>"},
    {"fingerprint without separator",
     [](mk_xml_elem* d) {
         // Without a double quote there is no version, so the builder refuses.
         return mk_request_lookup_fingerprint(d, "1", "QUJD", "Acme 2.1", nullptr, 0, nullptr);
     },
     nullptr},
    {"fingerprint name too long",
     [](mk_xml_elem* d) {
         // A name of 256 characters is refused.
         const std::string algorithm = std::string(256, 'n') + "\"1";
         return mk_request_lookup_fingerprint(d, "1", "QUJD", algorithm.c_str(), nullptr, 0, nullptr);
     },
     nullptr},
    {"dvd toc",
     [](mk_xml_elem* d) {
         // Flag 1 with type "1": TYPE="angles" from the one angle, the rate 48000 as FPS on each
         // OFFSETS, and OUTPUT DVD_SET/DISC.
         const mk_dvd_toc toc = dvd_toc("1");
         return mk_request_lookup_dvd_toc(d, "1", &toc, 1, nullptr);
     },
     "<REQUEST CMD=\"LOOKUP\" IDENT=\"1\" TYPE=\"DVD\" INPUT=\"TOC\" OUTPUT=\"DVD_SET/DISC\"><TOC "
     "TYPE=\"angles\" "
     "ORIGINALCOUNT=\"5\"><OFFSETS ORD=\"1\" FPS=\"48000\">0 1500 90000</OFFSETS><OFFSETS ORD=\"2\" "
     "TITLE_NUM=\"7\" "
     "FPS=\"48000\" "
     "ORIGINALCOUNT=\"4\">42</OFFSETS></TOC><OPTION><PARAMETER>AGGRESSIVE_MATCHING</PARAMETER><VALUE>"
     "1</VALUE></OPTION><REGION_CODE>2</REGION_CODE><MEDIA_TYPE ID=\"DVD-ROM\"></MEDIA_TYPE><TV_SYSTEM>NTSC"
     "</TV_SYSTEM><BOOK_TYPE LAYER_NUM=\"1\">1</BOOK_TYPE><BOOK_TYPE LAYER_NUM=\"3\">2</BOOK_TYPE><VOL_LABEL>"
     "RFZE/w==</VOL_LABEL></REQUEST>"},
    {"dvd toc of type 3",
     [](mk_xml_elem* d) {
         // Type "3" with flag 0 and nothing optional: one OFFSETS with SAMPLE_RATE 48000 and FPS
         // 29.97, ORIGINALCOUNT 2, OUTPUT DVD_SET, and the external id written as XID.
         mk_dvd_toc toc = dvd_toc("3");
         toc.angles = 0;
         toc.stated_title_count = 2;
         toc.title_count = 1;
         toc.layer_count = 0;
         toc.volume_label = nullptr;
         toc.region_code = toc.media_type = toc.tv_system = nullptr;
         toc.xids = &kXids;
         return mk_request_lookup_dvd_toc(d, "1", &toc, 0, nullptr);
     },
     "<REQUEST CMD=\"LOOKUP\" IDENT=\"1\" TYPE=\"DVD\" INPUT=\"TOC\" OUTPUT=\"DVD_SET\"><TOC "
     "ORIGINALCOUNT=\"2\">"
     "<OFFSETS ORD=\"1\" SAMPLE_RATE=\"48000\" FPS=\"29.97\">0 1500 90000</OFFSETS></TOC><OPTION><PARAMETER>"
     "AGGRESSIVE_MATCHING</PARAMETER><VALUE>1</VALUE></OPTION><XID "
     "DATASOURCE=\"discotrove\"><IDSTR>DT-9</IDSTR>"
     "</XID></REQUEST>"},
    {"dvd tui", [](mk_xml_elem* d) { return mk_request_lookup_dvd_tui(d, "1", "V1", "V2", 0, nullptr); },
     "<REQUEST CMD=\"LOOKUP\" IDENT=\"1\" TYPE=\"DVD\" INPUT=\"TUI_ID\" "
     "OUTPUT=\"DVD_SET\"><TUI><ID>V1</ID><TAG>V2"
     "</TAG></TUI></REQUEST>"},
};

// A refusal must return MK_ERR_PROTOCOL_BAD_ARG and add nothing; a success must add exactly one
// REQUEST.
TEST(QueryBuilders, ShapeOfEveryKind) {
    for (const ShapeCase& c : kShapes) {
        SCOPED_TRACE(c.name);
        Tree doc(mk_xml_elem_create("REQUESTS", nullptr));
        const mk_error e = c.build(doc.get());
        if (c.expected == nullptr) {
            EXPECT_EQ(e, MK_ERR_PROTOCOL_BAD_ARG);
            EXPECT_EQ(doc.get()->first_child, nullptr) << "a refused query leaves the document as it was";
            continue;
        }
        ASSERT_EQ(e, MK_OK);
        ASSERT_NE(doc.get()->first_child, nullptr);
        EXPECT_EQ(doc.get()->first_child->next_sibling, nullptr);
        EXPECT_EQ(write(doc.get()->first_child), c.expected);
    }
}

TEST(QueryBuilders, HandOutWithoutDocumentAndDvdTocElement) {
    mk_xml_elem* request = nullptr;
    // With no document, the REQUEST is handed out through the last argument and the caller owns
    // it, here through Tree.
    ASSERT_EQ(mk_request_lookup_toc(nullptr, "1", "150", nullptr, 0, &request), MK_OK);
    Tree owned(request);
    EXPECT_EQ(std::string(mk_xml_elem_get_attr(request, "INPUT")), "TOC");

    const mk_dvd_toc toc = dvd_toc("1");
    mk_xml_elem* element = nullptr;
    // The TOC element alone: its two children are the OFFSETS of the two titles.
    ASSERT_EQ(mk_dvd_toc_to_xml(&toc, &element), MK_OK);
    Tree element_owner(element);
    EXPECT_EQ(std::string(mk_xml_elem_name(element)), "TOC");
    EXPECT_EQ(mk_xml_elem_child_count(element), 2u);

    mk_dvd_toc broken = toc;
    broken.titles = nullptr;
    // The element builder refuses a copy without titles.
    EXPECT_EQ(mk_dvd_toc_to_xml(&broken, &element), MK_ERR_PROTOCOL_BAD_ARG);
}

TEST(TocText, FitsOrIsCutTerminated) {
    mk_toc toc{};
    // Three offsets, the last the largest 32-bit value; the full text of 20 characters needs 21
    // bytes with its terminator.
    toc.count = 3;
    toc.offsets[0] = 150;
    toc.offsets[1] = 23456;
    toc.offsets[2] = 4294967295u;
    // "150 23456 4294967295" is 20 characters.
    struct {
        size_t size;
        int32_t result;
        const char* text;
    } const cases[] = {
        {64, 0, "150 23456 4294967295"},
        {21, 0, "150 23456 4294967295"},
        {20, -1, "150 23456 "},
        {10, -1, "150 "},
        {4, -1, ""},
        {1, -1, ""},
    };
    // The buffer is filled with 'x' first, so a missing terminator shows in the compared text.
    // Whole numbers are cut off with everything after them, and the call returns -1: size 20 holds
    // 19 characters, so "150 23456 " stays; size 10 keeps "150 "; size 4 keeps "".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        char buffer[64];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(mk_toc_to_text(&toc, buffer, c.size), c.result);
        EXPECT_EQ(std::string(buffer), c.text);
        EXPECT_LT(std::strlen(buffer), c.size);
    }

    char buffer[16] = "x";
    toc.count = 0;
    // No offsets give an empty text and 0.
    EXPECT_EQ(mk_toc_to_text(&toc, buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), "");
    toc.count = 101;  // more than the record holds
    EXPECT_EQ(mk_toc_to_text(&toc, buffer, sizeof buffer), -1);
    EXPECT_EQ(std::string(buffer), "");
    // A null TOC and a zero size are both refused with -1.
    EXPECT_EQ(mk_toc_to_text(nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(mk_toc_to_text(&toc, buffer, 0), -1);
}

}  // namespace
