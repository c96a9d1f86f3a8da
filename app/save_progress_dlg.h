// The saving dialog (134): shows an animation while a worker copies the work file to the memory card,
// and lets the user cancel the copy.
//
// The dialog starts the worker (copy_worker.h) on its job and is the worker's CopyReporter. The
// worker copies into a temporary file beside the destination and renames it over the destination
// only when the whole copy is on the medium, so a failed or cancelled save never leaves a torn
// import.dat. DoModal returns the copy result; the dialog shows its message itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "app/copy_worker.h"
#include "app/small_controls.h"
#include "app/ui/dialog.h"

inline constexpr int kSaveProgressDialog = 134;
inline constexpr int kSaveLabel = 1040;
inline constexpr int kSaveAnimation = 1022;

// Posted by the worker when it has finished: wParam 0, lParam the copy result.
inline constexpr uint32_t kCopyDoneMessage = 0x8002;

class CSaveProgressDlg : public ui::Dialog, private CopyReporter {
  public:
    CSaveProgressDlg(CopyJob job, ui::Dialog* parent);
    ~CSaveProgressDlg() override;

    static ui::DialogTemplate MakeTemplate();

    bool OnInitDialog() override;
    // Enter does not end the dialog.
    void OnOK() override {}
    // Button "キャンセル", Esc and the close box: asks kCancelCopyQuestion; OK makes the worker stop at its
    // next check. The dialog stays until the worker's completion.
    void OnCancel() override;
    // Completion (kCopyDoneMessage): stops the animation, shows kCopyDone or the result's message,
    // and ends the dialog with the result.
    intptr_t OnCopyDone(uintptr_t wparam, intptr_t result);

  private:
    // CopyReporter: called on the worker's thread.
    bool CancelRequested() const override { return cancel_.load(); }
    // Closes a cancel question still open for the dialog and posts kCopyDoneMessage with the result.
    void CopyEnded(CopyResult result) override;

    CColorStatic label_;
    std::atomic<bool> cancel_{false};
    CopyJob job_;
    std::thread worker_;
};
