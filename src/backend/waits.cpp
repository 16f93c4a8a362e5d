#include "backend/waits.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "backend/log.h"
#include "clock.h"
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

struct PrinterWait {
  uint64_t begun = 0;         // the waits' count when it began: their order
  Clock::time_point ends;     // the wait is over
  Backoff backoff;            // its printers not asked again before
  std::optional<Lookup> out;  // asked, its answer not yet taken
};

struct HandOver {
  std::string job_name;
  EarlierJob found;
};

// Every waiting state of every order, one per context, under its own mutex.
struct Waits {
  std::mutex mutex;
  std::map<std::string, Change> held;                      // change not saved: left alone until it is
  std::set<std::pair<std::string, std::string>> releases;  // (printer, order) holds not released
  std::map<std::string, Backoff> accept_backoff;           // an order's own acceptance errors
  Backoff away;                                            // the central service away: every queued order waits
  std::string last_accept_failed;                          // "" once the service answers
  uint32_t accept_fail_streak = 0;                         // how often in a row that order failed
  std::map<std::string, PrinterWait> printer_waits;        // may have sent a file: its printers are asked
  uint64_t waits_begun = 0;
  std::map<std::string, HandOver> hand_overs;         // what the printers said, for the round that takes it up
  std::map<std::string, std::string> unsaved_finals;  // final report taken, not recorded
};

Waits& waits(const platform::AppContext& app) { return app.shared->get_or_make<Waits>(); }

bool is_ready(const Lookup& lookup) { return lookup.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

}  // namespace

// ---- changes that could not be saved ----

std::expected<void, std::string> save_or_hold(const platform::AppContext& app, orders::OrderStore& store,
                                              const std::string& order_id, Change change) {
  auto saved = change(app, store);
  if (saved) return {};
  Waits& w = waits(app);
  bool first = false;
  {
    std::lock_guard lock(w.mutex);
    first = w.held.emplace(order_id, std::move(change)).second;
    w.accept_backoff.erase(order_id);
  }
  if (first)
    log(app, log_level::kError,
        fmt::format("[PRINT_PROCESSOR] order store cannot be written: {} — {} is left as it is until its change can "
                    "be saved",
                    saved.error(), log_id(order_id)));
  return std::unexpected(fmt::format("order store cannot be written: {}", saved.error()));
}

bool is_held(const platform::AppContext& app, const std::string& order_id) {
  Waits& w = waits(app);
  std::lock_guard lock(w.mutex);
  return w.held.contains(order_id);
}

// ---- the printer's hold on an order ----

void release_hold(const platform::AppContext& app, printers::PrinterStore& registry, const std::string& printer_name,
                  const std::string& order_id) {
  if (registry.detach_order(printer_name, order_id)) return;
  Waits& w = waits(app);
  std::lock_guard lock(w.mutex);
  w.releases.emplace(printer_name, order_id);
}

PrinterHold::PrinterHold(const platform::AppContext& app, std::string printer_name, std::string order_id)
    : app_(app), printer_name_(std::move(printer_name)), order_id_(std::move(order_id)) {
  printers::PrinterStore::open(app_).attach_order(printer_name_, order_id_);
}

PrinterHold::~PrinterHold() {
  try {
    printers::PrinterStore registry = printers::PrinterStore::open(app_);
    release_hold(app_, registry, printer_name_, order_id_);
  } catch (...) {
    // Nothing may leave a destructor; the entry left is never counted
    // against the order (free_of_left_holds) and goes at the next start.
  }
}

std::vector<models::PrinterProfile> free_of_left_holds(const platform::AppContext& app,
                                                       std::vector<models::PrinterProfile> profiles,
                                                       const std::string& order_id) {
  printers::PrinterStore registry = printers::PrinterStore::open(app);
  for (models::PrinterProfile& profile : profiles)
    if (std::erase(profile.active_orders, order_id) > 0) release_hold(app, registry, profile.name, order_id);
  return profiles;
}

// ---- acceptance errors ----

