// A real IPP-over-HTTP peer on loopback for tests: answers each operation with
// a message encoded by libcups and records every request it was sent.
#pragma once

#include <cups/cups.h>
#include <cups/ipp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "http_test_server.h"

namespace tolvaske::testing_support {

// The error text of a result, or a marker when it succeeded (never UB).
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result.has_value() ? "<succeeded>" : result.error();
}

struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppMessage = std::unique_ptr<ipp_t, IppDeleter>;

inline ssize_t ipp_append(void* context, ipp_uchar_t* buffer, size_t bytes) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(buffer), bytes);
  return static_cast<ssize_t>(bytes);
}

struct IppCursor {
  const std::string* bytes;
  size_t offset = 0;
};

inline ssize_t ipp_take(void* context, ipp_uchar_t* buffer, size_t bytes) {
  auto* c = static_cast<IppCursor*>(context);
  size_t n = std::min(bytes, c->bytes->size() - c->offset);
  std::memcpy(buffer, c->bytes->data() + c->offset, n);
  c->offset += n;
  return static_cast<ssize_t>(n);
}

// An IPP response: version 1.1, request id 1, the two leading attributes,
// then whatever `fill` adds.
inline std::string ipp_response(uint16_t status, const std::function<void(ipp_t*)>& fill = {}) {
  IppMessage r(ippNew());
  ippSetVersion(r.get(), 1, 1);
  ippSetStatusCode(r.get(), static_cast<ipp_status_t>(status));
  ippSetRequestId(r.get(), 1);
  ippAddString(r.get(), IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  ippAddString(r.get(), IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en");
  if (fill) fill(r.get());
  std::string out;
  ipp_state_t state;
  do {
    state = ippWriteIO(&out, ipp_append, 1, nullptr, r.get());
  } while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
  return out;
}

// A request as the peer saw it: the decoded message and the bytes after it.
struct ReceivedRequest {
  IppMessage message;
  std::string document;
  std::string content_type;
  std::string user_agent;
  std::string target;
};

inline ReceivedRequest decode_request(const std::string& body) {
  ReceivedRequest out;
  out.message.reset(ippNew());
  IppCursor cursor{&body};
  ipp_state_t state;
  do {
    state = ippReadIO(&cursor, ipp_take, 1, nullptr, out.message.get());
  } while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
  if (state == IPP_STATE_ERROR)
    out.message.reset();
  else
    out.document = body.substr(cursor.offset);
  return out;
}

// The attributes of a message in wire order: "name" entries of one group.
inline std::vector<std::string> attribute_names(ipp_t* message, ipp_tag_t group) {
  std::vector<std::string> out;
  for (ipp_attribute_t* a = ippFirstAttribute(message); a; a = ippNextAttribute(message))
    if (ippGetName(a) && ippGetGroupTag(a) == group) out.push_back(ippGetName(a));
  return out;
}

struct Answer {
  int http_status = 200;
  std::string body;
  int delay_ms = 0;  // how long the peer sits on the request before answering (cut short when it stops)
};

// How a printer tells a job's age in a Get-Jobs answer, each on its own
// clocks: its up-time ("time-at-creation", "job-printer-up-time"), or its
// date and time ("date-time-at-creation").
struct JobAges {
  std::vector<std::pair<int, int>> seconds = {};  // (job id, how long before the book was kept); others tell none
  bool as_dates = false;                          // as "date-time-at-creation" alone, not as up-times
  bool with_dates = false;                        // "date-time-at-creation" beside the up-times
  int date_shift = 0;                             // how far its date clock is off, in seconds (behind: negative)
  bool creation_zero = false;                     // every "time-at-creation" 0, as printers that keep none send
};

// When the printer made a job, on its two clocks.
struct Made {
  int up_time = 0;  // its up-time then
  time_t date = 0;  // its date then, as its own clock had it
};

// A Get-Jobs answer: (id, state, name) per job, each job's time of making
// where `made` holds it as `ages` tells it, and the printer's up-time now.
inline std::string jobs_answer(const std::vector<std::tuple<int, int, std::string>>& jobs,
                               const std::map<int, Made>& made = {}, const JobAges& ages = {}, int up_now = 86'400) {
  return ipp_response(0, [&](ipp_t* r) {
    for (const auto& [id, state, name] : jobs) {
      ippAddSeparator(r);
      ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", id);
      ippAddString(r, IPP_TAG_JOB, IPP_TAG_NAME, "job-name", nullptr, name.c_str());
      ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", state);
      const auto when = made.find(id);
      if (when == made.end()) continue;
      if (!ages.as_dates) {
        ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "time-at-creation", when->second.up_time);
        ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-printer-up-time", up_now);
      }
      if (ages.as_dates || ages.with_dates)
        ippAddDate(r, IPP_TAG_JOB, "date-time-at-creation", ippTimeToDate(when->second.date));
    }
  });
}

// The jobs a printer holds, answered to Get-Jobs with the habits printers
// have: "which-jobs" as the request gives it (absent: "not-completed").
struct JobBook {
  std::vector<std::tuple<int, int, std::string>> jobs = {};  // (id, state, name)
  JobAges ages = {};                                         // how old its jobs are, where it tells
  bool refuses_all = false;                                  // "all" is an extension: refused as not supported
  bool all_means_unfinished = false;                         // "all" read as the default, "not-completed"
  bool keeps_no_history = false;                             // finished jobs are forgotten at once
  size_t name_octets = 0;                                    // names kept only so long (0: whole)
  std::vector<Answer> first = {};                            // answered in turn before the book (a 503, a delay)
  int delay_ms = 0;                                          // every answer from the book comes this late
};

inline bool is_finished_job(int state) { return state >= 7; }

inline Answer answer_from(const JobBook& book, const std::map<int, Made>& made, int up_now, ipp_t* request) {
  ipp_attribute_t* asked = request ? ippFindAttribute(request, "which-jobs", IPP_TAG_KEYWORD) : nullptr;
  std::string which = asked ? ippGetString(asked, 0, nullptr) : "not-completed";
  if (which == "all" && book.refuses_all) return {200, ipp_response(0x040B), book.delay_ms};
  if (which == "all" && book.all_means_unfinished) which = "not-completed";
  if (which != "all" && which != "completed" && which != "not-completed")
    return {200, ipp_response(0x040B), book.delay_ms};
  std::vector<std::tuple<int, int, std::string>> listed;
  for (auto [id, state, name] : book.jobs) {
    if (is_finished_job(state) && book.keeps_no_history) continue;
    if (which == "completed" && !is_finished_job(state)) continue;
    if (which == "not-completed" && is_finished_job(state)) continue;
    if (book.name_octets > 0) name.resize(std::min(name.size(), book.name_octets));
    listed.emplace_back(id, state, name);
  }
  return {200, jobs_answer(listed, made, book.ages, up_now), book.delay_ms};
}

// A successful Get-Printer-Attributes answer with the printer's
// "printer-up-time" added, unless it holds one; anything else as it is. The
// bytes are added before the end tag, not decoded: some tests' answers are
// made to be hard to decode.
inline std::string with_up_time(const std::string& body, int up_now) {
  const std::string name = "printer-up-time";
  const bool success = body.size() >= 9 && static_cast<unsigned char>(body[2]) == 0;
  if (!success || body.back() != IPP_TAG_END || body.find(name) != std::string::npos) return body;
  std::string added{static_cast<char>(IPP_TAG_PRINTER), static_cast<char>(IPP_TAG_INTEGER), 0,
                    static_cast<char>(name.size())};
  added += name;
  added += std::string{0, 4};
  for (int shift = 24; shift >= 0; shift -= 8) added.push_back(static_cast<char>((up_now >> shift) & 0xFF));
  return body.substr(0, body.size() - 1) + added + static_cast<char>(IPP_TAG_END);
}

class IppPeer {
 public:
  IppPeer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ReceivedRequest got = decode_request(req.body);
      got.content_type = req.get_header_value("Content-Type");
      got.user_agent = req.get_header_value("User-Agent");
      got.target = req.target;
      int op = got.message ? ippGetOperation(got.message.get()) : -1;
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex_);
        if (auto it = hooks_.find(op); it != hooks_.end()) hook = it->second;
      }
      if (hook) hook();
      Answer answer{400, ""};
      {
        std::lock_guard lock(mutex_);
        if (op == IPP_OP_GET_JOBS && book_) {
          if (!book_->first.empty()) {
            answer = book_->first.front();
            book_->first.erase(book_->first.begin());
          } else {
            answer = answer_from(*book_, made_, up_time_locked(), got.message.get());
          }
        } else if (auto it = answers_.find(op); it != answers_.end() && !it->second.empty()) {
          answer = it->second.front();
          if (it->second.size() > 1) it->second.erase(it->second.begin());
        }
        if (op == IPP_OP_GET_PRINTER_ATTRIBUTES && answer.http_status == 200 && tells_up_time_)
          answer.body = with_up_time(answer.body, up_time_locked());
        requests_.push_back(std::move(got));
      }
      if (answer.delay_ms > 0) {
        std::unique_lock lock(mutex_);
        stopping_changed_.wait_for(lock, std::chrono::milliseconds(answer.delay_ms), [this] { return stopping_; });
      }
      res.status = answer.http_status;
      res.set_content(answer.body, "application/ipp");
    });
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // httplib's stop() does nothing before the server runs, and the join
    // below would then wait for ever.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~IppPeer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stopping_changed_.notify_all();
    server_.stop();
    thread_.join();
  }
  IppPeer(const IppPeer&) = delete;
  IppPeer& operator=(const IppPeer&) = delete;

  int port() const { return port_; }
  std::string uri(const std::string& path = "/ipp/print") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  void answer(ipp_op_t operation, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[operation] = {std::move(answer)};
  }
  // Answers in turn; the last one is repeated.
  void answer_in_turn(ipp_op_t operation, std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    answers_[operation] = std::move(answers);
  }
  void answer(ipp_op_t operation, std::string body) { answer(operation, Answer{200, std::move(body)}); }
  // Runs `hook` as each request of that operation arrives, before it is answered.
  void before(ipp_op_t operation, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hooks_[operation] = std::move(hook);
  }
  // Get-Jobs from now on answered from the book; its jobs' ages are set
  // on the printer's clocks now.
  void keep_jobs(JobBook book) {
    std::lock_guard lock(mutex_);
    made_.clear();
    const int up_now = up_time_locked();
    for (const auto& [id, ago] : book.ages.seconds)
      made_[id] = Made{book.ages.creation_zero ? 0 : up_now - ago, ::time(nullptr) - ago + book.ages.date_shift};
    book_ = std::move(book);
  }
  // The printer's up-time in whole seconds: what "printer-up-time" and
  // "job-printer-up-time" say now.
  int up_time() {
    std::lock_guard lock(mutex_);
    return up_time_locked();
  }
  // Restarted: its up-time counts again from `up`; the jobs it keeps keep
  // the times they were made at.
  void restart_clock(int up = 0) {
    std::lock_guard lock(mutex_);
    up_at_start_ = up;
    clock_started_ = std::chrono::steady_clock::now();
  }
  // Whether Get-Printer-Attributes answers say "printer-up-time".
  void tell_up_time(bool tells) {
    std::lock_guard lock(mutex_);
    tells_up_time_ = tells;
  }
  // The "which-jobs" of every Get-Jobs, in order ("" when absent).
  std::vector<std::string> which_jobs_asked() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const ReceivedRequest& r : requests_)
      if (r.message && ippGetOperation(r.message.get()) == IPP_OP_GET_JOBS) {
        ipp_attribute_t* a = ippFindAttribute(r.message.get(), "which-jobs", IPP_TAG_KEYWORD);
        out.push_back(a ? ippGetString(a, 0, nullptr) : "");
      }
    return out;
  }
  size_t request_count() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  size_t request_count(ipp_op_t operation) {
    std::lock_guard lock(mutex_);
    return std::count_if(requests_.begin(), requests_.end(), [&](const ReceivedRequest& r) {
      return r.message && ippGetOperation(r.message.get()) == operation;
    });
  }
  // The "job-id" of every request of that operation, in order.
  std::vector<int> job_ids(ipp_op_t operation) {
    std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (const ReceivedRequest& r : requests_)
      if (r.message && ippGetOperation(r.message.get()) == operation)
        if (ipp_attribute_t* a = ippFindAttribute(r.message.get(), "job-id", IPP_TAG_INTEGER))
          out.push_back(ippGetInteger(a, 0));
    return out;
  }
  // The last request of that operation, or null.
  ipp_t* last(ipp_op_t operation, ReceivedRequest** full = nullptr) {
    std::lock_guard lock(mutex_);
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
      if (it->message && ippGetOperation(it->message.get()) == operation) {
        if (full) *full = &*it;
        return it->message.get();
      }
    }
    return nullptr;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  std::map<int, std::vector<Answer>> answers_;
  std::map<int, std::function<void()>> hooks_;
  std::optional<JobBook> book_;
  std::map<int, Made> made_;  // the book's jobs that tell their age
  int up_at_start_ = 86'400;  // a printer up for a day when the test begins
  std::chrono::steady_clock::time_point clock_started_ = std::chrono::steady_clock::now();
  bool tells_up_time_ = true;
  std::vector<ReceivedRequest> requests_;

  int up_time_locked() const {
    const auto since = std::chrono::steady_clock::now() - clock_started_;
    return up_at_start_ + static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  }
};

}  // namespace tolvaske::testing_support
