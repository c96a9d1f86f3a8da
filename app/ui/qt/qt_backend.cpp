// Qt rendering of dialogs and controls. Each widget is refreshed from its control's state after every
// change (with its signals blocked, so that what the program sets is never taken for the user's
// input), and the widget's change signals call the dialog's User* entries. Those signals fire for
// every change of the widget's value, not only for keys and clicks: pasted and dropped text and
// values set by an assistive tool count as the user's input too.
#include "app/ui/qt/qt_backend.h"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileSystemModel>
#include <QFontDatabase>
#include <QHeaderView>
#include <QHelpEvent>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QMovie>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolTip>
#include <QTranslator>
#include <QTreeView>
#include <QUrl>

// The leak checker of the sanitizer build, in a program on this backend, leaves threads' local
// storage unscanned. The toolkit's threads keep touching the local storage of the plugins it has
// loaded, and the checker, which walks that storage while it stops every thread, now and then reads
// a block that is being set up and ends the program with an error of its own. What only that
// storage holds is the toolkit's libraries' own (app/ui/tests/lsan.supp).
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }

namespace ui {

namespace {

// Line breaks reach the widgets as "\n" alone: "a\r\nb" becomes "a\nb", and FromQt leaves it that
// way.
QString ToQt(std::string_view s) {
    QString q = QString::fromUtf8(s.data(), qsizetype(s.size()));
    q.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return q;
}

std::string FromQt(const QString& q) {
    QByteArray b = q.toUtf8();
    return std::string(b.constData(), size_t(b.size()));
}

// The low byte is red, the next green and the next blue, so 0x0000FF gives pure red.
QColor ToColor(ColorRef c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }

QByteArray ToBytes(const std::vector<uint8_t>& v) {
    return QByteArray(reinterpret_cast<const char*>(v.data()), qsizetype(v.size()));
}

// Reads the control pointer that MakeWidget stores. A widget not made there has no such property
// and gives null.
Control* ControlOf(QObject* o) {
    return o ? static_cast<Control*>(o->property("sonorak_control").value<void*>()) : nullptr;
}

// Top-level window: Enter, Esc and the close box go to the dialog's routing, never to QDialog's own.
class DialogWindow : public QDialog {
  public:
    explicit DialogWindow(Dialog& d, QWidget* parent) : QDialog(parent), dialog_(d) {}
    // Enter and Esc stop here; other keys, Tab among them, keep QDialog's handling.
    void keyPressEvent(QKeyEvent* e) override {
        switch (e->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
                dialog_.UserEnter();
                return;
            case Qt::Key_Escape:
                dialog_.UserEscape();
                return;
            default:
                QDialog::keyPressEvent(e);
        }
    }
    void closeEvent(QCloseEvent* e) override {
        // Every close event is refused, and the window goes away only through DestroyView. After
        // CloseForReal, the dialog no longer hears of one.
        e->ignore();
        if (!closing_) dialog_.UserClose();
    }
    // Emptied so that nothing inside QDialog can end the window on its own.
    void reject() override {}
    void CloseForReal() {
        closing_ = true;
        hide();
    }

  private:
    Dialog& dialog_;
    bool closing_ = false;
};

// A label; one whose control asks to notify reports a left click to the dialog.
class ClickLabel : public QLabel {
  public:
    ClickLabel(Dialog& d, int id, bool notify, QWidget* parent)
        : QLabel(parent), dialog_(d), id_(id), notify_(notify) {}
    void mousePressEvent(QMouseEvent* e) override {
        // The label's own handling still runs after the report.
        if (notify_ && e->button() == Qt::LeftButton) dialog_.UserClick(id_);
        QLabel::mousePressEvent(e);
    }

  private:
    Dialog& dialog_;
    int id_;
    bool notify_;
};

class DropLineEdit : public QLineEdit {
  public:
    DropLineEdit(Dialog& d, int id, QWidget* parent) : QLineEdit(parent), dialog_(d), id_(id) {}
    // Only drags carrying URLs are accepted, so the drop cursor shows only for files.
    void dragEnterEvent(QDragEnterEvent* e) override {
        if (e->mimeData()->hasUrls()) e->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent* e) override {
        if (e->mimeData()->hasUrls()) e->acceptProposedAction();
    }
    void dropEvent(QDropEvent* e) override {
        std::vector<std::string> paths;
        for (const QUrl& url : e->mimeData()->urls())
            if (url.isLocalFile()) paths.push_back(FromQt(url.toLocalFile()));
        if (!paths.empty()) {
            dialog_.UserDropFiles(id_, paths);
            e->acceptProposedAction();
        }
    }

