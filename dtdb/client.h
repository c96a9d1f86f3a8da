// The secondary title service client: start and stop, one search per album with cancellation, and
// the per-track result slots.
//
// For some generations of the in-car unit the card file carries one text per track from the
// secondary Japanese title service. After the user has chosen a match, the search worker hands the
// service's album id to dtdb_search, which posts one request document and turns the reply into up
// to 99 track texts. Results are mk_api_result codes (frontend/result.h):
//   0 success; 1 bad argument, wrong state, not started, service URL or request too long;
//   2 out of memory or no unit id; 7 network failure or time-out; 8 unusable reply;
//   9 cancelled; 15 cancel while no search runs.
//
// The service host, the product identifier, the client-key prefix and the element cipher key come
// from the installation settings (kit/runtime/settings.h): dtdb_service_host, dtdb_product_id,
// dtdb_client_key_prefix and card_key_block. The unit id is the one the kit's network layer holds
// (mk_net_unit_id).
#pragma once

#include <cstdint>

#include "frontend/result.h"
#include "frontend/result_slots.h"
#include "kit/runtime/types.h"

// Client states.
enum : uint32_t {
    DTDB_STATE_STOPPED = 0,
    DTDB_STATE_IDLE = 1,
    DTDB_STATE_STARTING = 2,
    DTDB_STATE_STOPPING = 3,
    DTDB_STATE_SEARCHING = 5,
};

// Starts the client once (0 at once when already started): switches the card-file checksums on,
// reads the settings and installs the element cipher key. The state is idle afterwards whatever
// the outcome; after a failed start a search answers 1 and a later call starts again.
mk_api_result dtdb_client_init();
// Stops a started client (releases the cipher key); answers 0.
mk_api_result dtdb_client_exit();

// One search. album_id is inserted into the request as it stands and is refused (1, no traffic)
// when it holds ' \ < > & or a byte below 0x20 or 0x7F. On success track_count is the number of
// tracks the reply announces and has_records 1 when it carried at least one record. proxy may be
// null. A failed search leaves every slot null and both counts 0. Runs on the search worker.
mk_api_result dtdb_search(const char* album_id, dtdb_result_slots slots, uint32_t* track_count,
                          uint32_t* has_records, const mk_proxy_options* proxy);

// From another thread while a search runs: 15 unless searching, else raises every cancel flag of
// the search and its connection and answers 0. The search then answers 9 unless its reply had
// already been read.
mk_api_result dtdb_cancel();

// Releases the filled slots of a successful search (has_records 1); 1 when has_records is 0 or
// slots is null, 2 when a release fails.
mk_api_result dtdb_results_free(dtdb_result_slots slots, uint32_t has_records);

uint32_t dtdb_get_state();
