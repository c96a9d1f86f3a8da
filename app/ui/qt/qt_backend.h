// The Qt 6 Widgets backend: every dialog becomes a window (a child page a widget inside its parent),
// every control a widget that mirrors the control's state and reports the user's input back.
//
// Posted tasks travel as queued calls on the application object, so every Qt event loop runs them, the
// nested loops of modal dialogs, message boxes and file dialogs included. Texts are UTF-8; the dialog
// font is a CJK font so that Japanese texts draw.
#pragma once

#include <map>
#include <memory>

#include "app/ui/backend.h"

class QApplication;
class QEventLoop;
class QMessageBox;
class QTimer;
class QWidget;

namespace ui {

class QtBackend : public Backend {
  public:
    // Makes the QApplication when there is none yet and installs itself as the process's backend.
    QtBackend(int& argc, char** argv);
    ~QtBackend() override;

    // The window or widget that shows a dialog or control (null when it has no view).
    static QWidget* WidgetOf(const Dialog& dialog);
    static QWidget* WidgetOf(const Control& control);
    // Family of the dialog font.
    static const char* DialogFontFamily();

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
    std::unique_ptr<QApplication> owned_app_;
    std::map<Dialog*, QEventLoop*> loops_;
    std::map<uint64_t, QMessageBox*> boxes_;
    std::map<std::pair<Dialog*, int>, QTimer*> timers_;
};

}  // namespace ui
