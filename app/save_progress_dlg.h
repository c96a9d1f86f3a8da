// The saving dialog (134): shows an animation while a worker copies the work file to the memory card,
// and lets the user cancel the copy.
//
// The worker (copy_worker.h) copies into a temporary file beside the destination and renames it over
// the destination only when the whole copy is on the medium, so a failed or cancelled save never
// leaves a torn import.dat. DoModal returns the copy result; the dialog shows its message itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "app/message_catalogue.h"
#include "app/small_controls.h"
#include "app/ui/dialog.h"

inline constexpr int kSaveProgressDialog = 134;
inline constexpr int kSaveLabel = 1040;
inline constexpr int kSaveAnimation = 1022;

// Posted by the worker when it has finished: wParam 0, lParam the copy result.
inline constexpr uint32_t kCopyDoneMessage = 0x8002;

// Copy results, each the catalogue code of what the dialog shows for it (kCopyOk: "copy done").
enum CopyResult : int {
    kCopyOk = 0,
    kCopyNoMemory = int(AppMessage::kOutOfMemory),
    kCopyFileError = int(AppMessage::kFileAccessFailed),
    kCopyCancelled = int(AppMessage::kCopyCancelled),  // nothing shown
    kCopyWriteProtected = int(AppMessage::kCardWriteProtected),
};

// Name of the temporary file the copy goes to, in the destination's folder.
inline constexpr const char* kSaveTempName = "import.tmp";

// Waits the given milliseconds on the worker's thread. Tests replace it so that no test waits.
using HoldFunction = std::function<void(int milliseconds)>;

class CSaveProgressDlg : public ui::Dialog {
  public:
    CSaveProgressDlg(std::string source, std::string destination, ui::Dialog* parent);
    ~CSaveProgressDlg() override;

    static ui::DialogTemplate MakeTemplate();

    // The wait that keeps the dialog up for a moment after a quick copy (default: a sleep of the worker).
    void SetHoldFunction(HoldFunction hold) { hold_ = std::move(hold); }

    bool OnInitDialog() override;
    // Enter does not end the dialog.
    void OnOK() override {}
    // Button "キャンセル", Esc and the close box: asks kCancelCopyQuestion; OK makes the worker stop at its
    // next check. The dialog stays until the worker's completion.
    void OnCancel() override;
    // Completion (kCopyDoneMessage): stops the animation, shows kCopyDone or the result's message,
    // and ends the dialog with the result.
    intptr_t OnCopyDone(uintptr_t wparam, intptr_t result);

    // The worker's view.
    const std::string& Source() const { return source_; }
    const std::string& Destination() const { return destination_; }
    std::string TempPath() const;
    bool CancelRequested() const { return cancel_.load(); }
    void Hold(int milliseconds) const;

  private:
    CColorStatic label_;
    std::atomic<bool> cancel_{false};
    std::string source_;
    std::string destination_;
    std::thread worker_;
    HoldFunction hold_;
};
