// The print worker: takes the oldest order still to print, prints it on the
// best printer, follows its jobs and reports its status; the watchdog pass
// retries owed reports and fails stuck orders.
//
// What keeps an order waiting beside the store (backend/waits.h): a change
// that could not be saved, the printer's hold on it, an acceptance back-off,
// a file it may have sent before, while its printers are asked beside the
// rounds what became of it. No round waits on a printer for another order
// than the one it prints. At its start the worker frees the printers of
// orders a crash left on them and removes the spool directories of ended and
// unknown orders.
#pragma once

#include <cstdint>
#include <string>

#include "backend/file_printing.h"
#include "backend/flags.h"
#include "backend/options.h"
#include "backend/orders.h"
#include "backend/printers.h"
#include "models.h"
#include "platform/app_context.h"

namespace tolvaske::backend::processor {

// The task body; returns once the agent is stopped or restarted.
void run_loop(const platform::AppContext& app, const AgentFlags& flags, uint64_t generation);
void watchdog_pass(const platform::AppContext& app, const Options& options = {});
void tick(const platform::AppContext& app, const AgentFlags& flags, const Options& options = {});
// Claims `picked`, holds the printer for it, accepts it at the central
// service when it is still queued, prints its files and completes or fails it.
void process_order(const platform::AppContext& app, const models::OrderRecord& picked, const std::string& printer_name,
                   const std::string& printer_uri, const Options& options = {});

void fail_order(const platform::AppContext& app, orders::OrderStore& store, printers::PrinterStore& registry,
                const std::string& order_id, const std::string& printer_name, const std::string& reason,
                const Options& options = {});
// The order's own live jobs on its last printer, cancelled beside the
// rounds: the caller does not wait for the printer.
void cancel_order_jobs(const platform::AppContext& app, orders::OrderStore& store, const std::string& order_id,
                       const Options& options = {});
void report_status(const platform::AppContext& app, orders::OrderStore& store, const std::string& order_id,
                   const std::string& local_status, const Options& options = {});

}  // namespace tolvaske::backend::processor
