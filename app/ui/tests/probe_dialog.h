// A small dialog that exercises the UI layer the way the wizard's dialogs do: a worker that reaches the
// controls through the user-interface thread, asks a question, runs a chooser modally from its own thread
// and posts its result; a question box that the completion closes; Enter, Esc and close routing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/ui/backend.h"

namespace probe {

inline constexpr uint32_t kDoneMessage = 0x8001;
inline constexpr int kStart = 1000, kAsk = 1001, kAllowEsc = 1009, kLan = 1010, kDialUp = 1011, kPort = 1016,
                     kPath = 1006, kStatus = 1036, kList = 1004, kEntries = 1029, kCombo = 1012,
                     kProgress = 1007, kPicture = 1046, kLink = 1018;

ui::DialogTemplate ProbeTemplate(const std::string& status_text);

// Chooser run by the worker: list of matches, "選択" default; Esc and close do nothing.
class ChooserDialog : public ui::Dialog {
  public:
    ChooserDialog(std::vector<std::string> rows, ui::Dialog* parent);
    bool OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override {}

  private:
    std::vector<std::string> rows_;
};

class ProbeDialog : public ui::Dialog {
  public:
    explicit ProbeDialog(const std::string& status_text = "待機中");
    ~ProbeDialog() override;

    bool OnInitDialog() override;
    void OnCancel() override;

    // Worker options.
    bool worker_asks = true;               // the worker asks "続けますか？" before the chooser
    bool end_when_done = true;             // the completion ends the dialog with the worker's result
    std::atomic<bool> hold_worker{false};  // the worker waits for Release() before posting
    void Release();

    // What happened.
    std::vector<int> commands;  // every command id that reached OnCommand
    std::vector<ui::Notify> list_changes;
    int ask_answer = 0;
    intptr_t worker_result = -1;
    int closed_boxes = 0;
    struct Drop {
        int id;
        std::vector<std::string> paths;
        bool operator==(const Drop&) const = default;
    };
    std::vector<Drop> drops;  // every OnDropFiles
    bool OnCommand(int id, int code) override;
    void OnDropFiles(int id, const std::vector<std::string>& paths) override { drops.push_back({id, paths}); }

  private:
    void StartWorker();
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
};

}  // namespace probe
