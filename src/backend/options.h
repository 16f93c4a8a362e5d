// Pauses and bounds of the agent's tasks. The defaults are the real ones;
// tests shorten them.
#pragma once

#include <chrono>

#include "ipp/types.h"
#include "server/settings.h"

namespace tolvaske::backend {

struct Options {
  std::chrono::milliseconds sync_pause{7'000};      // after each relay sync round
  std::chrono::milliseconds worker_pause{5'000};    // after each print worker round
  std::chrono::milliseconds job_poll{3'000};        // between job-state queries
  std::chrono::milliseconds job_deadline{330'000};  // following one job
  // A printer asked for its jobs beside the one an order went to last, or
  // again by an order that waits for it to answer.
  std::chrono::milliseconds short_lookup{5'000};
  server::Options server;  // service requests
  ipp::Limits ipp;         // printer exchanges
};

}  // namespace tolvaske::backend
