/*
 * Tests the compound id text through three calls: build turns a number, id and tag into text,
 * parse splits text back into id and tag, and validate accepts or rejects a text. The parse and
 * build helpers wrap the C calls so each test compares std::string values, and every buffer the
 * kit hands out is released with mk_mem_free. Cases cover a known round trip, the builder's
 * argument and length limits, and a table of malformed texts that both parse and validate must
 * reject. A last case has lower-case tags that parse but do not validate.
 */
#include "kit/online/compound_id.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/runtime/mem.h"

namespace {

// Result of one parse: the error code, plus copies of id and tag that are filled only when the
// code is MK_OK.
struct Parsed {
    mk_error code = 0;
    std::string id, tag;
};

// Copies the outputs into std::string before freeing them, so callers never hold kit memory.
Parsed parse(const char* text) {
    char* id = nullptr;
    char* tag = nullptr;
    Parsed p;
    p.code = mk_compound_id_parse(text, &id, &tag);
    if (p.code == MK_OK) {
        p.id = id;
        p.tag = tag;
    } else {
        // A failing parse must hand out nothing, so both outputs are expected to stay null.
        EXPECT_EQ(id, nullptr);
        EXPECT_EQ(tag, nullptr);
    }
    mk_mem_free(id);
    mk_mem_free(tag);
    return p;
}

// Returns an empty string when the call left the output null, so callers that must tell a failure
// from a result pass code and check it.
std::string build(int32_t number, const char* id, const char* tag, mk_error* code = nullptr) {
    char* text = nullptr;
    mk_error e = mk_compound_id_build(number, id, tag, &text);
    if (code != nullptr) *code = e;
    std::string s = text != nullptr ? text : "";
    mk_mem_free(text);
    return s;
}

TEST(CompoundId, BuildsTheKnownTextAndReadsItBack) {
    const std::string text = build(1, "12345678", "ABCDEF");
    // The exact expected text pins the builder's format, and the same text must also validate and
    // parse back to the inputs.
    EXPECT_EQ(text, "31Z1X1O1R12345678V2RABCDEFL3S9P4");
    EXPECT_TRUE(mk_compound_id_validate(text.c_str()));
    const Parsed p = parse(text.c_str());
    ASSERT_EQ(p.code, MK_OK);
    EXPECT_EQ(p.id, "12345678");
    EXPECT_EQ(p.tag, "ABCDEF");
    // The album form (number 0) and a "CD3" text without the number field name the same TUI.
    EXPECT_EQ(build(0, "12345678", "ABCDEF"), "31Z1X0O1R12345678V2RABCDEFL3S9P4");
    const Parsed cd3 = parse("3CD3O1R12345678V2RABCDEFL3S9P4");
    EXPECT_EQ(cd3.code, MK_OK);
    EXPECT_EQ(cd3.id, "12345678");
    EXPECT_EQ(cd3.tag, "ABCDEF");
}

TEST(CompoundId, BuilderBounds) {
    mk_error code = 0;
    // An empty id fails with BAD_ARG, and the helper turns the null output into "".
    EXPECT_EQ(build(1, "", "T", &code), "");
    EXPECT_EQ(code, MK_ERR_CID_BAD_ARG);
    build(1, "1", nullptr, &code);
    EXPECT_EQ(code, MK_ERR_CID_BAD_ARG);
    // A null output pointer is rejected before anything is built.
    EXPECT_EQ(mk_compound_id_build(1, "1", "2", nullptr), MK_ERR_CID_BAD_ARG);

    // 58 and 59 characters sit on either side of the single-value limit: 59 fails with FORMAT,
    // while 58 builds and parses back unchanged.
    const std::string v58(58, '7'), v59(59, '7');
    build(1, v59.c_str(), "ABCDEF", &code);
    EXPECT_EQ(code, MK_ERR_CID_FORMAT);
    // Each value alone fits, but id and tag of 58 characters make a text over 127 characters.
    const std::string fits = build(1, v58.c_str(), "ABCDEF", &code);
    EXPECT_EQ(code, MK_OK);
    EXPECT_EQ(parse(fits.c_str()).id, v58);
    build(1, v58.c_str(), v58.c_str(), &code);
    EXPECT_EQ(code, MK_ERR_CID_FORMAT);
}

TEST(CompoundId, MalformedTexts) {
    const std::string long_text = "31Z1X1O1R12345678V2RABCDEFL3S9P4" + std::string(240, '4');
    const struct {
        const char* text;
        mk_error code;
    } cases[] = {
        {"", MK_ERR_CID_BAD_ARG},
        {"31Z1X1O1R1", MK_ERR_CID_FORMAT},                  // under 11 characters
        {"31Z2X1O1R12345678V2RABCDEF", MK_ERR_CID_FORMAT},  // unknown prefix
        {"91Z1X1O1R12345678V2RABCDEF", MK_ERR_CID_FORMAT},  // prefix length not 3
        {"31Z1X1O1R12345678V2RABC", MK_ERR_CID_FORMAT},     // tag runs past the end
        {"31Z1Z1O1R12345678V2RABCDEF", MK_ERR_CID_FORMAT},  // a field of length 0
        {"31Z1a1O1R12345678V2RABCDEF", MK_ERR_CID_FORMAT},  // a letter above its base
        {"31Z1X1O1;12345678V2RABCDEF", MK_ERR_CID_FORMAT},  // id field longer than the rest
        {long_text.c_str(), MK_ERR_CID_FORMAT},             // over 255 characters
    };
    // Each text must fail parse with the listed code and must also fail validate, so the two calls
    // reject the same texts.
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.text).code, c.code) << c.text;
        EXPECT_FALSE(mk_compound_id_validate(c.text)) << c.text;
    }
    // A null text is an argument error for parse, and validate answers false.
    EXPECT_EQ(parse(nullptr).code, MK_ERR_CID_BAD_ARG);
    EXPECT_FALSE(mk_compound_id_validate(nullptr));
}

TEST(CompoundId, LowerCaseTagsParseButDoNotValidate) {
    // A lower-case tag with number 2 builds and parses with its case kept, but validate rejects
    // the same text.
    const std::string text = build(2, "12345678", "abcdef");
    const Parsed p = parse(text.c_str());
    EXPECT_EQ(p.code, MK_OK);
    EXPECT_EQ(p.tag, "abcdef");
    EXPECT_FALSE(mk_compound_id_validate(text.c_str()));
}

}  // namespace
