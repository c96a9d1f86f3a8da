// A whole search and save on the headless backend, with every record the program and the stand-in
// services can keep turned on (the stand-in's transcript file, the program's standard output and
// error, the message log), then a look through all of it and through every file written: no card
// key, key block, settings key, transport key text, user id or tag, session id or proxy password
// anywhere but in the settings and registration files, and every file and folder for its owner
// alone (0600, 0400 when read-only; folders 0700). The same for the demo of scripts/run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "app/platform/install_folder.h"
#include "app/strings.h"
#include "app/tests/wizard_util.h"
#include "kit/online/session.h"
#include "refservice/testkit/services.h"

namespace {

using wizard_test::CardWith;
using wizard_test::SourceFile;

namespace fs = std::filesystem;

using fixture::read_file;

bool IsHex(const std::string& s) {
    if (s.empty() || s.size() % 2) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string Hex(const std::string& bytes, bool upper) {
    static const char lower_digits[] = "0123456789abcdef", upper_digits[] = "0123456789ABCDEF";
    const char* digits = upper ? upper_digits : lower_digits;
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The texts inside every element `name` of an XML text.
std::vector<std::string> ElementTexts(const std::string& xml, const std::string& name) {
    std::vector<std::string> texts;
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
        const size_t start = at + open.size(), end = xml.find(close, start);
        if (end == std::string::npos) break;
        texts.push_back(xml.substr(start, end - start));
    }
    return texts;
}

// Everything that must stay out of sight, each in the forms it could be written in. Findings name
// the secret and where it was, never its value.
class Secrets {
  public:
    void Add(const std::string& name, const std::string& value) {
        if (value.size() < 6) return;  // too short to tell from chance
        Form(name, value);
        if (IsHex(value) && value.size() >= 16) {
            Form(name + " (bytes)", Unhex(value));
            Form(name + " (hex)", Hex(Unhex(value), false));
            Form(name + " (HEX)", Hex(Unhex(value), true));
        }
    }
    size_t Count() const { return forms_.size(); }
    bool Has(const std::string& name) const {
        for (const auto& [form, value] : forms_)
            if (form.rfind(name, 0) == 0) return true;
        return false;
    }
    // "<secret> in <where>" for each secret found in text.
    void Scan(const std::string& where, const std::string& text, std::set<std::string>& findings) const {
        for (const auto& [form, value] : forms_)
            if (text.find(value) != std::string::npos) findings.insert(form + " in " + where);
    }

  private:
    void Form(const std::string& name, const std::string& value) {
        for (const auto& [form, existing] : forms_)
            if (existing == value) return;
        forms_.emplace_back(name, value);
    }
    std::vector<std::pair<std::string, std::string>> forms_;
};

// Standard output and error of the process go to a file (mode 0600) while it lives.
class CaptureOutput {
  public:
    explicit CaptureOutput(const std::string& path) {
        std::fflush(stdout);
        std::fflush(stderr);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        saved_out_ = ::dup(1);
        saved_err_ = ::dup(2);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CaptureOutput() {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_out_, 1);
        ::dup2(saved_err_, 2);
        ::close(saved_out_);
        ::close(saved_err_);
    }

  private:
    int saved_out_ = -1, saved_err_ = -1;
};

// The files and folders below a root with their permission bits, as seen at one moment.
using Tree = std::map<std::string, std::pair<bool, mode_t>>;  // path: (is folder, mode)

void Walk(const std::string& root, Tree& tree) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        tree[it->path().string()] = {S_ISDIR(st.st_mode), st.st_mode & 07777};
    }
}

bool IsRegistrationFile(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    return name == "vuvov.reg" || name == "tmp.reg" || name == "old.reg" || name == "error.reg";
}

