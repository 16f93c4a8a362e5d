/*
 * Checks the printer registry and its rules: when a printer counts as operational, how an IPP
 * status answer becomes a stored snapshot, which printer an order gets, and how changes reach
 * machines.json. The rule tests call free functions on profiles built in memory, while the fixture
 * tests change a PrinterStore in a TestApp's directory and read the result back. The refresh tests
 * store profiles whose uri leads to a loopback IPP peer, a silent listener or a closed port, run
 * refresh_all under short limits and compare its result with the store. Two tests open further
 * stores on the same context from other threads, so they pass only if a change builds on what is
 * stored at that moment.
 */
#include "backend/printers.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clock.h"
#include "http_test_server.h"
#include "ipp_peer.h"
#include "lab_support.h"
#include "platform/dirs.h"
#include "test_support.h"

namespace tolvaske::backend::printers {
namespace {

namespace fs = std::filesystem;
using models::Json;
using models::PrinterConfig;
using models::PrinterInfo;
using models::PrinterProfile;
using models::PrinterStateSnapshot;
using testing_support::IppPeer;
using testing_support::read_text;
using testing_support::TestApp;
using namespace std::chrono_literals;

// The operational flag is derived from the other arguments, so a profile starts out consistent; a
// test that needs a stale flag sets it afterwards.
PrinterProfile profile(const std::string& name, const std::string& state = "idle", bool accepting = true,
                       uint32_t pages = 100) {
  PrinterProfile p;
  p.name = name;
  p.uri = "http://127.0.0.1:1/ipp/print";
  p.config = PrinterConfig::defaults();
  p.config.nickname = "Front";
  p.config.enabled = true;
  p.config.page_count = pages;
  // In order: accepting jobs, state, reasons, marker level. "none" is also what a status answer
  // without reasons turns into.
  p.state = {accepting, state, "none", 50.0};
  // Has to come last, since it is worked out from the state and page count set above.
  p.operational = is_operational(p);
  return p;
}

// Keeps the order of the list, so comparing names checks the sorting too.
std::vector<std::string> names_of(const std::vector<PrinterProfile>& profiles) {
  std::vector<std::string> names;
  for (const auto& p : profiles) names.push_back(p.name);
  return names;
}

// ---------------------------------------------------------------- pure rules

TEST(PrinterRules, OperationalNeedsAWorkingStateAcceptingAndPagesLeft) {
  struct Case {
    std::optional<std::string> state;
    std::optional<bool> accepting;
    uint32_t pages;
    bool operational;
  };
  // Only "idle" and "processing" pass, in exactly that case. A missing state or accepting flag
  // counts as a no, and one page left is enough where zero is not.
  const Case cases[] = {
      {"idle", true, 1, true},          {"processing", true, 5, true},  {"stopped", true, 5, false},
      {"unknown", true, 5, false},      {std::nullopt, true, 5, false}, {"idle", false, 5, false},
      {"idle", std::nullopt, 5, false}, {"idle", true, 0, false},       {"Idle", true, 5, false},
  };
  for (const Case& c : cases) {
    PrinterProfile p;
    p.state.printer_state = c.state;
    p.state.printer_accepting_jobs = c.accepting;
    p.config.page_count = c.pages;
    EXPECT_EQ(is_operational(p), c.operational) << c.state.value_or("-") << " " << c.pages;
  }
}

TEST(PrinterRules, SnapshotFromAStatusQuery) {
  struct Case {
    int32_t state;
    std::vector<std::string> reasons;
    std::vector<std::string> levels;
    bool accepting;
    PrinterStateSnapshot expected;
  };
  // States 3, 4 and 5 have names and other numbers become "unknown". The level is the first entry
  // that reads as a finite number as a whole, not the lowest: {"85", "40"} gives 85, and in the
  // last row everything before "+2.5" is passed over, "12abc" included. Blanks around a number are
  // allowed, and -1 is kept as it is.
  const Case cases[] = {
      {3, {}, {"85", "40"}, true, {true, "idle", "none", 85.0}},
      {4, {"media-low", "toner-low"}, {}, false, {false, "processing", "media-low,toner-low", std::nullopt}},
      {5, {"paused"}, {"n/a", " 60 "}, true, {true, "stopped", "paused", 60.0}},
      {7, {}, {"-1"}, true, {true, "unknown", "none", -1.0}},
      {0, {}, {"", "inf", "nan", "12abc", "+-3", "+2.5"}, false, {false, "unknown", "none", 2.5}},
  };
  for (const Case& c : cases) {
    PrinterInfo info;
    info.state = c.state;
    info.state_reasons = c.reasons;
    info.marker_levels = c.levels;
    info.accepting_jobs = c.accepting;
    EXPECT_EQ(snapshot_from_info(info), c.expected) << c.state;
  }
}

TEST(PrinterRules, SelectionPrefersTheLowestPriorityThenTheListOrder) {
  // The defaults make a printer that can be chosen, so each row spells out only what rules one out
  // or ranks it.
  auto with = [](const std::string& name, std::optional<int64_t> priority, bool enabled = true, bool operational = true,
                 std::vector<std::string> orders = {}) {
    PrinterProfile p = profile(name);
    p.config.priority = priority;
    p.config.enabled = enabled;
    p.operational = operational;
    p.active_orders = std::move(orders);
    return p;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::vector<PrinterProfile> profiles;
    std::optional<std::string> chosen;
  };
  // A printer that already holds O1 is skipped, but one holding another order is not. Lower
  // numbers win, negatives included, and ties go to the earlier entry. No priority ranks level
  // with the largest int64, which is why A wins both rows that pair the two, whichever side lacks
  // the priority.
  const Case cases[] = {
      {{}, std::nullopt},
      {{with("A", 1, false), with("B", 1, true, false)}, std::nullopt},
      {{with("A", 1, true, true, {"O1"})}, std::nullopt},
      {{with("A", 1, true, true, {"O2"})}, "A"},
      {{with("A", 2), with("B", std::nullopt), with("C", 1)}, "C"},
      {{with("A", 1), with("B", 1)}, "A"},
      {{with("A", std::nullopt), with("B", std::nullopt)}, "A"},
      {{with("A", 0), with("B", -1)}, "B"},
      {{with("A", std::nullopt), with("B", kMax)}, "A"},
      {{with("A", kMax), with("B", std::nullopt)}, "A"},
      {{with("A", 1, true, true, {"O1"}), with("B", 5)}, "B"},
  };
  for (const Case& c : cases) {
    auto chosen = select_printer(c.profiles, "O1");
    EXPECT_EQ(chosen ? std::optional(chosen->name) : std::nullopt, c.chosen) << c.profiles.size();
  }
}

// ---------------------------------------------------------------- the registry

class PrinterStoreTest : public ::testing::Test {
 protected:
  // value() throws when there is no such profile, so a lost entry fails the test at once.
  PrinterProfile stored(const std::string& name) { return store.get(name).value(); }

