// The sonorak-refservice program: starts in its --dtdb mode, serves, writes its transcript, and
// ends on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "refservice/tests/socket_util.h"
#include "testing/tempdir.h"

namespace {

// Falls back to "." when the variable is unset, so the binary and catalogue paths then resolve
// against the current working directory.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : ".";
}

// Runs one child process with its standard output piped back to the test. The destructor sends
// SIGKILL and reaps the child if it is still running, so a failed assertion never leaves the
// program behind. After stop() the pid is -1 and the destructor skips the kill.
struct Program {
    pid_t pid = -1;
    int out = -1;

    explicit Program(const std::vector<std::string>& args) {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            // Points the child's descriptor 1 at the pipe's write end, so whatever the program
            // prints reaches the parent's read end.
            dup2(pipe_fds[1], 1);
            ::close(pipe_fds[0]);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            // The first argument is used as the path with no PATH search. If exec fails,
            // _exit(127) ends the forked copy without running the test runner's exit handlers.
            execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(pipe_fds[1]);
        out = pipe_fds[0];
    }
    ~Program() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
    // The first line the program prints, waiting at most 5 s.
    std::string first_line() {
        std::string line;
        char c;
        // Reads one byte at a time so nothing past the newline is taken from the pipe. The result
        // keeps the '\n', or holds whatever arrived before end-of-file or the time-out.
        while (line.find('\n') == std::string::npos) {
            pollfd p{out, POLLIN, 0};
            // The 5000 ms poll limit applies to the wait for each single byte.
            if (::poll(&p, 1, 5000) <= 0 || ::read(out, &c, 1) != 1) break;
            line += c;
        }
        return line;
    }
    // With terminate false this only waits, for a child that must end by itself. Returns the exit
    // code, or -1 if a signal ended the child. Expecting 0 after SIGTERM means the program catches
    // it and exits normally.
    int stop(bool terminate = true) {
        if (terminate) kill(pid, SIGTERM);
        int status = -1;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST(Program, ServesTheSecondaryServiceUntilTerminated) {
    const fixture::TempDir dir;
    const std::string settings = dir.file("settings.conf");
    const std::string transcript = dir.file("transcript.log");
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the program starts.
    std::ofstream(settings, std::ios::trunc) << "card_key_block = " << std::string(128, 'A') << "\n"
                                             << "dtdb_product_id = TestProd01\n"
                                             << "dtdb_client_key_prefix = C_TestProd01\n";
    Program program({env("SONORAK_BINARY_DIR") + "/bin/sonorak-refservice", "--dtdb", "--port", "0",
                     "--settings", settings, "--catalogue",
                     env("SONORAK_SOURCE_DIR") + "/data/refservice/dtdb.catalogue", "--transcript",
                     transcript});
    const std::string line = program.first_line();
    const size_t colon = line.rfind(':');
    ASSERT_NE(colon, std::string::npos) << line;
    const auto port = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));

    const std::string reply =
        refservice_test::roundtrip(port,
                                   "POST /dtdb/site/adr.asp HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                                   "Content-Type: application/x-www-form-urlencoded\r\n"
                                   "Content-Length: 3\r\n\r\nabc");
    // rfind with position 0 only matches at the start, so this checks that the reply begins with
    // the status line.
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_NE(reply.find("<result code=\"2\">"), std::string::npos);
    EXPECT_EQ(program.stop(), 0);

    const std::string log = fixture::read_file(transcript);
    // Transcript entries are numbered from 1, so this is the first and only request of this run.
    EXPECT_NE(log.find("1 POST-target=/dtdb/site/adr.asp"), std::string::npos) << log;
    EXPECT_NE(log.find("verdict=document layout"), std::string::npos);

    // Without a mode the program says how to call it.
    Program usage({env("SONORAK_BINARY_DIR") + "/bin/sonorak-refservice"});
    // Nothing is read from this child; the test only waits for its exit code, which must be 2.
    EXPECT_EQ(usage.stop(false), 2);
}

// --online and --dtdb on one ephemeral port: the key agreement and a secondary request on the same
// listener, the transcript as JSON lines, and the end after the idle time-out.
TEST(Program, ServesBothServicesOnOnePortUntilIdle) {
    const fixture::TempDir dir;
    const std::string settings = dir.file("settings.conf");
    const std::string transcript = dir.file("transcript.log");
    std::ofstream(settings, std::ios::trunc)
        << "card_key_block = " << std::string(128, 'A') << "\n"
        << "dtdb_product_id = TestProd01\ndtdb_client_key_prefix = C_TestProd01\n"
        << "online_host_suffix = .mksp.example.test\ncontent_host_suffix = .content.example.test\n"
        << "profile2_client_id = 1234567\nprofile2_client_tag = 00112233445566778899AABBCCDDEEFF\n"
        << "refservice_user_secret = 0FC6D1207101BA3E6C3D096E4657EA9A\n"
        << "content_key = 000102030405060708090A0B0C0D0E0F\n"
        << "envelope_tag_salt = 101112131415161718191A1B1C1D1E1F\n"
        << "envelope_constant = 202122232425262728292A2B2C2D2E2F\n";
    Program program({env("SONORAK_BINARY_DIR") + "/bin/sonorak-refservice", "--online", "--dtdb", "--port",
                     "0", "--idle-timeout", "1", "--settings", settings, "--catalogue",
                     env("SONORAK_SOURCE_DIR") + "/data/refservice/dtdb.catalogue", "--online-catalogue",
                     env("SONORAK_SOURCE_DIR") + "/data/refservice/online.catalogue", "--transcript",
                     transcript});
    const std::string line = program.first_line();
    EXPECT_NE(line.find("music-recognition service and secondary title service on 127.0.0.1:"),
              std::string::npos);
    const size_t colon = line.rfind(':');
    ASSERT_NE(colon, std::string::npos) << line;
    const auto port = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));

    // The authority carries an explicit ":80" and is sent both in the absolute request URL and in
    // the Host header.
    const std::string host = "c1234567.album.lookup.mksp.example.test:80";
    const std::string ka = refservice_test::roundtrip(
        port, "POST http://" + host + "/mksp/1.0 HTTP/1.0\r\nHost: " + host +
                  "\r\nUser-Agent: vUVOV Online Protocol\r\nContent-Length: 0\r\n"
                  "Content-Type: application/x-mk-message\r\nX-MK-Protocol: mksp; version=2\r\n"
                  "X-MK-Encryption: mk-crypt-4; version=1;\r\n"
                  "X-MK-Encryption-Accept: mk-crypt-4; version=1; "
                  "key=940001000101080000000000000000000002\r\n\r\n");
    // On failure, streaming ka into the expectation prints the whole reply.
    EXPECT_EQ(ka.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << ka;
    EXPECT_NE(ka.find("X-MK-Encryption-Accept: mk-crypt-4; version=1; key="), std::string::npos);
    const std::string reply = refservice_test::roundtrip(
        port,
        "POST http://127.0.0.1/dtdb/site/adr.asp HTTP/1.0\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_NE(reply.find("<result code=\"2\">"), std::string::npos);
    // Nothing more comes: the program ends by itself.
    EXPECT_EQ(program.stop(false), 0);

    // The transcript is read only after the child has exited, so every entry has been written.
    std::ifstream log(transcript);
    std::string first;
    std::getline(log, first);
    // The key agreement was the first request, so the first JSON line must begin with entry 1 of
    // kind KA.
    EXPECT_EQ(first.rfind("{\"n\":1,\"kind\":\"KA\"", 0), 0u) << first;
    EXPECT_NE(first.find("\"wire_notes\":[]"), std::string::npos) << first;
}

}  // namespace
