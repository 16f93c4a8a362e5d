// The values that leave the agent: the dashboard state, the agent summary
// sent with every machine sync, and the machine meta (one value per printer
// profile).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backend/flags.h"
#include "models.h"
#include "platform/app_context.h"

namespace tolvaske::backend {

models::AgentUiState ui_state(const platform::AppContext& app, const AgentFlags& flags);
models::AdminMeta build_admin_meta(const platform::AppContext& app, const AgentFlags& flags, std::string location,
                                   uint64_t printer_count);
models::Json machine_meta_value(const models::PrinterProfile& profile);
std::vector<models::Json> machine_meta(const std::vector<models::PrinterProfile>& profiles);

}  // namespace tolvaske::backend
