// The user-interface thread and the backend that renders dialogs.
//
// One backend serves the process: the Qt backend for users, the headless backend for tests. The thread
// that installs it becomes the user-interface thread. Work from other threads reaches that thread as
// queued tasks, which every loop of it runs, nested modal loops included.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "app/ui/dialog.h"

namespace ui {

// A message box: owner, text, caption and the style bits of the application's catalogue.
inline constexpr uint32_t MB_OK = 0x0;
inline constexpr uint32_t MB_OKCANCEL = 0x1;
inline constexpr uint32_t MB_ICONHAND = 0x10;
inline constexpr uint32_t MB_ICONEXCLAMATION = 0x30;
inline constexpr uint32_t MB_ICONASTERISK = 0x40;
inline constexpr uint32_t MB_DEFBUTTON2 = 0x100;

// Button texts of every message box.
inline constexpr const char* kOkText = "OK";
inline constexpr const char* kCancelText = "キャンセル";

struct MessageBoxRequest {
    uint64_t token = 0;  // identifies the open box while it is shown
    Dialog* owner = nullptr;
    std::string text;  // line breaks as "\r\n"
    std::string caption;
    uint32_t style = 0;
    bool HasCancel() const { return (style & 0xF) == MB_OKCANCEL; }
    // The answer of the close box or of a close by the owner: Cancel when the box has it, else OK.
    int CloseResult() const { return HasCancel() ? IDCANCEL : IDOK; }
};

// A file-open dialog. Patterns are matched against file names ignoring letter case.
struct FileDialogRequest {
    Dialog* owner = nullptr;
    std::string initial_name;
    std::string description;
    std::vector<std::string> patterns;
    bool must_exist = true;
};

class Backend {
  public:
    virtual ~Backend() = default;

    // Queues a task for the user-interface thread (thread-safe).
    virtual void Post(std::function<void()> task) = 0;

    // Views of dialogs and controls.
    virtual void CreateView(Dialog& dialog) = 0;
    virtual void DestroyView(Dialog& dialog) = 0;
    virtual void Update(Dialog& dialog, Control* control, Change change) = 0;

    // Runs a nested loop until dialog.ModalEnded(); WakeModal tells the loop that EndDialog was called.
    virtual void RunModalLoop(Dialog& dialog) = 0;
    virtual void WakeModal(Dialog& dialog) = 0;

    // Shows a modal message box and returns IDOK or IDCANCEL; CloseMessageBox ends an open one with
    // its close result.
    virtual int ShowMessageBox(const MessageBoxRequest& request) = 0;
    virtual void CloseMessageBox(uint64_t token) = 0;

    virtual std::optional<std::string> OpenFile(const FileDialogRequest& request) = 0;

    virtual void SetTimer(Dialog& dialog, int id, int milliseconds) = 0;
    virtual void KillTimer(Dialog& dialog, int id) = 0;

    // Decodes the size of a GIF or JPEG image; nothing when the bytes are no such image.
    virtual std::optional<ImageSize> DecodeImage(std::span<const uint8_t> bytes) = 0;
};

// Installs the process's backend (null removes it); the calling thread becomes the user-interface thread.
void SetBackend(Backend* backend);
Backend& CurrentBackend();
bool HasBackend();
bool IsUiThread();

// Runs f on the user-interface thread and waits for it (directly when already there).
void Invoke(const std::function<void()>& f);

// A message id of its own for a name (the same id for the same name, from 0xC000 up), for messages
// that other parts of the program post by name.
uint32_t RegisterMessage(std::string_view name);

// Message boxes. Any thread; a worker's box is shown by the user-interface thread while it waits.
int MessageBox(Dialog* owner, std::string_view text, std::string_view caption, uint32_t style);
// Closes the first open message box owned by the window or by the window's parent; true when one was.
bool CloseMessageBoxFor(Dialog* window);
// Number of message boxes open for the window or its parent.
int OpenMessageBoxCount(Dialog* window);

// The file-open dialog: the chosen full path, or nothing when the user cancelled.
std::optional<std::string> OpenFileDialog(const FileDialogRequest& request);
// Parses a filter in the "description|pattern|...||" form (patterns separated by ';', spaces
// around them dropped) into the request's description and patterns (the first pair).
void ParseFileFilter(std::string_view filter, FileDialogRequest& request);
// True when name matches one of the glob patterns ('*' and '?'), ignoring ASCII letter case.
bool MatchesFilePattern(std::string_view name, const std::vector<std::string>& patterns);

}  // namespace ui
