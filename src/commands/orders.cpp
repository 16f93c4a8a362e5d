#include "commands/orders.h"

#include "backend/orders.h"
#include "server.h"

namespace tolvaske::commands {

std::vector<models::OrderRecord> local_orders(const platform::AppContext& app) {
  return backend::orders::OrderStore::open(app).list();
}

std::expected<std::vector<models::CentralOrder>, std::string> central_orders(const platform::AppContext& app) {
  return server::search_orders(app);
}

}  // namespace tolvaske::commands
