#include "backend/backend.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <malloc.h>
#include <map>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "backend/orders.h"
#include "backend/printers.h"
#include "backend/processor.h"
#include "backend/sync.h"
#include "clock.h"
#include "host_setup.h"
#include "record_json.h"
#include "storage/agent_dir.h"
#include "storage/auth.h"
#include "utf8.h"

namespace tolvaske::backend {

namespace fs = std::filesystem;

// ---- switches ----

AgentFlags::AgentFlags(std::shared_ptr<FlagsInner> inner) : inner_(std::move(inner)) {}

bool AgentFlags::is_running() const { return inner_->running.load(); }
bool AgentFlags::is_paused() const { return inner_->paused.load(); }
bool AgentFlags::is_synced() const { return inner_->synced.load(); }
void AgentFlags::set_paused(bool paused) const { inner_->paused.exchange(paused); }

void AgentFlags::set_synced(bool synced) const {
  inner_->synced.store(synced);
  if (!synced) return;
  std::lock_guard lock(inner_->last_synced_mutex);
  inner_->last_synced = models::now_millis();
}

std::optional<int64_t> AgentFlags::last_synced() const {
  std::lock_guard lock(inner_->last_synced_mutex);
  return inner_->last_synced;
}

void AgentFlags::stop() const {
  inner_->running.store(false);
  inner_->paused.store(false);
  inner_->synced.store(false);
}

Options AgentFlags::options() const {
  std::lock_guard lock(inner_->wake_mutex);
  return inner_->options;
}

void register_agent_flags(platform::AppContext& app) { app.agent_flags = std::make_shared<FlagsInner>(); }

AgentFlags agent_flags(const platform::AppContext& app) {
  if (!app.agent_flags) {
    std::fputs("tolvaske_admin: the shell's shared state AgentFlags is missing\n", stderr);
    std::abort();
  }
  return AgentFlags(app.agent_flags);
}

// ---- the agent log ----

namespace {

constexpr size_t kLogCapacity = 400;
constexpr size_t kMaxMessageBytes = 4096;

struct LogBuffer {
  std::mutex mutex;
  std::deque<models::AgentLogEntry> entries;
};

// Never destroyed: tasks may still log while the process exits.
LogBuffer& log_buffer() {
  static auto* buffer = new LogBuffer;
  return *buffer;
}

// Control characters escaped (a line feed as "\n", others as "\xNN"), the
// text made valid UTF-8 and cut at a code point boundary.
std::string printable(std::string_view message) {
  std::string valid = utf8::to_valid(message);
  std::string out;
  out.reserve(valid.size());
  for (size_t at = 0; at < valid.size();) {
    auto cp = utf8::next_code_point(valid, at);
    char32_t c = cp ? cp->first : U'\uFFFD';
    size_t len = cp ? cp->second : 1;
    std::string piece;
    if (c == U'\n') piece = "\\n";
    else if (c == U'\r') piece = "\\r";
    else if (c == U'\t') piece = "\\t";
    else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) piece = fmt::format("\\x{:02x}", static_cast<uint32_t>(c));
    else piece.assign(valid, at, len);
    if (out.size() + piece.size() > kMaxMessageBytes) {
      out += "…";
      break;
    }
    out += piece;
    at += len;
  }
  return out;
}

}  // namespace

std::string log_id(std::string_view id) {
  constexpr size_t kShownCharacters = 200;
  size_t at = 0;
  for (size_t shown = 0; at < id.size(); ++shown) {
    if (shown == kShownCharacters) return std::string(id.substr(0, at)) + "…";
    const auto point = utf8::next_code_point(id, at);
    at += point ? point->second : 1;  // a stray byte counts as one character
  }
  return std::string(id);
}

void log(const platform::AppContext& app, std::string_view level, std::string_view message) {
  models::AgentLogEntry entry = models::AgentLogEntry::make(std::string(level), printable(message));
  {
    LogBuffer& buffer = log_buffer();
    std::lock_guard lock(buffer.mutex);
    buffer.entries.push_back(entry);
    while (buffer.entries.size() > kLogCapacity) buffer.entries.pop_front();
  }
  if (!app.emit) return;
  try {
    app.emit("agent-log", models::to_compact_text(entry));
  } catch (...) {
    // A failed emit is dropped.
  }
}

std::vector<models::AgentLogEntry> recent_logs() {
  LogBuffer& buffer = log_buffer();
  std::lock_guard lock(buffer.mutex);
  return {buffer.entries.begin(), buffer.entries.end()};
}

// ---- start and stop ----

namespace {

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

void wake_tasks(FlagsInner& inner) {
  { std::lock_guard lock(inner.wake_mutex); }
  inner.wake.notify_all();
}

}  // namespace

