// agent_driver: runs the agent without a window on the data under ROOT, as
// the desktop program does once signed in, for tests that need the agent in
// a process of its own (a second agent, a killed agent) and for benchmarks.
//
// Usage: agent_driver ROOT [--sync-ms N] [--worker-ms N] [--poll-ms N]
//                          [--deadline-ms N] [--ipp-request-ms N]
//   ROOT holds the data (ROOT/data) and the key (ROOT/config) a test wrote
//   with platform::context_in(ROOT). Every agent log line goes to standard
//   output as the JSON of its "agent-log" event, one per line. SIGTERM or
//   SIGINT stops the agent; the program ends once both tasks have left.
//   Exit status 3: the agent did not start (another process runs it).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <unistd.h>

#include "backend/backend.h"
#include "platform/app_context.h"

namespace {

using namespace tolvaske;
using namespace std::chrono_literals;

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

long option(int argc, char** argv, const char* name, long fallback) {
  for (int i = 2; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atol(argv[i + 1]);
  return fallback;
}

bool tasks_left(const backend::AgentFlags& flags) {
  std::lock_guard lock(flags.inner()->wake_mutex);
  return !flags.inner()->sync_task && !flags.inner()->worker_task;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: agent_driver ROOT [--sync-ms N] ...\n");
    return 2;
  }
  static std::mutex out_mutex;
  platform::AppContext app = platform::context_in(argv[1], [](std::string_view name, std::string_view payload) {
    if (name != "agent-log") return;
    std::lock_guard lock(out_mutex);
    std::fwrite(payload.data(), 1, payload.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  backend::register_agent_flags(app);

  backend::Options options;
  options.sync_pause = std::chrono::milliseconds(option(argc, argv, "--sync-ms", 7'000));
  options.worker_pause = std::chrono::milliseconds(option(argc, argv, "--worker-ms", 5'000));
  options.job_poll = std::chrono::milliseconds(option(argc, argv, "--poll-ms", 3'000));
  options.job_deadline = std::chrono::milliseconds(option(argc, argv, "--deadline-ms", 330'000));
  options.ipp.request = std::chrono::milliseconds(option(argc, argv, "--ipp-request-ms", 30'000));

  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  backend::ensure_started(app, options);
  const backend::AgentFlags flags = backend::agent_flags(app);
  if (!flags.is_running()) return 3;
  while (!g_stop) ::usleep(20'000);
  backend::shutdown(app);
  while (!tasks_left(flags)) ::usleep(20'000);
  return 0;
}
