/*
 * Drives the kit startup and shutdown sequence with fake modules in every slot that can be filled.
 * Each fake records its start and stop calls in one shared journal and answers its probe from a
 * running flag kept per slot. Before each test the fixture clears the journal and flags, installs
 * the fakes, and fills a parameter list with a data folder, client id and client tag. Teardown
 * shuts down and clears the slots. Tests compare the journaled order with expected name lists and
 * check the file system, network, option block and client id state that init fills in; the last
 * two tests cover the parameter readers and the cancel poll.
 */
#include "kit/runtime/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"
#include "kit/runtime/params.h"
#include "kit/runtime/socket.h"

namespace {

// Stand-in modules for every slot that a higher library fills: each records its starts and stops
// in one journal and answers its probe from its own state.
std::vector<std::string> g_journal;
// Set by a fake start that succeeds and cleared by every fake stop; tests also set it directly to
// simulate a module that is already up.
std::array<bool, MK_SLOT_COUNT> g_running{};
// A nonzero entry makes that slot's fake start fail with this value after the call is journaled,
// without marking the slot running.
std::array<mk_error, MK_SLOT_COUNT> g_start_result{};
// A nonzero entry replaces that slot's probe answer, so the start sequence sees something that is
// neither started nor not started.
std::array<mk_error, MK_SLOT_COUNT> g_probe_override{};

// The slot is a template parameter so that each slot gets its own function pointer to hand to
// mk_kit_set_module.
template <int Slot>
mk_error fake_probe() {
    if (g_probe_override[Slot]) return g_probe_override[Slot];
    return mk_err(0x40, g_running[Slot] ? MK_ERR_STARTED : MK_ERR_NOT_STARTED);
}
template <int Slot>
mk_error fake_start(const mk_init_params*) {
    // The call is journaled before the failure check, so a failing start is still the last entry
    // of starts().
    g_journal.push_back(std::string("start ") + mk_kit_slot_name(mk_kit_slot(Slot)));
    if (g_start_result[Slot]) return g_start_result[Slot];
    g_running[Slot] = true;
    return MK_OK;
}
template <int Slot>
mk_error fake_stop() {
    // Every stop call is journaled, even for a slot that never started, which is why a failed
    // start still lists every stop name.
    g_journal.push_back(std::string("stop ") + mk_kit_slot_name(mk_kit_slot(Slot)));
    bool was = g_running[Slot];
    g_running[Slot] = false;
    // Reports not started when the slot was already down, but the flag is cleared either way.
    return was ? MK_OK : mk_err(0x40, MK_ERR_NOT_STARTED);
}

template <int Slot>
void install(bool with_start) {
    // Installation must succeed; with_start false installs a module that has no start function.
    ASSERT_EQ(mk_kit_set_module(mk_kit_slot(Slot), fake_probe<Slot>, with_start ? fake_start<Slot> : nullptr,
                                fake_stop<Slot>),
              0u);
}

// The slots that get a full fake; lists display is installed separately without a start, and the
// file system, network, option block, cancel and client id slots are left alone.
constexpr std::array<mk_kit_slot, 11> k_installed = {
    MK_SLOT_DB_MANAGER,     MK_SLOT_REGISTRATION, MK_SLOT_LOCAL_ENGINE, MK_SLOT_CONTENT,
    MK_SLOT_LIST_INVENTORY, MK_SLOT_LISTS,        MK_SLOT_ONLINE,       MK_SLOT_COVER_CACHE,
    MK_SLOT_CONTENT_CACHE,  MK_SLOT_REG_SETTINGS, MK_SLOT_DB_SET,
};

class Startup : public ::testing::Test {
  protected:
    void SetUp() override {
        g_journal.clear();
        g_running.fill(false);
        g_start_result.fill(0);
        g_probe_override.fill(0);
        // Reinstalling here also restores any slot that a previous test or case emptied.
        install_all(std::make_index_sequence<MK_SLOT_COUNT>{});
        // The reset must come before the set calls, which then mark the three required entries
        // present.
        ASSERT_EQ(mk_sdk_params_reset(&list_), 0u);
        set(MK_PARAM_DATA_FOLDER, "/tmp/data");
        set(MK_PARAM_CLIENT_ID, "client-1");
        set(MK_PARAM_CLIENT_TAG, "tag-1");
    }
    void TearDown() override {
        mk_sdk_shutdown();
        for (uint32_t s = 0; s < MK_SLOT_COUNT; ++s)
            mk_kit_set_module(mk_kit_slot(s), nullptr, nullptr, nullptr);
    }
    template <size_t... S>
    void install_all(std::index_sequence<S...>) {
        // Called once per slot index with a compile-time constant so that install<slot> can be
        // instantiated; a slot that is neither in k_installed nor lists display is left untouched.
        auto one = [](auto slot_constant) {
            constexpr int slot = decltype(slot_constant)::value;
            for (mk_kit_slot s : k_installed)
                if (s == slot) install<slot>(true);
            // Lists display has a stop but no start, so it shows up in stops() but never in
            // starts().
            if (slot == MK_SLOT_LISTS_DISPLAY) install<slot>(false);
        };
        (one(std::integral_constant<int, S>{}), ...);
    }
    // Marks the entry present with exactly 1, the only value mk_init_param_value accepts.
    void set(uint32_t index, const char* value) { list_.entries[index] = {value, 1}; }
    void unset(uint32_t index) { list_.entries[index] = {nullptr, 0}; }
    std::vector<std::string> starts() const {
        std::vector<std::string> out;
        for (const auto& j : g_journal)
            if (j.rfind("start ", 0) == 0) out.push_back(j.substr(6));
        return out;
    }
    std::vector<std::string> stops() const {
        std::vector<std::string> out;
        for (const auto& j : g_journal)
            if (j.rfind("stop ", 0) == 0) out.push_back(j.substr(5));
        return out;
    }
    bool nothing_running() const {
        for (bool r : g_running)
            if (r) return false;
        // Besides the fakes, checks that the file system, network, option block and client id are
        // back at the values they have when nothing is started.
        return mk_fs_state() == 0x90110006u && mk_net_state() == MK_ERR_NET_NOT_STARTED &&
               mk_option_block_state() == 0x900B0006u && mk_client_id() == nullptr;
    }
    mk_init_params list_{};
};

// The stop order of every fake, lists display included; it is expected after any init, whether it
// succeeded or failed, because stop runs over all of them.
const std::vector<std::string> k_stop_names = {
    "database set",      "identification settings", "content cache", "cover-art cache", "lists module",
    "list inventory",    "lists display",           "online module", "content module",  "local engine",
    "user registration", "database file manager",
};

TEST_F(Startup, StartsInOrderAndStopsInTheOtherOrder) {
    set(MK_PARAM_ONLINE, "TRUE");
    set(MK_PARAM_OPTION_WORD, "100");
    // With online on, all eleven fakes that have a start function are started, in this order.
    ASSERT_EQ(mk_sdk_init(&list_), 0u);
    EXPECT_EQ(starts(), (std::vector<std::string>{
                            "database file manager", "user registration", "local engine", "content module",
                            "list inventory", "lists module", "online module", "cover-art cache",
                            "content cache", "identification settings", "database set"}));
    EXPECT_EQ(mk_fs_state(), 0x90110005u);
    EXPECT_EQ(mk_net_state(), MK_ERR_NET_STARTED);
    ASSERT_NE(mk_option_block_words(), nullptr);
    // Word 0 comes from the option word parameter "100"; the other words are what this parameter
    // list yields.
    const uint32_t expected_words[7] = {100, 0, 1, 0, 10, 0, 0};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(mk_option_block_words()[i], expected_words[i]) << i;
    EXPECT_STREQ(mk_client_id(), "client-1");

    // Cleared so that stops() sees only the shutdown.
    g_journal.clear();
    EXPECT_EQ(mk_sdk_shutdown(), 0u);
    EXPECT_EQ(stops(), k_stop_names);
    EXPECT_TRUE(nothing_running());
    EXPECT_EQ(mk_mem_state(), 0x90100006u);

    // The published stop order is the one the stop ran, with every slot but the cancel slots once.
    uint32_t n = 0;
    const mk_kit_slot* order = mk_kit_stop_order(&n);
    // One fewer than the slot count, because the cancel slot is the one left out.
    ASSERT_EQ(n, MK_SLOT_COUNT - 1u);
    std::vector<std::string> installed;
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_NE(order[i], MK_SLOT_CANCEL);
        EXPECT_EQ(std::count(order, order + n, order[i]), 1) << mk_kit_slot_name(order[i]);
        std::string name = mk_kit_slot_name(order[i]);
        // Filtering to the fake names must give k_stop_names in the same order, which ties the
        // published order to the order the stop really ran.
        if (std::find(k_stop_names.begin(), k_stop_names.end(), name) != k_stop_names.end())
            installed.push_back(name);
    }
    EXPECT_EQ(installed, k_stop_names);
}

