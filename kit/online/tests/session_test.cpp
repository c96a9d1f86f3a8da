// The online session in the started kit: the wire sequence of a fresh, a warm and a restarted
// session against the reference service (its wire notes empty), the registration file that comes
// of it, and against the scripted service the one repeat of a failed exchange, the proxy and the
// configuration, and the queries and URL of a lookup by each kind of input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kit/online/lookup.h"
#include "kit/online/session.h"
#include "kit/online/tests/online_util.h"
#include "kit/online/tests/protocol_util.h"
#include "kit/runtime/hostfile.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/socket.h"
#include "kit/runtime/startup.h"
#include "refservice/testkit/services.h"
#include "testing/tempdir.h"

namespace fs = std::filesystem;

namespace {

using protocol_test::Fault;
using protocol_test::ScriptedService;

// The client id and tag handed to the kit at every start. The registration file and the HELLO
// requests are expected to echo kClientId, and lookup URLs begin with "c" followed by it.
constexpr const char* kClientId = "1234567";
constexpr const char* kClientTag = "0123456789ABCDEF";

using fixture::read_file;
using online_test::str;

// Parses an XML text into a tree for the lifetime of the object. A parse error is a non-fatal
// failure that prints the text. at() reads the value at a slash path through str(), and the tests
// compare against "(null)" to mean the path holds nothing.
struct Tree {
    mk_xml_elem* root = nullptr;
    explicit Tree(const std::string& text) {
        EXPECT_EQ(mk_xml_elem_parse_buffer(text.data(), text.size(), nullptr, &root), MK_OK) << text;
    }
    // A temporary such as Tree(read_file(...)).at(...) frees its tree at the end of the full
    // expression, so one-off reads leave nothing behind.
    ~Tree() { mk_xml_elem_free(root); }
    std::string at(const char* path) const { return str(mk_xml_elem_value_at_path(root, path)); }
};

// Each test gets its own temporary directory that holds the registration path. start() and stop()
// bracket one life of the kit and may run several times in one test. The kit and
// write_registration make registration files read-only, so TearDown gives write permission back
// before it deletes the directory.
class SessionKit : public ::testing::Test {
  protected:
    void SetUp() override {
        protocol_test::load_settings();
        // mkdtemp rewrites the XXXXXX part of pattern in place. dir_ is only taken from the buffer
        // after that, and a failure aborts SetUp.
        std::string pattern = (fs::temp_directory_path() / "online-session-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        reg_path_ = dir_ + "/vuvov.reg";
        // Clears the network cancel state at the start so a cancellation from an earlier test
        // cannot reach this one.
        mk_net_cancel_clear();
    }
    void TearDown() override {
        stop();
        // Drops any host fault still installed, for example by FileSystemFailureKeepsTheFile,
        // before the next test runs.
        mk_host_fault_set(nullptr);
        mk_net_cancel_clear();
        std::error_code ec;
        // The error_code overloads keep TearDown from throwing when the file or directory was
        // never made. Restoring owner_all first lets remove_all delete the read-only file.
        fs::permissions(reg_path_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }

    // The default proxy is a fixed loopback address. AgainstReference passes the reference
    // service's address instead, and nullptr leaves the proxy parameter absent. started_ records
    // success so that stop() shuts down only a kit that did start.
    mk_error start(const char* proxy = "127.0.0.1:9") {
        EXPECT_EQ(mk_online_install_modules(), MK_OK);
        // Resets every entry, present flags included, so parameters from an earlier start in the
        // same test do not carry over.
        params_ = {};
        set(MK_PARAM_CLIENT_ID, kClientId);
        set(MK_PARAM_CLIENT_TAG, kClientTag);
        set(MK_PARAM_REGISTRATION_PATH, reg_path_.c_str());
        set(MK_PARAM_ONLINE, "TRUE");
        set(MK_PARAM_SHORT_ID, "jpn");
        if (proxy) set(MK_PARAM_PROXY_HOST, proxy);
        mk_error e = mk_sdk_init(&params_);
        started_ = e == MK_OK;
        // A failed init still resets memory, as stop() would, so the next start() in a loop or a
        // restart begins from the same state.
        if (!started_) mk_mem_init();
        return e;
    }
    void stop() {
        if (!started_) return;
        mk_sdk_shutdown();
        // Memory is re-initialised after shutdown so that a restart in the same test, such as the
        // restarted session or the next loop case, starts clean.
        mk_mem_init();
        started_ = false;
    }
    // Stores the value under the parameter index and marks it present. Only entries marked present
    // are meant to be read by mk_sdk_init.
    void set(uint32_t index, const char* value) {
        params_.entries[index].value = value;
        params_.entries[index].present = 1;
    }

    // One exchange of the default session with an otherwise empty document, kept when it worked.
    mk_error exchange(bool may_drop_user = true) {
        // The URL is built first, then prepare, exchange and after-exchange run in turn. Each step
        // runs only if the one before returned MK_OK, so the first failing code is what comes
        // back. The cancel state is cleared whatever happened, so a Fault::cancel case cannot leak
        // into the next exchange.
        mk_online_session* s = mk_online_default_session();
        EXPECT_NE(s, nullptr);
        if (!s) return MK_ERR_ONLINE_NOT_STARTED;
        mk_error e = mk_online_build_url(s, "album", "lookup");
        if (e == MK_OK) e = mk_online_exchange_prepare(s, false);
        if (e == MK_OK) e = mk_online_exchange(s, may_drop_user, false);
        if (e == MK_OK) e = mk_online_after_exchange(s);
        mk_net_cancel_clear();
        return e;
    }

    // Writes the file with mode 0400, the same mode the kit gives its own registration file (see
    // the stat check in FreshWarmAndRestartedSession).
    void write_registration(const std::string& text) {
        std::ofstream(reg_path_) << text;
        ::chmod(reg_path_.c_str(), 0400);
    }
    bool exists(const std::string& path) const { return fs::exists(path); }

    std::string dir_, reg_path_;
    mk_init_params params_{};
    bool started_ = false;
};

// ---- against the reference service ------------------------------------------------------------

class AgainstReference : public SessionKit {
  protected:
    // Writes a one-line list catalogue into the temporary directory and starts the reference
    // services with it. proxy_ takes the services' address, so the kit's traffic passes through
    // them and is recorded in online().entries().
    void SetUp() override {
        SessionKit::SetUp();
        std::ofstream(dir_ + "/online.catalogue")
            << "listset 0123456789ABCDEF 0123456789ABCDEF0123456789ABCDEF 4096\n";
        refservice_testkit::ServiceOptions options;
        options.online_catalogue = dir_ + "/online.catalogue";
        std::string error;
        ASSERT_TRUE(services_.start(options, &error)) << error;
        proxy_ = services_.address();
    }
    void TearDown() override {
        stop();
        services_.stop();
        SessionKit::TearDown();
    }
    // Lists the kinds of the recorded entries from index `from` on. Each phase of a test therefore
    // checks only what it added: the first exchange records entries 0 to 2, so the warm phase
    // starts at 3.
    std::vector<std::string> kinds(size_t from) const {
        std::vector<std::string> out;
        const auto entries = services_.online().entries();
        for (size_t i = from; i < entries.size(); ++i) out.push_back(entries[i].kind);
        return out;
    }
    std::string body(size_t i) const { return services_.online().entries().at(i).body; }
    // Reports every wire note of every recorded entry as a separate failure, tagged with the
    // entry's kind.
    void expect_no_wire_notes() const {
        for (const auto& e : services_.online().entries())
            for (const auto& note : e.wire_notes) ADD_FAILURE() << e.kind << ": " << note;
    }

    std::string proxy_;
    refservice_testkit::Services services_;
};

using Kinds = std::vector<std::string>;

// Entry indices add up across the phases. The fresh session records 0 to 2, the warm one records
// 3, and the restarted one records 4 and 5. That is why body(2), body(3) and body(5) are the OTHER
// requests that carry the HELLO.
TEST_F(AgainstReference, FreshWarmAndRestartedSession) {
    ASSERT_EQ(start(proxy_.c_str()), MK_OK);
    // Starting alone writes no registration file; it only appears after the first exchange.
    ASSERT_FALSE(exists(reg_path_));
    ASSERT_EQ(exchange(), MK_OK);
    EXPECT_EQ(kinds(0), (Kinds{"KA", "REGISTER", "OTHER"}));
    {
        Tree hello(body(2));
        EXPECT_NE(hello.at("REQUEST/USER/IDENT"), "(null)") << "HELLO carries the new user";
        EXPECT_EQ(hello.at("REQUEST/COMPONENT/CLIENT/IDENT"), kClientId);
        // A fresh session sends no session id; the id first appears in the file written
        // afterwards.
        EXPECT_EQ(hello.at("REQUEST/SESSION_ID"), "(null)");
    }

    // The registration file: read-only, with the client, the new user and the session id.
    struct stat st {};
    ASSERT_EQ(::stat(reg_path_.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits and keeps only the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    Tree file(read_file(reg_path_));
    EXPECT_STREQ(mk_xml_elem_name(file.root), "VALIDATION");
    EXPECT_EQ(file.at("CLIENT/IDENT"), kClientId);
    EXPECT_EQ(file.at("CLIENT/IDENT_TAG"), kClientTag);
    EXPECT_EQ(file.at("CLIENT/APP_VER"), "1");
    // The user and session id are kept to compare with the warm and restarted requests below.
    const std::string user = file.at("USER/IDENT");
    const std::string session_id = file.at("SESSION_ID");
    EXPECT_NE(user, "(null)");
    EXPECT_NE(file.at("USER/IDENT_TAG"), "(null)");
    EXPECT_NE(session_id, "(null)");

    // Warm: straight to the document, the stored user and session id, no COMPONENT any more.
    ASSERT_EQ(exchange(), MK_OK);
    // The warm exchange adds exactly one entry, with no key agreement and no registration.
    EXPECT_EQ(kinds(3), (Kinds{"OTHER"}));
    {
        Tree hello(body(3));
        EXPECT_EQ(hello.at("REQUEST/USER/IDENT"), user);
        EXPECT_EQ(hello.at("REQUEST/SESSION_ID"), session_id);
        EXPECT_EQ(mk_xml_elem_find_child(mk_xml_elem_find_child(hello.root, "REQUEST"), "COMPONENT"),
                  nullptr);
    }
    // A new session id alone is not stored.
    EXPECT_EQ(Tree(read_file(reg_path_)).at("SESSION_ID"), session_id);

    // Restart: a new key agreement, no registration, COMPONENT again.
    stop();
    // This start reads the file the first session wrote, because stop() reset the kit's memory but
    // not the directory.
    ASSERT_EQ(start(proxy_.c_str()), MK_OK);
    ASSERT_EQ(exchange(), MK_OK);
    // kinds(4) covers entries 4 and 5, the new key agreement and the document.
    EXPECT_EQ(kinds(4), (Kinds{"KA", "OTHER"}));
    {
        Tree hello(body(5));
        EXPECT_EQ(hello.at("REQUEST/USER/IDENT"), user);
        EXPECT_EQ(hello.at("REQUEST/COMPONENT/CLIENT/IDENT"), kClientId);
    }
    // This runs last, so it covers the entries of all three phases.
    expect_no_wire_notes();
}

// ---- registration file at start ---------------------------------------------------------------

std::string validation(const char* client, const char* user, const char* user_tag) {
    // Builds a VALIDATION document shaped like the one the kit writes. The client id is given, the
    // tag is always kClientTag, APP_VER is always 1, and SESSION_ID is always S9.
    std::string t = "<VALIDATION><CLIENT><IDENT>" + std::string(client) + "</IDENT><IDENT_TAG>" + kClientTag +
                    "</IDENT_TAG><APP_VER>1</APP_VER></CLIENT>";
    // USER is left out entirely when both parts are null; otherwise only the given children
    // appear. For example, validation(kClientId, "U7", nullptr) gives a USER element with an IDENT
    // but no IDENT_TAG.
    if (user || user_tag) {
        t += "<USER>";
        if (user) t += "<IDENT>" + std::string(user) + "</IDENT>";
        if (user_tag) t += "<IDENT_TAG>" + std::string(user_tag) + "</IDENT_TAG>";
        t += "</USER>";
    }
    return t + "<SESSION_ID>S9</SESSION_ID></VALIDATION>";
}

// Only the matching, complete file is expected to be used as it is (KA HELLO with U7). Every other
// variant is expected to be moved to error.reg, followed by a fresh registration whose user is the
// scripted service's first, U1.
TEST_F(SessionKit, RegistrationFileAtStart) {
    struct Case {
        const char* name;
        std::string text;
        bool moved_aside;
        const char* sequence;
        const char* hello_user;
    } const cases[] = {
        {"valid", validation(kClientId, "U7", "T7"), false, "KA HELLO", "U7"},
        {"another client", validation("7654321", "U7", "T7"), true, "KA REGISTER HELLO", "U1"},
        {"user without tag", validation(kClientId, "U7", nullptr), true, "KA REGISTER HELLO", "U1"},
        {"bad UTF-8", validation(kClientId, "U\xC3", "T7"), true, "KA REGISTER HELLO", "U1"},
        {"syntax error", "<VALIDATION><CLIENT>", true, "KA REGISTER HELLO", "U1"},
        {"other root", "<OTHER/>", true, "KA REGISTER HELLO", "U1"},
    };
    // Each case first puts a read-only error.reg holding "an older one" in place. Finding the
    // case's text there afterwards shows the file was moved aside over it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string aside = dir_ + "/error.reg";
        std::ofstream(aside) << "an older one";
        ::chmod(aside.c_str(), 0400);
        write_registration(c.text);
        // A new ScriptedService for each case restarts both the call sequence and the numbering of
        // the users it hands out.
        ScriptedService service;
        ASSERT_EQ(start(), MK_OK);
        EXPECT_EQ(read_file(aside), c.moved_aside ? c.text : "an older one");
        ASSERT_EQ(exchange(), MK_OK);
        EXPECT_EQ(service.sequence(), c.sequence);
        // size() - 1 is the index of the last call, the HELLO of this exchange.
        EXPECT_EQ(service.hello_value(service.calls().size() - 1, "USER/IDENT"), c.hello_user);
        stop();
        // Both files are 0400, so write permission goes back before each removal. That lets the
        // next case write them again.
        fs::permissions(reg_path_, fs::perms::owner_all);
        fs::remove(reg_path_);
        fs::permissions(aside, fs::perms::owner_all);
        fs::remove(aside);
    }
}

// A read failure of the kit's file system is no reason to throw the user away: the start ends and
// the file stays where it is.
TEST_F(SessionKit, FileSystemFailureKeepsTheFile) {
    // The file is valid, so only the injected read error can make this start fail.
    const std::string text = validation(kClientId, "U7", "T7");
    write_registration(text);
    mk_host_fault fault{MK_HOST_FAULT_READ_ERROR, 0, 0, true};
    mk_host_fault_set(&fault);
    mk_error e = start();
    // The fault is cleared at once so that the second start below sees a working file system.
    mk_host_fault_set(nullptr);
    // Only the module part of the error is checked. Printing it in hex makes a mismatch easier to
    // read.
    EXPECT_EQ(mk_err_module(e), static_cast<uint32_t>(MK_MOD_FS)) << std::hex << e;
    EXPECT_EQ(read_file(reg_path_), text);
    // error.reg never appears, which shows the file was not moved aside.
    EXPECT_FALSE(exists(dir_ + "/error.reg"));

    // Another client's file that cannot be moved aside, because error.reg cannot go, stays too.
    const std::string other = validation("7654321", "U7", "T7");
    write_registration(other);
    // A non-empty directory named error.reg stands where the moved file would go, so the move
    // cannot happen.
    fs::create_directory(dir_ + "/error.reg");
    std::ofstream(dir_ + "/error.reg/keep") << "x";
    // If this start fails, start() has already reset memory and started_ stays false, so
    // TearDown's stop() does nothing.
    e = start();
    EXPECT_NE(e, MK_OK);
    EXPECT_EQ(read_file(reg_path_), other);
}

// ---- the exchange and its one repeat ----------------------------------------------------------

TEST_F(SessionKit, OneRepeatOfAFailedExchange) {
    // faults are queued for the second exchange only. may_drop is passed as may_drop_user, and
    // result is the code that exchange is expected to return.
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        bool may_drop;
        mk_error result;
        const char* sequence;  // of the second exchange
        const char* user;      // in the file afterwards
    } const cases[] = {
        {"network failure", {Fault::http_500}, true, MK_OK, "HELLO HELLO", "U1"},
        {"empty answer", {Fault::empty_body}, true, MK_OK, "HELLO HELLO", "U1"},
        {"two failures", {Fault::http_500, Fault::http_500}, true, 0x90080129, "HELLO HELLO", "U1"},
        {"cancel", {Fault::cancel}, true, 0x90310013, "HELLO", "U1"},
        {"user gone", {Fault::user_gone}, true, MK_OK, "HELLO REGISTER HELLO", "U2"},
        {"user gone, kept", {Fault::user_gone}, false, MK_OK, "HELLO HELLO", "U1"},
        {"user gone twice", {Fault::user_gone, Fault::user_gone}, false, 0x90170556, "HELLO HELLO", "U1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a fresh service and start, and the first exchange always registers U1
        // before any fault is queued.
        ScriptedService service;
        ASSERT_EQ(start(), MK_OK);
        ASSERT_EQ(exchange(), MK_OK);
        ASSERT_EQ(service.sequence(), "KA REGISTER HELLO");
        mk_online_session* s = mk_online_default_session();
        mk_transport_settings* before = nullptr;
        // Copies the transport settings before the faulted exchange so they can be compared with
        // the session's settings afterwards.
        ASSERT_EQ(mk_transport_settings_copy(s->transport, &before), MK_OK);

        // The number of calls before the second exchange. The same number of words is skipped from
        // the space-separated sequence below.
        const size_t first = service.calls().size();
        for (Fault f : c.faults) service.fail_next(f);
        EXPECT_EQ(exchange(c.may_drop), c.result);
        std::string sequence = service.sequence();
        size_t skip = 0;
        // Each find moves skip past one more space. With "KA REGISTER HELLO HELLO HELLO" and first
        // = 3, skip becomes 3, then 12, then 18, and substr(18) is "HELLO HELLO".
        for (size_t i = 0; i < first; ++i) skip = sequence.find(' ', skip) + 1;
        EXPECT_EQ(sequence.substr(skip), c.sequence);
        // Only "user gone" with may_drop set leads to a second registration, which rewrites the
        // file with U2. Every other case keeps U1.
        EXPECT_EQ(Tree(read_file(reg_path_)).at("USER/IDENT"), c.user);
        // A failed exchange leaves the session's settings as they were; its answer stays.
        EXPECT_TRUE(mk_transport_settings_equal(before, s->transport));
        // Only the "user gone twice" case ends with this code. In that case the session is
        // expected to hold the RESPONSE in error_answer and nothing in answer.
        if (c.result == 0x90170556u) {
            ASSERT_NE(s->error_answer, nullptr);
            EXPECT_STREQ(mk_xml_elem_name(s->error_answer), "RESPONSE");
            EXPECT_EQ(s->answer, nullptr) << "the error answer has one owner";
        }
        // The copy is destroyed in every case, and stop() plus removing the file make the next
        // case register from scratch.
        mk_transport_settings_destroy(&before);
        stop();
        fs::permissions(reg_path_, fs::perms::owner_all);
        fs::remove(reg_path_);
    }
}

// A REGISTER answer without the user's tag leaves the user unset: the next exchange registers again.
TEST_F(SessionKit, RegistrationWithoutTagIsTriedAgain) {
    // Call 2 is the HELLO of the first exchange, after KA and REGISTER. Call 4 is the HELLO of the
    // second exchange, whose user comes from the second registration and is therefore U2.
    ScriptedService service;
    ASSERT_EQ(start(), MK_OK);
    service.fail_next(Fault::user_without_tag);
    ASSERT_EQ(exchange(), MK_OK);
    EXPECT_FALSE(service.hello_has(2, "USER"));
    ASSERT_EQ(exchange(), MK_OK);
    EXPECT_EQ(service.sequence(), "KA REGISTER HELLO REGISTER HELLO");
    EXPECT_EQ(service.hello_value(4, "USER/IDENT"), "U2");
}

// ---- lookups by each input ---------------------------------------------------------------------

// The queries of the last request document: "<IDENT> <CMD> <TYPE> <INPUT> <OUTPUT>" per REQUEST
// but the handshake, "-" for an absent attribute, "; " between them.
std::string queries_of(const ScriptedService& service) {
    // Reads the body of the last call. The cursor starts at MK_XML_CURSOR_START and moves over
    // every REQUEST element in turn; a null result ends the loop.
    Tree sent(service.calls().back().body);
    std::string out;
    mk_xml_cursor cursor = MK_XML_CURSOR_START;
    while (const mk_xml_elem* r = mk_xml_elem_next_named(sent.root, "REQUEST", &cursor)) {
        auto a = [r](const char* name) {
            const char* v = mk_xml_elem_get_attr(r, name);
            return std::string(v ? v : "-");
        };
        // The handshake request is skipped, so only the lookup's own queries are listed.
        if (a("CMD") == "HELLO") continue;
        // The separator goes only between entries, for example "1 LOOKUP ALBUM TOC TRACK; 2 EXTRA
        // ALBUM CHAINED TRACK".
        out += (out.empty() ? "" : "; ") + a("IDENT") + " " + a("CMD") + " " + a("TYPE") + " " + a("INPUT") +
               " " + a("OUTPUT");
    }
    return out;
}

TEST_F(SessionKit, LookupQueriesByInput) {
    const uint32_t offsets[] = {0, 1200, 5400};
    // A single-title DVD table of contents built from the three offsets. Only the "DVD by TOC"
    // case passes it.
    const mk_dvd_title title{3, offsets, "29.97", 0, 1};
    mk_dvd_toc dvd{};
    dvd.titles = &title;
    dvd.title_count = 1;
    dvd.rate = "29.97";
    dvd.type = "1";
    // options goes to mk_online_lookup unchanged. popularity, link and extra set the session
    // switches before the call. host and queries describe the expected request, and a kind of 0
    // skips the kind check.
    struct Case {
        const char* name;
        uint32_t options;
        const char *in1, *in2;
        const mk_dvd_toc* dvd;
        uint8_t disc, popularity, link, extra;
        mk_error result;
        const char* host;  // the labels of the URL's host before the suffix
        const char* queries;
        uint8_t kind;
    } const cases[] = {
        {"MUI, no detail", 0x200, "MUI1", "MEDIA1", nullptr, 0, 0, 1, 0, MK_OK, "album.lookup",
         "1 LOOKUP ALBUM MUI_ID -; 2 LINK ALBUMCONTENT CHAINED -", 1},
        {"second TUI form", 0x408, "70000010", "BADA55", nullptr, 0, 0, 0, 0, MK_OK, "album.lookup",
         "1 LOOKUP ALBUM TUI_ID ALBUM/CMI", 1},
        {"fingerprint, one match", 0x114, "DATA", "Philips\"2", nullptr, 0, 1, 0, 0, MK_OK, "audio-block",
         "1 LOOKUP ALBUM FINGERPRINT ALBUM/SHORT; 2 LOOKUP ALBUM CHAINED ALBUM/MERGE/CMI; "
         "3 POPULARITY - CHAINED ALBUM/SHORT",
         1},
        {"TOC, track detail", 0x60, "150 20000", nullptr, nullptr, 0, 0, 0, 1, MK_OK, "album.lookup",
         "1 LOOKUP ALBUM TOC TRACK; 2 EXTRA ALBUM CHAINED TRACK", 1},
        {"DVD by TUI", 0x1000, "D1", "DT", nullptr, 1, 0, 1, 1, MK_OK, "dvd.lookup",
         "1 LOOKUP DVD TUI_ID DVD_SET/DISC; 2 LINK DVDCASECONTENT TUI_ID -; 3 EXTRA DVD_SET TUI_ID DVD_SET",
         2},
        {"DVD by TOC", 0x2000, nullptr, nullptr, &dvd, 0, 0, 0, 0, MK_OK, "dvd.lookup",
         "1 LOOKUP DVD TOC DVD_SET", 2},
        {"no main query", 0x20, "T1", "TG", nullptr, 0, 1, 1, 0, MK_OK, "album.link",
         "1 POPULARITY - TUI_ID TRACK; 2 LINK ALBUMCONTENT TUI_ID -", 0},
        {"DVD TOC bit without record", 0x2000, "x", nullptr, nullptr, 0, 0, 0, 0, MK_ERR_ONLINE_BAD_ARG,
         nullptr, nullptr, 0},
        {"no input", 0x48, "", nullptr, nullptr, 0, 0, 0, 0, MK_ERR_ONLINE_BAD_ARG, nullptr, nullptr, 0},
    };
    ScriptedService service;
    ASSERT_EQ(start(), MK_OK);
    mk_online_session* s = mk_online_default_session();
    ASSERT_NE(s, nullptr);
    // Seeding the outputs with 9 and 99 means that status reading 1 afterwards shows the lookup
    // wrote it.
    uint8_t changed = 9;
    uint32_t status = 99;
    // The first lookup after start asks for the list set, which needs the list inventory.
    EXPECT_EQ(mk_online_lookup(nullptr, "150 20000", nullptr, nullptr, 0, 0x48, &changed, &status),
              MK_ERR_LOOKUP_NO_LISTSET);
    // A TOC lookup with no record is refused before anything is sent.
    EXPECT_EQ(mk_online_lookup_by_toc(nullptr, nullptr, 0, &changed, &status), MK_ERR_ONLINE_BAD_ARG);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *mk_online_lookup_counter() = 1;  // no list-set query
        // Followup is switched off in every case, so only the three switches per case change what
        // is sent.
        s->config.switch_popularity = c.popularity;
        s->config.switch_link = c.link;
        s->config.switch_extra = c.extra;
        s->config.switch_followup = 0;
        // The call count before the lookup, used to show that failing cases send nothing.
        const size_t before = service.calls().size();
        EXPECT_EQ(mk_online_lookup(nullptr, c.in1, c.in2, c.dvd, c.disc, c.options, &changed, &status),
                  c.result);
        // The cancel state is cleared after each lookup so that it cannot affect the next case.
        mk_net_cancel_clear();
        if (c.result != MK_OK) {
            EXPECT_EQ(service.calls().size(), before) << "nothing is sent";
            continue;
        }
        EXPECT_EQ(queries_of(service), c.queries);
        const std::string url = service.calls().back().url;
        EXPECT_EQ(url, std::string("http://c") + kClientId + "." + c.host + ".mksp.test.invalid:80/mksp/1.0");
        // After a successful lookup, both the status output and mk_online_lookup_status are
        // expected to report 1.
        EXPECT_EQ(status, 1u);
        uint32_t last = 0;
        ASSERT_EQ(mk_online_lookup_status(nullptr, &last), MK_OK);
        EXPECT_EQ(last, 1u);
        if (c.kind != 0) {
            uint8_t kind = 0;
            ASSERT_EQ(mk_online_lookup_kind(nullptr, &kind), MK_OK);
            EXPECT_EQ(kind, c.kind);
        }
    }
}

// ---- proxy, configuration, sessions -----------------------------------------------------------

TEST_F(SessionKit, ProxySettings) {
    // After each case the request description is read back. A password without a user keeps
    // neither. An empty host clears everything, even with a user and password. Every rejected case
    // is expected to leave no proxy at all. The port is 0 when none is given.
    ASSERT_EQ(start(), MK_OK);
    // A 255-character host and a 254-character user and password are lengths this test expects to
    // be rejected.
    const std::string long_host(255, 'h');
    const std::string long_user(254, 'u'), long_password(254, 'p');
    struct Case {
        std::string host;
        const char* user;
        const char* password;
        mk_error result;
        const char* desc_host;
        uint16_t port;
        const char* desc_user;
        const char* desc_password;
    } const cases[] = {
        {"proxy.test:3128", "me", "secret", MK_OK, "proxy.test", 3128, "me", "secret"},
        {"proxy.test", "me", "", MK_OK, "proxy.test", 0, "me", nullptr},
        {"proxy.test", "", "secret", MK_OK, "proxy.test", 0, nullptr, nullptr},
        {"", "me", "secret", MK_OK, nullptr, 0, nullptr, nullptr},
        {long_host, nullptr, nullptr, 0x90310004, nullptr, 0, nullptr, nullptr},
        {"proxy.test:0", nullptr, nullptr, 0x90310004, nullptr, 0, nullptr, nullptr},
        {"proxy.test:65536", nullptr, nullptr, 0x90310004, nullptr, 0, nullptr, nullptr},
        {"proxy.test:8o", nullptr, nullptr, 0x90310004, nullptr, 0, nullptr, nullptr},
        {"proxy.test:", nullptr, nullptr, 0x90310004, nullptr, 0, nullptr, nullptr},
        {"proxy.test:80", long_user.c_str(), long_password.c_str(), 0x90310004, nullptr, 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // The trace shows only the first 20 characters, so the long host does not flood the
        // output.
        SCOPED_TRACE(c.host.substr(0, 20));
        EXPECT_EQ(mk_online_set_proxy(nullptr, c.host.c_str(), c.user, c.password), c.result);
        const mk_http_request_desc& d = mk_online_default_session()->desc;
        EXPECT_EQ(str(d.proxy_host), str(c.desc_host));
        EXPECT_EQ(d.proxy_port, c.port);
        EXPECT_EQ(str(d.proxy_user), str(c.desc_user));
        EXPECT_EQ(str(d.proxy_password), str(c.desc_password));
        // The method stays POST whatever the proxy is.
        EXPECT_EQ(str(d.method), "POST");
        const char *host = nullptr, *user = nullptr, *password = nullptr;
        ASSERT_EQ(mk_online_get_proxy(nullptr, &host, &user, &password), MK_OK);
        // Only whether a proxy host exists is compared, not its text.
        EXPECT_EQ(host == nullptr, c.desc_host == nullptr);
        EXPECT_EQ(str(user), str(c.desc_user));
    }
    const char* host = nullptr;
    // Passing null for the user out-pointer is expected to return the same code as the rejected
    // proxies.
    EXPECT_EQ(mk_online_get_proxy(nullptr, &host, nullptr, &host), 0x90310004u);
}

TEST_F(SessionKit, ConfigurationAndSessions) {
    mk_online_config config;
    // Clearing first sets every present flag to zero, so only the fields set later count.
    mk_online_config_clear(&config);
    EXPECT_EQ(mk_online_config_get(nullptr, &config), 0x90310006u) << "no default session";
    EXPECT_EQ(mk_online_session_create(0, &config, nullptr), 0x90310006u) << "module not started";
    EXPECT_EQ(mk_online_config_set_id(&config, "0123456789ABCDEF"), 0x90310007u);
    EXPECT_EQ(mk_online_config_set_id(&config, nullptr), 0x90310004u);

    ASSERT_EQ(start(), MK_OK);
    ASSERT_EQ(mk_online_config_get(nullptr, &config), MK_OK);
    // After start, the configuration reflects the start parameters: the language comes from the
    // short id "jpn" and the proxy from start()'s default. The switches start with link on and
    // extra off.
    EXPECT_STREQ(config.language, "jpn");
    EXPECT_STREQ(config.proxy, "127.0.0.1:9");
    EXPECT_EQ(config.switch_link, 1);
    EXPECT_EQ(config.switch_extra, 0);
    // Asking without an out-pointer is refused while the default session exists. With an
    // out-pointer, further down, a separate session is created.
    EXPECT_EQ(mk_online_session_create(0, &config, nullptr), 0x90310005u) << "a default session exists";
    EXPECT_EQ(mk_online_session_create(0, nullptr, nullptr), 0x90310004u);

    // Texts hold their width minus one; proxy user and password only come with a proxy.
    mk_online_config other;
    mk_online_config_clear(&other);
    // Every byte is filled and there is no terminator. The 15 x's expected afterwards are the
    // width minus one.
    std::memset(other.spoken_language, 'x', sizeof other.spoken_language);
    other.spoken_language_present = 1;
    // A proxy user without a proxy is expected to be dropped (present 0), while switch_popularity
    // carries over.
    std::strcpy(other.proxy_user, "nobody");
    other.proxy_user_present = 1;
    other.switch_popularity = 1;
    mk_online_session* s = nullptr;
    ASSERT_EQ(mk_online_session_create(0, &other, &s), MK_OK);
    EXPECT_EQ(std::string(s->config.spoken_language), std::string(15, 'x'));
    EXPECT_EQ(s->config.proxy_user_present, 0);
    EXPECT_EQ(s->config.switch_popularity, 1);
    const char* id = nullptr;
    // The new session reports the client id given at start.
    ASSERT_EQ(mk_online_client_id(s, &id), MK_OK);
    EXPECT_STREQ(id, kClientId);

    // Every present field is applied; a null configuration clears them all, switches included.
    mk_online_config full;
    mk_online_config_clear(&full);
    std::strcpy(full.server_url, "http://127.0.0.1:9/mksp/1.0");
    full.server_url_present = 1;
    // Only option slot 1 is marked present, so slot 0 is expected to stay unset after the apply.
    full.options[1] = 7;
    full.options_present[1] = 1;
    std::strcpy(full.proxy, "127.0.0.1:9");
    full.proxy_present = 1;
    std::strcpy(full.proxy_user, "user");
    full.proxy_user_present = 1;
    std::strcpy(full.proxy_password, "pw");
    full.proxy_password_present = 1;
    ASSERT_EQ(mk_online_config_apply(s, &full), MK_OK);
    EXPECT_STREQ(s->config.server_url, "http://127.0.0.1:9/mksp/1.0");
    EXPECT_EQ(s->config.options[1], 7u);
    EXPECT_EQ(s->config.options_present[0], 0);
    EXPECT_STREQ(s->config.proxy_user, "user");
    EXPECT_EQ(s->config.proxy_password_present, 1);
    // Applying a null configuration is expected to clear the present flags and the popularity
    // switch.
    ASSERT_EQ(mk_online_config_apply(s, nullptr), MK_OK);
    EXPECT_EQ(s->config.server_url_present + s->config.proxy_present + s->config.proxy_password_present, 0);
    EXPECT_EQ(s->config.switch_popularity, 0);

    // A registration without client id builds no URL.
    ASSERT_EQ(mk_credentials_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    &s->registration->private_credentials),
              MK_OK);
    // Credentials created with all fields null take the place of the session's private
    // credentials. They have no client id, so no URL can be built.
    EXPECT_EQ(mk_online_build_url(s, "album", "lookup"), MK_ERR_ONLINE_NO_CLIENT_ID);
    // Destroying the extra session leaves the default session in place.
    EXPECT_EQ(mk_online_session_destroy(s), MK_OK);
    EXPECT_NE(mk_online_default_session(), nullptr);
}

// A short-lived session works on its own copy of the user once it has one; handing that back to
// the default session stores it in the shared record and the file.
TEST_F(SessionKit, UserTransfer) {
    // transfer(nullptr, s) copies the default user into s as its private credentials. Because they
    // are set once, a second call is refused.
    ScriptedService service;
    ASSERT_EQ(start(), MK_OK);
    mk_online_config config;
    ASSERT_EQ(mk_online_config_get(nullptr, &config), MK_OK);
    mk_online_session* s = nullptr;
    ASSERT_EQ(mk_online_session_create(0, &config, &s), MK_OK);
    ASSERT_EQ(mk_online_user_transfer(nullptr, s), MK_OK);
    ASSERT_NE(s->registration->private_credentials, nullptr);
    EXPECT_EQ(mk_online_user_transfer(nullptr, s), 0x90310004u) << "private credentials are set once";

    // The short-lived session registers; the shared record does not see it until the transfer.
    ASSERT_EQ(mk_online_exchange_prepare(s, false), MK_OK);
    ASSERT_EQ(mk_online_exchange(s, true, false), MK_OK);
    ASSERT_EQ(mk_online_after_exchange(s), MK_OK);
    // The short-lived session's registration does not write the registration file.
    EXPECT_FALSE(exists(reg_path_));
    EXPECT_EQ(str(s->registration->private_credentials->user_id), "U1");
    // transfer(s, nullptr) hands the user back to the default session, which stores it in the
    // file.
    ASSERT_EQ(mk_online_user_transfer(s, nullptr), MK_OK);
    EXPECT_EQ(Tree(read_file(reg_path_)).at("USER/IDENT"), "U1");
    EXPECT_EQ(mk_online_session_destroy(s), MK_OK);

    // The default session now goes without registering.
    ASSERT_EQ(exchange(), MK_OK);
    // The first three calls are the short-lived session's. The default session then does its own
    // key agreement and goes straight to HELLO, at call 4, with U1.
    EXPECT_EQ(service.sequence(), "KA REGISTER HELLO KA HELLO");
    EXPECT_EQ(service.hello_value(4, "USER/IDENT"), "U1");
}

}  // namespace