  private:
    Dialog& dialog_;
    int id_;
};

// Draws its picture stretched to the whole widget.
class PictureWidget : public QWidget {
  public:
    explicit PictureWidget(QWidget* parent) : QWidget(parent) {}
    void SetBytes(const std::vector<uint8_t>& bytes) {
        // Sync calls this after every change, so equal bytes skip the decode. A failed load leaves
        // the image null, and nothing is painted.
        if (bytes == bytes_) return;
        bytes_ = bytes;
        image_ = QImage();
        if (!bytes_.empty()) image_.loadFromData(ToBytes(bytes_));
        update();
    }
    void paintEvent(QPaintEvent*) override {
        if (image_.isNull()) return;
        QPainter p(this);
        p.drawImage(rect(), image_);
    }

  private:
    std::vector<uint8_t> bytes_;
    QImage image_;
};

// Plays an animated GIF in a loop.
class AnimationWidget : public QLabel {
  public:
    explicit AnimationWidget(QWidget* parent) : QLabel(parent) { setAlignment(Qt::AlignCenter); }
    void Set(const std::vector<uint8_t>& bytes, bool playing) {
        if (bytes != bytes_) {
            bytes_ = bytes;
            // The movie reads from the buffer and the buffer from data_. Both are therefore
            // dropped before data_ is replaced, then rebuilt in that order.
            movie_.reset();
            buffer_.reset();
            clear();
            if (!bytes_.empty()) {
                data_ = ToBytes(bytes_);
                buffer_ = std::make_unique<QBuffer>(&data_);
                buffer_->open(QIODevice::ReadOnly);
                movie_ = std::make_unique<QMovie>(buffer_.get(), QByteArray());
                // A finished pass restarts only while playing_ is set, which turns single passes
                // into a loop that Set with playing false ends.
                QObject::connect(movie_.get(), &QMovie::finished, this, [this] {
                    if (playing_) movie_->start();
                });
                setMovie(movie_.get());
            }
        }
        // playing_ is updated before the start or stop, so a finished signal in between sees the
        // new state.
        playing_ = playing;
        if (!movie_) return;
        if (playing && movie_->state() != QMovie::Running) movie_->start();
        if (!playing && movie_->state() == QMovie::Running) movie_->stop();
    }

  private:
    std::vector<uint8_t> bytes_;
    QByteArray data_;
    std::unique_ptr<QBuffer> buffer_;
    std::unique_ptr<QMovie> movie_;
    bool playing_ = false;
};

// Rows as wide as their list, for the list views and list boxes alike: a long row ends in "…" instead
// of widening the list behind a horizontal scroll bar, and the mouse resting on a row cut so shows its
// whole text (each row carries it as its tooltip). A row that shows whole shows no tooltip.
class ListRows : public QStyledItemDelegate {
  public:
    explicit ListRows(QListWidget* list) : QStyledItemDelegate(list), list_(list) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // Capping the hinted width at the viewport stops the list from gaining horizontal room;
        // the text is cut with an ellipsis instead.
        size.setWidth(std::min(size.width(), list_->viewport()->width()));
        return size;
    }
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        // option.rect is the row as the list lays it out; the row is cut when it needs more.
        bool cut = QStyledItemDelegate::sizeHint(option, index).width() > option.rect.width();
        // A tooltip request over a row that fits hides any tip and is swallowed. A cut row falls
        // to the base handling, which shows the row's tooltip.
        if (event->type() == QEvent::ToolTip && index.isValid() && !cut) {
            QToolTip::hideText();
            return true;
        }
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }

  private:
    QListWidget* list_;
};

