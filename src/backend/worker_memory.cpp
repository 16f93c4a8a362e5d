#include "backend/worker_memory.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "backend/log.h"
#include "platform/shared_state.h"

namespace tolvaske::backend::processor {

namespace log_level = models::log_level;
using models::is_workable;
using models::OrderRecord;
using models::reports_closed;
using Clock = std::chrono::steady_clock;

namespace {

struct Backoff {
  uint32_t errors = 0;      // in a row
  Clock::time_point until;  // not tried again before

  bool waits(Clock::time_point now) const { return errors > 0 && now < until; }
};

// The longest back-off, in worker pauses.
constexpr uint32_t kMaxBackoffPauses = 12;
// While the central service is away, how often in a row the oldest order
// may fail before the next one is tried in its place.
constexpr uint32_t kAwayTriesBeforeNext = 6;

// One pause, then twice as long after each further error, up to the cap.
void grow(Backoff& backoff, std::chrono::milliseconds pause) {
  ++backoff.errors;
  const uint32_t doublings = std::min<uint32_t>(backoff.errors - 1, 4);  // 1, 2, 4, 8, then the cap
  backoff.until = Clock::now() + pause * std::min(1u << doublings, kMaxBackoffPauses);
}

struct Lookup {
  Clock::time_point since;  // the first lookup that could not rule a send out
  Backoff backoff;
};

// What the worker remembers of orders for the life of the process, beside
// the order store, one per context, under its own mutex.
struct WorkerMemory {
  std::mutex mutex;
  std::map<std::string, Retry> held;                  // change not saved: left alone until it is
  std::map<std::string, std::string> unsaved_finals;  // final report taken, not recorded
  std::map<std::string, Backoff> accept_backoff;      // an order's own acceptance errors
  Backoff away;                                       // the central service away: every queued order waits
  std::string last_accept_failed;                     // "" once the service answers
  uint32_t accept_fail_streak = 0;                    // how often in a row that order failed
  std::map<std::string, Lookup> lookups;              // earlier send not ruled out
};

WorkerMemory& memory(const platform::AppContext& app) { return app.shared->get_or_make<WorkerMemory>(); }

}  // namespace

// ---- changes that could not be saved ----

bool is_held(const platform::AppContext& app, const std::string& order_id) {
  WorkerMemory& m = memory(app);
  std::lock_guard lock(m.mutex);
  return m.held.contains(order_id);
}

std::string hold_unsaved(const platform::AppContext& app, const std::string& order_id, const std::string& why,
                         Retry retry) {
  WorkerMemory& m = memory(app);
  bool first = false;
  {
    std::lock_guard lock(m.mutex);
    first = m.held.emplace(order_id, std::move(retry)).second;
    m.accept_backoff.erase(order_id);
  }
  if (first)
    log(app, log_level::kError,
        fmt::format("[PRINT_PROCESSOR] order store cannot be written: {} — {} is left as it is until its change can "
                    "be saved",
                    why, log_id(order_id)));
  return fmt::format("order store cannot be written: {}", why);
}

void retry_held(const platform::AppContext& app) {
  WorkerMemory& m = memory(app);
  std::vector<std::pair<std::string, Retry>> held;
  {
    std::lock_guard lock(m.mutex);
    if (m.held.empty()) return;
    held.assign(m.held.begin(), m.held.end());
  }
  // Outside the lock: a retry writes the store, may report and logs.
  orders::OrderStore store = orders::OrderStore::open(app);
  for (const auto& [order_id, retry] : held) {
    if (!retry(store)) continue;
    {
      std::lock_guard lock(m.mutex);
      m.held.erase(order_id);
    }
    log(app, log_level::kInfo,
        fmt::format("[PRINT_PROCESSOR] order store can be written again — {} is taken up again", log_id(order_id)));
  }
}

// ---- acceptance errors ----

void note_accept_error(const platform::AppContext& app, const std::string& order_id, std::chrono::milliseconds pause) {
  WorkerMemory& m = memory(app);
  std::lock_guard lock(m.mutex);
  const bool another_failed_before = !m.last_accept_failed.empty() && m.last_accept_failed != order_id;
  m.accept_fail_streak = m.last_accept_failed == order_id ? m.accept_fail_streak + 1 : 1;
  m.last_accept_failed = order_id;
  const bool away = m.away.errors > 0;
  if (away && m.accept_fail_streak >= kAwayTriesBeforeNext) {
    // Perhaps only this order fails: the next one tells.
    m.away = {};
    grow(m.accept_backoff[order_id], pause);
  } else if (away || another_failed_before) {
    // No order goes behind another for the service's trouble.
    m.accept_backoff.clear();
    grow(m.away, pause);
  } else {
    grow(m.accept_backoff[order_id], pause);
  }
}

void note_accept_answered(const platform::AppContext& app, const std::string& order_id) {
  WorkerMemory& m = memory(app);
  std::lock_guard lock(m.mutex);
  m.accept_backoff.erase(order_id);
  m.away = {};
  m.last_accept_failed.clear();
  m.accept_fail_streak = 0;
}

// ---- earlier sends that could not be ruled out ----

Unverified note_unverified(const platform::AppContext& app, const std::string& order_id,
                           std::chrono::milliseconds pause, std::chrono::milliseconds deadline) {
  WorkerMemory& m = memory(app);
  std::lock_guard lock(m.mutex);
  const auto [lookup, first] = m.lookups.try_emplace(order_id, Lookup{Clock::now(), {}});
  if (Clock::now() - lookup->second.since >= deadline) {
    m.lookups.erase(lookup);
    return Unverified::expired;
  }
  grow(lookup->second.backoff, pause);
  return first ? Unverified::first : Unverified::again;
}

void note_verified(const platform::AppContext& app, const std::string& order_id) {
  WorkerMemory& m = memory(app);
  std::lock_guard lock(m.mutex);
  m.lookups.erase(order_id);
}

bool is_set_aside(const platform::AppContext& app, const std::string& order_id) {
  WorkerMemory& m = memory(app);
  std::lock_guard lock(m.mutex);
  return m.held.contains(order_id) || m.lookups.contains(order_id);
}

// ---- picking ----

std::optional<OrderRecord> next_order(const platform::AppContext& app, const std::vector<OrderRecord>& active) {
  WorkerMemory& m = memory(app);
  const auto now = Clock::now();
  std::lock_guard lock(m.mutex);
  for (const OrderRecord& order : active) {
    if (!is_workable(order.status) || m.held.contains(order.order_id)) continue;
    if (const auto lookup = m.lookups.find(order.order_id);
        lookup != m.lookups.end() && lookup->second.backoff.waits(now))
      continue;
    if (order.status == models::order_status::kQueued) {
      if (m.away.waits(now)) continue;
      if (const auto own = m.accept_backoff.find(order.order_id);
          own != m.accept_backoff.end() && own->second.waits(now))
        continue;
    }
    return order;
  }
  return std::nullopt;
}

// ---- final reports ----

std::optional<std::string> unsaved_final(const platform::AppContext& app, const std::string& order_id) {
  WorkerMemory& m = memory(app);
  std::lock_guard lock(m.mutex);
  const auto found = m.unsaved_finals.find(order_id);
  if (found == m.unsaved_finals.end()) return std::nullopt;
  return found->second;
}

void record_reported(const platform::AppContext& app, orders::OrderStore& store, const std::string& order_id,
                     const std::string& value) {
  const auto saved = store.set_reported(order_id, value);
  WorkerMemory& m = memory(app);
  std::lock_guard lock(m.mutex);
  if (saved) {
    m.unsaved_finals.erase(order_id);
  } else if (reports_closed(value)) {
    m.unsaved_finals[order_id] = value;
  }
}

}  // namespace tolvaske::backend::processor
