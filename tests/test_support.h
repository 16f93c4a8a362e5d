// Shared test helpers: private temporary directories and a context that
// records the events it is given.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/app_context.h"

namespace tolvaske::testing_support {

// A fresh directory removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct Event {
  std::string name;
  std::string payload;
};

// Records every emitted event; shared so copies of the context see the same log.
struct EventLog {
  std::mutex mutex;
  std::vector<Event> events;
  std::vector<Event> snapshot();
};

// An application context rooted in its own temporary directory.
// An agent started in a test is stopped when the TestApp goes, and its tasks
// are waited for, so no task outlives the test's directories.
struct TestApp {
  TempDir root;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  platform::AppContext context;
  TestApp();
  ~TestApp();
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;
};

// True once neither task of the agent is in its loop and no work of it runs
// beside them (printer lookups, cancels).
bool tasks_left(const platform::AppContext& app);
// Stops the agent and waits until both tasks and the work beside them have
// left (fails the test otherwise), so nothing of the test's context is used
// any more.
void stop_agent(TestApp& app);

// A directory resolver that fails with "no home", as on a host without one.
platform::DirResolver no_home_dir();

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);
// Permission bits of a file or directory.
unsigned mode_of(const std::filesystem::path& path);

// Keeps a store file from being replaced, as a full disk would, even for
// root: its temporary sibling becomes a directory that holds a file, which
// the write can neither open nor remove. unblock_writes lifts it.
void block_writes(const std::filesystem::path& store_file);
void unblock_writes(const std::filesystem::path& store_file);

// How this process's conversion outputs are named: "tolvaske_<pid>_".
std::string conversion_prefix();
// This process's conversion outputs in the private temporary directory
// (other test processes share the directory).
std::set<std::filesystem::path> conversion_outputs();

}  // namespace tolvaske::testing_support
