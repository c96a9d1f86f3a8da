// Saving the finished search as import.dat on the memory card: the save button of the search page.
//
// Called on the user-interface thread. Checks the destination (its folder, write protection, free
// space) and runs the saving dialog; every message is shown here (7, 23, 17 before the copy, the
// saving dialog's own after it), so the caller only keeps the result.
#pragma once

#include <string>

#include "app/copy_worker.h"
#include "app/ui/dialog.h"

// Copies work_file (the install folder's Wovi.tmp) to "import.dat" in the folder of export_path
// (the export.dat the search read). card_root: the mount point of the volume that held export.dat
// when the search read it; the save goes ahead only while a volume is mounted there (whichever card
// it is now), and only below it, so a card taken out never leaves the file on the PC's own disk.
// owner: the window that owns the messages (the search page). Returns 1 when import.dat was written
// (the page's saved flag), else 0. hold: the saving dialog's wait after a quick copy (empty: the
// real one).
int SaveImportFile(ui::Dialog* owner, const std::string& work_file, const std::string& export_path,
                   const std::string& card_root, HoldFunction hold = {});
