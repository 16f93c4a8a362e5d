// Start and stop of the agent: the relay sync loop and the print worker,
// run as the two tasks of backend/tasks.h.
#pragma once

#include "backend/options.h"
#include "platform/app_context.h"

namespace tolvaske::backend {

// Starts the relay sync loop and the print worker when the agent is not
// running. Only one process per user runs the agent: a process that finds
// the agent lock held by another logs a warning and leaves running false.
void ensure_started(const platform::AppContext& app, const Options& options = {});
// Stops the agent when it runs; the tasks end at their next round.
void shutdown(const platform::AppContext& app);

}  // namespace tolvaske::backend