  // Must stay declared before the store: members are initialised in this order, and the store is
  // opened on this context.
  TestApp app;
  PrinterStore store = PrinterStore::open(app.context);
};

TEST(PrinterStoreFiles, LiveInTheAgentDataDirectoryElsePrivateTemp) {
  TestApp app;
  EXPECT_EQ(PrinterStore::open(app.context).path(), app.root / "data/agent/machines.json");
  // With no home directory to build on, the registry falls back to the private temporary
  // directory.
  app.context.app_data_dir = testing_support::no_home_dir();
  EXPECT_EQ(PrinterStore::open(app.context).path(), platform::private_temp_dir().value() / "machines.json");
}

TEST_F(PrinterStoreTest, ConfigurationPatches) {
  struct Case {
    const char* patch;
    // Applied to a copy of the configuration as it was before the patch, so an empty lambda means
    // that nothing may change.
    std::function<void(PrinterConfig&)> expect;
  };
  // Fields are judged one by one: a value of the wrong kind is passed over while the rest of the
  // patch still applies. "disabled" wins over "enabled", and a nickname is trimmed and dropped if
  // nothing remains. A priority must be an integer that fits int64, or null to clear it; 1e2 is
  // refused although its value is whole, because it parses as a floating-point number. A page
  // count is not taken from a patch.
  const Case cases[] = {
      {"{}", [](PrinterConfig&) {}},
      {"[1]", [](PrinterConfig&) {}},
      {R"({"enabled":true,"disabled":true})", [](PrinterConfig& c) { c.enabled = false; }},
      {R"({"disabled":false})", [](PrinterConfig& c) { c.enabled = true; }},
      {R"({"enabled":"yes","duplex":true,"color":1})", [](PrinterConfig& c) { c.duplex = true; }},
      {R"({"nickname":"  Back office \t"})", [](PrinterConfig& c) { c.nickname = "Back office"; }},
      {R"({"nickname":"   "})", [](PrinterConfig&) {}},
      {R"({"nickname":""})", [](PrinterConfig&) {}},
      {R"({"nickname":7})", [](PrinterConfig&) {}},
      {R"({"priority":null})", [](PrinterConfig& c) { c.priority.reset(); }},
      {R"({"priority":3})", [](PrinterConfig& c) { c.priority = 3; }},
      {R"({"priority":-1})", [](PrinterConfig& c) { c.priority = -1; }},
      {R"({"priority":9223372036854775807})",
       [](PrinterConfig& c) { c.priority = std::numeric_limits<int64_t>::max(); }},
      {R"({"priority":9223372036854775808})", [](PrinterConfig&) {}},
      {R"({"priority":2.5})", [](PrinterConfig&) {}},
      {R"({"priority":1e2})", [](PrinterConfig&) {}},
      {R"({"priority":"4"})", [](PrinterConfig&) {}},
      {R"({"single_black":-1,"double_black":0,"single_color":12,"double_color":0.25})",
       [](PrinterConfig& c) {
         // single_black is not listed because -1 is refused; the three valid prices beside it must
         // still be taken, zero among them.
         c.double_black = 0.0;
         c.single_color = 12.0;
         c.double_color = 0.25;
       }},
      {R"({"single_black":-0.0,"double_black":"3","single_color":null})",
       [](PrinterConfig& c) { c.single_black = 0.0; }},
      {R"({"page_count":5})", [](PrinterConfig&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    PrinterProfile before = profile("P");
    // Off, and with a priority no row asks for, so that switching on, clearing and replacing all
    // show as changes.
    before.config.enabled = false;
    before.config.priority = 8;
    before.config.page_count = 0;  // idle and accepting, but no pages
    before.operational = true;     // stale: every configuration change recomputes it
    store.put(before);
    const int64_t start = models::now_millis();
    auto changed = store.update_config("P", Json::parse(c.patch));
    ASSERT_TRUE(changed) << changed.error();
    PrinterConfig expected = before.config;
    c.expect(expected);
    EXPECT_EQ(changed->config, expected);
    // -0.0 compares equal to 0.0, so the comparison above cannot tell whether the sign was
    // dropped.
    EXPECT_FALSE(std::signbit(changed->config.single_black));
    // The time is stamped even when the patch changes nothing, as with "{}".
    EXPECT_GE(changed->last_configured, start);
    EXPECT_FALSE(changed->operational);
    EXPECT_EQ(stored("P"), *changed);
  }
}

// Configuration calls answer with an error and the other changes quietly do nothing. None of them
// may create the printer, or even the file, which this test has not written before.
TEST_F(PrinterStoreTest, UnknownPrintersAreNotFoundAndNotCreated) {
  EXPECT_EQ(store.update_config("Ghost", Json::object()).error(), "printer 'Ghost' not found");
  EXPECT_EQ(store.set_page_count("Ghost", 5).error(), "printer 'Ghost' not found");
  store.attach_order("Ghost", "O1");
  store.detach_order("Ghost", "O1");
  store.record_success("Ghost");
  store.decrement_page_count("Ghost", 3);
  EXPECT_FALSE(store.store_state("Ghost", {}, 1));
  EXPECT_FALSE(store.store_unreachable("Ghost", 1));
  EXPECT_FALSE(fs::exists(store.path()));
}

TEST_F(PrinterStoreTest, PageCountsDecideOperational) {
  store.put(profile("P", "idle", true, 20));
  auto emptied = store.set_page_count("P", 0);
  ASSERT_TRUE(emptied);
  EXPECT_FALSE(emptied->operational);
  // Setting the count is a configuration change and stamps the time; counting pages down further
  // below is not, and leaves it at 0.
  EXPECT_GT(emptied->last_configured, 0);
  EXPECT_TRUE(store.set_page_count("P", 500)->operational);
  EXPECT_EQ(stored("P").config.page_count, 500u);

  store.put(profile("Q", "idle", true, 20));
  store.decrement_page_count("Q", 5);
  EXPECT_EQ(stored("Q").config.page_count, 15u);
  EXPECT_TRUE(stored("Q").operational);
  // 15 pages less 30 stops at 0; the count is unsigned, and a plain subtraction would wrap to a
  // huge number and keep the printer operational.
  store.decrement_page_count("Q", 30);
  EXPECT_EQ(stored("Q").config.page_count, 0u);
  EXPECT_FALSE(stored("Q").operational);
  EXPECT_EQ(stored("Q").last_configured, 0);
  const std::string before = read_text(store.path());
  store.decrement_page_count("Q", 0);
  EXPECT_EQ(read_text(store.path()), before);
}

TEST_F(PrinterStoreTest, AttachedOrdersAndSuccessfulJobs) {
  store.put(profile("P"));
  store.attach_order("P", "O1");
  store.attach_order("P", "O2");
  // Attaching an order twice keeps one entry, in its first place, so a single detach is enough to
  // free the printer.
  store.attach_order("P", "O1");
  EXPECT_EQ(stored("P").active_orders, (std::vector<std::string>{"O1", "O2"}));
  const std::string before = read_text(store.path());
  // Detaching an order the printer does not hold leaves the file byte for byte as it was.
  store.detach_order("P", "O9");
  EXPECT_EQ(read_text(store.path()), before);
  store.detach_order("P", "O1");
  EXPECT_EQ(stored("P").active_orders, std::vector<std::string>{"O2"});
  store.record_success("P");
  store.record_success("P");
  EXPECT_EQ(stored("P").successful_jobs, 2u);
}

TEST_F(PrinterStoreTest, DiscoveredPrintersEnterDisabledAndKnownOnesOnlyMove) {
  PrinterInfo colour{"Colour",
                     "http://10.0.0.5:631/ipp/print",
                     "10.0.0.5",
                     631,
                     3,
                     "Idle",
                     {},
                     true,
                     0,
                     {"K", "C", "M", "Y"},
                     {"80", "70", "60", "50"},
                     {"application/pdf"}};
  PrinterInfo mono = colour;
  mono.name = "Mono";
  mono.marker_names = {"K"};
  // An entry without an address or without a name is skipped, and does not keep the others in the
  // same batch from being stored.
  PrinterInfo no_uri = colour;
  no_uri.name = "NoUri";
  no_uri.uri = "";
  PrinterInfo no_name = colour;
  no_name.name = "";
  const int64_t start = models::now_millis();
  store.absorb_discovered({colour, mono, no_uri, no_name});
  EXPECT_EQ(names_of(store.all()), (std::vector<std::string>{"Colour", "Mono"}));

  PrinterProfile fresh = stored("Colour");
  PrinterConfig expected = PrinterConfig::defaults();
  // The marker names decide this: Colour lists C, M and Y beside K, while Mono has K alone.
  expected.color = true;
  EXPECT_EQ(fresh.config, expected);
  EXPECT_EQ(fresh.state, (PrinterStateSnapshot{true, "idle", "none", 80.0}));
  // Idle and accepting, yet not operational on entry: the printer still has to be set up.
  EXPECT_FALSE(fresh.operational);
  EXPECT_TRUE(fresh.active_orders.empty());
  EXPECT_EQ(fresh.last_configured, 0);
  EXPECT_GE(fresh.last_state_checked, start);
  EXPECT_FALSE(stored("Mono").config.color);

  // Stands for a setting made by the operator, which finding the printer again must not reset.
  store.set_page_count("Colour", 40);
  const std::string before = read_text(store.path());
  store.absorb_discovered({colour});
  EXPECT_EQ(read_text(store.path()), before);
  PrinterInfo moved = colour;
  moved.uri = "http://10.0.0.6:631/ipp/print";
  // Differs from the stored state on purpose: for a known printer only the address is taken over,
  // and its state is left to the refresh.
  moved.state = 5;
  store.absorb_discovered({moved});
  PrinterProfile after = stored("Colour");
  EXPECT_EQ(after.uri, moved.uri);
  EXPECT_EQ(after.config.page_count, 40u);
  EXPECT_EQ(after.state, fresh.state);
}

TEST_F(PrinterStoreTest, AllIsInByteOrderOfNames) {
  for (const char* name : {"beta", "Zeta", "alpha", "Alpha"}) store.put(profile(name));
  // Capitals sort before small letters by byte value, so "Zeta" comes ahead of "alpha".
  EXPECT_EQ(names_of(store.all()), (std::vector<std::string>{"Alpha", "Zeta", "alpha", "beta"}));
}

TEST_F(PrinterStoreTest, PersistingFailuresGoToStandardError) {
  store.put(profile("P"));
  fs::create_directory(store.path().parent_path() / "machines.tmp");  // the temporary file cannot be made
  ::testing::internal::CaptureStderr();
  store.put(profile("Q"));
  store.record_success("P");
  auto configured = store.set_page_count("P", 7);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // One line for each change that could not be written, naming its printer; the calls themselves
  // do not fail.
  EXPECT_EQ(err,
            "[PRINTERS] failed to persist Q: Is a directory\n"
            "[PRINTERS] failed to persist P: Is a directory\n"
            "[PRINTERS] failed to persist P: Is a directory\n");
  // The call still hands back the changed profile, so its success does not show that the change
  // was stored: the caller sees 7 pages while the store keeps 100.
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->config.page_count, 7u);  // as it was meant to be stored
  EXPECT_EQ(stored("P").config.page_count, 100u);
}

TEST_F(PrinterStoreTest, ConcurrentChangesAllSurvive) {
  store.put(profile("P", "idle", true, 1000));
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Each thread opens its own store, so nothing but the stored data is shared between them.
      PrinterStore own = PrinterStore::open(app.context);
      for (int i = 0; i < 10; ++i) {
        // The ids are all different, since a repeated one would be dropped as a duplicate and
        // could hide a lost change.
        own.attach_order("P", fmt::format("O{}-{}", t, i));
        own.decrement_page_count("P", 1);
        own.record_success("P");
      }
    });
  }
  for (auto& t : threads) t.join();
  PrinterProfile after = stored("P");
  // 6 threads times 10 rounds make 60 changes of each kind, so 1000 pages end at 940. A single
  // overwritten update would show in one of these counts.
  EXPECT_EQ(after.active_orders.size(), 60u);
  EXPECT_EQ(after.config.page_count, 940u);
  EXPECT_EQ(after.successful_jobs, 60u);
}

