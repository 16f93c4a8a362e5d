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
#include "backend/waits.h"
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

std::string unverified_reason(const EarlierJob& earlier, const std::string& job_name) {
  return fmt::format("stuck_or_unverified_in_printing (job {})",
                     earlier.job_id > 0 ? std::to_string(earlier.job_id) : job_name);
}

// fail_order with a registry of its own.
void fail(const platform::AppContext& app, orders::OrderStore& store, const std::string& id,
          const std::string& printer_name, const std::string& reason, const Options& options) {
  printers::PrinterStore registry = printers::PrinterStore::open(app);
  fail_order(app, store, registry, id, printer_name, reason, options);
}

// Printed or not, nobody can tell (the job's printer cannot, or a job of the
// file's name ended canceled or aborted): a person decides.
bool says_nobody_can_tell(const EarlierJob& earlier) {
  return earlier.outcome == EarlierJob::Outcome::ended || earlier.outcome == EarlierJob::Outcome::unknowable;
}

void say_not_sent_again(const platform::AppContext& app, const std::string& id, uint64_t file_index,
                        const EarlierJob& earlier) {
  log(app, log_level::kWarn,
      fmt::format("[PRINT_PROCESSOR] {} file {}: earlier job {} — not sent again", log_id(id), file_index,
                  earlier.why));
}

const OrderFile* first_undone(const OrderRecord& order) {
  const auto next =
      std::find_if(order.files.begin(), order.files.end(), [](const OrderFile& file) { return !file.done; });
  return next == order.files.end() ? nullptr : &*next;
}

// Orders that wait for their printer to say whether it took a file already:
// every round, whether or not an order can be taken, the printers due are
// asked, each once and within the short bound, so the waits cost the other
// orders little. An order whose printer answered is taken up with what it
// said; one whose wait is past its deadline ends for a person.
void settle_printer_waits(const platform::AppContext& app, const Options& options) {
  drop_hand_overs(app);
  const std::vector<std::string> due = waits_due(app, options.job_deadline);
  if (due.empty()) return;
  orders::OrderStore store = orders::OrderStore::open(app);
  Options brief = options;
  brief.ipp.request = std::min(options.ipp.request, options.short_lookup);
  JobLists asked;
  for (const std::string& id : due) {
    const std::optional<OrderRecord> order = store.get(id);
    const OrderFile* file = order && !models::is_terminal_status(order->status) ? first_undone(*order) : nullptr;
    if (!file) {
      end_wait(app, id);
      continue;
    }
    const std::string name = job_name(id, file->file_index);
    const EarlierJob found = earlier_send(app, *order, name, true, options, &asked);
    if (says_nobody_can_tell(found)) {
      end_wait(app, id);
      say_not_sent_again(app, id, file->file_index, found);
    } else if (found.outcome != EarlierJob::Outcome::unverified) {
      end_wait(app, id, name, found);  // taken up when its turn comes
      continue;
    } else if (note_unverified(app, id, order->updated_at, options.worker_pause, options.job_deadline) !=
               Unverified::expired) {
      continue;
    }
    fail(app, store, id, order->last_printer.value_or(""), unverified_reason(found, name), brief);
  }
}

}  // namespace

