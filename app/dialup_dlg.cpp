// The dial-up dialog: dialling with progress, abort, the check for an existing connection, and the
// hang-up after a search.
#include "app/dialup_dlg.h"

#include <optional>

#include "app/images.h"
#include "app/message_catalogue.h"
#include "app/strings.h"
#include "app/ui/backend.h"

namespace {

// The longest user name or password the service takes, in bytes.
constexpr size_t kMaxCredential = 256;

}  // namespace

// The dialog's layout: connect and cancel buttons, an instruction, the entry combo with the user
// and password fields, and a sunken status line. The combo and both fields start disabled and stay
// so unless OnInitDialog finds phone-book entries.
ui::DialogTemplate CDialUpDlg::MakeTemplate() {
    using ui::ControlKind;
    return {kDialUpDialog,
            "ダイアルアップ接続",
            256,
            134,
            {
                {kDialConnectButton, ControlKind::PushButton, "接続", {143, 114, 50, 14}, ui::kDefaultButton},
                {kDialCancelButton, ControlKind::PushButton, "キャンセル", {199, 114, 50, 14}, 0},
                {0,
                 ControlKind::Static,
                 "接続先を選択して、ユーザー名とパスワードを入力してください。",
                 {7, 7, 242, 22},
                 ui::kMultiline},
                {0, ControlKind::Static, "接続先：", {7, 36, 52, 12}, 0},
                {kDialEntryCombo, ControlKind::ComboBox, "", {62, 34, 187, 14}, ui::kSorted | ui::kDisabled},
                {0, ControlKind::Static, "ユーザー名：", {7, 54, 52, 12}, 0},
                {kDialUserEdit, ControlKind::Edit, "", {62, 52, 187, 14}, ui::kDisabled},
                {0, ControlKind::Static, "パスワード：", {7, 72, 52, 12}, 0},
                {kDialPasswordEdit, ControlKind::Edit, "", {62, 70, 187, 14}, ui::kPassword | ui::kDisabled},
                {kDialStatus, ControlKind::Static, "", {7, 92, 242, 14}, ui::kSunken},
            }};
}

// Progress arrives as a message registered by name, and the dial callback only posts it, so
// OnRasDialEvent runs in the dialog's own message handling. The connect button posts
// kDialNowMessage rather than dialling directly, so a click and the automatic dial from
// OnInitDialog take the same path through OnDial.
CDialUpDlg::CDialUpDlg(std::string ini_path, platform::DialUp& dialup, ui::Dialog* parent)
    : ui::Dialog(MakeTemplate(), parent), ini_path_(std::move(ini_path)), dialup_(dialup) {
    ras_message_ = ui::RegisterMessage(kRasDialEventName);
    OnCommandId(kDialConnectButton, ui::BN_CLICKED, [this] { SendMessage(kDialNowMessage, 0, 0); });
    // Cancel aborts only while a dial handle is held; with no handle this handler does nothing.
    OnCommandId(kDialCancelButton, ui::BN_CLICKED, [this] {
        if (handle_) AbortDial();
    });
    OnMessageId(ras_message_, [this](uintptr_t state, intptr_t error) {
        OnRasDialEvent(uint32_t(state), uint32_t(error));
        return intptr_t(0);
    });
    OnMessageId(kDialNowMessage, [this](uintptr_t, intptr_t) {
        OnDial();
        return intptr_t(0);
    });
    OnMessageId(kDialEndMessage, [this](uintptr_t, intptr_t connected) { return OnDialEnd(connected); });
}

CDialUpDlg::~CDialUpDlg() {
    // A wait started while the dialog was closed is not one of the window's own timers.
    KillTimer(kHangUpTimer);
    KillTimer(kConnectedTimer);
}

bool CDialUpDlg::OnCommand(int id, int code) {
    if (id == kDialEntryCombo) {
        // Any change of the entry: its stored user name and password.
        ui::Control& combo = Item(kDialEntryCombo);
        entry_ = combo.ItemText(combo.CurSel());
        FillDialParams(entry_);
        return true;
    }
    return ui::Dialog::OnCommand(id, code);
}

// When the service has no stored parameters for the entry, both fields keep whatever text they
// already hold.
void CDialUpDlg::FillDialParams(const std::string& entry) {
    platform::DialParams params;
    if (!dialup_.GetDialParams(entry, params)) return;
    Item(kDialUserEdit).SetText(params.user);
    Item(kDialPasswordEdit).SetText(params.password);
}

