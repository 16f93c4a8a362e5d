// The agent's spine: switches, the log, start and stop, the one agent per
// user, the summaries.
#include "backend/backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_support.h"
#include "backend/orders.h"
#include "backend/printers.h"
#include "clock.h"
#include "host_setup.h"
#include "record_json.h"
#include "storage/auth.h"

namespace tolvaske {
namespace {

using namespace testing_support;
using backend::AgentFlags;
using nlohmann::json;

// ---- switches ----

TEST(AgentFlags, SyncedStampsOnlyOnSuccessAndStopClearsTheThreeFlags) {
  // A new context has to start with the three switches off and no sync time, or the expectations
  // below would rest on what some earlier step left behind.
  TestApp app;
  AgentFlags flags = backend::agent_flags(app.context);
  EXPECT_FALSE(flags.is_running() || flags.is_paused() || flags.is_synced());
  EXPECT_FALSE(flags.last_synced());

  // The clock is read before the call, so the stamp has a lower bound that holds however long the
  // call takes.
  const int64_t before = models::now_millis();
  flags.set_synced(true);
  ASSERT_TRUE(flags.last_synced());
  const int64_t stamped = *flags.last_synced();
  EXPECT_GE(stamped, before);

  // The stamp is the time of the last success, so clearing the flag must leave the very value read
  // above.
  flags.set_synced(false);  // a failed round
  EXPECT_FALSE(flags.is_synced());
  EXPECT_EQ(flags.last_synced(), stamped);

  // All three switches are raised first, so that stop() has something to clear in each. running is
  // raised through inner(), the state behind the handle, because no start takes place in this
  // test.
  flags.inner()->running = true;
  flags.set_paused(true);
  flags.set_synced(true);
  flags.stop();
  EXPECT_FALSE(flags.is_running() || flags.is_paused() || flags.is_synced());
  // The time of the last success outlives a stop: stop() clears the synced flag but not the stamp.
  EXPECT_TRUE(flags.last_synced());

  // Copies are handles on the same switches.
  AgentFlags copy = backend::agent_flags(app.context);
  // Written through one handle and read through the other: this would fail if agent_flags() made
  // new state on each call for the same context.
  copy.set_paused(true);
  EXPECT_TRUE(flags.is_paused());
}

// ---- the log ----

TEST(AgentLog, KeepsTheNewest400) {
  TestApp app;
  // recent_logs() takes no context, so entries of earlier tests in the same process may still be
  // in the buffer. 401 new entries push all of those out, and entry 1 with them, which leaves
  // entries 2 to 401.
  for (int i = 1; i <= 401; ++i) backend::log(app.context, "info", fmt::format("[AGENT] entry {}", i));
  const auto entries = backend::recent_logs();
  ASSERT_EQ(entries.size(), 400u);
  EXPECT_EQ(entries.front().message, "[AGENT] entry 2");
  EXPECT_EQ(entries.back().message, "[AGENT] entry 401");
  EXPECT_EQ(entries.back().level, "info");
  // Each line was also emitted, in the same form.
  const auto emitted = log_lines(app);
  // The limit of 400 applies to the buffer alone: the sink still got entry 1.
  ASSERT_EQ(emitted.size(), 401u);
  EXPECT_EQ(emitted.back(), entries.back());
}

TEST(AgentLog, OutsideTextCannotForgeLinesOrFloodThePage) {
  TestApp app;
  struct Case {
    std::string given;
    std::string kept;
  };
  // Control characters become visible escapes: newline, return and tab by letter, others as \x
  // with two hex digits. U+0085 is the two bytes c2 85 in UTF-8 but is shown once, by its code
  // point. An invalid byte becomes U+FFFD (ef bf bd), while printable text beyond ASCII is kept.
  // The second case passes its length, 15, because a plain literal would end at the NUL before the
  // z.
  const Case cases[] = {
      {"[SYNC] failed: a\nb\r\tc", "[SYNC] failed: a\\nb\\r\\tc"},
      {std::string("[ORDERS] x\x01y\x7f\0z", 15), "[ORDERS] x\\x01y\\x7f\\x00z"},
      {"[ORDERS] next\xc2\x85line", "[ORDERS] next\\x85line"},         // C1 control U+0085
      {"[ORDERS] bad \xff byte", "[ORDERS] bad \xef\xbf\xbd byte"},    // invalid UTF-8
      {"[ORDERS] keeps ünïcode — and … as they are", "[ORDERS] keeps ünïcode — and … as they are"},
  };
  for (const Case& c : cases) {
    // The buffer and the emitted event are both checked, since either one could pass the raw text
    // on by itself.
    backend::log(app.context, "error", c.given);
    EXPECT_EQ(backend::recent_logs().back().message, c.kept);
    EXPECT_EQ(log_lines(app).back().message, c.kept);
  }

  // A flood is cut at a code point boundary, marked with an ellipsis.
  std::string huge = "[SYNC] failed: ";
  // The prefix is 15 bytes and each é is 2, so the message has 10015 bytes. The odd prefix puts
  // the limit of 4096 in the middle of an é: 15 + 2 * 2040 = 4095, and one byte more would split
  // the next. The ellipsis takes 3 bytes, hence the + 3 in the bound.
  for (int i = 0; i < 5000; ++i) huge += "é";
  backend::log(app.context, "error", huge);
  const std::string kept = backend::recent_logs().back().message;
  EXPECT_LE(kept.size(), 4096u + 3);
  EXPECT_TRUE(kept.ends_with("é…"));
  EXPECT_TRUE(kept.starts_with("[SYNC] failed: éé"));
}

TEST(AgentLog, AnIdIsShownUpTo200Characters) {
  // 200 characters but 400 bytes, so a limit counted in bytes would cut it.
  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += "é";
  // An id of exactly 200 characters is shown whole, and the 201st character brings the ellipsis in
  // place of the rest. In the last case 199 letters and two stray bytes make 201 characters, so
  // the first stray byte is kept, unchanged, and the second is cut.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"A17", "A17"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(200, 'x') + "…"},
      {std::string(5000, 'x'), std::string(200, 'x') + "…"},
      {e200, e200},                    // characters, not bytes
      {e200 + "é", e200 + "…"},
      {std::string(199, 'x') + "\xff\xfe", std::string(199, 'x') + "\xff…"},  // a stray byte is one
  };
  for (const auto& [id, shown] : cases) EXPECT_EQ(backend::log_id(id), shown) << id.size();
}

TEST(AgentLog, EmitsAfterTheBufferIsUnlocked) {
  // A sink that reads the buffer from another thread: it would wait for ever
  // if the buffer's lock were held while the event is emitted.
  std::atomic<int> blocked{0};
  // The sink only counts; the expectations run after log() has returned, on the test's own thread.
  std::atomic<int> seen{0};
  platform::AppContext app = platform::context_in("/nonexistent", [&](std::string_view, std::string_view payload) {
    // launch::async forces a second thread. With the default policy the read could be deferred,
    // and wait_for() would then report deferred and not ready.
    auto copy = std::async(std::launch::async, [] { return backend::recent_logs(); });
    if (copy.wait_for(5s) != std::future_status::ready) {
      ++blocked;
      return;
    }
    const auto entries = copy.get();
    // The newest buffer entry must already be the message being emitted, so the entry is stored
    // first and emitted second.
    if (!entries.empty() && payload.find(entries.back().message) != std::string_view::npos) ++seen;
  });
  backend::log(app, "ok", "[AGENT] probe");
  EXPECT_EQ(blocked.load(), 0);
  EXPECT_EQ(seen.load(), 1);
}

TEST(AgentLog, AFailingSinkIsIgnored) {
  // The exception must end inside log(): if it came through, this test would fail at the call. The
  // entry is then looked for in the buffer, which does not depend on the sink.
  platform::AppContext app =
      platform::context_in("/nonexistent", [](std::string_view, std::string_view) { throw std::runtime_error("x"); });
  backend::log(app, "warn", "[AGENT] still kept");
  EXPECT_EQ(backend::recent_logs().back().message, "[AGENT] still kept");
}

// ---- start and stop ----

TEST(AgentStart, StartsOnceClearsPauseAndStopsOnce) {
  TestApp app;
  AgentFlags flags = backend::agent_flags(app.context);
  // Both flags are set before the start to tell apart what it changes: paused has to go, synced
  // has to stay. The stamp is kept for the comparison after the stop.
  flags.set_synced(true);
  const auto synced_at = flags.last_synced();
  flags.set_paused(true);  // set while stopped: the start clears it

  backend::ensure_started(app.context, fast_options());
  EXPECT_TRUE(flags.is_running());
  EXPECT_FALSE(flags.is_paused());
  EXPECT_TRUE(flags.is_synced()) << "a start leaves the synced flag alone";
  // No waiting here: the start line has to be logged by the time ensure_started() returns, and no
  // other "ok" entry may come before it. The lines of the two loops come from their own tasks, so
  // those are waited for.
  const auto lines = log_lines(app);
  const auto start = std::find_if(lines.begin(), lines.end(), [](const auto& e) { return e.level == "ok"; });
  ASSERT_NE(start, lines.end());
  EXPECT_EQ(start->message, "[AGENT] started — relay sync + print worker online");
  ASSERT_TRUE(wait_for_line(app, "[SYNC] relay sync loop started"));
  ASSERT_TRUE(wait_for_line(app, "[PRINT_PROCESSOR] started"));

  // Running: another start does nothing, and keeps the paused flag.
  flags.set_paused(true);
  backend::ensure_started(app.context, fast_options());
  EXPECT_TRUE(flags.is_paused());
  EXPECT_EQ(count_lines(app, "[AGENT] started"), 1u);

  // The flags and the "[AGENT] stopped" line are checked as soon as shutdown() returns. The loops
  // end in their own time, so their lines are counted only once tasks_left() holds.
  backend::shutdown(app.context);
  EXPECT_FALSE(flags.is_running() || flags.is_paused() || flags.is_synced());
  EXPECT_EQ(flags.last_synced(), synced_at);
  const auto after = log_lines(app);
  const auto stop = std::find_if(after.begin(), after.end(),
                                 [](const auto& e) { return e.message == "[AGENT] stopped"; });
  ASSERT_NE(stop, after.end());
  EXPECT_EQ(stop->level, "warn");
  ASSERT_TRUE(eventually([&] { return tasks_left(app.context); }));
  EXPECT_EQ(count_lines(app, "[SYNC] relay sync loop stopped"), 1u);
  EXPECT_EQ(count_lines(app, "[PRINT_PROCESSOR] stopped"), 1u);

  // Stopped: another stop does nothing.
  backend::shutdown(app.context);
  EXPECT_EQ(count_lines(app, "[AGENT] stopped"), 1u);
}

TEST(AgentStart, RacingStartsStartOnceAndRacingStopsStopOnce) {
  TestApp app;
  // Eight threads released together call the same operation.
  const auto race = [](const std::function<void()>& call) {
    // The threads spin on this flag until all eight exist; otherwise the first could finish its
    // call before the last was created, and nothing would race.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        call();
      });
    go = true;
    // The join means every call has returned before the opposite operation is raced, and before
    // go, which the threads use by reference, goes out of scope.
    for (auto& t : threads) t.join();
  };
  constexpr size_t kAttempts = 40;
  for (size_t attempt = 0; attempt < kAttempts; ++attempt) {
    race([&] { backend::ensure_started(app.context, fast_options()); });
    race([&] { backend::shutdown(app.context); });
    // Each attempt begins with no task of the previous one left, so the counts below can be
    // compared with the number of attempts.
    ASSERT_TRUE(eventually([&] { return tasks_left(app.context); }));
  }
  // 40 attempts of 8 calls make 320 starts and 320 stops, of which one in eight may take effect
  // and log its line.
  EXPECT_EQ(count_lines(app, "[AGENT] started"), kAttempts);
  EXPECT_EQ(count_lines(app, "[AGENT] stopped"), kAttempts);
  // Every loop that started has stopped, and none started twice per start.
  EXPECT_EQ(count_lines(app, "[SYNC] relay sync loop started"), count_lines(app, "[SYNC] relay sync loop stopped"));
  // At most one per attempt, not exactly one: the stop follows the start at once, so a task may
  // find itself stopped before its loop has begun, and then it logs neither line.
  EXPECT_LE(count_lines(app, "[SYNC] relay sync loop started"), kAttempts);
  EXPECT_EQ(count_lines(app, "[PRINT_PROCESSOR] started"), count_lines(app, "[PRINT_PROCESSOR] stopped"));
  EXPECT_LE(count_lines(app, "[PRINT_PROCESSOR] started"), kAttempts);
}