// Names and icons of the file dialog's entries by their kind and name alone: a guess from a file's
// first bytes would call an export.dat an icon or a picture.
class PlainFileTypes : public QFileIconProvider {
  public:
    QIcon icon(const QFileInfo& info) const override {
        // Every file gets the same generic icon; folders and other entries keep their usual ones.
        if (info.isFile()) return QFileIconProvider::icon(QAbstractFileIconProvider::File);
        return QFileIconProvider::icon(info);
    }
    QString type(const QFileInfo& info) const override {
        if (!info.isFile()) return QFileIconProvider::type(info);
        // The type is the upper-cased suffix before a fixed label: export.dat gives "DAT" and the
        // label. A name with no suffix gives the label alone.
        QString suffix = info.suffix().toUpper();
        return suffix.isEmpty() ? QStringLiteral("ファイル") : suffix + QStringLiteral(" ファイル");
    }
};

// The file list's sizes and dates in the program's language (the file model writes them in the
// system's); the order stays the file model's own, by the values themselves.
class LocalFileColumns : public QSortFilterProxyModel {
  public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    QVariant data(const QModelIndex& index, int role) const override {
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files) return QSortFilterProxyModel::data(index, role);
        QModelIndex source = mapToSource(index);
        // Column 1 is the size and column 3 the date; folders keep the model's own size text.
        // QLocale() is the default locale, which the constructor sets.
        if (index.column() == 1 && !files->isDir(source))
            return QLocale().formattedDataSize(files->size(source));
        if (index.column() == 3) return QLocale().toString(files->lastModified(source), QLocale::ShortFormat);
        return QSortFilterProxyModel::data(index, role);
    }
    // Sorting is handed to the file model, which orders by raw sizes and dates rather than by
    // these display strings.
    void sort(int column, Qt::SortOrder order) override { sourceModel()->sort(column, order); }
};

// Declared ahead because MakeWidget's handlers call it to undo a refused change.
void Sync(Control& c);

// Width in pixels of a black frame's line.
constexpr int kFrameLine = 1;

QFont DialogFont() {
    QFont f(QString::fromUtf8(QtBackend::DialogFontFamily()));
    f.setPointSize(9);
    return f;
}

