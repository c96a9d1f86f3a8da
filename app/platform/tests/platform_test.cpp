// Install folder, single instance, system proxy, free space and write protection, dial-up.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/platform/dialup.h"
#include "app/platform/install_folder.h"
#include "app/platform/single_instance.h"
#include "app/platform/system_proxy.h"
#include "app/platform/testkit/scripted_dialup.h"
#include "app/platform/volume.h"
#include "testing/tempdir.h"

namespace {

namespace fs = std::filesystem;

unsigned Mode(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0xFFFF;
}

class Env {
  public:
    Env(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~Env() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(InstallFolder, UnderTheDataHomeWithBothLevelsPrivate) {
    fixture::TempDir temp;
    const std::string& base = temp.path();
    Env xdg("XDG_DATA_HOME", (base + "/data/").c_str());
    std::string folder;
    ASSERT_TRUE(platform::FindInstallFolder(folder));
    EXPECT_EQ(folder, base + "/data/Sonorak/PC Tool");
    EXPECT_EQ(Mode(base + "/data/Sonorak"), 0700u);
    EXPECT_EQ(Mode(folder), 0700u);
    ::chmod((base + "/data/Sonorak").c_str(), 0755);
    ASSERT_TRUE(platform::FindInstallFolder(folder));
    EXPECT_EQ(Mode(base + "/data/Sonorak"), 0700u);

    {
        // A relative data home is ignored: the home folder's default applies.
        Env relative("XDG_DATA_HOME", "relative/data");
        Env home("HOME", base.c_str());
        ASSERT_TRUE(platform::FindInstallFolder(folder));
        EXPECT_EQ(folder, base + "/.local/share/Sonorak/PC Tool");
    }
    {
        // Too long for the program's path buffers: no install folder; the program's folder instead.
        Env deep("XDG_DATA_HOME", ("/" + std::string(250, 'x')).c_str());
        EXPECT_FALSE(platform::FindInstallFolder(folder));
        std::string app = platform::GetAppFolder();
        EXPECT_EQ(app, fs::canonical("/proc/self/exe").parent_path().string());
    }
}

TEST(SingleInstance, SecondStartRaisesTheFirst) {
    fixture::TempDir temp;  // made private (0700)
    const std::string& dir = temp.path();
    std::atomic<int> raised{0};
    platform::SingleInstance first("sonorak", dir);
    ASSERT_EQ(first.Acquire([&] { ++raised; }), platform::SingleInstance::Result::First);
    EXPECT_EQ(Mode(dir + "/sonorak.sock"), 0600u);
    EXPECT_EQ(Mode(dir + "/sonorak.lock"), 0600u);

    // Anything but "raise" is ignored.
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = dir + "/sonorak.sock";
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(s, "quit", 4, 0), 4);
    ::close(s);

    {
        platform::SingleInstance second("sonorak", dir);
        EXPECT_EQ(second.Acquire(nullptr), platform::SingleInstance::Result::Second);
    }
    for (int i = 0; i < 1000 && raised == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(raised, 1);

    first.Release();
    platform::SingleInstance third("sonorak", dir);
    EXPECT_EQ(third.Acquire(nullptr), platform::SingleInstance::Result::First);

    // A folder open to others, or a name that is no plain file name, is refused.
    fixture::TempDir open_dir;
    ::chmod(open_dir.path().c_str(), 0777);
    EXPECT_EQ(platform::SingleInstance("sonorak", open_dir.path()).Acquire(nullptr),
              platform::SingleInstance::Result::Failed);
    EXPECT_EQ(platform::SingleInstance("../x", dir).Acquire(nullptr),
              platform::SingleInstance::Result::Failed);
}

TEST(SystemProxy, ParseProxyUrl) {
    struct Case {
        const char* value;
        const char* host;  // null: no proxy
        uint32_t port;
    };
    const Case cases[] = {
        {"http://proxy.example.net:3128/", "proxy.example.net", 3128},
        {"http://user:s3cret@proxy.example.net:8080", "proxy.example.net", 8080},
        {"user@proxy.example.net", "proxy.example.net", 0},
        {"proxy.example.net", "proxy.example.net", 0},
        {"10.0.0.1:80", "10.0.0.1", 80},
        {"http://[::1]:8118", "::1", 8118},
        {"proxy:99999", "proxy", 0},
        {"proxy:80abc", "proxy", 0},
        {"  http://p:1  \n", "p", 1},
        {"", nullptr, 0},
        {"http://:8080", nullptr, 0},
        {"http://user:pw@", nullptr, 0},
        {"bad host:80", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto proxy = platform::ParseProxyUrl(c.value);
        if (!c.host) {
            EXPECT_FALSE(proxy);
            continue;
        }
        ASSERT_TRUE(proxy);
        EXPECT_EQ(proxy->host, c.host);
        EXPECT_EQ(proxy->port, c.port);
    }
    Env lower("http_proxy", nullptr);
    Env upper("HTTP_PROXY", "http://u:p@upper:81");
    ASSERT_TRUE(platform::SystemProxy());
    EXPECT_EQ(platform::SystemProxy()->host, "upper");
    Env lower2("http_proxy", "lower:82");
    EXPECT_EQ(platform::SystemProxy()->host, "lower");
    EXPECT_FALSE(platform::SystemAutodialEnabled());
}

class FakeVolume : public platform::FileSystem {
  public:
    int result = 0;
    unsigned long flags = 0;
    std::string asked;
    int StatVfs(const std::string& path, struct statvfs& out) override {
        asked = path;
        if (result) return result;
        std::memset(&out, 0, sizeof out);
        out.f_bavail = 1000;
        out.f_frsize = 4096;
        out.f_bsize = 512;
        out.f_flag = flags;
        return 0;
    }
};

TEST(Volume, FreeSpaceAndWriteProtection) {
    uint64_t bytes = 0;
    ASSERT_TRUE(platform::FreeSpace("/", bytes));  // the real layer
    FakeVolume card;
    platform::ScopedFileSystem scope(card);
    ASSERT_TRUE(platform::FreeSpace("/media/card/", bytes));
    EXPECT_EQ(bytes, 4096000u);
    EXPECT_EQ(card.asked, "/media/card/");
    EXPECT_FALSE(platform::IsWriteProtected("/media/card/"));
    card.flags = ST_RDONLY;
    EXPECT_TRUE(platform::IsWriteProtected("/media/card/"));
    card.result = EIO;
    EXPECT_FALSE(platform::FreeSpace("/media/card/", bytes));
    EXPECT_TRUE(platform::IsWriteProtectError(EROFS));
    EXPECT_FALSE(platform::IsWriteProtectError(EACCES));
}

TEST(Volume, MountPoints) {
    fixture::TempDir temp;
    const std::string base = fs::canonical(temp.path()).string();
    const std::string file = temp.put("export.dat", "x");
    EXPECT_TRUE(platform::IsMountPoint("/"));
    EXPECT_FALSE(platform::IsMountPoint(base + "/missing"));
    EXPECT_FALSE(platform::IsMountPoint(file));
    // The volume of a folder and of a file in it is the same, mounted where the device changes.
    std::string root = platform::MountPointOf(base);
    ASSERT_FALSE(root.empty());
    EXPECT_TRUE(platform::IsMountPoint(root));
    EXPECT_EQ(platform::MountPointOf(fs::canonical(file).string()), root);
    EXPECT_TRUE(platform::IsBelow(base, root));
    EXPECT_EQ(platform::MountPointOf(base + "/missing"), "");

    struct Case {
        const char* path;
        const char* root;
        bool below;
    };
    const Case cases[] = {{"/media/card/UNIT", "/media/card", true},
                          {"/media/card", "/media/card", true},
                          {"/media/cards", "/media/card", false},
                          {"/media", "/media/card", false},
                          {"/anything", "/", true},
                          {"/media/card", "", false}};
    for (const auto& c : cases)
        EXPECT_EQ(platform::IsBelow(c.path, c.root), c.below) << c.path << " " << c.root;
}

TEST(DialUp, SystemHasNoneAndTheScriptPlaysADial) {
    platform::DialUp& system = platform::SystemDialUp();
    std::vector<std::string> entries{"x"};
    ASSERT_TRUE(system.EnumEntries(entries));
    EXPECT_TRUE(entries.empty());
    uint64_t handle = 7;
    EXPECT_EQ(system.Dial({"home", "u", "p"}, nullptr, handle), platform::kDialNoSuchEntry);
    std::vector<platform::DialConnection> connections{{1, "y"}};
    ASSERT_TRUE(system.EnumConnections(connections));
    EXPECT_TRUE(connections.empty());

    app_testkit::ScriptedDialUp script;
    script.entries = {"Office", "Home"};
    script.stored["Home"] = {"Home", "taro", "pw-123"};
    script.dial_progress = {{platform::RASCS_OpenPort, 0},
                            {platform::RASCS_ConnectDevice, 0},
                            {platform::RASCS_Authenticate, 0},
                            {platform::RASCS_Connected, 0}};
    platform::DialParams params;
    ASSERT_TRUE(script.GetDialParams("Home", params));
    EXPECT_FALSE(script.GetDialParams("Office", params));
    std::vector<uint32_t> states;
    ASSERT_EQ(script.Dial(
                  {"Home", "taro", "pw-123"}, [&](uint32_t s, uint32_t) { states.push_back(s); }, handle),
              0u);
    EXPECT_EQ(states.back(), platform::RASCS_Connected);
    ASSERT_TRUE(script.EnumConnections(connections));
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].handle, handle);
    platform::ConnectStatus status;
    ASSERT_TRUE(script.GetConnectStatus(handle, status));
    EXPECT_EQ(status.state, platform::RASCS_Connected);
    script.HangUp(handle);
    ASSERT_TRUE(script.EnumConnections(connections));
    EXPECT_TRUE(connections.empty());
    for (const auto& call : script.calls) EXPECT_EQ(call.find("pw-123"), std::string::npos) << call;
}

}  // namespace
