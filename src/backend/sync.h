// The relay sync loop: refresh the printers, send the machine sync, hand the
// pending orders to the order store; one round, then a pause.
#pragma once

#include "backend/backend.h"
#include "platform/app_context.h"

namespace tolvaske::backend::sync {

// The task body; returns once the agent is stopped or restarted.
void run_loop(const platform::AppContext& app, const AgentFlags& flags, uint64_t generation);
// One round.
void sync_once(const platform::AppContext& app, const AgentFlags& flags, const Options& options = {});

}  // namespace tolvaske::backend::sync