void tick(const platform::AppContext& app, const AgentFlags& flags, const Options& options) {
  // Changes already made and orders already under way, not new work: also
  // while paused.
  retry_unsaved(app);
  settle_printer_waits(app, options);
  if (flags.is_paused()) return;
  const std::vector<OrderRecord> active = orders::OrderStore::open(app).list_active();
  const std::optional<OrderRecord> next = next_order(app, active);
  if (!next) return;
  const auto printer = printers::select_printer(
      free_of_left_holds(app, printers::PrinterStore::open(app).all(), next->order_id), next->order_id);
  if (!printer) {
    log(app, log_level::kWarn,
        fmt::format("[PRINT_PROCESSOR] holding {} queued order(s) — no usable printer", active.size()));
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
  const Change done = [id, index = f.file.file_index](const platform::AppContext&, orders::OrderStore& again) {
    return orders::written(again.mark_file_done(id, index));
  };
  if (auto saved = save_or_hold(f.app, f.store, id, done); !saved) return saved;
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
  const Change record = [id, job_ref, owed, on_printer](const platform::AppContext&,
                                                        orders::OrderStore& again) -> std::expected<void, std::string> {
    if (auto marked = again.mark_printing(id, job_ref, owed); !marked) return std::unexpected(marked.error());
    return again.remember_printer(id, on_printer);
  };
  if (auto recorded = save_or_hold(f.app, f.store, id, record); !recorded) return recorded;
  if (f.just_accepted) report_status(f.app, f.store, id, order_status::kPrinting, f.options);
  return {};
}

// The printer the file may have reached did not answer: sending now could
// print it twice, so the order waits and its printer is asked every round it
// is due (settle_printer_waits). A printer that never answers ends it as a
// job that never completes would, for a person to look at.
std::expected<void, std::string> unverified_send(const FileJob& f, const EarlierJob& earlier) {
  const std::string& id = f.order.order_id;
  switch (note_unverified(f.app, id, f.order.updated_at, f.options.worker_pause, f.options.job_deadline)) {
    case Unverified::expired: return std::unexpected(unverified_reason(earlier, f.name));
    case Unverified::first:
      log(f.app, log_level::kWarn,
          fmt::format("[PRINT_PROCESSOR] {} file {}: earlier job {} — not sent again until its printer answers",
                      log_id(id), f.file.file_index, earlier.why));
      break;
    case Unverified::again: break;
  }
  return std::unexpected(fmt::format("earlier job {} not verified", earlier.why));
}

// Taken up again (after a stop or a restart): the file may have reached a
// printer already, printed or still printing. Nothing when it is to be sent
// (again); else how following the earlier job ended.
std::optional<std::expected<void, std::string>> follow_earlier_job(const FileJob& f) {
  const std::string& id = f.order.order_id;
  std::optional<EarlierJob> handed = take_hand_over(f.app, id, f.name);
  const EarlierJob earlier = handed ? std::move(*handed) : earlier_send(f.app, f.order, f.name, false, f.options);
  if (earlier.outcome != EarlierJob::Outcome::unverified) end_wait(f.app, id);
  switch (earlier.outcome) {
    case EarlierJob::Outcome::unverified: return unverified_send(f, earlier);
    case EarlierJob::Outcome::ended:
    case EarlierJob::Outcome::unknowable:
      say_not_sent_again(f.app, id, f.file.file_index, earlier);
      return std::unexpected(unverified_reason(earlier, f.name));
    case EarlierJob::Outcome::absent:
      log(f.app, log_level::kWarn,
          fmt::format("[PRINT_PROCESSOR] {} file {}: earlier job {} — resubmitting", log_id(id), f.file.file_index,
                      earlier.why));
      return std::nullopt;
    case EarlierJob::Outcome::printed:
    case EarlierJob::Outcome::running: break;
  }
  const std::string ref = std::to_string(earlier.job_id);
  if (std::find(f.order.job_refs.begin(), f.order.job_refs.end(), ref) == f.order.job_refs.end())
    if (auto recorded = record_sent(f, ref, earlier.printer_name); !recorded) return recorded;
  if (earlier.outcome == EarlierJob::Outcome::printed) {
    log(f.app, log_level::kInfo,
        fmt::format("[PRINT_PROCESSOR] {} file {} was already printed as job {} — not sent again", log_id(id),
                    f.file.file_index, earlier.job_id));
    return finish_file(f, earlier.printer_name);
  }
  log(f.app, log_level::kInfo,
      fmt::format("[PRINT_PROCESSOR] {} file {} is still on the printer as job {} — waiting for completion…",
                  log_id(id), f.file.file_index, earlier.job_id));
  if (!wait_job_done(f.app, id, earlier.printer_uri, earlier.job_id, f.options))
    return std::unexpected(fmt::format("stuck_or_unverified_in_printing (job {})", earlier.job_id));
  return finish_file(f, earlier.printer_name);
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
  const Change remember = [id, printer_name](const platform::AppContext&, orders::OrderStore& again) {
    return again.remember_printer(id, printer_name);
  };
  if (auto remembered = save_or_hold(f.app, f.store, id, remember); !remembered) return remembered;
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
  } else if (!wait_job_done(f.app, id, printer_uri, sent->job_id, f.options)) {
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
    const OrderFile* next = first_undone(*order);
    if (!next) return {};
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

bool wait_job_done(const platform::AppContext& app, const std::string& order_id, const std::string& printer_uri,
                   int32_t job_id, const Options& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.job_deadline;
  bool answering = true;  // said once each way, not every poll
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
    if (state.has_value() != answering) {
      answering = state.has_value();
      if (answering)
        log(app, log_level::kInfo,
            fmt::format("[PRINT_PROCESSOR] {} job {}: its printer answers again", log_id(order_id), job_id));
      else
        log(app, log_level::kWarn,
            fmt::format("[PRINT_PROCESSOR] {} job {}: its printer does not answer ({}) — still waiting for it",
                        log_id(order_id), job_id, state.error()));
    }
    if (!state) continue;
    if (*state == ipp::JobState::completed) return true;
    if (*state == ipp::JobState::canceled || *state == ipp::JobState::aborted) return false;
  }
}

}  // namespace tolvaske::backend::processor