// Builds one control's widget and wires its signals to the dialog's User* entries. Each connection
// uses the widget as its context, so it ends with the widget. The dialog and control are captured
// by reference and must outlive it.
QWidget* MakeWidget(Dialog& d, Control& c, QWidget* parent) {
    int id = c.Id();
    uint32_t style = c.Style();
    QWidget* w = nullptr;
    switch (c.Kind()) {
        case ControlKind::PushButton: {
            auto* b = new QPushButton(parent);
            // Qt's own default-button handling is turned off; Enter reaches UserEnter through
            // DialogWindow.
            b->setAutoDefault(false);
            b->setDefault(false);
            QObject::connect(b, &QPushButton::clicked, b, [&d, id] { d.UserClick(id); });
            w = b;
            break;
        }
        case ControlKind::CheckBox:
        case ControlKind::RadioButton: {
            QAbstractButton* b;
            if (c.Kind() == ControlKind::CheckBox) {
                b = new QCheckBox(parent);
            } else {
                auto* r = new QRadioButton(parent);
                r->setAutoExclusive(false);  // the dialog's group rule decides
                b = r;
            }
            // A check the widget took (clicked, by key or toggled by an assistive tool) goes to the
            // dialog as a click, and the button shows the check the dialog decided on.
            QObject::connect(b, &QAbstractButton::toggled, b, [&d, id, &c, b](bool checked) {
                // Example: a check box whose control holds 0 is ticked. The states differ, so a
                // click is reported, the control becomes 1 and the widget is set to match. A radio
                // button always reports, and the dialog re-checks it even when the user unticks
                // it.
                if (checked != (c.Check() != 0) || c.Kind() == ControlKind::RadioButton) d.UserClick(id);
                QSignalBlocker block(b);
                b->setChecked(c.Check() != 0);
            });
            w = b;
            break;
        }
        case ControlKind::Static:
        case ControlKind::Icon: {
            auto* l = new ClickLabel(d, id, (style & kNotify) != 0, parent);
            // Only text labels wrap; icon labels do not.
            l->setWordWrap(c.Kind() == ControlKind::Static);
            l->setAlignment((style & kCentered) ? Qt::AlignHCenter | Qt::AlignTop
                                                : Qt::AlignLeft | Qt::AlignTop);
            if (style & kSunken) l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            w = l;
            break;
        }
        case ControlKind::EtchedLine: {
            auto* f = new QFrame(parent);
            f->setFrameStyle(QFrame::HLine | QFrame::Sunken);
            w = f;
            break;
        }
        case ControlKind::Frame: {
            auto* f = new QFrame(parent);
            // The line width comes from kFrameLine, which Sync also uses to grow the frame
            // outward.
            f->setStyleSheet(QStringLiteral("QFrame { border: %1px solid black; }").arg(kFrameLine));
            w = f;
            break;
        }
        case ControlKind::Edit: {
            if (style & kMultiline) {
                auto* e = new QPlainTextEdit(parent);
                e->setReadOnly(style & kReadOnly);
                QObject::connect(e, &QPlainTextEdit::textChanged, e, [&d, id, e] {
                    // Changes in a read-only widget are not reported.
                    if (!e->isReadOnly()) d.UserSetText(id, FromQt(e->toPlainText()));
                });
                w = e;
                break;
            }
            QLineEdit* e = (style & kAcceptFiles) ? new DropLineEdit(d, id, parent) : new QLineEdit(parent);
            e->setReadOnly(style & kReadOnly);
            if (style & kAcceptFiles) e->setAcceptDrops(true);
            if (style & kPassword) e->setEchoMode(QLineEdit::Password);
            // The validator stops non-digits at the widget, and UserSetText checks again for text
            // that arrives another way.
            if (style & kDigitsOnly)
                e->setValidator(
                    new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
            QObject::connect(e, &QLineEdit::textChanged, e, [&d, id, &c, e](const QString& text) {
                // A refused text is replaced by the control's, with signals blocked so the revert
                // is not reported again.
                if (!d.UserSetText(id, FromQt(text))) {
                    QSignalBlocker block(e);
                    e->setText(ToQt(c.Text()));
                }
            });
            w = e;
            break;
        }
        case ControlKind::ListView:
        case ControlKind::ListBox: {
            auto* l = new QListWidget(parent);
            l->setSelectionMode(QAbstractItemView::SingleSelection);
            l->setItemDelegate(new ListRows(l));
            l->setTextElideMode(Qt::ElideRight);
            l->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            l->setResizeMode(QListView::Adjust);
            // Whatever selected the row (mouse, keys, an assistive tool), the dialog hears of it.
            QObject::connect(l, &QListWidget::itemSelectionChanged, l, [&d, id, &c, l] {
                // A cleared selection (row -1) and the row the control already holds report
                // nothing. A refused row is undone by Sync from the control's state.
                QList<QListWidgetItem*> selected = l->selectedItems();
                int row = selected.isEmpty() ? -1 : l->row(selected.first());
                if (row < 0 || row == c.CurSel()) return;
                if (!d.UserSelect(id, row)) Sync(c);
            });
            if (c.Kind() == ControlKind::ListBox) {
                // Only list boxes report double clicks.
                QObject::connect(l, &QListWidget::itemDoubleClicked, l,
                                 [&d, id, l](QListWidgetItem* item) { d.UserDoubleClick(id, l->row(item)); });
            }
            w = l;
            break;
        }
        case ControlKind::ComboBox: {
            auto* b = new QComboBox(parent);
            QObject::connect(b, &QComboBox::currentIndexChanged, b, [&d, id, &c](int index) {
                // As with lists, an index of -1 or the current one is ignored, and a refused
                // choice is undone by Sync.
                if (index < 0 || index == c.CurSel()) return;
                if (!d.UserSelect(id, index)) Sync(c);
            });
            w = b;
            break;
        }
        case ControlKind::Progress: {
            auto* p = new QProgressBar(parent);
            p->setTextVisible(false);
            w = p;
            break;
        }
        case ControlKind::Picture:
            w = new PictureWidget(parent);
            break;
        case ControlKind::Animation:
            w = new AnimationWidget(parent);
            break;
    }
    // The property lets ControlOf find the control from the widget that gains focus.
    w->setProperty("sonorak_control", QVariant::fromValue<void*>(&c));
    // Labels, lines, frames, pictures and animations never take focus; the other kinds take it by
    // click and by Tab.
    w->setFocusPolicy(c.Kind() == ControlKind::Static || c.Kind() == ControlKind::Icon ||
                              c.Kind() == ControlKind::EtchedLine || c.Kind() == ControlKind::Frame ||
                              c.Kind() == ControlKind::Picture || c.Kind() == ControlKind::Animation
                          ? Qt::NoFocus
                          : Qt::StrongFocus);
    // Sync and Update reach the widget through view.
    c.view = w;
    return w;
}

// Items are rebuilt only when the count or a text differs, so an unchanged list keeps its rows and
// scroll. Example: ["a","b"] against a widget holding ["a","c"] rebuilds both rows.
void SyncItems(QListWidget* l, const Control& c) {
    int n = c.ItemCount();
    bool same = l->count() == n;
    for (int i = 0; same && i < n; ++i) same = l->item(i)->text() == ToQt(c.ItemText(i));
    if (!same) {
        l->clear();
        for (int i = 0; i < n; ++i) {
            auto* item = new QListWidgetItem(ToQt(c.ItemText(i)), l);
            item->setToolTip(item->text());
        }
    }
    int sel = c.CurSel();
    if (l->currentRow() != sel) l->setCurrentRow(sel);
    // A selection of -1 also clears any row still selected.
    if (sel < 0) l->clearSelection();
    // A top row outside the items is ignored.
    if (c.TopVisible() >= 0 && c.TopVisible() < n) l->scrollToItem(l->item(c.TopVisible()));
}

void Sync(Control& c) {
    auto* w = static_cast<QWidget*>(c.view);
    if (!w) return;
    // Signals stay blocked for the whole refresh, so nothing set here reaches the User* handlers.
    QSignalBlocker block(w);
    Rect r = c.WindowRect();
    QRect geometry(r.x, r.y, r.width, r.height);
    // A frame's line runs just outside its rectangle: a picture of the same rectangle shows whole
    // inside it, whichever of the two lies on top.
    if (c.Kind() == ControlKind::Frame) geometry.adjust(-kFrameLine, -kFrameLine, kFrameLine, kFrameLine);
    // Example: a frame at (10, 10, 100, 50) is placed at (9, 9, 102, 52).
    w->setGeometry(geometry);
    w->setEnabled(c.IsEnabled());
    w->setVisible(c.IsVisible());
    Font f = c.GetFont();
    QFont font = f.fixed ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : DialogFont();
    // A zero height keeps the base font's point size; any other height becomes a pixel size with
    // its sign dropped, so -12 and 12 both give 12 pixels.
    if (f.height != 0) font.setPixelSize(std::abs(f.height));
    font.setBold(f.bold);
    font.setItalic(f.italic);
    font.setUnderline(f.underline);
    w->setFont(font);
    // A colour is applied only when the control has one.
    if (auto color = c.TextColor()) {
        QPalette p = w->palette();
        p.setColor(QPalette::WindowText, ToColor(*color));
        p.setColor(QPalette::Text, ToColor(*color));
        w->setPalette(p);
    }
    w->setCursor(c.HandCursor() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QString text = ToQt(c.Text());
    switch (c.Kind()) {
        case ControlKind::PushButton:
            static_cast<QPushButton*>(w)->setText(text);
            break;
        case ControlKind::CheckBox:
        case ControlKind::RadioButton: {
            auto* b = static_cast<QAbstractButton*>(w);
            b->setText(text);
            b->setChecked(c.Check() != 0);
            break;
        }
        case ControlKind::Static:
            static_cast<QLabel*>(w)->setText(text);
            break;
        case ControlKind::Icon: {
            QPixmap pm;
            auto bytes = c.ImageBytes();
            if (!bytes.empty()) pm.loadFromData(ToBytes(bytes));
            static_cast<QLabel*>(w)->setPixmap(pm);
            break;
        }
        case ControlKind::Edit:
            if (auto* e = dynamic_cast<QLineEdit*>(w)) {
                // Text is set only when it differs, since Sync also runs after the user's own
                // edits, which the control already holds.
                if (e->text() != text) e->setText(text);
            } else if (auto* pe = dynamic_cast<QPlainTextEdit*>(w)) {
                if (pe->toPlainText() != text) pe->setPlainText(text);
            }
            break;
        case ControlKind::ListView:
        case ControlKind::ListBox:
            SyncItems(static_cast<QListWidget*>(w), c);
            break;
        case ControlKind::ComboBox: {
            auto* b = static_cast<QComboBox*>(w);
            int n = c.ItemCount();
            // As in SyncItems, the combo box's items are rebuilt only on a difference.
            bool same = b->count() == n;
            for (int i = 0; same && i < n; ++i) same = b->itemText(i) == ToQt(c.ItemText(i));
            if (!same) {
                b->clear();
                for (int i = 0; i < n; ++i) b->addItem(ToQt(c.ItemText(i)));
            }
            b->setCurrentIndex(c.CurSel());
            break;
        }
        case ControlKind::Progress: {
            auto* p = static_cast<QProgressBar*>(w);
            auto [low, high] = c.Range();
            p->setRange(low, high);
            p->setValue(c.Pos());
            break;
        }
        case ControlKind::Picture:
            static_cast<PictureWidget*>(w)->SetBytes(c.ImageBytes());
            break;
        case ControlKind::Animation:
            static_cast<AnimationWidget*>(w)->Set(c.ImageBytes(), c.IsPlaying());
            break;
        case ControlKind::EtchedLine:
        case ControlKind::Frame:
            break;
    }
    w->update();
}

void SyncWindow(Dialog& d) {
    auto* w = static_cast<QWidget*>(d.view);
    if (!w) return;
    Rect r = d.WindowRect();
    // A page is placed inside its parent. A top-level window gets a title, a fixed size the user
    // cannot change and, when its bytes load, an icon.
    if (d.IsPage()) {
        w->setGeometry(r.x, r.y, r.width, r.height);
    } else {
        w->setWindowTitle(ToQt(d.Caption()));
        w->setFixedSize(r.width, r.height);
        auto icon = d.Icon();
        if (!icon.empty()) {
            QPixmap pm;
            if (pm.loadFromData(ToBytes(icon))) w->setWindowIcon(QIcon(pm));
        }
    }
    w->setEnabled(d.IsEnabled());
    w->setVisible(d.IsVisible());
    w->update();
}

}  // namespace

QtBackend::QtBackend(int& argc, char** argv) {
    // A QApplication made elsewhere is used as it is; only one made here is owned and destroyed
    // with the backend.
    if (!QApplication::instance()) owned_app_ = std::make_unique<QApplication>(argc, argv);
    QApplication::setFont(DialogFont());
    // Qt's own texts (the standard dialogs, their buttons, the edit menus) speak the program's
    // language whatever the system's locale is.
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
    // The translator belongs to qApp and is installed only if the catalogue loads; otherwise Qt's
    // texts stay untranslated.
    auto* translator = new QTranslator(qApp);
    if (translator->load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    QObject::connect(qApp, &QApplication::focusChanged, qApp, [](QWidget*, QWidget* now) {
        // Focus landing on a control's widget is reported to its dialog, and other widgets give
        // null and are ignored. If the dialog answers with a Focus change, Update finds the widget
        // already focused and leaves it.
        if (Control* c = ControlOf(now)) c->Owner().UserFocus(c->Id());
    });
    SetBackend(this);
}

QtBackend::~QtBackend() {
    // Events already queued, posted tasks among them, run before unregistering. The backend
    // unregisters only while it is still the installed one.
    QCoreApplication::processEvents();
    if (HasBackend() && &CurrentBackend() == this) SetBackend(nullptr);
}

QWidget* QtBackend::WidgetOf(const Dialog& dialog) { return static_cast<QWidget*>(dialog.view); }

QWidget* QtBackend::WidgetOf(const Control& control) { return static_cast<QWidget*>(control.view); }

const char* QtBackend::DialogFontFamily() { return "Noto Sans CJK JP"; }

void QtBackend::Post(std::function<void()> task) {
    // The task runs later from the event loop of qApp's thread, even when posted from that thread.
    QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
}

void QtBackend::CreateView(Dialog& dialog) {
    QWidget* w;
    if (dialog.IsPage()) {
        // A page is a plain child of its parent's widget. Any other dialog is a window owned by
        // its parent's top-level window, or has no owner.
        w = new QWidget(WidgetOf(*dialog.Parent()));
    } else {
        QWidget* owner = dialog.Parent() ? WidgetOf(*dialog.Parent()->TopLevel()) : nullptr;
        auto* window = new DialogWindow(dialog, owner);
        // The flags give a title, a system menu and close and minimize buttons, but no maximize
        // button.
        window->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                               Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
        // A modal dialog blocks the other windows from its first showing on.
        if (dialog.InModalLoop()) window->setWindowModality(Qt::ApplicationModal);
        w = window;
    }
    w->setFont(DialogFont());
    // view is set before the controls' widgets are made and synced, and SyncWindow runs last, so
    // the window is shown or hidden only once its controls are in place.
    dialog.view = w;
    for (auto& c : dialog.Controls()) MakeWidget(dialog, *c, w);
    for (auto& c : dialog.Controls()) Sync(*c);
    SyncWindow(dialog);
}

void QtBackend::DestroyView(Dialog& dialog) {
    // The dialog's timers are stopped and deleted later, as in KillTimer.
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->first.first == &dialog) {
            it->second->stop();
            it->second->deleteLater();
            it = timers_.erase(it);
        } else {
            ++it;
        }
    }
    auto* w = WidgetOf(dialog);
    // The view pointers are cleared before deletion, so a Sync or Update reached during teardown
    // finds no widget and returns.
    for (auto& c : dialog.Controls()) c->view = nullptr;
    dialog.view = nullptr;
    // CloseForReal marks the window closing and hides it; deleting it also deletes every child
    // widget.
    if (auto* window = dynamic_cast<DialogWindow*>(w)) window->CloseForReal();
    delete w;
}

