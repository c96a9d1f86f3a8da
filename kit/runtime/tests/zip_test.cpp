/*
 * Checks the kit's "mk-zip" format: eight ASCII hex digits giving the original length, followed by
 * a zlib stream, written by mk_zip_compress and read back by mk_zip_decompress. The unzip helper
 * wraps decompression and checks on every call that success gives a zero-terminated buffer and
 * failure gives a null buffer and zero length. Inputs are built with zlib directly behind
 * hand-written prefixes, to cover how the stated length is validated (hex digits only, a ratio
 * limit against the input size, and the caller's bound), as well as corrupt streams and bad
 * arguments.
 */
#include "kit/runtime/zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "kit/runtime/mem.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Only starts and stops the allocator; tests release each returned buffer with mk_mem_free.
class Zip : public ::testing::Test {
  protected:
    void SetUp() override { mk_mem_init(); }
    void TearDown() override { mk_mem_shutdown(); }

    // The method name defaults to "mk-zip", and max_length defaults to no bound.
    mk_error unzip(const Bytes& text, Bytes* out = nullptr, const char* name = "mk-zip",
                   uint32_t max_length = UINT32_MAX) {
        uint8_t* bytes = nullptr;
        // length starts nonzero, so the zero check below shows that a failure really resets it.
        size_t length = 99;
        mk_error err = mk_zip_decompress(name, text.data(), text.size(), max_length, &bytes, &length);
        if (err == 0) {
            // The output carries a zero byte just past its length, so bytes[length] can be read.
            EXPECT_EQ(bytes[length], 0);
            if (out) out->assign(bytes, bytes + length);
            mk_mem_free(bytes);
        } else {
            EXPECT_EQ(bytes, nullptr);
            EXPECT_EQ(length, 0u);
        }
        return err;
    }
};

// Exactly eight characters of digits go in front of the stream, whatever follows them in the
// string.
Bytes with_prefix(const char* digits, const Bytes& stream) {
    std::string t(digits, 8);
    t.append(stream.begin(), stream.end());
    return Bytes(t.begin(), t.end());
}

Bytes zlib_stream(const Bytes& data, int level) {
    // The buffer is sized with compressBound and then trimmed to the size compress2 reports.
    uLongf size = compressBound(data.size());
    Bytes out(size);
    compress2(out.data(), &size, data.data(), data.size(), level);
    out.resize(size);
    return out;
}

TEST_F(Zip, CompressesIntoPrefixAndZlibStream) {
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 % 251);
    uint8_t* text = nullptr;
    size_t length = 0;
    ASSERT_EQ(mk_zip_compress("MK-ZIP", data.data(), data.size(), &text, &length), 0u);
    Bytes packed(text, text + length);
    mk_mem_free(text);
    // 1000 is 0x3e8, written in lowercase with leading zeros.
    EXPECT_EQ(std::string(packed.begin(), packed.begin() + 8), "000003e8");
    EXPECT_LE(length, 1022u);
    // Any zlib reads the stream behind the prefix; it is level 1 (header 78 01).
    EXPECT_EQ(packed[8], 0x78);
    EXPECT_EQ(packed[9], 0x01);
    Bytes back(1000);
    uLongf back_len = back.size();
    // Starting 8 bytes in skips the prefix, leaving a plain zlib stream.
    ASSERT_EQ(uncompress(back.data(), &back_len, packed.data() + 8, packed.size() - 8), Z_OK);
    EXPECT_EQ(back, data);
    Bytes ours;
    ASSERT_EQ(unzip(packed, &ours), 0u);
    EXPECT_EQ(ours, data);

    // Incompressible input still fits the reserved area.
    Bytes noise(65536);
    uint32_t x = 12345;
    // The top byte of a linear congruential sequence gives data that hardly compresses.
    for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
    ASSERT_EQ(mk_zip_compress("mk-zip", noise.data(), noise.size(), &text, &length), 0u);
    // For 65,536 bytes the bound is 65 + 65,536 + 21 = 65,622 bytes.
    EXPECT_LE(length, noise.size() / 1000 + noise.size() + 21);
    Bytes noisy(text, text + length);
    mk_mem_free(text);
    ASSERT_EQ(unzip(noisy, &ours), 0u);
    EXPECT_EQ(ours, noise);
}

