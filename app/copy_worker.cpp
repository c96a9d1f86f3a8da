// The saving worker's copy through the host file layer.
#include "app/copy_worker.h"

#include <chrono>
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
    return kCopyOk;
}

}  // namespace

int CopyWorkFile(CSaveProgressDlg& dialog) {
    const std::string& destination = dialog.Destination();
    const std::string temp_path = dialog.TempPath();
    const std::string folder = FolderOf(destination);

    mk_host_handle source = mk_host_file_open(0, dialog.Source().c_str(), MK_HOST_READ);
    if (source == MK_HOST_NO_HANDLE) return kCopyFileError;

    mk_host_handle temp = mk_host_replace_open(0, destination.c_str(), temp_path.c_str(), MK_HOST_WRITE);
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
    buffer.reset();

    // A cancel confirmed after the last block still cancels.
    if (dialog.CancelRequested()) result = kCopyCancelled;
    if (result != kCopyOk) {
        mk_host_replace_abandon(temp);
        return result;
    }
    // The one sync of the whole file, then the rename over the old import.dat.
    return mk_host_replace_commit(temp) == MK_HOST_OK ? kCopyOk : CardFailure(folder);
}

void CopyThreadProc(CSaveProgressDlg* dialog) {
    int result = CopyWorkFile(*dialog);
    CMsgBoxCloser::CloseFor(dialog);
    dialog->PostMessage(kCopyDoneMessage, 0, result);
}