void QtBackend::Update(Dialog& dialog, Control* control, Change change) {
    if (!control) {
        auto* w = WidgetOf(dialog);
        if (!w) return;
        if (change == Change::Raise) {
            // A raise restores a minimized window first, then brings it to the front and gives it
            // the keyboard.
            if (w->isMinimized()) w->showNormal();
            w->raise();
            w->activateWindow();
            return;
        }
        SyncWindow(dialog);
        return;
    }
    if (change == Change::Focus) {
        if (auto* w = WidgetOf(*control); w && !w->hasFocus()) w->setFocus();
        return;
    }
    Sync(*control);
}

void QtBackend::RunModalLoop(Dialog& dialog) {
    auto* w = WidgetOf(dialog);
    if (!w) return;
    w->show();
    w->activateWindow();
    // The dialog's focused control gets the keyboard once the window is active.
    if (Control* focus = dialog.Focus()) {
        if (auto* fw = WidgetOf(*focus)) fw->setFocus();
    }
    QEventLoop loop;
    // The loop is registered so WakeModal can quit it; this method then returns whether or not the
    // dialog has ended.
    loops_[&dialog] = &loop;
    // A dialog that ended while being shown skips the loop.
    if (!dialog.ModalEnded()) loop.exec(QEventLoop::DialogExec);
    loops_.erase(&dialog);
}

