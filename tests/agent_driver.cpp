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

#include <pthread.h>

#include "backend/agent.h"
#include "backend/flags.h"
#include "backend/tasks.h"
#include "platform/app_context.h"

namespace {

using namespace tolvaske;
using namespace std::chrono_literals;

long option(int argc, char** argv, const char* name, long fallback) {
  for (int i = 2; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atol(argv[i + 1]);
  return fallback;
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

  // Blocked before the tasks start, so every thread inherits the mask and
  // the signal waits for sigwait: the process wakes for nothing else (a
  // benchmark reads its CPU time as the agent's own).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  backend::ensure_started(app, options);
  const backend::AgentFlags flags = backend::agent_flags(app);
  if (!flags.is_running()) return 3;
  int signal = 0;
  sigwait(&stop_signals, &signal);
  backend::shutdown(app);
  backend::wait_until_tasks_left(app);
  return 0;
}
