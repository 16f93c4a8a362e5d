#include "commands/orders.h"

#include <algorithm>

#include "backend/orders.h"
#include "server.h"
#include "storage.h"

namespace tolvaske::commands {

std::vector<models::OrderRecord> local_orders(const platform::AppContext& app) {
  return backend::orders::OrderStore::open(app).list();
}

// The list's order over the store's own decoded copy (shared, not copied),
// then copies of the window's orders only: at 100,000 stored orders copying
// every one costs far more than the sort.
LocalOrdersWindow local_orders_window(const platform::AppContext& app, std::optional<uint32_t> offset,
                                      std::optional<uint32_t> limit) {
  const auto entries =
      storage::JsonStore(backend::orders::OrderStore::open(app).path()).snapshot<models::OrderRecord>();
  std::vector<const models::OrderRecord*> listed;
  listed.reserve(entries->size());
  for (const auto& [key, order] : *entries) listed.push_back(&order);
  // Entries come in key order, which equal creation times keep.
  std::stable_sort(listed.begin(), listed.end(), [](const models::OrderRecord* a, const models::OrderRecord* b) {
    return a->created_at < b->created_at;
  });
  LocalOrdersWindow window{listed.size(), offset.value_or(0), {}};
  const size_t first = std::min<size_t>(window.offset, listed.size());
  const size_t end = limit ? first + std::min<size_t>(*limit, listed.size() - first) : listed.size();
  window.orders.reserve(end - first);
  for (size_t i = first; i < end; ++i) window.orders.push_back(*listed[i]);
  return window;
}

std::expected<std::vector<models::CentralOrder>, std::string> central_orders(const platform::AppContext& app) {
  return server::search_orders(app);
}

}  // namespace tolvaske::commands
