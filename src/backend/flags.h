// The agent's switches: one set per application context, registered at
// start-up; the commands, the dashboard state and both tasks read them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/app_context.h"

namespace tolvaske::backend {

struct FlagsInner {
  std::atomic<bool> running{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> synced{false};
  std::mutex last_synced_mutex;
  std::optional<int64_t> last_synced;  // guarded by last_synced_mutex
};

// A cheap handle; copies share one FlagsInner.
class AgentFlags {
 public:
  explicit AgentFlags(std::shared_ptr<FlagsInner> inner);
  bool is_running() const;
  bool is_paused() const;
  bool is_synced() const;
  void set_paused(bool paused) const;
  // true also stamps last_synced with now; false leaves last_synced alone.
  void set_synced(bool synced) const;
  std::optional<int64_t> last_synced() const;
  // Clears running, paused and synced, in that order.
  void stop() const;
  const std::shared_ptr<FlagsInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<FlagsInner> inner_;
};

// Start-up: creates the context's one FlagsInner (all flags false, no
// last-sync time). Called once, before any command or task can run.
void register_agent_flags(platform::AppContext& app);
// The registered switches; a context without them is a programming error of
// the shell and stops the process.
AgentFlags agent_flags(const platform::AppContext& app);

}  // namespace tolvaske::backend
