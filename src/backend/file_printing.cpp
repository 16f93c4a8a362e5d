#include "backend/file_printing.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "backend/downloader.h"
#include "backend/log.h"
#include "backend/printer_jobs.h"
#include "backend/processor.h"
#include "backend/waits.h"
#include "ipp/ipp.h"
#include "server/download.h"

namespace tolvaske::backend::processor {

namespace order_status = models::order_status;
namespace log_level = models::log_level;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::OrderFile;
using models::OrderRecord;

// One call prints at most this many files of an order.
constexpr uint32_t kMaxFilesPerCall = 100;

uint32_t pages_charged(const OrderFile& file, const orders::FileOptions& file_options, const orders::JobOptions& job) {
  uint64_t pages = file.page_count;
  if (file_options.page_list)
    pages = std::min(pages, downloader::count_pages_in_range(*file_options.page_list, file.page_count));
  pages *= job.copies;  // both below 2^32: the product fits
  return static_cast<uint32_t>(std::min<uint64_t>(pages, std::numeric_limits<uint32_t>::max()));
}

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
// A job found on another printer than the order's last (`moved_to`) makes
// that printer the order's, without an up-time: the one stored was taken
// from the other printer's clock.
std::expected<void, std::string> record_sent(const FileJob& f, std::optional<std::string> job_ref,
                                             std::optional<std::string> moved_to = std::nullopt) {
  const std::string& id = f.order.order_id;
  const auto owed = f.just_accepted ? std::optional<std::string>(order_status::kPrinting) : std::nullopt;
  // Saved again, the job is known to the lookup that takes the order up.
  const Change record = [id, job_ref, owed, moved_to](const platform::AppContext&,
                                                      orders::OrderStore& again) -> std::expected<void, std::string> {
    if (auto marked = again.mark_printing(id, job_ref, owed); !marked) return std::unexpected(marked.error());
    if (moved_to) return again.remember_printer(id, *moved_to);
    return {};
  };
  if (auto recorded = save_or_hold(f.app, f.store, id, record); !recorded) return recorded;
  if (f.just_accepted) report_status(f.app, f.store, id, order_status::kPrinting, f.options);
  return {};
}

// The printer the file may have reached did not list its jobs: sending now
// could print it twice, so the order waits and its printers are asked
// again beside the rounds (the worker's tick). A printer that never
// answers ends it as a job that never completes would, for a person.
std::expected<void, std::string> unverified_send(const FileJob& f, const EarlierJob& earlier) {
  const std::string& id = f.order.order_id;
  begin_wait(f.app, id, f.order.updated_at, f.options.job_deadline);
  switch (note_unverified(f.app, id, f.options.worker_pause)) {
    case Unverified::expired: return std::unexpected(unverified_reason(earlier, f.name));
    case Unverified::first: say_not_sent_until_it_answers(f.app, id, f.file.file_index, earlier); break;
    case Unverified::again: break;
  }
  return std::unexpected(fmt::format("earlier job {} not verified", earlier.why));
}

// Taken up again (after a stop or a restart): the file may have reached a
// printer already, printed or still printing. Nothing when it is to be sent
// (again); else how following the earlier job ended. The worker hands over
// what the printers said; an order given to process_order directly asks
// them here.
std::optional<std::expected<void, std::string>> follow_earlier_job(const FileJob& f) {
  const std::string& id = f.order.order_id;
  std::optional<EarlierJob> handed = take_hand_over(f.app, id, f.name);
  const EarlierJob earlier = handed ? std::move(*handed) : earlier_send(f.app, f.order, f.name, f.options);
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
  const auto moved_to =
      earlier.printer_name != f.order.last_printer ? std::optional(earlier.printer_name) : std::nullopt;
  if (std::find(f.order.job_refs.begin(), f.order.job_refs.end(), ref) == f.order.job_refs.end())
    if (auto recorded = record_sent(f, ref, moved_to); !recorded) return recorded;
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
  // Recorded before the send: a crash before the job is recorded leaves the
  // printer to look for it on, and its own clock just before the send to
  // tell by what it lists then whether the file got there.
  const auto up = ipp::query_printer_up_time(printer_uri, f.options.ipp);
  const Change remember = [id, printer_name, up_time = up ? std::optional<int64_t>(*up) : std::nullopt](
                              const platform::AppContext&, orders::OrderStore& again) {
    return again.remember_printer(id, printer_name, up_time);
  };
  if (auto remembered = save_or_hold(f.app, f.store, id, remember); !remembered) return remembered;
  const ipp::PrintOptions asked{f.name, f.job.copies, f.job.double_sided, f.job.color, f.job.landscape};
  const auto sent = ipp::print_document(printer_uri, to_print->string(), asked, f.options.ipp);
  if (!sent) return std::unexpected(sent.error());
  const auto job_ref = sent->job_id > 0 ? std::optional(std::to_string(sent->job_id)) : std::nullopt;
  if (auto recorded = record_sent(f, job_ref); !recorded) return recorded;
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
    const OrderFile* next = models::first_undone_file(*order);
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

namespace {

// What a followed job's printer last said of it.
enum class Heard { job, silence, no_such_job };

Heard heard_from(const std::expected<int32_t, std::string>& state) {
  if (state) return Heard::job;
  return ipp::is_unknown_job(state.error()) ? Heard::no_such_job : Heard::silence;
}

// Said once each time it changes, not every poll.
void say_heard(const platform::AppContext& app, const std::string& order_id, int32_t job_id, Heard heard, Heard before,
               const std::expected<int32_t, std::string>& state) {
  const std::string job = fmt::format("[PRINT_PROCESSOR] {} job {}: ", log_id(order_id), job_id);
  switch (heard) {
    case Heard::silence:
      log(app, log_level::kWarn,
          fmt::format("{}its printer does not answer ({}) — still waiting for it", job, state.error()));
      break;
    case Heard::no_such_job:
      log(app, log_level::kWarn,
          fmt::format("{}its printer answers but does not know the job ({}) — waiting for it until the deadline", job,
                      state.error()));
      break;
    case Heard::job:
      log(app, log_level::kInfo,
          job + (before == Heard::silence ? "its printer answers again" : "its printer knows the job again"));
      break;
  }
}

}  // namespace

bool wait_job_done(const platform::AppContext& app, const std::string& order_id, const std::string& printer_uri,
                   int32_t job_id, const Options& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.job_deadline;
  Heard heard = Heard::job;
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
    if (const Heard now_heard = heard_from(state); now_heard != heard) {
      say_heard(app, order_id, job_id, now_heard, heard, state);
      heard = now_heard;
    }
    if (!state) continue;
    if (*state == ipp::JobState::completed) return true;
    if (*state == ipp::JobState::canceled || *state == ipp::JobState::aborted) return false;
  }
}

}  // namespace tolvaske::backend::processor
