// The dial-up dialog (137): dials a phone-book entry of the dial-up service before a search and shows
// its progress. One object per search page, reused for every search; it keeps the handle of the
// program's own dial until DisconnectAfterSearch hangs it up.
//
// Progress arrives from the service as the registered "RasDialEvent" message. The waits after a
// connection (1 s) and after a hang-up (3 s) run on timers of the user-interface thread, never as a
// sleep.
#pragma once

#include <cstdint>
#include <string>

#include "app/net_config.h"
#include "app/ui/dialog.h"

inline constexpr int kDialUpDialog = 137;
inline constexpr int kDialConnectButton = 1033;
inline constexpr int kDialCancelButton = 1035;
inline constexpr int kDialEntryCombo = 1030;
inline constexpr int kDialUserEdit = 1031;
inline constexpr int kDialPasswordEdit = 1032;
inline constexpr int kDialStatus = 1034;

// Ends the dialog: lParam 1 connected, 0 not.
inline constexpr uint32_t kDialEndMessage = 0x8003;
// Dials now.
inline constexpr uint32_t kDialNowMessage = 0x8004;
inline constexpr const char* kRasDialEventName = "RasDialEvent";

// Timers and their waits.
inline constexpr int kConnectedTimer = 1;
inline constexpr int kHangUpTimer = 2;
inline constexpr int kConnectedWaitMs = 1000;
inline constexpr int kHangUpWaitMs = 3000;

class CDialUpDlg : public ui::Dialog {
  public:
    // ini_path: Wovi.ini; dialup: the dial-up service (platform::SystemDialUp() in the program).
    CDialUpDlg(std::string ini_path, platform::DialUp& dialup, ui::Dialog* parent);
    ~CDialUpDlg() override;

    static ui::DialogTemplate MakeTemplate();

    // The entry selected when the dialog opens (ConnectForSearch sets it before DoModal).
    void SetEntryToPreselect(std::string entry) { entry_ = std::move(entry); }
    const std::string& EntryToPreselect() const { return entry_; }
    const std::string& IniPath() const { return ini_path_; }
    platform::DialUp& DialUpService() const { return dialup_; }
    // The program's own connection (0: none).
    uint64_t Handle() const { return handle_; }
    void ClearHandle() { handle_ = 0; }

    bool OnInitDialog() override;
    bool OnCommand(int id, int code) override;
    void OnOK() override {}
    void OnTimer(int id) override;

    // Dials the selected entry, or ends at once when a connection is up already.
    void OnDial();
    // Progress of the dial: sets the status text, aborts on failure, ends on a connection.
    void OnRasDialEvent(uint32_t state, uint32_t error);
    // Hangs up a dial in progress; the controls come back after the line has settled.
    void AbortDial();
    // 1 when the connections could be read and the first one (if any) is connected; count: how many
    // there are. 0 when they cannot be read or the first one is not connected.
    int CheckRasConnection(int& count);
    // After a search: asks kHangUpQuestion once per dial unless AUTCON says so, and hangs up the program's
    // own connection.
    void HangUpConnection();

  private:
    void LockControls(bool lock);
    void FillDialParams(const std::string& entry);
    intptr_t OnDialEnd(intptr_t connected);

    std::string entry_;
    std::string ini_path_;
    platform::DialUp& dialup_;
    uint64_t handle_ = 0;
    bool hang_up_refused_ = false;
    bool auto_ = false;
    // A wait of kHangUpWaitMs runs after a hang-up; a dial asked for meanwhile starts after it.
    bool settling_ = false;
    bool dial_pending_ = false;
    // What the connected wait ends with: the connections are counted when it fires.
    bool end_after_wait_ = false;
    uint32_t ras_message_ = 0;
};
