// The command table as the shell meets it: which names are taken, on which
// thread each runs, how arguments are read and refused, and that every call
// gets exactly one answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "backend/agent.h"
#include "backend/flags.h"
#include "commands/command_calls.h"
#include "http_test_server.h"
#include "record_json.h"
#include "storage/auth.h"
#include "storage/settings.h"
#include "test_support.h"

namespace tolvaske {
namespace {

using models::Json;
using testing_support::Call;
using testing_support::call;
using testing_support::error_text;
using testing_support::RecordingServer;
using testing_support::TestApp;
using testing_support::text_of;
using namespace std::chrono_literals;

// Checks the dispatcher from the caller's side: accepted names, the thread a reply comes from,
// argument errors, and what happens when a body or a reply throws. The first tests hold a table of
// expected commands against is_synchronous and dispatch. The argument tests compare whole error
// texts and then look for side effects. The thread tests block loopback servers on a Gate, which
// lets them prove that calls overlap without relying on timing. Tests build their own TestApp, so
// state set by one does not reach another.
struct Kind {
  const char* name;
  // True when the reply is made on the caller's thread before dispatch returns, false when the
  // command runs as a task on another thread.
  bool synchronous;
};

// A row added, removed or switched here also changes the totals of 14 and 8 in the test below.
const Kind kTable[] = {
    {"login", false},
    {"logout", true},
    {"login_status", true},
    {"start_agent", true},
    {"stop_agent", true},
    {"set_paused", true},
    {"get_agent_state", true},
    {"get_logs", true},
    {"get_server_settings", true},
    {"save_server_settings", true},
    {"run_setup", false},
    {"system_status", true},
    {"list_printer_profiles", true},
    {"update_printer_config", true},
    {"update_printer_page_count", true},
    {"sync_printer_profiles", false},
    {"refresh_printer_states", false},
    {"discover_printers", false},
    {"get_printer_status", false},
    {"print_file", false},
    {"local_orders", true},
    {"central_orders", false},
};

TEST(CommandTable, FourteenRunOnTheCallingThreadAndEightAsTasks) {
  int synchronous = 0;
  for (const Kind& kind : kTable) {
    EXPECT_EQ(commands::is_synchronous(kind.name), kind.synchronous) << kind.name;
    // The bool adds 1 or 0, so the sum counts the synchronous rows: 22 rows less 14 leaves 8
    // tasks.
    synchronous += kind.synchronous;
  }
  EXPECT_EQ(synchronous, 14);
  EXPECT_EQ(std::size(kTable) - synchronous, 8u);
  // login_status is synchronous, yet the same name with a capital gives false. A false result
  // therefore does not prove that a command exists and runs as a task.
  EXPECT_FALSE(commands::is_synchronous("Login_status"));
}

TEST(CommandTable, OnlyTheExactNamesAreTaken) {
  TestApp app;
  bool replied = false;
  // Most of these are one small step from a real name, by case, padding, a cut or an added letter,
  // so trimming or prefix matching in the lookup would show up here.
  for (const char* name : {"Login", "LOGIN", " login", "login ", "login\n", "log", "logins", "", "plugin:event|listen",
                           "get-logs", "getLogs"}) {
    EXPECT_FALSE(commands::dispatch(app.context, name, Json::object(), [&](auto) { replied = true; })) << name;
  }
  EXPECT_FALSE(replied);
  // Nothing ran: a refused name touches no file.
  EXPECT_FALSE(std::filesystem::exists(app.root / "data"));

  // The same context accepts a proper name, which shows that the refusals above came from the
  // names and not from the setup.
  Call taken(app.context, "login_status");
  EXPECT_TRUE(taken.taken());
}

TEST(CommandTable, ASynchronousCallIsAnsweredBeforeDispatchReturns) {
  TestApp app;
  Call status(app.context, "login_status");
  // answered() looks without waiting. Using wait() first would hide a reply that came late from
  // another thread.
  ASSERT_TRUE(status.answered());
  EXPECT_EQ(status.reply_count(), 1u);
  EXPECT_EQ(status.answered_on(), std::this_thread::get_id());
  EXPECT_EQ(text_of(status.wait()), models::to_compact_text(models::AuthState{}));
}

TEST(CommandTable, AnAsynchronousCallIsAnsweredFromItsOwnThread) {
  TestApp app;
  Call search(app.context, "central_orders");
  // No session has been stored, so the search ends with this error and the test needs no central
  // server.
  EXPECT_EQ(error_text(search.wait()), "Not authenticated");
  EXPECT_NE(search.answered_on(), std::this_thread::get_id());
  EXPECT_EQ(search.reply_count(), 1u);
}

TEST(CommandTable, AnswersAreCompactJsonAndNullForNoResult) {
  TestApp app;
  EXPECT_EQ(text_of(call(app.context, "set_paused", {{"paused", true}})), "true");
  EXPECT_EQ(text_of(call(app.context, "set_paused", {{"paused", false}})), "false");
  EXPECT_EQ(text_of(call(app.context, "stop_agent")), "null");
  EXPECT_EQ(text_of(call(app.context, "list_printer_profiles")), "[]");
  EXPECT_EQ(text_of(call(app.context, "get_server_settings")),
            R"({"configured":false,"relay_url":"http://localhost:8003","central_url":"http://localhost:8000",)"
            R"("central_secret":"","machine_key":""})");
  // Arguments a command does not take are ignored, and so is a non-object.
  EXPECT_EQ(text_of(call(app.context, "login_status", {{"id", "x"}, {"unused", 1}})),
            models::to_compact_text(models::AuthState{}));
  // An array counts as arguments with no keys. That does no harm to a command that needs none,
  // while set_paused given an array reports its key as missing in the cases below.
  EXPECT_EQ(text_of(call(app.context, "login_status", Json::array({1, 2}))),
            models::to_compact_text(models::AuthState{}));
}

// ---------------------------------------------------------------- arguments

struct ArgumentCase {
  const char* command;
  Json args;
  // The whole error text, compared for equality and not as a prefix.
  std::string error;
};

// Builds the expected text: "paused", "set_paused" and "missing required key" give "invalid args
// `paused` for command `set_paused`: missing required key".
std::string refusal(const char* key, const char* command, const char* reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

TEST(CommandArguments, RefusalsNameTheKeyAndTheCommandButNeverTheValue) {
  // "Invalid type" means the wrong kind of JSON, as with 2.5 or "12" for a u32. "Invalid value"
  // means an integer outside 0 to 4294967295, so -1 and 4294967296 both get it. For a bad field
  // inside settings, the error names the outer key `settings` and not the field.
  const std::vector<ArgumentCase> cases = {
      {"set_paused", Json::object(), refusal("paused", "set_paused", "missing required key")},
      {"set_paused", Json::array({true}), refusal("paused", "set_paused", "missing required key")},
      {"set_paused", {{"paused", "true"}}, refusal("paused", "set_paused", "invalid type: string, expected a boolean")},
      {"set_paused", {{"paused", nullptr}}, refusal("paused", "set_paused", "invalid type: null, expected a boolean")},
      {"set_paused", {{"paused", 1}}, refusal("paused", "set_paused", "invalid type: integer, expected a boolean")},
      {"set_paused", {{"Paused", true}}, refusal("paused", "set_paused", "missing required key")},
      {"login", {{"id", "op"}}, refusal("password", "login", "missing required key")},
      {"login", {{"password", "hunter2-secret"}}, refusal("id", "login", "missing required key")},
      {"login",
       {{"id", "op"}, {"password", 987654321}},
       refusal("password", "login", "invalid type: integer, expected a string")},
      {"login",
       {{"id", "op"}, {"password", Json::array({"hunter2-secret"})}},
       refusal("password", "login", "invalid type: sequence, expected a string")},
      {"login",
       {{"id", nullptr}, {"password", "hunter2-secret"}},
       refusal("id", "login", "invalid type: null, expected a string")},
      {"update_printer_page_count",
       {{"printerName", "P"}, {"newPageCount", -1}},
       refusal("newPageCount", "update_printer_page_count", "invalid value: integer, expected u32")},
      {"update_printer_page_count",
       {{"printerName", "P"}, {"newPageCount", 2.5}},
       refusal("newPageCount", "update_printer_page_count", "invalid type: floating point, expected u32")},
      {"update_printer_page_count",
       {{"printerName", "P"}, {"newPageCount", 4294967296}},
       refusal("newPageCount", "update_printer_page_count", "invalid value: integer, expected u32")},
      {"update_printer_page_count",
       {{"printerName", "P"}, {"newPageCount", "12"}},
       refusal("newPageCount", "update_printer_page_count", "invalid type: string, expected u32")},
      // the first key in the table's order is the one reported
      {"update_printer_page_count",
       {{"newPageCount", -1}},
       refusal("printerName", "update_printer_page_count", "missing required key")},
      {"update_printer_config",
       {{"printerName", "P"}},
       refusal("config", "update_printer_config", "missing required key")},
      {"update_printer_config",
       {{"config", Json::object()}},
       refusal("printerName", "update_printer_config", "missing required key")},
      {"get_printer_status",
       {{"uri", nullptr}},
       refusal("uri", "get_printer_status", "invalid type: null, expected a string")},
      {"print_file", {{"filePath", "/tmp/x.pdf"}}, refusal("printerUri", "print_file", "missing required key")},
      {"print_file", {{"printerUri", "ipp://p"}}, refusal("filePath", "print_file", "missing required key")},
      {"print_file",
       {{"printerUri", "ipp://p"}, {"filePath", "f"}, {"jobTitle", 31337}},
       refusal("jobTitle", "print_file", "invalid type: integer, expected a string")},
      {"print_file",
       {{"printerUri", "ipp://p"}, {"filePath", "f"}, {"copies", -3}},
       refusal("copies", "print_file", "invalid value: integer, expected u32")},
      {"print_file",
       {{"printerUri", "ipp://p"}, {"filePath", "f"}, {"copies", 1.5}},
       refusal("copies", "print_file", "invalid type: floating point, expected u32")},
      {"print_file",
       {{"printerUri", "ipp://p"}, {"filePath", "f"}, {"copies", 4294967296}},
       refusal("copies", "print_file", "invalid value: integer, expected u32")},
      {"print_file",
       {{"printerUri", "ipp://p"}, {"filePath", "f"}, {"duplex", "yes"}},
       refusal("duplex", "print_file", "invalid type: string, expected a boolean")},
      {"print_file",
       {{"printerUri", "ipp://p"}, {"filePath", "f"}, {"color", 0}},
       refusal("color", "print_file", "invalid type: integer, expected a boolean")},
      {"print_file",
       {{"printerUri", "ipp://p"}, {"filePath", "f"}, {"landscape", Json::object()}},
       refusal("landscape", "print_file", "invalid type: map, expected a boolean")},
      {"save_server_settings", Json::object(), refusal("settings", "save_server_settings", "missing required key")},
      {"save_server_settings",
       {{"settings", "http://relay"}},
       refusal("settings", "save_server_settings", "invalid type: string, expected struct ServerSettings")},
      {"save_server_settings",
       {{"settings", nullptr}},
       refusal("settings", "save_server_settings", "invalid type: null, expected struct ServerSettings")},
      {"save_server_settings",
       {{"settings", Json::array({true, "http://r", "http://c"})}},
       refusal("settings", "save_server_settings", "invalid type: sequence, expected struct ServerSettings")},
      {"save_server_settings",
       {{"settings", {{"relay_url", "http://r"}, {"central_secret", 424242}}}},
       refusal("settings", "save_server_settings", "invalid type: integer, expected a string")},
      {"save_server_settings",
       {{"settings", {{"machine_key", "s3cret-key"}, {"configured", "s3cret-key"}}}},
       refusal("settings", "save_server_settings", "invalid type: string, expected a boolean")},
      {"save_server_settings",
       {{"settings", {{"central_secret", nullptr}}}},
       refusal("settings", "save_server_settings", "invalid type: null, expected a string")},
  };
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.args.dump()));
    // A fresh app for each case, so a call that was wrongly accepted cannot change the outcome of
    // the next one.
    TestApp app;
    const auto answer = call(app.context, c.command, c.args);
    EXPECT_EQ(error_text(answer), c.error);
    // These are pieces of the values sent above. The equality check alone would pass if a value
    // had been copied into an expected text as well; this search would still catch it.
    for (const char* sent : {"hunter2", "987654321", "31337", "424242", "s3cret", "12"})
      EXPECT_EQ(error_text(answer).find(sent), std::string::npos) << sent;
  }
}