TEST(AgentStart, AQuickRestartWaitsForTheRoundUnderWay) {
  TestApp app;
  FakeServices services;
  // With a session stored, a sync round goes as far as the relay, where the test can hold it.
  sign_in(app.context, services);
  backend::Options options = fast_options();
  // With a minute between rounds, a second request within this test can only come from the second
  // start.
  options.sync_pause = 60s;  // one round per start
  services.hold(Service::relay, "POST", "/machine_order_sync");

  backend::ensure_started(app.context, options);
  ASSERT_TRUE(eventually([&] { return services.in_flight(Service::relay, "POST", "/machine_order_sync") == 1; }));
  // Stop and start again while the first round waits for the relay.
  backend::shutdown(app.context);
  backend::ensure_started(app.context, options);
  // That something does not happen cannot be waited for, so the new loop gets 300 ms in which it
  // could wrongly appear.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_lines(app, "[SYNC] relay sync loop started"), 1u) << "the new loop began beside the old one";

  services.release(Service::relay, "POST", "/machine_order_sync");
  // One request from each start. The second is sent only after the held one has been answered, so
  // there was never more than one in flight.
  ASSERT_TRUE(eventually([&] { return services.requests(Service::relay).size() == 2; }));
  EXPECT_EQ(services.most_in_flight(Service::relay, "POST", "/machine_order_sync"), 1);
  const auto sync_lines = lines_tagged(app, "[SYNC] relay sync loop");
  EXPECT_EQ(sync_lines, (std::vector<std::string>{"[SYNC] relay sync loop started", "[SYNC] relay sync loop stopped",
                                                   "[SYNC] relay sync loop started"}));
  // The print loop is not held, so how far the first one got is a matter of timing. Started,
  // stopped and started gives 2 - 1; a first task that never began gives 1 - 0. Either way one
  // loop is left running.
  EXPECT_EQ(count_lines(app, "[PRINT_PROCESSOR] started") - count_lines(app, "[PRINT_PROCESSOR] stopped"), 1u);
}