// The keys and identities of a settings file.
void AddSettingsSecrets(const std::string& settings, Secrets& secrets) {
    static const std::set<std::string> keys = {
        "card_key",          "card_key_block", "crypt2_wrap_key",       "envelope_constant",
        "envelope_tag_salt", "content_key",    "refservice_user_secret"};
    std::ifstream in(settings);
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq), value = line.substr(eq + 3);
        if (keys.count(name) || name.find("_client_tag") != std::string::npos) secrets.Add(name, value);
    }
}

// The users and sessions of a registration document or of a service's answer.
void AddUserSecrets(const std::string& xml, Secrets& secrets) {
    for (const auto& user : ElementTexts(xml, "USER"))
        for (const char* name : {"IDENT", "IDENT_TAG"})
            for (const auto& value : ElementTexts(user, name))
                secrets.Add(std::string("user ") + name, value);
    for (const auto& value : ElementTexts(xml, "SESSION_ID")) secrets.Add("session id", value);
}

// Every file and folder of the tree that is not for its owner alone, as "<path> <mode>".
std::vector<std::string> WrongModes(const Tree& tree, const std::string& root) {
    std::vector<std::string> wrong;
    for (const auto& [path, entry] : tree) {
        const auto [folder, mode] = entry;
        const bool ok = folder ? mode == 0700 : (mode == 0600 || mode == 0400);
        if (!ok) {
            char text[8];
            std::snprintf(text, sizeof text, "%04o", unsigned(mode));
            wrong.push_back(path.substr(root.size()) + " " + text);
        }
    }
    return wrong;
}

class SecretsRun : public wizard_test::Installation {
  protected:
    void SetUp() override {
        // A common user mask: a file made without its own mode shows as 0644.
        old_umask_ = ::umask(022);
        Installation::SetUp();
    }
    void TearDown() override {
        CloseWizard();
        services_.stop();
        ::unsetenv("http_proxy");
        Installation::TearDown();
        ::umask(old_umask_);
    }

    void StartServices() {
        ASSERT_NE(std::getenv("SONORAK_BINARY_DIR"), nullptr);
        refservice_testkit::ServiceOptions options;
        options.online_catalogue = refservice_testkit::project_online_catalogue();
        options.covers_dir = refservice_testkit::built_covers_dir();
        // The second lookup's HELLO is refused, so that a second user is registered mid-search.
        options.faults = "HELLO 3 hello-50006\n";
        options.dtdb_catalogue = refservice_testkit::project_dtdb_catalogue();
        options.transcript_file = dir_.file("service.transcript");
        std::string error;
        ASSERT_TRUE(services_.start(options, &error)) << error;
    }

    std::vector<uint32_t> TocOf(const std::string& album) {
        const refservice::OnlineAlbum* a = services_.online().catalogue().by_name(album);
        EXPECT_NE(a, nullptr) << album;
        return a ? a->toc : std::vector<uint32_t>{};
    }

    // Notes the modes of everything below the temporary folder and reads every file that may not
    // hold a secret.
    void Look(const char* moment) {
        Tree tree;
        Walk(dir_.path(), tree);
        std::lock_guard lock(seen_mutex_);
        for (const auto& [path, entry] : tree) {
            seen_[path] = entry;
            if (entry.first || path == settings_ || IsRegistrationFile(path)) continue;
            contents_[path + " (" + moment + ")"] = read_file(path);
        }
    }

    // The secrets of this run: the settings' keys and identities, the users, tags and sessions of
    // the registration files and of the service, the transport's key texts and the proxy password.
    void GatherSecrets() {
        AddSettingsSecrets(settings_, secrets_);
        for (const auto& [path, entry] : seen_)
            if (!entry.first && IsRegistrationFile(path)) AddUserSecrets(read_file(path), secrets_);
        for (const auto& entry : services_.online().entries()) {
            AddUserSecrets(entry.answer_body, secrets_);
            for (const auto* head : {&entry.head, &entry.answer_head})
                for (const auto& line : *head)
                    for (size_t at = line.find("key="); at != std::string::npos;
                         at = line.find("key=", at + 1))
                        secrets_.Add("transport key text", line.substr(at + 4, line.find(';', at) - at - 4));
        }
        secrets_.Add("service key text", services_.online().public_key());
        for (const auto& key : private_keys_) secrets_.Add("client private key text", key);
        for (const auto& key : public_keys_) secrets_.Add("client public key text", key);
        secrets_.Add("proxy password", kProxyPassword);
        secrets_.Add("proxy credentials", Base64(std::string(kProxyUser) + ":" + kProxyPassword));
    }

