#include "backend/tasks.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <unistd.h>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "backend/log.h"
#include "storage/agent_dir.h"

namespace tolvaske::backend {

namespace log_level = models::log_level;

namespace fs = std::filesystem;

namespace {

// What keeps the two tasks unique, one per context, under `mutex`.
struct TaskBoard {
  std::atomic<uint64_t> generation{0};
  std::mutex mutex;
  std::condition_variable wake;  // notified on every start, stop and task exit
  bool sync_task = false;
  bool worker_task = false;
  size_t beside = 0;  // works running beside the rounds
  Options options;    // set by each start
};

TaskBoard& task_board(const platform::AppContext& app) { return app.shared->get_or_make<TaskBoard>(); }

bool& task_flag(TaskBoard& board, TaskKind kind) {
  return kind == TaskKind::sync ? board.sync_task : board.worker_task;
}

// One agent per user: an flock on "agent.lock" in the agent data directory,
// taken by the first start and held for the life of the process. Locks are
// kept per directory, so tests may run several agents on separate data.
bool hold_agent_lock(const platform::AppContext& app) {
  static auto* mutex = new std::mutex;
  static auto* held = new std::map<std::string, int>;
  auto dir = storage::agent_data_dir(app);
  if (!dir) return true;  // nowhere to coordinate: the stores fall back to tmp as well
  const fs::path path = *dir / "agent.lock";
  std::lock_guard lock(*mutex);
  if (held->contains(path.string())) return true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  (*held)[path.string()] = fd;
  return true;
}

void wake_tasks(TaskBoard& board) {
  { std::lock_guard lock(board.mutex); }
  board.wake.notify_all();
}

}  // namespace

void start_tasks(const platform::AppContext& app, const Options& options, const TaskBodies& bodies) {
  AgentFlags flags = agent_flags(app);
  FlagsInner& inner = *flags.inner();
  if (inner.running.exchange(true)) return;
  if (!hold_agent_lock(app)) {
    inner.running.store(false);
    log(app, log_level::kWarn,
        "[AGENT] another tolvaske_admin process runs the agent for this user — not started here");
    return;
  }
  inner.paused.store(false);
  TaskBoard& board = task_board(app);
  uint64_t generation;
  {
    std::lock_guard lock(board.mutex);
    board.options = options;
    generation = ++board.generation;
  }
  board.wake.notify_all();
  try {
    std::thread([app, flags, generation, body = bodies.sync] { body(app, flags, generation); }).detach();
    std::thread([app, flags, generation, body = bodies.worker] { body(app, flags, generation); }).detach();
  } catch (const std::exception& error) {
    // No thread to be had: the agent cannot run; say so rather than crash the caller.
    flags.stop();
    wake_tasks(board);
    log(app, log_level::kError, fmt::format("[AGENT] could not start: {}", error.what()));
    return;
  }
  log(app, log_level::kOk, "[AGENT] started — relay sync + print worker online");
}

void stop_tasks(const platform::AppContext& app) {
  AgentFlags flags = agent_flags(app);
  FlagsInner& inner = *flags.inner();
  // One exchange decides which of two racing stops logs the line; running is
  // not stored again, so a start racing with this stop stays started.
  if (!inner.running.exchange(false)) return;
  inner.paused.store(false);
  inner.synced.store(false);
  wake_tasks(task_board(app));
  log(app, log_level::kWarn, "[AGENT] stopped");
}

Options started_options(const platform::AppContext& app) {
  TaskBoard& board = task_board(app);
  std::lock_guard lock(board.mutex);
  return board.options;
}

bool tasks_left(const platform::AppContext& app) {
  TaskBoard& board = task_board(app);
  std::lock_guard lock(board.mutex);
  return !board.sync_task && !board.worker_task;
}

void wait_until_tasks_left(const platform::AppContext& app) {
  TaskBoard& board = task_board(app);
  std::unique_lock lock(board.mutex);
  board.wake.wait(lock, [&] { return !board.sync_task && !board.worker_task; });
}

namespace {

// An exception is logged as "{what} failed: {error}" and goes no further.
void run_logged(const platform::AppContext& app, std::string_view what, const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    log(app, log_level::kError, fmt::format("{} failed: {}", what, error.what()));
  } catch (...) {
    log(app, log_level::kError, fmt::format("{} failed: unknown error", what));
  }
}

}  // namespace

void run_beside(const platform::AppContext& app, std::string_view what, std::function<void()> work) {
  TaskBoard& board = task_board(app);
  {
    std::lock_guard lock(board.mutex);
    ++board.beside;
  }
  const auto done = [app] {
    TaskBoard& b = task_board(app);
    {
      std::lock_guard lock(b.mutex);
      --b.beside;
    }
    b.wake.notify_all();
  };
  auto body = [app, what = std::string(what), work, done] {
    run_logged(app, what, work);
    done();
  };
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
    body();
  }
}

bool work_beside_left(const platform::AppContext& app) {
  TaskBoard& board = task_board(app);
  std::lock_guard lock(board.mutex);
  return board.beside == 0;
}

void run_round(const platform::AppContext& app, std::string_view tag, const std::function<void()>& round) {
  run_logged(app, fmt::format("{} round", tag), round);
  // A round reads whole store files and answers; the agent then rests for
  // seconds. Hand what the round freed back to the system rather than keep
  // it resident until the next round.
  ::malloc_trim(0);
}

bool is_current(const platform::AppContext& app, uint64_t generation) {
  return agent_flags(app).is_running() && task_board(app).generation.load() == generation;
}

TaskSlot::TaskSlot(platform::AppContext app, TaskKind kind, uint64_t generation) : app_(std::move(app)), kind_(kind) {
  TaskBoard& board = task_board(app_);
  std::unique_lock lock(board.mutex);
  board.wake.wait(lock, [&] { return !task_flag(board, kind_) || !is_current(app_, generation); });
  if (!is_current(app_, generation)) return;
  task_flag(board, kind_) = true;
  entered_ = true;
}

TaskSlot::~TaskSlot() {
  if (!entered_) return;
  TaskBoard& board = task_board(app_);
  {
    std::lock_guard lock(board.mutex);
    task_flag(board, kind_) = false;
  }
  board.wake.notify_all();
}

bool pause_task(const platform::AppContext& app, uint64_t generation, std::chrono::milliseconds pause) {
  TaskBoard& board = task_board(app);
  std::unique_lock lock(board.mutex);
  board.wake.wait_for(lock, pause, [&] { return !is_current(app, generation); });
  return is_current(app, generation);
}

}  // namespace tolvaske::backend
