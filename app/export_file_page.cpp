/*
 * Builds page 1 of the wizard and fills its path field by typing, through the file dialog, or by a
 * drop. The wizard later reads the field through ExportPath and checks it with
 * IsAbsoluteRegularFile; the same check filters dropped paths here. OnBrowse records the working
 * directory before opening the file dialog and changes back to it afterwards.
 */
#include "app/export_file_page.h"

#include <unistd.h>

#include <climits>
#include <vector>

#include "app/images.h"
#include "app/message_catalogue.h"
#include "app/ui/backend.h"
#include "kit/runtime/hostfile.h"

namespace {

constexpr const char* kExportFileName = "export.dat";

std::string CurrentDirectory() {
    // A working directory longer than PATH_MAX, or a failing getcwd, gives an empty string, and
    // OnBrowse then skips the restore.
    std::vector<char> buffer(PATH_MAX);
    if (!::getcwd(buffer.data(), buffer.size())) return {};
    return buffer.data();
}

}  // namespace

ui::DialogTemplate ExportFilePageTemplate() {
    using ui::ControlKind;
    return {IDD_EXPORT_FILE_PAGE,
            "",
            345,
            264,
            {
                {-1, ControlKind::Icon, "", {14, 16, 21, 20}, 0},
                {IDC_EXPORT_INSTRUCTION,
                 ControlKind::Static,
                 "車戴機からメモリーカードへコピーした\r\nタイトル情報データの場所を指定してください。",
                 {46, 14, 290, 36},
                 ui::kMultiline},
                {-1, ControlKind::Static, "タイトル未取得データ（export.dat）の場所：", {14, 96, 320, 12}, 0},
                {IDC_EXPORT_PATH, ControlKind::Edit, "", {14, 112, 262, 14}, ui::kAcceptFiles},
                {IDC_BROWSE, ControlKind::PushButton, "参照", {282, 111, 52, 16}, 0},
            }};
}

std::string ExportFileFilter() {
    // The framework's filter form: description, pattern, and an empty pair at the end.
    return std::string("ｱﾙﾊﾞﾑ情報ﾌｧｲﾙ(") + kExportFileName + ") | " + kExportFileName + "||";
}

// A relative path fails before the file system is asked. Links are followed, so a link to a
// regular file passes.
bool IsAbsoluteRegularFile(const std::string& path) {
    return !path.empty() && path[0] == '/' &&
           mk_host_file_is_regular(path.c_str(), MK_HOST_FOLLOW_LINKS, nullptr) == 1;
}

CExportFilePage::CExportFilePage(ui::Dialog* wizard) : ui::Dialog(ExportFilePageTemplate(), wizard) {
    OnCommandId(IDC_BROWSE, ui::BN_CLICKED, [this] { OnBrowse(); });
}

// The icon control is found by kind, since its id is -1. Focus goes to the browse button, so Enter
// there opens the file dialog through the wizard's IDOK handling.
bool CExportFilePage::OnInitDialog() {
    for (const auto& control : Controls())
        if (control->Kind() == ui::ControlKind::Icon) control->SetImage(FindImageResource(kIconImage));
    instruction_.Attach(*this, IDC_EXPORT_INSTRUCTION);
    instruction_.SetFontParams(-16, -1, 0, 0, 1);
    instruction_.SetTextColor(0x00FF0000);
    Item(IDC_BROWSE).SetFocus();
    return false;
}

void CExportFilePage::OnBrowse() {
    std::string directory = CurrentDirectory();
    ui::FileDialogRequest request;
    ui::ParseFileFilter(ExportFileFilter(), request);
    request.initial_name = kExportFileName;
    request.must_exist = true;
    std::optional<std::string> chosen = ui::OpenFileDialog(request);
    if (chosen) Item(IDC_EXPORT_PATH).SetText(*chosen);
    // A folder that went away meanwhile stays left: every path of the program is absolute.
    if (!directory.empty()) {
        int restored = ::chdir(directory.c_str());
        (void)restored;
    }
}

// Among several dropped paths, the first acceptable one wins. If none is acceptable, kBadDrop is
// shown and the field keeps its text.
void CExportFilePage::OnDropFiles(int id, const std::vector<std::string>& paths) {
    if (id != IDC_EXPORT_PATH) return;
    BringToFront();
    // Folders, devices, FIFOs and sockets are all refused like folders: only a regular file can be
    // the unit's export.dat.
    for (const std::string& path : paths) {
        if (!IsAbsoluteRegularFile(path)) continue;
        Item(IDC_EXPORT_PATH).SetText(path);
        BringToFront();
        return;
    }
    ShowAppMessage(this, AppMessage::kBadDrop);
}
