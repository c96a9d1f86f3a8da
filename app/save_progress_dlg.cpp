// The saving dialog: animation, cancel question and the completion of the copy worker.
#include "app/save_progress_dlg.h"

#include "app/images.h"
#include "app/message_catalogue.h"
#include "app/msgbox_closer.h"

namespace {

constexpr ui::ColorRef kLabelColor = 0x00FF0000;  // blue

}  // namespace

ui::DialogTemplate CSaveProgressDlg::MakeTemplate() {
    using ui::ControlKind;
    return {kSaveProgressDialog,
            "検索タイトル情報の保存",
            240,
            120,
            {
                {ui::IDCANCEL, ControlKind::PushButton, "キャンセル", {95, 98, 50, 14}, 0},
                {kSaveLabel,
                 ControlKind::Static,
                 "取得したタイトル情報を保存しています。\r\nしばらくお待ちください。",
                 {8, 54, 224, 36},
                 ui::kMultiline | ui::kCentered},
                {kSaveAnimation, ControlKind::Animation, "", {40, 8, 160, 40}, ui::kCentered},
            }};
}

CSaveProgressDlg::CSaveProgressDlg(CopyJob job, ui::Dialog* parent)
    : ui::Dialog(MakeTemplate(), parent), job_(std::move(job)) {
    OnMessageId(kCopyDoneMessage,
                [this](uintptr_t wparam, intptr_t lparam) { return OnCopyDone(wparam, lparam); });
}

CSaveProgressDlg::~CSaveProgressDlg() {
    if (worker_.joinable()) worker_.join();
}

bool CSaveProgressDlg::OnInitDialog() {
    SetIcon(FindImageResource(kIconImage));
    label_.Attach(*this, kSaveLabel);
    label_.SetFontParams(16, -1, 0, 0, 1);
    label_.SetTextColor(kLabelColor);
    ui::Control& animation = Item(kSaveAnimation);
    if (animation.OpenAnimation(FindImageResource(kSavingAnimation))) animation.Play();
    cancel_ = false;
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread(CopyThreadProc, job_, std::ref<CopyReporter>(*this));
    return true;
}

void CSaveProgressDlg::CopyEnded(CopyResult result) {
    CMsgBoxCloser::CloseFor(this);
    PostMessage(kCopyDoneMessage, 0, result);
}

void CSaveProgressDlg::OnCancel() {
    if (ModalEnded()) return;
    if (ShowAppMessage(this, AppMessage::kCancelCopyQuestion) == ui::IDOK) cancel_ = true;
}

intptr_t CSaveProgressDlg::OnCopyDone(uintptr_t, intptr_t result) {
    // A cancel question the worker could not close before it finished is answered "Cancel" now: the
    // copy is over either way.
    CMsgBoxCloser::CloseFor(this);
    Item(kSaveAnimation).OpenAnimation({});
    ShowAppMessage(this, result == kCopyOk ? AppMessage::kCopyDone : AppMessage(result));
    EndDialog(int(result));
    return 0;
}
