// The search worker: walks the disc records of export.dat, looks every CD up through the lookup
// front end, fetches the covers and the secondary service's track texts where the unit's client
// profile asks for them, lets the user choose among several matches, and writes one title record per
// CD to the work file Wovi.tmp.
//
// It takes everything it needs as one CSearchJob, which it owns while it runs, and tells its page
// what happens through a SearchReporter; it touches no page and no control itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/disc_list.h"
#include "app/message_catalogue.h"
#include "frontend/api.h"
#include "frontend/card.h"
#include "kit/runtime/hostfile.h"

// One search: what the search button read from export.dat and set up for it. It owns the open
// export.dat and the key block, and releases both with itself.
struct CSearchJob {
    struct KeyBlockFree {
        void operator()(uint8_t* key_block) const { mk_card_key_block_free(key_block); }
    };

    CSearchJob() = default;
    ~CSearchJob();
    CSearchJob(const CSearchJob&) = delete;
    CSearchJob& operator=(const CSearchJob&) = delete;

    mk_host_handle export_file = MK_HOST_NO_HANDLE;
    uint32_t disc_count = 0;  // announced by the package header
    std::string work_path;    // install folder + "/Wovi.tmp"
    std::string proxy_host;   // empty: no proxy
    uint32_t proxy_port = 0;
    uint32_t profile = 1;  // the unit's client profile
    int32_t import_format = -1;
    std::string unit_id;
    std::unique_ptr<uint8_t, KeyBlockFree> key_block;  // as export.dat holds it, for the package written
    uint32_t key_block_length = 0;
};

// What the worker tells its page, and the one thing it asks. Every call comes from the worker's
// thread; the page carries it out on the user-interface thread.
class SearchReporter {
  public:
    // The search has begun, over this many discs (the work file is made).
    virtual void SearchStarted(uint32_t disc_count) = 0;
    // A CD was written to the work file as result row `row`: the row's text and, when the profile
    // has cover art, the CD's images with the chosen one (null otherwise).
    virtual void DiscWritten(int row, std::string text, std::unique_ptr<CDiscEntry> entry) = 0;
    // One disc of export.dat is done, found or not.
    virtual void DiscDone() = 0;
    // Lets the user choose among count >= 2 matches and waits for the answer: the chosen index. The
    // matches and the images stay the worker's and valid while it waits.
    virtual int ChooseMatch(const mk_api_album* const* albums, uint32_t count, uint32_t profile,
                            const CDiscEntry* entry) = 0;
    // The search is over with its catalogue code (below); the job is released. The last call.
    virtual void SearchEnded(AppMessage code) = 0;

  protected:
    ~SearchReporter() = default;
};

// Largest cover image a fetch takes.
inline constexpr uint32_t kCoverBufferSize = 102400;

// Worker entry: runs the search, releases the job and reports the end. cancel is the page's cancel
// flag (1: the user asked to cancel), read between steps.
void SearchThreadProc(std::unique_ptr<CSearchJob> job, SearchReporter& reporter,
                      const std::atomic<int>& cancel);
// The search itself: the catalogue code it ended with (kNone success, kSearchCancelled cancelled,
// kSearchCancelledEmpty cancelled before anything was written, else the message to show).
AppMessage SearchThreadMain(const CSearchJob& job, SearchReporter& reporter, const std::atomic<int>& cancel);

// The secondary album id as the secondary service wants it: the first U+FFFD, or failing that the
// first U+FF65, replaced by the single byte 0xA5.
std::string ReplaceSecondaryMark(std::string id);