// ---------------------------------------------------------------- state refresh

std::string printer_answer(int state, bool accepting, std::vector<const char*> reasons, std::vector<int> levels) {
  return testing_support::ipp_response(0, [&](ipp_t* r) {
    ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", state);
    // With no values the attribute is left out altogether, as from a printer that does not report
    // it.
    if (!reasons.empty())
      ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-state-reasons", static_cast<int>(reasons.size()),
                    nullptr, reasons.data());
    ippAddBoolean(r, IPP_TAG_PRINTER, "printer-is-accepting-jobs", accepting ? 1 : 0);
    if (!levels.empty())
      ippAddIntegers(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "marker-levels", static_cast<int>(levels.size()),
                     levels.data());
  });
}

const ipp::Limits kShort{300ms, 300ms};

TEST_F(PrinterStoreTest, RefreshWithNoPrintersAsksNobody) {
  IppPeer peer;
  EXPECT_TRUE(refresh_all(app.context, kShort).empty());
  (void)ipp::query_printer_status(peer.uri(), kShort);  // the peer's own count starts here
  EXPECT_EQ(peer.request_count(), 1u);
}

// One printer after the other: a silent one costs its bound, an unreachable
// one is stored stopped with its old reasons and level, and the printers
// after them are still refreshed.
TEST_F(PrinterStoreTest, RefreshStoresEachStateAndGoesPastSilentAndUnreachablePrinters) {
  IppPeer idle, busy;
  idle.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, printer_answer(3, true, {}, {85, 40}));
  busy.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, printer_answer(4, true, {"media-low", "toner-low"}, {}));
  testing_support::SilentListener silent;

  // Starts out idle with an old reason and level, so the result shows which of these a refresh
  // replaced and which it kept.
  auto at = [](const std::string& name, const std::string& uri, uint32_t pages = 100) {
    PrinterProfile p = profile(name, "idle", true, pages);
    p.uri = uri;
    p.state.printer_state_reasons = "old-reason";
    p.state.printer_marker_level = 33.0;
    return p;
  };
  // The letters in front fix the order, because the store lists by name; the indexes used below
  // rely on it.
  store.put(at("A-idle", idle.uri()));
  store.put(at("B-silent", fmt::format("http://127.0.0.1:{}/ipp/print", silent.port())));
  store.put(at("C-closed", fmt::format("http://127.0.0.1:{}/ipp/print", testing_support::closed_port())));
  store.put(at("D-busy", busy.uri()));
  // Shares the idle peer but has no pages, so it gets the same answer as A and must still end up
  // not operational.
  store.put(at("E-empty", idle.uri(), 0));

  const int64_t start = models::now_millis();
  auto refreshed = refresh_all(app.context, kShort);
  EXPECT_EQ(names_of(refreshed), (std::vector<std::string>{"A-idle", "B-silent", "C-closed", "D-busy", "E-empty"}));
  EXPECT_EQ(refreshed, store.all());
  for (const auto& p : refreshed) EXPECT_GE(p.last_state_checked, start) << p.name;

  EXPECT_EQ(refreshed[0].state, (PrinterStateSnapshot{true, "idle", "none", 85.0}));
  EXPECT_TRUE(refreshed[0].operational);
  // No answer and a refused connection end alike: stopped and not accepting, the rest kept.
  for (int i : {1, 2}) {
    EXPECT_EQ(refreshed[i].state, (PrinterStateSnapshot{false, "stopped", "old-reason", 33.0})) << refreshed[i].name;
    EXPECT_FALSE(refreshed[i].operational);
  }
  // Here the printer did answer, only without levels, so the old 33 is cleared rather than kept.
  EXPECT_EQ(refreshed[3].state, (PrinterStateSnapshot{true, "processing", "media-low,toner-low", std::nullopt}));
  EXPECT_TRUE(refreshed[3].operational);
  EXPECT_EQ(refreshed[4].state.printer_state, "idle");
  EXPECT_FALSE(refreshed[4].operational);  // no pages left
}

