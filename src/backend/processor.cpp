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
#include "backend/tasks.h"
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
using models::OrderFile;
using models::OrderRecord;

// An order in "accepted" or "printing" that has not changed for longer than
// this is failed by the watchdog.
constexpr int64_t kStuckAfterMs = 300'000;
constexpr uint32_t kMaxFilesPerCall = 100;

bool is_in_print(std::string_view status) {
  return status == order_status::kAccepted || status == order_status::kPrinting;
}

bool is_workable(std::string_view status) { return status == order_status::kQueued || is_in_print(status); }

// The job status value reported for a local status.
std::optional<std::string> wire_status(std::string_view local) {
  if (local == order_status::kAccepted) return "queue";
  if (local == order_status::kPrinting || local == order_status::kCompleted || local == order_status::kFailed)
    return std::string(local);
  return std::nullopt;
}

// Once a final value was taken, or the order was closed centrally, nothing
// more is reported.
bool reports_closed(const std::optional<std::string>& reported) {
  return reported == order_status::kCompleted || reported == order_status::kFailed ||
         reported == order_status::kCancelled;
}

// A job reference as a signed 32-bit number: an optional sign, then digits only.
std::optional<int32_t> parse_job_ref(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// IPP names ("job-name") hold at most 255 octets.
constexpr size_t kMaxJobName = 255;

bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0); }

// Valid UTF-8 without control characters: a printer keeps it as it came
// (a NUL would end the name early).
bool is_plain_name(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const auto point = utf8::next_code_point(text, at);
    if (!point || is_control(point->first)) return false;
    at += point->second;
  }
  return true;
}

// The text made valid, control characters as "_", cut to at most
// `max_bytes` on a character boundary.
std::string plain_prefix(std::string_view text, size_t max_bytes) {
  const std::string valid = utf8::to_valid(text);
  std::string out;
  for (size_t at = 0; at < valid.size();) {
    const auto point = utf8::next_code_point(valid, at);  // always one: the text is valid
    const size_t length = point ? point->second : 1;
    const bool control = !point || is_control(point->first);
    if (out.size() + (control ? 1 : length) > max_bytes) break;
    if (control)
      out.push_back('_');
    else
      out.append(valid, at, length);
    at += length;
  }
  return out;
}

// Printers reuse job ids across orders and restarts: a job is ours only when
// its name is one this order gave: job_name(order, i) for some file i.
bool is_job_of(std::string_view name, std::string_view order_id) {
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view digits = name.substr(dash + 1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  uint64_t file_index = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), file_index);
  if (error != std::errc() || end != digits.data() + digits.size()) return false;
  return name == job_name(order_id, file_index);
}

