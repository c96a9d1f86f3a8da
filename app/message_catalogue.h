// The message catalogue: every message box of the application is shown from a catalogue code, which
// selects its text, caption, icon and buttons; front-end results become catalogue codes through
// MapSdkResult.
#pragma once

#include <cstdint>

#include "app/strings.h"
#include "frontend/result.h"

namespace ui {
class Dialog;
}

// Catalogue codes: each names one message of the catalogue, or one of the codes that show nothing
// (kNone, kCopyCancelled, kSearchCancelled, kSearchCancelledEmpty, kNoMessage).
enum class AppMessage : uint32_t {
    kNone = 0,                // success: nothing shown
    kOutOfMemory = 1,         // front-end result 2, and every allocation the application itself makes
    kExportFileUnusable = 2,  // key block, take-over, front-end result 11 or 16
    kNoExportFileChosen = 3,  // "次へ" with an empty path field
    kExportFileMissing = 4,   // the chosen export.dat does not exist
    kStartFailed = 5,         // the front end did not start, or the take-over answered MK_API_KIT
    kCancelSearchQuestion = 6,
    kFileAccessFailed = 7,    // export.dat, Wovi.tmp, import.dat, folders, free space; result 3
    kSearchFailed = 8,        // front-end result 4 or 5
    kServiceUnreachable = 9,  // front-end result 7
    kUnusableAnswer = 10,     // front-end result 8
    kNoDiscsInExport = 11,
    kCopyCancelled = 12,  // nothing shown
    kCancelCopyQuestion = 13,
    kSearchCancelled = 14,  // front-end result 9: nothing shown
    kNoImportFormat = 15,   // the export format code has no import format
    kCopyDone = 16,
    kCardFull = 17,
    kHangUpQuestion = 18,
    kDialUpFailed = 19,
    kNothingFound = 20,  // the search found no CD at all
    kExitUnsavedQuestion = 21,
    kExitQuestion = 22,
    kCardWriteProtected = 23,
    kProxyNotSet = 24,
    kDialUpNotSet = 25,
    kSearchCancelledEmpty = 26,  // cancelled before anything was written: nothing shown
    kBadDrop = 27,               // a folder or an unusable item dropped on page 1
    kSecondaryNoTitles = 28,
    kSecondaryUnreachable = 29,
    kTitlesUnavailable = 30,  // front-end result 18
    kNoMessage = 0xFFFFFFFF,  // a front-end result without a message of its own (-1)
};

enum class MessageKind {
    Error,        // caption "エラー", stop icon, OK
    Warning,      // caption "警告", exclamation icon, OK
    Question,     // caption "警告", exclamation icon, OK and Cancel with Cancel preselected
    Information,  // caption "情報", information icon, OK
};

struct CatalogueEntry {
    AppMessage code;
    AppText text_id;
    MessageKind kind;
};

// The entry of a code, or null for the codes that show nothing (0, 12, 14, 26, 31 and above).
const CatalogueEntry* FindCatalogueEntry(AppMessage code);
// The message box style of a kind: 16, 48, 305 or 64.
uint32_t MessageStyle(MessageKind kind);
// Caption string of a kind: "エラー", "警告" or "情報".
AppText CaptionId(MessageKind kind);

// Shows the message of a catalogue code in a box owned by owner and returns its answer (IDOK 1 or
// IDCANCEL 2); shows nothing and returns 0 for a code outside the catalogue. Callable from a worker:
// the box is then shown by the user-interface thread while the worker waits.
int ShowAppMessage(ui::Dialog* owner, AppMessage code);

// The catalogue code of a front-end result: kNone for success, kSearchCancelled for a cancel (both
// show nothing), kNoMessage for results without a message.
AppMessage MapSdkResult(mk_api_result result);