// The refresh writes only the state, its time and the operational flag onto
// the profile as it stands after the query: what others change meanwhile
// survives, and the flag follows the page count they set.
TEST_F(PrinterStoreTest, RefreshKeepsWhatOthersChangeWhileItWaits) {
  IppPeer slow;
  // The answer comes after 600 ms, inside the 1 s limit used below, which leaves the other thread
  // time to change A while its query is under way.
  slow.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, testing_support::Answer{200, printer_answer(3, true, {}, {}), 600});
  testing_support::SilentListener silent;
  // Stopped and without pages: A can only become operational if the state from the answer and the
  // page count set by the other thread are both in the stored profile.
  PrinterProfile slow_one = profile("A", "stopped", false, 0);
  slow_one.uri = slow.uri();
  PrinterProfile silent_one = profile("B", "idle", true, 10);
  silent_one.uri = fmt::format("http://127.0.0.1:{}/ipp/print", silent.port());
  store.put(slow_one);
  store.put(silent_one);

  // Goes by two events: A's request reaching the peer, and A's check time leaving 0, which happens
  // once its answer is stored. After that the refresh moves on to B.
  std::thread others([&] {
    PrinterStore own = PrinterStore::open(app.context);
    while (slow.request_count() == 0) std::this_thread::sleep_for(5ms);
    // A's query now waits for its answer.
    own.set_page_count("A", 500);
    own.attach_order("A", "O1");
    own.update_config("A", Json::parse(R"({"nickname":"Desk"})"));
    while (own.get("A")->last_state_checked == 0) std::this_thread::sleep_for(5ms);
    // B's query now waits for its bound.
    own.store_state("B", {true, "idle", "toner-low", 12.0}, 1);
    own.record_success("B");
  });
  auto refreshed = refresh_all(app.context, ipp::Limits{1'000ms, 1'000ms});
  others.join();

  PrinterProfile a = stored("A");
  EXPECT_EQ(a.config.page_count, 500u);
  EXPECT_EQ(a.config.nickname, "Desk");
  EXPECT_EQ(a.active_orders, std::vector<std::string>{"O1"});
  EXPECT_EQ(a.state.printer_state, "idle");
  // "idle" came from the printer and the 500 pages from the other thread; a flag worked out from
  // the profile as read before the query would be false.
  EXPECT_TRUE(a.operational);
  PrinterProfile b = stored("B");
  // The reason and level are those stored during the wait, not the ones B had when its query
  // began; only accepting and state come from the timeout.
  EXPECT_EQ(b.state, (PrinterStateSnapshot{false, "stopped", "toner-low", 12.0}));
  EXPECT_EQ(b.successful_jobs, 1u);
  // The other thread stored 1 as the check time, so a larger value shows that the refresh wrote
  // after it.
  EXPECT_GT(b.last_state_checked, 1);
  EXPECT_EQ(refreshed, store.all());
}