TEST_F(Startup, SwitchesIgnoreLetterCase) {
    struct Case {
        const char* cover;
        const char* online;
        bool content, online_started;
    };
    // The content module starts when either switch is true in any letter case, and the online
    // module only for a true online switch; an absent entry counts as false.
    const Case cases[] = {
        {nullptr, "true", true, true},    {"TrUe", "false", true, false}, {"FALSE", "FALSE", false, false},
        {nullptr, nullptr, false, false}, {"false", "True", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cover ? c.cover : "-") + " " + (c.online ? c.online : "-"));
        c.cover ? set(MK_PARAM_COVER_ART, c.cover) : unset(MK_PARAM_COVER_ART);
        c.online ? set(MK_PARAM_ONLINE, c.online) : unset(MK_PARAM_ONLINE);
        g_journal.clear();
        ASSERT_EQ(mk_sdk_init(&list_), 0u);
        auto s = starts();
        EXPECT_EQ(std::count(s.begin(), s.end(), "content module"), c.content ? 1 : 0);
        EXPECT_EQ(std::count(s.begin(), s.end(), "online module"), c.online_started ? 1 : 0);
        // Primed to a nonzero value so that the check proves the poll wrote 0.
        uint8_t cancelled = 7;
        EXPECT_EQ(mk_cancel_poll(1, &cancelled), 0u);
        EXPECT_EQ(cancelled, 0);
        // Shut down each round so that the next init starts from nothing.
        mk_sdk_shutdown();
    }
}