TEST_F(Zip, RefusesImplausibleLengths) {
    // 5,000 bytes from a text of 50 bytes is a ratio of exactly 100: accepted; from 49 it is 102.
    Bytes stream = zlib_stream(Bytes(5000, 'a'), 9);
    // At most 41 bytes of stream plus the 8-byte prefix fit in 49, so both the 50-byte and the
    // 49-byte text hold the whole stream.
    ASSERT_LE(stream.size(), 41u);
    Bytes fifty = with_prefix("00001388", stream);
    // The zero padding behind the stream only raises the input size used in the ratio.
    fifty.resize(50, 0);
    Bytes out;
    EXPECT_EQ(unzip(fifty, &out), 0u);
    EXPECT_EQ(out, Bytes(5000, 'a'));
    fifty.resize(49);
    EXPECT_EQ(unzip(fifty), MK_ERR_ZIP_BAD_ARG);

    Bytes small = zlib_stream(Bytes(3, 'z'), 1);
    struct Case {
        const char* prefix;
        mk_error code;
    } cases[] = {
        {"00000000", MK_ERR_ZIP_BAD_ARG},  // nothing to hold
        {"0000 003", MK_ERR_ZIP_BAD_ARG},  // only hex digits, all eight of them
        {"+0000003", MK_ERR_ZIP_BAD_ARG},
        {"0x000003", MK_ERR_ZIP_BAD_ARG},
        {"ffffffff", MK_ERR_ZIP_BAD_ARG},  // 4 GiB from a few bytes
        {"00000002", MK_ERR_ZIP_BUFFER},   // the stream holds more than stated
        {"00000003", 0},
        {"0000000A", 0},  // either letter case; zlib reports the real length
    };
    // The stated length must be eight hex digits, nonzero and within the ratio; a length below the
    // real size fails as BUFFER, while a length above it is accepted and the output gets the real
    // length, as the next check shows.
    for (const Case& c : cases) EXPECT_EQ(unzip(with_prefix(c.prefix, small)), c.code) << c.prefix;
    ASSERT_EQ(unzip(with_prefix("0000000A", small), &out), 0u);
    EXPECT_EQ(out, Bytes(3, 'z'));
}

TEST_F(Zip, RefusesLengthsPastTheCallersBound) {
    // 4,000 bytes that hardly compress: the ratio rule lets them through, the caller's bound decides.
    Bytes data(4000);
    uint32_t x = 777;
    for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
    // 4,000 is 0xfa0.
    const Bytes text = with_prefix("00000fa0", zlib_stream(data, 1));
    struct Case {
        uint32_t max_length;
        mk_error code;
    } cases[] = {
        {0, MK_ERR_ZIP_BAD_ARG}, {1, MK_ERR_ZIP_BAD_ARG}, {3999, MK_ERR_ZIP_BAD_ARG}, {4000, 0},
        {UINT32_MAX, 0},
    };
    // The bound is inclusive: 4,000 passes and 3,999 is refused.
    for (const Case& c : cases)
        EXPECT_EQ(unzip(text, nullptr, "mk-zip", c.max_length), c.code) << c.max_length;
}

TEST_F(Zip, RefusesCorruptStreamsAndBadArguments) {
    Bytes data(4000, 'q');
    // Every third byte varies, so the stream is not trivial.
    for (size_t i = 0; i < data.size(); i += 3) data[i] = static_cast<uint8_t>(i);
    Bytes good = with_prefix("00000fa0", zlib_stream(data, 1));
    Bytes corrupt = good;
    corrupt[8] ^= 0xFF;  // zlib header
    EXPECT_EQ(unzip(corrupt), MK_ERR_ZIP_DATA);
    corrupt = good;
    corrupt[corrupt.size() - 1] ^= 0x01;  // checksum trailer
    EXPECT_EQ(unzip(corrupt), MK_ERR_ZIP_DATA);
    Bytes cut(good.begin(), good.begin() + good.size() / 2);
    // A stream cut in half fails, though the exact code is not pinned.
    EXPECT_NE(unzip(cut), 0u);

    // Seven bytes cannot hold the prefix.
    EXPECT_EQ(unzip(Bytes{'0', '0', '0', '0', '0', '0', '3'}), MK_ERR_ZIP_BAD_ARG);
    // Eight digits and no stream are long enough to be read: zlib finds no data behind them.
    EXPECT_EQ(unzip(Bytes{'0', '0', '0', '0', '0', '0', '0', '3'}), MK_ERR_ZIP_DATA);
    // An unknown method name gives MK_ERR_ZIP_UNKNOWN on either side, while "MK-ZIP" above was
    // accepted, so the name is matched without regard to letter case.
    EXPECT_EQ(unzip(good, nullptr, "mk-gzip"), MK_ERR_ZIP_UNKNOWN);
    uint8_t* text = nullptr;
    size_t length = 0;
    EXPECT_EQ(mk_zip_compress("zip", data.data(), data.size(), &text, &length), MK_ERR_ZIP_UNKNOWN);
    // Zero-length input and a null method name are bad arguments.
    EXPECT_EQ(mk_zip_compress("mk-zip", data.data(), 0, &text, &length), MK_ERR_ZIP_BAD_ARG);
    EXPECT_EQ(mk_zip_compress(nullptr, data.data(), 1, &text, &length), MK_ERR_ZIP_BAD_ARG);
    // Null input data is refused as well, and the output pointer stays null.
    EXPECT_EQ(mk_zip_decompress("mk-zip", nullptr, 20, UINT32_MAX, &text, &length), MK_ERR_ZIP_BAD_ARG);
    EXPECT_EQ(text, nullptr);
}

}  // namespace