TEST(AgentStart, ATaskSupersededWhileWaitingNeverStarts) {
  TestApp app;
  AgentFlags flags = backend::agent_flags(app.context);
  // An old sync task still in its round.
  flags.inner()->running = true;
  // The switch and the generation are raised by hand so that a slot can be entered without a real
  // loop. The slot then occupies the sync kind until it is destroyed, and the unique_ptr lets the
  // test choose when.
  const uint64_t old_generation = ++flags.inner()->generation;
  auto old_task = std::make_unique<backend::TaskSlot>(flags, backend::TaskKind::sync, old_generation);
  ASSERT_TRUE(old_task->entered());
  // With running still set, ensure_started() would take the agent as started and do nothing.
  flags.inner()->running = false;

  // Two quick starts; the first one's tasks are superseded by the second.
  backend::ensure_started(app.context, fast_options());
  backend::shutdown(app.context);
  backend::ensure_started(app.context, fast_options());
  // The print loop starts although the sync loop must wait, so the waiting is per kind of task.
  // Once this line is there, the second start has got its tasks going.
  ASSERT_TRUE(wait_for_line(app, "[PRINT_PROCESSOR] started"));
  EXPECT_EQ(count_lines(app, "[SYNC] relay sync loop started"), 0u);

  old_task.reset();  // the old round ends
  ASSERT_TRUE(wait_for_line(app, "[SYNC] relay sync loop started"));
  // Two sync tasks were waiting and the slot is now free. The pause gives the superseded one time
  // to start as well, which would make the count 2.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count_lines(app, "[SYNC] relay sync loop started"), 1u);
  EXPECT_EQ(count_lines(app, "[SYNC] relay sync loop stopped"), 0u);
}

