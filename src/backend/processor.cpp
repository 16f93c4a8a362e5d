#include "backend/processor.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backend/downloader.h"
#include "backend/log.h"
#include "backend/printer_jobs.h"
#include "backend/tasks.h"
#include "backend/worker_memory.h"
#include "clock.h"
#include "ipp/ipp.h"
#include "server/download.h"
#include "server/requests.h"
#include "utf8.h"

namespace tolvaske::backend::processor {

namespace order_status = models::order_status;
namespace log_level = models::log_level;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::is_in_print;
using models::OrderFile;
using models::OrderRecord;
using models::reports_closed;

// An order in "accepted" or "printing" that has not changed for longer than
// this is failed by the watchdog.
constexpr int64_t kStuckAfterMs = 300'000;
constexpr uint32_t kMaxFilesPerCall = 100;

// The job status value reported for a local status.
std::optional<std::string> wire_status(std::string_view local) {
  if (local == order_status::kAccepted) return "queue";
  if (local == order_status::kPrinting || local == order_status::kCompleted || local == order_status::kFailed)
    return std::string(local);
  return std::nullopt;
}

uint32_t pages_charged(const OrderFile& file, const orders::FileOptions& file_options, const orders::JobOptions& job) {
  uint64_t pages = file.page_count;
  if (file_options.page_list)
    pages = std::min(pages, downloader::count_pages_in_range(*file_options.page_list, file.page_count));
  pages *= job.copies;  // both below 2^32: the product fits
  return static_cast<uint32_t>(std::min<uint64_t>(pages, std::numeric_limits<uint32_t>::max()));
}

// A crash leaves orders attached to printers; only the worker attaches, and
// it holds nothing before its first round.
void detach_left_orders(const platform::AppContext& app) {
  printers::PrinterStore registry = printers::PrinterStore::open(app);
  for (const models::PrinterProfile& profile : registry.all())
    for (const std::string& order_id : profile.active_orders) registry.detach_order(profile.name, order_id);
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

void tick(const platform::AppContext& app, const AgentFlags& flags, const Options& options) {
  // Changes already made, not new work: also while paused.
  retry_held(app);
  if (flags.is_paused()) return;
  const std::vector<OrderRecord> active = orders::OrderStore::open(app).list_active();
  const std::optional<OrderRecord> next = next_order(app, active);
  if (!next) return;
  const auto printer = printers::select_printer(printers::PrinterStore::open(app).all(), next->order_id);
  if (!printer) {
    log(app, log_level::kWarn,
        fmt::format("[PRINT_PROCESSOR] holding {} queued order(s) — no usable printer", active.size()));
    return;
  }
  process_order(app, *next, printer->name, printer->uri, options);
}

namespace {

// A queued order accepted at the central service and recorded so. Nothing
// when it goes no further this round (a network error to retry, a refusal,
// an unsaved change, or an order that ended meanwhile); else the order as
// stored now.
std::optional<OrderRecord> accepted_order(const platform::AppContext& app, orders::OrderStore& store,
                                          printers::PrinterStore& registry, OrderRecord order,
                                          const std::string& printer_name, const Options& options) {
  const std::string id = order.order_id;
  log(app, log_level::kInfo,
      fmt::format("[PRINT_PROCESSOR] starting {} on \"{}\" ({} file(s))", log_id(id), printer_name,
                  order.files.size()));
  report_status(app, store, id, order_status::kAccepted, options);
  const auto accepted = server::accept_order(app, order, options.server);
  if (!accepted) {
    log(app, log_level::kError,
        fmt::format("[ACCEPT] {} network error: {} (will retry)", log_id(id), accepted.error()));
    note_accept_error(app, id, options.worker_pause);
    registry.detach_order(printer_name, id);
    return std::nullopt;
  }
  note_accept_answered(app, id);
  if (!*accepted) {
    fail_order(app, store, registry, id, printer_name, "accept refused by central", options);
    return std::nullopt;
  }
  log(app, log_level::kInfo, fmt::format("[ACCEPT] {} ACCEPTED by central", log_id(id)));
  if (auto marked = store.mark_accepted(id); !marked) {
    hold_unsaved(app, id, marked.error(),
                 [id](orders::OrderStore& again) { return orders::written(again.mark_accepted(id)); });
    registry.detach_order(printer_name, id);
    return std::nullopt;
  }
  if (auto reloaded = store.get(id)) order = std::move(*reloaded);
  if (models::is_terminal_status(order.status)) {
    registry.detach_order(printer_name, id);
    return std::nullopt;
  }
  return order;
}

// An order recorded as completed: reported, its printer credited and freed,
// its spool removed.
void after_completed(const platform::AppContext& app, orders::OrderStore& store, printers::PrinterStore& registry,
                     const std::string& id, const std::string& printer_name, const Options& options) {
  report_status(app, store, id, order_status::kCompleted, options);
  registry.record_success(printer_name);
  log(app, log_level::kInfo, fmt::format("[PRINT_PROCESSOR] {} COMPLETED", log_id(id)));
  registry.detach_order(printer_name, id);
  downloader::cleanup_order(app, id);
}

// Every file printed: the order completed, reported, and its spool removed,
// unless it ended meanwhile or a file is not recorded as done.
void complete_order(const platform::AppContext& app, orders::OrderStore& store, printers::PrinterStore& registry,
                    const std::string& id, const std::string& printer_name, const Options& options) {
  const std::optional<OrderRecord> order = store.get(id);
  if (!order || models::is_terminal_status(order->status)) {
    registry.detach_order(printer_name, id);
    downloader::cleanup_order(app, id);
    return;
  }
  const auto undone =
      std::count_if(order->files.begin(), order->files.end(), [](const OrderFile& file) { return !file.done; });
  if (undone > 0) {
    fail_order(app, store, registry, id, printer_name,
               fmt::format("completion refused: {} file(s) not verified done", undone), options);
    return;
  }
  if (auto completed = store.mark_completed(id, std::string(order_status::kCompleted)); !completed) {
    hold_unsaved(app, id, completed.error(),
                 [&app, id, printer_name, options](orders::OrderStore& again) -> std::expected<void, std::string> {
                   if (auto marked = again.mark_completed(id, std::string(order_status::kCompleted)); !marked)
                     return std::unexpected(marked.error());
                   printers::PrinterStore registry = printers::PrinterStore::open(app);
                   after_completed(app, again, registry, id, printer_name, options);
                   return {};
                 });
    registry.detach_order(printer_name, id);
    return;
  }
  after_completed(app, store, registry, id, printer_name, options);
}

}  // namespace

void process_order(const platform::AppContext& app, const OrderRecord& picked, const std::string& printer_name,
                   const std::string& printer_uri, const Options& options) {
  orders::OrderStore store = orders::OrderStore::open(app);
  printers::PrinterStore registry = printers::PrinterStore::open(app);
  const std::string& id = picked.order_id;
  if (auto claimed = store.claim_for_print(id); !claimed) {
    hold_unsaved(app, id, claimed.error(), [id](orders::OrderStore& again) { return again.claim_for_print(id); });
    return;
  }
  registry.attach_order(printer_name, id);

  std::optional<OrderRecord> order = store.get(id);
  if (!order || models::is_terminal_status(order->status)) {
    registry.detach_order(printer_name, id);
    return;
  }
  if (order->status == order_status::kQueued) {
    order = accepted_order(app, store, registry, std::move(*order), printer_name, options);
    if (!order) return;
  }
  if (auto printed = print_all_files(app, *order, printer_name, printer_uri, options); !printed) {
    if (is_set_aside(app, id)) {
      registry.detach_order(printer_name, id);
      return;
    }
    fail_order(app, store, registry, id, printer_name, printed.error(), options);
    return;
  }
  complete_order(app, store, registry, id, printer_name, options);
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
    if (auto failed = store.mark_failed(order_id, reason, std::string(order_status::kFailed)); !failed) {
      hold_unsaved(app, order_id, failed.error(),
                   [&app, order_id, reason, options](orders::OrderStore& again) -> std::expected<void, std::string> {
                     if (auto marked = again.mark_failed(order_id, reason, std::string(order_status::kFailed)); !marked)
                       return std::unexpected(marked.error());
                     report_status(app, again, order_id, order_status::kFailed, options);
                     return {};
                   });
    } else {
      report_status(app, store, order_id, order_status::kFailed, options);
    }
  }
  registry.detach_order(printer_name, order_id);
  downloader::cleanup_order(app, order_id);
}

void cancel_order_jobs(const platform::AppContext& app, orders::OrderStore& store, const std::string& order_id,
                       const Options& options) {
  const auto order = store.get(order_id);
  if (!order || !order->last_printer || order->last_printer->starts_with("virtual")) return;
  const auto printer = printers::PrinterStore::open(app).get(*order->last_printer);
  if (!printer) return;
  unsigned cancelled = 0;
  for (const std::string& ref : order->job_refs) {
    const auto job_id = parse_job_ref(ref);
    if (!job_id) continue;
    // Ask first: the id may by now name another order's job, or one long done.
    const auto job = ipp::query_job(printer->uri, *job_id, options.ipp);
    if (!job || !is_job_of(job->name, order_id) || !is_live_job(job->state)) continue;
    if (ipp::cancel_job(printer->uri, *job_id, options.ipp)) ++cancelled;
  }
  if (cancelled > 0)
    log(app, log_level::kWarn,
        fmt::format("[PRINT_PROCESSOR] cancelled {} job(s) for {}", cancelled, log_id(order_id)));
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

// ---- printing ----

namespace {

// One file of an order on its way to a printer: what its steps share.
struct FileJob {
  const platform::AppContext& app;
  orders::OrderStore& store;
  printers::PrinterStore& registry;
  const OrderRecord& order;
  const OrderFile& file;
  orders::JobOptions job;
  orders::FileOptions file_options;
  std::string name;    // the IPP job name
  bool just_accepted;  // the order's first file goes out now: report "printing"
  const Options& options;
};

// The file printed on `on_printer`: its pages charged and the file recorded as done.
std::expected<void, std::string> finish_file(const FileJob& f, const std::string& on_printer) {
  const std::string& id = f.order.order_id;
  const uint32_t pages = pages_charged(f.file, f.file_options, f.job);
  f.registry.decrement_page_count(on_printer, pages);
  if (auto done = f.store.mark_file_done(id, f.file.file_index); !done)
    return std::unexpected(
        hold_unsaved(f.app, id, done.error(), [id, index = f.file.file_index](orders::OrderStore& again) {
          return orders::written(again.mark_file_done(id, index));
        }));
  log(f.app, log_level::kInfo,
      fmt::format("[PRINT_PROCESSOR] {} file {} printed & verified ({} pages)", log_id(id), f.file.file_index, pages));
  return {};
}

// A job sent for the file, now known to the order as if just sent. Unsaved,
// the job would be unknown to a later round, which would send the file again.
std::expected<void, std::string> record_sent(const FileJob& f, std::optional<std::string> job_ref,
                                             const std::string& on_printer) {
  const std::string& id = f.order.order_id;
  const auto owed = f.just_accepted ? std::optional<std::string>(order_status::kPrinting) : std::nullopt;
  // Saved again, the job is known to the lookup that takes the order up.
  const auto record = [id, job_ref, owed, on_printer](orders::OrderStore& store) -> std::expected<void, std::string> {
    if (auto marked = store.mark_printing(id, job_ref, owed); !marked) return std::unexpected(marked.error());
    return store.remember_printer(id, on_printer);
  };
  if (auto recorded = record(f.store); !recorded)
    return std::unexpected(hold_unsaved(f.app, id, recorded.error(), record));
  if (f.just_accepted) report_status(f.app, f.store, id, order_status::kPrinting, f.options);
  return {};
}

// The printer the file may have reached could not tell: sending now could
// print it twice, so the order waits and asks again. A printer that never
// answers ends it as a job that never completes would, for a person to look at.
std::expected<void, std::string> unverified_send(const FileJob& f, const EarlierJob& earlier) {
  const std::string& id = f.order.order_id;
  const std::string job = earlier.job_id > 0 ? std::to_string(earlier.job_id) : f.name;
  switch (note_unverified(f.app, id, f.options.worker_pause, f.options.job_deadline)) {
    case Unverified::expired: return std::unexpected(fmt::format("stuck_or_unverified_in_printing (job {})", job));
    case Unverified::first:
      log(f.app, log_level::kWarn,
          fmt::format("[PRINT_PROCESSOR] {} file {}: earlier job {} — not sent again until its printer answers",
                      log_id(id), f.file.file_index, earlier.why));
      break;
    case Unverified::again: break;
  }
  return std::unexpected(fmt::format("earlier job {} not verified", job));
}

// Taken up again (after a stop or a restart): the file may have reached a
// printer already, printed or still printing. Nothing when it is to be sent
// (again); else how following the earlier job ended.
std::optional<std::expected<void, std::string>> follow_earlier_job(const FileJob& f) {
  const std::string& id = f.order.order_id;
  const EarlierJob earlier = earlier_send(f.app, f.order, f.name, f.options);
  if (earlier.outcome == EarlierJob::Outcome::unverified) return unverified_send(f, earlier);
  note_verified(f.app, id);
  if (earlier.outcome != EarlierJob::Outcome::absent) {
    const std::string ref = std::to_string(earlier.job_id);
    if (std::find(f.order.job_refs.begin(), f.order.job_refs.end(), ref) == f.order.job_refs.end())
      if (auto recorded = record_sent(f, ref, earlier.printer_name); !recorded) return recorded;
  }
  if (earlier.outcome == EarlierJob::Outcome::printed) {
    log(f.app, log_level::kInfo,
        fmt::format("[PRINT_PROCESSOR] {} file {} was already printed as job {} — not sent again", log_id(id),
                    f.file.file_index, earlier.job_id));
    return finish_file(f, earlier.printer_name);
  }
  if (earlier.outcome == EarlierJob::Outcome::running) {
    log(f.app, log_level::kInfo,
        fmt::format("[PRINT_PROCESSOR] {} file {} is still on the printer as job {} — waiting for completion…",
                    log_id(id), f.file.file_index, earlier.job_id));
    if (!wait_job_done(earlier.printer_uri, earlier.job_id, f.options))
      return std::unexpected(fmt::format("stuck_or_unverified_in_printing (job {})", earlier.job_id));
    return finish_file(f, earlier.printer_name);
  }
  log(f.app, log_level::kWarn,
      fmt::format("[PRINT_PROCESSOR] {} file {}: earlier job {} — resubmitting, it may print twice", log_id(id),
                  f.file.file_index, earlier.why));
  return std::nullopt;
}

// The file downloaded, its pages selected when asked, and printed.
std::expected<fs::path, std::string> file_to_print(const FileJob& f) {
  const std::string& id = f.order.order_id;
  const auto downloaded =
      server::download_order_file(f.app, f.order, f.file, downloader::spool_dir(f.app, id), f.options.server);
  if (!downloaded) return std::unexpected(downloaded.error());
  auto prepared = downloader::preprocess_pdf(*downloaded, f.file_options, f.file.page_count);
  if (prepared) return prepared->path;
  if (f.file_options.page_list) return std::unexpected(fmt::format("advance config failed: {}", prepared.error()));
  log(f.app, log_level::kWarn,
      fmt::format("[ADVANCE] {}/{} printing in normal order: {}", log_id(id), log_id(f.file.name), prepared.error()));
  return *downloaded;
}

// The file sent to the printer and followed until it printed.
std::expected<void, std::string> send_file(const FileJob& f, const std::string& printer_name,
                                           const std::string& printer_uri) {
  const std::string& id = f.order.order_id;
  const auto to_print = file_to_print(f);
  if (!to_print) return std::unexpected(to_print.error());
  // Recorded before the send: a crash before the job is recorded leaves
  // the printer to look for it on.
  if (auto remembered = f.store.remember_printer(id, printer_name); !remembered)
    return std::unexpected(hold_unsaved(f.app, id, remembered.error(), [id, printer_name](orders::OrderStore& again) {
      return again.remember_printer(id, printer_name);
    }));
  const ipp::PrintOptions asked{f.name, f.job.copies, f.job.double_sided, f.job.color, f.job.landscape};
  const auto sent = ipp::print_document(printer_uri, to_print->string(), asked, f.options.ipp);
  if (!sent) return std::unexpected(sent.error());
  const auto job_ref = sent->job_id > 0 ? std::optional(std::to_string(sent->job_id)) : std::nullopt;
  if (auto recorded = record_sent(f, job_ref, printer_name); !recorded) return recorded;
  log(f.app, log_level::kInfo,
      fmt::format("[PRINT_PROCESSOR] {} file {} sent ({}) — waiting for completion…", log_id(id), f.file.file_index,
                  sent->message));
  if (sent->job_id <= 0) {
    log(f.app, log_level::kWarn, "[PRINT_PROCESSOR] printer did not return a job-id — trusting submission");
  } else if (!wait_job_done(printer_uri, sent->job_id, f.options)) {
    return std::unexpected(fmt::format("stuck_or_unverified_in_printing (job {})", sent->job_id));
  }
  return finish_file(f, printer_name);
}

}  // namespace

std::expected<void, std::string> print_all_files(const platform::AppContext& app, const OrderRecord& picked,
                                                 const std::string& printer_name, const std::string& printer_uri,
                                                 const Options& options) {
  orders::OrderStore store = orders::OrderStore::open(app);
  printers::PrinterStore registry = printers::PrinterStore::open(app);
  const std::string& id = picked.order_id;
  uint32_t iterations = 0;
  std::set<uint64_t> taken;  // file indices handled in this call

  for (;;) {
    const std::optional<OrderRecord> order = store.get(id);
    if (!order) return std::unexpected(std::string("order vanished"));
    if (models::is_terminal_status(order->status)) return {};
    const auto next =
        std::find_if(order->files.begin(), order->files.end(), [](const OrderFile& file) { return !file.done; });
    if (next == order->files.end()) return {};
    if (iterations == kMaxFilesPerCall)
      return std::unexpected(std::string("file iteration guard hit (possible infinite loop)"));
    ++iterations;
    const OrderFile file = *next;
    // Handled already in this call, yet not done: the store did not keep it.
    // Printing it again would print it twice.
    if (!taken.insert(file.file_index).second)
      return std::unexpected(fmt::format(
          "file {} was printed but could not be recorded as done (order store not written)", file.file_index));

    const FileJob f{app,
                    store,
                    registry,
                    *order,
                    file,
                    orders::resolve_job_config(order->configuration),
                    orders::resolve_file_config(order->configuration, file.tmp_file_id, file.name),
                    job_name(id, file.file_index),
                    order->status == order_status::kAccepted,
                    options};
    if (iterations == 1 && may_have_sent(*order)) {
      if (auto followed = follow_earlier_job(f)) {
        if (!*followed) return *followed;
        continue;
      }
    }
    if (auto printed = send_file(f, printer_name, printer_uri); !printed) return printed;
  }
}

bool wait_job_done(const std::string& printer_uri, int32_t job_id, const Options& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.job_deadline;
  for (;;) {
    std::this_thread::sleep_for(options.job_poll);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // A printer that takes the connection and stays silent must not hold
    // the worker past the deadline.
    ipp::Limits limits = options.ipp;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    limits.request = std::min(limits.request, std::max(left, 1ms));
    const auto state = ipp::query_job_state(printer_uri, job_id, limits);
    if (!state) continue;
    if (*state == ipp::JobState::completed) return true;
    if (*state == ipp::JobState::canceled || *state == ipp::JobState::aborted) return false;
  }
}

}  // namespace tolvaske::backend::processor
