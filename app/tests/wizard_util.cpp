/*
 * Builds and drives a throwaway installation for the wizard's tests. WriteSettings writes a
 * settings file and returns the card keys in it. Installation::SetUp points the data-home and
 * settings environment variables into a temporary folder, loads those settings, and gives a
 * headless backend that answers every box with OK. PutCard encodes cards with those same keys,
 * OpenWizard runs after SetUp, and TearDown closes everything. TakeMessages and Shown share
 * seen_messages_, so each message is reported once. Services starts the reference services before
 * opening the wizard and stops them before the installation's teardown.
 */
#include "app/tests/wizard_util.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "app/app_startup.h"
#include "app/message_catalogue.h"
#include "app/strings.h"
#include "kit/runtime/settings.h"

namespace wizard_test {

unit_sim::Keys WriteSettings(const std::string& path, const std::string& dtdb_host) {
    unit_sim::Keys keys;
    keys.card_key = "Wz7kQp3T";
    std::string block;
    static const char digits[] = "0123456789ABCDEF";
    // The 64 key bytes come from v = (i*53+11) mod 256, each written as two uppercase hex digits.
    // For example, i = 0 gives 11, "0B", and i = 5 gives 276 mod 256 = 20, "14". So the hex text
    // in the file and the returned bytes always agree.
    for (int i = 0; i < 64; ++i) {
        uint8_t v = uint8_t(i * 53 + 11);
        keys.key_block.push_back(v);
        block += digits[v >> 4];
        block += digits[v & 15];
    }
    std::ofstream out(path);
    out << "card_key = " << keys.card_key << "\n"
        << "card_key_block = " << block << "\n"
        << "dtdb_service_host = " << dtdb_host << "\n"
        << "dtdb_product_id = Wprod31CDX\n"
        << "dtdb_client_key_prefix = C_Wprod31CDX\n"
        << "crypt2_wrap_key = 1032547698BADCFE1032547698BADCFE\n"
        << "envelope_constant = F0E1D2C3B4A5968778695A4B3C2D1E0F\n"
        << "envelope_tag_salt = 2233445566778899AABBCCDDEEFF0011\n"
        << "content_key = 99AABBCCDDEEFF001122334455667788\n"
        << "online_host_suffix = .mksp.sonorak.test\n"
        << "content_host_suffix = .content.sonorak.test\n"
        << "refservice_user_secret = 00FFEEDDCCBBAA998877665544332211\n"
        << "profile2_client_id = 6120411\n"
        << "profile2_client_tag = 1A2B3C4D5E6F708192A3B4C5D6E7F801\n"
        << "profile3_client_id = 6120411\n"
        << "profile3_client_tag = 1A2B3C4D5E6F708192A3B4C5D6E7F801\n"
        << "profile4_client_id = 50625178\n"
        << "profile4_client_tag = 0F1E2D3C4B5A69788796A5B4C3D2E1F0\n"
        << "profile5_client_id = 82960349\n"
        << "profile5_client_tag = ABCDEF0123456789ABCDEF0123456789\n";
    // The file is closed before the chmod so all of the text is on disk. It is created with the
    // process's default mode and narrowed to owner read and write afterwards.
    out.close();
    ::chmod(path.c_str(), 0600);
    return keys;
}

std::string MessageText(uint32_t code) {
    const CatalogueEntry* entry = FindCatalogueEntry(AppMessage(code));
    // An unknown code gives an empty string.
    return entry ? LoadAppString(entry->text_id) : "";
}

bool FileExists(const std::string& path) {
    struct stat st;
    // Any successful stat counts, so folders count as well as files. Any stat failure reads as
    // absent.
    return ::stat(path.c_str(), &st) == 0;
}

CopyResult CopyUncancelled(const std::string& source, const std::string& destination) {
    // The reporter never asks to cancel and discards the end notice, so the result comes only from
    // CopyWorkFile's return value.
    struct NoCancel : CopyReporter {
        bool CancelRequested() const override { return false; }
        void CopyEnded(CopyResult) override {}
    } reporter;
    return CopyWorkFile({source, destination, CopyTempPath(destination), [](int) {}}, reporter);
}

std::string SourceFile(const std::string& relative) {
    const char* source = std::getenv("SONORAK_SOURCE_DIR");
    // Without the variable the path is relative to the working folder, so "a/b" becomes "./a/b".
    return std::string(source ? source : ".") + "/" + relative;
}

unit_sim::Export CardWith(uint32_t format, const std::vector<std::vector<uint32_t>>& tocs) {
    unit_sim::Export card;
    card.format_code = format;
    card.unit_id = "UNIT-7";
    // Each inner vector becomes one disc, in order. An empty tocs gives a card with no discs.
    for (const auto& toc : tocs) {
        unit_sim::Disc disc;
        disc.offsets = toc;
        card.discs.push_back(disc);
    }
    return card;
}

void Installation::SetUp() {
    // The environment is set first because LoadInstallationSettings reads both variables. install_
    // lies under the xdg folder but is only created by OpenWizard.
    std::string xdg = dir_.file("xdg");
    card_ = dir_.file("card");
    ::mkdir(xdg.c_str(), 0700);
    ::mkdir(card_.c_str(), 0700);
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    install_ = xdg + "/Sonorak/PC Tool";
    settings_ = dir_.file("settings.conf");
    keys_ = WriteSettings(settings_);
    ::setenv("SONORAK_SETTINGS", settings_.c_str(), 1);
    LoadInstallationSettings();
    backend_ = std::make_unique<ui::HeadlessBackend>();
    // Every message box is answered with IDOK, so no user is needed. Messages() still lists the
    // boxes for TakeMessages and Shown.
    backend_->SetMessageResponder([](const ui::ShownMessage&) { return ui::IDOK; });
}

void Installation::TearDown() {
    // The wizard goes before the backend because CloseWizard pumps the backend while a search
    // runs. Settings are cleared last.
    CloseWizard();
    backend_.reset();
    mk_settings_clear();
}

void Installation::OpenWizard() {
    ::mkdir((dir_.file("xdg") + "/Sonorak").c_str(), 0700);
    ::mkdir(install_.c_str(), 0700);
    wizard_ = std::make_unique<CMainWizardDlg>(install_);
    // ASSERT_TRUE in a void helper returns only from this helper, so callers go on after a failed
    // Create unless they check for a fatal failure.
    ASSERT_TRUE(wizard_->Create(true));
}

void Installation::CloseWizard() {
    if (!wizard_) return;
    // A running search must end before the window is destroyed. PumpUntil processes backend events
    // until Searching() turns false.
    if (wizard_->SearchPage()) backend_->PumpUntil([&] { return !wizard_->SearchPage()->Searching(); });
    wizard_->DestroyWindow();
    wizard_.reset();
}

std::string Installation::PutCard(const unit_sim::Export& card, const std::string& name) {
    // The card is encoded with keys_, the keys WriteSettings put in the settings the wizard
    // loaded. The truncating open lets a second PutCard with the same name replace the card.
    auto file = unit_sim::write_export(card, keys_);
    std::string path = card_ + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.bytes.data()), std::streamsize(file.bytes.size()));
    return path;
}

