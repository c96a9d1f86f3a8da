// The headless backend: dialogs without a display, for tests.
//
// Controls stay plain data that the test reads and drives through Dialog's User* calls. Tasks posted to
// the user-interface thread wait in a queue that the test pumps; a modal loop pumps it by itself until
// its dialog ends. Message boxes, modal dialogs and file dialogs are answered by scripted responders,
// and every message box shown is logged. Timers run on a clock that the test advances.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/ui/backend.h"

namespace ui {

struct ShownMessage {
    Dialog* owner = nullptr;
    std::string text;
    std::string caption;
    uint32_t style = 0;
    int result = 0;
    bool closed_by_owner = false;  // ended by CloseMessageBoxFor while open
};

class HeadlessBackend : public Backend {
  public:
    // The answer of a message box: IDOK or IDCANCEL, or nothing to keep the box open (its modal loop
    // then runs posted tasks until the box is closed for its owner).
    using MessageResponder = std::function<std::optional<int>(const ShownMessage&)>;
    // Called inside the modal loop right after a modal dialog has opened (OnInitDialog done).
    using ModalResponder = std::function<void(Dialog&)>;
    using FileResponder = std::function<std::optional<std::string>(const FileDialogRequest&)>;

    // Installs itself as the process's backend; the constructing thread is the user-interface thread.
    HeadlessBackend();
    ~HeadlessBackend() override;

    // Runs queued tasks until the queue is empty; returns how many ran.
    int Pump();
    // Runs tasks as they arrive until done() holds; false on time-out.
    bool PumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // Moves the clock on and fires the timers that fall due, in order.
    void AdvanceTime(int milliseconds);

    void SetMessageResponder(MessageResponder responder);
    void SetModalResponder(ModalResponder responder);
    void SetFileResponder(FileResponder responder);
    // A modal loop or an open box that gets no task for this long ends (dialog result -1, box its
    // close result), so a broken test fails instead of hanging.
    void SetStallTimeout(std::chrono::milliseconds timeout);

    std::vector<ShownMessage> Messages() const;
    std::vector<FileDialogRequest> FileDialogs() const;
    // Dialogs whose modal loops are running, innermost last.
    std::vector<Dialog*> ModalDialogs() const;
    bool Stalled() const { return stalled_; }

    // Backend.
    void Post(std::function<void()> task) override;
    void CreateView(Dialog& dialog) override;
    void DestroyView(Dialog& dialog) override;
    void Update(Dialog& dialog, Control* control, Change change) override;
    void RunModalLoop(Dialog& dialog) override;
    void WakeModal(Dialog& dialog) override;
    int ShowMessageBox(const MessageBoxRequest& request) override;
    void CloseMessageBox(uint64_t token) override;
    std::optional<std::string> OpenFile(const FileDialogRequest& request) override;
    void SetTimer(Dialog& dialog, int id, int milliseconds) override;
    void KillTimer(Dialog& dialog, int id) override;
    std::optional<ImageSize> DecodeImage(std::span<const uint8_t> bytes) override;

  private:
    // Runs tasks until done() or a stall; false on a stall.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds stall);
    bool RunOne(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;

    // User-interface thread only.
    MessageResponder message_responder_;
    ModalResponder modal_responder_;
    FileResponder file_responder_;
    std::chrono::milliseconds stall_{10000};
    std::vector<ShownMessage> messages_;
    std::vector<FileDialogRequest> file_dialogs_;
    std::vector<Dialog*> modal_;
    std::set<uint64_t> closed_boxes_;  // boxes closed for their owner, until their loop sees it
    struct Timer {
        Dialog* dialog;
        int id;
        int period;
        long long due;
    };
    std::vector<Timer> timers_;
    long long now_ = 0;
    bool stalled_ = false;
};

}  // namespace ui
