#include "app/search_worker.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app/disc_list.h"
#include "app/message_catalogue.h"
#include "app/select_title_dlg.h"
#include "dtdb/client.h"
#include "frontend/api.h"
#include "frontend/card.h"
#include "frontend/profile.h"
#include "frontend/title_data.h"
#include "frontend/unitreg.h"
#include "kit/runtime/mem.h"

namespace {

// One cover buffer serves every fetch; only one search runs at a time.
std::array<uint8_t, kCoverBufferSize> g_cover_buffer;

// Matches a lookup is asked for at most (the front end gives no more than 10).
constexpr int32_t kMaxMatches = 15;

// The catalogue code of a front-end result for the search: a result without a message of its own
// still ends the search visibly, as a search error.
AppMessage SearchCode(mk_api_result result) {
    const AppMessage code = MapSdkResult(result);
    return code == AppMessage::kNoMessage ? AppMessage::kSearchFailed : code;
}

// What every step of one search reads: the job, the page's reporter and cancel flag, the proxy of
// every online call and what the unit's client profile asks for.
struct SearchRun {
    SearchRun(const CSearchJob& job, SearchReporter& reporter, const std::atomic<int>& cancel)
        : job(job),
          reporter(reporter),
          cancel(cancel),
          proxy_host(job.proxy_host),
          proxy{proxy_host.empty() ? nullptr : proxy_host.data(), job.proxy_port},
          cover_art(mk_profile_cover_art_enabled(job.profile) != 0),
          secondary(mk_profile_secondary_enabled(job.profile) != 0) {}
    SearchRun(const SearchRun&) = delete;
    SearchRun& operator=(const SearchRun&) = delete;

    bool Cancelled() const { return cancel.load() == 1; }
    // The code of a failed online call: a cancel when the user asked for one (the call then ended
    // because of it), else the call's own.
    AppMessage CancelledOr(mk_api_result result) const {
        return Cancelled() ? AppMessage::kSearchCancelled : SearchCode(result);
    }

    const CSearchJob& job;
    SearchReporter& reporter;
    const std::atomic<int>& cancel;
    std::string proxy_host;  // proxy.host points into it
    mk_proxy_options proxy;
    bool cover_art;
    bool secondary;
};

// The work file as the search writes it: the package header at the first CD found, then one title
// record per CD written.
struct WorkFile {
    WorkFile() = default;
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;
    ~WorkFile() { Close(); }

    void Close() {
        if (handle != MK_HOST_NO_HANDLE) mk_host_file_close(handle);
        handle = MK_HOST_NO_HANDLE;
    }

    mk_host_handle handle = MK_HOST_NO_HANDLE;
    bool header_written = false;
    uint32_t records_offset = 0;  // where the first title record starts
    uint32_t records = 0;         // title records written
};

// What one disc holds, released at each way out of its steps: the matches of its lookup, their
// cover images (while the page has not taken them over), the chosen match's tracks and the
// secondary service's texts.
struct DiscResources {
    mk_api_album** albums = nullptr;
    uint32_t count = 0;
    std::unique_ptr<CDiscEntry> entry;  // only while the profile has cover art
    mk_api_tracks* tracks = nullptr;
    dtdb_result_slots slots = {};
    uint32_t has_records = 0;
    bool secondary = false;