    static std::string Base64(const std::string& plain) {
        static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (size_t i = 0; i < plain.size(); i += 3) {
            uint32_t n = uint32_t(uint8_t(plain[i])) << 16;
            if (i + 1 < plain.size()) n |= uint32_t(uint8_t(plain[i + 1])) << 8;
            if (i + 2 < plain.size()) n |= uint8_t(plain[i + 2]);
            out += table[(n >> 18) & 63];
            out += table[(n >> 12) & 63];
            out += i + 1 < plain.size() ? table[(n >> 6) & 63] : '=';
            out += i + 2 < plain.size() ? table[n & 63] : '=';
        }
        return out;
    }

    // The key texts the kit's default session holds now.
    void NoteSessionKeys() {
        mk_online_session* session = mk_online_default_session();
        if (!session || !session->transport) return;
        if (session->transport->private_key) private_keys_.insert(session->transport->private_key);
        if (session->transport->accept_key) public_keys_.insert(session->transport->accept_key);
    }

    static constexpr const char* kProxyUser = "w1proxyuser";
    static constexpr const char* kProxyPassword = "Pr0xy-Pa55-w0rd-W1";

    mode_t old_umask_ = 0;
    refservice_testkit::Services services_;
    std::mutex seen_mutex_;
    Tree seen_;                                    // every file and folder seen at any moment
    std::map<std::string, std::string> contents_;  // the files that may hold no secret, by moment
    std::set<std::string> private_keys_, public_keys_;
    Secrets secrets_;
};

