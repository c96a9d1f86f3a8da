// Closes a message box that the user-interface thread still shows for a window: a question left open
// when the worker it asked about has finished. The box then answers as its close box would (Cancel).
#pragma once

namespace ui {
class Dialog;
}

class CMsgBoxCloser {
  public:
    CMsgBoxCloser() = default;
    explicit CMsgBoxCloser(ui::Dialog* window) { CloseFor(window); }
    // Closes the first open box owned by the window or by its parent; true when there was one.
    static bool CloseFor(ui::Dialog* window);
};
