// The saving worker's copy through the host file layer.
#include "app/copy_worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "app/msgbox_closer.h"
#include "app/platform/volume.h"
#include "app/save_progress_dlg.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/mem.h"

namespace {

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A failure on the card: the medium may have turned read-only under the copy.
int CardFailure(const std::string& folder) {
    return platform::IsWriteProtected(folder) ? kCopyWriteProtected : kCopyFileError;
}

// Makes the rename itself durable. A folder that cannot be synced still holds the new file.
void SyncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The copy into the open temporary file: a CopyResult.
int CopyBlocks(CSaveProgressDlg& dialog, mk_host_handle source, mk_host_handle temp, uint8_t* buffer) {
    if (mk_host_file_seek(source, 0, MK_HOST_FROM_START) < 0 ||
        mk_host_file_seek(temp, 0, MK_HOST_FROM_START) < 0)
        return kCopyFileError;
    for (;;) {
        int32_t got = mk_host_file_read(source, buffer, kCopyBlockSize);
        if (got == 0) break;
        if (dialog.CancelRequested()) return kCopyCancelled;
        if (got < 0) return kCopyFileError;
        // Each write reaches the system at once (the layer flushes it), so a full or removed card
        // fails here and not at the end.
        if (mk_host_file_write(temp, buffer, uint32_t(got)) != got) return kCopyFileError;
        if (dialog.CancelRequested()) return kCopyCancelled;
    }
    // One sync for the whole file before it may replace the old one.
    return mk_host_file_flush(temp) == MK_HOST_OK ? kCopyOk : kCopyFileError;
}

}  // namespace

int CopyWorkFile(CSaveProgressDlg& dialog) {
    const std::string& destination = dialog.Destination();
    const std::string temp_path = dialog.TempPath();
    const std::string folder = FolderOf(destination);

    mk_host_handle source = mk_host_file_open(0, dialog.Source().c_str(), MK_HOST_READ);
    if (source == MK_HOST_NO_HANDLE) return kCopyFileError;

    mk_host_handle temp = mk_host_file_create_private(0, temp_path.c_str(), MK_HOST_WRITE);
    if (temp == MK_HOST_NO_HANDLE) {
        mk_host_file_close(source);
        return CardFailure(folder);
    }

    int result;
    std::unique_ptr<uint8_t[]> buffer(mk_new_array_nothrow<uint8_t>(kCopyBlockSize));
    auto started = std::chrono::steady_clock::now();
    if (!buffer) {
        result = kCopyNoMemory;
    } else {
        result = CopyBlocks(dialog, source, temp, buffer.get());
    }
    if (result == kCopyFileError) result = CardFailure(folder);
    if (result == kCopyOk &&
        std::chrono::steady_clock::now() - started < std::chrono::milliseconds(kCopyQuickMs))
        dialog.Hold(kCopyHoldMs);

    mk_host_file_close(source);
    if (mk_host_file_close(temp) != MK_HOST_OK && result == kCopyOk) result = CardFailure(folder);
    buffer.reset();

    // A cancel confirmed after the last block still cancels.
    if (dialog.CancelRequested()) result = kCopyCancelled;
    if (result == kCopyOk && std::rename(temp_path.c_str(), destination.c_str()) != 0)
        result = CardFailure(folder);
    if (result != kCopyOk) {
        mk_host_file_delete(temp_path.c_str());
        return result;
    }
    SyncFolder(folder);
    return kCopyOk;
}

void CopyThreadProc(CSaveProgressDlg* dialog) {
    int result = CopyWorkFile(*dialog);
    CMsgBoxCloser::CloseFor(dialog);
    dialog->PostMessage(kCopyDoneMessage, 0, result);
}
