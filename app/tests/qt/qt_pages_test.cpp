// The wizard's pages as Qt draws them (offscreen): the blue status and heading texts keep to the
// lines their texts give with the fonts and label widths the pages give them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>

#include <memory>
#include <string>

#include "app/export_file_page.h"
#include "app/search_page.h"
#include "app/strings.h"
#include "app/ui/qt/qt_backend.h"
#include "testing/tempdir.h"

namespace {

// One application for the whole program, gone before the static objects are.
class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { backend = std::make_unique<ui::QtBackend>(argc, argv); }
    void TearDown() override { backend.reset(); }
    std::unique_ptr<ui::QtBackend> backend;
    int argc = 1;
    char name[16] = "qt_pages_test";
    char* argv[2] = {name, nullptr};
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

QLabel* LabelOf(ui::Dialog& dialog, int id) {
    return qobject_cast<QLabel*>(ui::QtBackend::WidgetOf(dialog.Item(id)));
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
        c.page.Item(c.id).SetText(c.text);
        QCoreApplication::processEvents();
        EXPECT_TRUE(label->font().bold());
        EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0, 0, 255));

        // The label's text with its own breaks, measured with its own font in the room it has.
        const QString text = label->text();
        const QFontMetrics metrics(label->font());
        const QRect room = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(),
                                                          -label->margin());
        for (const QString& line : text.split('\n'))
            EXPECT_LE(metrics.horizontalAdvance(line), room.width())
                << line.toStdString() << " is wider than its label in " << label->font().pixelSize() << " px";
        const QRect given = metrics.boundingRect(room, int(label->alignment()), text);
        const QRect wrapped = metrics.boundingRect(room, int(label->alignment()) | Qt::TextWordWrap, text);
        EXPECT_EQ(wrapped.height(), given.height()) << "the label breaks the text where the text does not";
        EXPECT_LE(given.height(), room.height()) << "the label cuts off lines";
    }
    search.DestroyWindow();
    export_file.DestroyWindow();
}

}  // namespace
