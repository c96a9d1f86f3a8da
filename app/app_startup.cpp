/*
 * Runs the program from start to exit and prepares what the wizard needs while it is open.
 * RunApplication loads the settings, takes a single-instance lock named from the install folder,
 * installs the allocation hooks and runs the wizard modally; a later instance only makes the first
 * one raise its window. OpenWizardServices writes the embedded database files, loads the logos and
 * starts the front end and the secondary client, recording in WizardServices what started so that
 * CloseWizardServices undoes just that.
 */
#include "app/app_startup.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>

#include "app/db_files.h"
#include "app/dialup_dlg.h"
#include "app/images.h"
#include "app/key_block.h"
#include "app/main_wizard_dlg.h"
#include "app/message_catalogue.h"
#include "app/platform/install_folder.h"
#include "app/platform/single_instance.h"
#include "app/resource_images.h"
#include "app/ui/backend.h"
#include "dtdb/client.h"
#include "frontend/api.h"
#include "frontend/bf.h"
#include "frontend/profile.h"
#include "kit/runtime/crc16.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/settings.h"

namespace {

// The database files in the order they are written, each under its resource id.
struct DbFile {
    uint32_t id;
    // Each name begins with a slash, so it is appended to the install folder as it stands.
    const char* name;
};
constexpr DbFile kDbFiles[] = {
    {kDbMklists, "/mklists.db"},
    {kDbElists, "/elists.inv"},
    {kDbMtdbCgx, "/mtdb.cgx"},
    {kDbMtdbCgm, "/mtdb.cgm"},
};

// An unknown type gives an empty span, which WriteResourceToFile treats as nothing to write and
// LoadResourceToMemory as kBadArgument.
std::span<const uint8_t> FindResource(uint32_t id, const char* type) {
    if (std::strcmp(type, kResourceTypeDb) == 0) return FindDbResource(id);
    if (std::strcmp(type, kResourceTypeGif) == 0) return FindImageResource(id);
    return {};
}

bool g_settings_loaded = false;

const mk_alloc_hooks kHooks = {AllocHook, ReallocHook, FreeHook};

}  // namespace

// FNV-1a keeps the name stable from run to run.
std::string InstanceLockName(const std::string& install_folder) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : install_folder) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    // Room for "sonorak-", sixteen hex digits and the terminator, 25 of 32 bytes; an empty folder
    // name yields the FNV offset basis itself as the digits.
    char name[32];
    std::snprintf(name, sizeof name, "sonorak-%016llx", static_cast<unsigned long long>(hash));
    return name;
}

FileResult DeleteFileIfExists(const char* path) {
    // A null path or a missing file counts as deleted, so callers may delete without checking
    // first.
    if (!path || !mk_host_file_exists(path)) return FileResult::kOk;
    mk_host_file_set_attributes(path, 3);
    return mk_host_file_delete(path) == MK_HOST_OK ? FileResult::kOk : FileResult::kFileFailed;
}

namespace {

// Creates the file (its owner alone may read it), writes the bytes in one call and closes it: kOk,
// or kFileFailed when any step fails, and then no partial file is left.
FileResult WriteNewFile(const char* path, std::span<const uint8_t> bytes, uint32_t flags) {
    mk_host_handle handle = mk_host_file_create_private(0, path, flags);
    if (handle == MK_HOST_NO_HANDLE) {
        mk_host_take_error(0);
        return FileResult::kFileFailed;
    }
    int32_t written = mk_host_file_write(handle, bytes.data(), uint32_t(bytes.size()));
    // The handle is closed before the write is checked, so a short write (say 100 of 300 bytes)
    // still releases it.
    int32_t closed = mk_host_file_close(handle);
    if (written != int32_t(bytes.size()) || closed != MK_HOST_OK) {
        mk_host_take_error(0);
        mk_host_file_delete(path);
        return FileResult::kFileFailed;
    }
    return FileResult::kOk;
}

}  // namespace

FileResult WriteResourceToFile(uint32_t id, const char* type, const char* path) {
    if (!type || !path) return FileResult::kBadArgument;
    // The old file goes first, so an id without a resource still leaves nothing at path and
    // returns kOk.
    if (FileResult r = DeleteFileIfExists(path); r != FileResult::kOk) return r;
    std::span<const uint8_t> bytes = FindResource(id, type);
    if (bytes.empty()) return FileResult::kOk;
    return WriteNewFile(path, bytes, MK_HOST_READ_WRITE);
}

FileResult WriteMemoryToFile(const uint8_t* data, uint32_t size, const char* path) {
    // Null data is accepted with size 0 and gives an empty file; a missing path here is
    // kFileFailed, not kBadArgument.
    if (!path || (!data && size > 0)) return FileResult::kFileFailed;
    if (DeleteFileIfExists(path) != FileResult::kOk) return FileResult::kFileFailed;
    return WriteNewFile(path, {data, size}, MK_HOST_WRITE);
}

FileResult DeleteRegistrationFile(const std::string& install_folder) {
    return DeleteFileIfExists((install_folder + "/" + kRegistrationFileName).c_str());
}

FileResult LoadResourceToMemory(uint32_t id, const char* type, uint8_t** data, uint32_t* size) {
    if (!type || !data || !size) return FileResult::kBadArgument;
    std::span<const uint8_t> bytes = FindResource(id, type);
    if (bytes.empty()) return FileResult::kBadArgument;
    auto* copy = mk_new_array_nothrow<uint8_t>(bytes.size());
    if (!copy) return FileResult::kNoMemory;
    std::memcpy(copy, bytes.data(), bytes.size());
    *data = copy;
    *size = uint32_t(bytes.size());
    return FileResult::kOk;
}