void note_accept_error(const platform::AppContext& app, const std::string& order_id, std::chrono::milliseconds pause,
                       bool service_away) {
  Waits& w = waits(app);
  std::lock_guard lock(w.mutex);
  if (!service_away) {
    // The service answered: only this order waits.
    w.away = {};
    w.last_accept_failed.clear();
    w.accept_fail_streak = 0;
    grow(w.accept_backoff[order_id], pause);
    return;
  }
  const bool another_failed_before = !w.last_accept_failed.empty() && w.last_accept_failed != order_id;
  w.accept_fail_streak = w.last_accept_failed == order_id ? w.accept_fail_streak + 1 : 1;
  w.last_accept_failed = order_id;
  const bool away = w.away.errors > 0;
  if (away && w.accept_fail_streak >= kAwayTriesBeforeNext) {
    // Perhaps only this order fails: the next one tells.
    w.away = {};
    grow(w.accept_backoff[order_id], pause);
  } else if (away || another_failed_before) {
    // No order goes behind another for the service's trouble.
    w.accept_backoff.clear();
    grow(w.away, pause);
  } else {
    grow(w.accept_backoff[order_id], pause);
  }
}

void note_accept_answered(const platform::AppContext& app, const std::string& order_id) {
  Waits& w = waits(app);
  std::lock_guard lock(w.mutex);
  w.accept_backoff.erase(order_id);
  w.away = {};
  w.last_accept_failed.clear();
  w.accept_fail_streak = 0;
}

// ---- orders that may have sent a file: the wait for their printers ----

void begin_wait(const platform::AppContext& app, const std::string& order_id, int64_t since_ms,
                std::chrono::milliseconds deadline) {
  const auto passed = std::chrono::milliseconds(std::max<int64_t>(models::now_millis() - since_ms, 0));
  const auto left = std::max(deadline - passed, std::chrono::milliseconds(0));
  Waits& w = waits(app);
  std::lock_guard lock(w.mutex);
  if (w.printer_waits.contains(order_id)) return;
  PrinterWait& wait = w.printer_waits[order_id];
  wait.begun = ++w.waits_begun;
  wait.ends = Clock::now() + left;
}

std::vector<std::string> waiting_orders(const platform::AppContext& app) {
  Waits& w = waits(app);
  std::lock_guard lock(w.mutex);
  std::vector<std::pair<uint64_t, std::string>> begun;
  for (const auto& [order_id, wait] : w.printer_waits) begun.emplace_back(wait.begun, order_id);
  std::sort(begun.begin(), begun.end());
  std::vector<std::string> ids;
  for (auto& [when, order_id] : begun) ids.push_back(std::move(order_id));
  return ids;
}

std::optional<EarlierJob> lookup_answer(const platform::AppContext& app, const std::string& order_id,
                                        const std::function<Lookup()>& ask) {
  Waits& w = waits(app);
  {
    std::lock_guard lock(w.mutex);
    const auto wait = w.printer_waits.find(order_id);
    if (wait == w.printer_waits.end()) return std::nullopt;
    if (wait->second.out) {
      if (!is_ready(*wait->second.out)) return std::nullopt;
      EarlierJob found = wait->second.out->get();
      wait->second.out.reset();
      return found;
    }
    if (wait->second.backoff.waits(Clock::now())) return std::nullopt;
  }
  Lookup asked = ask();  // starts its thread and returns: no lock held meanwhile
  std::lock_guard lock(w.mutex);
  if (const auto wait = w.printer_waits.find(order_id); wait != w.printer_waits.end()) wait->second.out = asked;
  return std::nullopt;
}

Unverified note_unverified(const platform::AppContext& app, const std::string& order_id,
                           std::chrono::milliseconds pause) {
  Waits& w = waits(app);
  std::lock_guard lock(w.mutex);
  const auto wait = w.printer_waits.find(order_id);
  if (wait == w.printer_waits.end()) return Unverified::expired;
  if (Clock::now() >= wait->second.ends) {
    w.printer_waits.erase(wait);
    return Unverified::expired;
  }
  const bool first = wait->second.backoff.errors == 0;
  grow(wait->second.backoff, pause);
  return first ? Unverified::first : Unverified::again;
}

