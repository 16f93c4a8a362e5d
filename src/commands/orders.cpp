/*
 * Reads orders from the local store, opened anew for each call, or asks the central service for
 * them.
 */
#include "commands/orders.h"

#include "backend/orders.h"
#include "server/requests.h"

namespace tolvaske::commands {

std::vector<models::OrderRecord> local_orders(const platform::AppContext& app) {
  return backend::orders::OrderStore::open(app).list();
}

LocalOrdersWindow local_orders_window(const platform::AppContext& app, std::optional<uint32_t> offset,
                                      std::optional<uint32_t> limit) {
  auto part = backend::orders::OrderStore::open(app).list_part(offset.value_or(0), limit);
  // The offset is returned with its default filled in, so a call giving just a limit of 50 is
  // answered with offset 0.
  return {part.total, offset.value_or(0), std::move(part.orders)};
}

std::expected<std::vector<models::CentralOrder>, std::string> central_orders(const platform::AppContext& app) {
  return server::search_orders(app);
}

}  // namespace tolvaske::commands
