#include "backend/printer_jobs.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backend/downloader.h"
#include "backend/log.h"
#include "backend/printers.h"
#include "backend/tasks.h"
#include "ipp/ipp.h"
#include "utf8.h"

namespace tolvaske::backend::processor {

namespace {

using models::OrderRecord;
using Clock = std::chrono::steady_clock;

// Well below the 255 octets of an IPP name: printers make file names of
// job names (one with its job id and an extension added), and some keep
// them shorter still.
constexpr size_t kMaxJobName = 100;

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

// What the printers said of an order's earlier send.
struct JobEvidence {
  struct Listed {
    std::string printer_name;
    std::string printer_uri;
    JobList jobs;
  };
  bool last_printer_known = false;  // the order's last printer is stored
  std::vector<Listed> lists;        // the order's last printer first
  // The job the order recorded last, asked for by its id on the order's
  // last printer beside the lists.
  std::optional<int32_t> recorded_id;
  std::optional<std::expected<ipp::JobInfo, std::string>> recorded;
};

std::string ended_text(int32_t state) {
  if (state == ipp::JobState::canceled) return "canceled";
  if (state == ipp::JobState::aborted) return "aborted";
  return fmt::format("in state {}", state);
}

bool is_finished_job(int32_t state) { return state >= ipp::JobState::canceled; }

// The printers an earlier send of the order may have reached: every stored
// printer that speaks IPP, the one the order went to last first.
std::vector<models::PrinterProfile> printers_to_ask(const std::vector<models::PrinterProfile>& all,
                                                    const OrderRecord& order) {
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

// The newest job list asked of each printer (by URI), shared by the
// lookups that may use it, one per context.
struct ListAsks {
  struct Ask {
    Clock::time_point started;
    std::chrono::milliseconds bound;
    std::shared_future<JobList> list;
  };
  std::mutex mutex;
  std::map<std::string, Ask> newest;
};

bool is_ready(const std::shared_future<JobList>& list) {
  return list.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The printer's job list asked no earlier than `since` within `limits`: one
// another lookup asks or has asked is shared (a shorter bound serves once it
// answered), else it is asked here. A printer is asked one list at a time:
// an older ask still out is waited for first.
JobList job_list(const platform::AppContext& app, const std::string& uri, const ipp::Limits& limits,
                 Clock::time_point since) {
  ListAsks& asks = app.shared->get_or_make<ListAsks>();
  std::unique_lock lock(asks.mutex);
  for (;;) {
    if (const auto found = asks.newest.find(uri); found != asks.newest.end()) {
      const ListAsks::Ask ask = found->second;
      const bool ready = is_ready(ask.list);
      if (ask.started >= since && (ask.bound >= limits.request || (ready && ask.list.get()))) {
        lock.unlock();
        return ask.list.get();
      }
      if (!ready) {
        lock.unlock();
        ask.list.wait();
        lock.lock();
        continue;
      }
    }
    std::promise<JobList> promise;
    asks.newest[uri] = ListAsks::Ask{Clock::now(), limits.request, promise.get_future().share()};
    lock.unlock();
    JobList list = std::unexpected(std::string("Job list request failed: not asked"));
    try {
      list = ipp::get_jobs(uri, limits);
    } catch (const std::exception& error) {
      list = std::unexpected(fmt::format("Job list request failed: {}", error.what()));
    }
    promise.set_value(list);
    return list;
  }
}

// Every printer's jobs, asked side by side: the order's last printer within
// the full request bound, the others within the short one.
std::vector<JobList> job_lists(const platform::AppContext& app, const std::vector<models::PrinterProfile>& printers,
                               const OrderRecord& order, const Options& options, Clock::time_point since) {
  ipp::Limits short_limits = options.ipp;
  short_limits.request = std::min(short_limits.request, options.short_lookup);
  std::vector<std::future<JobList>> pending;
  for (const auto& printer : printers) {
    const ipp::Limits limits = printer.name == order.last_printer ? options.ipp : short_limits;
    pending.push_back(std::async(
        std::launch::async, [&app, uri = printer.uri, limits, since] { return job_list(app, uri, limits, since); }));
  }
  std::vector<JobList> lists;
  for (auto& list : pending) lists.push_back(list.get());
  return lists;
}

// Made before the send by the printer's own clock: its "time-at-creation"
// below the up-time read just before the send, on a clock that has not gone
// back since (the printer did not restart). A "time-at-creation" of 0 tells
// nothing: printers that do not keep it send 0.
bool made_before_send(const ipp::JobInfo& job, std::optional<int64_t> up_time_at_send) {
  if (!up_time_at_send || !job.created_up_time || !job.answered_up_time) return false;
  return *job.created_up_time > 0 && *job.created_up_time < *up_time_at_send &&
         *job.answered_up_time >= *up_time_at_send;
}

// A decided send: printed, running or ended, on that printer.
EarlierJob found(EarlierJob::Outcome outcome, const std::string& printer_name, const std::string& printer_uri,
                 int32_t job_id) {
  return {outcome, printer_name, printer_uri, job_id, ""};
}

// The recorded job, when the order's last printer gave it under the name.
std::optional<EarlierJob> by_recorded(const JobEvidence& evidence, std::string_view name,
                                      std::vector<std::string>& why) {
  if (!evidence.recorded || evidence.lists.empty()) return std::nullopt;
  const JobEvidence::Listed& last = evidence.lists.front();
  const int32_t id = *evidence.recorded_id;
  if (!*evidence.recorded) {
    why.push_back(fmt::format("{} cannot be checked: {}", id, evidence.recorded->error()));
    return std::nullopt;
  }
  const ipp::JobInfo& job = **evidence.recorded;
  if (job.name != name) {
    why.push_back(fmt::format("{} is named '{}'", id, job.name));
    return std::nullopt;
  }
  if (job.state == ipp::JobState::completed)
    return found(EarlierJob::Outcome::printed, last.printer_name, last.printer_uri, id);
  if (is_live_job(job.state)) return found(EarlierJob::Outcome::running, last.printer_name, last.printer_uri, id);
  return std::nullopt;  // ended: decided below, after any completed copy
}

// A job of the name completed or still running: the first printer, in
// order, that holds one; completed before running on each.
std::optional<EarlierJob> by_name(const JobEvidence& evidence, std::string_view name) {
  for (const JobEvidence::Listed& listed : evidence.lists) {
    if (!listed.jobs) continue;
    std::optional<EarlierJob> live;
    for (const ipp::JobInfo& job : *listed.jobs) {
      if (job.name != name) continue;
      if (job.state == ipp::JobState::completed)
        return found(EarlierJob::Outcome::printed, listed.printer_name, listed.printer_uri, job.id);
      if (is_live_job(job.state) && !live)
        live = found(EarlierJob::Outcome::running, listed.printer_name, listed.printer_uri, job.id);
    }
    if (live) return live;
  }
  return std::nullopt;
}

// A job of the name that was canceled or aborted: the recorded one first.
std::optional<EarlierJob> ended_by_name(const JobEvidence& evidence, std::string_view name) {
  if (evidence.recorded && *evidence.recorded && (*evidence.recorded)->name == name) {
    const JobEvidence::Listed& last = evidence.lists.front();
    EarlierJob ended = found(EarlierJob::Outcome::ended, last.printer_name, last.printer_uri, *evidence.recorded_id);
    ended.why = fmt::format("{} ended {}", ended.job_id, ended_text((*evidence.recorded)->state));
    return ended;
  }
  for (const JobEvidence::Listed& listed : evidence.lists) {
    if (!listed.jobs) continue;
    for (const ipp::JobInfo& job : *listed.jobs) {
      if (job.name != name || !is_finished_job(job.state)) continue;
      EarlierJob ended = found(EarlierJob::Outcome::ended, listed.printer_name, listed.printer_uri, job.id);
      ended.why = fmt::format("{} ended {}", job.id, ended_text(job.state));
      return ended;
    }
  }
  return std::nullopt;
}

}  // namespace

bool may_have_sent(const OrderRecord& order) { return order.last_printer || !order.job_refs.empty(); }

bool history_reaches_back(const std::vector<ipp::JobInfo>& jobs, const OrderRecord& order, std::string_view name) {
  std::vector<std::string> sent_before;
  for (const models::OrderFile& file : order.files) {
    const std::string file_name = job_name(order.order_id, file.file_index);
    if (file_name == name) break;
    sent_before.push_back(file_name);
  }
  return std::any_of(jobs.begin(), jobs.end(), [&](const ipp::JobInfo& job) {
    if (!is_finished_job(job.state)) return false;
    if (made_before_send(job, order.last_printer_up_time)) return true;
    return std::find(sent_before.begin(), sent_before.end(), job.name) != sent_before.end();
  });
}

namespace {

// What the printers say, asked as earlier_send tells.
JobEvidence gather_evidence(const platform::AppContext& app, const OrderRecord& order, const Options& options,
                            Clock::time_point since) {
  const std::vector<models::PrinterProfile> all = printers::PrinterStore::open(app).all();
  const std::vector<models::PrinterProfile> printers = printers_to_ask(all, order);
  JobEvidence evidence;
  evidence.last_printer_known = !printers.empty() && printers.front().name == order.last_printer;
  if (!order.job_refs.empty()) evidence.recorded_id = parse_job_ref(order.job_refs.back());
  // The recorded job is asked for beside the lists.
  std::future<std::expected<ipp::JobInfo, std::string>> recorded;
  if (evidence.recorded_id && evidence.last_printer_known)
    recorded = std::async(std::launch::async, [uri = printers.front().uri, id = *evidence.recorded_id, &options] {
      return ipp::query_job(uri, id, options.ipp);
    });
  const std::vector<JobList> lists = job_lists(app, printers, order, options, since);
  for (size_t i = 0; i < printers.size(); ++i) evidence.lists.push_back({printers[i].name, printers[i].uri, lists[i]});
  if (recorded.valid()) evidence.recorded = recorded.get();
  return evidence;
}

// The decision earlier_send tells, on what the printers said.
EarlierJob decide_earlier(const OrderRecord& order, std::string_view name, const JobEvidence& evidence) {
  std::vector<std::string> why;
  if (!order.job_refs.empty() && !evidence.recorded_id)
    why.push_back(fmt::format("'{}' cannot be checked", order.job_refs.back()));
  if (auto recorded = by_recorded(evidence, name, why)) return *recorded;
  if (auto listed = by_name(evidence, name)) return *listed;
  if (auto ended = ended_by_name(evidence, name)) return *ended;

  EarlierJob earlier;
  earlier.job_id = evidence.recorded_id.value_or(0);
  for (const JobEvidence::Listed& listed : evidence.lists)
    if (!listed.jobs)
      why.push_back(fmt::format("{} cannot be checked on \"{}\": {}", name, listed.printer_name, listed.jobs.error()));
  if (!evidence.last_printer_known) {
    earlier.outcome = EarlierJob::Outcome::unknowable;
    why.insert(why.begin(),
               fmt::format("{} went to \"{}\", which is not known", name, order.last_printer.value_or("")));
  } else if (const JobEvidence::Listed& last = evidence.lists.front(); !last.jobs) {
    earlier.outcome = EarlierJob::Outcome::unverified;
    earlier.printer_name = last.printer_name;
    earlier.printer_uri = last.printer_uri;
  } else if (history_reaches_back(*last.jobs, order, name)) {
    earlier.outcome = EarlierJob::Outcome::absent;
    why.push_back(fmt::format("{} is on none of {} printer(s)", name, evidence.lists.size()));
  } else {
    earlier.outcome = EarlierJob::Outcome::unknowable;
    earlier.printer_name = last.printer_name;
    earlier.printer_uri = last.printer_uri;
    why.push_back(fmt::format("{} is not on \"{}\", whose finished jobs do not reach back before the send", name,
                              last.printer_name));
  }
  earlier.why = fmt::format("{}", fmt::join(why, "; "));
  return earlier;
}

}  // namespace

EarlierJob earlier_send(const platform::AppContext& app, const OrderRecord& order, std::string_view name,
                        const Options& options, Clock::time_point since) {
  return decide_earlier(order, name, gather_evidence(app, order, options, since));
}

Lookup ask_earlier_send(const platform::AppContext& app, const OrderRecord& order, std::string_view name,
                        const Options& options, Clock::time_point since) {
  auto answer = std::make_shared<std::promise<EarlierJob>>();
  Lookup lookup = answer->get_future().share();
  run_beside(app, "[PRINT_PROCESSOR] printer lookup", [app, order, name = std::string(name), options, since, answer] {
    // Answered in every case: a lookup without an answer would keep its
    // order waiting for ever. One that failed is asked again.
    EarlierJob found;
    found.outcome = EarlierJob::Outcome::unverified;
    try {
      found = earlier_send(app, order, name, options, since);
    } catch (const std::exception& error) {
      found.why = fmt::format("{} cannot be checked: {}", name, error.what());
    } catch (...) {
      found.why = fmt::format("{} cannot be checked", name);
    }
    answer->set_value(std::move(found));
  });
  return lookup;
}

std::string unverified_reason(const EarlierJob& earlier, std::string_view job_name) {
  return fmt::format("stuck_or_unverified_in_printing (job {})",
                     earlier.job_id > 0 ? std::to_string(earlier.job_id) : std::string(job_name));
}

void say_not_sent_again(const platform::AppContext& app, const std::string& order_id, uint64_t file_index,
                        const EarlierJob& earlier) {
  log(app, models::log_level::kWarn,
      fmt::format("[PRINT_PROCESSOR] {} file {}: earlier job {} — not sent again", log_id(order_id), file_index,
                  earlier.why));
}

void say_not_sent_until_it_answers(const platform::AppContext& app, const std::string& order_id, uint64_t file_index,
                                   const EarlierJob& earlier) {
  log(app, models::log_level::kWarn,
      fmt::format("[PRINT_PROCESSOR] {} file {}: earlier job {} — not sent again until its printer answers",
                  log_id(order_id), file_index, earlier.why));
}

}  // namespace tolvaske::backend::processor