TEST_F(Startup, BadParametersFailWithEveryModuleStopped) {
    struct Case {
        uint32_t index;
        const char* value;  // null: entry removed
        mk_error expected;
    };
    const std::string long_path(1024, 'p');
    // 4294967296 is one past the largest 32-bit value, and the long path has 1024 characters. A
    // missing client id and a missing tag each have their own code, the same codes
    // mk_client_ids_set returns.
    const Case cases[] = {
        {MK_PARAM_ONLINE, "yes", 0x900D0004},
        {MK_PARAM_COVER_ART, "1", 0x900D0004},
        {MK_PARAM_CLIENT_ID, nullptr, 0x900D04B9},
        {MK_PARAM_CLIENT_TAG, nullptr, 0x900D04BA},
        {MK_PARAM_SHORT_ID, "0123456789abcdef", 0x900D0004},
        {MK_PARAM_OPTION_WORD, "12a", 0x90320955},
        {MK_PARAM_OPTION_WORD, "4294967296", 0x90320801},
        {MK_PARAM_REGISTRATION_PATH, long_path.c_str(), 0x900D0004},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        // SetUp is rerun by hand to reinstall the fakes and rebuild the list, because TearDown
        // does not run between cases.
        SetUp();
        set(MK_PARAM_ONLINE, "TRUE");
        c.value ? set(c.index, c.value) : unset(c.index);
        EXPECT_EQ(mk_sdk_init(&list_), c.expected);
        EXPECT_TRUE(nothing_running());
        EXPECT_EQ(stops(), k_stop_names);  // the whole ordered stop ran
        EXPECT_EQ(mk_mem_state(), 0x90100005u) << "memory stays up after a failed start";
        // An explicit shutdown is still needed to bring memory down.
        EXPECT_EQ(mk_sdk_shutdown(), 0u);
        EXPECT_EQ(mk_mem_state(), 0x90100006u);
    }
    // A null list and a null reset target are rejected, each with its own code.
    EXPECT_EQ(mk_sdk_init(nullptr), 0x900D0990u);
    EXPECT_EQ(mk_sdk_params_reset(nullptr), 0x90000004u);
}

