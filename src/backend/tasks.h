// The agent's two long-running tasks (the relay sync loop and the print
// worker): their start and stop, what a task body uses to run its rounds,
// and the work that runs beside them.
// The bodies are handed in, so the loops depend on this module and not the
// other way round.
//
// Every start begins a new generation; a task ends when the agent is stopped
// or its generation is no longer the latest. A new task of a kind begins its
// loop only once the old one of that kind has left, so a quick stop and start
// never leaves two of either running.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "backend/flags.h"
#include "backend/options.h"
#include "platform/app_context.h"

namespace tolvaske::backend {

enum class TaskKind { sync, worker };

// A task body; returns once the agent is stopped or restarted.
using TaskBody = std::function<void(const platform::AppContext& app, const AgentFlags& flags, uint64_t generation)>;

struct TaskBodies {
  TaskBody sync;
  TaskBody worker;
};

// Starts both bodies, each on a thread of its own, when the agent is not
// running. Only one process per user runs the agent: a process that finds
// the agent lock held by another logs a warning and leaves running false.
void start_tasks(const platform::AppContext& app, const Options& options, const TaskBodies& bodies);
// Stops the agent when it runs; the tasks end at their next round.
void stop_tasks(const platform::AppContext& app);

// The options of the latest start.
Options started_options(const platform::AppContext& app);
// True when no task is in its loop (a stopped agent's tasks leave at the end
// of their round).
bool tasks_left(const platform::AppContext& app);
// Waits until tasks_left holds.
void wait_until_tasks_left(const platform::AppContext& app);

// Held by a task for as long as it runs its loop. Taking it waits until the
// previous task of the kind has left; a task whose start has meanwhile been
// stopped or superseded does not enter and ends without a word.
class TaskSlot {
 public:
  TaskSlot(platform::AppContext app, TaskKind kind, uint64_t generation);
  ~TaskSlot();
  TaskSlot(const TaskSlot&) = delete;
  TaskSlot& operator=(const TaskSlot&) = delete;
  bool entered() const { return entered_; }

 private:
  platform::AppContext app_;
  TaskKind kind_;
  bool entered_ = false;
};

// Runs `work` on a thread of its own, beside the tasks' rounds: requests to
// printers that no round may wait on. It may outlive a stop of the agent.
// Where no thread can be had it runs on the caller's. An exception from it
// is logged at level "error" as "{what} failed: {error}".
void run_beside(const platform::AppContext& app, std::string_view what, std::function<void()> work);
// True when no work runs beside the rounds.
bool work_beside_left(const platform::AppContext& app);

// Runs one round of a task: an exception is logged at level "error" as
// "{tag} round failed: {what}" and goes no further, so the task goes on.
void run_round(const platform::AppContext& app, std::string_view tag, const std::function<void()>& round);

// True while the agent runs and `generation` is the latest start.
bool is_current(const platform::AppContext& app, uint64_t generation);
// Sleeps up to `pause`, waking early when the agent is stopped or restarted.
// True when the task of `generation` should go on.
bool pause_task(const platform::AppContext& app, uint64_t generation, std::chrono::milliseconds pause);

}  // namespace tolvaske::backend
