// The saving worker: copies the work file to the memory card for the saving dialog.
//
// The copy goes to a fixed temporary name beside the destination (made anew, so a stale one from an
// earlier run is removed) in blocks of 1,024 bytes, each flushed to the system so that a removed
// card or a full medium is noticed at once, with the cancel flag checked after every read and every
// write. At the end the file is synced once, renamed over the destination and the folder synced. Any
// failure or a cancel removes only the temporary file: the destination keeps what it held before.
//
// It takes everything it needs as one CopyJob and tells its dialog the end through a CopyReporter,
// which it also asks whether the user cancelled; it touches no dialog itself.
#pragma once

#include <functional>
#include <string>

#include "app/message_catalogue.h"

inline constexpr unsigned kCopyBlockSize = 1024;
// A copy quicker than this keeps the saving dialog up for kCopyHoldMs more.
inline constexpr int kCopyQuickMs = 1500;
inline constexpr int kCopyHoldMs = 2000;

// Copy results, each the catalogue code of what the saving dialog shows for it (kCopyOk: "copy
// done").
enum CopyResult : int {
    kCopyOk = 0,
    kCopyNoMemory = int(AppMessage::kOutOfMemory),
    kCopyFileError = int(AppMessage::kFileAccessFailed),
    kCopyCancelled = int(AppMessage::kCopyCancelled),  // nothing shown
    kCopyWriteProtected = int(AppMessage::kCardWriteProtected),
};

// Name of the temporary file the copy goes to, in the destination's folder.
inline constexpr const char* kSaveTempName = "import.tmp";
// The temporary file of a copy to destination: kSaveTempName in its folder.
std::string CopyTempPath(const std::string& destination);

// Waits the given milliseconds on the worker's thread. Tests replace it so that no test waits.
using HoldFunction = std::function<void(int milliseconds)>;

// One copy: what the saving dialog hands its worker.
struct CopyJob {
    std::string source;       // the work file
    std::string destination;  // import.dat on the card
    std::string temp_path;    // CopyTempPath(destination)
    HoldFunction hold;        // the wait after a quick copy; empty: the worker's thread sleeps
};

// What the worker asks its dialog, and tells it. Every call comes from the worker's thread.
class CopyReporter {
  public:
    // True once the user has confirmed the cancel question.
    virtual bool CancelRequested() const = 0;
    // The copy is over with its result. The last call.
    virtual void CopyEnded(CopyResult result) = 0;

  protected:
    ~CopyReporter() = default;
};

// Copies the job's source to its destination and returns the result.
CopyResult CopyWorkFile(const CopyJob& job, const CopyReporter& reporter);
// The worker thread's body: the copy, then its end reported.
void CopyThreadProc(CopyJob job, CopyReporter& reporter);