TEST(CommandArguments, ARefusedCallRunsNoBody) {
  TestApp app;
  // Paused is switched on first so that a lenient reading of the string "false" would visibly
  // switch it off.
  backend::agent_flags(app.context).set_paused(true);
  EXPECT_FALSE(call(app.context, "set_paused", {{"paused", "false"}}).has_value());
  EXPECT_TRUE(backend::agent_flags(app.context).is_paused());

  // Both URLs are valid and only `configured` has the wrong type. The stored settings must still
  // equal the defaults afterwards, so one bad field keeps the good ones from being saved too.
  const auto saved = call(app.context, "save_server_settings",
                          {{"settings", {{"relay_url", "http://r"}, {"central_url", "http://c"}, {"configured", 1}}}});
  EXPECT_FALSE(saved.has_value());
  EXPECT_EQ(storage::settings::load(app.context), models::ServerSettings::with_defaults());
  EXPECT_TRUE(app.log->snapshot().empty());  // nothing logged either
}

// ---------------------------------------------------------------- threads and answers

// A loopback server whose answers wait at a gate the test opens.
struct Gate {
  // Guards `open` and `arrived`, which server threads and the test thread share.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int arrived = 0;

  // Notes an arrival and waits until `ready` holds (or a long while, so a
  // broken dispatcher fails the test instead of hanging it).
  template <class Ready>
  void arrive_and_wait(Ready ready) {
    std::unique_lock lock(mutex);
    ++arrived;
    // Arrivals are announced before waiting, because both wait_arrivals and an earlier arrival may
    // be waiting for this count to grow.
    changed.notify_all();
    changed.wait_for(lock, 20s, [&] { return ready(*this); });
  }
  // Returns quietly after 20 seconds even if too few arrived, so a caller that depends on the
  // count has to check it.
  void wait_arrivals(int count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 20s, [&] { return arrived >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    // Waiters with different conditions share this one variable, so all are woken and each tests
    // its own.
    changed.notify_all();
  }
};

// Stores what central_orders needs to reach a test server: a logged-in session with a token, and
// the central URL. Call it before dispatching the search. A failed ASSERT here leaves only this
// helper, and the calling test carries on.
void store_session(TestApp& app, const std::string& central_url) {
  models::AuthState session;
  session.is_logged_in = true;
  session.location_id = "LOC-1";
  session.access_token = "tok-access";
  ASSERT_TRUE(storage::auth::write_auth_state(app.context, session).has_value());
  models::ServerSettings settings = models::ServerSettings::with_defaults();
  settings.central_url = central_url;
  ASSERT_TRUE(storage::settings::save(app.context, settings).has_value());
}

TEST(CommandThreads, ASlowTaskHoldsNeitherTheSynchronousCommandsNorOtherTasks) {
  TestApp app;
  // Declared before the servers so that it is destroyed after them, since the handler uses it by
  // reference.
  Gate gate;
  RecordingServer printer;
  printer.on("POST", "/ipp/print", [&](const httplib::Request&, httplib::Response& response) {
    gate.arrive_and_wait([](Gate& g) { return g.open; });
    // The printer ends with an error once released, so the test needs no working print job to
    // finish the call.
    response.status = 503;
  });
  RecordingServer auth;
  auth.reply("POST", "/auth/refresh-token",
             {200, R"({"success":true,"access_token":"tok-a","payload":{"u_id":"op","location_id":"L"}})"});
  // Declared after the auth server, so the variable is restored before that server goes away.
  testing_support::ScopedEnv auth_url("TOLVASKE_AUTH_URL", auth.url("/auth"));

  const auto document = app.root / "doc.pdf";
  testing_support::write_text(document, "%PDF-1.4\n");
  Call slow(app.context, "print_file", {{"printerUri", printer.url("/ipp/print")}, {"filePath", document.string()}});
  // Without this wait the calls below could finish before the print request had reached the
  // printer, and would prove nothing about a blocked task.
  gate.wait_arrivals(1);
  ASSERT_EQ(gate.arrived, 1);

  // While the print waits on its printer, other calls come and go.
  EXPECT_TRUE(call(app.context, "login_status").has_value());
  EXPECT_TRUE(call(app.context, "login", {{"id", "op"}, {"password", "pw"}}).has_value());
  // The first 21 characters are the fixed part up to and including the opening quote. This command
  // is a task as well, so its answer shows that tasks do not queue behind the print.
  EXPECT_EQ(error_text(call(app.context, "get_printer_status", {{"uri", "not a uri"}})).substr(0, 21),
            "Invalid printer URI '");
  // Still unanswered, which proves that the three calls above ran while the print was blocked.
  EXPECT_FALSE(slow.answered());

  // Must come before slow.wait(), or the handler would hold the print until the gate's own 20
  // second limit.
  gate.release();
  // The printer did answer, with 503, and that is reported under this prefix too.
  EXPECT_TRUE(error_text(slow.wait()).starts_with("Could not reach printer: ")) << error_text(slow.wait());
  EXPECT_EQ(slow.reply_count(), 1u);
  backend::shutdown(app.context);
}

TEST(CommandThreads, TwoTasksRunAtTheSameTime) {
  TestApp app;
  Gate gate;
  RecordingServer central;
  // Each search is answered only once both have arrived: run one after the
  // other, the first would wait out the gate and fail.
  central.on("POST", "/order/search", [&](const httplib::Request&, httplib::Response& response) {
    bool both = false;
    // The predicate also records its result. The first search sees arrived = 1 and waits; the
    // second raises it to 2, passes at once and wakes the first, so both get 200. Run in sequence,
    // the first would time out with `both` still false and get 500.
    gate.arrive_and_wait([&](Gate& g) { return both = g.arrived >= 2; });
    response.status = both ? 200 : 500;
    response.set_content(R"({"data":[]})", "application/json");
  });
  store_session(app, central.base_url());

  Call first(app.context, "central_orders");
  Call second(app.context, "central_orders");
  EXPECT_EQ(text_of(first.wait()), "[]");
  EXPECT_EQ(text_of(second.wait()), "[]");
  // Thread ids can be reused once a thread has ended, but these two tasks were both held at the
  // gate together, so their ids have to differ.
  EXPECT_NE(first.answered_on(), second.answered_on());
}

TEST(CommandThreads, ABodyThatThrowsIsAnsweredOnceWithAnErrorText) {
  TestApp app;
  // Replaces the data directory lookup with one that throws, so the exception starts inside the
  // command body. One synchronous command and one task are then tried, to cover both ways of
  // running.
  app.context.app_data_dir = []() -> std::expected<std::filesystem::path, std::string> {
    throw std::runtime_error("data directory exploded");
  };
  const auto sync = call(app.context, "login_status");
  EXPECT_EQ(error_text(sync), "command `login_status` failed: data directory exploded");
  const auto task = call(app.context, "central_orders");
  EXPECT_EQ(error_text(task), "command `central_orders` failed: data directory exploded");
}

TEST(CommandThreads, AReplyThatThrowsDoesNotTakeTheProgramDown) {
  TestApp app;
  // Atomic because the second reply arrives on a task's thread while this thread reads the count.
  std::atomic<int> replies{0};
  const auto throwing = [&](std::expected<std::string, std::string>) {
    // Counted before the throw, so a reply that fails is still seen.
    ++replies;
    throw std::runtime_error("the page is gone");
  };
  EXPECT_TRUE(commands::dispatch(app.context, "login_status", Json::object(), throwing));
  // Exactly 1 means that the throwing reply was not called a second time with an error answer.
  EXPECT_EQ(replies.load(), 1);
  EXPECT_TRUE(commands::dispatch(app.context, "central_orders", Json::object(), throwing));
  // The task's throwing reply must not end the process; a later call still works.
  Call after(app.context, "central_orders");
  EXPECT_EQ(error_text(after.wait()), "Not authenticated");
  // A throwing reply leaves nothing to wait on, so the count is polled for at least 10 seconds
  // (2000 times 5 ms). The loop also keeps `replies` alive for the task, which holds it by
  // reference.
  for (int i = 0; i < 2000 && replies.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(replies.load(), 2);
}

}  // namespace
}  // namespace tolvaske