// Not ended yet: pending or processing, held or stopped included.
bool is_live_job(int32_t state) {
  return state >= ipp::JobState::pending && state <= ipp::JobState::processing_stopped;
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

bool is_held(const platform::AppContext& app, const std::string& order_id) {
  WorkerMemory& m = memory(app);
  std::lock_guard lock(m.mutex);
  return m.held.contains(order_id);
}

// The order's claim, acceptance, printing or end could not be saved. Going on
// could print it again or report what the store does not hold, so this
// process leaves it alone; a restart takes it up from what the store holds.
// Returns the error text for the caller.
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

// An order whose acceptance ended in an error waits one worker pause, then
// twice as long after each further error, up to this many pauses.
constexpr uint32_t kMaxAcceptBackoffPauses = 12;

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

// The oldest workable order that is not held. One whose acceptance failed
// goes after every order that has not, and only once its back-off is over,
// so a single failing order cannot stall the others.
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

// The final report the central service took for the order when it could not
// be recorded in the store; nothing is reported after it.
std::optional<std::string> unsaved_final(const platform::AppContext& app, const std::string& order_id) {
  WorkerMemory& m = memory(app);
  std::lock_guard lock(m.mutex);
  const auto found = m.unsaved_finals.find(order_id);
  if (found == m.unsaved_finals.end()) return std::nullopt;
  return found->second;
}

// Records what the central service took. A final value that cannot be saved
// is kept in memory, so an older owed report is never sent after it.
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

// What became of a file's job sent before the worker was stopped or the
// process ended: printed, still on its printer, or not known.
struct EarlierJob {
  enum class Outcome { printed, running, unknown } outcome = Outcome::unknown;
  std::string printer_name;
  std::string printer_uri;
  int32_t job_id = 0;
  std::string why;  // for unknown
};

std::string ended_text(int32_t state) {
  if (state == ipp::JobState::canceled) return "canceled";
  if (state == ipp::JobState::aborted) return "aborted";
  return fmt::format("in state {}", state);
}

// The job the order recorded last, asked for by its id on the order's printer.
EarlierJob earlier_by_ref(const platform::AppContext& app, const OrderRecord& order, std::string_view name,
                          const Options& options) {
  EarlierJob earlier;
  const std::string& ref = order.job_refs.back();
  const auto job_id = parse_job_ref(ref);
  if (!job_id) {
    earlier.why = fmt::format("'{}' cannot be checked", ref);
    return earlier;
  }
  earlier.job_id = *job_id;
  const auto profile = order.last_printer ? printers::PrinterStore::open(app).get(*order.last_printer) : std::nullopt;
  if (!profile) {
    earlier.why = fmt::format("{} cannot be checked: its printer is not known", ref);
    return earlier;
  }
  earlier.printer_name = profile->name;
  earlier.printer_uri = profile->uri;
  const auto job = ipp::query_job(profile->uri, *job_id, options.ipp);
  if (!job) {
    earlier.why = fmt::format("{} cannot be checked: {}", ref, job.error());
  } else if (job->name != name) {
    earlier.why = fmt::format("{} is named '{}'", ref, job->name);
  } else if (job->state == ipp::JobState::completed) {
    earlier.outcome = EarlierJob::Outcome::printed;
  } else if (is_live_job(job->state)) {
    earlier.outcome = EarlierJob::Outcome::running;
  } else {
    earlier.why = fmt::format("{} ended {}", ref, ended_text(job->state));
  }
  return earlier;
}

// The printers an earlier send of the order may have reached: the one it
// went to last first, then every other stored printer that speaks IPP.
std::vector<models::PrinterProfile> printers_to_ask(const platform::AppContext& app, const OrderRecord& order) {
  const std::vector<models::PrinterProfile> all = printers::PrinterStore::open(app).all();
  std::vector<models::PrinterProfile> out;
  auto add = [&](const models::PrinterProfile& printer) {
    if (printer.name.starts_with("virtual") || printer.uri.empty()) return;
    for (const auto& taken : out)
      if (taken.name == printer.name || taken.uri == printer.uri) return;
    out.push_back(printer);
  };
  for (const auto& printer : all)
    if (printer.name == order.last_printer) add(printer);
  for (const auto& printer : all) add(printer);
  return out;
}

// A job of the file's name among the printers' own jobs: the crash may have
// come after a printer took the job and before the order recorded it.
// `checked` is the job earlier_by_ref has judged already.
EarlierJob earlier_by_name(const platform::AppContext& app, const OrderRecord& order, std::string_view name,
                           const EarlierJob& checked, const Options& options) {
  std::vector<std::string> why;
  size_t asked = 0;
  for (const auto& printer : printers_to_ask(app, order)) {
    const auto jobs = ipp::get_jobs(printer.uri, options.ipp);
    if (!jobs) {
      why.push_back(fmt::format("{} cannot be checked on \"{}\": {}", name, printer.name, jobs.error()));
      continue;
    }
    ++asked;
    std::optional<EarlierJob> live;
    for (const ipp::JobInfo& job : *jobs) {
      if (job.name != name) continue;
      if (job.state == ipp::JobState::completed)
        return {EarlierJob::Outcome::printed, printer.name, printer.uri, job.id, ""};
      if (is_live_job(job.state)) {
        if (!live) live = EarlierJob{EarlierJob::Outcome::running, printer.name, printer.uri, job.id, ""};
      } else if (!(printer.uri == checked.printer_uri && job.id == checked.job_id)) {
        why.push_back(fmt::format("{} ended {}", job.id, ended_text(job.state)));
      }
    }
    if (live) return *live;
  }
  EarlierJob earlier;
  if (why.empty()) why.push_back(fmt::format("{} is on none of {} printer(s)", name, asked));
  earlier.why = fmt::format("{}", fmt::join(why, "; "));
  return earlier;
}

// Whether a file of the order may have gone to a printer before: the printer
// is recorded before every send.
bool may_have_sent(const OrderRecord& order) { return order.last_printer || !order.job_refs.empty(); }

EarlierJob earlier_send(const platform::AppContext& app, const OrderRecord& order, std::string_view name,
                        const Options& options) {
  EarlierJob by_ref;
  if (!order.job_refs.empty()) {
    by_ref = earlier_by_ref(app, order, name, options);
    if (by_ref.outcome != EarlierJob::Outcome::unknown) return by_ref;
  }
  EarlierJob by_name = earlier_by_name(app, order, name, by_ref, options);
  if (by_name.outcome == EarlierJob::Outcome::unknown && !by_ref.why.empty())
    by_name.why = by_ref.why + "; " + by_name.why;
  return by_name;
}

}  // namespace

