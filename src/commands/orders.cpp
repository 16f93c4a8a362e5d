#include "commands/orders.h"

#include <algorithm>
#include <iterator>

#include "backend/orders.h"
#include "server.h"

namespace tolvaske::commands {

std::vector<models::OrderRecord> local_orders(const platform::AppContext& app) {
  return backend::orders::OrderStore::open(app).list();
}

LocalOrdersWindow local_orders_window(const platform::AppContext& app, std::optional<uint32_t> offset,
                                      std::optional<uint32_t> limit) {
  std::vector<models::OrderRecord> all = local_orders(app);
  LocalOrdersWindow window{all.size(), offset.value_or(0), {}};
  const size_t first = std::min<size_t>(window.offset, all.size());
  const size_t end = limit ? first + std::min<size_t>(*limit, all.size() - first) : all.size();
  window.orders.assign(std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(first)),
                       std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(end)));
  return window;
}

std::expected<std::vector<models::CentralOrder>, std::string> central_orders(const platform::AppContext& app) {
  return server::search_orders(app);
}

}  // namespace tolvaske::commands
