/*
 * Works on one block of switches that handles from the same context share, so a change through one
 * handle shows in the others; register_agent_flags has to come before agent_flags.
 */
#include "backend/flags.h"

#include <cstdio>
#include <cstdlib>

#include "clock.h"
#include "models.h"

namespace tolvaske::backend {

AgentFlags::AgentFlags(std::shared_ptr<FlagsInner> inner) : inner_(std::move(inner)) {}

bool AgentFlags::is_running() const { return inner_->running.load(); }
bool AgentFlags::is_paused() const { return inner_->paused.load(); }
bool AgentFlags::is_synced() const { return inner_->synced.load(); }
void AgentFlags::set_paused(bool paused) const { inner_->paused.exchange(paused); }

void AgentFlags::set_synced(bool synced) const {
  // Stored before the lock is taken, so a reader may briefly see synced true with the previous
  // time, or none.
  inner_->synced.store(synced);
  if (!synced) return;
  std::lock_guard lock(inner_->last_synced_mutex);
  inner_->last_synced = models::now_millis();
}

std::optional<int64_t> AgentFlags::last_synced() const {
  std::lock_guard lock(inner_->last_synced_mutex);
  return inner_->last_synced;
}

// Three separate stores, not one atomic step; last_synced keeps its time.
void AgentFlags::stop() const {
  inner_->running.store(false);
  inner_->paused.store(false);
  inner_->synced.store(false);
}

// Needs app.shared to be set, since it is dereferenced unchecked.
void register_agent_flags(platform::AppContext& app) { app.shared->put(std::make_shared<FlagsInner>()); }

AgentFlags agent_flags(const platform::AppContext& app) {
  // A null app.shared ends like a missing entry, in the abort below.
  std::shared_ptr<FlagsInner> inner = app.shared ? app.shared->find<FlagsInner>() : nullptr;
  if (!inner) {
    std::fputs("tolvaske_admin: the shell's shared state AgentFlags is missing\n", stderr);
    std::abort();
  }
  return AgentFlags(std::move(inner));
}

}  // namespace tolvaske::backend
