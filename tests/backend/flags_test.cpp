// The agent's switches: the flags, the last-sync time, copies of the handle.
#include "backend/flags.h"

#include <gtest/gtest.h>

#include "agent_support.h"
#include "clock.h"

namespace tolvaske {
namespace {

using namespace testing_support;
using backend::AgentFlags;

TEST(AgentFlags, SyncedStampsOnlyOnSuccessAndStopClearsTheThreeFlags) {
  TestApp app;
  AgentFlags flags = backend::agent_flags(app.context);
  EXPECT_FALSE(flags.is_running() || flags.is_paused() || flags.is_synced());
  EXPECT_FALSE(flags.last_synced());

  const int64_t before = models::now_millis();
  flags.set_synced(true);
  ASSERT_TRUE(flags.last_synced());
  const int64_t stamped = *flags.last_synced();
  EXPECT_GE(stamped, before);

  flags.set_synced(false);  // a failed round
  EXPECT_FALSE(flags.is_synced());
  EXPECT_EQ(flags.last_synced(), stamped);

  flags.inner()->running = true;
  flags.set_paused(true);
  flags.set_synced(true);
  flags.stop();
  EXPECT_FALSE(flags.is_running() || flags.is_paused() || flags.is_synced());
  EXPECT_TRUE(flags.last_synced());

  // Copies are handles on the same switches.
  AgentFlags copy = backend::agent_flags(app.context);
  copy.set_paused(true);
  EXPECT_TRUE(flags.is_paused());
}

}  // namespace
}  // namespace tolvaske