    void FreeAlbums() {
        if (albums) mk_api_free_albums(albums, count);
        albums = nullptr;
        count = 0;
    }
    void FreeRest() {
        if (tracks) mk_api_free_tracks(tracks);
        tracks = nullptr;
        if (secondary && has_records) dtdb_results_free(slots, has_records);
        for (char*& slot : slots) slot = nullptr;
        has_records = 0;
    }
    ~DiscResources() {
        FreeAlbums();
        FreeRest();
    }
};

// Deletes an old work file and makes it anew. It carries the unit's registration: only its owner
// reads it.
AppMessage CreateWorkFile(const std::string& work_path, WorkFile& work) {
    mk_host_file_delete(work_path.c_str());
    work.handle = mk_host_file_create_private(0, work_path.c_str(), MK_HOST_READ_WRITE);
    if (work.handle == MK_HOST_NO_HANDLE) {
        mk_host_take_error(0);
        return AppMessage::kFileAccessFailed;
    }
    return AppMessage::kNone;
}

// Reads the next disc record of export.dat: only its table of contents is used.
AppMessage ReadDiscRecord(mk_host_handle export_file, mk_toc& toc) {
    mk_card_disc_record record{};
    if (mk_api_result r = mk_card_disc_record_read(export_file, &record); r != MK_API_OK)
        return SearchCode(r);
    mk_card_disc_id_free(record.id);
    toc = record.toc;
    return AppMessage::kNone;
}

// Fetches the cover of one match into the disc's entry.
AppMessage FetchCoverOfMatch(const SearchRun& run, const mk_api_album& match, CDiscEntry& entry) {
    // The entry holds one image per match, in the matches' order: an image it cannot take would
    // shift every later one onto another match, so it ends the search.
    auto add_image = [&](const uint8_t* data, uint32_t size) {
        return entry.Add(data, size) < 0 ? AppMessage::kOutOfMemory : AppMessage::kNone;
    };
    // An album without cover links has no image to ask for.
    if (!match.cover_ref || !*match.cover_ref) return add_image(nullptr, 0);
    g_cover_buffer.fill(0);
    uint32_t length = 0;
    mk_api_result f = mk_api_fetch_cover_art(match.cover_ref, int32_t(kCoverBufferSize),
                                             g_cover_buffer.data(), &length, &run.proxy);
    if (f == MK_API_OK) return add_image(length ? g_cover_buffer.data() : nullptr, length);
    // A cover too large for the unit is left out; the CD is written without it.
    if (f == MK_API_TOO_SMALL) return add_image(nullptr, 0);
    return run.CancelledOr(f);
}

// Fetches the covers of all matches, in their order; the first failure ends the search.
AppMessage FetchCoversOfMatches(const SearchRun& run, DiscResources& disc) {
    for (uint32_t m = 0; m < disc.count; ++m) {
        if (AppMessage code = FetchCoverOfMatch(run, *disc.albums[m], *disc.entry); code != AppMessage::kNone)
            return code;
    }
    return AppMessage::kNone;
}

// At the first CD found: the package header, with no records yet, and the unit's registration as
// stored now. The title records follow it.
AppMessage WriteWorkFileHeader(const CSearchJob& job, WorkFile& work) {
    mk_card_package_header header{};
    header.format_code = uint32_t(job.import_format);
    uint8_t* registration = nullptr;
    uint32_t registration_length = 0;
    bool written =
        mk_unitreg_read(&registration, &registration_length) == MK_API_OK &&
        mk_card_package_write(work.handle, &header, job.unit_id.c_str(), job.key_block.get(), registration,
                              job.key_block_length, registration_length) == MK_API_OK;
    mk_card_registration_free(registration);
    int32_t offset = written ? mk_host_file_seek(work.handle, 0, MK_HOST_FROM_CURRENT) : -1;
    if (offset < 0) {
        work.Close();
        return AppMessage::kFileAccessFailed;
    }
    work.records_offset = uint32_t(offset);
    work.header_written = true;
    return AppMessage::kNone;
}

// The match to write: the only one, or the one the user chooses among several.
int ChooseMatch(const SearchRun& run, const DiscResources& disc) {
    int chosen = 0;
    if (disc.count >= 2) {
        chosen = run.reporter.ChooseMatch(disc.albums, disc.count, run.job.profile, disc.entry.get());
        if (chosen < 0 || uint32_t(chosen) >= disc.count) chosen = 0;
    }
    if (disc.entry) disc.entry->SetCurSel(chosen);
    return chosen;
}

// The secondary service's texts of the chosen album, when the profile uses the service and the
// album has an id there.
AppMessage GetSecondaryTexts(const SearchRun& run, const mk_api_album& album, DiscResources& disc) {
    if (!run.secondary || !album.secondary_id || !*album.secondary_id) return AppMessage::kNone;
    std::string id = ReplaceSecondaryMark(album.secondary_id);
    uint32_t track_count = 0;
    mk_api_result s = run.Cancelled()
                          ? MK_API_CANCELLED
                          : dtdb_search(id.c_str(), disc.slots, &track_count, &disc.has_records, &run.proxy);
    if (s == MK_API_CANCELLED) return AppMessage::kSearchCancelled;
    // Texts the service sent but that found no memory are lost, not absent: the search ends instead
    // of writing the CD without them.
    if (s == MK_API_NOMEM) return SearchCode(s);
    if (s != MK_API_OK) {
        // The CD is written without the secondary service's texts.
        for (char*& slot : disc.slots) slot = nullptr;
        disc.has_records = 0;
    }
    return AppMessage::kNone;
}

// Encodes the chosen album with its tracks, the secondary texts and the chosen cover, and appends
// it to the work file as the CD's title record.
AppMessage WriteTitleRecord(const SearchRun& run, WorkFile& work, const mk_toc& toc,
                            const mk_api_album& album, const DiscResources& disc) {
    const uint8_t* image = nullptr;
    uint32_t image_length = 0;
    if (disc.entry) {
        if (CByteBuffer* current = disc.entry->GetCurrent()) {
            image = current->GetData();
            image_length = current->GetSize();
        }
    }
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (mk_api_result e = mk_card_title_data_encode(&data, &length, &album, disc.tracks, disc.slots, image,
                                                    image_length, run.job.import_format);
        e != MK_API_OK)
        return SearchCode(e);
    mk_card_title_record title{};
    title.toc = toc;
    title.trailing = 0;
    title.title_data = data;
    title.title_length = length;
    mk_api_result w = mk_card_title_record_write(work.handle, &title);
    mk_card_title_data_free(data);
    return w == MK_API_OK ? AppMessage::kNone : AppMessage::kFileAccessFailed;
}

// One disc record of export.dat, its steps in the order the lower layers rely on. A CD without a
// match gets no title record and no row; any failure ends the search.
AppMessage SearchDisc(const SearchRun& run, WorkFile& work) {
    mk_toc toc{};
    if (AppMessage code = ReadDiscRecord(run.job.export_file, toc); code != AppMessage::kNone) return code;
    if (run.Cancelled()) return AppMessage::kSearchCancelled;
    DiscResources disc;
    disc.secondary = run.secondary;
    if (run.cover_art) {
        disc.entry.reset(mk_new_nothrow<CDiscEntry>(toc));
        if (!disc.entry) return AppMessage::kOutOfMemory;
    }

    mk_api_result looked_up = mk_api_lookup_toc(&toc, &disc.albums, kMaxMatches, &disc.count, &run.proxy);
    if (disc.count > 0 && looked_up == MK_API_OK && run.cover_art) {
        if (AppMessage code = FetchCoversOfMatches(run, disc); code != AppMessage::kNone) return code;
    }
    if (looked_up != MK_API_OK) return run.CancelledOr(looked_up);

    if (disc.count > 0) {
        if (!work.header_written) {
            if (AppMessage code = WriteWorkFileHeader(run.job, work); code != AppMessage::kNone) return code;
        }
        const int chosen = ChooseMatch(run, disc);
        const mk_api_album& album = *disc.albums[chosen];
        if (AppMessage code = GetSecondaryTexts(run, album, disc); code != AppMessage::kNone) return code;
        if (mk_api_result t = mk_api_get_tracks(chosen + 1, &disc.tracks); t != MK_API_OK)
            return SearchCode(t);
        std::string row = SelectTitleRowText(album, disc.entry.get(), chosen);
        if (AppMessage code = WriteTitleRecord(run, work, toc, album, disc); code != AppMessage::kNone)
            return code;
        // The page takes the entry (and its images) over with the row.
        run.reporter.DiscWritten(int(work.records), std::move(row), std::move(disc.entry));
        ++work.records;
    }

    run.reporter.DiscDone();
    return run.Cancelled() ? AppMessage::kSearchCancelled : AppMessage::kNone;
}

// Writes the finished work file anew beside it and renames it over it: the final header with the
// record count and total size, the unit's registration as stored now (the service may have renewed it
// during the search, with another length), then the title records copied unchanged. kNone, or
// kFileAccessFailed when a step fails (the old work file then stays as it was).
AppMessage FinishWorkFile(const CSearchJob& job, const WorkFile& work) {
    const std::string& work_path = job.work_path;
    uint32_t size = 0;
    if (mk_host_file_size(work_path.c_str(), &size) != MK_HOST_OK || size < work.records_offset)
        return AppMessage::kFileAccessFailed;
    uint8_t* registration = nullptr;
    uint32_t registration_length = 0;
    if (mk_unitreg_read(&registration, &registration_length) != MK_API_OK || !registration) {
        mk_card_registration_free(registration);
        return AppMessage::kFileAccessFailed;
    }
    std::unique_ptr<uint8_t, void (*)(uint8_t*)> owned(registration, mk_card_registration_free);

    const std::string next_path = work_path + ".new";
    mk_host_handle next = mk_host_replace_open(0, work_path.c_str(), next_path.c_str(), MK_HOST_READ_WRITE);
    if (next == MK_HOST_NO_HANDLE) {
        mk_host_take_error(0);
        return AppMessage::kFileAccessFailed;
    }
    mk_host_handle old = MK_HOST_NO_HANDLE;
    auto fail = [&] {
        if (old != MK_HOST_NO_HANDLE) mk_host_file_close(old);
        mk_host_replace_abandon(next);
        mk_host_take_error(0);
        return AppMessage::kFileAccessFailed;
    };

    // The sections' size is known only once written: write them, then again with the total.
    auto write_header = [&](uint32_t total_size) {
        mk_card_package_header header{};
        header.format_code = uint32_t(job.import_format);
        header.record_count = work.records;
        header.total_size = total_size;
        return mk_card_package_write(next, &header, job.unit_id.c_str(), job.key_block.get(), registration,
                                     job.key_block_length, registration_length) == MK_API_OK;
    };
    if (!write_header(0)) return fail();
    int32_t prefix = mk_host_file_seek(next, 0, MK_HOST_FROM_CURRENT);
    if (prefix < 0) return fail();
    if (!write_header(uint32_t(prefix) + (size - work.records_offset)) ||
        mk_host_file_seek(next, 0, MK_HOST_FROM_CURRENT) != prefix)
        return fail();

    old = mk_host_file_open(0, work_path.c_str(), MK_HOST_READ);
    if (old == MK_HOST_NO_HANDLE ||
        mk_host_file_seek(old, int32_t(work.records_offset), MK_HOST_FROM_START) < 0)
        return fail();
    std::vector<uint8_t> block(4096);
    for (;;) {
        int32_t n = mk_host_file_read(old, block.data(), uint32_t(block.size()));
        if (n < 0) return fail();
        if (n == 0) break;
        if (mk_host_file_write(next, block.data(), uint32_t(n)) != n) return fail();
    }
    mk_host_file_close(old);
    if (mk_host_replace_commit(next) != MK_HOST_OK) {
        mk_host_take_error(0);
        return AppMessage::kFileAccessFailed;
    }
    return AppMessage::kNone;
}

// After the disc loop: a search that ended well or was cancelled gets its work file's final header,
// or, with nothing written, the code that says so. Any other code stands as it is.
AppMessage EndSearch(AppMessage code, const CSearchJob& job, WorkFile& work) {
    if (code != AppMessage::kNone && code != AppMessage::kSearchCancelled) return code;
    if (work.records == 0)
        return code == AppMessage::kNone ? AppMessage::kNothingFound : AppMessage::kSearchCancelledEmpty;
    work.Close();
    return FinishWorkFile(job, work);
}

}  // namespace

std::string ReplaceSecondaryMark(std::string id) {
    id.resize(mk_api_replace_secondary_mark(id.data(), id.size()));
    return id;
}

CSearchJob::~CSearchJob() {
    if (export_file != MK_HOST_NO_HANDLE) mk_host_file_close(export_file);
}

void SearchThreadProc(std::unique_ptr<CSearchJob> job, SearchReporter& reporter,
                      const std::atomic<int>& cancel) {
    const AppMessage result = SearchThreadMain(*job, reporter, cancel);
    job.reset();
    reporter.SearchEnded(result);
}

AppMessage SearchThreadMain(const CSearchJob& job, SearchReporter& reporter, const std::atomic<int>& cancel) {
    const SearchRun run(job, reporter, cancel);
    WorkFile work;
    if (AppMessage code = CreateWorkFile(job.work_path, work); code != AppMessage::kNone) return code;
    reporter.SearchStarted(job.disc_count);

    AppMessage code = AppMessage::kNone;
    for (uint32_t i = 0; i < job.disc_count && code == AppMessage::kNone; ++i) code = SearchDisc(run, work);
    return EndSearch(code, job, work);
}
