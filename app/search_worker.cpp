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

// The catalogue code of a front-end result for the search: a result without a message of its own
// still ends the search visibly, as a search error.
AppMessage SearchCode(mk_api_result result) {
    const AppMessage code = MapSdkResult(result);
    return code == AppMessage::kNoMessage ? AppMessage::kSearchFailed : code;
}

// Releases what one disc holds at each way out of the loop.
struct DiscResources {
    mk_api_album** albums = nullptr;
    uint32_t count = 0;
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

// Writes the finished work file anew beside it and renames it over it: the final header with the
// record count and total size, the unit's registration as stored now (the service may have renewed it
// during the search, with another length), then the title records copied unchanged. 0, or 7 when a
// step fails (the old work file then stays as it was).
AppMessage FinishWorkFile(const std::string& work_path, uint32_t records_offset, uint32_t record_count,
                   int32_t import_format, const char* unit_id, const uint8_t* key_block,
                   uint32_t key_block_length) {
    uint32_t size = 0;
    if (mk_host_file_size(work_path.c_str(), &size) != MK_HOST_OK || size < records_offset) return AppMessage::kFileAccessFailed;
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
    mk_card_package_header header{};
    header.format_code = uint32_t(import_format);
    header.record_count = record_count;
    if (mk_card_package_write(next, &header, unit_id, key_block, registration, key_block_length,
                              registration_length) != MK_API_OK)
        return fail();
    int32_t prefix = mk_host_file_seek(next, 0, MK_HOST_FROM_CURRENT);
    if (prefix < 0) return fail();
    header = {};
    header.format_code = uint32_t(import_format);
    header.record_count = record_count;
    header.total_size = uint32_t(prefix) + (size - records_offset);
    if (mk_card_package_write(next, &header, unit_id, key_block, registration, key_block_length,
                              registration_length) != MK_API_OK ||
        mk_host_file_seek(next, 0, MK_HOST_FROM_CURRENT) != prefix)
        return fail();

    old = mk_host_file_open(0, work_path.c_str(), MK_HOST_READ);
    if (old == MK_HOST_NO_HANDLE || mk_host_file_seek(old, int32_t(records_offset), MK_HOST_FROM_START) < 0)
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
    const uint32_t profile = job.profile;
    const bool cover_art = mk_profile_cover_art_enabled(profile) != 0;
    const bool secondary = mk_profile_secondary_enabled(profile) != 0;
    std::string proxy_host = job.proxy_host;
    mk_proxy_options proxy{proxy_host.empty() ? nullptr : proxy_host.data(), job.proxy_port};

    mk_host_file_delete(job.work_path.c_str());
    // The work file carries the unit's registration: only its owner reads it.
    mk_host_handle work = mk_host_file_create_private(0, job.work_path.c_str(), MK_HOST_READ_WRITE);
    if (work == MK_HOST_NO_HANDLE) {
        mk_host_take_error(0);
        return AppMessage::kFileAccessFailed;
    }

    reporter.SearchStarted(job.disc_count);

    AppMessage code = AppMessage::kNone;
    uint32_t records = 0;
    bool header_written = false;
    uint32_t records_offset = 0;
    for (uint32_t i = 0; i < job.disc_count; ++i) {
        mk_card_disc_record record{};
        if (mk_api_result r = mk_card_disc_record_read(job.export_file, &record); r != MK_API_OK) {
            code = SearchCode(r);
            break;
        }
        mk_card_disc_id_free(record.id);
        record.id = nullptr;
        if (cancel.load() == 1) {
            code = AppMessage::kSearchCancelled;
            break;
        }

        std::unique_ptr<CDiscEntry> entry;
        if (cover_art) {
            entry.reset(mk_new_nothrow<CDiscEntry>(record.toc));
            if (!entry) {
                code = AppMessage::kOutOfMemory;
                break;
            }
        }
        DiscResources disc;
        disc.secondary = secondary;
        mk_api_result r = mk_api_lookup_toc(&record.toc, &disc.albums, 15, &disc.count, &proxy);

        if (disc.count > 0 && r == MK_API_OK && cover_art) {
            // The entry holds one image per match, in the matches' order: an image it cannot take
            // would shift every later one onto another match, so it ends the search.
            auto add_image = [&](const uint8_t* data, uint32_t size) {
                if (entry->Add(data, size) < 0) code = AppMessage::kOutOfMemory;
            };
            for (uint32_t m = 0; m < disc.count && code == AppMessage::kNone; ++m) {
                const char* ref = disc.albums[m]->cover_ref;
                // An album without cover links has no image to ask for.
                if (!ref || !*ref) {
                    add_image(nullptr, 0);
                    continue;
                }
                g_cover_buffer.fill(0);
                uint32_t length = 0;
                mk_api_result f = mk_api_fetch_cover_art(ref, int32_t(kCoverBufferSize), g_cover_buffer.data(),
                                                         &length, &proxy);
                if (f == MK_API_OK) {
                    add_image(length ? g_cover_buffer.data() : nullptr, length);
                } else if (f == MK_API_TOO_SMALL) {
                    // A cover too large for the unit is left out; the CD is written without it.
                    add_image(nullptr, 0);
                } else {
                    code = cancel.load() == 1 ? AppMessage::kSearchCancelled : SearchCode(f);
                }
            }
            if (code != AppMessage::kNone) break;
        }
        if (r != MK_API_OK) {
            code = cancel.load() == 1 ? AppMessage::kSearchCancelled : SearchCode(r);
            break;
        }

        if (disc.count > 0) {
            if (!header_written) {
                mk_card_package_header header{};
                header.format_code = uint32_t(job.import_format);
                uint8_t* registration = nullptr;
                uint32_t registration_length = 0;
                bool written = mk_unitreg_read(&registration, &registration_length) == MK_API_OK &&
                               mk_card_package_write(work, &header, job.unit_id.c_str(), job.key_block.get(),
                                                     registration, job.key_block_length,
                                                     registration_length) == MK_API_OK;
                mk_card_registration_free(registration);
                int32_t offset = written ? mk_host_file_seek(work, 0, MK_HOST_FROM_CURRENT) : -1;
                if (offset < 0) {
                    mk_host_file_close(work);
                    work = MK_HOST_NO_HANDLE;
                    code = AppMessage::kFileAccessFailed;
                    break;
                }
                records_offset = uint32_t(offset);
                header_written = true;
            }

            int chosen = 0;
            if (disc.count >= 2) {
                chosen = reporter.ChooseMatch(disc.albums, disc.count, profile, entry.get());
                if (chosen < 0 || uint32_t(chosen) >= disc.count) chosen = 0;
            }
            if (entry) entry->SetCurSel(chosen);
            const mk_api_album* album = disc.albums[chosen];

            if (secondary && album->secondary_id && *album->secondary_id) {
                std::string id = ReplaceSecondaryMark(album->secondary_id);
                uint32_t track_count = 0;
                mk_api_result s = cancel.load() == 1 ? MK_API_CANCELLED
                                                     : dtdb_search(id.c_str(), disc.slots, &track_count,
                                                                   &disc.has_records, &proxy);
                if (s == MK_API_CANCELLED) {
                    code = AppMessage::kSearchCancelled;
                    break;
                }
                // Texts the service sent but that found no memory are lost, not absent: the search
                // ends instead of writing the CD without them.
                if (s == MK_API_NOMEM) {
                    code = SearchCode(s);
                    break;
                }
                if (s != MK_API_OK) {
                    // The CD is written without the secondary service's texts.
                    for (char*& slot : disc.slots) slot = nullptr;
                    disc.has_records = 0;
                }
            }

            if (mk_api_result t = mk_api_get_tracks(chosen + 1, &disc.tracks); t != MK_API_OK) {
                code = SearchCode(t);
                break;
            }

            const uint8_t* image = nullptr;
            uint32_t image_length = 0;
            std::string row = SelectTitleRowText(*album, entry.get(), chosen);
            if (entry) {
                if (CByteBuffer* current = entry->GetCurrent()) {
                    image = current->GetData();
                    image_length = current->GetSize();
                }
            }

            uint8_t* data = nullptr;
            uint32_t length = 0;
            if (mk_api_result e = mk_card_title_data_encode(&data, &length, album, disc.tracks, disc.slots,
                                                            image, image_length, job.import_format);
                e != MK_API_OK) {
                code = SearchCode(e);
                break;
            }
            mk_card_title_record title{};
            title.toc = record.toc;
            title.trailing = 0;
            title.title_data = data;
            title.title_length = length;
            mk_api_result w = mk_card_title_record_write(work, &title);
            mk_card_title_data_free(data);
            if (w != MK_API_OK) {
                code = AppMessage::kFileAccessFailed;
                break;
            }

            // The page takes the entry (and its images) over with the row.
            reporter.DiscWritten(int(records), std::move(row), std::move(entry));
            ++records;
        }

        reporter.DiscDone();
        if (cancel.load() == 1) {
            code = AppMessage::kSearchCancelled;
            break;
        }
    }

    if (code == AppMessage::kNone || code == AppMessage::kSearchCancelled) {
        if (records == 0) {
            code = code == AppMessage::kNone ? AppMessage::kNothingFound : AppMessage::kSearchCancelledEmpty;
        } else {
            mk_host_file_close(work);
            work = MK_HOST_NO_HANDLE;
            code = FinishWorkFile(job.work_path, records_offset, records, job.import_format,
                                  job.unit_id.c_str(), job.key_block.get(), job.key_block_length);
        }
    }
    if (work != MK_HOST_NO_HANDLE) mk_host_file_close(work);
    return code;
}
