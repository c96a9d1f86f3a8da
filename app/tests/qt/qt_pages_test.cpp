// The wizard's pages and the choose-title dialog as Qt draws them (offscreen): the blue status and
// heading texts keep to the lines their texts give with the fonts and label widths the pages give
// them, and a cover shows whole inside its black frame.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/cover_presenter.h"
#include "app/export_file_page.h"
#include "app/search_page.h"
#include "app/select_title_dlg.h"
#include "app/strings.h"
#include "app/ui/qt/qt_backend.h"
#include "app/ui/testkit/qt_environment.h"
#include "frontend/profile.h"
#include "testing/tempdir.h"

namespace {

// Profile handed to the choose-title dialog; the cover test first asserts that
// mk_profile_cover_art_enabled reports it as enabled before expecting a picture.
constexpr uint32_t kCoverProfile = 4;

// Registered during static initialisation, so gtest sets up the Qt environment before any test
// here creates a page; the variable only keeps the return value.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ui_test::QtEnvironment);

// qobject_cast gives nullptr when the item's widget is not a QLabel, which the caller asserts
// against.
QLabel* LabelOf(ui::Dialog& dialog, int id) {
    return qobject_cast<QLabel*>(ui::QtBackend::WidgetOf(dialog.Item(id)));
}

// A one-colour JPEG of width x height pixels.
std::vector<uint8_t> Jpeg(int width, int height, QColor color) {
    // RGB32 carries no alpha, which JPEG cannot store anyway; quality 100 keeps the decoded colour
    // close to the fill colour.
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 100);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Each channel may differ by less than 24 to allow for JPEG rounding; e.g. (240, 10, 5) counts as
// red, while (200, 0, 0) does not, because 255 - 200 = 55.
bool Near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 &&
           std::abs(a.blue() - b.blue()) < 24;
}

// How many pixels of the one-pixel ring along the inside of rect in shot are not of colour.
int Off(const QImage& shot, const QRect& rect, QColor color) {
    // Top and bottom rows are counted in full and the side columns skip those two rows, so each
    // corner counts once; a 150x120 rect gives 2*150 + 2*118 = 536 pixels.
    int off = 0;
    for (int x = rect.left(); x <= rect.right(); ++x)
        off += !Near(shot.pixelColor(x, rect.top()), color) + !Near(shot.pixelColor(x, rect.bottom()), color);
    for (int y = rect.top() + 1; y < rect.bottom(); ++y)
        off += !Near(shot.pixelColor(rect.left(), y), color) + !Near(shot.pixelColor(rect.right(), y), color);
    return off;
}

TEST(QtPages, StatusAndHeadingTextsKeepToTheLinesTheirTextsGive) {
    fixture::TempDir install;
    CSearchPage search(nullptr, install.path());
    CExportFilePage export_file(nullptr);
    ASSERT_TRUE(search.Create(true));
    ASSERT_TRUE(export_file.Create(true));
    const std::string initial_status = search.Item(IDC_STATUS).Text();
    const std::string instruction = export_file.Item(IDC_EXPORT_INSTRUCTION).Text();
    struct Case {
        ui::Dialog& page;
        int id;
        std::string text;
    } cases[] = {
        {search, IDC_STATUS, initial_status},
        {search, IDC_STATUS, LoadAppString(AppText::kStatusSaveHint)},
        {search, IDC_STATUS, LoadAppString(AppText::kStatusSearching)},
        {search, IDC_STATUS, LoadAppString(AppText::kStatusSearchHint)},
        {export_file, IDC_EXPORT_INSTRUCTION, instruction},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QLabel* label = LabelOf(c.page, c.id);
        ASSERT_NE(label, nullptr);
        // The text goes in through the dialog item, the way the pages set it; processEvents then
        // lets the label take it before it is measured.
        c.page.Item(c.id).SetText(c.text);
        QCoreApplication::processEvents();
        EXPECT_TRUE(label->font().bold());
        EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0, 0, 255));

        // The label's text with its own breaks, measured with its own font in the room it has.
        const QString text = label->text();
        const QFontMetrics metrics(label->font());
        // The label's margin is taken off every side of the contents rect, which leaves the area
        // the text may use.
        const QRect room = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(),
                                                          -label->margin());
        // Each line split at the text's own newlines must fit the width by itself, so no line
        // relies on wrapping.
        for (const QString& line : text.split('\n'))
            EXPECT_LE(metrics.horizontalAdvance(line), room.width())
                << line.toStdString() << " is wider than its label in " << label->font().pixelSize() << " px";
        // The text is measured once with only its own breaks and once with word wrap; equal
        // heights mean wrapping adds no line.
        const QRect given = metrics.boundingRect(room, int(label->alignment()), text);
        const QRect wrapped = metrics.boundingRect(room, int(label->alignment()) | Qt::TextWordWrap, text);
        EXPECT_EQ(wrapped.height(), given.height()) << "the label breaks the text where the text does not";
        // Even with the given breaks, all lines must fit the label's height, or the last ones are
        // cut off.
        EXPECT_LE(given.height(), room.height()) << "the label cuts off lines";
    }
    search.DestroyWindow();
    export_file.DestroyWindow();
}

