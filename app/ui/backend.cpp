// The process's backend, the hand-over of work to the user-interface thread, message boxes with the
// record of which are open for which window, and the file-open dialog's filter and patterns.
#include "app/ui/backend.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kit/runtime/ascii_case.h"
#include "kit/runtime/hostfile.h"

namespace ui {

namespace {

// Null until SetBackend. CurrentBackend dereferences it unchecked, so code that may run without a
// backend tests HasBackend first.
std::atomic<Backend*> g_backend{nullptr};
// Set by SetBackend on the thread that becomes the user-interface thread; read on every thread
// (IsUiThread decides whether work must be handed over).
std::atomic<std::thread::id> g_ui_thread;

// One entry per box on screen. The token names the box to the backend, and owner lets boxes be
// found by window or by the window's parent.
struct OpenBox {
    uint64_t token;
    Dialog* owner;
};
// Touched only on the user-interface thread.
std::vector<OpenBox> g_open_boxes;
// Incremented only in MessageBox, so each box in the process gets its own token.
uint64_t g_next_token = 1;

// Strips only spaces and tabs at both ends, so " *.dat\t" gives "*.dat" and a blank string gives
// "".
std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

bool Glob(std::string_view p, std::string_view s) {
    // Iterative glob with one back-tracking point for the last '*'.
    size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
    while (si < s.size()) {
        // Literal characters compare after ASCII case folding, so "*.DAT" matches "export.dat". A
        // '?' matches any one byte.
        if (pi < p.size() && (p[pi] == '?' || mk_ascii_fold(p[pi]) == mk_ascii_fold(s[si]))) {
            ++pi;
            ++si;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = si;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

}  // namespace

void SetBackend(Backend* backend) {
    // The thread first: a thread that finds the backend finds the thread that runs it.
    g_ui_thread.store(std::this_thread::get_id());
    g_backend.store(backend);
    // Boxes recorded under an earlier backend are forgotten.
    g_open_boxes.clear();
}

Backend& CurrentBackend() { return *g_backend.load(); }

bool HasBackend() { return g_backend.load() != nullptr; }

// Before any backend is set, every thread counts as the UI thread, so Invoke runs work inline.
bool IsUiThread() { return !HasBackend() || std::this_thread::get_id() == g_ui_thread.load(); }

void Invoke(const std::function<void()>& f) {
    if (IsUiThread()) {
        f();
        return;
    }
    // From another thread, f is posted and the caller blocks until it has run. m, cv and done can
    // live on this stack because the wait cannot return before done is set.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    CurrentBackend().Post([&] {
        f();
        // done is set under the lock after f, so the waiter sees f's effects.
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
}

uint32_t RegisterMessage(std::string_view name) {
    static std::mutex mutex;
    static std::vector<std::string> names;
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return uint32_t(0xC000 + i);
    names.emplace_back(name);
    return uint32_t(0xC000 + names.size() - 1);
}

int MessageBox(Dialog* owner, std::string_view text, std::string_view caption, uint32_t style) {
    // Without a backend the answer is IDCANCEL.
    int result = IDCANCEL;
    Invoke([&] {
        if (!HasBackend()) return;
        MessageBoxRequest request;
        request.token = g_next_token++;
        request.owner = owner;
        request.text = std::string(text);
        request.caption = std::string(caption);
        request.style = style;
        // The box stays recorded while ShowMessageBox runs, so CloseMessageBoxFor can reach it;
        // afterwards it is removed by token.
        g_open_boxes.push_back({request.token, owner});
        result = CurrentBackend().ShowMessageBox(request);
        std::erase_if(g_open_boxes, [&](const OpenBox& b) { return b.token == request.token; });
    });
    return result;
}

bool CloseMessageBoxFor(Dialog* window) {
    bool closed = false;
    Invoke([&] {
        if (!window || !HasBackend()) return;
        for (const auto& box : g_open_boxes) {
            // Matches boxes owned by the window or its parent, and closes only the first match per
            // call.
            if (box.owner == window || (window->Parent() && box.owner == window->Parent())) {
                CurrentBackend().CloseMessageBox(box.token);
                closed = true;
                return;
            }
        }
    });
    return closed;
}

int OpenMessageBoxCount(Dialog* window) {
    int count = 0;
    Invoke([&] {
        for (const auto& box : g_open_boxes)
            if (box.owner == window || (window && window->Parent() && box.owner == window->Parent())) ++count;
    });
    return count;
}

std::optional<std::string> OpenFileDialog(const FileDialogRequest& request) {
    std::optional<std::string> chosen;
    Invoke([&] {
        if (!HasBackend()) return;
        chosen = CurrentBackend().OpenFile(request);
    });
    // With must_exist, a path that is not a regular file after following links gives nullopt.
    if (chosen && request.must_exist &&
        mk_host_file_is_regular(chosen->c_str(), MK_HOST_FOLLOW_LINKS, nullptr) != 1)
        return std::nullopt;
    return chosen;
}

void ParseFileFilter(std::string_view filter, FileDialogRequest& request) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The <= keeps empty pieces, so "Cards|*.dat;*.DAT" gives two parts and "" gives one empty
    // part.
    while (start <= filter.size()) {
        size_t bar = filter.find('|', start);
        if (bar == std::string_view::npos) bar = filter.size();
        parts.push_back(std::string(filter.substr(start, bar - start)));
        start = bar + 1;
    }
    request.description = parts.empty() ? std::string() : Trim(parts[0]);
    request.patterns.clear();
    // Without '|' there are no patterns, and MatchesFilePattern then accepts every name. Parts
    // after the second are ignored.
    if (parts.size() < 2) return;
    std::string_view list = parts[1];
    size_t at = 0;
    while (at <= list.size()) {
        size_t semi = list.find(';', at);
        if (semi == std::string_view::npos) semi = list.size();
        std::string pattern = Trim(list.substr(at, semi - at));
        // Blank entries such as those in "*.dat;;" are dropped.
        if (!pattern.empty()) request.patterns.push_back(pattern);
        at = semi + 1;
    }
}

bool MatchesFilePattern(std::string_view name, const std::vector<std::string>& patterns) {
    if (patterns.empty()) return true;
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return Glob(p, name); });
}

}  // namespace ui
