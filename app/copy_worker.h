// The saving worker: copies the work file to the memory card for the saving dialog.
//
// The copy goes to a fixed temporary name beside the destination (made anew, so a stale one from an
// earlier run is removed) in blocks of 1,024 bytes, each flushed to the system so that a removed
// card or a full medium is noticed at once, with the cancel flag checked after every read and every
// write. At the end the file is synced once, renamed over the destination and the folder synced. Any
// failure or a cancel removes only the temporary file: the destination keeps what it held before.
#pragma once

class CSaveProgressDlg;

inline constexpr unsigned kCopyBlockSize = 1024;
// A copy quicker than this keeps the saving dialog up for kCopyHoldMs more.
inline constexpr int kCopyQuickMs = 1500;
inline constexpr int kCopyHoldMs = 2000;

// Copies the dialog's source to its destination and returns a CopyResult (0, 1, 7, 12 or 23).
int CopyWorkFile(CSaveProgressDlg& dialog);
// The worker thread's body: the copy, then closes a cancel question still open for the dialog and
// posts kCopyDoneMessage with the result.
void CopyThreadProc(CSaveProgressDlg* dialog);