TEST_F(Startup, FailingModuleRollsBackEverything) {
    // Lists is the sixth start, so five modules are up when it fails, and all of them must be
    // stopped again.
    g_start_result[MK_SLOT_LISTS] = 0x90190001;
    EXPECT_EQ(mk_sdk_init(&list_), 0x90190001u);
    // Later modules are never attempted, and the failing start's own value is returned unchanged.
    EXPECT_EQ(starts().back(), "lists module");
    EXPECT_TRUE(nothing_running());

    // A probe that answers neither started nor stopped fails the start without calling start.
    SetUp();
    // The first module's probe answers with an unrelated code, which init returns as it is.
    g_probe_override[MK_SLOT_DB_MANAGER] = 0x900E0004;
    EXPECT_EQ(mk_sdk_init(&list_), 0x900E0004u);
    EXPECT_TRUE(starts().empty());
    EXPECT_TRUE(nothing_running());
}

TEST_F(Startup, StartedModulesAreNotStartedAgain) {
    // The front end may have started the file system on its own, and a module may be up already.
    ASSERT_EQ(mk_fs_init(), 0u);
    // The database file manager probe now answers started, so its start is skipped and user
    // registration comes first.
    g_running[MK_SLOT_DB_MANAGER] = true;
    ASSERT_EQ(mk_sdk_init(&list_), 0u);
    EXPECT_EQ(starts().front(), "user registration");
    EXPECT_EQ(mk_sdk_init(&list_), 0u) << "a second start finds every module started";
}

TEST_F(Startup, RestartTakesTheNewClientIds) {
    ASSERT_EQ(mk_sdk_init(&list_), 0u);
    EXPECT_STREQ(mk_client_tag(), "tag-1");
    mk_sdk_shutdown();
    set(MK_PARAM_CLIENT_ID, "client-2");
    set(MK_PARAM_CLIENT_TAG, "tag-2");
    g_journal.clear();
    ASSERT_EQ(mk_sdk_init(&list_), 0u);
    EXPECT_STREQ(mk_client_id(), "client-2");
    // Online and cover art are unset, so the content and online modules are skipped: eleven minus
    // two is nine.
    EXPECT_EQ(starts().size(), 9u);
    // With the option word parameter absent, word 0 is 16384.
    EXPECT_EQ(mk_option_block_words()[0], 16384u);

    // Without a stop in between, the first pair stays.
    EXPECT_EQ(mk_client_ids_set("other", "pair"), 0u);
    EXPECT_STREQ(mk_client_id(), "client-2");
    // An empty id and a null tag give the same codes as a missing client id or tag parameter at
    // init.
    EXPECT_EQ(mk_client_ids_set("", "pair"), 0x900D04B9u);
    EXPECT_EQ(mk_client_ids_set("x", nullptr), 0x900D04BAu);
}

