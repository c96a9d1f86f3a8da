// The saving worker's copy through the host file layer.
#include "app/copy_worker.h"

#include <chrono>
#include <memory>
#include <thread>

#include "app/platform/volume.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/mem.h"

namespace {

// A failure on the card: the medium may have turned read-only under the copy.
CopyResult CardFailure(const std::string& folder) {
    return platform::IsWriteProtected(folder) ? kCopyWriteProtected : kCopyFileError;
}

// The copy into the open temporary file.
CopyResult CopyBlocks(const CopyReporter& reporter, mk_host_handle source, mk_host_handle temp,
                      uint8_t* buffer) {
    if (mk_host_file_seek(source, 0, MK_HOST_FROM_START) < 0 ||
        mk_host_file_seek(temp, 0, MK_HOST_FROM_START) < 0)
        return kCopyFileError;
    for (;;) {
        int32_t got = mk_host_file_read(source, buffer, kCopyBlockSize);
        if (got == 0) break;
        if (reporter.CancelRequested()) return kCopyCancelled;
        if (got < 0) return kCopyFileError;
        // Each write reaches the system at once (the layer flushes it), so a full or removed card
        // fails here and not at the end.
        if (mk_host_file_write(temp, buffer, uint32_t(got)) != got) return kCopyFileError;
        if (reporter.CancelRequested()) return kCopyCancelled;
    }
    return kCopyOk;
}

// The wait that keeps the dialog up for a moment after a quick copy.
void Hold(const CopyJob& job, int milliseconds) {
    if (job.hold) {
        job.hold(milliseconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

std::string CopyTempPath(const std::string& destination) {
    return mk_host_folder_of(destination, MK_HOST_FOLDER_PREFIX) + kSaveTempName;
}

CopyResult CopyWorkFile(const CopyJob& job, const CopyReporter& reporter) {
    const std::string& destination = job.destination;
    const std::string folder = mk_host_folder_of(destination, MK_HOST_FOLDER);

    mk_host_handle source = mk_host_file_open(0, job.source.c_str(), MK_HOST_READ);
    if (source == MK_HOST_NO_HANDLE) return kCopyFileError;

    mk_host_handle temp = mk_host_replace_open(0, destination.c_str(), job.temp_path.c_str(), MK_HOST_WRITE);
    if (temp == MK_HOST_NO_HANDLE) {
        mk_host_file_close(source);
        return CardFailure(folder);
    }

    CopyResult result;
    std::unique_ptr<uint8_t[]> buffer(mk_new_array_nothrow<uint8_t>(kCopyBlockSize));
    auto started = std::chrono::steady_clock::now();
    if (!buffer) {
        result = kCopyNoMemory;
    } else {
        result = CopyBlocks(reporter, source, temp, buffer.get());
    }
    if (result == kCopyFileError) result = CardFailure(folder);
    if (result == kCopyOk &&
        std::chrono::steady_clock::now() - started < std::chrono::milliseconds(kCopyQuickMs))
        Hold(job, kCopyHoldMs);

    mk_host_file_close(source);
    buffer.reset();

    // A cancel confirmed after the last block still cancels.
    if (reporter.CancelRequested()) result = kCopyCancelled;
    if (result != kCopyOk) {
        mk_host_replace_abandon(temp);
        return result;
    }
    // The one sync of the whole file, then the rename over the old import.dat.
    return mk_host_replace_commit(temp) == MK_HOST_OK ? kCopyOk : CardFailure(folder);
}

void CopyThreadProc(CopyJob job, CopyReporter& reporter) { reporter.CopyEnded(CopyWorkFile(job, reporter)); }
