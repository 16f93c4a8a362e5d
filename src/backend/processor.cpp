// Placeholder until the print worker lands: the task ends at once.
#include "backend/processor.h"

namespace tolvaske::backend::processor {

void run_loop(const platform::AppContext&, const AgentFlags&, uint64_t) {}
void watchdog_pass(const platform::AppContext&, const Options&) {}
void tick(const platform::AppContext&, const AgentFlags&, const Options&) {}
void process_order(const platform::AppContext&, const models::OrderRecord&, const std::string&, const std::string&, const Options&) {}
void fail_order(const platform::AppContext&, orders::OrderStore&, printers::PrinterStore&, const std::string&, const std::string&, const std::string&, const Options&) {}
void cancel_order_jobs(const platform::AppContext&, orders::OrderStore&, const std::string&, const Options&) {}
void report_status(const platform::AppContext&, orders::OrderStore&, const std::string&, const std::string&, const Options&) {}
std::expected<void, std::string> print_all_files(const platform::AppContext&, const models::OrderRecord&, const std::string&, const std::string&, const Options&) { return {}; }
bool wait_job_done(const std::string&, int32_t, const Options&) { return false; }

}  // namespace tolvaske::backend::processor
