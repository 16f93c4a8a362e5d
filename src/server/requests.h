// The requests to the services: the machine sync with the relay, and the
// order search, acceptance and job-status reports with the central service.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "models.h"
#include "platform/app_context.h"
#include "server/settings.h"

namespace tolvaske::server {

using models::Json;

std::expected<std::vector<models::OrderRecord>, std::string> machine_order_sync(const platform::AppContext& app,
                                                                                const std::string& location,
                                                                                const Json& admin_meta,
                                                                                const std::vector<Json>& machine_meta,
                                                                                const Options& options = {});

std::expected<std::vector<models::CentralOrder>, std::string> search_orders(const platform::AppContext& app,
                                                                            const Options& options = {});

// Why an order step was answered neither yes nor no.
struct StepError {
  std::string text;
  // No answer, a time-out or a 5xx: the service is away, rather than
  // answering about this order.
  bool service_away = false;
};

// true: accepted; false: refused (404, 409); else the error.
std::expected<bool, StepError> accept_order(const platform::AppContext& app, const models::OrderRecord& order,
                                            const Options& options = {});

// true: recorded; false: the order is closed centrally (404, 409); else an error text.
std::expected<bool, std::string> report_job_status(const platform::AppContext& app, const std::string& status,
                                                   const models::OrderRecord& order, const Options& options = {});

}  // namespace tolvaske::server
