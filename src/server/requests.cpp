/*
 * Turns each exchange with the relay or the central service into one send_json call. Every request
 * reads the stored session first, so a missing login ends it before anything is sent, and then
 * builds its URL from the saved settings. The sync and the search accept any 2xx and read a list
 * out of the answer. The two order steps share send_order_step, where only 200 means yes.
 */
#include "server/requests.h"

#include <fmt/format.h>

#include "server/answer_readers.h"
#include "server/request_frame.h"
#include "service_url.h"
#include "storage/settings.h"

namespace tolvaske::server {

using models::CentralOrder;
using models::OrderRecord;

namespace {

// One step of an order told to the central service. Only 200 is yes; 404
// and 409 are no; any other status is `refused_format` filled with it.
std::expected<bool, StepError> send_order_step(const platform::AppContext& app, std::string_view method,
                                               std::string_view path, const Json& body, std::string_view refused_format,
                                               const Options& options) {
  auto auth = auth_headers(app);
  if (!auth) return std::unexpected(StepError{auth.error()});
  const std::string url = service_url::endpoint(central_base_url(app, options), path);
  auto answer = send_json(method, url, auth->token, body, options);
  // Every send_json failure sets service_away, while the session error above leaves it false
  // because no request was made.
  if (!answer) return std::unexpected(StepError{answer.error(), true});
  if (answer->status == 200) return true;
  if (answer->status == 404 || answer->status == 409) return false;
  // The format is known only at run time, so fmt::runtime skips the compile-time check and a
  // malformed text would throw here. With "accept refused ({})", a 503 gives "accept refused
  // (503)" and service_away true; a 400, or even a 201, is an error with service_away false.
  return std::unexpected(StepError{fmt::format(fmt::runtime(refused_format), answer->status), answer->status >= 500});
}

}  // namespace

std::expected<std::vector<OrderRecord>, std::string> machine_order_sync(const platform::AppContext& app,
                                                                        const std::string& location,
                                                                        const Json& admin_meta,
                                                                        const std::vector<Json>& machine_meta,
                                                                        const Options& options) {
  auto auth = auth_headers(app);
  if (!auth) return std::unexpected(auth.error());
  // Loaded once and used for both lookups, so the key and the URL come from the same settings.
  const models::ServerSettings saved = storage::settings::load(app);
  const std::string key = machine_key(saved, options);
  const std::string url = service_url::endpoint(relay_base_url(saved, options), "machine_order_sync");
  Json body = Json::object();
  body["admin_meta"] = admin_meta;
  body["location_id"] = location;
  body["machine_key"] = key;
  // Made an array before the loop, so that no profiles at all are sent as [] and not as null.
  body["machine_meta"] = Json::array();
  for (const Json& profile : machine_meta) body["machine_meta"].push_back(profile);
  auto answer = send_json("POST", url, auth->token, body, options);
  if (!answer) return std::unexpected(answer.error());
  if (!is_success(answer->status)) return std::unexpected(extract_error(answer->body, answer->status));
  std::vector<OrderRecord> orders;
  // A 2xx answer without this array gives an empty list, not an error. An element that
  // parse_central_order cannot read is skipped and the others are kept: three elements with one
  // unreadable give two orders.
  if (const Json* pending = member(answer->body, "pending_orders"); pending && pending->is_array()) {
    for (const Json& element : *pending)
      if (auto order = parse_central_order(element)) orders.push_back(std::move(*order));
  }
  return orders;
}

std::expected<std::vector<CentralOrder>, std::string> search_orders(const platform::AppContext& app,
                                                                    const Options& options) {
  auto auth = auth_headers(app);
  if (!auth) return std::unexpected(auth.error());
  const models::ServerSettings saved = storage::settings::load(app);
  const std::string url = service_url::endpoint(central_base_url(saved, options), "order/search");
  Json body = Json::object();
  // The location comes from the session here, whereas machine_order_sync is told it by its caller.
  body["location_id"] = auth->scope;
  // Without a secret the field is left out altogether instead of being sent empty.
  if (auto secret = central_secret(saved, options)) body["secret"] = *secret;
  auto answer = send_json("POST", url, auth->token, body, options);
  if (!answer) return std::unexpected(answer.error());
  if (!is_success(answer->status)) return std::unexpected(extract_error(answer->body, answer->status));
  std::vector<CentralOrder> rows;
  if (const Json* data = member(answer->body, "data"); data && data->is_array()) {
    // Unlike the sync, no element is dropped: the result has one row per element, in the answer's
    // order.
    for (const Json& element : *data) rows.push_back(read_central_order(element));
  }
  return rows;
}

std::expected<bool, StepError> accept_order(const platform::AppContext& app, const OrderRecord& order,
                                            const Options& options) {
  const Json body = {{"location_id", order.location_id}, {"order_id", order.order_id}};
  return send_order_step(app, "POST", "order/accept", body, "accept refused ({})", options);
}

std::expected<bool, std::string> report_job_status(const platform::AppContext& app, const std::string& status,
                                                   const OrderRecord& order, const Options& options) {
  const Json body = {{"location_id", order.location_id}, {"new_job_status", status}, {"order_id", order.order_id}};
  auto sent = send_order_step(app, "PUT", "order/job_status", body, "status update rejected ({})", options);
  // Only the text is passed on, so service_away is lost to callers of this function, unlike those
  // of accept_order.
  if (!sent) return std::unexpected(std::move(sent.error().text));
  return *sent;
}

}  // namespace tolvaske::server
