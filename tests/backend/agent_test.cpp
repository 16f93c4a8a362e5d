// Start and stop of the agent: its two tasks, a quick restart, the one
// agent per user.
#include "backend/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_support.h"
#include "backend/flags.h"
#include "backend/tasks.h"

namespace tolvaske {
namespace {

using namespace testing_support;
using backend::AgentFlags;
using nlohmann::json;

// The flags are set up before the start so that each one shows a different rule: a start clears
// paused and leaves synced, while a stop clears running, paused and synced but keeps the last sync
// time.
TEST(AgentStart, StartsOnceClearsPauseAndStopsOnce) {
  TestApp app;
  AgentFlags flags = backend::agent_flags(app.context);
  flags.set_synced(true);
  // Taken before the start so the check after shutdown can tell that the time survived although
  // the synced flag did not.
  const auto synced_at = flags.last_synced();
  flags.set_paused(true);  // set while stopped: the start clears it

  backend::ensure_started(app.context, fast_options());
  EXPECT_TRUE(flags.is_running());
  EXPECT_FALSE(flags.is_paused());
  EXPECT_TRUE(flags.is_synced()) << "a start leaves the synced flag alone";
  const auto lines = log_lines(app);
  // The first entry of level "ok" must be the agent's own start line, so an earlier "ok" line from
  // elsewhere would fail the message check below.
  const auto start = std::find_if(lines.begin(), lines.end(), [](const auto& e) { return e.level == "ok"; });
  ASSERT_NE(start, lines.end());
  EXPECT_EQ(start->message, "[AGENT] started — relay sync + print worker online");
  // The two loops log from their own tasks, so these lines may come after ensure_started has
  // returned and have to be waited for.
  ASSERT_TRUE(wait_for_line(app, "[SYNC] relay sync loop started"));
  ASSERT_TRUE(wait_for_line(app, "[PRINT_PROCESSOR] started"));

  // Running: another start does nothing, and keeps the paused flag.
  flags.set_paused(true);
  backend::ensure_started(app.context, fast_options());
  EXPECT_TRUE(flags.is_paused());
  EXPECT_EQ(count_lines(app, "[AGENT] started"), 1u);

  backend::shutdown(app.context);
  EXPECT_FALSE(flags.is_running() || flags.is_paused() || flags.is_synced());
  EXPECT_EQ(flags.last_synced(), synced_at);
  const auto after = log_lines(app);
  const auto stop =
      std::find_if(after.begin(), after.end(), [](const auto& e) { return e.message == "[AGENT] stopped"; });
  ASSERT_NE(stop, after.end());
  EXPECT_EQ(stop->level, "warn");
  // Shutdown can return while the tasks are still winding down. Without this wait the counts of
  // "stopped" lines below could be read too early.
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
    // Threads spin on this flag until all eight exist. Without it the first could finish its call
    // before the last was created, and nothing would race.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        call();
      });
    go = true;
    // The threads hold references to go and call, so they must be joined before the lambda
    // returns.
    for (auto& t : threads) t.join();
  };
  constexpr size_t kAttempts = 40;
  for (size_t attempt = 0; attempt < kAttempts; ++attempt) {
    race([&] { backend::ensure_started(app.context, fast_options()); });
    race([&] { backend::shutdown(app.context); });
    // Each attempt has to begin with no task left from the one before.
    ASSERT_TRUE(eventually([&] { return tasks_left(app.context); }));
  }
  // Eight callers in each of 40 attempts make 320 start calls, yet only 40 may log a start; the
  // same holds for the stops.
  EXPECT_EQ(count_lines(app, "[AGENT] started"), kAttempts);
  EXPECT_EQ(count_lines(app, "[AGENT] stopped"), kAttempts);
  // Every loop that started has stopped, and none started twice per start.
  EXPECT_EQ(count_lines(app, "[SYNC] relay sync loop started"), count_lines(app, "[SYNC] relay sync loop stopped"));
  // An upper bound, not an equality: a stop that follows closely may supersede a task before it
  // logs its start.
  EXPECT_LE(count_lines(app, "[SYNC] relay sync loop started"), kAttempts);
  EXPECT_EQ(count_lines(app, "[PRINT_PROCESSOR] started"), count_lines(app, "[PRINT_PROCESSOR] stopped"));
  EXPECT_LE(count_lines(app, "[PRINT_PROCESSOR] started"), kAttempts);
}

TEST(AgentStart, AQuickRestartWaitsForTheRoundUnderWay) {
  TestApp app;
  FakeServices services;
  sign_in(app.context, services);
  backend::Options options = fast_options();
  // With a pause this long no loop reaches a second round during the test, so two relay requests
  // mean one from each start.
  options.sync_pause = 60s;  // one round per start
  // The hold must be in place before the start, or the first round could slip through.
  services.hold(Service::relay, "POST", "/machine_order_sync");

  backend::ensure_started(app.context, options);
  ASSERT_TRUE(eventually([&] { return services.in_flight(Service::relay, "POST", "/machine_order_sync") == 1; }));
  // Stop and start again while the first round waits for the relay.
  backend::shutdown(app.context);
  backend::ensure_started(app.context, options);
  // A line that must not appear cannot be waited for, so a loop that began too early gets 300 ms
  // to show itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_lines(app, "[SYNC] relay sync loop started"), 1u) << "the new loop began beside the old one";

  services.release(Service::relay, "POST", "/machine_order_sync");
  ASSERT_TRUE(eventually([&] { return services.requests(Service::relay).size() == 2; }));
  // The peak count also catches a brief overlap that the log order might not show.
  EXPECT_EQ(services.most_in_flight(Service::relay, "POST", "/machine_order_sync"), 1);
  const auto sync_lines = lines_tagged(app, "[SYNC] relay sync loop");
  EXPECT_EQ(sync_lines, (std::vector<std::string>{"[SYNC] relay sync loop started", "[SYNC] relay sync loop stopped",
                                                  "[SYNC] relay sync loop started"}));
  // The difference is checked because the first worker may or may not have logged before it was
  // stopped; either way one is left running.
  EXPECT_EQ(count_lines(app, "[PRINT_PROCESSOR] started") - count_lines(app, "[PRINT_PROCESSOR] stopped"), 1u);
}

