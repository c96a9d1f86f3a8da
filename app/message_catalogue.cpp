/*
 * Maps each application message code to its text, caption, icon and buttons, and maps front-end
 * results to those codes. ShowAppMessage is the usual entry point: FindCatalogueEntry picks the
 * entry, CaptionId and MessageStyle turn its kind into a caption and box style, and LoadAppString
 * supplies both strings. MapSdkResult sits in front of this path, so a front-end result can be
 * shown as MapSdkResult followed by ShowAppMessage. A code without an entry, such as a cancel,
 * passes through and shows nothing.
 */
#include "app/message_catalogue.h"

#include <array>

#include "app/strings.h"
#include "app/ui/backend.h"

namespace {

// One entry for each shown code, so 27 entries: codes 1 to 30 minus 12, 14 and 26. Several codes
// share a text but differ in kind. For example, kUnusableAnswer and kTitlesUnavailable show
// kNoTitlesReceived as an error, while kNothingFound shows it as information. Codes must stay
// unique here, because the lookup returns the first match.
constexpr std::array<CatalogueEntry, 27> kCatalogue = {{
    {AppMessage::kOutOfMemory, AppText::kOutOfMemory, MessageKind::Error},
    {AppMessage::kExportFileUnusable, AppText::kExportFileUnusable, MessageKind::Error},
    {AppMessage::kNoExportFileChosen, AppText::kNoExportFileChosen, MessageKind::Warning},
    {AppMessage::kExportFileMissing, AppText::kExportFileMissing, MessageKind::Error},
    {AppMessage::kStartFailed, AppText::kStartFailed, MessageKind::Error},
    {AppMessage::kCancelSearchQuestion, AppText::kCancelSearchQuestion, MessageKind::Question},
    {AppMessage::kFileAccessFailed, AppText::kFileAccessFailed, MessageKind::Error},
    {AppMessage::kSearchFailed, AppText::kSearchFailed, MessageKind::Error},
    {AppMessage::kServiceUnreachable, AppText::kServiceUnreachable, MessageKind::Warning},
    {AppMessage::kUnusableAnswer, AppText::kNoTitlesReceived, MessageKind::Error},
    {AppMessage::kNoDiscsInExport, AppText::kNoDiscsInExport, MessageKind::Information},
    {AppMessage::kCancelCopyQuestion, AppText::kCancelCopyQuestion, MessageKind::Question},
    {AppMessage::kNoImportFormat, AppText::kExportFileUnusable, MessageKind::Error},
    {AppMessage::kCopyDone, AppText::kCopyDone, MessageKind::Information},
    {AppMessage::kCardFull, AppText::kCardFull, MessageKind::Warning},
    {AppMessage::kHangUpQuestion, AppText::kHangUpQuestion, MessageKind::Question},
    {AppMessage::kDialUpFailed, AppText::kDialUpFailed, MessageKind::Error},
    {AppMessage::kNothingFound, AppText::kNoTitlesReceived, MessageKind::Information},
    {AppMessage::kExitUnsavedQuestion, AppText::kExitUnsavedQuestion, MessageKind::Question},
    {AppMessage::kExitQuestion, AppText::kExitQuestion, MessageKind::Question},
    {AppMessage::kCardWriteProtected, AppText::kCardWriteProtected, MessageKind::Error},
    {AppMessage::kProxyNotSet, AppText::kProxyNotSet, MessageKind::Warning},
    {AppMessage::kDialUpNotSet, AppText::kDialUpNotSet, MessageKind::Warning},
    {AppMessage::kBadDrop, AppText::kBadDrop, MessageKind::Warning},
    {AppMessage::kSecondaryNoTitles, AppText::kSecondaryNoTitles, MessageKind::Error},
    {AppMessage::kSecondaryUnreachable, AppText::kSecondaryUnreachable, MessageKind::Warning},
    {AppMessage::kTitlesUnavailable, AppText::kNoTitlesReceived, MessageKind::Error},
}};

// Front-end results that have a catalogue code; every other result maps to kNoMessage. Results 5
// and 18 have no name in the front end: none of its calls answers them today.
struct ResultCode {
    mk_api_result result;
    AppMessage code;
};

// MK_API_CANCELLED maps to kSearchCancelled, which has no catalogue entry. A cancel therefore gets
// a nonzero code that still shows no box.
constexpr std::array<ResultCode, 11> kResultCodes = {{
    {MK_API_OK, AppMessage::kNone},
    {MK_API_NOMEM, AppMessage::kOutOfMemory},
    {MK_API_IO, AppMessage::kFileAccessFailed},
    {MK_API_KIT, AppMessage::kSearchFailed},
    {5, AppMessage::kSearchFailed},
    {MK_API_CONNECT, AppMessage::kServiceUnreachable},
    {MK_API_BAD_DATA, AppMessage::kUnusableAnswer},
    {MK_API_CANCELLED, AppMessage::kSearchCancelled},
    {MK_API_LENGTH, AppMessage::kExportFileUnusable},
    {MK_API_FORMAT, AppMessage::kExportFileUnusable},
    {18, AppMessage::kTitlesUnavailable},
}};

}  // namespace

// Linear search over 27 entries. A null return is the normal answer for codes 0, 12, 14, 26 and
// kNoMessage.
const CatalogueEntry* FindCatalogueEntry(AppMessage code) {
    for (const auto& entry : kCatalogue)
        if (entry.code == code) return &entry;
    return nullptr;
}

uint32_t MessageStyle(MessageKind kind) {
    switch (kind) {
        case MessageKind::Error:
            return ui::MB_OK | ui::MB_ICONHAND;
        case MessageKind::Warning:
            return ui::MB_OK | ui::MB_ICONEXCLAMATION;
        case MessageKind::Question:
            // DEFBUTTON2 preselects Cancel, so pressing Enter on a question does not confirm it.
            return ui::MB_OKCANCEL | ui::MB_ICONEXCLAMATION | ui::MB_DEFBUTTON2;
        case MessageKind::Information:
            return ui::MB_OK | ui::MB_ICONASTERISK;
    }
    // Reached only for a kind value outside the four enumerators: a plain OK box with no icon.
    return ui::MB_OK;
}

AppText CaptionId(MessageKind kind) {
    switch (kind) {
        case MessageKind::Error:
            return AppText::kErrorCaption;
        case MessageKind::Information:
            return AppText::kInformationCaption;
        // Questions fall through here, so they share the warning caption.
        default:
            return AppText::kWarningCaption;
    }
}

// Example: ShowAppMessage(owner, MapSdkResult(MK_API_CANCELLED)) finds no entry and returns 0
// without a box. Callers must not read 0 as OK or Cancel.
int ShowAppMessage(ui::Dialog* owner, AppMessage code) {
    const CatalogueEntry* entry = FindCatalogueEntry(code);
    if (!entry) return 0;
    return ui::MessageBox(owner, LoadAppString(entry->text_id), LoadAppString(CaptionId(entry->kind)),
                          MessageStyle(entry->kind));
}

// A result not listed in kResultCodes, for example any new front-end code, yields kNoMessage.
// ShowAppMessage then shows nothing for it.
AppMessage MapSdkResult(mk_api_result result) {
    for (const auto& row : kResultCodes)
        if (row.result == result) return row.code;
    return AppMessage::kNoMessage;
}
