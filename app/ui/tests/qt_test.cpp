// The probe dialog under the Qt backend (offscreen): the same worker, question, chooser and completion
// as on the headless backend, answered through real widgets and key events; and the mouse, drag and
// close events that the widgets turn into the dialog's input.
#include <gtest/gtest.h>

#include <QAbstractFileIconProvider>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDropEvent>
#include <QFileDialog>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QMovie>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "app/ui/qt/qt_backend.h"
#include "app/ui/testkit/qt_environment.h"
#include "app/ui/tests/probe_dialog.h"
#include "testing/tempdir.h"

using namespace probe;

namespace {

// gtest runs this environment's SetUp before any test, because it is registered during static
// initialisation.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ui_test::QtEnvironment);

// A failure inside this helper returns only from Backend; the calling test carries on with the
// failure recorded.
void Backend() { ASSERT_TRUE(ui::HasBackend()); }

// Runs f every 20 ms on the user-interface thread while the scope lives.
class Poller {
  public:
    explicit Poller(std::function<void()> f) {
        // The timer is the connection's context and is owned by the Poller, so f stops firing once
        // the Poller is destroyed. It fires only while an event loop runs on this thread, such as
        // DoModal's or processEvents.
        QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(f));
        timer_.start(20);
    }

  private:
    QTimer timer_;
};

// Returns the first visible top-level widget of type T, or nullptr if there is none. An empty
// title accepts any title; otherwise the window title must match exactly.
template <class T>
T* Visible(const QString& title = {}) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* t = qobject_cast<T*>(w);
        if (!t) {
            if (!std::is_same_v<T, QWidget> || !w->isVisible() || w->windowTitle() != title) continue;
            t = static_cast<T*>(w);
        }
        if (t->isVisible() && (title.isEmpty() || w->windowTitle() == title)) return t;
    }
    return nullptr;
}

void PressKey(QWidget* w, Qt::Key key) {
    // Only the press is sent; the handlers under test react to the press alone.
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &press);
}

void PressReturn(QWidget* w) { PressKey(w, Qt::Key_Return); }