TEST(AgentStart, ARoundThatThrowsIsLoggedAndTheLoopsGoOn) {
  TestApp app;
  FakeServices services;
  sign_in(app.context, services);
  // Atomic because the loops' threads read it while the test changes it; the resolver holds its
  // own share of it.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  // A copy of the resolver is taken before it is replaced. Calling through app.context inside the
  // new one would make it call itself.
  const platform::DirResolver real = app.context.app_data_dir;
  app.context.app_data_dir = [real, failing]() -> std::expected<std::filesystem::path, std::string> {
    // A resolver reports an ordinary failure by returning an error. Throwing bypasses that path
    // and reaches the handler around the round.
    if (*failing) throw std::runtime_error("disk on fire");
    return real();
  };
  // The directory still works during the start; it fails only once a loop is running, so it is a
  // round that throws and not the start.
  backend::ensure_started(app.context, fast_options());
  ASSERT_TRUE(wait_for_line(app, "[PRINT_PROCESSOR] started"));
  *failing = true;
  ASSERT_TRUE(wait_for_line(app, "[SYNC] round failed: disk on fire"));
  ASSERT_TRUE(wait_for_line(app, "[PRINT_PROCESSOR] round failed: disk on fire"));
  for (const auto& entry : log_lines(app))
    if (entry.message.find("round failed") != std::string::npos) {
      EXPECT_EQ(entry.level, "error");
    }
  *failing = false;
  // Counted after the failure is lifted: a larger number later means that a further sync round got
  // through to the relay.
  const size_t syncs = services.requests(Service::relay).size();
  ASSERT_TRUE(eventually([&] { return services.requests(Service::relay).size() > syncs; }));
  EXPECT_TRUE(backend::agent_flags(app.context).is_running());
}

