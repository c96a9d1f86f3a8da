// Feeds one input to every decoder of the kit's codecs and checks the round trips that must hold:
// what decodes re-encodes to the same text, and what converts converts back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kit/runtime/base64.h"
#include "kit/runtime/decimal.h"
#include "kit/runtime/hex.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/pairlist.h"
#include "kit/runtime/utf.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void base64(const std::string& text) {
    uint8_t* bytes = nullptr;
    uint32_t n = 0;
    if (text.empty() || mk_base64_decode(text.data(), static_cast<uint32_t>(text.size()), &bytes, &n, 0) != 0)
        return;
    char* again = nullptr;
    uint32_t m = 0;
    check(mk_base64_encode(bytes, n, &again, &m, 0) == 0);
    // Whole groups come back as they were (the decoder keeps only complete bytes).
    check(m <= text.size() + 3);
    if (m > 0 && std::memchr(text.data(), '=', text.size()) == nullptr)
        check(std::memcmp(again, text.data(), m) == 0);
    mk_mem_free(again);
    mk_mem_free(bytes);
}

void utf(const std::string& text) {
    uint32_t size = 0;
    if (text.empty()) return;
    if (mk_utf8_to_utf16(text.data(), static_cast<uint32_t>(text.size()), nullptr, &size, 0, 3) != 0) return;
    std::vector<uint16_t> units(size / 2 + 1);
    uint32_t written = size;
    check(mk_utf8_to_utf16(text.data(), static_cast<uint32_t>(text.size()),
                           reinterpret_cast<uint8_t*>(units.data()), &written, 0, 3) == 0);
    check(written == size);
    if (size == 0) return;
    // The way back gives the canonical form of what was read: overlong forms are not refused on
    // the way in, and surrogate values there may pair up or stay alone.
    std::string canonical;
    size_t start = (text.size() > 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) ? 3 : 0;
    for (size_t i = start; i < text.size();) {
        uint32_t value = 0, used = 0, n = 0;
        uint8_t b[4];
        check(mk_utf8_decode_char(reinterpret_cast<const uint8_t*>(text.data()) + i,
                                  static_cast<uint32_t>(text.size() - i), &value, &used) == 0);
        if (value >= 0xD800 && value <= 0xDFFF) return;
        check(mk_utf8_encode_value(value, 0, b, &n) == 0);
        canonical.append(reinterpret_cast<char*>(b), n);
        i += used;
    }
    std::vector<char> back(canonical.size() + 4);
    uint32_t back_size = static_cast<uint32_t>(back.size());
    check(mk_utf16_to_utf8(units.data(), size / 2, back.data(), &back_size, 0) == 0);
    check(std::string(back.data(), back_size) == canonical);
}

void pairs(const std::string& text) {
    mk_pairlist* list = nullptr;
    if (mk_pairlist_parse(text.c_str(), &list) != 0) return;
    char* again = nullptr;
    check(mk_pairlist_format(list, &again) == 0);
    mk_pairlist* second = nullptr;
    check(mk_pairlist_parse(again, &second) == 0 && second->count == list->count);
    check(std::memcmp(second->pairs, list->pairs, sizeof(mk_pair) * list->count) == 0);
    mk_pairlist_free(&second);
    mk_pairlist_free(&list);
    mk_mem_free(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = mk_mem_init() == 0;
    (void)started;
    std::string text(reinterpret_cast<const char*>(data), size);
    base64(text);
    utf(text);
    std::string terminated(text.c_str());  // the texts that stop at their first zero byte
    pairs(terminated);
    uint32_t number = 0;
    mk_parse_decimal(terminated.c_str(), &number);
    std::vector<uint8_t> bytes(size / 2 + 1);
    mk_hex_decode(text.data(), static_cast<uint32_t>(size), bytes.data(), static_cast<uint32_t>(size / 2));
    return 0;
}
