// Placeholder until the relay sync loop lands: the task ends at once.
#include "backend/sync.h"

namespace tolvaske::backend::sync {

void run_loop(const platform::AppContext&, const AgentFlags&, uint64_t) {}
void sync_once(const platform::AppContext&, const AgentFlags&, const Options&) {}

}  // namespace tolvaske::backend::sync