TEST(AgentStart, OneAgentPerUserAcrossProcesses) {
  TempDir root;
  FakeServices services;
  {
    // The session is stored under the root that the child processes are given, which is how they
    // come to be signed in.
    platform::AppContext app = platform::context_in(root.path());
    sign_in(app, services);
  }
  ChildProcess first(agent_driver(root.path(), fast_driver_options()));
  ASSERT_TRUE(first.wait_for_line("[PRINT_PROCESSOR] started"));

  ChildProcess second(agent_driver(root.path(), fast_driver_options()));
  // The second process must end by itself, and its whole output is this one message: no start line
  // and no loop lines.
  EXPECT_EQ(second.wait_exit(), 3);
  const auto said = second.messages();
  EXPECT_EQ(said, (std::vector<std::string>{
                      "[AGENT] another tolvaske_admin process runs the agent for this user — not started here"}));

  // The first goes on; once it has ended, a new process can run the agent.
  const size_t syncs = services.requests(Service::relay).size();
  EXPECT_TRUE(eventually([&] { return services.requests(Service::relay).size() > syncs; }));
  // The first process must have exited before the third begins, or the third would be refused like
  // the second.
  EXPECT_EQ(first.stop(), 0);
  ChildProcess third(agent_driver(root.path(), fast_driver_options()));
  EXPECT_TRUE(third.wait_for_line("[PRINT_PROCESSOR] started"));
  EXPECT_EQ(third.stop(), 0);
}

