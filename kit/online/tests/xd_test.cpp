/*
 * These tests cover the extended data record and the layers under it. They check its text form
 * (MKXD followed by Base64 of an envelope) and its GX XML form, including the fields each drops
 * under encode option 2. They also cover the envelope's wrap, unwrap and tag, the blob text
 * helpers, and the reading and writing of external id lists. Record owns one record for the length
 * of a test; fill sets every field, and encode hands back the text or an empty string.
 */
#include "kit/online/xd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kit/online/tests/online_util.h"
#include "kit/runtime/base64.h"
#include "kit/runtime/http.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/random.h"
#include "kit/runtime/str.h"

namespace {

using online_test::pairs_text;
using online_test::parse;
using online_test::Tree;
using online_test::write;

// Record creates a record with mk_xd_create and frees it with mk_xd_free. operator-> gives access
// to the fields.
struct Record {
    mk_xd_record* r = nullptr;
    Record() { EXPECT_EQ(mk_xd_create(&r), MK_OK); }
    ~Record() { mk_xd_free(&r); }
    mk_xd_record* operator->() const { return r; }
};

// The parse goes through mk_pairlist_parse. fill stores the results in descriptor fields of a
// record.
mk_pairlist* pairs(const char* text) {
    mk_pairlist* list = nullptr;
    EXPECT_EQ(mk_pairlist_parse(text, &list), MK_OK);
    return list;
}

// Every string is copied. The null arguments used below stay null through the round trip, as the
// token check after decoding shows.
mk_xid* xid(const char* idstr, const char* token, const char* source, const char* type, const char* vendor) {
    auto* x = static_cast<mk_xid*>(mk_mem_calloc(sizeof(mk_xid)));
    x->idstr = mk_str_dup(idstr);
    x->token = mk_str_dup(token);
    x->datasource = mk_str_dup(source);
    x->datatype = mk_str_dup(type);
    x->vendor = mk_str_dup(vendor);
    return x;
}

// A record with every field set.
void fill(mk_xd_record* r) {
    // ASSERT_EQ inside this void helper returns from fill early if the descriptor array cannot be
    // made.
    r->gid = 7;
    r->primary_genre_mode = 1;
    r->primary_genre_id = 101101;
    // The count must match the one pair allocated on the next line.
    r->secondary_genre_count = 1;
    r->secondary_genres = static_cast<mk_genre_pair*>(mk_mem_calloc(sizeof(mk_genre_pair)));
    r->secondary_genres[0] = {0, 102101};
    r->era_mode = 1;
    r->era_id = 1990;
    r->origin = 31;
    r->artist_type = 2;
    r->work_descriptor9 = 9001;
    ASSERT_EQ(mk_dsp_array_create(&r->descriptors, 2), MK_OK);
    mk_dsp_record* d = r->descriptors->items[0];
    d->ds = mk_str_dup("mk-mood");
    d->v = 1;
    d->ti = 120;
    d->bp = pairs("120:100");
    d->mi = 42;
    d->md = pairs("42:80,17:20");
    d->gl = pairs("1:2");
    // The second descriptor sets only v and mi. This shows a sparse entry comes back with ds still
    // null.
    r->descriptors->items[1]->v = 2;
    r->descriptors->items[1]->mi = 5;
    r->atu_id = mk_str_dup("12345678");
    r->atu_tag = mk_str_dup("ABCDEF");
    r->vtu_id = mk_str_dup("555");
    r->vtu_tag = mk_str_dup("VT");
    r->co = 3;
    // The ampersand and angle brackets check that markup characters survive the text form.
    r->ac = mk_str_dup("cover & more <art>");
    // The xid array is built by hand: a zeroed holder, a zeroed item table of two, and then the
    // count.
    r->xids = static_cast<mk_xid_array*>(mk_mem_calloc(sizeof(mk_xid_array)));
    r->xids->items = static_cast<mk_xid**>(mk_mem_calloc(2 * sizeof(mk_xid*)));
    r->xids->items[0] = xid("cover-1", "tok", "mk-content", "cover", "v1");
    r->xids->items[1] = xid("DT-1", nullptr, "discotrove", nullptr, nullptr);
    r->xids->count = 2;
}

// Base64 is decoded with flags 0, and the bytes are copied into a vector before the buffer is
// freed.
std::vector<uint8_t> unbase64(const std::string& text) {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(mk_base64_decode(text.data(), static_cast<uint32_t>(text.size()), &bytes, &length, 0), MK_OK);
    std::vector<uint8_t> v(bytes, bytes + length);
    mk_mem_free(bytes);
    return v;
}

// The helper returns an empty string when the encoder succeeds but makes no text, and frees the
// text with mk_xd_blob_free.
std::string encode(const mk_xd_record* r, uint32_t options) {
    char* text = nullptr;
    EXPECT_EQ(mk_xd_encode(r, options, &text), MK_OK);
    std::string s = text != nullptr ? text : "";
    mk_xd_blob_free(&text);
    return s;
}

// The key and the envelope salt come from the random source: when it fails, no text is made, and
// texts are made again once it works.
TEST(ExtendedData, AFailingRandomSourceMakesNoText) {
    Record in;
    in->gid = 7;
    char sentinel = 0;
    // The sentinel shows the encoder leaves the caller's pointer untouched when it fails.
    char* text = &sentinel;
    mk_rand_fail_draws(true);
    EXPECT_EQ(mk_xd_encode(in.r, 0, &text), MK_ERR_RAND_IO);
    // The source is set to work again before the next encode, which must then succeed and decode
    // back.
    mk_rand_fail_draws(false);
    EXPECT_EQ(text, &sentinel);
    const std::string first = encode(in.r, 0);
    Record out;
    ASSERT_EQ(mk_xd_decode(out.r, first.c_str()), MK_OK);
    EXPECT_EQ(out->gid, 7u);
}

TEST(ExtendedData, TextFormKeepsEveryFieldButWorkDescriptor9) {
    Record in;
    fill(in.r);
    const std::string text = encode(in.r, 0);
    ASSERT_EQ(text.compare(0, 4, "MKXD"), 0);

    Record out;
    ASSERT_EQ(mk_xd_decode(out.r, text.c_str()), MK_OK);
    EXPECT_EQ(out->version, 1u);
    EXPECT_EQ(out->gid, 7u);
    EXPECT_EQ(out->primary_genre_mode, 1u);
    EXPECT_EQ(out->primary_genre_id, 101101u);
    ASSERT_EQ(out->secondary_genre_count, 1u);
    EXPECT_EQ(out->secondary_genres[0].mode, 0u);
    EXPECT_EQ(out->secondary_genres[0].id, 102101u);
    EXPECT_EQ(out->era_mode, 1u);
    EXPECT_EQ(out->era_id, 1990u);
    EXPECT_EQ(out->origin, 31u);
    EXPECT_EQ(out->artist_type, 2u);
    // work_descriptor9 was set to 9001 but comes back 0, so the text form does not carry it.
    EXPECT_EQ(out->work_descriptor9, 0u);
    ASSERT_NE(out->descriptors, nullptr);
    ASSERT_EQ(out->descriptors->count, 2u);
    const mk_dsp_record* d = out->descriptors->items[0];
    EXPECT_STREQ(d->ds, "mk-mood");
    EXPECT_EQ(d->v, 1u);
    EXPECT_EQ(d->ti, 120u);
    EXPECT_EQ(pairs_text(d->bp), "120:100");
    EXPECT_EQ(d->mi, 42u);
    EXPECT_EQ(pairs_text(d->md), "42:80,17:20");
    EXPECT_EQ(pairs_text(d->gl), "1:2");
    EXPECT_EQ(out->descriptors->items[1]->v, 2u);
    EXPECT_EQ(out->descriptors->items[1]->mi, 5u);
    EXPECT_EQ(out->descriptors->items[1]->ds, nullptr);
    EXPECT_STREQ(out->atu_id, "12345678");
    EXPECT_STREQ(out->atu_tag, "ABCDEF");
    EXPECT_STREQ(out->vtu_id, "555");
    EXPECT_STREQ(out->vtu_tag, "VT");
    EXPECT_EQ(out->co, 3u);
    EXPECT_STREQ(out->ac, "cover & more <art>");
    ASSERT_NE(out->xids, nullptr);
    ASSERT_EQ(out->xids->count, 2u);
    EXPECT_STREQ(out->xids->items[0]->idstr, "cover-1");
    EXPECT_STREQ(out->xids->items[0]->token, "tok");
    EXPECT_STREQ(out->xids->items[0]->datasource, "mk-content");
    EXPECT_STREQ(out->xids->items[0]->datatype, "cover");
    EXPECT_STREQ(out->xids->items[0]->vendor, "v1");
    EXPECT_STREQ(out->xids->items[1]->idstr, "DT-1");
    EXPECT_EQ(out->xids->items[1]->token, nullptr);

    // The front end's option 2 leaves out era, origin, artist type and descriptors.
    Record front;
    ASSERT_EQ(mk_xd_decode(front.r, encode(in.r, 2).c_str()), MK_OK);
    EXPECT_EQ(front->era_id, 0u);
    EXPECT_EQ(front->origin, 0u);
    EXPECT_EQ(front->descriptors, nullptr);
    EXPECT_EQ(front->primary_genre_id, 101101u);
    EXPECT_STREQ(front->atu_id, "12345678");
}

TEST(ExtendedData, GxTreeOfSparseRecords) {
    // Option 2 drops the era, and an empty genre is not written, so only the ATU part appears.
    Record atu;
    atu->atu_id = mk_str_dup("12345678");
    atu->atu_tag = mk_str_dup("ABCDEF");
    atu->era_id = 1990;  // left out by option 2
    mk_xml_elem* gx = nullptr;
    ASSERT_EQ(mk_xd_to_gx(atu.r, 2, &gx), MK_OK);
    Tree t(gx);
    EXPECT_EQ(write(gx), "<GX V=\"1\"><ATU><ID>12345678</ID><TG>ABCDEF</TG></ATU></GX>");

    atu->primary_genre_id = 5;
    atu->primary_genre_mode = 2;
    mk_xml_elem* with_genre = nullptr;
    ASSERT_EQ(mk_xd_to_gx(atu.r, 2, &with_genre), MK_OK);
    Tree t2(with_genre);
    // The primary genre is written as an element named 1 under GE, with its mode in the M
    // attribute.
    EXPECT_EQ(write(with_genre),
              "<GX V=\"1\"><GE><1 M=\"2\">5</1></GE><ATU><ID>12345678</ID><TG>ABCDEF</TG></ATU></GX>");

    // CO and AC alone make no text; the caller's pointer stays as it was.
    Record content;
    content->co = 4;
    content->ac = mk_str_dup("x");
    char sentinel = 0;
    char* text = &sentinel;
    EXPECT_EQ(mk_xd_encode(content.r, 0, &text), MK_OK);
    EXPECT_EQ(text, &sentinel);
    // With version 2 the same record is refused instead of giving an empty success.
    content->version = 2;
    EXPECT_EQ(mk_xd_encode(content.r, 0, &text), MK_ERR_LOCAL_LOOKUP_BAD_ARG);
}

TEST(ExtendedData, GxReaderRefusals) {
    const struct {
        const char* gx;
        mk_error code;
    } cases[] = {
        {"<GX><GID>1</GID></GX>", MK_ERR_LOCAL_LOOKUP_BAD_ARG},
        {"<GX V=\"2\"></GX>", MK_ERR_LOCAL_LOOKUP_BAD_ARG},
        {"<GX V=\"1\"><GE><1 M=\"2\">5</1></GE></GX>", MK_ERR_LOCAL_LOOKUP_BAD_ARG},
        {"<GX V=\"1\"><GE><2 M=\"3\">5</2></GE></GX>", MK_ERR_LOCAL_LOOKUP_BAD_ARG},
        {"<GX V=\"1\"><ER M=\"x\">5</ER></GX>", MK_ERR_LOCAL_LOOKUP_BAD_ARG},
        {"<GX V=\"1\"><DSP><MI>1</MI></DSP></GX>", MK_ERR_LOCAL_LOOKUP_BAD_ARG},
        {"<GX V=\"1\"><DSP V=\"1\"><MD>1:</MD></DSP></GX>", 0x9022000B},
        {"<GX V=\"1\"><CDS></CDS></GX>", 0x90170002},
        {"<GX V=\"1\"><GID>12a</GID></GX>", MK_ERR_XD_FORMAT},
        {"<GX V=\"1\"><GE><1 M=\"1\">5</1></GE><DSP V=\"1\"><DS>a</DS></DSP></GX>", MK_OK},
        {"<GX V=\"1\"><ER>5</ER></GX>", MK_OK},  // no M: mode 0
    };
    for (const auto& c : cases) {
        Tree gx(parse(c.gx));
        Record r;
        EXPECT_EQ(mk_xd_from_gx(gx.get(), r.r), c.code) << c.gx;
    }
}

TEST(ExtendedData, DamagedTextsFail) {
    Record in;
    fill(in.r);
    const std::string text = encode(in.r, 0);
    Record r;
    // A wrong four-character tag and a text shorter than the tag both give MK_ERR_BLOB_TAG. The
    // tag with nothing after it fails in some other way.
    EXPECT_EQ(mk_xd_decode(r.r, ("MKXE" + text.substr(4)).c_str()), MK_ERR_BLOB_TAG);
    EXPECT_EQ(mk_xd_decode(r.r, "MKX"), MK_ERR_BLOB_TAG);
    EXPECT_NE(mk_xd_decode(r.r, "MKXD"), MK_OK);
    // Every changed character of the Base64 part is caught, unless all it changes are the
    // envelope's unused flag bits or the padding bits of the last character.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The original envelope's bytes are the reference for judging each changed character.
    const std::vector<uint8_t> original = unbase64(text.substr(4));
    for (size_t i = 4; i < text.size(); ++i) {
        std::string bad = text;
        // Padding characters are skipped, and each other character is moved one step on in the
        // alphabet, with / wrapping round to A.
        if (bad[i] == '=') continue;
        const char* at = std::strchr(alphabet, bad[i]);
        ASSERT_NE(at, nullptr);
        bad[i] = alphabet[(at - alphabet + 1) % 64];
        std::vector<uint8_t> changed = unbase64(bad.substr(4));
        ASSERT_EQ(changed.size(), original.size());
        // A change counts as harmless only when the first three bytes and every byte from 4 on are
        // unchanged, and byte 3 keeps its low two flag bits. That leaves changes to byte 3's
        // higher bits, or none at all when the padding bits moved.
        const bool harmless = (changed[3] & 3) == (original[3] & 3) &&
                              std::equal(changed.begin() + 4, changed.end(), original.begin() + 4) &&
                              std::equal(changed.begin(), changed.begin() + 3, original.begin());
        Record out;
        const mk_error e = mk_xd_decode(out.r, bad.c_str());
        if (harmless)
            EXPECT_EQ(e, MK_OK) << i;
        else
            EXPECT_EQ(e, MK_ERR_BLOB_FORMAT) << i << " " << std::hex << e;
    }
}

// Bytes frees its buffer when it leaves scope, even after a failed ASSERT.
struct Bytes {
    uint8_t* data = nullptr;
    size_t length = 0;
    ~Bytes() { mk_mem_free(data); }
};

TEST(Envelope, WrapAndUnwrap) {
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::string message(3000, 'k');
    // Each flag set is wrapped and unwrapped. Bytes 0 to 2 hold XG1 and byte 3 holds the flags as
    // given. With flags 0 the message follows the 12-byte header unchanged. With bit 2 set, the
    // 3000 identical bytes shrink below 200.
    for (uint32_t flags : {0u, 1u, 2u, 3u, 0x81u}) {
        Bytes envelope;
        ASSERT_EQ(mk_msg_wrap(reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                              &envelope.data, &envelope.length, flags, key),
                  MK_OK);
        EXPECT_EQ(std::memcmp(envelope.data, "XG1", 3), 0);
        EXPECT_EQ(envelope.data[3], flags);
        if (flags == 0) {
            ASSERT_EQ(envelope.length, 12 + message.size());
            EXPECT_EQ(std::memcmp(envelope.data + 12, message.data(), message.size()), 0);
        }
        if (flags & 2) {
            EXPECT_LT(envelope.length, 200u);
        }
        Bytes plain;
        ASSERT_EQ(mk_msg_unwrap(envelope.data, envelope.length, &plain.data, &plain.length, key,
                                MK_HTTP_BODY_LIMIT),
                  MK_OK)
            << flags;
        ASSERT_EQ(plain.length, message.size());
        EXPECT_EQ(std::memcmp(plain.data, message.data(), message.size()), 0);

        // A change in any byte of either tag is refused: the body tag (4 to 7) before anything is
        // deciphered, the data tag (8 to 11) after the body tag passed.
        for (size_t at = 4; at < 12; ++at) {
            // The top bit of one tag byte is flipped, checked, and flipped back, so each later
            // byte is tested on an otherwise intact envelope.
            envelope.data[at] ^= 0x80;
            Bytes none;
            EXPECT_EQ(mk_msg_unwrap(envelope.data, envelope.length, &none.data, &none.length, key,
                                    MK_HTTP_BODY_LIMIT),
                      MK_ERR_BLOB_FORMAT)
                << flags << " byte " << at;
            EXPECT_EQ(none.data, nullptr);
            envelope.data[at] ^= 0x80;
        }
    }
    uint8_t* out = nullptr;
    size_t out_len = 0;
    EXPECT_EQ(mk_msg_wrap(reinterpret_cast<const uint8_t*>("x"), 1, &out, &out_len, 1, nullptr),
              MK_ERR_BLOB_BAD_ARG);
}

TEST(Envelope, ShortEnvelopesAreRefusedBeforeAnythingIsRead) {
    const uint8_t key[16] = {};
    // The 12 header bytes have flag 1 and zero tags, followed by three payload bytes.
    std::vector<uint8_t> envelope = {'X', 'G', '1', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC};
    Bytes out;
    // Every length up to the whole 15 bytes is refused, and the output stays null.
    for (size_t length : {size_t{0}, size_t{3}, size_t{11}, size_t{12}, size_t{15}}) {
        EXPECT_EQ(mk_msg_unwrap(envelope.data(), length, &out.data, &out.length, key, MK_HTTP_BODY_LIMIT),
                  MK_ERR_BLOB_FORMAT)
            << length;
        EXPECT_EQ(out.data, nullptr);
    }
    // With the full length, a wrong first magic byte is refused as well.
    envelope[0] = 'Y';
    EXPECT_EQ(
        mk_msg_unwrap(envelope.data(), envelope.size(), &out.data, &out.length, key, MK_HTTP_BODY_LIMIT),
        MK_ERR_BLOB_FORMAT);
}

TEST(Envelope, TagIsTheStartOfTheDigest) {
    // MD5("abc") = 900150983cd24fb0d6963f7d28e17f72; the tag is MD5 of the data followed by the salt.
    uint8_t tag[20];
    // The 0xEE fill shows the four bytes past the 16-byte digest are overwritten with zeros.
    std::memset(tag, 0xEE, sizeof tag);
    // The data "ab" and the salt "c" together form the digest input "abc".
    ASSERT_EQ(mk_msg_tag(reinterpret_cast<const uint8_t*>("ab"), 2, reinterpret_cast<const uint8_t*>("c"), 1,
                         tag, sizeof tag),
              MK_OK);
    const uint8_t expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                  0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(std::memcmp(tag, expected, 16), 0);
    EXPECT_EQ(tag[16] | tag[17] | tag[18] | tag[19], 0);
}

// The text and tag helpers of the envelope refuse what they cannot work on.
TEST(Envelope, TextAndTagRefusals) {
    char* out = nullptr;
    uint8_t tag[16];
    const uint8_t data[] = {1, 2};
    const struct {
        const char* name;
        mk_error result;
    } cases[] = {
        {"encode without tag", mk_blob_encode_text(nullptr, "text", &out)},
        {"encode with a short tag", mk_blob_encode_text("MKX", "text", &out)},
        {"encode without text", mk_blob_encode_text("MKXD", nullptr, &out)},
        {"encode without out", mk_blob_encode_text("MKXD", "text", nullptr)},
        {"decode with a long tag", mk_blob_decode_text("MKXDD", "MKXDAAAA", &out)},
        {"decode without text", mk_blob_decode_text("MKXD", nullptr, &out)},
        {"tag of no data", mk_msg_tag(nullptr, 2, data, 2, tag, sizeof tag)},
        {"tag of no salt", mk_msg_tag(data, 2, nullptr, 1, tag, sizeof tag)},
        {"tag without out", mk_msg_tag(data, 2, data, 2, nullptr, 16)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, MK_ERR_BLOB_BAD_ARG) << c.name;
    EXPECT_EQ(out, nullptr);
}

// An element with no XID, an XID without DATASOURCE, and an XID without IDSTR all fail. Only the
// case with two complete entries yields an array, which is written back under the element name
// given.
TEST(ExternalIds, ReadAndWrite) {
    const struct {
        const char* element;
        mk_error code;
    } cases[] = {
        {"<A></A>", 0x90170002},
        {"<A><XID><IDSTR>1</IDSTR></XID></A>", 0x90170002},
        {"<A><XID DATASOURCE=\"s\"><TOKEN>t</TOKEN></XID></A>", 0x90170281},
        {"<A><XID DATASOURCE=\"s\"><IDSTR>1</IDSTR></XID><XID DATASOURCE=\"t\"><IDSTR>2</IDSTR></XID></A>",
         MK_OK},
    };
    for (const auto& c : cases) {
        Tree element(parse(c.element));
        mk_xid_array* xids = nullptr;
        EXPECT_EQ(mk_xid_read_all(element.get(), &xids), c.code) << c.element;
        // Failed reads leave xids null, so only the successful case goes on to writing.
        if (xids == nullptr) continue;
        mk_xml_elem* written = nullptr;
        ASSERT_EQ(mk_xid_write_list(xids, "CDS", &written), MK_OK);
        Tree w(written);
        EXPECT_EQ(write(written),
                  "<CDS><XID DATASOURCE=\"s\"><IDSTR>1</IDSTR></XID><XID "
                  "DATASOURCE=\"t\"><IDSTR>2</IDSTR></XID></CDS>");
        // A failed entry is reported and nothing is handed out.
        mk_xid* second = xids->items[1];
        xids->items[1] = nullptr;
        mk_xml_elem* partial = nullptr;
        EXPECT_EQ(mk_xid_write_list(xids, "CDS", &partial), 0x90170004);
        EXPECT_EQ(partial, nullptr);
        xids->items[1] = second;
        // An empty element name is refused too.
        EXPECT_EQ(mk_xid_write_list(xids, "", &partial), 0x90170004);
        // mk_xid_array_free sets the caller's pointer to null.
        ASSERT_EQ(mk_xid_array_free(&xids), MK_OK);
        EXPECT_EQ(xids, nullptr);
    }
}

}  // namespace
