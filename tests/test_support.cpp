/*
 * Gives tests an application context that lives in a throwaway directory and logs the events
 * emitted through it, plus small helpers for files and for making store writes fail. A TestApp
 * builds its directory and log first, then a context whose callback appends to that log under its
 * mutex. On destruction it shuts the agent down and polls until the tasks have left, and then the
 * directory is deleted.
 */
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/agent.h"
#include "backend/flags.h"
#include "backend/tasks.h"
#include "platform/dirs.h"

namespace tolvaske::testing_support {

namespace fs = std::filesystem;

static fs::path test_tmp_root() {
  const char* env = std::getenv("TOLVASKE_TEST_TMP");
  // An empty variable counts as unset, so the system temporary directory is used then too.
  fs::path root = env && *env ? fs::path(env) : fs::temp_directory_path() / "tolvaske-tests";
  fs::create_directories(root);
  return root;
}

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = test_tmp_root() / ("t" + std::to_string(rd()));
    // create_directory returns false when the name is already taken, which leads to another random
    // name; other errors throw.
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("could not create a temporary directory");
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<Event> EventLog::snapshot() {
  std::lock_guard lock(mutex);
  return events;
}

TestApp::TestApp() {
  // The callback holds its own shared_ptr, so the log outlives the TestApp if a copy of the
  // context does.
  auto events = log;
  context = platform::context_in(root.path(), [events](std::string_view name, std::string_view payload) {
    std::lock_guard lock(events->mutex);
    events->events.push_back({std::string(name), std::string(payload)});
  });
  backend::register_agent_flags(context);
}

// The body runs before the members are destroyed, so root still exists while the tasks finish.
TestApp::~TestApp() { stop_agent(*this); }

bool tasks_left(const platform::AppContext& app) { return backend::tasks_left(app) && backend::work_beside_left(app); }

void stop_agent(TestApp& app) {
  backend::shutdown(app.context);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!tasks_left(app.context)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the agent's tasks did not end";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

platform::DirResolver no_home_dir() {
  return []() -> std::expected<fs::path, std::string> { return std::unexpected("no home"); };
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned mode_of(const fs::path& path) {
  // Zeroed first, so a path that cannot be read gives mode 0.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

namespace {

fs::path write_blocker(const fs::path& store_file) {
  fs::path tmp = store_file;
  // For example, "jobs.json" gives "jobs.tmp" in the same directory.
  return tmp.replace_extension("tmp");
}

}  // namespace

// write_text creates the parent directories, which is what turns the blocker path itself into a
// directory.
void block_writes(const fs::path& store_file) { write_text(write_blocker(store_file) / "in-the-way", "x"); }

void unblock_writes(const fs::path& store_file) { fs::remove_all(write_blocker(store_file)); }

// The closing underscore keeps process 12 from matching the files of process 123.
std::string conversion_prefix() { return fmt::format("tolvaske_{}_", ::getpid()); }

std::set<fs::path> conversion_outputs() {
  std::set<fs::path> out;
  auto tmp = platform::private_temp_dir();
  if (!tmp) return out;
  const std::string ours = conversion_prefix();
  for (const auto& entry : fs::directory_iterator(*tmp))
    if (entry.path().filename().string().starts_with(ours)) out.insert(entry.path());
  return out;
}

}  // namespace tolvaske::testing_support
