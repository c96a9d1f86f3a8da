// Arbitrary bytes as an answer document: the RESPONSE lookup, match counting and selection, the
// album reader with validation, the getters, the link and extra completions, and the external id
// of a content link. Every record read is released again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "kit/online/document.h"
#include "kit/online/merge.h"
#include "kit/online/reader.h"
#include "kit/runtime/mem.h"

namespace {

// Calls each getter on a read album and ignores the results; only crashes and sanitizer findings
// count. At most 8 tracks are visited, to bound the work per input.
void use_getters(mk_album* album) {
    const char* text = nullptr;
    mk_representation_array* reps = nullptr;
    mk_album_get_title_display(album, &text);
    mk_album_get_primary_artist_name(album, &text);
    mk_album_get_title_reading(album, "yomi", &text);
    mk_artist_get_variant(album, "aim-yomi", &text);
    mk_artist_get_variant(album, "betsumei-all", &text);
    mk_album_get_main_artist(album, &reps);
    mk_album_get_compound_id(album, &text);
    mk_album_get_source_id(album, "discotrove", nullptr, &text);
    uint32_t count = 0;
    mk_album_get_track_count(album, &count);
    for (uint32_t i = 0; i < count && i < 8; ++i) {
        mk_track* track = nullptr;
        if (mk_album_get_track(album, i, &track) != MK_OK || track == nullptr) continue;
        mk_track_get_title_display(track, &text);
        mk_track_get_title_reading(track, "yomi", &text);
        mk_track_get_primary_artist_name(track, &text);
        mk_track_get_compound_id(track, &text);
        mk_artist_get_variant(track, "betsumei-primary", &text);
    }
    mk_album_validate(album);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Runs once, before any input.
    mk_mem_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mk_xml_elem* tree = nullptr;
    if (mk_xml_elem_parse_buffer(reinterpret_cast<const char*>(data), size, nullptr, &tree) != MK_OK ||
        tree == nullptr)
        return 0;
    mk_xml_elem* response = nullptr;
    uint32_t status = 0;
    // Falls back to the whole tree when no RESPONSE element is found.
    mk_response_find(tree, &response, "1", &status);
    const mk_xml_elem* answer = response != nullptr ? response : tree;

    uint32_t count = 0, dvds = 0;
    mk_album_match_count(answer, &count);
    mk_dvd_match_count(answer, &dvds);
    // Runs at least once even when the count is 0, so match_at is also tried at an index without a
    // match. At most 4 matches are visited per input.
    for (uint32_t i = 0; i < (count == 0 ? 1 : count) && i < 4; ++i) {
        mk_xml_elem* element = nullptr;
        char *id = nullptr, *tag = nullptr, *ord = nullptr, *track_id = nullptr, *track_tag = nullptr,
             *rev = nullptr;
        if (mk_album_match_at(answer, i, &element, &id, &tag, &ord, &track_id, &track_tag, &rev) != MK_OK) {
            // Checks the rule that a failing match_at leaves every out null; the abort reports a
            // breach to the fuzzer.
            if (id || tag || ord || track_id || track_tag || rev) std::abort();
            continue;
        }
        mk_xml_elem* selected = nullptr;
        // Selection is tried only with an id; ord may be null.
        if (id != nullptr) mk_album_match_select(answer, id, ord, &selected);
        for (char* t : {id, tag, ord, track_id, track_tag, rev}) mk_mem_free(t);

        mk_album* album = nullptr;
        if (mk_album_read(element, nullptr, &album) != MK_OK) {
            // A failing read must leave the album null.
            if (album != nullptr) std::abort();
            continue;
        }
        mk_album_read_link_extra(element, album);
        mk_work_list* works = nullptr;
        if (mk_work_list_read(answer, &works) == MK_OK) mk_album_read_any(answer, &works, album);
        // Released whether the read succeeded or not.
        mk_work_list_free(&works);
        use_getters(album);
        mk_album_free(&album);
    }
    const char *idstr = nullptr, *token = nullptr;
    mk_xid_read(answer, "mk-content", &idstr, &token);
    // Freed last, after every record taken from its elements has been released.
    mk_xml_elem_free(tree);
    return 0;
}
