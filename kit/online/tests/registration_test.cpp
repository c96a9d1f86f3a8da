// Credentials, registration handles, the registration file and the client settings store, on the
// registration module started over a private folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kit/online/registration.h"
#include "kit/online/tests/online_util.h"
#include "kit/online/tests/protocol_util.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/str.h"
#include "testing/tempdir.h"

namespace fs = std::filesystem;

namespace {

using fixture::read_file;
using online_test::str;

struct Credentials {
    mk_credentials* c = nullptr;
    Credentials(const char* cid, const char* ctag, const char* uid, const char* utag, const char* app,
                const char* sid) {
        EXPECT_EQ(mk_credentials_create(cid, ctag, uid, utag, app, sid, &c), MK_OK);
    }
    ~Credentials() { mk_credentials_free_ref(&c); }
};

class Registration : public ::testing::Test {
  protected:
    // The memory and file-system modules are started before anything else, and the fs module must
    // start successfully. mkdtemp replaces the XXXXXX in the buffer in place, so afterwards
    // pattern names the created folder, and the registration file path inside it is only named,
    // not created.
    void SetUp() override {
        mk_mem_init();
        ASSERT_EQ(mk_fs_init(), MK_OK);
        std::string pattern = (fs::temp_directory_path() / "registration-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/vuvov.reg";
    }
    // The settings store is stopped before the registration it opened a handle on, and then the
    // file system. Owner permissions are restored because a stored user leaves the file at mode
    // 0400. The error_code overloads keep a missing file or folder from throwing.
    void TearDown() override {
        mk_reg_settings_shutdown();
        mk_registration_shutdown();
        mk_fs_shutdown();
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    std::string dir_, path_;
};

// Five- and six-byte lead forms (F8, FC) are accepted. A truncated sequence, a lead byte followed
// by ASCII, a lone continuation byte, and FE or FF are rejected, and so is a null pointer.
TEST(Utf8, Sequences) {
    struct Case {
        const char* text;
        bool valid;
    } const cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9", true},
        {"\xE3\x81\x82", true},
        {"\xF0\x9F\x8E\xB5", true},
        {"\xF8\x88\x80\x80\x80", true},
        {"\xFC\x84\x80\x80\x80\x80", true},
        {"\xC3", false},
        {"\xE3\x81", false},
        {"\xC3(", false},
        {"\x80", false},
        {"\xFE", false},
        {"\xFF", false},
    };
    // The text is streamed so that a failing row names its input.
    for (const Case& c : cases) EXPECT_EQ(mk_utf8_check(c.text), c.valid) << c.text;
    EXPECT_FALSE(mk_utf8_check(nullptr));
}

// Each row is passed to mk_credentials_check_utf8. Rows with a client id and client tag and no
// user fields pass. Rows missing either client field fail. A user id without its tag fails, and so
// does a tag without its id. A truncated UTF-8 app or session text also fails, even though the
// other fields are complete.
TEST(Credentials, ValidityOfARecordFromTheFile) {
    struct Case {
        const char *cid, *ctag, *uid, *utag, *app, *sid;
        bool valid;
    } const cases[] = {
        {"1", "T", "U", "UT", "1", "S", true},
        {"1", "T", nullptr, nullptr, nullptr, nullptr, true},
        {nullptr, "T", nullptr, nullptr, nullptr, nullptr, false},
        {"1", nullptr, nullptr, nullptr, nullptr, nullptr, false},
        {"1", "T", "U", nullptr, nullptr, nullptr, false},
        {"1", "T", nullptr, "UT", nullptr, nullptr, false},
        {"1", "T", "U", "UT", "\xC3", nullptr, false},
        {"1", "T", "U", "UT", nullptr, "\xE3\x81", false},
    };
    for (const Case& c : cases) {
        Credentials r(c.cid, c.ctag, c.uid, c.utag, c.app, c.sid);
        EXPECT_EQ(mk_credentials_check_utf8(r.c), c.valid) << str(c.cid) << str(c.uid) << str(c.utag);
    }
}

TEST(Credentials, CloneCopyAndEquality) {
    Credentials a("1", "T", "U", "UT", "1", "S1");
    mk_xml_elem* component = nullptr;
    ASSERT_EQ(mk_client_component_build("1", "T", nullptr, &component), MK_OK);
    // A one-slot extras array holding a COMPONENT element is built by hand, so a carries one extra
    // element that the clone and the copy can be compared on.
    a.c->extras = static_cast<mk_xml_elem**>(mk_mem_calloc(sizeof(mk_xml_elem*)));
    a.c->extras[0] = component;
    a.c->extra_count = 1;

    mk_credentials* b = nullptr;
    ASSERT_EQ(mk_credentials_clone(a.c, &b), MK_OK);
    // b already holds the first clone, so the second call fails with 0x90170004 and leaves b for
    // the equality checks that follow.
    EXPECT_EQ(mk_credentials_clone(a.c, &b), 0x90170004u) << "the target must be empty";
    bool equal = false;
    // The true flag makes the session id part of the comparison; here both records hold S1.
    ASSERT_EQ(mk_credentials_equal(a.c, b, true, &equal), MK_OK);
    EXPECT_TRUE(equal);

    // Another session id counts only when asked for.
    mk_mem_free(b->session_id);
    b->session_id = mk_str_dup("S2");
    ASSERT_EQ(mk_credentials_equal(a.c, b, false, &equal), MK_OK);
    EXPECT_TRUE(equal);
    ASSERT_EQ(mk_credentials_equal(a.c, b, true, &equal), MK_OK);
    EXPECT_FALSE(equal);

    // A copy brings the six texts only, so the extra elements make the records differ.
    Credentials c(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // c starts with every field null. After the copy, c has the user tag but extra_count 0 against
    // a's 1, so the records differ even with session ids ignored.
    ASSERT_EQ(mk_credentials_copy(c.c, a.c), MK_OK);
    EXPECT_EQ(str(c.c->user_tag), "UT");
    EXPECT_EQ(c.c->extra_count, 0u);
    ASSERT_EQ(mk_credentials_equal(a.c, c.c, false, &equal), MK_OK);
    EXPECT_FALSE(equal);
    // Passing the pointer's address lets the free clear b to null, as the next line checks.
    mk_credentials_free_ref(&b);
    EXPECT_EQ(b, nullptr);
}

TEST(Credentials, ClientComponentAndXml) {
    mk_xml_elem* component = nullptr;
    ASSERT_EQ(mk_client_component_build("123", "TAG", "7", &component), MK_OK);
    char* text = mk_xml_write_document(component, 0, 0, 0);
    EXPECT_STREQ(text,
                 "<COMPONENT NAME=\"host-client\" VERSION=\"1\"><CLIENT><IDENT>123</IDENT>"
                 "<IDENT_TAG>TAG</IDENT_TAG><APP_VER>7</APP_VER></CLIENT></COMPONENT>");
    mk_mem_free(text);
    mk_xml_elem_free(component);

    // CLIENT only with a client id, USER only with a user id (TYPE when given), SESSION_ID when known.
    mk_xml_elem* parent = mk_xml_elem_create("P", nullptr);
    // Arguments are client id "", client tag "T", user id "U", user tag "UT", type "X", then two
    // nulls. No CLIENT element appears despite the tag, because the client id is empty, and the
    // null session gives no SESSION_ID.
    ASSERT_EQ(mk_credentials_write_xml(parent, "", "T", "U", "UT", "X", nullptr, nullptr), MK_OK);
    text = mk_xml_write_document(parent, 0, 0, 0);
    EXPECT_STREQ(text, "<P><USER TYPE=\"X\"><IDENT>U</IDENT><IDENT_TAG>UT</IDENT_TAG></USER></P>");
    mk_mem_free(text);
    mk_xml_elem_free(parent);
}

TEST_F(Registration, StartArgumentsAndTwice) {
    // A null client id and an empty client tag are both refused with 0x90310004.
    EXPECT_EQ(mk_registration_init(nullptr, "T", path_.c_str()), 0x90310004u);
    EXPECT_EQ(mk_registration_init("1", "", path_.c_str()), 0x90310004u);
    mk_reg_handle* h = nullptr;
    // Opening a handle before a successful init gives 0x90310006, the same code a second init
    // returns below.
    EXPECT_EQ(mk_reg_handle_open(&h), 0x90310006u);
    ASSERT_EQ(mk_registration_init("1", "T", path_.c_str()), MK_OK);
    EXPECT_EQ(mk_registration_init("1", "T", path_.c_str()), 0x90310006u);
    EXPECT_FALSE(fs::exists(path_)) << "nothing is written before a user is known";

    // The shared record: the given ids, APP_VER 1, no user, and the client's COMPONENT.
    ASSERT_EQ(mk_reg_handle_open(&h), MK_OK);
    mk_credentials* user = nullptr;
    ASSERT_EQ(mk_reg_handle_get_user(h, &user), MK_OK);
    EXPECT_EQ(str(user->client_id), "1");
    EXPECT_EQ(str(user->app_ver), "1");
    EXPECT_FALSE(mk_credentials_has_user(user));
    ASSERT_EQ(user->extra_count, 1u);
    EXPECT_STREQ(mk_xml_elem_name(user->extras[0]), "COMPONENT");
    mk_credentials_free_ref(&user);
    mk_reg_handle_close(&h);
}

// Storing compares without the session id, writes the file read-only, and drops COMPONENT.
TEST_F(Registration, StoringAUser) {
    // Each store call goes through the handle's shared record, and the file is only created once a
    // user id and tag exist.
    ASSERT_EQ(mk_registration_init("1", "T", path_.c_str()), MK_OK);
    mk_reg_handle* h = nullptr;
    ASSERT_EQ(mk_reg_handle_open(&h), MK_OK);
    mk_credentials* user = nullptr;
    ASSERT_EQ(mk_reg_handle_get_user(h, &user), MK_OK);
    mk_mem_free(user->session_id);
    user->session_id = mk_str_dup("S1");
    // The call succeeds, but no file appears while there is no user.
    ASSERT_EQ(mk_reg_handle_store_user(h, user), MK_OK);
    EXPECT_FALSE(fs::exists(path_)) << "a session id alone is not stored";

    user->user_id = mk_str_dup("U1");
    user->user_tag = mk_str_dup("T1");
    ASSERT_EQ(mk_reg_handle_store_user(h, user), MK_OK);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // Only the owner read bit is set on the written file.
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    const std::string text = read_file(path_);
    EXPECT_NE(text.find("<USER>"), std::string::npos);
    EXPECT_NE(text.find("<SESSION_ID>S1</SESSION_ID>"), std::string::npos);
    EXPECT_EQ(text.find("COMPONENT"), std::string::npos);
    // Storing a change also strips COMPONENT from the in-memory shared record, not just from the
    // file.
    EXPECT_EQ(h->shared->extra_count, 0u) << "after a stored change the shared record has no COMPONENT";

    // Rewritten over the read-only file when the user changes again.
    mk_mem_free(user->user_id);
    user->user_id = mk_str_dup("U2");
    // The store succeeds even though the existing file is read-only.
    ASSERT_EQ(mk_reg_handle_store_user(h, user), MK_OK);
    EXPECT_NE(read_file(path_).find("U2"), std::string::npos);

    // Private credentials take the change and leave the shared record and the file alone.
    ASSERT_EQ(mk_reg_handle_set_user(h, user), MK_OK);
    EXPECT_EQ(mk_reg_handle_set_user(h, user), 0x90310004u);
    mk_mem_free(user->user_id);
    user->user_id = mk_str_dup("U3");
    // With private credentials set, U3 lands only in h->private_credentials and the file keeps U2.
    ASSERT_EQ(mk_reg_handle_store_user(h, user), MK_OK);
    EXPECT_EQ(str(h->private_credentials->user_id), "U3");
    EXPECT_EQ(read_file(path_).find("U3"), std::string::npos);
    const char* id = nullptr;
    // The handle's current id is the client id given to init, "1".
    ASSERT_EQ(mk_reg_handle_current(h, &id), MK_OK);
    EXPECT_STREQ(id, "1");
    mk_credentials_free_ref(&user);
    mk_reg_handle_close(&h);

    // The next start reads the stored user back.
    mk_registration_shutdown();
    ASSERT_EQ(mk_registration_init("1", "T", path_.c_str()), MK_OK);
    ASSERT_EQ(mk_reg_handle_open(&h), MK_OK);
    ASSERT_EQ(mk_reg_handle_get_user(h, &user), MK_OK);
    EXPECT_EQ(str(user->user_id), "U2");
    EXPECT_EQ(str(user->session_id), "S1");
    mk_credentials_free_ref(&user);
    mk_reg_handle_close(&h);
}

// Settings init checks its parameters first: null parameters give 0x90300004, an empty client id
// 0x903004b9, and a null tag 0x903004ba. Valid parameters still fail with 0x90310006 until the
// registration module is started.
TEST_F(Registration, ClientSettingsStore) {
    mk_reg_settings_params p{"1", "T", nullptr, "jpn"};
    EXPECT_EQ(mk_reg_settings_init(nullptr), 0x90300004u);
    mk_reg_settings_params no_id{"", "T", nullptr, nullptr};
    EXPECT_EQ(mk_reg_settings_init(&no_id), 0x903004b9u);
    mk_reg_settings_params no_tag{"1", nullptr, nullptr, nullptr};
    EXPECT_EQ(mk_reg_settings_init(&no_tag), 0x903004bau);
    EXPECT_EQ(mk_reg_settings_init(&p), 0x90310006u) << "it opens a handle on the registration";
    ASSERT_EQ(mk_registration_init("1", "T", path_.c_str()), MK_OK);
    ASSERT_EQ(mk_reg_settings_init(&p), MK_OK);
    // A second init while running returns 0x90300005.
    EXPECT_EQ(mk_reg_settings_init(&p), 0x90300005u);
    EXPECT_EQ(mk_reg_settings_shutdown(), MK_OK);
    // The store is left running here for TearDown to stop.
    EXPECT_EQ(mk_reg_settings_init(&p), MK_OK) << "it starts again after a stop";
}

}  // namespace