void QtBackend::WakeModal(Dialog& dialog) {
    auto it = loops_.find(&dialog);
    if (it != loops_.end()) it->second->quit();
}

int QtBackend::ShowMessageBox(const MessageBoxRequest& request) {
    QWidget* parent = request.owner ? WidgetOf(*request.owner->TopLevel()) : nullptr;
    QMessageBox box(parent);
    box.setFont(DialogFont());
    box.setWindowTitle(ToQt(request.caption));
    box.setText(ToQt(request.text));
    // Only the icon bits of the style pick the icon; any other value shows none.
    switch (request.style & 0xF0) {
        case MB_ICONHAND:
            box.setIcon(QMessageBox::Critical);
            break;
        case MB_ICONEXCLAMATION:
            box.setIcon(QMessageBox::Warning);
            break;
        case MB_ICONASTERISK:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            box.setIcon(QMessageBox::NoIcon);
    }
    QPushButton* ok = box.addButton(QString::fromUtf8(kOkText), QMessageBox::AcceptRole);
    QPushButton* cancel = nullptr;
    if (request.HasCancel()) cancel = box.addButton(QString::fromUtf8(kCancelText), QMessageBox::RejectRole);
    // Cancel is the default only with MB_DEFBUTTON2 and a cancel button present. Esc picks cancel
    // when there is one, else OK.
    box.setDefaultButton(cancel && (request.style & MB_DEFBUTTON2) ? cancel : ok);
    box.setEscapeButton(cancel ? cancel : ok);
    // The box is registered by token while it runs so CloseMessageBox can reach it; after exec, a
    // late close finds nothing.
    boxes_[request.token] = &box;
    box.exec();
    boxes_.erase(request.token);
    if (box.clickedButton() == ok) return IDOK;
    if (cancel && box.clickedButton() == cancel) return IDCANCEL;
    // A box ended with no button clicked, as by CloseMessageBox's done(), returns the request's
    // close result.
    return request.CloseResult();
}

