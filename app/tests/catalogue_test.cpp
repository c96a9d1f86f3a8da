// The message catalogue and the map of front-end results, as tables; messages shown from a worker.
#include <gtest/gtest.h>

#include <thread>

#include "app/message_catalogue.h"
#include "app/strings.h"
#include "app/ui/headless/headless.h"

namespace {

// Message styles as ShowAppMessage hands them to the backend; the tests compare them as raw
// numbers.
constexpr uint32_t kError = 16, kWarning = 48, kQuestion = 305, kInformation = 64;

struct Expected {
    uint32_t code;
    uint32_t text_id;
    uint32_t style;
};

// Written from the catalogue's description: text id and style of every code that shows something.
const Expected kShown[] = {
    {1, 133, kError},   {2, 115, kError},        {3, 107, kWarning},      {4, 116, kError},
    {5, 102, kError},   {6, 112, kQuestion},     {7, 110, kError},        {8, 111, kError},
    {9, 137, kWarning}, {10, 136, kError},       {11, 113, kInformation}, {13, 117, kQuestion},
    {15, 115, kError},  {16, 132, kInformation}, {17, 134, kWarning},     {18, 128, kQuestion},
    {19, 135, kError},  {20, 136, kInformation}, {21, 139, kQuestion},    {22, 140, kQuestion},
    {23, 141, kError},  {24, 142, kWarning},     {25, 143, kWarning},     {27, 144, kWarning},
    {28, 145, kError},  {29, 147, kWarning},     {30, 136, kError},
};

// Any style other than error or information gets the warning caption, so question boxes are
// expected to carry "警告".
const char* CaptionOf(uint32_t style) {
    if (style == kError) return "エラー";
    if (style == kInformation) return "情報";
    return "警告";
}

// Codes 0 to 40 plus 0xFFFFFFFF are each shown in turn. A code missing from kShown must answer 0
// and add nothing to the log.
TEST(Catalogue, EveryCodeShowsItsTextCaptionAndButtonsOrNothing) {
    ui::HeadlessBackend backend;
    ui::Dialog owner({1, "owner", 10, 10, {}});
    backend.SetMessageResponder([](const ui::ShownMessage&) { return std::optional<int>(ui::IDOK); });
    std::vector<uint32_t> codes;
    for (uint32_t c = 0; c <= 40; ++c) codes.push_back(c);
    codes.push_back(0xFFFFFFFFu);
    // The backend's log keeps every message, so shown is the log's expected length after each
    // code.
    size_t shown = 0;
    for (uint32_t code : codes) {
        SCOPED_TRACE(code);
        const Expected* expected = nullptr;
        for (const auto& e : kShown)
            if (e.code == code) expected = &e;
        int answer = ShowAppMessage(&owner, AppMessage(code));
        auto log = backend.Messages();
        if (!expected) {
            EXPECT_EQ(answer, 0);
            EXPECT_EQ(log.size(), shown);
            continue;
        }
        ASSERT_EQ(log.size(), ++shown);
        EXPECT_EQ(answer, ui::IDOK);
        EXPECT_EQ(log.back().owner, &owner);
        EXPECT_EQ(log.back().text, LoadAppString(AppText(expected->text_id)));
        EXPECT_EQ(log.back().caption, CaptionOf(expected->style));
        EXPECT_EQ(log.back().style, expected->style);
    }
    // Checks that every row of kShown was reached, so the table holds no codes outside the loop's
    // range.
    EXPECT_EQ(shown, std::size(kShown));
}

// Pins a sample of texts byte for byte. Every id from kFirstAppString to kLastAppString must load,
// and the ids just outside the range, 100 and 149, must give null.
TEST(Catalogue, TextsAsTheUserReadsThem) {
    struct Text {
        uint32_t id;
        const char* text;
    };
    const Text texts[] = {
        {102, "アプリケーションの初期化の失敗しました。"},
        {103, "キャンセル"},
        {107,
         "タイトル未取得データが選択されていません。\r\n参照ボタンによりタイトル未取得データを選択してくださ"
         "い。"},
        {115,
         "タイトル未取得データが壊れています。車戴機よりメモリーカードへ未取得データを転送してください。"},
        {120, "接続中です…"},
        {130, "音楽情報データベース からタイトル情報を検索しています。"},
        {137,
         "音楽情報サーバーに接続できません。\r\nパソコンのインターネット接続や接続設定ダイアログの設定に\r\n"
         "誤りが無いかを確認して、再度タイトル情報の検索を行ってください。"},
        {140, "プログラムを終了しますか？"},
        {148, "サンプル"},
    };
    for (const auto& t : texts) EXPECT_STREQ(LoadAppString(AppText(t.id)), t.text) << t.id;
    for (uint32_t id = kFirstAppString; id <= kLastAppString; ++id)
        EXPECT_NE(LoadAppString(AppText(id)), nullptr) << id;
    EXPECT_EQ(LoadAppString(AppText(100)), nullptr);
    EXPECT_EQ(LoadAppString(AppText(149)), nullptr);
    // Codes 10, 20 and 30 share one text with different kinds; 2 and 15 share theirs.
    EXPECT_EQ(FindCatalogueEntry(AppMessage::kUnusableAnswer)->text_id,
              FindCatalogueEntry(AppMessage::kNothingFound)->text_id);
    EXPECT_EQ(FindCatalogueEntry(AppMessage::kTitlesUnavailable)->text_id,
              FindCatalogueEntry(AppMessage::kNothingFound)->text_id);
    EXPECT_NE(MessageStyle(FindCatalogueEntry(AppMessage::kUnusableAnswer)->kind),
              MessageStyle(FindCatalogueEntry(AppMessage::kNothingFound)->kind));
    EXPECT_EQ(FindCatalogueEntry(AppMessage::kExportFileUnusable)->text_id,
              FindCatalogueEntry(AppMessage::kNoImportFormat)->text_id);
}

// Front-end results map to catalogue codes: results 4 and 5 both give 8, while unknown results
// such as 12, -1 or 255 give -1.
TEST(Catalogue, MapSdkResult) {
    const std::pair<mk_api_result, int32_t> cases[] = {
        {0, 0},   {1, -1}, {2, 1},   {3, 7},   {4, 8},  {5, 8},   {6, -1},  {7, 9},   {8, 10},  {9, 14},
        {10, -1}, {11, 2}, {12, -1}, {15, -1}, {16, 2}, {17, -1}, {18, 30}, {20, -1}, {-1, -1}, {255, -1},
    };
    for (auto [result, code] : cases) EXPECT_EQ(int32_t(MapSdkResult(result)), code) << result;
    // Result 1 maps to -1, and showing that code even without an owner returns 0 and puts nothing
    // in the log.
    ui::HeadlessBackend backend;
    EXPECT_EQ(ShowAppMessage(nullptr, MapSdkResult(1)), 0);
    EXPECT_TRUE(backend.Messages().empty());
}

// A worker thread asks a question while this thread pumps the backend; the responder notes its
// thread, so the check proves the box ran here and not on the worker.
TEST(Catalogue, QuestionFromAWorkerIsAnsweredOnTheUiThread) {
    ui::HeadlessBackend backend;
    ui::Dialog page({131, "", 10, 10, {}});
    std::thread::id answered_on;
    backend.SetMessageResponder([&](const ui::ShownMessage& m) -> std::optional<int> {
        answered_on = std::this_thread::get_id();
        // The close box of a question answers Cancel, which callers take as a refusal.
        return m.style == kQuestion ? ui::IDCANCEL : ui::IDOK;
    });
    // -1 stands for "not answered yet", and the atomic lets the worker's write be seen by the
    // pump's predicate.
    std::atomic<int> answer{-1};
    std::thread worker([&] { answer = ShowAppMessage(&page, AppMessage::kCancelSearchQuestion); });
    // PumpUntil keeps the user-interface loop running until the worker's call has returned with an
    // answer; without pumping the worker would wait forever.
    EXPECT_TRUE(backend.PumpUntil([&] { return answer != -1; }));
    worker.join();
    EXPECT_EQ(answer, ui::IDCANCEL);
    EXPECT_EQ(answered_on, std::this_thread::get_id());
}

}  // namespace
