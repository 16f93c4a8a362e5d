// The agent at rest: no window, five lab printers, a history of finished
// orders and nothing to print. The agent runs in a process of its own
// (tests/agent_driver, the real 7 s and 5 s pauses) beside a fake relay in
// this process; after a warm-up, its CPU time and resident memory are read
// from /proc over a window and the CPU time is given per idle minute.
//
// Usage: idle_agent_bench [--seconds N] [ORDERS...]   (default: 60 s; 1000 10000)
// bench/agent_bench.sh runs it inside the printer lab.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent_bench_setup.h"
#include "fake_services.h"
#include "platform/dirs.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tolvaske;
using namespace std::chrono_literals;

constexpr auto kWarmUp = 20s;

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

// A line of /proc/<pid>/<file> in MiB ("VmRSS", "RssAnon", "VmHWM" of
// status; "Pss" of smaps_rollup).
double kib_line_mib(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, file));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return 0;
}

struct Result {
  size_t orders = 0;
  double rss_mib = 0;
  double anon_mib = 0;  // of which not file-backed (heap and stacks, not the shared libraries)
  double pss_mib = 0;   // shared pages counted by the share this process has of them
  double peak_mib = 0;
  double cpu_per_minute = 0;  // seconds of CPU per idle minute
  size_t syncs = 0;
};

Result measure(size_t orders, std::chrono::seconds window) {
  auto tmp = platform::private_temp_dir();
  if (!tmp) {
    fmt::print(stderr, "{}\n", tmp.error());
    std::exit(1);
  }
  const fs::path root = *tmp / fmt::format("idle_agent_bench_{}_{}", ::getpid(), orders);
  fs::remove_all(root);
  testing_support::FakeServices services;
  const platform::AppContext app = platform::context_in(root);
  bench::sign_in(app, services.relay_url(), services.central_url());
  bench::store_lab_printers(app);
  bench::store_history(app, orders);

  std::string driver = bench::built_program("tests", "agent_driver");
  std::string root_text = root.string();
  char* argv[] = {driver.data(), root_text.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, driver.c_str(), &actions, nullptr, argv, environ) != 0) {
    fmt::print(stderr, "cannot start {}\n", driver);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);

  std::this_thread::sleep_for(kWarmUp);
  Result result;
  result.orders = orders;
  const size_t syncs_before = services.requests(testing_support::Service::relay).size();
  const double cpu_before = cpu_seconds(pid);
  const auto started = std::chrono::steady_clock::now();
  double rss_sum = 0, anon_sum = 0, pss_sum = 0;
  int samples = 0;
  while (std::chrono::steady_clock::now() - started < window) {
    std::this_thread::sleep_for(1s);
    rss_sum += kib_line_mib(pid, "status", "VmRSS");
    anon_sum += kib_line_mib(pid, "status", "RssAnon");
    pss_sum += kib_line_mib(pid, "smaps_rollup", "Pss");
    ++samples;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  result.cpu_per_minute = (cpu_seconds(pid) - cpu_before) * 60.0 / elapsed;
  result.rss_mib = rss_sum / samples;
  result.anon_mib = anon_sum / samples;
  result.pss_mib = pss_sum / samples;
  result.peak_mib = kib_line_mib(pid, "status", "VmHWM");
  result.syncs = services.requests(testing_support::Service::relay).size() - syncs_before;

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(root);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds window = 60s;
  std::vector<size_t> counts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      window = std::chrono::seconds(std::atoi(argv[++i]));
    } else {
      counts.push_back(std::strtoull(argv[i], nullptr, 10));
    }
  }
  if (counts.empty()) counts = {1'000, 10'000};
  fmt::print("idle agent, 5 lab printers, 7 s / 5 s pauses; {} s warm-up, {} s measured\n", kWarmUp.count(),
             window.count());
  fmt::print("{:>8} {:>10} {:>11} {:>10} {:>11} {:>17} {:>12} {:>6}\n", "orders", "RSS (MiB)", "anon (MiB)",
             "PSS (MiB)", "peak (MiB)", "CPU s / idle min", "% of a core", "syncs");
  for (size_t orders : counts) {
    const Result r = measure(orders, window);
    fmt::print("{:>8} {:>10.1f} {:>11.1f} {:>10.1f} {:>11.1f} {:>17.3f} {:>12.2f} {:>6}\n", r.orders, r.rss_mib,
               r.anon_mib, r.pss_mib, r.peak_mib, r.cpu_per_minute, r.cpu_per_minute / 60.0 * 100.0, r.syncs);
    std::fflush(stdout);
  }
  return 0;
}