TEST(QtPages, ACoverShowsWholeInsideItsBlackFrame) {
    ASSERT_NE(mk_profile_cover_art_enabled(kCoverProfile), 0u);
    const QColor red(255, 0, 0);
    // 150x120 is the size the picture widget must have below, so the cover fills it exactly.
    const std::vector<uint8_t> cover = Jpeg(150, 120, red);

    // Page 2 with the cover of a result row, as its art presenter shows it.
    fixture::TempDir install;
    CSearchPage page(nullptr, install.path());
    ASSERT_TRUE(page.Create(true));
    CCoverPresenterArt presenter;
    presenter.Init(&page, IDC_RESULTS, IDC_COVER, IDC_COVER_FRAME, IDC_NO_IMAGE);
    CDiscList rows;
    auto row = std::make_unique<CDiscEntry>();
    // The row's only image is the JPEG; Show(0, &rows) presents row 0, which is this row.
    row->Add(cover.data(), uint32_t(cover.size()));
    rows.Add(std::move(row));
    presenter.Show(0, &rows);

    // The choose-title dialog with the cover of its first match.
    mk_api_album match{};
    const mk_api_album* matches[] = {&match};
    CDiscEntry covers;
    covers.Add(cover.data(), uint32_t(cover.size()));
    CSelectTitleDlg choose(matches, 1, kCoverProfile, &covers, nullptr);
    ASSERT_TRUE(choose.Create(true));

    struct Case {
        const char* what;
        ui::Dialog& dialog;
        int picture, frame;
    } cases[] = {
        {"page 2", page, IDC_COVER, IDC_COVER_FRAME},
        {"choose-title dialog", choose, kSelectPicture, kSelectFrame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QCoreApplication::processEvents();
        QWidget* window = ui::QtBackend::WidgetOf(c.dialog);
        QWidget* picture = ui::QtBackend::WidgetOf(c.dialog.Item(c.picture));
        ASSERT_TRUE(window && picture);
        // A hidden picture would make the pixel checks meaningless, so the loop stops for this
        // case.
        ASSERT_TRUE(picture->isVisible());
        EXPECT_TRUE(c.dialog.Item(c.frame).IsVisible());
        ASSERT_EQ(picture->size(), QSize(150, 120));
        // grab renders the whole window offscreen; the picture's rect is mapped into window
        // coordinates to find the cover in the shot.
        const QImage shot = window->grab().toImage();
        const QRect shown(picture->mapTo(window, QPoint(0, 0)), picture->size());
        // The picture's outermost ring must still be red, so nothing covers the image's edge.
        EXPECT_EQ(Off(shot, shown, red), 0) << "something is drawn over the cover's edge";
        // One pixel further out, the ring must be black all round: the frame touches the cover
        // with no gap.
        EXPECT_EQ(Off(shot, shown.adjusted(-1, -1, 1, 1), Qt::black), 0) << "no black frame around the cover";
    }
    page.DestroyWindow();
    choose.DestroyWindow();
}

}  // namespace