bool CDialUpDlg::OnInitDialog() {
    SetIcon(FindImageResource(kIconImage));
    // The same object serves every search: each opening starts from the template's state.
    ui::Control& combo = Item(kDialEntryCombo);
    combo.DeleteAllItems();
    for (int id : {kDialEntryCombo, kDialUserEdit, kDialPasswordEdit}) Item(id).Enable(false);
    Item(kDialUserEdit).SetText("");
    Item(kDialPasswordEdit).SetText("");
    Item(kDialStatus).SetText("");
    Item(kDialConnectButton).Enable(true);
    EnableClose(true);
    end_after_wait_ = false;
    dial_pending_ = false;

    std::vector<std::string> entries;
    // When the phone book cannot be read or is empty, the controls stay disabled and the combo
    // stays empty, so OnDial finds no selection and shows kDialUpNotSet.
    if (dialup_.EnumEntries(entries) && !entries.empty()) {
        for (int id : {kDialEntryCombo, kDialUserEdit, kDialPasswordEdit}) Item(id).Enable(true);
        for (const auto& entry : entries) combo.AddString(entry);
        // The entry preset by SetEntryToPreselect, or left over from the last opening, is selected
        // again; if it is no longer listed, the first entry of the sorted list is selected.
        int at = combo.FindStringExact(-1, entry_);
        combo.SetCurSel(at >= 0 ? at : 0);
        FillDialParams(entry_);
    }

    platform::IniFile ini(ini_path_);
    // AUTCON defaults to 1 when the ini lacks it, so automatic dialling and hanging up without
    // asking are on unless the ini holds another value.
    auto_ = ini.GetInt(kNetSection, "AUTCON", 1) == 1;
    // A hang-up wait that the last closing cut short runs again before the next dial.
    if (settling_) SetTimer(kHangUpTimer, kHangUpWaitMs);

    int count = 0;
    // Both cases are posted rather than called, so they run after initialisation returns and the
    // dialog is up. If no connection exists, CheckRasConnection returns 1 with count 0, so auto
    // mode dials. An existing connection ends the dialog with the result 1.
    if (CheckRasConnection(count) == 1 && count > 0) {
        PostMessage(kDialEndMessage, 0, 1);
    } else if (auto_) {
        PostMessage(kDialNowMessage, 0, 0);
    }
    return true;
}

// Worked cases: two connections with the first connected give 1 and count 2; no connections give 1
// and count 0; a failed enumeration gives 0 and count 0. Only the state of the first listed
// connection is checked.
int CDialUpDlg::CheckRasConnection(int& count) {
    count = 0;
    std::vector<platform::DialConnection> connections;
    if (!dialup_.EnumConnections(connections)) return 0;
    count = int(connections.size());
    if (connections.empty()) return 1;
    platform::ConnectStatus status;
    if (!dialup_.GetConnectStatus(connections.front().handle, status) || status.error != 0) return 0;
    return status.state == platform::RASCS_Connected ? 1 : 0;
}

// Locking also disables closing, so the dialog cannot be closed mid-dial. Cancel is not in the
// list, so it stays usable to abort.
void CDialUpDlg::LockControls(bool lock) {
    EnableClose(!lock);
    for (int id : {kDialConnectButton, kDialEntryCombo, kDialUserEdit, kDialPasswordEdit})
        Item(id).Enable(!lock);
}

// The InModalLoop check makes the method ignore a posted dial that arrives after the dialog has
// closed. During a hang-up wait, the request is only remembered; the kHangUpTimer handler posts it
// again.
void CDialUpDlg::OnDial() {
    if (!InModalLoop()) return;
    if (settling_) {
        dial_pending_ = true;
        return;
    }
    int count = 0;
    // If the connection list cannot be read, or its first connection is not connected, OnDial
    // stops without any message. An existing connection is shown as connected, and end_after_wait_
    // is false, so the one-second wait ends with success without counting again.
    if (CheckRasConnection(count) == 0) return;
    if (count > 0) {
        Item(kDialStatus).SetText(LoadAppString(AppText::kDialConnected));
        end_after_wait_ = false;
        SetTimer(kConnectedTimer, kConnectedWaitMs);
        return;
    }
    ui::Control& combo = Item(kDialEntryCombo);
    if (combo.CurSel() < 0) {
        ShowAppMessage(this, AppMessage::kDialUpNotSet);
        return;
    }
    platform::DialParams params;
    params.entry = combo.ItemText(combo.CurSel());
    // Each credential is cut to at most kMaxCredential bytes before it is handed to the service.
    params.user = Item(kDialUserEdit).Text().substr(0, kMaxCredential);
    params.password = Item(kDialPasswordEdit).Text().substr(0, kMaxCredential);

    LockControls(true);
    // The check runs a second time with the controls locked. If it fails, the controls are
    // unlocked again and nothing is dialled.
    if (CheckRasConnection(count) == 0) {
        LockControls(false);
        return;
    }
    handle_ = 0;
    // The callback captures only the message id and this, and posts state as wParam and error as
    // lParam. OnRasDialEvent then handles them on the dialog's message loop.
    uint32_t message = ras_message_;
    uint32_t result = dialup_.Dial(
        params,
        [this, message](uint32_t state, uint32_t error) { PostMessage(message, state, intptr_t(error)); },
        handle_);
    // A non-zero result means the dial did not start. A handle the service may still have written
    // through the reference is hung up, then cleared and the controls are unlocked.
    if (result != 0) {
        Item(kDialStatus).SetText(LoadAppString(AppText::kDialCannotConnect));
        if (handle_) dialup_.HangUp(handle_);
        handle_ = 0;
        LockControls(false);
        return;
    }
    // A dial that started clears an earlier refusal, so HangUpConnection asks again about this
    // dial.
    hang_up_refused_ = false;
}