TEST(AgentStart, ATaskSupersededWhileWaitingNeverStarts) {
  TestApp app;
  // An old sync task still in its round, its agent stopped.
  std::promise<void> round_ends;
  // A shared_future can be copied; a plain future would make the closure move-only, and it is
  // copied into the task set below.
  const std::shared_future<void> ended = round_ends.get_future().share();
  const auto entered = std::make_shared<std::atomic<bool>>(false);
  const backend::TaskBody old_sync = [ended, entered](const platform::AppContext& context, const AgentFlags&,
                                                      uint64_t generation) {
    // The slot lives until the body returns, so waiting on the future below keeps the sync slot
    // taken.
    backend::TaskSlot slot(context, backend::TaskKind::sync, generation);
    *entered = slot.entered();
    ended.wait();
  };
  backend::start_tasks(app.context, fast_options(), {.sync = old_sync, .worker = [](auto&&...) {}});
  // The old task must hold the slot before the stop, or it could be superseded on entry and block
  // nobody.
  ASSERT_TRUE(eventually([&] { return entered->load(); }));
  backend::stop_tasks(app.context);

  // Two quick starts; the first one's tasks are superseded by the second.
  backend::ensure_started(app.context, fast_options());
  backend::shutdown(app.context);
  backend::ensure_started(app.context, fast_options());
  // The worker's slot is free, so its line can appear while the sync tasks still wait.
  ASSERT_TRUE(wait_for_line(app, "[PRINT_PROCESSOR] started"));
  EXPECT_EQ(count_lines(app, "[SYNC] relay sync loop started"), 0u);

  round_ends.set_value();  // the old round ends
  ASSERT_TRUE(wait_for_line(app, "[SYNC] relay sync loop started"));
  // Time for the superseded sync task to log a start wrongly, now that the slot has been freed.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count_lines(app, "[SYNC] relay sync loop started"), 1u);
  EXPECT_EQ(count_lines(app, "[SYNC] relay sync loop stopped"), 0u);
}

TEST(AgentStart, ARoundThatThrowsIsLoggedAndTheLoopsGoOn) {
  TestApp app;
  FakeServices services;
  sign_in(app.context, services);
  auto failing = std::make_shared<std::atomic<bool>>(false);
  // The original resolver is copied first, since the replacement calls it and would otherwise call
  // itself.
  const platform::DirResolver real = app.context.app_data_dir;
  app.context.app_data_dir = [real, failing]() -> std::expected<std::filesystem::path, std::string> {
    // Thrown rather than returned as an error value, so that it tests how the loops handle
    // exceptions.
    if (*failing) throw std::runtime_error("disk on fire");
    return real();
  };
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
  // Counted after the failure is switched off, so a higher count shows that sync rounds reach the
  // relay again.
  const size_t syncs = services.requests(Service::relay).size();
  ASSERT_TRUE(eventually([&] { return services.requests(Service::relay).size() > syncs; }));
  EXPECT_TRUE(backend::agent_flags(app.context).is_running());
}

TEST(AgentStart, OneAgentPerUserAcrossProcesses) {
  TempDir root;
  FakeServices services;
  {
    platform::AppContext app = platform::context_in(root.path());
    sign_in(app, services);
  }
  ChildProcess first(agent_driver(root.path(), fast_driver_options()));
  // The first process must be running the agent before the second starts, or the second might win.
  ASSERT_TRUE(first.wait_for_line("[PRINT_PROCESSOR] started"));

  ChildProcess second(agent_driver(root.path(), fast_driver_options()));
  EXPECT_EQ(second.wait_exit(), 3);
  const auto said = second.messages();
  // The whole message list is compared, so a start line from the second process would fail too.
  EXPECT_EQ(said, (std::vector<std::string>{
                      "[AGENT] another tolvaske_admin process runs the agent for this user — not started here"}));

  // The first goes on; once it has ended, a new process can run the agent.
  const size_t syncs = services.requests(Service::relay).size();
  EXPECT_TRUE(eventually([&] { return services.requests(Service::relay).size() > syncs; }));
  // The first process must have exited before the third starts, or the third would be turned away
  // like the second.
  EXPECT_EQ(first.stop(), 0);
  ChildProcess third(agent_driver(root.path(), fast_driver_options()));
  EXPECT_TRUE(third.wait_for_line("[PRINT_PROCESSOR] started"));
  EXPECT_EQ(third.stop(), 0);
}

}  // namespace
}  // namespace tolvaske