void Installation::NextWith(const std::string& path) {
    // Page1 dereferences the export page, so OpenWizard must have run.
    ASSERT_TRUE(Page1().UserSetText(IDC_EXPORT_PATH, path));
    ASSERT_TRUE(wizard_->UserClick(IDC_NEXT_BACK));
}

std::vector<std::string> Installation::TakeMessages() {
    std::vector<std::string> texts;
    auto all = backend_->Messages();
    // Only messages after seen_messages_ are returned, and the mark then moves to the end. For
    // example, with 3 recorded and 1 seen, texts 2 and 3 come back and the next call returns
    // nothing new. Shown shares this mark, so each call consumes what the other would have
    // returned.
    for (size_t i = seen_messages_; i < all.size(); ++i) texts.push_back(all[i].text);
    seen_messages_ = all.size();
    return texts;
}

std::vector<std::string> Installation::Shown() {
    std::vector<std::string> shown;
    const auto& all = backend_->Messages();
    for (size_t i = seen_messages_; i < all.size(); ++i)
        shown.push_back(all[i].text + " style " + std::to_string(all[i].style));
    seen_messages_ = all.size();
    return shown;
}

std::string Installation::Expected(uint32_t code) {
    const CatalogueEntry* entry = FindCatalogueEntry(AppMessage(code));
    // A code with no entry gives empty text and style 0, that is " style 0".
    return MessageText(code) + " style " + std::to_string(entry ? MessageStyle(entry->kind) : 0);
}

void Services::TearDown() {
    // Services stop before the installation's teardown, and StopServices already closes the
    // wizard, so the inherited CloseWizard finds nothing left to close.
    StopServices();
    Installation::TearDown();
}

void Services::StartServices(const std::string& faults, const std::string& dtdb_catalogue) {
    ASSERT_NE(std::getenv("SONORAK_BINARY_DIR"), nullptr);
    refservice_testkit::ServiceOptions options;
    options.online_catalogue = refservice_testkit::project_online_catalogue();
    options.covers_dir = refservice_testkit::built_covers_dir();
    options.faults = faults;
    options.dtdb_catalogue =
        dtdb_catalogue.empty() ? refservice_testkit::project_dtdb_catalogue() : dtdb_catalogue;
    std::string error;
    ASSERT_TRUE(services_.start(options, &error)) << error;
    OpenWizard();
    std::ofstream(install_ + "/Wovi.ini")
        << "[NETCONF]\nIE=0\nLAN=1\nPROXYEFFECT=1\nPROXY=127.0.0.1\nPORT=" << services_.port() << "\n";
    Page2().SetSaveHold([](int) {});
    backend_->SetModalResponder([this](ui::Dialog& dialog) {
        // Only template 133 is answered: item 1 of control 1029 is selected and OK clicked, each
        // time counted in choices_. Other modal dialogs are left alone.
        if (dialog.Template().id != 133) return;
        ++choices_;
        dialog.UserSelect(1029, 1);
        dialog.UserClick(ui::IDOK);
    });
}

void Services::StopServices() {
    // CloseWizard returns at once when no wizard is open.
    CloseWizard();
    services_.stop();
}

std::vector<uint32_t> Services::TocOf(const std::string& album) {
    const refservice::OnlineAlbum* a = services_.online().catalogue().by_name(album);
    // EXPECT_NE records the failure and lets the test go on, and an unknown album then gives an
    // empty table of contents.
    EXPECT_NE(a, nullptr) << album;
    return a ? a->toc : std::vector<uint32_t>{};
}

unit_sim::ImportFile Services::CheckImport(const std::string& path) {
    unit_sim::CheckOptions options;
    options.format_code = 7;
    // The unit id matches the one CardWith writes, and keys_ are the keys PutCard encoded with.
    options.unit_id = "UNIT-7";
    options.titles = true;
    return unit_sim::check_import(fixture::read_bytes(path), keys_, options);
}

}  // namespace wizard_test
