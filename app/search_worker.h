// The search worker: walks the disc records of export.dat, looks every CD up through the lookup
// front end, fetches the covers and the secondary service's track texts where the unit's client
// profile asks for them, lets the user choose among several matches, and writes one title record per
// CD to the work file Wovi.tmp. It reaches the page's controls, the choose-title dialog and the
// message boxes only through app/ui, which carries them out on the user-interface thread.
#pragma once

#include <cstdint>
#include <string>

#include "app/message_catalogue.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/types.h"

class CSearchPage;

// One running search: allocated by the search button, freed by the completion or the page reset.
struct CSearchJob {
    mk_host_handle export_file = MK_HOST_NO_HANDLE;
    uint32_t disc_count = 0;  // announced by the package header
    std::string work_path;    // install folder + "/Wovi.tmp"
    std::string proxy_host;   // empty: no proxy
    uint32_t proxy_port = 0;
};

// Largest cover image a fetch takes.
inline constexpr uint32_t kCoverBufferSize = 102400;

// Worker entry: runs the search, releases the page's key block and posts the result to the page.
void SearchThreadProc(CSearchPage* page);
// The search itself: the catalogue code it ended with (kNone success, kSearchCancelled cancelled,
// kSearchCancelledEmpty cancelled before anything was written, else the message shown).
AppMessage SearchThreadMain(CSearchPage* page);

// The secondary album id as the secondary service wants it: the first U+FFFD, or failing that the
// first U+FF65, replaced by the single byte 0xA5.
std::string ReplaceSecondaryMark(std::string id);