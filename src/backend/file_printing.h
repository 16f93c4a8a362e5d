// Printing an order's files on one printer: each file not done yet is
// downloaded, its pages selected when asked, sent as one IPP job and
// followed until the printer reports it completed. A file the order may
// have sent before (the worker was stopped, or the process ended) is first
// looked for on the printers, so it is never sent twice.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "backend/options.h"
#include "models.h"
#include "platform/app_context.h"

namespace tolvaske::backend::processor {

// Prints the files of `picked` that the store does not hold as done, at
// most 100 in one call, reading the order again before each. Success when
// nothing is left to print or the order has ended; otherwise the reason
// the order fails with.
std::expected<void, std::string> print_all_files(const platform::AppContext& app, const models::OrderRecord& picked,
                                                 const std::string& printer_name, const std::string& printer_uri,
                                                 const Options& options = {});
// True when the job completed within the deadline. Says once in the log
// each time what the job's printer says changes: it stops answering, it
// answers without knowing the job, it answers again or knows the job again.
bool wait_job_done(const platform::AppContext& app, const std::string& order_id, const std::string& printer_uri,
                   int32_t job_id, const Options& options = {});

}  // namespace tolvaske::backend::processor
