#include "backend/processor.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backend/downloader.h"
#include "backend/log.h"
#include "backend/printer_jobs.h"
#include "backend/tasks.h"
#include "backend/waits.h"
#include "clock.h"
#include "ipp/ipp.h"
#include "server/requests.h"

namespace tolvaske::backend::processor {

namespace order_status = models::order_status;
namespace log_level = models::log_level;

namespace {

using models::is_in_print;
using models::OrderFile;
using models::OrderRecord;
using models::reports_closed;

// An order in "accepted" or "printing" that has not changed for longer than
// this is failed by the watchdog.
constexpr int64_t kStuckAfterMs = 300'000;

// The job status value reported for a local status.
std::optional<std::string> wire_status(std::string_view local) {
  if (local == order_status::kAccepted) return "queue";
  if (local == order_status::kPrinting || local == order_status::kCompleted || local == order_status::kFailed)
    return std::string(local);
  return std::nullopt;
}

// A crash leaves orders attached to printers; only the worker attaches, and
// it holds nothing before its first round.
void detach_left_orders(const platform::AppContext& app) {
  printers::PrinterStore registry = printers::PrinterStore::open(app);
  for (const models::PrinterProfile& profile : registry.all())
    for (const std::string& order_id : profile.active_orders) release_hold(app, registry, profile.name, order_id);
}

// A crash after an order ended leaves its spool directory, with the
// customer's documents. Only the worker writes there, and it has not begun.
// A store that reads empty may be one that could not be read: then nothing
// goes.
void remove_left_spool_dirs(const platform::AppContext& app) {
  const orders::OrderStore store = orders::OrderStore::open(app);
  if (store.count() == 0) return;
  std::vector<std::string> workable;
  for (const OrderRecord& order : store.list_active()) workable.push_back(order.order_id);
  downloader::remove_spool_dirs_except(app, workable);
}

}  // namespace

// ---- the worker loop ----

void run_loop(const platform::AppContext& app, const AgentFlags& flags, uint64_t generation) {
  TaskSlot slot(app, TaskKind::worker, generation);
  if (!slot.entered()) return;
  const Options options = started_options(app);
  log(app, log_level::kInfo, "[PRINT_PROCESSOR] started");
  run_round(app, "[PRINT_PROCESSOR]", [&] {
    detach_left_orders(app);
    remove_left_spool_dirs(app);
  });
  uint32_t round = 0;
  while (is_current(app, generation)) {
    ++round;
    run_round(app, "[PRINT_PROCESSOR]", [&] {
      if (round % 3 == 0) watchdog_pass(app, options);
      tick(app, flags, options);
    });
    pause_task(app, generation, options.worker_pause);
  }
  log(app, log_level::kWarn, "[PRINT_PROCESSOR] stopped");
}

void watchdog_pass(const platform::AppContext& app, const Options& options) {
  orders::OrderStore store = orders::OrderStore::open(app);
  for (const OrderRecord& order : store.list_owed_reports()) {
    if (is_held(app, order.order_id)) continue;
    // After a final report nothing is sent again: only its record is retried.
    std::optional<std::string> final_value = unsaved_final(app, order.order_id);
    if (!final_value && reports_closed(order.reported_status)) final_value = order.reported_status;
    if (final_value) {
      record_reported(app, store, order.order_id, *final_value);
      continue;
    }
    const std::string owed = *order.needs_report;
    log(app, log_level::kInfo, fmt::format("[WATCHDOG] retrying lost report {} -> {}", log_id(order.order_id), owed));
    const auto sent = server::report_job_status(app, owed, order, options.server);
    if (sent) record_reported(app, store, order.order_id, *sent ? owed : std::string(order_status::kCancelled));
  }

  printers::PrinterStore registry = printers::PrinterStore::open(app);
  const int64_t now = models::now_millis();
  for (const OrderRecord& order : store.list_active()) {
    // Set aside, an order is the worker's still: waiting for its printer to
    // answer is bounded like following a job, and ends the same way.
    if (!is_in_print(order.status) || is_set_aside(app, order.order_id)) continue;
    if (std::max(order.created_at, order.updated_at) >= now - kStuckAfterMs) continue;
    const std::string reason = fmt::format("stuck_in_{} > {}min", order.status, 5);
    log(app, log_level::kError, fmt::format("[WATCHDOG] {} {} — failing", log_id(order.order_id), reason));
    fail_order(app, store, registry, order.order_id, order.last_printer.value_or(""), reason, options);
  }
}

namespace {

// fail_order with a registry of its own.
void fail(const platform::AppContext& app, orders::OrderStore& store, const std::string& id,
          const std::string& printer_name, const std::string& reason, const Options& options) {
  printers::PrinterStore registry = printers::PrinterStore::open(app);
  fail_order(app, store, registry, id, printer_name, reason, options);
}

// May have sent a file before this worker took it up (a stop, a crash),
// and has one still to print: its printers are to be asked first.
bool needs_lookup(const platform::AppContext& app, const OrderRecord& order) {
  return models::is_workable(order.status) && may_have_sent(order) && models::first_undone_file(order) &&
         !is_held(app, order.order_id) && !has_hand_over(app, order.order_id);
}

// One waiting order's turn: its lookup started or its answer taken.
void settle_wait(const platform::AppContext& app, orders::OrderStore& store, const OrderRecord& order,
                 std::chrono::steady_clock::time_point round_began, const Options& options) {
  const std::string& id = order.order_id;
  const OrderFile* file = models::first_undone_file(order);
  if (!file) {
    end_wait(app, id);
    return;
  }
  const std::string name = job_name(id, file->file_index);
  const auto found = lookup_answer(app, id, [&] { return ask_earlier_send(app, order, name, options, round_began); });
  if (!found) return;
  switch (found->outcome) {
    case EarlierJob::Outcome::printed:
    case EarlierJob::Outcome::running:
    case EarlierJob::Outcome::absent:
      end_wait(app, id, name, *found);  // taken up when its turn comes
      return;
    case EarlierJob::Outcome::ended:
    case EarlierJob::Outcome::unknowable:
      end_wait(app, id);
      say_not_sent_again(app, id, file->file_index, *found);
      break;
    case EarlierJob::Outcome::unverified:
      switch (note_unverified(app, id, options.worker_pause)) {
        case Unverified::first: say_not_sent_until_it_answers(app, id, file->file_index, *found); return;
        case Unverified::again: return;
        case Unverified::expired: break;
      }
      break;
  }
  fail(app, store, id, order.last_printer.value_or(""), unverified_reason(*found, name), options);
}

// Orders that may have sent a file before this worker took them up wait,
// whether or not a printer can be chosen now, while their printers are
// asked beside the rounds what became of the file: no round waits on a
// printer for them. An order is taken up with what its printers said, or
// ends for a person when nobody can tell or its last printer never
// answers within its wait.
void settle_earlier_sends(const platform::AppContext& app, const Options& options) {
  const auto round_began = std::chrono::steady_clock::now();
  orders::OrderStore store = orders::OrderStore::open(app);
  const std::vector<OrderRecord> active = store.list_active();
  keep_hand_overs_of(app, active);
  for (const OrderRecord& order : active)
    if (needs_lookup(app, order)) begin_wait(app, order.order_id, order.updated_at, options.job_deadline);
  for (const std::string& id : waiting_orders(app)) {
    const auto order =
        std::find_if(active.begin(), active.end(), [&](const OrderRecord& o) { return o.order_id == id; });
    if (order == active.end()) {
      end_wait(app, id);
      continue;
    }
    settle_wait(app, store, *order, round_began, options);
  }
}

// "2 queued", "1 queued and 1 accepted", "1 queued, 1 printing and 1 other":
// the orders by status.
std::string orders_by_status(const std::vector<OrderRecord>& orders) {
  std::vector<std::string> counted;
  const auto count = [&](std::string_view name, auto is_it) {
    const auto n = std::count_if(orders.begin(), orders.end(), is_it);
    if (n > 0) counted.push_back(fmt::format("{} {}", n, name));
  };
  for (const char* status : {order_status::kQueued, order_status::kAccepted, order_status::kPrinting})
    count(status, [&](const OrderRecord& order) { return order.status == status; });
  count("other", [](const OrderRecord& order) { return !models::is_workable(order.status); });
  if (counted.size() < 2) return fmt::format("{}", fmt::join(counted, ""));
  return fmt::format("{} and {}", fmt::join(counted.begin(), counted.end() - 1, ", "), counted.back());
}

}  // namespace

void tick(const platform::AppContext& app, const AgentFlags& flags, const Options& options) {
  // Changes already made and orders already under way, not new work: also
  // while paused.
  retry_unsaved(app);
  settle_earlier_sends(app, options);
  if (flags.is_paused()) return;
  const std::vector<OrderRecord> active = orders::OrderStore::open(app).list_active();
  const std::optional<OrderRecord> next = next_order(app, active);
  if (!next) return;
  const auto printer = printers::select_printer(
      free_of_left_holds(app, printers::PrinterStore::open(app).all(), next->order_id), next->order_id);
  if (!printer) {
    log(app, log_level::kWarn,
        fmt::format("[PRINT_PROCESSOR] holding {} order(s) — no usable printer", orders_by_status(active)));
    return;
  }
  process_order(app, *next, printer->name, printer->uri, options);
}

namespace {

// A queued order accepted at the central service and recorded so. Nothing
// when it goes no further this round (an error to retry, a refusal, an
// unsaved change, or an order that ended meanwhile); else the order as
// stored now.
std::optional<OrderRecord> accepted_order(const platform::AppContext& app, orders::OrderStore& store, OrderRecord order,
                                          const std::string& printer_name, const Options& options) {
  const std::string id = order.order_id;
  log(app, log_level::kInfo,
      fmt::format("[PRINT_PROCESSOR] starting {} on \"{}\" ({} file(s))", log_id(id), printer_name,
                  order.files.size()));
  report_status(app, store, id, order_status::kAccepted, options);
  const auto accepted = server::accept_order(app, order, options.server);
  if (!accepted) {
    log(app, log_level::kError,
        fmt::format("[ACCEPT] {} network error: {} (will retry)", log_id(id), accepted.error().text));
    note_accept_error(app, id, options.worker_pause, accepted.error().service_away);
    return std::nullopt;
  }
  note_accept_answered(app, id);
  if (!*accepted) {
    fail(app, store, id, printer_name, "accept refused by central", options);
    return std::nullopt;
  }
  log(app, log_level::kInfo, fmt::format("[ACCEPT] {} ACCEPTED by central", log_id(id)));
  const Change accept = [id](const platform::AppContext&, orders::OrderStore& again) {
    return orders::written(again.mark_accepted(id));
  };
  if (!save_or_hold(app, store, id, accept)) return std::nullopt;
  if (auto reloaded = store.get(id)) order = std::move(*reloaded);
  if (models::is_terminal_status(order.status)) return std::nullopt;
  return order;
}

// An order recorded as completed: reported, its printer credited, its
// spool removed.
void after_completed(const platform::AppContext& app, orders::OrderStore& store, const std::string& id,
                     const std::string& printer_name, const Options& options) {
  report_status(app, store, id, order_status::kCompleted, options);
  printers::PrinterStore::open(app).record_success(printer_name);
  log(app, log_level::kInfo, fmt::format("[PRINT_PROCESSOR] {} COMPLETED", log_id(id)));
  downloader::cleanup_order(app, id);
}

// Every file printed: the order completed, reported, and its spool removed,
// unless it ended meanwhile or a file is not recorded as done.
void complete_order(const platform::AppContext& app, orders::OrderStore& store, const std::string& id,
                    const std::string& printer_name, const Options& options) {
  const std::optional<OrderRecord> order = store.get(id);
  if (!order || models::is_terminal_status(order->status)) {
    downloader::cleanup_order(app, id);
    return;
  }
  const auto undone =
      std::count_if(order->files.begin(), order->files.end(), [](const OrderFile& file) { return !file.done; });
  if (undone > 0) {
    fail(app, store, id, printer_name, fmt::format("completion refused: {} file(s) not verified done", undone),
         options);
    return;
  }
  const Change complete = [id, printer_name, options](const platform::AppContext& app,
                                                      orders::OrderStore& again) -> std::expected<void, std::string> {
    const auto marked = again.mark_completed(id, std::string(order_status::kCompleted));
    if (!marked) return std::unexpected(marked.error());
    if (*marked) after_completed(app, again, id, printer_name, options);
    return {};
  };
  (void)save_or_hold(app, store, id, complete);
}

}  // namespace

void process_order(const platform::AppContext& app, const OrderRecord& picked, const std::string& printer_name,
                   const std::string& printer_uri, const Options& options) {
  orders::OrderStore store = orders::OrderStore::open(app);
  const std::string& id = picked.order_id;
  const Change claim = [id](const platform::AppContext&, orders::OrderStore& again) {
    return again.claim_for_print(id);
  };
  if (!save_or_hold(app, store, id, claim)) return;
  const PrinterHold hold(app, printer_name, id);

  std::optional<OrderRecord> order = store.get(id);
  if (!order || models::is_terminal_status(order->status)) return;
  if (order->status == order_status::kQueued) {
    order = accepted_order(app, store, std::move(*order), printer_name, options);
    if (!order) return;
  }
  if (auto printed = print_all_files(app, *order, printer_name, printer_uri, options); !printed) {
    if (is_set_aside(app, id)) return;
    fail(app, store, id, printer_name, printed.error(), options);
    return;
  }
  complete_order(app, store, id, printer_name, options);
}

// ---- failure and reports ----

void fail_order(const platform::AppContext& app, orders::OrderStore& store, printers::PrinterStore& registry,
                const std::string& order_id, const std::string& printer_name, const std::string& reason,
                const Options& options) {
  log(app, log_level::kError, fmt::format("[PRINT_PROCESSOR] {} FAILED: {}", log_id(order_id), reason));
  cancel_order_jobs(app, store, order_id, options);
  if (auto order = store.get(order_id); order && !models::is_terminal_status(order->status)) {
    // Unsaved, "failed" is not reported: the store would still offer the
    // order as workable, and a later report would contradict it.
    const Change mark = [order_id, reason, options](const platform::AppContext& app,
                                                    orders::OrderStore& again) -> std::expected<void, std::string> {
      const auto marked = again.mark_failed(order_id, reason, std::string(order_status::kFailed));
      if (!marked) return std::unexpected(marked.error());
      if (*marked) report_status(app, again, order_id, order_status::kFailed, options);
      return {};
    };
    (void)save_or_hold(app, store, order_id, mark);
  }
  release_hold(app, registry, printer_name, order_id);
  downloader::cleanup_order(app, order_id);
}

void cancel_order_jobs(const platform::AppContext& app, orders::OrderStore& store, const std::string& order_id,
                       const Options& options) {
  const auto order = store.get(order_id);
  if (!order || !order->last_printer || order->last_printer->starts_with("virtual")) return;
  const auto printer = printers::PrinterStore::open(app).get(*order->last_printer);
  if (!printer) return;
  std::vector<int32_t> job_ids;
  for (const std::string& ref : order->job_refs)
    if (const auto job_id = parse_job_ref(ref)) job_ids.push_back(*job_id);
  if (job_ids.empty()) return;
  // Beside the rounds: a printer that does not answer holds no round for
  // each order that fails on it.
  run_beside(app, "[PRINT_PROCESSOR] cancel", [app, order_id, uri = printer->uri, job_ids, limits = options.ipp] {
    unsigned cancelled = 0;
    for (const int32_t job_id : job_ids) {
      // Ask first: the id may by now name another order's job, or one long done.
      const auto job = ipp::query_job(uri, job_id, limits);
      if (!job || !is_job_of(job->name, order_id) || !is_live_job(job->state)) continue;
      if (ipp::cancel_job(uri, job_id, limits)) ++cancelled;
    }
    if (cancelled > 0)
      log(app, log_level::kWarn,
          fmt::format("[PRINT_PROCESSOR] cancelled {} job(s) for {}", cancelled, log_id(order_id)));
  });
}

void report_status(const platform::AppContext& app, orders::OrderStore& store, const std::string& order_id,
                   const std::string& local_status, const Options& options) {
  const auto order = store.get(order_id);
  if (!order || reports_closed(order->reported_status) || unsaved_final(app, order_id)) return;
  const auto value = wire_status(local_status);
  // Unchanged: the central service holds it already (an acceptance retried
  // after an error says "queue" once).
  if (!value || order->reported_status == *value) return;
  const auto sent = server::report_job_status(app, *value, *order, options.server);
  if (!sent) {
    log(app, log_level::kError,
        fmt::format("[ORDERS] report {}->{} failed: {} (queued for retry)", log_id(order_id), *value, sent.error()));
    (void)store.set_needs_report(order_id, *value);  // unsaved, it is lost: the order's next report follows
  } else if (!*sent) {
    log(app, log_level::kWarn, fmt::format("[ORDERS] {} closed at central; stopping reports", log_id(order_id)));
    record_reported(app, store, order_id, order_status::kCancelled);
  } else {
    record_reported(app, store, order_id, *value);
  }
}

}  // namespace tolvaske::backend::processor
