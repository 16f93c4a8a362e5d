#include "backend/printer_jobs.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <future>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backend/downloader.h"
#include "backend/printers.h"
#include "ipp/ipp.h"
#include "utf8.h"

namespace tolvaske::backend::processor {

namespace {

using models::OrderRecord;

// Well below the 255 octets of an IPP name: printers make file names of
// job names (one with its job id and an extension added), and some keep
// them shorter still.
constexpr size_t kMaxJobName = 100;
// How long a printer the order did not go to last may take to list its jobs.
constexpr std::chrono::milliseconds kOtherPrinterBound{5'000};

bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0); }

// Valid UTF-8 without control characters: a printer keeps it as it came
// (a NUL would end the name early). Without "~" either, which marks the
// digest form: a plain id must never spell another id's digest name.
bool is_plain_name(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const auto point = utf8::next_code_point(text, at);
    if (!point || is_control(point->first) || point->first == U'~') return false;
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

}  // namespace

std::string job_name(std::string_view order_id, uint64_t file_index) {
  const std::string index = fmt::format("-{}", file_index);
  if (order_id.size() + index.size() <= kMaxJobName && is_plain_name(order_id)) return std::string(order_id) + index;
  const std::string tail = "~" + downloader::id_digest(order_id) + index;
  return plain_prefix(order_id, kMaxJobName - tail.size()) + tail;
}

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

bool is_live_job(int32_t state) {
  return state >= ipp::JobState::pending && state <= ipp::JobState::processing_stopped;
}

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

namespace {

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

// The printers an earlier send of the order may have reached: every stored
// printer that speaks IPP, the one the order went to last first.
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

using JobList = std::expected<std::vector<ipp::JobInfo>, std::string>;

// Every printer's jobs, asked side by side: the order's last printer within
// the full bound, the others within a short one.
std::vector<JobList> job_lists(const std::vector<models::PrinterProfile>& printers, const OrderRecord& order,
                               const Options& options) {
  ipp::Limits brief = options.ipp;
  brief.request = std::min(brief.request, kOtherPrinterBound);
  std::vector<std::future<JobList>> asked;
  for (const auto& printer : printers) {
    const ipp::Limits limits = printer.name == order.last_printer ? options.ipp : brief;
    asked.push_back(std::async(std::launch::async, [uri = printer.uri, limits] { return ipp::get_jobs(uri, limits); }));
  }
  std::vector<JobList> lists;
  for (auto& list : asked) lists.push_back(list.get());
  return lists;
}

// A job of the file's name among the printers' own jobs: the crash may have
// come after a printer took the job and before the order recorded it.
// `checked` is the job earlier_by_ref has judged already.
EarlierJob earlier_by_name(const platform::AppContext& app, const OrderRecord& order, std::string_view name,
                           const EarlierJob& checked, const Options& options) {
  const std::vector<models::PrinterProfile> printers = printers_to_ask(app, order);
  const std::vector<JobList> lists = job_lists(printers, order, options);
  std::vector<std::string> why;
  size_t asked = 0;
  bool last_unlisted = false;
  for (size_t i = 0; i < printers.size(); ++i) {
    const models::PrinterProfile& printer = printers[i];
    if (!lists[i]) {
      why.push_back(fmt::format("{} cannot be checked on \"{}\": {}", name, printer.name, lists[i].error()));
      if (printer.name == order.last_printer) last_unlisted = true;
      continue;
    }
    ++asked;
    std::optional<EarlierJob> live;
    for (const ipp::JobInfo& job : *lists[i]) {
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
  if (last_unlisted) {
    earlier.outcome = EarlierJob::Outcome::unverified;
    earlier.job_id = checked.job_id;
  }
  if (why.empty()) why.push_back(fmt::format("{} is on none of {} printer(s)", name, asked));
  earlier.why = fmt::format("{}", fmt::join(why, "; "));
  return earlier;
}

}  // namespace

bool may_have_sent(const OrderRecord& order) { return order.last_printer || !order.job_refs.empty(); }

EarlierJob earlier_send(const platform::AppContext& app, const OrderRecord& order, std::string_view name,
                        const Options& options) {
  EarlierJob by_ref;
  if (!order.job_refs.empty()) {
    by_ref = earlier_by_ref(app, order, name, options);
    if (by_ref.outcome != EarlierJob::Outcome::absent) return by_ref;
  }
  EarlierJob by_name = earlier_by_name(app, order, name, by_ref, options);
  if (!by_ref.why.empty() &&
      (by_name.outcome == EarlierJob::Outcome::absent || by_name.outcome == EarlierJob::Outcome::unverified))
    by_name.why = by_ref.why + "; " + by_name.why;
  return by_name;
}

}  // namespace tolvaske::backend::processor
