// The save button's checks before the copy, and the saving dialog run.
#include "app/save_import.h"

#include <cstdint>
#include <cstdlib>

#include "app/message_catalogue.h"
#include "app/platform/volume.h"
#include "app/save_progress_dlg.h"
#include "kit/runtime/hostfile.h"

namespace {

// The nearest folder of path that exists (path itself when it does), not above root: the folder the
// missing ones are made in.
std::string ExistingAncestor(std::string path, const std::string& root) {
    while (path.size() > root.size() && !mk_host_dir_exists(path.c_str()))
        path = mk_host_folder_of(path, MK_HOST_FOLDER);
    return path;
}

// True when the card is still in its place: a volume is mounted at root, and folder lies below it,
// also after its symbolic links are followed as far as it exists.
bool CardInPlace(const std::string& folder, const std::string& root) {
    if (!platform::IsBelow(folder, root) || !platform::IsMountPoint(root)) return false;
    char* real = ::realpath(ExistingAncestor(folder, root).c_str(), nullptr);
    if (!real) return false;
    bool below = platform::IsBelow(real, root);
    std::free(real);
    return below;
}

// Size of an old regular file at path; 0 when there is none. A symbolic link counts as none: deleting
// it frees nothing of the file it leads to.
uint64_t OldFileSize(const std::string& path) {
    uint64_t size = 0;
    return mk_host_file_is_regular(path.c_str(), MK_HOST_LINK_ITSELF, &size) == 1 ? size : 0;
}

}  // namespace

int SaveImportFile(ui::Dialog* owner, const std::string& work_file, const std::string& export_path,
                   const std::string& card_root, HoldFunction hold) {
    if (export_path.empty() || export_path[0] != '/') {
        ShowAppMessage(owner, AppMessage::kFileAccessFailed);
        return 0;
    }
    std::string folder = mk_host_folder_of(export_path, MK_HOST_FOLDER);
    std::string destination = mk_host_folder_of(export_path, MK_HOST_FOLDER_PREFIX) + "import.dat";
    if (destination.size() > MK_HOST_PATH_MAX) {
        ShowAppMessage(owner, AppMessage::kFileAccessFailed);
        return 0;
    }

    // Nothing on the card is touched before this. A card taken out (its mount point left as a bare
    // folder of the PC's disk, or gone) gets nothing, as a vanished drive would.
    if (!CardInPlace(folder, card_root)) {
        ShowAppMessage(owner, AppMessage::kFileAccessFailed);
        return 0;
    }
    if (platform::IsWriteProtected(ExistingAncestor(folder, card_root))) {
        ShowAppMessage(owner, AppMessage::kCardWriteProtected);
        return 0;
    }
    if (!mk_host_dir_exists(folder.c_str()) && mk_host_dir_create_path(folder.c_str()) != MK_HOST_OK) {
        ShowAppMessage(owner, AppMessage::kFileAccessFailed);
        return 0;
    }

    // A temporary file left by an earlier save that stopped half-way would count against the space.
    const std::string temp_path = CopyTempPath(destination);
    mk_host_file_delete(temp_path.c_str());

    uint64_t free_bytes = 0;
    uint32_t size = 0;
    if (!platform::FreeSpace(folder, free_bytes) ||
        mk_host_file_size(work_file.c_str(), &size) != MK_HOST_OK) {
        ShowAppMessage(owner, AppMessage::kFileAccessFailed);
        return 0;
    }
    // The new file is written beside the old one; only when the space of both is needed does the old
    // one go first.
    if (free_bytes < size) {
        if (free_bytes + OldFileSize(destination) < size) {
            ShowAppMessage(owner, AppMessage::kCardFull);
            return 0;
        }
        if (mk_host_file_delete(destination.c_str()) != MK_HOST_OK) {
            ShowAppMessage(owner, platform::IsWriteProtected(folder) ? AppMessage::kCardWriteProtected
                                                                     : AppMessage::kFileAccessFailed);
            return 0;
        }
    }

    CSaveProgressDlg dialog(CopyJob{work_file, destination, temp_path, std::move(hold)}, owner);
    return dialog.DoModal() == kCopyOk ? 1 : 0;
}