TEST_F(SecretsRun, AVerboseSearchAndSaveKeepEverySecretAndEveryFileToItsOwner) {
    const std::string output = dir_.file("output.txt");
    std::vector<std::string> shown;
    {
        CaptureOutput capture(output);
        StartServices();
        // The system's proxy, with credentials that must go no further.
        ::setenv("http_proxy",
                 ("http://" + std::string(kProxyUser) + ":" + kProxyPassword +
                  "@127.0.0.1:" + std::to_string(services_.port()) + "/")
                     .c_str(),
                 1);
        ::unsetenv("HTTP_PROXY");
        // The program makes its own folders.
        std::string folder;
        ASSERT_TRUE(platform::FindInstallFolder(folder));
        ASSERT_EQ(folder, install_);
        OpenWizard();
        {
            int fd = ::open((install_ + "/Wovi.ini").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const std::string ini = "[NETCONF]\r\nIE=1\r\nLAN=1\r\n";
            ASSERT_EQ(::write(fd, ini.data(), ini.size()), ssize_t(ini.size()));
            ::close(fd);
        }
        // Several matches: the second is chosen.
        backend_->SetModalResponder([](ui::Dialog& dialog) {
            if (dialog.Template().id != 133) return;
            dialog.UserSelect(1029, 1);
            dialog.UserClick(ui::IDOK);
        });
        // While the new import.dat is still its temporary file.
        Page2().SetSaveHold([this](int) { Look("during the save"); });
        std::string card = PutCard(CardWith(
            6, {TocOf("single"), TocOf("three-a"), TocOf("nocover"), TocOf("long"), TocOf("unknown-genre")}));
        ::chmod(card.c_str(), 0600);  // the unit's file, not the program's
        NextWith(card);
        ASSERT_TRUE(wizard_->OnSearchPage());
        ASSERT_TRUE(Page2().UserClick(IDC_SEARCH));
        ASSERT_TRUE(backend_->PumpUntil([&] { return !Page2().Searching(); }, std::chrono::seconds(60)));
        NoteSessionKeys();
        Look("after the search");
        ASSERT_TRUE(Page2().Item(IDC_SAVE).IsEnabled());
        ASSERT_TRUE(Page2().UserClick(IDC_SAVE));
        ASSERT_TRUE(Page2().Saved());
        Look("after the save");
        ASSERT_TRUE(wizard_->UserClick(IDC_EXIT));
        CloseWizard();
        Look("after leaving");
        for (const auto& m : backend_->Messages()) shown.push_back(m.caption + "\n" + m.text);
    }
    EXPECT_EQ(shown.size(), 1u);

    GatherSecrets();
    // The run met what it is meant to hide.
    for (const char* name : {"card_key", "card_key_block", "user IDENT", "user IDENT_TAG", "session id",
                             "transport key text", "client private key text", "proxy password"})
        EXPECT_TRUE(secrets_.Has(name)) << name;
    size_t registers = 0;
    for (const auto& e : services_.online().entries()) registers += e.kind == "REGISTER";
    EXPECT_GE(registers, 2u) << "a second user";

    std::set<std::string> findings;
    secrets_.Scan("the program's output", read_file(output), findings);
    for (const auto& text : shown) secrets_.Scan("a message shown", text, findings);
    for (const auto& line : services_.online().transcript_lines())
        secrets_.Scan("the service's transcript", line, findings);
    for (const auto& [where, content] : contents_) secrets_.Scan(where, content, findings);
    EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(findings);

    const std::vector<std::string> wrong_modes = WrongModes(seen_, dir_.path());
    EXPECT_TRUE(wrong_modes.empty()) << ::testing::PrintToString(wrong_modes);
}

// The demo of scripts/run, toured under Xvfb: its folder (settings copy, data folder, card, the
// stand-in's transcript and output, the tour's screenshots and transcript) and everything it printed.
TEST(DemoSecrets, TheDemoFolderKeepsEverySecretAndEveryFileToItsOwner) {
    const char* binary = std::getenv("SONORAK_BINARY_DIR");
    ASSERT_NE(binary, nullptr);
    const std::string bin = std::string(binary) + "/bin";
    if (!fs::exists(bin + "/sonorak-tour") || std::system("command -v xvfb-run >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no Qt program or no Xvfb";
    fixture::TempDir dir;
    const std::string demo = dir.file("demo"), output = dir.file("output.txt");
    ::close(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const mode_t old_umask = ::umask(022);
    // Qt's own allocations that live to the end are no leak of ours (a sanitizer build).
    const std::string command = "LSAN_OPTIONS=suppressions='" + SourceFile("app/ui/tests/lsan.supp") + "' '" +
                                SourceFile("tools/democard/demo.sh") + "' '" + bin + "' '" + demo +
                                "' tour >>'" + output + "' 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    ::umask(old_umask);
    ASSERT_EQ(status, 0) << "the tour failed";

    Tree tree;
    Walk(dir.path(), tree);
    Secrets secrets;
    AddSettingsSecrets(demo + "/settings.conf", secrets);
    for (const auto& [path, entry] : tree)
        if (!entry.first && IsRegistrationFile(path)) AddUserSecrets(read_file(path), secrets);
    for (const char* name : {"card_key", "card_key_block", "user IDENT_TAG", "session id"})
        EXPECT_TRUE(secrets.Has(name)) << name;
    std::set<std::string> findings;
    for (const auto& [path, entry] : tree) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || path == demo + "/settings.conf" ||
            IsRegistrationFile(path))
            continue;
        secrets.Scan(path.substr(dir.path().size()), read_file(path), findings);
    }
    EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(findings);
    const std::vector<std::string> wrong_modes = WrongModes(tree, dir.path());
    EXPECT_TRUE(wrong_modes.empty()) << ::testing::PrintToString(wrong_modes);
}

}  // namespace
