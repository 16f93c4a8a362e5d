// What the agent benchmarks set up: a signed-in session pointed at the fake
// services, the lab's printers and a history of finished orders; and how
// they watch an agent in a process of its own (tests/agent_driver).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backend/orders.h"
#include "backend/printers.h"
#include "clock.h"
#include "fake_services.h"
#include "models.h"
#include "order_history.h"
#include "platform/app_context.h"
#include "record_json.h"
#include "storage/auth.h"
#include "storage/json_store.h"
#include "storage/settings.h"

namespace tolvaske::bench {

inline void sign_in(const platform::AppContext& app, const std::string& relay_url, const std::string& central_url) {
  models::AuthState session;
  session.is_logged_in = true;
  session.location_id = "L1";
  session.access_token = "bench-token";
  models::ServerSettings settings = models::ServerSettings::with_defaults();
  settings.configured = true;
  settings.relay_url = relay_url;
  settings.central_url = central_url;
  if (!storage::auth::write_auth_state(app, session) || !storage::settings::save(app, settings)) {
    fmt::print(stderr, "cannot write the session or the settings\n");
    std::exit(1);
  }
}

// A paid order of one one-page file at the fake relay, the file's bytes at
// the fake central service.
inline void add_paid_order(testing_support::FakeServices& services, const std::string& id,
                           const std::string& document) {
  services.add_file(id + "-f0", document);
  services.add_order(
      {{"order_id", id},
       {"location_id", "L1"},
       {"pay_status", "paid"},
       {"files", models::Json::array({{{"file_id", id + "-f0"}, {"name", "one-mib.pdf"}, {"pageCount", 1}}})}});
}

// The lab's printers named (by default its five announced ones, the keep
// printer in place of the failing one) as "lab-<NAME>", enabled, the first
// named the first choice.
inline std::vector<std::string> store_lab_printers(const platform::AppContext& app,
                                                   const std::vector<const char*>& named = {"KEEP", "PDF", "RASTER",
                                                                                            "PS", "SLOW"}) {
  std::vector<std::string> names;
  int64_t priority = 1;
  for (const char* which : named) {
    const char* uri = std::getenv(fmt::format("TOLVASKE_LAB_{}_URI", which).c_str());
    if (!uri) {
      fmt::print(stderr, "run inside the printer lab (bench/agent_bench.sh)\n");
      std::exit(2);
    }
    models::PrinterProfile profile;
    profile.name = fmt::format("lab-{}", which);
    profile.uri = uri;
    profile.config = models::PrinterConfig::defaults();
    profile.config.enabled = true;
    profile.config.priority = priority++;
    profile.config.page_count = 100'000;
    backend::printers::PrinterStore::open(app).put(profile);
    names.push_back(profile.name);
  }
  return names;
}

// A program built by this project: build/<dir>/<name>, found from this
// benchmark's own place in build/bench.
inline std::string built_program(const std::string& dir, const std::string& name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / dir / name).string();
}

// ---- an agent in a process of its own ----

// utime + stime of a process, in seconds, read from outside: the CPU the
// process itself used, nothing of the benchmark's.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return 0;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "Key: N kB" line of /proc/<pid>/<file> in MiB ("VmRSS", "RssAnon",
// "VmHWM" of status; "Pss" of smaps_rollup); 0 when missing.
inline double kib_line_mib(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, file));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return 0;
}

// The bytes the process has read through read(2) and its kin so far.
inline uint64_t chars_read(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/io", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("rchar:")) return std::stoull(line.substr(6));
  return 0;
}

// tests/agent_driver on the data under `root`, its log lines dropped.
inline pid_t spawn_agent(const std::filesystem::path& root) {
  std::string driver = built_program("tests", "agent_driver");
  std::string root_text = root.string();
  char* argv[] = {driver.data(), root_text.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, driver.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    fmt::print(stderr, "cannot start {}\n", driver);
    std::exit(1);
  }
  return pid;
}

inline void stop_agent(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Until the agent has read its order store once (it has read at least as
// many bytes as the file holds) and then used less than 5 % of a core over
// a second: its start-up is over, however long the first read takes.
// The seconds it took.
inline double wait_for_warm_agent(pid_t pid, const std::filesystem::path& orders_file) {
  using namespace std::chrono_literals;
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(orders_file, ec);
  while (chars_read(pid) < size) std::this_thread::sleep_for(100ms);
  for (double before = cpu_seconds(pid);;) {
    std::this_thread::sleep_for(1s);
    const double now = cpu_seconds(pid);
    if (now - before < 0.05) break;
    before = now;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace tolvaske::bench
