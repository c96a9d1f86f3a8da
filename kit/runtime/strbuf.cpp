// Growable byte buffer over the guarded allocator.
#include "kit/runtime/strbuf.h"

#include <cstring>

#include "kit/runtime/mem.h"

mk_strbuf* mk_strbuf_create(uint32_t initial, uint32_t growth) {
    // Zeroed, so used starts at 0.
    auto* buffer = static_cast<mk_strbuf*>(mk_mem_calloc(sizeof(mk_strbuf)));
    if (buffer == nullptr) return nullptr;
    // At least one byte, so data is never null, while capacity records 0 and the first append
    // grows it.
    buffer->data = static_cast<uint8_t*>(mk_mem_alloc(initial ? initial : 1));
    if (buffer->data == nullptr) {
        mk_mem_free(buffer);
        return nullptr;
    }
    buffer->capacity = initial;
    buffer->growth = growth;
    return buffer;
}

mk_error mk_strbuf_append(mk_strbuf* buffer, const void* bytes, uint32_t count) {
    if (buffer == nullptr || bytes == nullptr) return mk_err(MK_MOD_STRBUF, MK_ERR_BAD_ARG);
    if (count == 0) return MK_OK;
    // Relies on used never exceeding capacity, which every append keeps.
    uint32_t room = buffer->capacity - buffer->used;
    if (room < count) {
        // With capacity 16, used 10, count 20 and growth 64: room 6, more 14 raised to 64, new
        // capacity 80.
        uint64_t more = count - room;
        if (more < buffer->growth) more = buffer->growth;
        // Summed in 64 bits to catch passing UINT32_MAX; every failure returns before the buffer
        // changes.
        uint64_t capacity = uint64_t{buffer->capacity} + more;
        if (capacity > UINT32_MAX) return mk_err(MK_MOD_STRBUF, MK_ERR_NOMEM);
        void* grown = mk_mem_realloc(buffer->data, static_cast<size_t>(capacity));
        if (grown == nullptr) return mk_err(MK_MOD_STRBUF, MK_ERR_NOMEM);
        buffer->data = static_cast<uint8_t*>(grown);
        buffer->capacity = static_cast<uint32_t>(capacity);
    }
    std::memcpy(buffer->data + buffer->used, bytes, count);
    buffer->used += count;
    return MK_OK;
}

mk_error mk_strbuf_append_text(mk_strbuf* buffer, const char* text) {
    if (text == nullptr) return mk_err(MK_MOD_STRBUF, MK_ERR_BAD_ARG);
    size_t length = std::strlen(text);
    // A length beyond 32 bits is reported as a memory failure.
    if (length > UINT32_MAX) return mk_err(MK_MOD_STRBUF, MK_ERR_NOMEM);
    return mk_strbuf_append(buffer, text, static_cast<uint32_t>(length));
}

uint8_t* mk_strbuf_detach(mk_strbuf* buffer) {
    if (buffer == nullptr) return nullptr;
    // The used count is freed with the holder, so the caller must read it before detaching.
    uint8_t* data = buffer->data;
    mk_mem_free(buffer);
    return data;
}

void mk_strbuf_free(mk_strbuf* buffer) {
    if (buffer == nullptr) return;
    mk_mem_free(buffer->data);
    mk_mem_free(buffer);
}