// Most states only set the status text. An error while opening the port, or a disconnect, also
// aborts. RASCS_Connected instead starts the one-second wait with end_after_wait_ true, so the
// timer counts the connections again before ending the dialog.
void CDialUpDlg::OnRasDialEvent(uint32_t state, uint32_t error) {
    if (!InModalLoop()) return;
    std::optional<AppText> text;
    bool abort = false;
    switch (state) {
        case platform::RASCS_OpenPort:
            if (error) {
                text = AppText::kDialCannotConnect;
                abort = true;
            }
            break;
        case platform::RASCS_PortOpened:
            text = error ? AppText::kDialCannotConnect : AppText::kDialAlreadyConnected;
            break;
        case platform::RASCS_ConnectDevice:
            text = error ? AppText::kDialCannotConnect : AppText::kDialConnecting;
            break;
        case platform::RASCS_AllDevicesConnected:
            if (error) text = AppText::kDialCannotConnect;
            break;
        case platform::RASCS_Authenticate:
            text = AppText::kDialAuthenticating;
            break;
        case platform::RASCS_AuthNotify:
            if (error) text = AppText::kDialAuthFailed;
            break;
        case platform::RASCS_AuthChangePassword:
            text = AppText::kDialPasswordChange;
            break;
        case platform::RASCS_Authenticated:
            text = AppText::kDialAuthenticated;
            break;
        case platform::RASCS_PrepareForCallback:
            text = AppText::kDialDisconnecting;
            break;
        case platform::RASCS_Connected:
            Item(kDialStatus).SetText(LoadAppString(AppText::kDialConnected));
            end_after_wait_ = true;
            SetTimer(kConnectedTimer, kConnectedWaitMs);
            return;
        case platform::RASCS_Disconnected:
            text = AppText::kDialDisconnected;
            abort = true;
            break;
        default:
            break;
    }
    if (text) Item(kDialStatus).SetText(LoadAppString(*text));
    if (abort) AbortDial();
}

// With no handle there is no line to settle, so the controls come back at once.
void CDialUpDlg::AbortDial() {
    if (!handle_) {
        LockControls(false);
        return;
    }
    dialup_.HangUp(handle_);
    handle_ = 0;
    // The controls come back once the line has settled.
    settling_ = true;
    SetTimer(kHangUpTimer, kHangUpWaitMs);
}

// Both timers fire once, because each is killed on its first firing. For a dial of the dialog's
// own, the connected wait ends with 1 only when the service still lists a connection.
void CDialUpDlg::OnTimer(int id) {
    KillTimer(id);
    if (id == kConnectedTimer) {
        if (!InModalLoop()) return;
        intptr_t connected = 1;
        if (end_after_wait_) {
            std::vector<platform::DialConnection> connections;
            connected = dialup_.EnumConnections(connections) && !connections.empty() ? 1 : 0;
        }
        PostMessage(kDialEndMessage, 0, connected);
        return;
    }
    if (id == kHangUpTimer) {
        settling_ = false;
        // settling_ is cleared before the modal check, so a wait that ends after the dialog closed
        // does not make the next dial wait again.
        if (!InModalLoop()) return;
        LockControls(false);
        if (dial_pending_) {
            dial_pending_ = false;
            PostMessage(kDialNowMessage, 0, 0);
        }
    }
}

// The value passed to EndDialog is the connected flag, 1 or 0. The failure message is shown first,
// while the dialog is still open.
intptr_t CDialUpDlg::OnDialEnd(intptr_t connected) {
    if (!InModalLoop()) return 0;
    if (connected == 0) ShowAppMessage(this, AppMessage::kDialUpFailed);
    EndDialog(int(connected));
    return 0;
}

// Runs after the dialog has closed, so its messages are owned by the parent. If the connections
// cannot be listed, the service's last error text is shown.
void CDialUpDlg::HangUpConnection() {
    ui::Dialog* owner = Parent();
    std::vector<platform::DialConnection> connections;
    if (!dialup_.EnumConnections(connections)) {
        ui::MessageBox(owner, dialup_.LastErrorText(), "", ui::MB_OK | ui::MB_ICONEXCLAMATION);
        return;
    }
    // Only the program's own dial is hung up, wherever the service lists it; without it there is
    // nothing to ask about.
    bool own = false;
    for (const auto& c : connections) own = own || (handle_ && c.handle == handle_);
    if (!own) return;
    // The question is asked at most once per dial. OK turns auto_ on for the rest of this object's
    // life, without writing it to the ini. A refusal holds until the next successful dial clears
    // it.
    if (!auto_ && !hang_up_refused_) {
        if (ShowAppMessage(owner, AppMessage::kHangUpQuestion) == ui::IDOK)
            auto_ = true;
        else
            hang_up_refused_ = true;
    }
    if (!auto_ || hang_up_refused_) return;
    dialup_.HangUp(handle_);
    settling_ = true;
    // Setting settling_ and starting the timer makes a dial asked for within kHangUpWaitMs (3000
    // ms) wait until the timer fires.
    SetTimer(kHangUpTimer, kHangUpWaitMs);
}
