// The first read of a large order store at start: the agent's tasks and the
// page's first call all find the store unknown to the cache at once. Each
// run is a process of its own that reads a store of N finished orders from
// T tasks started together (the worker's active orders, the page's first
// window of the list, the sync loop's look-up of one order, in turn); it
// prints the wall time and the process's peak resident memory (ru_maxrss).
//
//   first_read_bench [ORDERS] [TASKS...]      default: 100000 1 3
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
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

// The child: `tasks` threads read the store under `root` at once.
int child_read(const fs::path& root, size_t tasks) {
  const platform::AppContext app = platform::context_in(root);
  std::latch start(static_cast<std::ptrdiff_t>(tasks));
  std::vector<std::thread> threads;
  std::vector<size_t> found(tasks);
  for (size_t t = 0; t < tasks; ++t)
    threads.emplace_back([&, t] {
      const backend::orders::OrderStore store = backend::orders::OrderStore::open(app);
      start.arrive_and_wait();
      switch (t % 3) {
        case 0: found[t] = store.list_active().size(); break;
        case 1: found[t] = store.list_part(0, 50).total; break;
        default: found[t] = store.get("H000001") ? 1 : 0;
      }
    });
  for (auto& thread : threads) thread.join();
  return found[0] > 0 ? 0 : 1;
}

struct Run {
  double seconds = 0;
  long max_rss_kib = 0;
  int status = -1;
};

Run run_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  return {elapsed.count(), usage.ru_maxrss, status};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child-read") return child_read(argv[2], std::stoull(argv[3]));

  const size_t orders = argc > 1 ? std::stoull(argv[1]) : 100'000;
  std::vector<size_t> task_counts;
  for (int i = 2; i < argc; ++i) task_counts.push_back(std::stoull(argv[i]));
  if (task_counts.empty()) task_counts = {1, 3};

  const fs::path root = bench::bench_root("first-read-bench");
  bench::store_history(platform::context_in(root), orders);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  fmt::print(
      "{} orders, {:.1f} MB of orders.json\n", orders,
      static_cast<double>(fs::file_size(backend::orders::OrderStore::open(platform::context_in(root)).path())) / 1e6);
  fmt::print("{:>6} | {:>8} | {:>12}\n", "tasks", "wall s", "peak MiB");
  int failures = 0;
  for (const size_t tasks : task_counts) {
    const Run run = run_child({self, "--child-read", root.string(), std::to_string(tasks)});
    if (run.status != 0) ++failures;
    fmt::print("{:>6} | {:>8.2f} | {:>12.1f}{}\n", tasks, run.seconds, static_cast<double>(run.max_rss_kib) / 1024.0,
               run.status == 0 ? "" : "  (the read failed)");
  }
  return failures == 0 ? 0 : 1;
}
