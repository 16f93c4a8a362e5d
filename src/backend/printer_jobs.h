// The agent's jobs on printers: the name each file of an order is sent
// under, the job references an order records, and what became of a file's
// earlier send after a stop or a crash (asked of the printers themselves).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/options.h"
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
// process ended: printed, still on its printer, not there (so it may be sent
// again), or not known because the printer it went to last did not answer.
struct EarlierJob {
  enum class Outcome { printed, running, absent, unverified } outcome = Outcome::absent;
  std::string printer_name;
  std::string printer_uri;
  int32_t job_id = 0;  // for unverified: the job the order recorded last, 0 when none
  std::string why;     // for absent and unverified
};

// Whether a file of the order may have gone to a printer before: the printer
// is recorded before every send.
bool may_have_sent(const models::OrderRecord& order);

// The earlier send of the file named `name`: the job the order recorded
// last, asked for by its id on the order's printer, else a job of that name
// among the jobs of every stored printer: the order's last printer within the
// full request bound, the others side by side within a short one, so a
// silent printer the order never used cannot hold the lookup. Unverified
// when the last printer's jobs could not be listed, whatever the others say
// unless they hold the job.
EarlierJob earlier_send(const platform::AppContext& app, const models::OrderRecord& order, std::string_view name,
                        const Options& options);

}  // namespace tolvaske::backend::processor
