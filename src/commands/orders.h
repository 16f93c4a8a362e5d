// The order commands: the agent's local pipeline and the central service's
// order search. Both only read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "models.h"
#include "platform/app_context.h"

namespace tolvaske::commands {

// Every stored order, oldest first, whatever its status.
std::vector<models::OrderRecord> local_orders(const platform::AppContext& app);

// A part of that list: how many orders it holds, and those at positions
// `offset` (0 when absent) to `offset + limit - 1` (to the end when absent)
// that exist. A page showing a long history asks only for the rows it
// shows, so neither side pays for the whole list on every refresh.
struct LocalOrdersWindow {
  uint64_t total = 0;
  uint32_t offset = 0;
  std::vector<models::OrderRecord> orders;
};
LocalOrdersWindow local_orders_window(const platform::AppContext& app, std::optional<uint32_t> offset,
                                      std::optional<uint32_t> limit);

// The central search for the session's scope.
std::expected<std::vector<models::CentralOrder>, std::string> central_orders(const platform::AppContext& app);

}  // namespace tolvaske::commands
