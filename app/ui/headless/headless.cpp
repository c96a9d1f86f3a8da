// Headless backend: a task queue, nested loops that pump it, scripted answers and a message log.
#include "app/ui/headless/headless.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/ui/headless/image_probe.h"

namespace ui {

namespace {

// Every view, loop, box and timer call comes from the user-interface thread; one from another thread
// means a control was touched past the hand-over, which a test must not let pass.
void RequireUiThread(const char* what) {
    if (IsUiThread()) return;
    std::fprintf(stderr, "headless: %s called off the user-interface thread\n", what);
    std::abort();
}

}  // namespace

HeadlessBackend::HeadlessBackend() { SetBackend(this); }

HeadlessBackend::~HeadlessBackend() {
    // Runs the tasks still queued before unregistering, so work posted by a test's last step still
    // meets this backend; the backend is cleared only if no other one has been installed since.
    Pump();
    if (&CurrentBackend() == this) SetBackend(nullptr);
}

void HeadlessBackend::Post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
}

// Called with the lock held and returns with it held. A zero wait only takes what is already
// queued, while a positive wait sleeps until a task arrives or the time runs out. The task runs
// unlocked, so it can Post more tasks or call Messages() without blocking on mutex_.
bool HeadlessBackend::RunOne(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait) {
    if (tasks_.empty() && wait.count() > 0) cv_.wait_for(lock, wait, [&] { return !tasks_.empty(); });
    if (tasks_.empty()) return false;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
    return true;
}

int HeadlessBackend::Pump() {
    int ran = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (RunOne(lock, std::chrono::milliseconds(0))) ++ran;
    return ran;
}

bool HeadlessBackend::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return RunUntil(done, timeout);
}

// The stall clock restarts each time a task runs, so only a stretch with no task at all ends the
// loop. With a 10000 ms stall, a loop that runs a task every second never stalls. done() runs
// unlocked because it may call back into this backend.
bool HeadlessBackend::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds stall) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto idle_since = std::chrono::steady_clock::now();
    for (;;) {
        lock.unlock();
        bool finished = done();
        lock.lock();
        if (finished) return true;
        auto left = stall - std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - idle_since);
        if (left.count() <= 0) return false;
        // The wait is capped at 50 ms because it wakes only for a queued task. A change done()
        // watches that posts no task, as CloseMessageBox makes, is therefore seen within 50 ms.
        // Example: after 9980 ms idle of 10000, the wait is 20 ms.
        if (RunOne(lock, std::min(left, std::chrono::milliseconds(50))))
            idle_since = std::chrono::steady_clock::now();
    }
}

// Due timers fire one at a time, earliest first, and ties go to the earlier entry in timers_. now_
// moves to each due time before the timer fires, so a timer set in the callback counts from then.
// Example: at now 100, a 0 ms timer is due at 101, and AdvanceTime(5) fires it at 101, 102, 103,
// 104 and 105.
void HeadlessBackend::AdvanceTime(int milliseconds) {
    long long until = now_ + milliseconds;
    for (;;) {
        auto next = std::min_element(timers_.begin(), timers_.end(),
                                     [](const Timer& a, const Timer& b) { return a.due < b.due; });
        if (next == timers_.end() || next->due > until) break;
        now_ = next->due;
        next->due += std::max(1, next->period);
        // The dialog and id are copied first, because OnTimer may set or kill timers, which
        // changes timers_ and invalidates the iterator.
        Dialog* dialog = next->dialog;
        int id = next->id;
        dialog->OnTimer(id);
        // Tasks posted by this timer run before the next timer fires.
        Pump();
    }
    now_ = until;
}

void HeadlessBackend::SetMessageResponder(MessageResponder responder) {
    message_responder_ = std::move(responder);
}

void HeadlessBackend::SetModalResponder(ModalResponder responder) { modal_responder_ = std::move(responder); }

void HeadlessBackend::SetFileResponder(FileResponder responder) { file_responder_ = std::move(responder); }

void HeadlessBackend::SetStallTimeout(std::chrono::milliseconds timeout) { stall_ = timeout; }

std::vector<ShownMessage> HeadlessBackend::Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<FileDialogRequest> HeadlessBackend::FileDialogs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_dialogs_;
}

std::vector<Dialog*> HeadlessBackend::ModalDialogs() const { return modal_; }

void HeadlessBackend::CreateView(Dialog&) { RequireUiThread("CreateView"); }

void HeadlessBackend::DestroyView(Dialog& dialog) {
    RequireUiThread("DestroyView");
    // The destroyed view's timers are dropped, so AdvanceTime finds none of them.
    std::erase_if(timers_, [&](const Timer& t) { return t.dialog == &dialog; });
}

void HeadlessBackend::Update(Dialog&, Control*, Change) { RequireUiThread("Update"); }

