/*
 * Checks where the agent's files are placed and how a data directory that cannot be resolved or
 * made is handled. Tests copy the TestApp context and swap its app_data_dir function to bring on
 * each failure. agent_path still returns a path then, falling back step by step, while
 * agent_data_dir returns a named error.
 */
#include "storage/agent_dir.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "models.h"
#include "platform/dirs.h"
#include "storage/json_store.h"
#include "test_support.h"

namespace tolvaske::storage {
namespace {

namespace fs = std::filesystem;
using models::PrinterProfile;
using testing_support::write_text;

TEST(AgentPath, AgentDataDirectoryElsePrivateTempElseNowhere) {
  testing_support::TestApp app;
  EXPECT_EQ(agent_path(app.context, "orders.json", "tolvaske_agent/orders.json"), app.root / "data/agent/orders.json");

  platform::AppContext unresolved = app.context;
  unresolved.app_data_dir = testing_support::no_home_dir();
  EXPECT_EQ(agent_path(unresolved, "orders.json", "tolvaske_agent/orders.json"),
            platform::private_temp_dir().value() / "tolvaske_agent/orders.json");

  const char* old_tmpdir = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old_tmpdir serves
  // just to tell whether the variable was set.
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  // A regular file as TMPDIR leaves no place for the private temporary directory, which forces the
  // last fallback.
  write_text(app.root / "not-a-dir", "x");
  ::setenv("TMPDIR", (app.root / "not-a-dir").c_str(), 1);
  const fs::path nowhere = agent_path(unresolved, "machines.json", "machines.json");
  // The environment belongs to the whole process, so it is put back before the checks.
  old_tmpdir ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
  EXPECT_EQ(nowhere, "/dev/null/machines.json");
  // Nothing can be created below /dev/null, so writes fail and reads come back empty.
  JsonStore store(nowhere);
  EXPECT_FALSE(store.set("P", PrinterProfile{}));
  EXPECT_TRUE(store.entries<PrinterProfile>().empty());
}

TEST(AgentDataDir, CreatedOnEveryCallAndErrorsNamed) {
  testing_support::TestApp app;
  auto first = agent_data_dir(app.context);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, app.root / "data/agent");
  EXPECT_TRUE(fs::is_directory(*first));
  EXPECT_EQ(agent_data_dir(app.context), first);

  // With a file standing where the data directory should be, the agent directory cannot be made
  // inside it.
  write_text(app.root / "data2", "a file");
  platform::AppContext blocked = app.context;
  blocked.app_data_dir = [&]() -> std::expected<fs::path, std::string> { return app.root / "data2"; };
  auto error = agent_data_dir(blocked);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "Could not create agent data dir: Not a directory");

  platform::AppContext unresolved = app.context;
  unresolved.app_data_dir = testing_support::no_home_dir();
  EXPECT_EQ(agent_data_dir(unresolved).error(), "Could not resolve app data dir: no home");
}

}  // namespace
}  // namespace tolvaske::storage