void QtBackend::CloseMessageBox(uint64_t token) {
    auto it = boxes_.find(token);
    if (it != boxes_.end()) it->second->done(QDialog::Rejected);
}

std::optional<std::string> QtBackend::OpenFile(const FileDialogRequest& request) {
    QWidget* parent = request.owner ? WidgetOf(*request.owner->TopLevel()) : nullptr;
    PlainFileTypes types;
    QFileDialog dialog(parent);
    dialog.setFont(DialogFont());
    // Qt's own dialog is used, not the platform's, so the icon provider, the proxy model and the
    // named children below take effect.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // The filter shows its description only; the letter classes below are for the file model.
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setIconProvider(&types);
    dialog.setProxyModel(new LocalFileColumns(&dialog));
    // Room for the Japanese column texts: the name takes what the others leave.
    dialog.resize(760, 460);
    // A child that is not found is skipped and keeps Qt's layout.
    if (auto* files = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* header = files->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    if (auto* splitter = dialog.findChild<QSplitter*>(QStringLiteral("splitter")))
        splitter->setSizes({170, 590});
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(request.must_exist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    // The file model compares names with letter case on Linux; spell each letter as a [xX] class.
    QStringList patterns;
    for (const auto& p : request.patterns) {
        QString q;
        // Example: "*.dat" becomes "*.[dD][aA][tT]". Characters that are not letters, and letters
        // with only one case, stay as they are.
        for (QChar ch : ToQt(p)) {
            if (ch.isLetter() && ch.toLower() != ch.toUpper())
                q += QLatin1Char('[') + ch.toLower() + ch.toUpper() + QLatin1Char(']');
            else
                q += ch;
        }
        patterns << q;
    }
    // With no patterns, no filter is set and every file shows.
    if (!patterns.isEmpty())
        dialog.setNameFilter(ToQt(request.description) + " (" + patterns.join(' ') + ")");
    if (!request.initial_name.empty()) dialog.selectFile(ToQt(request.initial_name));
    // A cancelled dialog, or one with no selection, answers nothing; otherwise the first selected
    // path is returned.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return FromQt(dialog.selectedFiles().first());
}

void QtBackend::SetTimer(Dialog& dialog, int id, int milliseconds) {
    KillTimer(dialog, id);
    // The timer has no parent, and timers_ holds it until KillTimer or DestroyView deletes it.
    auto* timer = new QTimer();
    timer->setInterval(milliseconds);
    Dialog* d = &dialog;
    // The dialog is captured as a pointer; DestroyView removes the dialog's timers before its view
    // goes.
    QObject::connect(timer, &QTimer::timeout, timer, [d, id] { d->OnTimer(id); });
    timers_[{&dialog, id}] = timer;
    timer->start();
}

void QtBackend::KillTimer(Dialog& dialog, int id) {
    auto it = timers_.find({&dialog, id});
    if (it == timers_.end()) return;
    // deleteLater lets KillTimer run inside the timer's own timeout handler without deleting the
    // object under its signal.
    it->second->deleteLater();
    it->second->stop();
    timers_.erase(it);
}

std::optional<ImageSize> QtBackend::DecodeImage(std::span<const uint8_t> bytes) {
    QByteArray data(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The format is guessed from the bytes, and only GIF and JPEG are sized, matching the headless
    // backend.
    QByteArray format = reader.format();
    if (format != "gif" && format != "jpeg" && format != "jpg") return std::nullopt;
    QImage image = reader.read();
    // A recognized header whose picture fails to decode gives nothing.
    if (image.isNull()) return std::nullopt;
    return ImageSize{image.width(), image.height()};
}

}  // namespace ui