void SendMouse(QWidget* w, QEvent::Type type, Qt::MouseButton button, QPoint at) {
    // A release reports no buttons held. A press or double click reports the button itself as
    // held, as the window system does.
    Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent e(type, QPointF(at), QPointF(w->mapToGlobal(at)), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

void Click(QWidget* w, Qt::MouseButton button, QPoint at) {
    SendMouse(w, QEvent::MouseButtonPress, button, at);
    SendMouse(w, QEvent::MouseButtonRelease, button, at);
}

// What the window system sends for a double click: a click, then a second press as the double click.
void DoubleClick(QWidget* w, QPoint at) {
    Click(w, Qt::LeftButton, at);
    SendMouse(w, QEvent::MouseButtonDblClick, Qt::LeftButton, at);
    SendMouse(w, QEvent::MouseButtonRelease, Qt::LeftButton, at);
}

// The expected 11 traces as follows. The poller clicks OK on the worker's question, then picks row
// 1 in the chooser and presses Return. ChooserDialog::OnOK ends it with 1, the worker posts 10 +
// 1, and the completion handler ends the probe with that value.
TEST(Qt, WorkerQuestionChooserAndCompletionThroughWidgets) {
    Backend();
    ProbeDialog dlg;
    QStringList box_buttons;
    QString box_text;
    bool chooser_seen = false;
    Poller poll([&] {
        if (auto* box = Visible<QMessageBox>()) {
            box_text = box->text();
            box_buttons.clear();
            for (auto* b : box->buttons()) box_buttons << b->text();
            box->buttons().first()->click();  // "OK"
        } else if (QWidget* chooser = Visible<QWidget>(QString::fromUtf8("タイトルの選択"))) {
            // The chooser may stay visible across several timer ticks while it closes, so Return
            // is pressed only once.
            if (chooser_seen) return;
            chooser_seen = true;
            auto* list = chooser->findChild<QListWidget*>();
            // An ASSERT here leaves only the lambda; the test itself goes on.
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(list->count(), 3);
            EXPECT_EQ(list->item(0)->text(), "first");
            list->setCurrentRow(1);
            PressReturn(chooser);
        }
    });
    ui::CurrentBackend().Post([&] {
        // The real QPushButton is clicked, so the start handler is reached through the widget's
        // signal and not by calling the dialog directly.
        auto* start = qobject_cast<QPushButton*>(ui::QtBackend::WidgetOf(dlg.Item(kStart)));
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(start->text(), QString::fromUtf8("開始"));
        start->click();
    });
    EXPECT_EQ(dlg.DoModal(), 11);
    EXPECT_TRUE(chooser_seen);
    EXPECT_EQ(box_text, QString::fromUtf8("続けますか？"));
    EXPECT_EQ(box_buttons, (QStringList{"OK", QString::fromUtf8("キャンセル")}));
    // The worker stepped the 0 to 3 progress bar once per inserted row, three times.
    EXPECT_EQ(dlg.Item(kProgress).Pos(), 3);
    EXPECT_EQ(dlg.Item(kList).ItemCount(), 3);
}

TEST(Qt, WidgetsMirrorTheControlsAndReportInput) {
    Backend();
    ProbeDialog dlg;
    ASSERT_TRUE(dlg.Create(true));
    auto* status = qobject_cast<QLabel*>(ui::QtBackend::WidgetOf(dlg.Item(kStatus)));
    ASSERT_NE(status, nullptr);
    dlg.Item(kStatus).SetText("一行目\r\n二行目");
    // The control's CR LF line break reaches the label as a single LF.
    EXPECT_EQ(status->text(), QString::fromUtf8("一行目\n二行目"));
    dlg.Item(kStatus).SetTextColor(0x00FF0000);
    // The colour value is read with red in the low byte, so 0x00FF0000 comes out as pure blue.
    EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    dlg.Item(kProgress).SetPos(2);
    EXPECT_EQ(qobject_cast<QProgressBar*>(ui::QtBackend::WidgetOf(dlg.Item(kProgress)))->value(), 2);

    // A click on a radio button goes through the dialog's group rule, and both buttons show it.
    auto* lan = qobject_cast<QRadioButton*>(ui::QtBackend::WidgetOf(dlg.Item(kLan)));
    auto* dialup = qobject_cast<QRadioButton*>(ui::QtBackend::WidgetOf(dlg.Item(kDialUp)));
    ASSERT_TRUE(lan && dialup);
    EXPECT_TRUE(lan->isChecked());
    // A user click on the second radio button of the kGroup must uncheck the first, both in the
    // dialog's state and in the widgets.
    dialup->click();
    EXPECT_EQ(dlg.Item(kDialUp).Check(), 1);
    EXPECT_EQ(dlg.Item(kLan).Check(), 0);
    EXPECT_FALSE(lan->isChecked());
    EXPECT_TRUE(dialup->isChecked());

    // A user's row click reaches the list view's notification.
    auto* list = qobject_cast<QListWidget*>(ui::QtBackend::WidgetOf(dlg.Item(kList)));
    dlg.Item(kList).InsertItem(0, "a");
    dlg.Item(kList).InsertItem(1, "b");
    // Selecting a row on the widget stands for a user's click. It must raise LVN_ITEMCHANGED
    // naming item 1.
    list->setCurrentRow(1);
    EXPECT_EQ(dlg.Item(kList).CurSel(), 1);
    ASSERT_FALSE(dlg.list_changes.empty());
    EXPECT_EQ(dlg.list_changes.back().item, 1);

    // A JPEG gives the picture its size; other bytes are refused.
    QImage image(150, 120, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    // Qt encodes a real 150 by 120 JPEG. SetImage must resize the picture, which the template
    // declares as 10 by 10, to exactly that size.
    ASSERT_TRUE(image.save(&buffer, "JPEG"));
    std::vector<uint8_t> bytes(jpeg.begin(), jpeg.end());
    EXPECT_TRUE(dlg.Item(kPicture).SetImage(bytes));
    EXPECT_EQ(ui::QtBackend::WidgetOf(dlg.Item(kPicture))->size(), QSize(150, 120));
    // Forty 'x' bytes are neither GIF nor JPEG, so SetImage returns false.
    bytes.assign(40, 'x');
    EXPECT_FALSE(dlg.Item(kPicture).SetImage(bytes));
    dlg.DestroyWindow();
}

TEST(Qt, ValuesTheWidgetsTakeAreTheUsersAndThoseTheProgramSetsAreNot) {
    Backend();
    ProbeDialog dlg;
    ASSERT_TRUE(dlg.Create(true));
    auto* path = qobject_cast<QLineEdit*>(ui::QtBackend::WidgetOf(dlg.Item(kPath)));
    auto* port = qobject_cast<QLineEdit*>(ui::QtBackend::WidgetOf(dlg.Item(kPort)));
    auto* allow = qobject_cast<QCheckBox*>(ui::QtBackend::WidgetOf(dlg.Item(kAllowEsc)));
    auto* entries = qobject_cast<QListWidget*>(ui::QtBackend::WidgetOf(dlg.Item(kEntries)));
    auto* combo = qobject_cast<QComboBox*>(ui::QtBackend::WidgetOf(dlg.Item(kCombo)));
    ASSERT_TRUE(path && port && allow && entries && combo);

    // What the program sets is shown, and never reported back as the user's change.
    dlg.commands.clear();
    dlg.Item(kPath).SetText("/media/card/export.dat");
    dlg.Item(kAllowEsc).SetCheck(1);
    dlg.Item(kEntries).SetCurSel(2);
    dlg.Item(kCombo).SetCurSel(1);
    EXPECT_EQ(path->text(), QStringLiteral("/media/card/export.dat"));
    EXPECT_TRUE(allow->isChecked());
    EXPECT_EQ(entries->currentRow(), 2);
    EXPECT_EQ(combo->currentIndex(), 1);
    // None of the four program-made changes above may come back as a command.
    EXPECT_TRUE(dlg.commands.empty());

    // Values set on the widgets themselves, as pasting, dropping or an assistive tool does, are the
    // user's: the dialog takes them and hears of them.
    path->setText(QStringLiteral("/media/other/export.dat"));
    EXPECT_EQ(dlg.Item(kPath).Text(), "/media/other/export.dat");
    port->setText(QStringLiteral("80x"));  // past the validator: the dialog refuses it
    EXPECT_EQ(dlg.Item(kPort).Text(), "");
    EXPECT_EQ(port->text(), QString());
    // The checkbox was set to 1 above, so toggling it on the widget leaves 0.
    allow->toggle();
    EXPECT_EQ(dlg.Item(kAllowEsc).Check(), 0);
    entries->selectionModel()->select(entries->model()->index(0, 0), QItemSelectionModel::ClearAndSelect);
    EXPECT_EQ(dlg.Item(kEntries).CurSel(), 0);
    combo->setCurrentIndex(2);
    EXPECT_EQ(dlg.Item(kCombo).CurSel(), 2);
    // kPort is absent: the text the dialog refused raises no command.
    EXPECT_EQ(dlg.commands, (std::vector<int>{kPath, kAllowEsc, kEntries, kCombo}));

    // A row longer than its list ends in an ellipsis instead of a sideways scroll; its tooltip is whole.
    const std::string long_row = "[*]" + std::string(40, 'x') + " / " + std::string(40, 'y');
    dlg.Item(kEntries).InsertItem(-1, long_row);
    QListWidgetItem* item = entries->item(entries->count() - 1);
    EXPECT_EQ(item->toolTip().toStdString(), long_row);
    EXPECT_EQ(entries->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // Lets the list lay out the new row before its rectangle is measured.
    QCoreApplication::processEvents();
    EXPECT_LE(entries->visualItemRect(item).width(), entries->viewport()->width());
    dlg.DestroyWindow();
}

TEST(Qt, ANotifyingLabelReportsLeftClicksOnly) {
    Backend();
    ProbeDialog dlg;
    ASSERT_TRUE(dlg.Create(true));
    int clicks = 0;
    dlg.OnCommandId(kLink, ui::STN_CLICKED, [&] { ++clicks; });
    QWidget* link = ui::QtBackend::WidgetOf(dlg.Item(kLink));
    QWidget* status = ui::QtBackend::WidgetOf(dlg.Item(kStatus));  // a label that does not notify
    ASSERT_TRUE(link && status);
    const struct {
        int id;
        Qt::MouseButton button;
        int clicks;
    } cases[] = {{kLink, Qt::LeftButton, 1},
                 {kLink, Qt::RightButton, 0},
                 {kLink, Qt::MiddleButton, 0},
                 {kStatus, Qt::LeftButton, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " button " + std::to_string(c.button));
        QWidget* label = c.id == kLink ? link : status;
        dlg.commands.clear();
        clicks = 0;
        Click(label, c.button, label->rect().center());
        EXPECT_EQ(clicks, c.clicks);
        // The expected vector holds c.clicks copies of the id: one entry for the left click on
        // kLink, and none otherwise.
        EXPECT_EQ(dlg.commands, std::vector<int>(size_t(c.clicks), c.id));
    }
    dlg.DestroyWindow();
}

TEST(Qt, FilesDroppedOnAnEditThatAcceptsThemGoToTheDialog) {
    Backend();
    const QUrl file = QUrl::fromLocalFile(QString::fromUtf8("/media/カード/export.dat"));
    const QUrl other = QUrl::fromLocalFile(QStringLiteral("/tmp/a b/export.dat"));
    const QUrl remote(QStringLiteral("https://www.example.com/export.dat"));
    const struct Case {
        const char* name;
        // An empty list means a plain text drag with no URLs.
        QList<QUrl> urls;  // none: a text drag
        bool takes;        // the drag is accepted on entering
        std::vector<std::string> dropped;
    } cases[] = {
        {"a local file", {file}, true, {"/media/カード/export.dat"}},
        {"local files among addresses, in their order",
         {other, remote, file},
         true,
         {"/tmp/a b/export.dat", "/media/カード/export.dat"}},
        {"addresses only: nothing to take", {remote}, true, {}},
        {"text is no file", {}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeDialog dlg;
        ASSERT_TRUE(dlg.Create(true));
        dlg.Item(kPath).SetText("/before");
        auto* path = qobject_cast<QLineEdit*>(ui::QtBackend::WidgetOf(dlg.Item(kPath)));
        ASSERT_NE(path, nullptr);
        // As a file manager drags: the addresses, and their text beside them.
        QMimeData mime;
        if (!c.urls.isEmpty()) mime.setUrls(c.urls);
        // Text is always set, so the edit sees text it could paste. The test then checks that it
        // never does.
        mime.setText(c.urls.isEmpty() ? QStringLiteral("/media/card/export.dat") : c.urls.first().toString());
        const QPoint at = path->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(path, &enter);
        // The remote-only case is still accepted on entering and moving. Refusal comes only at the
        // drop, which accepts nothing when no local file is present.
        EXPECT_EQ(enter.isAccepted(), c.takes);
        QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(path, &move);
        EXPECT_EQ(move.isAccepted(), c.takes);
        dlg.commands.clear();
        QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(path, &drop);
        // The drop counts as taken only when at least one local path reached OnDropFiles.
        EXPECT_EQ(drop.isAccepted(), !c.dropped.empty());
        if (c.dropped.empty())
            EXPECT_TRUE(dlg.drops.empty());
        else
            EXPECT_EQ(dlg.drops, (std::vector<ProbeDialog::Drop>{{kPath, c.dropped}}));
        // What becomes of the drop is the dialog's to decide: the edit never takes the dragged text.
        EXPECT_EQ(path->text(), QStringLiteral("/before"));
        EXPECT_EQ(dlg.Item(kPath).Text(), "/before");
        EXPECT_TRUE(dlg.commands.empty());
        dlg.DestroyWindow();
    }
}

TEST(Qt, DoubleClickOnAListBoxRowIsReportedWithTheRowSelected) {
    Backend();
    const struct Case {
        const char* name;
        int id;
        int row;  // -1: below the last row
        std::vector<std::pair<int, int>> reported;
    } cases[] = {
        {"a list box row", kEntries, 1, {{kEntries, 1}}},
        {"the list box's last row", kEntries, 2, {{kEntries, 2}}},
        {"below the rows", kEntries, -1, {}},
        {"a list view reports none", kList, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeDialog dlg;
        ASSERT_TRUE(dlg.Create(true));
        // kEntries already holds the three rows that OnInitDialog inserts; kList is given three
        // here so both lists have rows 0 to 2.
        for (const char* s : {"a", "b", "c"}) dlg.Item(kList).InsertItem(-1, s);
        std::vector<std::pair<int, int>> reported;
        for (int id : {kEntries, kList})
            dlg.OnCommandId(id, ui::LBN_DBLCLK, [&, id] { reported.push_back({id, dlg.Item(id).CurSel()}); });
        auto* list = qobject_cast<QListWidget*>(ui::QtBackend::WidgetOf(dlg.Item(c.id)));
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->count(), 3);
        QCoreApplication::processEvents();
        QRect last = list->visualItemRect(list->item(2));
        // The test needs at least 10 pixels of empty list below the last row. The "below the rows"
        // point, 5 pixels under it, must hit no row.
        ASSERT_LT(last.bottom() + 10, list->viewport()->height());
        QPoint at = c.row < 0 ? QPoint(last.center().x(), last.bottom() + 5)
                              : list->visualItemRect(list->item(c.row)).center();
        // Mouse events go to the viewport, which is the widget that receives input in an item
        // view.
        DoubleClick(list->viewport(), at);
        EXPECT_EQ(reported, c.reported);
        dlg.DestroyWindow();
    }
}

// The tooltip that the mouse resting at a point of the list brings up ("" for none).
QString TooltipAt(QListWidget* list, QPoint at) {
    // Any tooltip left from an earlier call is hidden. The loop then waits up to 100 × 10 ms for
    // it to vanish, so it is not read as this point's answer.
    QToolTip::hideText();
    for (int i = 0; i < 100 && QToolTip::isVisible(); ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A ToolTip help event is what Qt sends when the mouse rests, so the viewport answers as it
    // would to a real hover.
    QHelpEvent rest(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(list->viewport(), &rest);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

TEST(Qt, ARowCutByItsListShowsItsWholeTextWhereTheMouseRests) {
    Backend();
    const std::string whole =
        "[*]夜明けの港 〜二〇〇〇年 記念演奏会の完全版〜 / 星野ミナトと港町フィルハーモニー管弦楽団";
    for (int id : {kList, kEntries}) {
        SCOPED_TRACE(id == kList ? "list view" : "list box");
        ProbeDialog dlg;
        ASSERT_TRUE(dlg.Create(true));
        // Clears the rows that OnInitDialog inserts into kEntries, so the long text is row 1 in
        // both lists.
        dlg.Item(id).DeleteAllItems();
        dlg.Item(id).InsertItem(-1, "港 / ミナト");
        dlg.Item(id).InsertItem(-1, whole);
        auto* list = qobject_cast<QListWidget*>(ui::QtBackend::WidgetOf(dlg.Item(id)));
        ASSERT_NE(list, nullptr);
        QCoreApplication::processEvents();
        // The long row ends in "…" within the list rather than behind a sideways scroll bar.
        QRect cut = list->visualItemRect(list->item(1));
        // The cut row must end within the viewport rather than run past it.
        EXPECT_LE(cut.right(), list->viewport()->width());
        EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
        EXPECT_EQ(TooltipAt(list, cut.center()).toStdString(), whole);
        // A row that shows whole has nothing more to tell.
        EXPECT_EQ(TooltipAt(list, list->visualItemRect(list->item(0)).center()).toStdString(), "");
        dlg.DestroyWindow();
    }
}

TEST(Qt, EscapeAndTheCloseBoxGoThroughTheDialogsRouting) {
    Backend();
    enum Action { kEscape, kCloseBox, kReject };
    const struct Case {
        const char* name;
        Action action;
        bool allow_esc;  // the probe's OnCancel ends the dialog only then
        bool close_enabled;
        std::vector<int> commands;
        bool ends;
    } cases[] = {
        {"esc in an edit runs the cancel command, which may refuse",
         kEscape,
         false,
         true,
         {ui::IDCANCEL},
         false},
        {"esc ends when the dialog agrees", kEscape, true, true, {ui::IDCANCEL}, true},
        {"the close box runs the cancel command", kCloseBox, true, true, {ui::IDCANCEL}, true},
        {"a refused close keeps the window", kCloseBox, false, true, {ui::IDCANCEL}, false},
        {"a greyed close box does nothing", kCloseBox, true, false, {}, false},
        {"the window's own reject does nothing", kReject, true, true, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeDialog dlg;
        ASSERT_TRUE(dlg.Create(true));
        dlg.Item(kAllowEsc).SetCheck(c.allow_esc);
        // A greyed close box must swallow the close event before the dialog's cancel routing sees
        // it.
        dlg.EnableClose(c.close_enabled);
        auto* window = qobject_cast<QDialog*>(ui::QtBackend::WidgetOf(dlg));
        ASSERT_TRUE(window && window->isVisible());
        dlg.commands.clear();
        switch (c.action) {
            case kEscape:
                // Esc goes to the path edit, not the window. It must travel up to the dialog's
                // cancel command.
                PressKey(ui::QtBackend::WidgetOf(dlg.Item(kPath)), Qt::Key_Escape);
                break;
            case kCloseBox: {
                QCloseEvent close;
                QCoreApplication::sendEvent(window, &close);
                // Qt never closes the window by itself: it goes when the dialog ends.
                EXPECT_FALSE(close.isAccepted());
                break;
            }
            case kReject:
                // Calling QDialog::reject directly must neither run IDCANCEL nor end the dialog.
                window->reject();
                break;
        }
        EXPECT_EQ(dlg.commands, c.commands);
        // ModalEnded and visibility must agree: a dialog that has ended hides its window.
        EXPECT_EQ(dlg.ModalEnded(), c.ends);
        EXPECT_EQ(window->isVisible(), !c.ends);
        dlg.DestroyWindow();
    }
}

TEST(Qt, QtsOwnTextsSpeakJapaneseWhateverTheLocale) {
    Backend();
    QDialogButtonBox buttons(QDialogButtonBox::Open | QDialogButtonBox::Cancel);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), QString::fromUtf8("キャンセル"));
    // Only the start of the Open text is compared; anything after 開く is left free.
    EXPECT_TRUE(buttons.button(QDialogButtonBox::Open)->text().startsWith(QString::fromUtf8("開く")));
}

TEST(Qt, SavingAnimationPlaysInALoop) {
    Backend();
    ui::Dialog dlg({134,
                    "検索タイトル情報の保存",
                    120,
                    60,
                    {{1022, ui::ControlKind::Animation, "", {5, 5, 110, 30}, ui::kCentered}}});
    ASSERT_TRUE(dlg.Create(true));
    auto& animation = dlg.Item(1022);
    // A GIF signature and a zero screen size with nothing after them: OpenAnimation must refuse
    // it, and Play must fail with nothing opened.
    const uint8_t junk[] = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
    EXPECT_FALSE(animation.OpenAnimation(junk));
    EXPECT_FALSE(animation.Play());
    // The program's own saving animation, as the build drew it.
    const char* binary = std::getenv("SONORAK_BINARY_DIR");
    ASSERT_NE(binary, nullptr);
    std::ifstream file(std::string(binary) + "/app/images/saving.gif", std::ios::binary);
    const std::vector<uint8_t> saving{std::istreambuf_iterator<char>(file), {}};
    ASSERT_TRUE(animation.OpenAnimation(saving));
    ASSERT_TRUE(animation.Play());
    auto* label = qobject_cast<QLabel*>(ui::QtBackend::WidgetOf(animation));
    ASSERT_TRUE(label && label->movie());
    QMovie* movie = label->movie();
    EXPECT_EQ(movie->state(), QMovie::Running);
    // It runs past its last frame and starts over.
    int last = movie->frameCount() - 1;
    // At least two frames are needed, so that wrapping to a lower frame number is observable.
    ASSERT_GT(last, 0);
    bool seen_last = false, wrapped = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!wrapped && std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        seen_last = seen_last || movie->currentFrameNumber() == last;
        // Wrapping means a frame lower than the last was seen after the last was reached, all
        // within the 30-second limit.
        wrapped = seen_last && movie->currentFrameNumber() < last;
    }
    EXPECT_TRUE(wrapped);
    EXPECT_EQ(movie->state(), QMovie::Running);
    dlg.DestroyWindow();
}

TEST(Qt, AnimationThatPlaysOnceIsStartedOverAtItsEnd) {
    Backend();
    // Two 1x1 frames of 30 ms, without a loop count: Qt plays such a file once and then finishes.
    auto frame = [](uint8_t lzw) {
        return std::vector<uint8_t>{0x21, 0xF9, 4, 0, 3, 0, 0, 0,  // graphic control: 30 ms
                                    0x2C, 0,    0, 0, 0, 1, 0, 1, 0, 0, 2, 2, lzw, 0x01, 0};
    };
    // A 1 by 1 screen whose flags byte 0x80 announces a two-entry global colour table, given as
    // black then white.
    std::vector<uint8_t> gif{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF};
    for (uint8_t lzw : {uint8_t(0x44), uint8_t(0x4C)}) {  // pixel of colour 0, of colour 1
        auto f = frame(lzw);
        gif.insert(gif.end(), f.begin(), f.end());
    }
    gif.push_back(0x3B);
    ui::Dialog dlg({134, "保存", 60, 40, {{1022, ui::ControlKind::Animation, "", {5, 5, 20, 20}, 0}}});
    ASSERT_TRUE(dlg.Create(true));
    auto& animation = dlg.Item(1022);
    ASSERT_TRUE(animation.OpenAnimation(gif));
    auto* label = qobject_cast<QLabel*>(ui::QtBackend::WidgetOf(animation));
    ASSERT_TRUE(label && label->movie());
    QMovie* movie = label->movie();
    ASSERT_EQ(movie->frameCount(), 2);
    // A loop count of 0 is how QMovie reports a file that plays once and then finishes.
    ASSERT_EQ(movie->loopCount(), 0);
    // Heard after the backend's own handler: by then the movie must be running again.
    std::vector<QMovie::MovieState> at_finish;
    // Qt calls slots in connection order. This one, connected after the backend's, sees the state
    // the backend's restart left behind.
    QObject::connect(movie, &QMovie::finished, movie, [&] { at_finish.push_back(movie->state()); });
    ASSERT_TRUE(animation.Play());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for three finishes, up to 10 seconds. Each must find the movie running again.
    while (at_finish.size() < 3 && std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(at_finish, std::vector<QMovie::MovieState>(3, QMovie::Running));
    EXPECT_TRUE(animation.IsPlaying());
    dlg.DestroyWindow();
}

TEST(Qt, PagesLiveInTheirParentAndGoWithIt) {
    Backend();
    struct Page : ui::Dialog {
        explicit Page(ui::Dialog* parent)
            : ui::Dialog({105, "", 100, 50, {{1005, ui::ControlKind::PushButton, "参照", {5, 5, 40, 14}, 0}}},
                         parent) {}
        void OnDestroy() override { ++destroyed; }
        int destroyed = 0;
    };
    auto wizard = std::make_unique<ui::Dialog>(ui::DialogTemplate{102, "ソノラク", 200, 100, {}});
    ASSERT_TRUE(wizard->Create(true));
    Page page(wizard.get());
    // Create(false) makes the page a hidden child of the wizard's window instead of a top-level
    // window.
    ASSERT_TRUE(page.Create(false));
    EXPECT_EQ(ui::QtBackend::WidgetOf(page)->parentWidget(), ui::QtBackend::WidgetOf(*wizard));
    EXPECT_FALSE(ui::QtBackend::WidgetOf(page)->isVisible());
    page.Show(true);
    EXPECT_TRUE(ui::QtBackend::WidgetOf(page)->isVisible());
    EXPECT_EQ(page.TopLevel(), wizard.get());
    // Destroying the wizard must take the page's window with it. OnDestroy runs once, while the
    // page object itself lives on.
    wizard.reset();
    EXPECT_FALSE(page.IsWindow());
    EXPECT_EQ(page.destroyed, 1);
}

TEST(Qt, QuestionClosedByItsOwnerAnswersCancel) {
    Backend();
    ProbeDialog dlg;
    ASSERT_TRUE(dlg.Create(true));
    Poller poll([&] {
        // Closing the box through its owner dialog, and not through its buttons, must make
        // MessageBox answer IDCANCEL.
        if (Visible<QMessageBox>()) ui::CloseMessageBoxFor(&dlg);
    });
    EXPECT_EQ(ui::MessageBox(&dlg, "切断してよろしいですか？", "警告", 305), ui::IDCANCEL);
    dlg.DestroyWindow();
}

TEST(Qt, FileDialogOpensAnExistingFileWhateverItsLetterCase) {
    Backend();
    fixture::TempDir dir;
    // Its first bytes look like an icon: the list must not say so.
    std::string file = dir.put("EXPORT.DAT", std::string("\0\0\1\0\1\0\x10\x10", 8) + std::string(900, 'x'));
    ui::FileDialogRequest request;
    ui::ParseFileFilter("ｱﾙﾊﾞﾑ情報ﾌｧｲﾙ(export.dat) | export.dat||", request);
    request.initial_name = "export.dat";
    QString filter, shown_filter, type;
    bool hides_pattern = false;
    bool answered = false;
    Poller poll([&] {
        if (auto* box = Visible<QMessageBox>()) {
            // The file list had not been read yet: try again.
            box->buttons().first()->click();
            // Resetting the flag lets a later tick read the dialog and select the file again.
            answered = false;
            return;
        }
        auto* fd = Visible<QFileDialog>();
        if (!fd || answered) return;
        answered = true;
        filter = fd->nameFilters().value(0);
        hides_pattern = fd->testOption(QFileDialog::HideNameFilterDetails);
        if (auto* combo = fd->findChild<QComboBox*>(QStringLiteral("fileTypeCombo")))
            shown_filter = combo->currentText();
        type = fd->iconProvider()->type(QFileInfo(QString::fromStdString(file)));
        fd->setDirectory(QString::fromStdString(dir.path()));
        fd->selectFile(QStringLiteral("EXPORT.DAT"));
        // The accept is sent 100 ms later, with fd as the timer's context, so it is dropped if the
        // dialog has already gone.
        QTimer::singleShot(100, fd, [fd] { static_cast<QDialog*>(fd)->accept(); });
    });
    // The returned path names the file as stored, EXPORT.DAT, although the request gave the name
    // in lower case.
    EXPECT_EQ(ui::OpenFileDialog(request), file);
    // Each letter of the pattern is written as a bracketed pair of both cases, so a file name in
    // either case matches.
    EXPECT_TRUE(filter.contains("[eE][xX][pP][oO][rR][tT].[dD][aA][tT]")) << filter.toStdString();
    EXPECT_TRUE(hides_pattern);
    EXPECT_EQ(shown_filter, QString::fromUtf8("ｱﾙﾊﾞﾑ情報ﾌｧｲﾙ(export.dat)"));
    EXPECT_EQ(type, QString::fromUtf8("DAT ファイル"));
}

}  // namespace
