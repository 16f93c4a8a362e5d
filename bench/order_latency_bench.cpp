// From an order appearing at the relay to its Print-Job at the printer,
// without the two fixed pauses: one relay sync round (five lab printers
// refreshed, the machine sync, the order stored), then the print worker's
// round up to the moment the printer has answered the Print-Job (the
// "printing" report that follows it reaches the fake central service). The
// file is a one-page PDF of 1 MiB.
//
// Usage: order_latency_bench [ROUNDS]   (default 10)
// bench/agent_bench.sh runs it inside the printer lab.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_bench_setup.h"
#include "backend/flags.h"
#include "backend/log.h"
#include "backend/processor.h"
#include "backend/sync.h"
#include "bench_pdf.h"
#include "fake_services.h"
#include "platform/dirs.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvaske;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Round {
  double sync_ms = 0;      // the sync round that brings the order in
  double to_print_ms = 0;  // the worker's round until the Print-Job was answered
  double total() const { return sync_ms + to_print_ms; }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  auto tmp = platform::private_temp_dir();
  if (!tmp) {
    fmt::print(stderr, "{}\n", tmp.error());
    return 1;
  }
  const fs::path root = *tmp / fmt::format("order_latency_bench_{}", ::getpid());
  fs::remove_all(root);
  platform::AppContext app = platform::context_in(root);
  backend::register_agent_flags(app);
  const backend::AgentFlags flags = backend::agent_flags(app);
  testing_support::FakeServices services;
  bench::sign_in(app, services.relay_url(), services.central_url());
  bench::store_lab_printers(app);
  const fs::path pdf = root / "one-mib.pdf";
  bench::write_padded_pdf(pdf, 1 << 20);
  std::string document;
  {
    std::ifstream in(pdf, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    document = bytes.str();
  }

  std::mutex mutex;
  Clock::time_point printed;
  services.before(testing_support::Service::central, "PUT", "/order/job_status", [&](const auto& request) {
    if (json::parse(request.body).value("new_job_status", "") != "printing") return;
    std::lock_guard lock(mutex);
    printed = Clock::now();
  });

  backend::Options options;
  options.job_poll = std::chrono::milliseconds(100);  // only how soon the round ends after the Print-Job
  std::vector<Round> results;
  for (int r = 0; r < rounds; ++r) {
    const std::string id = fmt::format("LAT{}", r);
    bench::add_paid_order(services, id, document);
    const Clock::time_point start = Clock::now();
    backend::sync::sync_once(app, flags, options);
    const Clock::time_point synced = Clock::now();
    backend::processor::tick(app, flags, options);
    std::lock_guard lock(mutex);
    if (printed < synced) {
      fmt::print(stderr, "order {} was not printed; see the agent log\n", id);
      for (const auto& entry : backend::recent_logs()) fmt::print(stderr, "  {}\n", entry.message);
      return 1;
    }
    results.push_back({ms(synced - start), ms(printed - synced)});
  }
  fs::remove_all(root);

  std::sort(results.begin(), results.end(), [](const Round& a, const Round& b) { return a.total() < b.total(); });
  const Round& median = results[results.size() / 2];
  const Round& worst = results.back();
  fmt::print("order at the relay -> Print-Job answered, 1 MiB PDF, 5 lab printers, {} rounds (pauses excluded)\n",
             rounds);
  fmt::print("{:<8} {:>12} {:>16} {:>12}\n", "", "sync (ms)", "to print (ms)", "total (ms)");
  fmt::print("{:<8} {:>12.1f} {:>16.1f} {:>12.1f}\n", "median", median.sync_ms, median.to_print_ms, median.total());
  fmt::print("{:<8} {:>12.1f} {:>16.1f} {:>12.1f}\n", "worst", worst.sync_ms, worst.to_print_ms, worst.total());
  return 0;
}
