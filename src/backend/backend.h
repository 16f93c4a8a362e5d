// The print agent's spine: the shared switches, the in-memory agent log,
// start and stop of the two long-running tasks (relay sync loop and print
// worker), and the summaries that leave the agent (dashboard state, agent
// summary, machine meta).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ipp/ipp.h"
#include "models.h"
#include "platform/app_context.h"
#include "server/settings.h"

namespace tolvaske::backend {

// Pauses and bounds of the agent's tasks. The defaults are the real ones;
// tests shorten them.
struct Options {
  std::chrono::milliseconds sync_pause{7'000};     // after each relay sync round
  std::chrono::milliseconds worker_pause{5'000};   // after each print worker round
  std::chrono::milliseconds job_poll{3'000};       // between job-state queries
  std::chrono::milliseconds job_deadline{330'000}; // following one job
  server::Options server;                          // service requests
  ipp::Limits ipp;                                 // printer exchanges
};

// What the print worker remembers of orders for the life of the process,
// beside the order store (see backend/processor.cpp), under its own mutex.
struct WorkerMemory {
  struct Backoff {
    uint32_t errors = 0;                             // acceptance errors in a row
    std::chrono::steady_clock::time_point retry_at;  // not taken again before
  };
  std::mutex mutex;
  std::set<std::string> held;                          // state could not be saved: left alone
  std::map<std::string, std::string> unsaved_finals;   // final report taken, not recorded
  std::map<std::string, Backoff> accept_backoff;       // acceptance ended in an error
};

// The one set of agent switches of a process (tests make one per context).
// Besides the three flags it holds what keeps the two tasks unique and the
// print worker's memory of orders.
struct FlagsInner {
  std::atomic<bool> running{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> synced{false};
  std::mutex last_synced_mutex;
  std::optional<int64_t> last_synced;  // guarded by last_synced_mutex

  // Task bookkeeping, under wake_mutex: every start begins a new
  // generation; a task ends when the running flag is clear or its generation
  // is no longer current. A new task of a kind begins its loop only once the
  // old one of that kind has left (sync_task / worker_task clear again).
  std::atomic<uint64_t> generation{0};
  std::mutex wake_mutex;
  std::condition_variable wake;  // notified on every start, stop and task exit
  bool sync_task = false;
  bool worker_task = false;
  Options options;  // set by each start

  WorkerMemory worker;
};

// A cheap handle; copies share one FlagsInner.
class AgentFlags {
 public:
  explicit AgentFlags(std::shared_ptr<FlagsInner> inner);
  bool is_running() const;
  bool is_paused() const;
  bool is_synced() const;
  void set_paused(bool paused) const;
  // true also stamps last_synced with now; false leaves last_synced alone.
  void set_synced(bool synced) const;
  std::optional<int64_t> last_synced() const;
  // Clears running, paused and synced, in that order.
  void stop() const;
  // The options of the latest start.
  Options options() const;
  const std::shared_ptr<FlagsInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<FlagsInner> inner_;
};

// Start-up: creates the context's one FlagsInner (all flags false, no
// last-sync time). Called once, before any command or task can run.
void register_agent_flags(platform::AppContext& app);
// The registered switches; a context without them is a programming error of
// the shell and stops the process.
AgentFlags agent_flags(const platform::AppContext& app);

// Appends one entry to the agent log (the newest 400 are kept) and emits it
// as "agent-log" after the buffer's lock is released. Control characters in
// `message` are escaped and a very long message is cut, so text from outside
// cannot forge lines or flood the page.
void log(const platform::AppContext& app, std::string_view level, std::string_view message);
// An order id (or another outside name) as a log line shows it: cut after
// 200 characters, with "…", so that a long one never pushes the rest of
// the line (the reason) past the cut of a long message.
std::string log_id(std::string_view id);
// A copy of the agent log, oldest first.
std::vector<models::AgentLogEntry> recent_logs();

// Starts the relay sync loop and the print worker when the agent is not
// running. Only one process per user runs the agent: a process that finds
// the agent lock held by another logs a warning and leaves running false.
void ensure_started(const platform::AppContext& app, const Options& options = {});
// Stops the agent when it runs; the tasks end at their next round.
void shutdown(const platform::AppContext& app);

enum class TaskKind { sync, worker };

// Held by a task for as long as it runs its loop. Taking it waits until the
// previous task of the kind has left; a task whose start has meanwhile been
// stopped or superseded does not enter and ends without a word.
class TaskSlot {
 public:
  TaskSlot(AgentFlags flags, TaskKind kind, uint64_t generation);
  ~TaskSlot();
  TaskSlot(const TaskSlot&) = delete;
  TaskSlot& operator=(const TaskSlot&) = delete;
  bool entered() const { return entered_; }

 private:
  AgentFlags flags_;
  TaskKind kind_;
  bool entered_ = false;
};

// Runs one round of a task: an exception is logged at level "error" as
// "{tag} round failed: {what}" and goes no further, so the task goes on.
void run_round(const platform::AppContext& app, std::string_view tag, const std::function<void()>& round);

// True while the agent runs and `generation` is the latest start.
bool is_current(const AgentFlags& flags, uint64_t generation);
// Sleeps up to `pause`, waking early when the agent is stopped or restarted.
// True when the task of `generation` should go on.
bool pause_task(const AgentFlags& flags, uint64_t generation, std::chrono::milliseconds pause);

models::AgentUiState ui_state(const platform::AppContext& app, const AgentFlags& flags);
models::AdminMeta build_admin_meta(const platform::AppContext& app, const AgentFlags& flags,
                                   std::string location, uint64_t printer_count);
models::Json machine_meta_value(const models::PrinterProfile& profile);
std::vector<models::Json> machine_meta(const std::vector<models::PrinterProfile>& profiles);

}  // namespace tolvaske::backend
