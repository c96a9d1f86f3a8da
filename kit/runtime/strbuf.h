// The growable byte buffer of the kit (module 0x0A), in which the XML writer builds its texts.
#pragma once

#include <cstdint>

#include "kit/runtime/error.h"

struct mk_strbuf {
    uint8_t* data;  // owned
    uint32_t used;
    uint32_t capacity;
    uint32_t growth;  // least number of bytes added when the buffer grows
};

// A new empty buffer of `initial` bytes from mk_mem_alloc; null when memory fails.
mk_strbuf* mk_strbuf_create(uint32_t initial, uint32_t growth);
// Appends bytes, growing the capacity by max(missing room, growth). 0x900A0004 for a null buffer
// or bytes; 0x900A0001 when memory fails (the buffer is unchanged). A count of 0 does nothing.
mk_error mk_strbuf_append(mk_strbuf* buffer, const void* bytes, uint32_t count);
// Appends a text's bytes without its terminator (0x900A0004 for a null text).
mk_error mk_strbuf_append_text(mk_strbuf* buffer, const char* text);
// Frees the holder and hands its data to the caller (release with mk_mem_free).
uint8_t* mk_strbuf_detach(mk_strbuf* buffer);
// Frees the holder and its data; a null buffer is accepted.
void mk_strbuf_free(mk_strbuf* buffer);
