// CRC-16/MCRF4XX, table-driven, one step per byte.
#include "kit/runtime/crc16.h"

#include <array>
#include <atomic>
#include <utility>

namespace {

// The switch read by mk_crc16 and mk_sum16; mk_crc16_compute never looks at it. Being atomic, an
// enable or disable made from another thread is seen by the next checksum.
std::atomic<uint32_t> g_enabled{0};

// Entry i is the register after shifting byte i through eight reflected steps of 0x8408, so the
// main loop needs one lookup per byte instead of eight bit steps.
constexpr std::array<uint16_t, 256> make_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> k_table = make_table();
static_assert(k_table[1] == 0x1189 && k_table[2] == 0x2312);

}  // namespace

int mk_crc16_enable() {
    g_enabled.store(1);
    return 0;
}

// exchange reads the old state and clears it in one step, so the answer 3 reliably means the
// switch was already off.
int mk_crc16_disable() { return g_enabled.exchange(0) ? 0 : 3; }

uint16_t mk_crc16_compute(const void* bytes, size_t length) {
    if (bytes == nullptr || length == 0) return 0;
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc >> 8) ^ k_table[(crc ^ p[i]) & 0xFF]);
    return crc;
}

uint16_t mk_crc16(const void* bytes, size_t length) {
    return g_enabled.load() ? mk_crc16_compute(bytes, length) : 0;
}

uint16_t mk_sum16(const void* bytes, size_t length) {
    if (!g_enabled.load() || bytes == nullptr || length == 0) return 0;
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum += p[i];
    // Truncation gives the sum modulo 65536: 300 bytes of 0xFF sum to 76500, answered as 10964.
    return static_cast<uint16_t>(sum);
}

int mk_swap_words(void* buffer, size_t length) {
    if (buffer == nullptr) return 0;
    auto* p = static_cast<uint8_t*>(buffer);
    if (length == 2) {
        std::swap(p[0], p[1]);
    } else if (length > 2) {
        // Only complete groups are reversed: with length 6, bytes 0 to 3 are reversed and bytes 4
        // and 5 stay, and every read stays in bounds.
        for (size_t g = 0; g + 4 <= length; g += 4) {
            std::swap(p[g], p[g + 3]);
            std::swap(p[g + 1], p[g + 2]);
        }
    }
    return 0;
}
