// sonorak-tour: walks the wizard's main road on the Qt backend, as a user would, and writes a
// numbered screenshot of every page, dialog and message box it meets, with a transcript of the
// steps. scripts/run runs it under Xvfb when there is no display.
//
//   sonorak-tour --card EXPORT.DAT --out FOLDER
//
// The wizard is the real one; a driver thread clicks through it. Buttons of the wizard's own pages
// are pressed through the dialog layer, buttons of modal dialogs and message boxes as Qt buttons.
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_startup.h"
#include "app/export_file_page.h"
#include "app/main_wizard_dlg.h"
#include "app/platform/install_folder.h"
#include "app/search_page.h"
#include "app/ui/backend.h"
#include "app/ui/qt/qt_backend.h"

namespace {

using namespace std::chrono_literals;

class Tour {
  public:
    Tour(CMainWizardDlg& wizard, std::string card, std::string out)
        : wizard_(wizard),
          card_(std::move(card)),
          out_(std::move(out)),
          transcript_(out_ + "/transcript.txt") {}

    // The main road; false (with the reason in the transcript) when a step did not come.
    bool Run() {
        bool ok = Walk();
        if (!ok) Note("the tour stopped here: " + failure_);
        transcript_.flush();
        return ok;
    }

  private:
    template <class F>
    auto OnUi(F f) {
        using R = decltype(f());
        if constexpr (std::is_void_v<R>) {
            ui::Invoke(f);
        } else {
            std::optional<R> r;
            ui::Invoke([&] { r.emplace(f()); });
            return *r;
        }
    }

    void Note(const std::string& line) {
        transcript_ << line << "\n";
        std::printf("tour: %s\n", line.c_str());
        std::fflush(stdout);
    }

    // Waits for the screen to settle, then saves it whole (message boxes are windows of their own).
    void Shot(const std::string& name, const std::string& what) {
        std::this_thread::sleep_for(400ms);
        char file[64];
        std::snprintf(file, sizeof file, "%02d-%s.png", ++shots_, name.c_str());
        bool saved = OnUi([&] {
            QApplication::processEvents();
            return QGuiApplication::primaryScreen()->grabWindow(0).save(
                QString::fromStdString(out_ + "/" + file));
        });
        Note(std::string(file) + "  " + what + (saved ? "" : " (not saved)"));
        for (const std::string& problem : OnUi([&] { return LayoutProblems(); })) {
            Note("  layout: " + problem);
            layout_ok_ = false;
        }
    }

    // Controls of the window on top (and of its pages) that stick out of it.
    std::vector<std::string> LayoutProblems() {
        QWidget* top = Modal() ? Modal() : ui::QtBackend::WidgetOf(wizard_);
        std::vector<std::string> problems;
        if (!top) return problems;
        for (QWidget* w : top->findChildren<QWidget*>()) {
            QWidget* parent = w->parentWidget();
            bool control = parent == top || (parent && parent->parentWidget() == top);
            if (!control || !w->isVisible()) continue;
            QRect rect(w->mapTo(top, QPoint(0, 0)), w->size());
            if (!top->rect().contains(rect))
                problems.push_back(w->metaObject()->className() + std::string(" at ") +
                                   std::to_string(rect.x()) + "," + std::to_string(rect.y()) + " " +
                                   std::to_string(rect.width()) + "x" + std::to_string(rect.height()) +
                                   " is outside its window");
        }
        return problems;
    }

    bool Fail(const std::string& why) {
        failure_ = why;
        return false;
    }

