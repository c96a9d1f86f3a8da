// The message catalogue: every message box of the application is shown from a catalogue code, which
// selects its text, caption, icon and buttons; front-end results become catalogue codes through
// MapSdkResult.
#pragma once

#include <cstdint>

#include "frontend/result.h"

namespace ui {
class Dialog;
}

enum class MessageKind {
    Error,        // caption "エラー", stop icon, OK
    Warning,      // caption "警告", exclamation icon, OK
    Question,     // caption "警告", exclamation icon, OK and Cancel with Cancel preselected
    Information,  // caption "情報", information icon, OK
};

struct CatalogueEntry {
    uint32_t code;
    uint32_t text_id;  // string table id
    MessageKind kind;
};

// The entry of a code, or null for the codes that show nothing (0, 12, 14, 26, 31 and above).
const CatalogueEntry* FindCatalogueEntry(uint32_t code);
// The message box style of a kind: 16, 48, 305 or 64.
uint32_t MessageStyle(MessageKind kind);
// Caption string id of a kind: 108, 109 or 114.
uint32_t CaptionId(MessageKind kind);

// Shows the message of a catalogue code in a box owned by owner and returns its answer (IDOK 1 or
// IDCANCEL 2); shows nothing and returns 0 for a code outside the catalogue. Callable from a worker:
// the box is then shown by the user-interface thread while the worker waits.
int ShowAppMessage(ui::Dialog* owner, uint32_t code);

// The catalogue code of a front-end result: 0 for success, 14 for a cancel (both show nothing), -1 for
// results without a message.
int32_t MapSdkResult(mk_api_result result);
