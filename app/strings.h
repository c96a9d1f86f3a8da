// The application's texts: button labels, status lines, dial-up progress and every message.
#pragma once

#include <cstdint>

inline constexpr uint32_t kFirstAppString = 101;
inline constexpr uint32_t kLastAppString = 148;

// String ids of the table.
enum class AppText : uint32_t {
    kAboutCaption = 101,  // not used: the about box has its own caption
    kStartFailed = 102,
    kCancelButton = 103,  // the search button while a search runs
    kSearchButton = 104,  // the search button when idle
    kNextButton = 105,
    kBackButton = 106,
    kNoExportFileChosen = 107,
    kErrorCaption = 108,
    kWarningCaption = 109,
    kFileAccessFailed = 110,
    kSearchFailed = 111,
    kCancelSearchQuestion = 112,
    kNoDiscsInExport = 113,
    kInformationCaption = 114,
    kExportFileUnusable = 115,
    kExportFileMissing = 116,
    kCancelCopyQuestion = 117,
    // Dial-up progress.
    kDialCannotConnect = 118,
    kDialAlreadyConnected = 119,
    kDialConnecting = 120,
    kDialAuthenticating = 121,
    kDialAuthFailed = 122,
    kDialPasswordChange = 123,
    kDialAuthenticated = 124,
    kDialConnected = 125,
    kDialDisconnecting = 126,
    kDialDisconnected = 127,
    kHangUpQuestion = 128,
    // Status lines of page 2.
    kStatusSaveHint = 129,  // after a successful search
    kStatusSearching = 130,
    kStatusSearchHint = 131,  // idle without results
    kCopyDone = 132,
    kOutOfMemory = 133,
    kCardFull = 134,
    kDialUpFailed = 135,
    kNoTitlesReceived = 136,
    kServiceUnreachable = 137,
    kServiceHomePage = 138,  // not used
    kExitUnsavedQuestion = 139,
    kExitQuestion = 140,
    kCardWriteProtected = 141,
    kProxyNotSet = 142,
    kDialUpNotSet = 143,
    kBadDrop = 144,
    kSecondaryNoTitles = 145,
    kNoTitlesReceivedUnused = 146,  // not used: the same text as 136
    kSecondaryUnreachable = 147,
    kSample = 148,  // not used
};

// The text of a string id (UTF-8, line breaks "\r\n"), or null for an id outside the table.
const char* LoadAppString(AppText id);
