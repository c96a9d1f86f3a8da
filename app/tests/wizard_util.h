// Fixtures of the wizard's tests: a private installation (XDG_DATA_HOME, the tests' own settings, a
// card folder) on the headless backend, helpers that write cards and read the messages shown, and the
// two reference services started in-process on loopback for the tests that search.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/copy_worker.h"
#include "app/export_file_page.h"
#include "app/main_wizard_dlg.h"
#include "app/search_page.h"
#include "app/ui/headless/headless.h"
#include "refservice/testkit/services.h"
#include "testing/tempdir.h"
#include "testing/unit_sim.h"

namespace wizard_test {

// Writes the tests' own installation settings to path (mode 0600): card keys, the online keys and
// host suffixes, the four unit generations' identities, the secondary service at dtdb_host. Answers
// the card keys.
unit_sim::Keys WriteSettings(const std::string& path, const std::string& dtdb_host = "dtdb.sonorak.test");

// The text of a catalogue message.
std::string MessageText(uint32_t code);

// True when a file or folder of that name exists.
bool FileExists(const std::string& path);
// The saving worker's copy of source to destination, with no cancel and no wait after it, as the
// saving dialog runs it.
CopyResult CopyUncancelled(const std::string& source, const std::string& destination);
// A file of the source tree (SONORAK_SOURCE_DIR, else the working folder).
std::string SourceFile(const std::string& relative);
// A table of contents of four tracks.
inline const std::vector<uint32_t> kFourTracks = {150, 20000, 40000, 60000};

// A card of generation `format` for unit "UNIT-7" whose discs have the given tables of contents.
unit_sim::Export CardWith(uint32_t format, const std::vector<std::vector<uint32_t>>& tocs);

class Installation : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the wizard as a window (its opening runs) and closes it again.
    void OpenWizard();
    void CloseWizard();
    CExportFilePage& Page1() { return *wizard_->ExportPage(); }
    CSearchPage& Page2() { return *wizard_->SearchPage(); }

    // Writes a card file into the card folder and answers its path.
    std::string PutCard(const unit_sim::Export& card, const std::string& name = "export.dat");
    // Types the path on page 1 and presses Next.
    void NextWith(const std::string& path);
    // Texts of the messages shown since the last call.
    std::vector<std::string> TakeMessages();
    // The messages shown since the last call, as text and box style: messages 10 and 20 share
    // their text and differ in their icon.
    std::vector<std::string> Shown();
    // What Shown() gives for catalogue message `code`.
    static std::string Expected(uint32_t code);

    fixture::TempDir dir_;
    std::string install_;
    std::string card_;
    std::string settings_;
    unit_sim::Keys keys_;
    std::unique_ptr<ui::HeadlessBackend> backend_;
    std::unique_ptr<CMainWizardDlg> wizard_;
    size_t seen_messages_ = 0;
};

// An installation whose wizard talks to both reference services on loopback (refservice/testkit).
class Services : public Installation {
  protected:
    void TearDown() override;

    // Starts both services (the online one with a fault script when given, the secondary one from
    // dtdb_catalogue, else the usual catalogue), opens the wizard and points its network settings at
    // them. Where a CD has several matches, the second is chosen and counted in choices_.
    void StartServices(const std::string& faults = "", const std::string& dtdb_catalogue = "");
    // Closes the wizard and stops the services; harmless when nothing runs.
    void StopServices();

    // The table of contents of an album of the online catalogue.
    std::vector<uint32_t> TocOf(const std::string& album);
    // The unit's reading of an import file written for the card of CardWith.
    unit_sim::ImportFile CheckImport(const std::string& path);

    refservice_testkit::Services services_;
    int choices_ = 0;
};

}  // namespace wizard_test
