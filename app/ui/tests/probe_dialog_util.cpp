/*
 * Builds the probe's controls and wires the handlers that drive its worker. A click on the start
 * button disables it and starts a thread. The thread fills the list, steps the progress bar, sets
 * the status, may ask a question, runs the chooser modally on its own thread, may wait for
 * Release, and then posts kDoneMessage. The handler for that message runs on the user-interface
 * thread. It joins the worker, records the result, closes any question box still open, restores
 * the status and the start button, and ends the dialog when end_when_done is set.
 */
#include "app/ui/tests/probe_dialog.h"

namespace probe {

using ui::ControlKind;

// kEntries and kCombo carry kSorted, so OnInitDialog's "3", "1", "2" are expected to show as 1, 2,
// 3.
ui::DialogTemplate ProbeTemplate(const std::string& status_text) {
    return {900,
            "プローブ",
            300,
            220,
            {
                {ui::IDOK, ControlKind::PushButton, "OK", {240, 200, 50, 14}, ui::kDefaultButton},
                {kStart, ControlKind::PushButton, "開始", {10, 200, 50, 14}, 0},
                {kAsk, ControlKind::PushButton, "質問", {70, 200, 50, 14}, 0},
                {kAllowEsc, ControlKind::CheckBox, "Esc で閉じる", {10, 10, 100, 10}, 0},
                {kLan, ControlKind::RadioButton, "LAN接続を使用", {10, 24, 100, 10}, ui::kGroup},
                {kDialUp, ControlKind::RadioButton, "ダイアルアップ接続を使用", {10, 36, 100, 10}, 0},
                {kPort, ControlKind::Edit, "", {120, 24, 40, 12}, ui::kDigitsOnly},
                {kPath, ControlKind::Edit, "", {120, 40, 160, 12}, ui::kAcceptFiles},
                {kStatus, ControlKind::Static, status_text, {10, 56, 280, 20}, 0},
                {kList, ControlKind::ListView, "", {10, 80, 130, 80}, 0},
                {kEntries, ControlKind::ListBox, "", {150, 80, 60, 80}, ui::kSorted},
                {kCombo, ControlKind::ComboBox, "", {220, 80, 70, 60}, ui::kSorted},
                {kProgress, ControlKind::Progress, "", {10, 166, 280, 10}, 0},
                {kPicture, ControlKind::Picture, "", {220, 140, 10, 10}, ui::kHidden},
                {kLink, ControlKind::Static, "https://www.example.com/", {10, 180, 150, 10}, ui::kNotify},
            }};
}

ChooserDialog::ChooserDialog(std::vector<std::string> rows, ui::Dialog* parent)
    : ui::Dialog({901,
                  "タイトルの選択",
                  150,
                  100,
                  {{ui::IDOK, ControlKind::PushButton, "選択", {50, 80, 50, 14}, ui::kDefaultButton},
                   {kEntries, ControlKind::ListBox, "", {5, 5, 140, 70}, ui::kSorted}}},
                 parent),
      rows_(std::move(rows)) {
    // A double click on a row acts like the 選択 button.
    OnCommandId(kEntries, ui::LBN_DBLCLK, [this] { OnOK(); });
}

bool ChooserDialog::OnInitDialog() {
    for (size_t i = 0; i < rows_.size(); ++i) Item(kEntries).InsertItem(int(i), rows_[i]);
    // Selecting row 0 up front means an OK without any user choice still returns a valid index.
    Item(kEntries).SetCurSel(0);
    return true;
}

void ChooserDialog::OnOK() {
    int sel = Item(kEntries).CurSel();
    // With no selection (-1) the chooser ends with 0 rather than a negative code.
    EndDialog(sel < 0 ? 0 : sel);
}

ProbeDialog::ProbeDialog(const std::string& status_text) : ui::Dialog(ProbeTemplate(status_text)) {
    OnCommandId(kStart, ui::BN_CLICKED, [this] { StartWorker(); });
    OnCommandId(kAsk, ui::BN_CLICKED, [this] {
        // The answer is kept so tests can check which button closed the box.
        ask_answer = ui::MessageBox(this, "タイトル検索をキャンセルしますがよろしいですか？", "警告",
                                    ui::MB_OKCANCEL | ui::MB_ICONEXCLAMATION | ui::MB_DEFBUTTON2);
    });
    OnNotifyId(kList, ui::LVN_ITEMCHANGED, [this](const ui::Notify& n) { list_changes.push_back(n); });
    OnMessageId(kDoneMessage, [this](uintptr_t, intptr_t result) {
        // The worker posts kDoneMessage as its last step, so this join returns as soon as the
        // thread exits. Joining here also lets a later start click assign a new thread to worker_.
        if (worker_.joinable()) worker_.join();
        worker_result = result;
        // Counts a question box that was still open when the worker finished, for example one
        // raised by the 質問 button.
        if (ui::CloseMessageBoxFor(this)) ++closed_boxes;
        Item(kStatus).SetText("完了");
        Item(kStart).Enable(true);
        if (end_when_done) EndDialog(int(result));
        return intptr_t(0);
    });
}

ProbeDialog::~ProbeDialog() {
    // Releasing first lets a worker held at its wait reach its end, so the join below cannot block
    // forever.
    Release();
    if (worker_.joinable()) worker_.join();
}

bool ProbeDialog::OnInitDialog() {
    for (const char* s : {"b", "A", "c"}) Item(kCombo).AddString(s);
    for (const char* s : {"3", "1", "2"}) Item(kEntries).InsertItem(-1, s);
    Item(kProgress).SetRange(0, 3);
    Item(kProgress).SetStep(1);
    Item(kLan).SetCheck(1);
    return true;
}

void ProbeDialog::OnCancel() {
    // Esc and the close box reach this method. The dialog ends only while the checkbox is ticked;
    // otherwise the request is ignored.
    if (Item(kAllowEsc).Check()) EndDialog(ui::IDCANCEL);
}

bool ProbeDialog::OnCommand(int id, int code) {
    commands.push_back(id);
    // Every id is recorded before the base class dispatches it, including ids that have no
    // handler.
    return ui::Dialog::OnCommand(id, code);
}

void ProbeDialog::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is set under the mutex, so a worker that checks the predicate either sees it or is
    // already waiting and gets woken.
    released_ = true;
    cv_.notify_all();
}

void ProbeDialog::StartWorker() {
    // Disabling start prevents a second click from assigning to worker_ while the old thread is
    // still joinable, which would terminate the program.
    Item(kStart).Enable(false);
    worker_ = std::thread([this] {
        // Every control call below is carried out by the user-interface thread.
        for (int i = 0; i < 3; ++i) {
            Item(kList).InsertItem(i, "row " + std::to_string(i));
            Item(kProgress).StepIt();
        }
        Item(kStatus).SetText("検索中");
        intptr_t result = 0;
        int answer = ui::IDOK;
        if (worker_asks)
            answer = ui::MessageBox(this, "続けますか？", "警告",
                                    ui::MB_OKCANCEL | ui::MB_ICONEXCLAMATION | ui::MB_DEFBUTTON2);
        if (answer == ui::IDOK) {
            ChooserDialog chooser({"first", "second", "third"}, nullptr);
            // The result is 10 plus the chosen row, so choosing "second" gives 11. A cancelled
            // question leaves the result at 0.
            result = 10 + chooser.DoModal();
        }
        if (hold_worker) {
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate covers a Release that came before the wait and any spurious wakeup.
            cv_.wait(lock, [&] { return released_; });
        }
        PostMessage(kDoneMessage, 0, result);
    });
}

}  // namespace probe
