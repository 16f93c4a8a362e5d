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
struct TestApp {
  TempDir root;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  platform::AppContext context;
  TestApp();
};

// A directory resolver that fails with "no home", as on a host without one.
platform::DirResolver no_home_dir();

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);
// Permission bits of a file or directory.
unsigned mode_of(const std::filesystem::path& path);

// How this process's conversion outputs are named: "tolvaske_<pid>_".
std::string conversion_prefix();
// This process's conversion outputs in the private temporary directory
// (other test processes share the directory).
std::set<std::filesystem::path> conversion_outputs();

}  // namespace tolvaske::testing_support