// Pass-through hooks: allocation and reallocation hand back the block they are given, and freeing
// does nothing.
void* AllocHook(void* block, size_t) { return block; }
void* ReallocHook(uintptr_t, void* new_block) { return new_block; }
void FreeHook(uintptr_t) {}
void InstallAllocHooks() { mk_plat_set_hooks(&kHooks); }

uint32_t RasDialEventMessage() {
    // A function-local static, so the message is registered once, on the first call, which
    // RunApplication makes at start.
    static const uint32_t id = ui::RegisterMessage(kRasDialEventName);
    return id;
}

void LoadInstallationSettings() {
    uint32_t bad_line = 0;
    // A failure with bad_line still 0 prints nothing; either way the program goes on, and
    // OpenWizardServices reports the missing keys.
    g_settings_loaded = mk_settings_load(nullptr, &bad_line) == MK_OK;
    if (!g_settings_loaded && bad_line != 0)
        std::fprintf(stderr, "sonorak: the installation settings have a bad line %u\n", bad_line);
}

bool SettingsLoaded() { return g_settings_loaded; }

void OpenWizardServices(ui::Dialog* owner, const std::string& install_folder, WizardServices& services) {
    // Cleared first so that CloseWizardServices later stops only what this call starts.
    services = {};
    ResourceImageStore().Clear();
    // Every card file read or written from here on carries its checksums, whatever fails below.
    mk_crc16_enable();

    // The keys of the card files come from the settings: without them every card would later be
    // refused as broken, so the start reports it at once.
    uint8_t key_block[kKeyBlockLength];
    char card_key[80];
    // The key lookups run only when the settings loaded; their values are checked for presence
    // alone and wiped just below.
    bool usable = SettingsLoaded() &&
                  mk_settings_get_bytes("card_key_block", key_block, sizeof key_block) == MK_OK &&
                  mk_settings_get_text("card_key", card_key, sizeof card_key, nullptr) == MK_OK;
    std::memset(key_block, 0, sizeof key_block);
    std::memset(card_key, 0, sizeof card_key);
    bool databases = true;
    // Stops at the first file that cannot be written; files already written stay until
    // CloseWizardServices deletes all four.
    for (const DbFile& file : kDbFiles) {
        std::string path = install_folder + file.name;
        if (WriteResourceToFile(file.id, kResourceTypeDb, path.c_str()) != FileResult::kOk) {
            databases = false;
            break;
        }
    }

    // The logos only decorate the about box and the search page.
    for (uint32_t id : {kAboutLogo, kSearchLogo}) {
        uint8_t* data = nullptr;
        uint32_t size = 0;
        if (LoadResourceToMemory(id, kResourceTypeGif, &data, &size) != FileResult::kOk) continue;
        std::unique_ptr<uint8_t[]> owned(data);
        ResourceImageStore().Add(id, std::move(owned), size);
    }

    // The database files and logos are already in place on this return and both flags stay false;
    // CloseWizardServices still removes the files and frees the logos.
    if (!usable || !databases) {
        ShowAppMessage(owner, AppMessage::kStartFailed);
        return;
    }

    mk_api_config config{};
    config.mode = 4;
    config.data_folder = install_folder.c_str();
    config.second_folder = install_folder.c_str();
    // A failed profile selection skips mk_api_init but, like a failed init, shows kStartFailed;
    // the secondary client is started either way.
    bool identity = mk_profile_select(4, &config) == MK_API_OK;
    config.option_word6 = 0;
    config.option_word7 = 1;
    config.option_word8 = 0;
    config.option_word9 = 0;
    if (identity && mk_api_init(&config) == MK_API_OK) {
        services.front_end_started = true;
        // Reset only after a successful init; CloseWizardServices releases the key after shutting
        // the front end down.
        mk_bf_key_reset();
    } else {
        ShowAppMessage(owner, AppMessage::kStartFailed);
    }
    services.secondary_started = dtdb_client_init() == MK_API_OK;
}

void CloseWizardServices(const std::string& install_folder, WizardServices& services) {
    if (services.front_end_started) {
        mk_api_shutdown();
        mk_bf_key_release();
        services.front_end_started = false;
    }
    // The files are deleted only after the front end has stopped; each delete's result is ignored.
    for (const DbFile& file : kDbFiles) DeleteFileIfExists((install_folder + file.name).c_str());
    ResourceImageStore().FreeAll();
    if (services.secondary_started) {
        dtdb_client_exit();
        services.secondary_started = false;
    }
}

int RunApplication() {
    LoadInstallationSettings();
    RasDialEventMessage();
    std::string install_folder = platform::GetAppFolder();

    // Shared with the raise handler, which may still be queued when this function has returned.
    struct Running {
        std::mutex mutex;
        CMainWizardDlg* wizard = nullptr;
    };
    auto running = std::make_shared<Running>();
    platform::SingleInstance instance(InstanceLockName(install_folder));
    auto result = instance.Acquire([running] {
        // On the listener's thread: the window is raised by the user-interface thread.
        ui::CurrentBackend().Post([running] {
            std::lock_guard<std::mutex> lock(running->mutex);
            if (running->wizard) running->wizard->BringToFront();
        });
    });
    // A second instance leaves before the hooks are installed or any wizard is made.
    if (result == platform::SingleInstance::Result::Second) return 0;

    InstallAllocHooks();
    {
        CMainWizardDlg wizard(install_folder);
        {
            std::lock_guard<std::mutex> lock(running->mutex);
            running->wizard = &wizard;
        }
        wizard.DoModal();
        // The pointer is cleared under the lock before the wizard is destroyed, so a raise still
        // queued then finds null, not a dead dialog.
        std::lock_guard<std::mutex> lock(running->mutex);
        running->wizard = nullptr;
    }
    instance.Release();
    return 0;
}
