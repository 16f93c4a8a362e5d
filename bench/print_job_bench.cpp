// Print-Job of a 100 MB PDF to a real printer: wall time and peak memory of
// ipp::print_document beside ipptool sending the same file to the same
// printer. Each run is a child process, so its peak RSS is its own.
//
// Usage: print_job_bench [PRINTER_URI]   (default: $TOLVASKE_LAB_PDF_URI)
// bench/print_job_bench.sh runs it inside the printer lab.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_pdf.h"
#include "ipp/ipp.h"
#include "platform/dirs.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvaske;

constexpr uint64_t kPayloadBytes = 100ull * 1024 * 1024;
constexpr int kRounds = 3;

struct Run {
  bool ok = false;
  double seconds = 0;
  double peak_mib = 0;
};

// Runs `child` in a forked process; its exit code 0 means success.
template <class F>
Run measure(F child) {
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(child());
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// The printer takes one job at a time: wait until it is idle again.
void wait_until_idle(const std::string& uri) {
  for (int i = 0; i < 600; ++i) {
    auto info = ipp::query_printer_status(uri);
    if (info && info->state == 3) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Run median(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  Run m = runs[runs.size() / 2];
  for (const Run& r : runs) {
    m.ok = m.ok && r.ok;
    m.peak_mib = std::max(m.peak_mib, r.peak_mib);
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env_uri = std::getenv("TOLVASKE_LAB_PDF_URI");
  std::string uri = argc > 1 ? argv[1] : env_uri ? env_uri : "";
  if (uri.empty()) {
    std::fprintf(stderr, "usage: %s PRINTER_URI (or run bench/print_job_bench.sh as root)\n", argv[0]);
    return 2;
  }
  auto dir = platform::private_temp_dir();
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().c_str());
    return 1;
  }
  fs::path pdf = *dir / fmt::format("print_job_bench_{}.pdf", getpid());
  bench::write_padded_pdf(pdf, kPayloadBytes);
  std::string ipp_uri = uri.starts_with("http://") ? "ipp://" + uri.substr(7) : uri;
  fmt::print("Print-Job of {} ({} bytes) to {}\n", pdf.string(), fs::file_size(pdf), uri);

  std::vector<Run> ours, theirs;
  for (int round = 0; round < kRounds; ++round) {
    wait_until_idle(uri);
    ours.push_back(measure([&] {
      auto result = ipp::print_document(uri, pdf.string(), {.title = "bench"});
      if (!result) std::fprintf(stderr, "print_document: %s\n", result.error().c_str());
      return result ? 0 : 1;
    }));
    wait_until_idle(uri);
    theirs.push_back(measure([&] {
      std::freopen("/dev/null", "w", stdout);
      execlp("ipptool", "ipptool", "-f", pdf.c_str(), ipp_uri.c_str(), "print-job.test", nullptr);
      return 127;
    }));
  }
  fs::remove(pdf);

  Run a = median(ours), b = median(theirs);
  fmt::print("{:<22} {:>10} {:>14} {}\n", "", "wall (s)", "peak RSS (MiB)", "");
  fmt::print("{:<22} {:>10.3f} {:>14.1f} {}\n", "ipp::print_document", a.seconds, a.peak_mib, a.ok ? "" : "FAILED");
  fmt::print("{:<22} {:>10.3f} {:>14.1f} {}\n", "ipptool print-job", b.seconds, b.peak_mib, b.ok ? "" : "FAILED");
  fmt::print("ratio (ours / ipptool): wall {:.2f}, peak memory {:.2f}\n", a.seconds / b.seconds,
             a.peak_mib / b.peak_mib);
  return a.ok && b.ok ? 0 : 1;
}
