// Start-up and shutdown of the program: one instance per install folder, the install folder and its
// profile file Wovi.ini, the installation settings, and what the wizard does when it opens (write
// the four database files, load the logos, start the lookup front end and the secondary client) and
// when it closes (stop them in order and delete the database files). Also the file helpers of those
// steps and the allocation hooks that the kit's memory layer reports to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ui {
class Dialog;
}

// Resource types of LoadResourceToMemory and WriteResourceToFile.
inline constexpr const char* kResourceTypeDb = "DB";
inline constexpr const char* kResourceTypeGif = "GIF";

// Results of the file helpers below.
enum class FileResult : int {
    kOk = 0,
    kNoMemory = 1,
    kBadArgument = 5,  // a missing argument, or no such resource
    kFileFailed = 7,   // a file that cannot be removed, created or written
};

// Writes a built-in resource to path, replacing an old file (made writable first): kOk written, or
// nothing to write for an id without a resource; kBadArgument a missing type or path; kFileFailed
// the old file cannot be removed or the new one cannot be created or written.
FileResult WriteResourceToFile(uint32_t id, const char* type, const char* path);
// A new heap copy of a built-in resource (released with delete[]): kOk; kNoMemory; kBadArgument a
// missing argument or no such resource.
FileResult LoadResourceToMemory(uint32_t id, const char* type, uint8_t** data, uint32_t* size);
// Makes an existing file writable and deletes it: kFileFailed when the delete fails, else kOk (also
// for a null path or a missing file).
FileResult DeleteFileIfExists(const char* path);
// Writes size bytes to path in place of an old file, as WriteResourceToFile does: kOk, or
// kFileFailed when the old file cannot be removed or the new one cannot be created or written whole
// (nothing is then left at path).
FileResult WriteMemoryToFile(const uint8_t* data, uint32_t size, const char* path);
// The online service's registration file of the install folder.
inline constexpr const char* kRegistrationFileName = "vuvov.reg";
// Deletes the install folder's registration file as DeleteFileIfExists does.
FileResult DeleteRegistrationFile(const std::string& install_folder);

// Hooks of the kit's allocator. They track nothing.
void* AllocHook(void* block, size_t size);
void* ReallocHook(uintptr_t old_block, void* new_block);
void FreeHook(uintptr_t block);
void InstallAllocHooks();

// The id of the registered message "RasDialEvent" that carries dial-up progress.
uint32_t RasDialEventMessage();

// What the wizard's opening started; its closing stops only that.
struct WizardServices {
    bool front_end_started = false;
    bool secondary_started = false;
};

// The opening steps: the card checksums switched on first; then the database files written, the
// logos loaded, the front end and the secondary client started. A settings file without usable
// keys, a database file that cannot be written or a front end that does not start shows kStartFailed
// (owned by owner); a missing logo does not stop the start.
void OpenWizardServices(ui::Dialog* owner, const std::string& install_folder, WizardServices& services);
// The closing steps after the wizard's own destroy handling: front end stopped, database files
// deleted, logos freed, secondary client stopped. Reports nothing.
void CloseWizardServices(const std::string& install_folder, WizardServices& services);

// Loads the installation settings ($SONORAK_SETTINGS, else settings.conf beside the program);
// SettingsLoaded tells whether that worked.
void LoadInstallationSettings();
bool SettingsLoaded();

// The name of the single-instance lock: one per install folder, so that a demo with its own data
// folder runs beside the user's own instance.
std::string InstanceLockName(const std::string& install_folder);

// The program's entry once the user-interface backend is installed: settings, install folder,
// single-instance rule, the wizard run modally. The exit code: 0 also for a second instance, which
// only asks the first to come forward.
int RunApplication();
