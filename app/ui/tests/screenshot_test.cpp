// A dialog with Japanese text on a real X server (Xvfb, started on a free display by this test): the
// screen shows the glyphs. Missing glyphs would leave the text area empty or draw the same box for
// every character, so the test compares the text with an empty text and with its own characters in
// another order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QScreen>
#include <QWindow>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/ui/qt/qt_backend.h"

namespace {

// The X server is this test's child: it is stopped at the end, and killed by the system should the
// test itself die first.
class XvfbEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        std::string fd = std::to_string(fds[1]);
        const char* args[] = {"Xvfb",       "-displayfd", fd.c_str(), "-screen", "0",
                              "800x600x24", "-nolisten",  "tcp",      nullptr};
        pid_t parent = ::getpid();
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(1);
            ::fcntl(fds[1], F_SETFD, 0);  // the one descriptor the server inherits
            ::execvp("Xvfb", const_cast<char**>(args));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string display;
        pollfd p = {fds[0], POLLIN, 0};
        char c;
        while (::poll(&p, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') display += c;
        ::close(fds[0]);
        ASSERT_FALSE(display.empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", (":" + display).c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        backend_ = std::make_unique<ui::QtBackend>(argc_, argv_);
    }
    void TearDown() override {
        backend_.reset();
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
    std::unique_ptr<ui::QtBackend> backend_;
    int argc_ = 1;
    char name_[16] = "screenshot_test";
    char* argv_[2] = {name_, nullptr};
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

struct Shot {
    QImage text_area;
    int ink = 0;
    QString family;
};

// Shows a dialog whose static control holds text, and takes the text area from the screen.
int InkOf(const QImage& area, QRgb background) {
    int ink = 0;
    for (int y = 0; y < area.height(); ++y) {
        for (int x = 0; x < area.width(); ++x) {
            QRgb p = area.pixel(x, y);
            if (std::abs(qRed(p) - qRed(background)) + std::abs(qGreen(p) - qGreen(background)) +
                    std::abs(qBlue(p) - qBlue(background)) >
                96)
                ++ink;
        }
    }
    return ink;
}

// Shows a dialog whose static control holds text, and takes the text area from the screen once the
// server shows the same picture twice in a row (and, for a text, some ink).
Shot Render(const std::string& text) {
    ui::Dialog dlg({102, "ソノラク", 240, 80, {{1041, ui::ControlKind::Static, text, {8, 8, 200, 40}, 0}}});
    EXPECT_TRUE(dlg.Create(true));
    dlg.Item(1041).SetFont(ui::Font{32, 0, false, false, false, false});
    QWidget* window = ui::QtBackend::WidgetOf(dlg);
    auto* label = qobject_cast<QLabel*>(ui::QtBackend::WidgetOf(dlg.Item(1041)));
    Shot shot;
    shot.family = QFontInfo(label->font()).family();
    QImage previous;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!window->windowHandle() || !window->windowHandle()->isExposed()) continue;
        QImage screen = QGuiApplication::primaryScreen()->grabWindow(window->winId()).toImage();
        shot.text_area = screen.copy(label->geometry());
        shot.ink = InkOf(shot.text_area, screen.pixel(window->width() - 2, window->height() - 2));
        bool stable = !previous.isNull() && shot.text_area == previous;
        if (stable && (text.empty() || shot.ink > 0)) break;
        previous = shot.text_area;
    }
    dlg.DestroyWindow();
    return shot;
}

TEST(Screenshot, JapaneseTextIsDrawnWithItsGlyphs) {
    Shot empty = Render("");
    Shot name = Render("ソノラク");
    Shot reversed = Render("クラノソ");
    EXPECT_TRUE(name.family.contains("CJK")) << name.family.toStdString();
    EXPECT_EQ(empty.ink, 0);
    // Four 32-pixel glyphs cover a good part of their cells.
    EXPECT_GT(name.ink, 300);
    EXPECT_GT(reversed.ink, 300);
    // Boxes for missing glyphs would look the same in any order.
    ASSERT_EQ(name.text_area.size(), reversed.text_area.size());
    int differing = 0;
    for (int y = 0; y < name.text_area.height(); ++y)
        for (int x = 0; x < name.text_area.width(); ++x)
            if (name.text_area.pixel(x, y) != reversed.text_area.pixel(x, y)) ++differing;
    EXPECT_GT(differing, 200);
}

}  // namespace