TEST_F(Startup, WiredSlotsCannotBeReplaced) {
    // The fixed slots and the out-of-range MK_SLOT_COUNT are all refused with the same code and
    // stay filled.
    for (mk_kit_slot s :
         {MK_SLOT_FS, MK_SLOT_NET, MK_SLOT_OPTION_BLOCK, MK_SLOT_CANCEL, MK_SLOT_CLIENT_IDS, MK_SLOT_COUNT})
        EXPECT_EQ(mk_kit_set_module(s, nullptr, nullptr, nullptr), 0x90000004u) << s;
    EXPECT_TRUE(mk_kit_slot_filled(MK_SLOT_NET));
    // Clearing a fake slot is allowed; TearDown clears every slot this way and SetUp refills them.
    mk_kit_set_module(MK_SLOT_LISTS, nullptr, nullptr, nullptr);
    EXPECT_FALSE(mk_kit_slot_filled(MK_SLOT_LISTS));
    ASSERT_EQ(mk_sdk_init(&list_), 0u) << "an empty slot is skipped";
}

TEST(Params, Readers) {
    char buf[4];
    uint8_t present = 9;
    // buf holds 4 bytes, so "abc" plus its terminator fits exactly.
    EXPECT_EQ(mk_config_copy_string("abc", buf, sizeof buf, &present), 0u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(present, 1);
    // "abcd" needs 5 bytes, so the copy fails and present drops to 0.
    EXPECT_EQ(mk_config_copy_string("abcd", buf, sizeof buf, &present), 0x900D0004u);
    EXPECT_EQ(present, 0);
    // An absent value succeeds with present 0 and leaves an empty buffer.
    EXPECT_EQ(mk_config_copy_string(nullptr, buf, sizeof buf, &present), 0u);
    EXPECT_EQ(present, 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(mk_config_copy_string("a", nullptr, 0, &present), 0x900D0004u);

    uint8_t flag = 9;
    // TRUE and FALSE match in any letter case; anything else is an error, even with a trailing
    // space.
    EXPECT_EQ(mk_config_parse_bool("tRUE", &flag, &present), 0u);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(mk_config_parse_bool("False", &flag, &present), 0u);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(mk_config_parse_bool("TRUE ", &flag, &present), 0x900D0004u);
    // Null means absent: the call succeeds with present 0.
    EXPECT_EQ(mk_config_parse_bool(nullptr, &flag, &present), 0u);
    EXPECT_EQ(present, 0);

    uint32_t number = 0;
    // Leading zeros are accepted.
    EXPECT_EQ(mk_config_parse_int("00042", &number, &present), 0u);
    EXPECT_EQ(number, 42u);
    // Empty text is an error, not an absent value.
    EXPECT_EQ(mk_config_parse_int("", &number, &present), 0x90320004u);
    EXPECT_EQ(present, 0);

    mk_init_params list{};
    list.entries[5] = {"x", 2};
    EXPECT_EQ(mk_init_param_value(&list, 5), nullptr) << "present must be exactly 1";
    list.entries[5].present = 1;
    EXPECT_STREQ(mk_init_param_value(&list, 5), "x");
    // An index past the list gives null rather than reading beyond it.
    EXPECT_EQ(mk_init_param_value(&list, 66), nullptr);
}

TEST(CancelSlots, PollChecksItsArguments) {
    // Reset so that no callback from another test is registered.
    mk_cancel_callbacks_reset();
    uint8_t cancelled = 1;
    // Slots 0 to 2 are valid, and with no callback each one reports not cancelled.
    for (uint32_t slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(mk_cancel_poll(slot, &cancelled), 0u);
        EXPECT_EQ(cancelled, 0);
    }
    // Slot 3 and a null output are rejected with the same code.
    EXPECT_EQ(mk_cancel_poll(3, &cancelled), 0x903C0004u);
    EXPECT_EQ(mk_cancel_poll(0, nullptr), 0x903C0004u);
}

}  // namespace
