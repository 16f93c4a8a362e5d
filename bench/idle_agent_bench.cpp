// The agent at rest: no window, five lab printers, a history of finished
// orders and nothing to print. The agent runs in a process of its own
// (tests/agent_driver, the real 7 s and 5 s pauses) beside a fake relay in
// this process; once it has read its store and settled (however long the
// first read takes), the agent process's own CPU time and resident memory
// are read from /proc over a window and the CPU time is given per idle
// minute.
//
// Usage: idle_agent_bench [--seconds N] [ORDERS...]   (default: 60 s; 1000 10000)
// bench/agent_bench.sh runs it inside the printer lab.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent_bench_setup.h"
#include "fake_services.h"
#include "platform/dirs.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvaske;
using namespace std::chrono_literals;

struct Result {
  size_t orders = 0;
  double rss_mib = 0;
  double anon_mib = 0;  // of which not file-backed (heap and stacks, not the shared libraries)
  double pss_mib = 0;   // shared pages counted by the share this process has of them
  double peak_mib = 0;
  double cpu_per_minute = 0;  // seconds of CPU per idle minute
  size_t syncs = 0;
  double warm_up_s = 0;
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

  const pid_t pid = bench::spawn_agent(root);
  const double warm_up_s = bench::wait_for_warm_agent(pid, backend::orders::OrderStore::open(app).path());
  Result result;
  result.orders = orders;
  result.warm_up_s = warm_up_s;
  const size_t syncs_before = services.requests(testing_support::Service::relay).size();
  const double cpu_before = bench::cpu_seconds(pid);
  const auto started = std::chrono::steady_clock::now();
  double rss_sum = 0, anon_sum = 0, pss_sum = 0;
  int samples = 0;
  while (std::chrono::steady_clock::now() - started < window) {
    std::this_thread::sleep_for(1s);
    rss_sum += bench::kib_line_mib(pid, "status", "VmRSS");
    anon_sum += bench::kib_line_mib(pid, "status", "RssAnon");
    pss_sum += bench::kib_line_mib(pid, "smaps_rollup", "Pss");
    ++samples;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  result.cpu_per_minute = (bench::cpu_seconds(pid) - cpu_before) * 60.0 / elapsed;
  result.rss_mib = rss_sum / samples;
  result.anon_mib = anon_sum / samples;
  result.pss_mib = pss_sum / samples;
  result.peak_mib = bench::kib_line_mib(pid, "status", "VmHWM");
  result.syncs = services.requests(testing_support::Service::relay).size() - syncs_before;

  bench::stop_agent(pid);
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
  fmt::print(
      "idle agent, 5 lab printers, 7 s / 5 s pauses; warm-up until the store is read and the agent"
      " settles, then {} s measured\n",
      window.count());
  fmt::print("{:>8} {:>10} {:>10} {:>11} {:>10} {:>11} {:>17} {:>12} {:>6}\n", "orders", "warm-up s", "RSS (MiB)",
             "anon (MiB)", "PSS (MiB)", "peak (MiB)", "CPU s / idle min", "% of a core", "syncs");
  for (size_t orders : counts) {
    const Result r = measure(orders, window);
    fmt::print("{:>8} {:>10.1f} {:>10.1f} {:>11.1f} {:>10.1f} {:>11.1f} {:>17.3f} {:>12.2f} {:>6}\n", r.orders,
               r.warm_up_s, r.rss_mib, r.anon_mib, r.pss_mib, r.peak_mib, r.cpu_per_minute,
               r.cpu_per_minute / 60.0 * 100.0, r.syncs);
    std::fflush(stdout);
  }
  return 0;
}
