#include "backend/worker_memory.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "backend/log.h"
#include "platform/shared_state.h"

namespace tolvaske::backend::processor {

namespace log_level = models::log_level;
using models::is_workable;
using models::OrderRecord;
using models::reports_closed;

namespace {

// What the worker remembers of orders for the life of the process, beside
// the order store, one per context, under its own mutex.
struct WorkerMemory {
  struct Backoff {
    uint32_t errors = 0;                             // acceptance errors in a row
    std::chrono::steady_clock::time_point retry_at;  // not taken again before
  };
  std::mutex mutex;
  std::set<std::string> held;                         // state could not be saved: left alone
  std::map<std::string, std::string> unsaved_finals;  // final report taken, not recorded
  std::map<std::string, Backoff> accept_backoff;      // acceptance ended in an error
};

WorkerMemory& memory(const platform::AppContext& app) { return app.shared->get_or_make<WorkerMemory>(); }

// The longest back-off after acceptance errors, in worker pauses.
constexpr uint32_t kMaxAcceptBackoffPauses = 12;

}  // namespace

bool is_held(const platform::AppContext& app, const std::string& order_id) {
  WorkerMemory& m = memory(app);
  std::lock_guard lock(m.mutex);
  return m.held.contains(order_id);
}

std::string hold_unsaved(const platform::AppContext& app, const std::string& order_id, const std::string& why) {
  WorkerMemory& m = memory(app);
  bool first = false;
  {
    std::lock_guard lock(m.mutex);
    first = m.held.insert(order_id).second;
    m.accept_backoff.erase(order_id);
  }
  if (first)
    log(app, log_level::kError,
        fmt::format("[PRINT_PROCESSOR] order store cannot be written: {} — {} is left as it is until the "
                    "program restarts",
                    why, log_id(order_id)));
  return fmt::format("order store cannot be written: {}", why);
}

void note_accept_error(const platform::AppContext& app, const std::string& order_id, std::chrono::milliseconds pause) {
  WorkerMemory& m = memory(app);
  std::lock_guard lock(m.mutex);
  WorkerMemory::Backoff& backoff = m.accept_backoff[order_id];
  ++backoff.errors;
  const uint32_t doublings = std::min<uint32_t>(backoff.errors - 1, 4);  // 1, 2, 4, 8, then the cap
  backoff.retry_at = std::chrono::steady_clock::now() + pause * std::min(1u << doublings, kMaxAcceptBackoffPauses);
}

void note_accept_answered(const platform::AppContext& app, const std::string& order_id) {
  WorkerMemory& m = memory(app);
  std::lock_guard lock(m.mutex);
  m.accept_backoff.erase(order_id);
}

std::optional<OrderRecord> next_order(const platform::AppContext& app, const std::vector<OrderRecord>& active) {
  WorkerMemory& m = memory(app);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(m.mutex);
  const OrderRecord* retry = nullptr;
  for (const OrderRecord& order : active) {
    if (!is_workable(order.status) || m.held.contains(order.order_id)) continue;
    const auto backoff = m.accept_backoff.find(order.order_id);
    if (backoff == m.accept_backoff.end()) return order;
    if (!retry && backoff->second.retry_at <= now) retry = &order;
  }
  if (retry) return *retry;
  return std::nullopt;
}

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
