// Validation of album records and the merge of an "ALBUM_EXTRA" reading into a lookup's album.
#include "kit/online/merge.h"

#include <cstring>

#include "kit/runtime/mem.h"

namespace {

// A null array passes; a non-zero count with no item array is missing data, and every item must
// have a non-empty display text or the record is malformed.
mk_error check_reps(const mk_representation_array* reps) {
    if (reps == nullptr) return MK_OK;
    if (reps->count != 0 && reps->items == nullptr) return MK_ERR_META_MISSING;
    for (uint32_t i = 0; i < reps->count; ++i) {
        const mk_representation* rep = reps->items[i];
        if (rep == nullptr || rep->display == nullptr || rep->display[0] == '\0')
            return MK_ERR_PROTOCOL_MALFORMED;
    }
    return MK_OK;
}

// The title is required but the credit list is optional; null credit entries are skipped, and the
// first failing check's error is returned.
mk_error check_title_and_credits(const mk_title* title, const mk_credit_list* credits) {
    if (title == nullptr) return MK_ERR_META_MISSING;
    mk_error e = check_reps(title->reps);
    if (e != MK_OK || credits == nullptr) return e;
    for (uint32_t i = 0; i < credits->count; ++i)
        if (credits->items[i] != nullptr && (e = check_reps(credits->items[i]->names)) != MK_OK) return e;
    return MK_OK;
}

// Two null roles count as the same role; a null role never matches a named one.
bool same_role(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

// The destination takes the source's reading when it has none, and the source's non-official forms.
mk_error merge_titles(mk_title* dst, mk_title* src) {
    if (dst == nullptr || src == nullptr) return MK_OK;
    // The reading moves rather than being copied, so src's pointer is cleared and the reading is
    // held by dst alone.
    if (dst->reading == nullptr) {
        dst->reading = src->reading;
        src->reading = nullptr;
    }
    // Forms are merged only when both titles have an array; if dst has none, src keeps its forms.
    if (dst->reps != nullptr && src->reps != nullptr) return mk_rep_array_merge(dst->reps, src->reps);
    return MK_OK;
}

mk_error merge_credit_lists(mk_credit_list** dst, mk_credit_list** src) {
    // When dst has no list it takes src's whole list and src is left without one.
    if (*dst == nullptr) {
        *dst = *src;
        *src = nullptr;
        return MK_OK;
    }
    if (*src == nullptr) return MK_OK;
    return mk_credit_list_merge(*dst, *src);
}

// Moves the entries of src into dst (or the whole list when dst has none).
mk_error merge_work_lists(mk_work_list** dst, mk_work_list** src) {
    if (*src == nullptr) return MK_OK;
    if (*dst == nullptr) {
        *dst = *src;
        *src = nullptr;
        return MK_OK;
    }
    mk_work_list* s = *src;
    // Entries leave src one at a time from the front, shifting the rest down. For example, with 3
    // entries, the first append is followed by a shift of 2 pointers and a count of 2. If an
    // append fails, the moved entries stay in dst and the rest, including the failed one, stay in
    // src.
    while (s->count > 0) {
        mk_error e = mk_work_list_append(*dst, s->items[0]);
        if (e != MK_OK) return e;
        std::memmove(s->items, s->items + 1, sizeof(mk_audio_work*) * (s->count - 1));
        --s->count;
    }
    return MK_OK;
}

}  // namespace

// The album's title and credits are checked first, then each track's; null tracks and a null track
// array are skipped.
mk_error mk_album_validate(const mk_album* album) {
    if (album == nullptr) return MK_ERR_META_BAD_ARG;
    mk_error e = check_title_and_credits(album->title, album->credits);
    if (e != MK_OK) return e;
    for (uint32_t i = 0; album->tracks != nullptr && i < album->track_count; ++i) {
        const mk_track* t = album->tracks[i];
        if (t == nullptr) continue;
        if ((e = check_title_and_credits(t->title, t->credits)) != MK_OK) return e;
    }
    return MK_OK;
}

mk_error mk_rep_array_merge(mk_representation_array* dst, const mk_representation_array* src) {
    if (dst == nullptr || src == nullptr) return MK_ERR_META_BAD_ARG;
    for (uint32_t i = 0; i < src->count; ++i) {
        const mk_representation* rep = src->items[i];
        if (rep == nullptr) continue;
        // An official form of src is never added to dst; only an error from finding dst's official
        // form is passed on. Non-official forms are added as copies, so src keeps its items.
        if (mk_rep_is_official(rep)) {
            mk_representation* official = nullptr;
            mk_error e = mk_rep_array_find_official(dst, &official);
            if (e != MK_OK) return e;
            continue;
        }
        mk_error e = mk_rep_array_add_copy(rep, dst);
        if (e != MK_OK) return e;
    }
    return MK_OK;
}

mk_error mk_credit_merge(mk_credit* dst, mk_credit* src) {
    if (dst == nullptr || src == nullptr) return MK_ERR_META_BAD_ARG;
    // Variants move to dst only when it has none; names merge only when both credits have a name
    // array.
    if (dst->variants == nullptr) {
        dst->variants = src->variants;
        src->variants = nullptr;
    }
    if (dst->names != nullptr && src->names != nullptr) return mk_rep_array_merge(dst->names, src->names);
    return MK_OK;
}

mk_error mk_credit_list_merge(mk_credit_list* dst, mk_credit_list* src) {
    if (dst == nullptr || src == nullptr) return MK_ERR_META_BAD_ARG;
    // If either list is empty nothing changes, so an empty dst does not take src's credits.
    if (dst->count == 0 || src->count == 0) return MK_OK;
    // Each src credit is matched by role only against dst's original credits. For example, dst
    // {A,B} and src {B,C}: B merges into dst's B, C is appended as a third credit, and a later src
    // credit with role C merges into nothing new.
    const uint32_t own = dst->count;  // credits appended below are not matched again
    for (uint32_t i = 0; i < src->count; ++i) {
        mk_credit* s = src->items[i];
        if (s == nullptr) continue;
        mk_credit* match = nullptr;
        for (uint32_t j = 0; j < own && match == nullptr; ++j)
            if (dst->items[j] != nullptr && same_role(dst->items[j]->role_id, s->role_id))
                match = dst->items[j];
        if (match != nullptr) {
            if (mk_error e = mk_credit_merge(match, s); e != MK_OK) return e;
            continue;
        }
        auto* credit = static_cast<mk_credit*>(mk_mem_calloc(sizeof(mk_credit)));
        if (credit == nullptr) return MK_ERR_META_NOMEM;
        // If the append fails, the new credit is freed and the src credit is left untouched.
        if (mk_credit_list_append(dst, credit) != MK_OK) {
            mk_mem_free(credit);
            return MK_ERR_META_NOMEM;
        }
        credit->names = s->names;
        credit->role_id = s->role_id;
        credit->trait = s->trait;
        credit->main_artist = s->main_artist;
        credit->variants = s->variants;
        // The moved pointers are cleared in src so the new credit holds them alone; trait and
        // main_artist are plain values copied over.
        s->names = nullptr;
        s->role_id = nullptr;
        s->variants = nullptr;
    }
    return MK_OK;
}

mk_error mk_track_merge(mk_track* dst, mk_track* src) {
    if (dst == nullptr || src == nullptr) return MK_ERR_META_BAD_ARG;
    // Work references merge first, so the descriptors below come from the merged list.
    mk_error e = merge_work_lists(&dst->work_refs, &src->work_refs);
    if (e == MK_OK) e = merge_titles(dst->title, src->title);
    if (e == MK_OK) e = merge_credit_lists(&dst->credits, &src->credits);
    if (e != MK_OK) return e;
    // dst takes src's whole extra-data record when it has none, else only src's descriptors when
    // dst lacks them.
    if (dst->xd == nullptr) {
        dst->xd = src->xd;
        src->xd = nullptr;
    } else if (src->xd != nullptr && dst->xd->descriptors == nullptr) {
        dst->xd->descriptors = src->xd->descriptors;
        src->xd->descriptors = nullptr;
    }
    if (dst->work_refs == nullptr) return MK_OK;
    if (dst->xd == nullptr && mk_xd_create(&dst->xd) != MK_OK) return MK_ERR_META_NOMEM;
    // An empty work list releases dst's extra data instead of filling it.
    if (dst->work_refs->count == 0) {
        mk_xd_free(&dst->xd);
        return MK_OK;
    }
    // Only the first work's descriptors are used. A zero field leaves dst's value as it is; a
    // genre taken here is marked as coming from the service, and an era taken here resets its mode
    // to 0.
    const mk_audio_work* work = dst->work_refs->items[0];
    if (work == nullptr || work->descriptors == nullptr) return MK_OK;
    const mk_work_descriptors* d = work->descriptors;
    if (d->type9 != 0) dst->xd->work_descriptor9 = d->type9;
    if (d->type5 != 0) {
        dst->xd->primary_genre_id = d->type5;
        dst->xd->primary_genre_mode = MK_GENRE_FROM_SERVICE;
    }
    if (d->type7 != 0) {
        dst->xd->era_id = d->type7;
        dst->xd->era_mode = 0;
    }
    if (d->type6 != 0) dst->xd->origin = d->type6;
    return MK_OK;
}

mk_error mk_album_merge(mk_album* dst, mk_album* src) {
    if (dst == nullptr || src == nullptr) return MK_ERR_META_BAD_ARG;
    mk_error e = merge_work_lists(&dst->works, &src->works);
    if (e == MK_OK) e = merge_titles(dst->title, src->title);
    if (e == MK_OK) e = merge_credit_lists(&dst->credits, &src->credits);
    if (e != MK_OK || src->tracks == nullptr || dst->tracks == nullptr) return e;
    // Tracks are paired by ord number: dst tracks without a readable ord are skipped, and src
    // tracks with no dst counterpart are not added.
    for (uint32_t i = 0; i < dst->track_count; ++i) {
        mk_track* t = dst->tracks[i];
        uint32_t ord = 0;
        if (t == nullptr || !mk_ord_number(t->ord, &ord)) continue;
        mk_track* s = nullptr;
        if ((e = mk_album_find_track_by_ord(src, ord, &s)) != MK_OK) return e;
        if (s != nullptr && (e = mk_track_merge(t, s)) != MK_OK) return e;
    }
    return MK_OK;
}
