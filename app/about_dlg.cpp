/*
 * Builds the about box from a fixed template and fills it in when it opens: the window icon, the
 * logo when the image store holds one, the link control bound to its static, and the use terms in
 * the read-only multiline edit box.
 */
#include "app/about_dlg.h"

#include "app/images.h"
#include "app/resource_images.h"

namespace {

// Lines are broken with \r\n for the multiline edit control that shows this text.
constexpr const char* kTerms =
    "ソノラク PC Tool\r\n"
    "\r\n"
    "このプログラムは、車載機のメモリーカードに書き込まれたタイトル未取得データをもとに、"
    "音楽情報データベースからCDのタイトル情報を検索し、メモリーカードへ保存します。\r\n"
    "\r\n"
    "検索で得られるタイトル情報、読み、カバー画像の内容は、それぞれの権利者に帰属します。"
    "取得した情報は、お使いの車載機でご利用になる目的に限り使用してください。\r\n"
    "\r\n"
    "本プログラムは現状のまま提供され、検索結果の正確さや完全さは保証されません。";

}  // namespace

ui::DialogTemplate AboutTemplate() {
    using ui::ControlKind;
    return {IDD_ABOUT,
            "ソノラクのバージョン情報",
            260,
            196,
            {
                {IDC_ABOUT_LOGO, ControlKind::Picture, "", {10, 8, 160, 56}, 0},
                {-1, ControlKind::Static, "ソノラク PC Tool  バージョン 1.0", {10, 70, 240, 10}, 0},
                {IDC_ABOUT_NOTICE, ControlKind::Static, "ホームページ：", {10, 84, 60, 10}, 0},
                {IDC_ABOUT_LINK, ControlKind::Static, kProjectLink, {70, 84, 180, 10}, ui::kNotify},
                {IDC_ABOUT_TERMS, ControlKind::Edit, "", {10, 98, 240, 70}, ui::kMultiline | ui::kReadOnly},
                {ui::IDOK, ControlKind::PushButton, "OK", {200, 174, 50, 15}, ui::kDefaultButton},
            }};
}

CAboutDlg::CAboutDlg(ui::Dialog* parent) : ui::Dialog(AboutTemplate(), parent) {}

bool CAboutDlg::OnInitDialog() {
    SetIcon(FindImageResource(kIconImage));
    // OpenWizardServices loads this logo into the store; when Find returns null, the picture
    // control is simply left empty.
    if (const CResourceImage* logo = ResourceImageStore().Find(kAboutLogo))
        Item(IDC_ABOUT_LOGO).SetImage({logo->data.get(), logo->size});
    link_.Attach(*this, IDC_ABOUT_LINK);
    Item(IDC_ABOUT_TERMS).SetText(kTerms);
    return true;
}
