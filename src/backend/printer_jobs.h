// The agent's jobs on printers: the name each file of an order is sent
// under, the job references an order records, and what became of a file's
// earlier send after a stop or a crash (asked of the printers themselves).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/options.h"
#include "ipp/types.h"
#include "models.h"
#include "platform/app_context.h"

namespace tolvaske::backend::processor {

// The IPP job name of file `file_index` of an order, sent with its Print-Job
// and the one compared with the names a printer reports: "{order}-{index}"
// when the id is valid UTF-8 without control characters or "~" and the name
// fits in 100 octets (printers make file names of job names, and keep them
// shorter than the 255 octets of an IPP name); otherwise the id made so
// (other characters as "_", cut on a character boundary), "~" and the id's
// digest, then "-{index}", within the same 100 octets, so two ids never share
// a name.
std::string job_name(std::string_view order_id, uint64_t file_index);

// Printers reuse job ids across orders and restarts: a job is ours only when
// its name is one this order gave: job_name(order, i) for some file i.
bool is_job_of(std::string_view name, std::string_view order_id);

// A job reference as a signed 32-bit number: an optional sign, then digits only.
std::optional<int32_t> parse_job_ref(std::string_view text);

// Not ended yet: pending or processing, held or stopped included.
bool is_live_job(int32_t state);

// What became of a file's job sent before the worker was stopped or the
// process ended, asked of the printers themselves.
struct EarlierJob {
  enum class Outcome {
    printed,     // a job of the file's name completed
    running,     // a job of the file's name is still on its printer
    absent,      // not on the printer it went to, whose finished jobs reach back before the send: send it
    unverified,  // the printer it went to did not list its jobs: ask it again
    ended,       // a job of the file's name was canceled or aborted: the order ends, as following it would
    unknowable,  // the printer answered, but cannot tell: it is not known, or its finished jobs are all newer
  } outcome = Outcome::absent;
  std::string printer_name;
  std::string printer_uri;
  // printed, running and ended: that job; otherwise the job the order
  // recorded last, 0 when none
  int32_t job_id = 0;
  std::string why;  // for absent, unverified, ended and unknowable
};

// Whether a file of the order may have gone to a printer before: the printer
// is recorded before every send.
bool may_have_sent(const models::OrderRecord& order);

// A printer's job list, or why it could not be had.
using JobList = std::expected<std::vector<ipp::JobInfo>, std::string>;

// Whether the order's last printer's finished jobs reach back before the
// send of the order's file named `name`: one of them was made, by that
// printer's own clock, before the up-time it gave just before the send (its
// clock not gone back since), or is the job of a file of the order before
// that file (files go out one after another). A printer keeps its newest
// finished jobs, so only then does the absence of the file's job prove that
// it never got it. This machine's clock plays no part.
bool history_reaches_back(const std::vector<ipp::JobInfo>& jobs, const models::OrderRecord& order,
                          std::string_view name);

// The earlier send of the file named `name`, asked of the printers: the
// order's last printer and every other stored printer that speaks IPP list
// their jobs side by side (the last printer within the full request bound,
// the others within Options::short_lookup, so a silent printer the order
// never used cannot hold the lookup), and the order's recorded job is asked
// for by its id. A printer's list asked no earlier than `since` by another
// lookup is shared, and a printer is asked one list at a time.
// Decided so: the recorded job when it bears the name, else a job of the
// name completed or still running on any printer; else one canceled or
// aborted; else, when the last printer did not list its jobs, unverified.
// Absence proves that the file was not printed only when the last printer's
// history reaches back (history_reaches_back); otherwise it is unknowable.
// Blocks its caller until the printers answered or their bounds passed.
EarlierJob earlier_send(const platform::AppContext& app, const models::OrderRecord& order, std::string_view name,
                        const Options& options,
                        std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());

// earlier_send on a thread of its own, beside the worker's rounds; its
// answer comes once the printers answered or their bounds passed.
using Lookup = std::shared_future<EarlierJob>;
Lookup ask_earlier_send(const platform::AppContext& app, const models::OrderRecord& order, std::string_view name,
                        const Options& options, std::chrono::steady_clock::time_point since);

// The failure reason of an order whose file nobody can say was printed:
// "stuck_or_unverified_in_printing (job …)" with the job's id, else the
// file's job name.
std::string unverified_reason(const EarlierJob& earlier, std::string_view job_name);
// Says (at level "warn") that the file's earlier job decides and the file is
// not sent again.
void say_not_sent_again(const platform::AppContext& app, const std::string& order_id, uint64_t file_index,
                        const EarlierJob& earlier);
// Says (at level "warn") that the file's printer did not list its jobs and
// the file is not sent until it does.
void say_not_sent_until_it_answers(const platform::AppContext& app, const std::string& order_id, uint64_t file_index,
                                   const EarlierJob& earlier);

}  // namespace tolvaske::backend::processor
