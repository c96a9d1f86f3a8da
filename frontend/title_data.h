// Title data: the block that one title record of import.dat carries, the chosen album of one CD
// with its tracks, in the layout that the unit's generation reads.
//
// A block is a plain sequence of fields, big-endian, with no header, field count or terminator:
//   text    u32 byte length L, then the L bytes without terminator (a null text: L = 0)
//   number  u32 4, then the number as u32
//   year    u32 4, then the year's decimal digits followed by zero bytes up to 4 bytes; a year
//           outside 0..9999 is written as the year 0 ("0" and three zero bytes)
//   slot    u32 258, then the track's 258 bytes of secondary text; u32 0 alone without one
//   image   u32 image length, then the image; u32 0 alone without one
// The four layouts (import codes 2, 5, 7 and 257) differ in which fields they carry and in what
// order; the encoders below each hold one. Every encoder runs a sizing pass and a writing pass over
// one field list, so the block is allocated once and exactly.
#pragma once

#include <cstdint>

#include "frontend/result.h"

struct mk_api_album;
struct mk_api_tracks;

// Builds the block of one CD for an import format code: 2 layout 2, 5 layout 5, 7 layout 7, 257
// layout 257. slots is a dtdb_result_slots array or null; image is the cover image fetched for the
// match or null (layout 7 only). On success *data is a new buffer from mk_plat_alloc and *length
// its size. 0; 1 for a missing out, album or tracks, or a track count above 99; 2 out of memory; 16
// for a code without a layout (no data); in layout 5 the code of a compound identifier that cannot
// be split. On failure *data is null and *length 0.
mk_api_result mk_card_title_data_encode(uint8_t** data, uint32_t* length, const mk_api_album* album,
                                        const mk_api_tracks* tracks, char* const* slots, const uint8_t* image,
                                        uint32_t image_length, int32_t import_code);
// Releases a block (null accepted).
void mk_card_title_data_free(uint8_t* data);

// The encoders of the four layouts, results as for mk_card_title_data_encode.
mk_api_result mk_card_encode_layout2(uint8_t** data, uint32_t* length, const mk_api_album* album,
                                     const mk_api_tracks* tracks, char* const* slots);
mk_api_result mk_card_encode_layout5(uint8_t** data, uint32_t* length, const mk_api_album* album,
                                     const mk_api_tracks* tracks, char* const* slots);
mk_api_result mk_card_encode_layout7(uint8_t** data, uint32_t* length, const mk_api_album* album,
                                     const mk_api_tracks* tracks, char* const* slots, const uint8_t* image,
                                     uint32_t image_length);
mk_api_result mk_card_encode_layout257(uint8_t** data, uint32_t* length, const mk_api_album* album,
                                       const mk_api_tracks* tracks);

// Byte length of a text (0 for null), also stored into *length when given.
uint32_t mk_card_text_length(const char* text, uint32_t* length);
// Copies length bytes to out as they stand and answers the position after them. Length words and
// numbers are stored big-endian by the caller, never here.
uint8_t* mk_card_put_bytes(uint8_t* out, const void* bytes, uint32_t length);

// Release an album or track record whose texts come from mk_plat_alloc, as a reader of title data
// builds them: every text, then the record. Null accepted.
void mk_card_album_record_free(mk_api_album* album);
void mk_card_tracks_record_free(mk_api_tracks* tracks);