void end_wait(const platform::AppContext& app, const std::string& order_id, std::string job_name,
              std::optional<EarlierJob> found) {
  Waits& w = waits(app);
  std::lock_guard lock(w.mutex);
  w.printer_waits.erase(order_id);
  if (found) w.hand_overs[order_id] = HandOver{std::move(job_name), std::move(*found)};
}

bool has_hand_over(const platform::AppContext& app, const std::string& order_id) {
  Waits& w = waits(app);
  std::lock_guard lock(w.mutex);
  return w.hand_overs.contains(order_id);
}

std::optional<EarlierJob> take_hand_over(const platform::AppContext& app, const std::string& order_id,
                                         std::string_view job_name) {
  Waits& w = waits(app);
  std::lock_guard lock(w.mutex);
  const auto handed = w.hand_overs.find(order_id);
  if (handed == w.hand_overs.end()) return std::nullopt;
  std::optional<EarlierJob> found;
  if (handed->second.job_name == job_name) found = std::move(handed->second.found);
  w.hand_overs.erase(handed);
  return found;
}

void keep_hand_overs_of(const platform::AppContext& app, const std::vector<OrderRecord>& active) {
  Waits& w = waits(app);
  std::lock_guard lock(w.mutex);
  std::erase_if(w.hand_overs, [&](const auto& handed) {
    return std::none_of(active.begin(), active.end(),
                        [&](const OrderRecord& order) { return order.order_id == handed.first; });
  });
}

bool is_set_aside(const platform::AppContext& app, const std::string& order_id) {
  Waits& w = waits(app);
  std::lock_guard lock(w.mutex);
  return w.held.contains(order_id) || w.printer_waits.contains(order_id);
}

// ---- every round ----

void retry_unsaved(const platform::AppContext& app) {
  Waits& w = waits(app);
  std::vector<std::pair<std::string, Change>> held;
  std::vector<std::pair<std::string, std::string>> releases;
  {
    std::lock_guard lock(w.mutex);
    held.assign(w.held.begin(), w.held.end());
    releases.assign(w.releases.begin(), w.releases.end());
    w.releases.clear();
  }
  // Outside the lock: a change writes the store, may report and logs.
  if (!releases.empty()) {
    printers::PrinterStore registry = printers::PrinterStore::open(app);
    for (const auto& [printer_name, order_id] : releases) release_hold(app, registry, printer_name, order_id);
  }
  if (held.empty()) return;
  orders::OrderStore store = orders::OrderStore::open(app);
  for (const auto& [order_id, change] : held) {
    if (!change(app, store)) continue;
    {
      std::lock_guard lock(w.mutex);
      w.held.erase(order_id);
    }
    log(app, log_level::kInfo,
        fmt::format("[PRINT_PROCESSOR] order store can be written again — {} is taken up again", log_id(order_id)));
  }
}

std::optional<OrderRecord> next_order(const platform::AppContext& app, const std::vector<OrderRecord>& active) {
  Waits& w = waits(app);
  const auto now = Clock::now();
  std::lock_guard lock(w.mutex);
  for (const OrderRecord& order : active) {
    const std::string& id = order.order_id;
    if (!is_workable(order.status) || w.held.contains(id) || w.printer_waits.contains(id)) continue;
    if (order.status == models::order_status::kQueued) {
      if (w.away.waits(now)) continue;
      if (const auto own = w.accept_backoff.find(id); own != w.accept_backoff.end() && own->second.waits(now)) continue;
    }
    return order;
  }
  return std::nullopt;
}

// ---- final reports ----

std::optional<std::string> unsaved_final(const platform::AppContext& app, const std::string& order_id) {
  Waits& w = waits(app);
  std::lock_guard lock(w.mutex);
  const auto found = w.unsaved_finals.find(order_id);
  if (found == w.unsaved_finals.end()) return std::nullopt;
  return found->second;
}

void record_reported(const platform::AppContext& app, orders::OrderStore& store, const std::string& order_id,
                     const std::string& value) {
  const auto saved = store.set_reported(order_id, value);
  Waits& w = waits(app);
  std::lock_guard lock(w.mutex);
  if (saved) {
    w.unsaved_finals.erase(order_id);
  } else if (reports_closed(value)) {
    w.unsaved_finals[order_id] = value;
  }
}

}  // namespace tolvaske::backend::processor
