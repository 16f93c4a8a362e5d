// The relay sync loop: refresh the printers, send the machine sync, hand the
// pending orders to the order store; one round, then a pause.
#pragma once

#include <functional>

#include "backend/flags.h"
#include "backend/options.h"
#include "platform/app_context.h"

namespace tolvaske::backend::sync {

// The task body; returns once the agent is stopped or restarted.
void run_loop(const platform::AppContext& app, const AgentFlags& flags, uint64_t generation);
// One round. `go_on`, when given, is asked before the machine sync is sent
// and between batches of the pending orders being stored: once it says no,
// the round ends there (the loop passes "the agent still runs").
void sync_once(const platform::AppContext& app, const AgentFlags& flags, const Options& options = {},
               const std::function<bool()>& go_on = {});

}  // namespace tolvaske::backend::sync