// ---------------------------------------------------------------- in the printer lab

TEST(LabPrinterRefresh, RealPrintersSilentAndAbsentOnesEachGetTheirState) {
  REQUIRE_LAB();
  TestApp app;
  PrinterStore store = PrinterStore::open(app.context);
  const std::pair<const char*, const char*> printers[] = {
      {"a-pdf", "PDF_URI"}, {"b-silent", "SILENT_URI"}, {"c-refused", "REFUSED_URI"}, {"d-raster", "RASTER_URI"}};
  for (auto [name, uri] : printers) {
    // Starts unknown and not accepting but with pages, so only a real answer can make it
    // operational.
    PrinterProfile p = profile(name, "unknown", false, 50);
    p.uri = testing_support::lab(uri);
    store.put(p);
  }
  auto refreshed = refresh_all(app.context, ipp::Limits{1'000ms, 1'000ms});
  ASSERT_EQ(names_of(refreshed), (std::vector<std::string>{"a-pdf", "b-silent", "c-refused", "d-raster"}));
  for (int i : {0, 3}) {
    EXPECT_EQ(refreshed[i].state.printer_state, "idle") << refreshed[i].name;
    EXPECT_EQ(refreshed[i].state.printer_accepting_jobs, true) << refreshed[i].name;
    EXPECT_TRUE(refreshed[i].operational) << refreshed[i].name;
  }
  for (int i : {1, 2}) {
    // "none" and 50 are the starting values from profile(), untouched because these two printers
    // gave no answer.
    EXPECT_EQ(refreshed[i].state, (PrinterStateSnapshot{false, "stopped", "none", 50.0})) << refreshed[i].name;
    EXPECT_FALSE(refreshed[i].operational) << refreshed[i].name;
  }
}

}  // namespace
}  // namespace tolvaske::backend::printers
