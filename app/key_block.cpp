/*
 * Reads the key block from the settings once, under a mutex. A failed read is tried again at the
 * next call. Every caller gets a pointer into the same static array.
 */
#include "app/key_block.h"

#include <array>
#include <mutex>

#include "kit/runtime/settings.h"

// Calls from several threads are serialised by the mutex, so the array is filled at most once.
bool GetBuiltInKeyBlock(const uint8_t** data, uint32_t* length) {
    static std::array<uint8_t, kKeyBlockLength> block;
    static bool loaded = false;
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (!loaded) loaded = mk_settings_get_bytes("card_key_block", block.data(), block.size()) == 0;
    if (data) *data = loaded ? block.data() : nullptr;
    if (length) *length = loaded ? kKeyBlockLength : 0;
    return loaded;
}
