// Validation of album records and the merge of a second reading of an album into the first.
//
// The merge adds what the destination lacks and never replaces what it has. A field that moves
// from the source to the destination leaves null in the source, so the caller releases the source
// afterwards in any case.
#pragma once

#include "kit/online/album.h"
#include "kit/runtime/error.h"

// 0, or the first failure: 0x90170281 for a representation without display text, 0x90230009 for
// an album or track without title.
mk_error mk_album_validate(const mk_album* album);
mk_error mk_album_merge(mk_album* dst, mk_album* src);
mk_error mk_track_merge(mk_track* dst, mk_track* src);
// Copies the source's non-official forms; an official one is dropped when the destination has
// one and fails with 0x90230558 when it has none.
mk_error mk_rep_array_merge(mk_representation_array* dst, const mk_representation_array* src);
mk_error mk_credit_list_merge(mk_credit_list* dst, mk_credit_list* src);
mk_error mk_credit_merge(mk_credit* dst, mk_credit* src);