void ensure_started(const platform::AppContext& app, const Options& options) {
  AgentFlags flags = agent_flags(app);
  FlagsInner& inner = *flags.inner();
  if (inner.running.exchange(true)) return;
  if (!hold_agent_lock(app)) {
    inner.running.store(false);
    log(app, "warn", "[AGENT] another tolvaske_admin process runs the agent for this user — not started here");
    return;
  }
  inner.paused.store(false);
  uint64_t generation;
  {
    std::lock_guard lock(inner.wake_mutex);
    inner.options = options;
    generation = ++inner.generation;
  }
  inner.wake.notify_all();
  try {
    std::thread([app, flags, generation] { sync::run_loop(app, flags, generation); }).detach();
    std::thread([app, flags, generation] { processor::run_loop(app, flags, generation); }).detach();
  } catch (const std::exception& error) {
    // No thread to be had: the agent cannot run; say so rather than crash the caller.
    flags.stop();
    wake_tasks(inner);
    log(app, "error", fmt::format("[AGENT] could not start: {}", error.what()));
    return;
  }
  log(app, "ok", "[AGENT] started — relay sync + print worker online");
}

void shutdown(const platform::AppContext& app) {
  AgentFlags flags = agent_flags(app);
  FlagsInner& inner = *flags.inner();
  // One exchange decides which of two racing stops logs the line; running is
  // not stored again, so a start racing with this stop stays started.
  if (!inner.running.exchange(false)) return;
  inner.paused.store(false);
  inner.synced.store(false);
  wake_tasks(inner);
  log(app, "warn", "[AGENT] stopped");
}

void run_round(const platform::AppContext& app, std::string_view tag, const std::function<void()>& round) {
  try {
    round();
  } catch (const std::exception& error) {
    log(app, "error", fmt::format("{} round failed: {}", tag, error.what()));
  } catch (...) {
    log(app, "error", fmt::format("{} round failed: unknown error", tag));
  }
  // A round reads whole store files and answers; the agent then rests for
  // seconds. Hand what the round freed back to the system rather than keep
  // it resident until the next round.
  ::malloc_trim(0);
}

bool is_current(const AgentFlags& flags, uint64_t generation) {
  const FlagsInner& inner = *flags.inner();
  return inner.running.load() && inner.generation.load() == generation;
}

namespace {

bool& task_flag(FlagsInner& inner, TaskKind kind) {
  return kind == TaskKind::sync ? inner.sync_task : inner.worker_task;
}

}  // namespace

TaskSlot::TaskSlot(AgentFlags flags, TaskKind kind, uint64_t generation)
    : flags_(std::move(flags)), kind_(kind) {
  FlagsInner& inner = *flags_.inner();
  std::unique_lock lock(inner.wake_mutex);
  inner.wake.wait(lock, [&] { return !task_flag(inner, kind_) || !is_current(flags_, generation); });
  if (!is_current(flags_, generation)) return;
  task_flag(inner, kind_) = true;
  entered_ = true;
}

TaskSlot::~TaskSlot() {
  if (!entered_) return;
  FlagsInner& inner = *flags_.inner();
  {
    std::lock_guard lock(inner.wake_mutex);
    task_flag(inner, kind_) = false;
  }
  inner.wake.notify_all();
}

bool pause_task(const AgentFlags& flags, uint64_t generation, std::chrono::milliseconds pause) {
  FlagsInner& inner = *flags.inner();
  std::unique_lock lock(inner.wake_mutex);
  inner.wake.wait_for(lock, pause, [&] { return !is_current(flags, generation); });
  return is_current(flags, generation);
}

// ---- summaries ----

models::AgentUiState ui_state(const platform::AppContext& app, const AgentFlags& flags) {
  models::AuthState session = storage::auth::read_auth_state(app);
  std::vector<models::PrinterProfile> profiles = printers::PrinterStore::open(app).all();
  // Both counts are of unfinished orders: the finished history is not decoded.
  std::vector<models::OrderRecord> orders = orders::OrderStore::open(app).list_active();

  models::AgentUiState state;
  state.running = flags.is_running();
  state.paused = flags.is_paused();
  state.synced = flags.is_synced();
  state.last_synced = flags.last_synced();
  state.scope = storage::auth::session_scope(session).value_or("");
  state.printers_total = profiles.size();
  for (const auto& p : profiles) {
    if (p.operational) ++state.operational_printers;
    state.completed_jobs += p.successful_jobs;
  }
  for (const auto& o : orders) {
    if (o.status == "queued") ++state.queued_orders;
    if (o.status == "accepted" || o.status == "printing") ++state.active_orders;
  }
  return state;
}

models::AdminMeta build_admin_meta(const platform::AppContext& app, const AgentFlags& flags,
                                   std::string location, uint64_t printer_count) {
  models::AdminMeta meta;
  meta.paused = flags.is_paused();
  for (const auto& p : printers::PrinterStore::open(app).all()) meta.jobs_count += p.successful_jobs;
  meta.location = std::move(location);
  meta.printer_count = printer_count;
  meta.timestamp = std::to_string(models::now_millis());
  meta.os = system::os_label();
  meta.app_version = TOLVASKE_VERSION;
  return meta;
}

models::Json machine_meta_value(const models::PrinterProfile& profile) {
  try {
    return models::to_value(profile);
  } catch (...) {
    return nullptr;
  }
}

std::vector<models::Json> machine_meta(const std::vector<models::PrinterProfile>& profiles) {
  std::vector<models::Json> out;
  out.reserve(profiles.size());
  for (const auto& p : profiles) out.push_back(machine_meta_value(p));
  return out;
}

}  // namespace tolvaske::backend
