/*
 * Holds is_terminal_status to three exact spellings, with near misses refused.
 */
#include "models.h"

#include <gtest/gtest.h>

namespace tolvaske::models {
namespace {

TEST(ModelsStatus, TerminalStatusIsExact) {
  for (const char* s : {"completed", "cancelled", "failed"}) EXPECT_TRUE(is_terminal_status(s)) << s;
  // One missing "l" or a trailing space already makes a status non-terminal.
  for (const char* s : {"Completed", "FAILED", "failed ", "canceled", "queued", "printing", ""})
    EXPECT_FALSE(is_terminal_status(s)) << s;
}

}  // namespace
}  // namespace tolvaske::models