void HeadlessBackend::RunModalLoop(Dialog& dialog) {
    RequireUiThread("RunModalLoop");
    modal_.push_back(&dialog);
    if (modal_responder_) {
        // The responder is copied, so a responder set while this loop runs applies only to later
        // dialogs.
        auto responder = modal_responder_;
        Dialog* d = &dialog;
        // The responder runs as the loop's first task, as the user's first action would.
        Post([this, responder, d] {
            // The task may run after the dialog has ended or its loop has returned; the check
            // skips the responder then.
            if (std::find(modal_.begin(), modal_.end(), d) != modal_.end() && !d->ModalEnded()) responder(*d);
        });
    }
    if (!RunUntil([&] { return dialog.ModalEnded(); }, stall_)) {
        std::fprintf(stderr, "headless: modal dialog %d stalled\n", dialog.Template().id);
        // stalled_ is only ever set here, never cleared, so one stall stays visible to the test.
        stalled_ = true;
        dialog.EndDialog(-1);
    }
    modal_.erase(std::find(modal_.begin(), modal_.end(), &dialog));
}

void HeadlessBackend::WakeModal(Dialog&) { cv_.notify_all(); }

int HeadlessBackend::ShowMessageBox(const MessageBoxRequest& request) {
    RequireUiThread("ShowMessageBox");
    ShownMessage shown{request.owner, request.text, request.caption, request.style, 0, false};
    std::optional<int> answer;
    // Example: a box with a cancel button and MB_DEFBUTTON2 answers IDCANCEL. Without
    // MB_DEFBUTTON2, or with it but no cancel button, the box answers IDOK.
    if (message_responder_) {
        answer = message_responder_(shown);
    } else {
        // Without a script the box takes its default button.
        answer = (request.style & MB_DEFBUTTON2) && request.HasCancel() ? IDCANCEL : IDOK;
    }
    // The box is logged before any wait, so a task run by that wait can find it in Messages(). Its
    // index is kept because boxes shown by those tasks are appended after it.
    size_t index;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        index = messages_.size();
        messages_.push_back(shown);
    }
    // Only a box the responder leaves open waits, and only if it was not closed for its owner
    // already.
    if (!answer && !closed_boxes_.count(request.token)) {
        if (!RunUntil([&] { return closed_boxes_.count(request.token) > 0; }, stall_)) {
            std::fprintf(stderr, "headless: message box stalled\n");
            stalled_ = true;
        }
    }
    // A close for the owner overrides the responder's answer: the entry is marked closed_by_owner
    // and the close result is returned. Erasing the token means the close is seen only once.
    if (closed_boxes_.erase(request.token)) {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_[index].closed_by_owner = true;
        answer = request.CloseResult();
    }
    // A stalled box that was never closed also takes its close result.
    if (!answer) answer = request.CloseResult();
    std::lock_guard<std::mutex> lock(mutex_);
    messages_[index].result = *answer;
    return *answer;
}

void HeadlessBackend::CloseMessageBox(uint64_t token) {
    closed_boxes_.insert(token);
    cv_.notify_all();
}

std::optional<std::string> HeadlessBackend::OpenFile(const FileDialogRequest& request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        file_dialogs_.push_back(request);
    }
    // The request is logged even with no responder, which then answers nothing.
    if (!file_responder_) return std::nullopt;
    auto chosen = file_responder_(request);
    if (!chosen) return std::nullopt;
    // The user picks from the files the dialog lists: their names match the filter.
    std::string_view name = *chosen;
    // Only the part after the last '/' is matched: "/tmp/out/save.dat" is tested as "save.dat". A
    // choice whose name fails the patterns gives nothing.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (!MatchesFilePattern(name, request.patterns)) return std::nullopt;
    return chosen;
}

void HeadlessBackend::SetTimer(Dialog& dialog, int id, int milliseconds) {
    RequireUiThread("SetTimer");
    std::erase_if(timers_, [&](const Timer& t) { return t.dialog == &dialog && t.id == id; });
    // An earlier timer with the same dialog and id is replaced. A period below 1 ms counts as 1
    // ms, both here and for each repeat in AdvanceTime, so a 0 ms timer cannot fire endlessly
    // within one AdvanceTime.
    timers_.push_back({&dialog, id, milliseconds, now_ + std::max(1, milliseconds)});
}

void HeadlessBackend::KillTimer(Dialog& dialog, int id) {
    RequireUiThread("KillTimer");
    std::erase_if(timers_, [&](const Timer& t) { return t.dialog == &dialog && t.id == id; });
}

std::optional<ImageSize> HeadlessBackend::DecodeImage(std::span<const uint8_t> bytes) {
    auto size = ProbeImageSize(bytes);
    if (!size) return std::nullopt;
    return ImageSize{size->width, size->height};
}

}  // namespace ui
