/*
 * Hands the two agent loops to the task code, which starts and stops them.
 */
#include "backend/agent.h"

#include "backend/processor.h"
#include "backend/sync.h"
#include "backend/tasks.h"

namespace tolvaske::backend {

void ensure_started(const platform::AppContext& app, const Options& options) {
  // C++ requires these initializers in declaration order, sync before worker.
  start_tasks(app, options, {.sync = sync::run_loop, .worker = processor::run_loop});
}

void shutdown(const platform::AppContext& app) { stop_tasks(app); }

}  // namespace tolvaske::backend
