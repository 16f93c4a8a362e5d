// The order commands: the agent's local pipeline and the central service's
// order search. Both only read.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "models.h"
#include "platform/app_context.h"

namespace tolvaske::commands {

// Every stored order, oldest first, whatever its status.
std::vector<models::OrderRecord> local_orders(const platform::AppContext& app);
// The central search for the session's scope.
std::expected<std::vector<models::CentralOrder>, std::string> central_orders(const platform::AppContext& app);

}  // namespace tolvaske::commands