std::string job_name(std::string_view order_id, uint64_t file_index) {
  const std::string index = fmt::format("-{}", file_index);
  if (order_id.size() + index.size() <= kMaxJobName && is_plain_name(order_id)) return std::string(order_id) + index;
  const std::string tail = "~" + downloader::id_digest(order_id) + index;
  return plain_prefix(order_id, kMaxJobName - tail.size()) + tail;
}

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
    if (!is_in_print(order.status) || is_held(app, order.order_id)) continue;
    if (std::max(order.created_at, order.updated_at) >= now - kStuckAfterMs) continue;
    const std::string reason = fmt::format("stuck_in_{} > {}min", order.status, 5);
    log(app, log_level::kError, fmt::format("[WATCHDOG] {} {} — failing", log_id(order.order_id), reason));
    fail_order(app, store, registry, order.order_id, order.last_printer.value_or(""), reason, options);
  }
}

void tick(const platform::AppContext& app, const AgentFlags& flags, const Options& options) {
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
    hold_unsaved(app, id, marked.error());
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
    hold_unsaved(app, id, completed.error());
    registry.detach_order(printer_name, id);
    return;
  }
  report_status(app, store, id, order_status::kCompleted, options);
  registry.record_success(printer_name);
  log(app, log_level::kInfo, fmt::format("[PRINT_PROCESSOR] {} COMPLETED", log_id(id)));
  registry.detach_order(printer_name, id);
  downloader::cleanup_order(app, id);
}

}  // namespace

void process_order(const platform::AppContext& app, const OrderRecord& picked, const std::string& printer_name,
                   const std::string& printer_uri, const Options& options) {
  orders::OrderStore store = orders::OrderStore::open(app);
  printers::PrinterStore registry = printers::PrinterStore::open(app);
  const std::string& id = picked.order_id;
  if (auto claimed = store.claim_for_print(id); !claimed) {
    hold_unsaved(app, id, claimed.error());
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
    if (is_held(app, id)) {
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
      hold_unsaved(app, order_id, failed.error());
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
    return std::unexpected(hold_unsaved(f.app, id, done.error()));
  log(f.app, log_level::kInfo,
      fmt::format("[PRINT_PROCESSOR] {} file {} printed & verified ({} pages)", log_id(id), f.file.file_index, pages));
  return {};
}

// A job sent for the file, now known to the order as if just sent. Unsaved,
// the job would be unknown to a later round, which would send the file again.
std::expected<void, std::string> record_sent(const FileJob& f, std::optional<std::string> job_ref,
                                             const std::string& on_printer) {
  const std::string& id = f.order.order_id;
  if (auto marked = f.store.mark_printing(
          id, job_ref, f.just_accepted ? std::optional<std::string>(order_status::kPrinting) : std::nullopt);
      !marked)
    return std::unexpected(hold_unsaved(f.app, id, marked.error()));
  if (auto remembered = f.store.remember_printer(id, on_printer); !remembered)
    return std::unexpected(hold_unsaved(f.app, id, remembered.error()));
  if (f.just_accepted) report_status(f.app, f.store, id, order_status::kPrinting, f.options);
  return {};
}

// Taken up again (after a stop or a restart): the file may have reached a
// printer already, printed or still printing. Nothing when it is to be sent
// (again); else how following the earlier job ended.
std::optional<std::expected<void, std::string>> follow_earlier_job(const FileJob& f) {
  const std::string& id = f.order.order_id;
  const EarlierJob earlier = earlier_send(f.app, f.order, f.name, f.options);
  if (earlier.outcome != EarlierJob::Outcome::unknown) {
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
    return std::unexpected(hold_unsaved(f.app, id, remembered.error()));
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
