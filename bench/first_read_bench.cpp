// The first read of a large order store at start: the agent's tasks and the
// page's first call all find the store unknown to the cache at once. Each
// run is a process of its own that reads a store of N finished orders from
// T tasks started together (the worker's active orders, the page's first
// window of the list, the sync loop's look-up of one order, in turn); it
// prints how long the read took, the process's peak resident memory
// (VmHWM) and its resident memory once the tasks are done (the cache kept).
//
//   first_read_bench [ORDERS] [TASKS...]      default: 100000 1 3
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backend/orders.h"
#include "bench_root.h"
#include "order_history.h"
#include "platform/app_context.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tolvaske;

// A "Key: N kB" line of this process's status, in MiB.
double status_mib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return 0;
}

// The child: `tasks` threads read the store under `root` at once; it prints
// its row of the table.
int child_read(const fs::path& root, size_t tasks) {
  const platform::AppContext app = platform::context_in(root);
  std::latch start(static_cast<std::ptrdiff_t>(tasks) + 1);
  std::vector<std::thread> threads;
  std::vector<size_t> found(tasks);
  for (size_t t = 0; t < tasks; ++t)
    threads.emplace_back([&, t] {
      const backend::orders::OrderStore store = backend::orders::OrderStore::open(app);
      start.arrive_and_wait();
      switch (t % 3) {
        case 0: found[t] = store.list_part(0, 50).total; break;
        case 1: found[t] = store.list_active().size() + 1; break;
        default: found[t] = store.get("H000001") ? 1 : 0;
      }
    });
  const auto started = std::chrono::steady_clock::now();
  start.arrive_and_wait();
  for (auto& thread : threads) thread.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  const bool read = std::ranges::all_of(found, [](size_t n) { return n > 0; });
  fmt::print("{:>6} | {:>8.2f} | {:>9.1f} | {:>9.1f}{}\n", tasks, took.count(), status_mib("VmHWM"),
             status_mib("VmRSS"), read ? "" : "  (the read failed)");
  return read ? 0 : 1;
}

// Runs this program again with `args`; true when it succeeded.
bool run_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child-read") return child_read(argv[2], std::stoull(argv[3]));

  const size_t orders = argc > 1 ? std::stoull(argv[1]) : 100'000;
  std::vector<size_t> task_counts;
  for (int i = 2; i < argc; ++i) task_counts.push_back(std::stoull(argv[i]));
  if (task_counts.empty()) task_counts = {1, 3};

  const fs::path root = bench::bench_root("first-read-bench");
  const platform::AppContext app = platform::context_in(root);
  bench::store_history(app, orders);
  fmt::print("{} orders, {:.1f} MB of orders.json\n", orders,
             static_cast<double>(fs::file_size(backend::orders::OrderStore::open(app).path())) / 1e6);
  fmt::print("{:>6} | {:>8} | {:>9} | {:>9}\n", "tasks", "read s", "peak MiB", "after MiB");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  int failures = 0;
  for (const size_t tasks : task_counts) {
    std::fflush(stdout);
    if (!run_child({self, "--child-read", root.string(), std::to_string(tasks)})) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