// ---- summaries ----

TEST(AgentSummary, UiStateCountsTheStores) {
  TestApp app;
  AgentFlags flags = backend::agent_flags(app.context);
  models::AgentUiState empty = backend::ui_state(app.context, flags);
  EXPECT_EQ(empty, models::AgentUiState{});

  models::AuthState session;
  session.is_logged_in = true;
  session.business = "B";
  ASSERT_TRUE(storage::auth::write_auth_state(app.context, session));
  EXPECT_EQ(backend::ui_state(app.context, flags).scope, "B");
  // An empty location is still a location that is present. The scope falls back to the business
  // only when there is none, as in the check before.
  session.location_id = "";
  ASSERT_TRUE(storage::auth::write_auth_state(app.context, session));
  EXPECT_EQ(backend::ui_state(app.context, flags).scope, "") << "an empty location is the scope, not B";

  // The two printers differ in the last argument given for b. Both count towards the total, but
  // only one of them as operational.
  store_printer(app.context, "a", "ipp://a", std::nullopt);
  store_printer(app.context, "b", "ipp://b", std::nullopt, 0);
  auto registry = backend::printers::PrinterStore::open(app.context);
  registry.record_success("a");
  registry.record_success("a");
  registry.record_success("b");
  auto store = backend::orders::OrderStore::open(app.context);
  // Numbers the ids O0 to O5, so that no order replaces another in the store.
  int n = 0;
  for (const char* status : {"queued", "accepted", "printing", "completed", "failed", "mystery"}) {
    models::OrderRecord order;
    order.order_id = fmt::format("O{}", n++);
    order.status = status;
    store.save(order);
  }
  flags.set_synced(true);
  flags.set_paused(true);
  // Six orders give one queued and two active. completed_jobs is 3 although a single order has the
  // status "completed": it adds up the successes recorded for the printers, 2 for a and 1 for b.
  const models::AgentUiState state = backend::ui_state(app.context, flags);
  EXPECT_FALSE(state.running);
  EXPECT_TRUE(state.paused);
  EXPECT_TRUE(state.synced);
  EXPECT_EQ(state.last_synced, flags.last_synced());
  EXPECT_EQ(state.printers_total, 2u);
  EXPECT_EQ(state.operational_printers, 1u);
  EXPECT_EQ(state.queued_orders, 1u);
  EXPECT_EQ(state.active_orders, 2u);
  EXPECT_EQ(state.completed_jobs, 3u);
}

TEST(AgentSummary, AdminMetaAndMachineMeta) {
  TestApp app;
  AgentFlags flags = backend::agent_flags(app.context);
  store_printer(app.context, "a", "ipp://a", 2);
  backend::printers::PrinterStore::open(app.context).record_success("a");
  flags.set_paused(true);
  const int64_t before = models::now_millis();
  const models::AdminMeta meta = backend::build_admin_meta(app.context, flags, "L9", 7);
  EXPECT_EQ(meta.location, "L9");
  EXPECT_TRUE(meta.paused);
  EXPECT_EQ(meta.printer_count, 7u) << "the caller's count, not the store's";
  EXPECT_EQ(meta.jobs_count, 1u);
  // stoll() stops at the first character that is not a digit, so the next line checks separately
  // that the whole timestamp is digits.
  EXPECT_GE(std::stoll(meta.timestamp), before);
  EXPECT_EQ(meta.timestamp.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(meta.os, system::os_label());
  EXPECT_EQ(meta.app_version, "0.1.0");

  const auto profiles = backend::printers::PrinterStore::open(app.context).all();
  // One value per profile, in the form to_value() gives; the priority is the 2 passed to
  // store_printer() above.
  const auto values = backend::machine_meta(profiles);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0], models::to_value(profiles[0]));
  EXPECT_EQ(values[0]["config"]["priority"], 2);
}

}  // namespace
}  // namespace tolvaske