    // Waits until cond holds, for at most timeout.
    bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 60s) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (OnUi(cond)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // The modal window above the wizard (the wizard itself runs modally too), or null.
    QWidget* Modal() const {
        QWidget* w = QApplication::activeModalWidget();
        return w == ui::QtBackend::WidgetOf(wizard_) ? nullptr : w;
    }
    static QString Title(QWidget* w) { return w ? w->windowTitle() : QString(); }

    bool WaitModal(const char* title) {
        QString wanted = QString::fromUtf8(title);
        return WaitFor([&] { return Title(Modal()) == wanted; });
    }

    // Clicks the button of the active modal window that carries text.
    bool ClickModalButton(const char* text) {
        return OnUi([&] {
            QWidget* w = Modal();
            if (!w) return false;
            for (QPushButton* b : w->findChildren<QPushButton*>()) {
                if (b->text() == QString::fromUtf8(text) && b->isEnabled()) {
                    b->click();
                    return true;
                }
            }
            return false;
        });
    }

    // Presses a button whose handler opens a modal window: the press is queued, so the driver goes
    // on while the window's loop runs.
    void PressLater(ui::Dialog& dialog, int id) {
        ui::Dialog* d = &dialog;
        ui::CurrentBackend().Post([d, id] { d->UserClick(id); });
    }

    bool Walk() {
        if (!WaitFor([&] { return wizard_.IsVisible() && wizard_.ExportPage(); })) return Fail("no wizard");
        Shot("export-file-page", "page 1: where is export.dat?");
        CExportFilePage& page1 = *wizard_.ExportPage();
        CSearchPage& page2 = *wizard_.SearchPage();
        PressLater(page1, IDC_BROWSE);
        if (!WaitFor([&] { return qobject_cast<QFileDialog*>(Modal()) != nullptr; }, 10s))
            return Fail("参照 opened no file dialog");
        Shot("file-dialog", "参照: the file dialog in the card's folder");
        // Qt's own dialog speaks Japanese too, and its filter shows the description alone.
        std::string filter = OnUi([&] {
            auto* combo = Modal()->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            return combo ? combo->currentText().toStdString() : std::string();
        });
        if (filter != "ｱﾙﾊﾞﾑ情報ﾌｧｲﾙ(export.dat)") return Fail("the file dialog's filter reads " + filter);
        if (!ClickModalButton("キャンセル")) return Fail("the file dialog has no キャンセル button");
        if (!WaitFor([&] { return Modal() == nullptr; }, 10s)) return Fail("the file dialog stayed open");
        OnUi([&] { page1.UserSetText(IDC_EXPORT_PATH, card_); });
        Shot("export-file-chosen", "page 1 with the card's export.dat");
        OnUi([&] { wizard_.UserClick(IDC_NEXT_BACK); });
        if (!WaitFor([&] { return wizard_.OnSearchPage(); }, 5s)) return Fail("Next did not lead to page 2");
        Shot("search-page", "page 2 before the search");

        PressLater(page2, IDC_SEARCH);
        if (!WaitFor([&] { return page2.Searching(); }, 10s)) return Fail("the search did not start");
        std::this_thread::sleep_for(300ms);
        Shot("searching", "searching: logo and progress");
        // The worker's dialogs and boxes come one after another until it ends.
        while (OnUi([&] { return page2.Searching() || Modal() != nullptr; })) {
            QWidget* modal = OnUi([&] { return Modal(); });
            if (!modal) {
                std::this_thread::sleep_for(100ms);
                continue;
            }
            QString title = OnUi([&] { return Title(modal); });
            if (title == QString::fromUtf8("タイトルの選択")) {
                Shot("choose-title", "several matches: choose one (with covers)");
                OnUi([&] {
                    if (auto* list = Modal()->findChild<QListWidget*>())
                        list->setCurrentRow(list->count() > 1 ? 1 : 0);
                });
                Shot("choose-title-second", "the second match chosen");
                if (!ClickModalButton("選択")) return Fail("no 選択 button");
            } else if (qobject_cast<QMessageBox*>(modal)) {
                Shot("message", "message box: " + title.toStdString());
                if (!ClickModalButton("OK")) return Fail("a box without OK");
            } else {
                return Fail("an unexpected window: " + title.toStdString());
            }
            WaitFor([&] { return Modal() != modal; }, 10s);
        }
        Shot("results", "page 2 after the search");
        int rows = OnUi([&] { return page2.Item(IDC_RESULTS).ItemCount(); });
        Note("rows: " + std::to_string(rows));
        for (int row = 0; row < rows; ++row) {
            std::string text = OnUi([&] { return page2.Item(IDC_RESULTS).ItemText(row); });
            Note("  " + text);
        }
        if (rows > 0) {
            OnUi([&] { page2.UserSelect(IDC_RESULTS, 0); });
            Shot("result-with-cover", "the first CD selected, with its cover");
            ui::Rect cover = OnUi([&] { return page2.Item(IDC_COVER).WindowRect(); });
            if (cover.width > 170 || cover.height > 170) return Fail("the cover is larger than 170 x 170");
        }
        if (!OnUi([&] { return page2.Item(IDC_SAVE).IsEnabled(); })) return Fail("nothing to save");

        PressLater(page2, IDC_SAVE);
        if (!WaitModal("検索タイトル情報の保存")) return Fail("no saving dialog");
        Shot("saving", "saving import.dat to the card");
        if (!WaitFor([&] { return qobject_cast<QMessageBox*>(Modal()) != nullptr; }, 30s))
            return Fail("the save did not end");
        Shot("saved",
             "message: " + OnUi([&] { return qobject_cast<QMessageBox*>(Modal())->text().toStdString(); }));
        if (!ClickModalButton("OK")) return Fail("a box without OK");
        WaitFor([&] { return Modal() == nullptr; }, 10s);

        PressLater(wizard_, IDC_NET_SETTINGS);
        if (!WaitModal("ネットワーク接続設定")) return Fail("no settings dialog");
        Shot("network-settings", "the network settings (left with キャンセル)");
        if (!ClickModalButton("キャンセル")) return Fail("no キャンセル button");
        WaitFor([&] { return Modal() == nullptr; }, 10s);

        PressLater(wizard_, IDC_ABOUT);
        if (!WaitModal("ソノラクのバージョン情報")) return Fail("no about box");
        Shot("about", "the about box");
        if (!ClickModalButton("OK")) return Fail("no OK button");
        WaitFor([&] { return Modal() == nullptr; }, 10s);

        PressLater(wizard_, IDC_EXIT);
        if (!WaitFor([&] { return wizard_.ModalEnded() || Modal() != nullptr; }, 10s))
            return Fail("exit did nothing");
        if (OnUi([&] { return Modal() != nullptr; })) {
            Shot("exit-question", "leaving asks");
            ClickModalButton("OK");
        }
        Note("the wizard ended");
        return layout_ok_ || Fail("controls outside their windows");
    }

    CMainWizardDlg& wizard_;
    std::string card_;
    std::string out_;
    std::ofstream transcript_;
    std::string failure_;
    int shots_ = 0;
    bool layout_ok_ = true;
};

}  // namespace

int main(int argc, char** argv) {
    std::string card, out;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--card")
            card = argv[i + 1];
        else if (arg == "--out")
            out = argv[i + 1];
    }
    if (card.empty() || out.empty()) {
        std::fprintf(stderr, "usage: sonorak-tour --card EXPORT.DAT --out FOLDER\n");
        return 2;
    }
    ui::QtBackend backend(argc, argv);
    LoadInstallationSettings();
    RasDialEventMessage();
    InstallAllocHooks();
    bool ok = false;
    {
        CMainWizardDlg wizard(platform::GetAppFolder());
        Tour tour(wizard, card, out);
        std::atomic<bool> done{false};
        std::thread driver([&] {
            ok = tour.Run();
            done = true;
            // A tour that stopped leaves the wizard to its user; nobody is there, so it ends here.
            if (!ok) {
                std::fflush(stdout);
                ::_exit(1);
            }
        });
        wizard.DoModal();
        // The driver's last look at the wizard still needs the user-interface thread.
        while (!done) QApplication::processEvents(QEventLoop::AllEvents, 50);
        driver.join();
    }
    return ok ? 0 : 1;
}
