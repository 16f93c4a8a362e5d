// Orders for a healthy printer while orders a crash left on a printer that
// takes connections and never answers wait for it, with the agent's real
// pauses and bounds (7 s sync, 5 s worker, 30 s per printer request, 330 s
// wait): the agent starts with N orders (default 20) stored as sent to the
// lab's silent printer just before a crash, and a new order reaches the
// relay every minute, the first at the start, until a minute after the
// last of the N has ended. For each new order: the seconds from the relay
// to its "completed" report at the central service.
//
// Usage: hung_printer_bench [LEFT]   (inside the printer lab:
// tests/printer_lab/run-in-lab.sh build/bench/hung_printer_bench)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent_bench_setup.h"
#include "backend/orders.h"
#include "backend/printers.h"
#include "bench_pdf.h"
#include "bench_root.h"
#include "clock.h"
#include "fake_services.h"
#include "platform/dirs.h"
#include "record_json.h"
#include "storage/json_store.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvaske;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Accepted, its file sent to `printer` a moment before the agent died.
void store_left_order(const platform::AppContext& app, const std::string& id, const std::string& printer) {
  models::OrderRecord order;
  order.order_id = id;
  order.location_id = "L1";
  order.pay_status = "paid";
  order.files = {models::OrderFile{.file_index = 0,
                                   .tmp_file_id = std::nullopt,
                                   .file_id = id + "-f0",
                                   .key = std::nullopt,
                                   .name = "one.pdf",
                                   .type = "application/pdf",
                                   .page_count = 1,
                                   .done = false}};
  order.status = "accepted";
  order.reported_status = "queue";
  order.created_at = order.updated_at = models::now_millis();
  order.claimed_at = order.accepted_at = order.created_at;
  order.last_printer = printer;
  order.last_printer_up_time = 1'000;
  order.job_refs = {"7"};
  const auto path = backend::orders::OrderStore::open(app).path();
  if (!storage::JsonStore(path).set(backend::orders::order_key(id), order)) {
    fmt::print(stderr, "cannot store {}\n", id);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int left = argc > 1 ? std::atoi(argv[1]) : 20;
  const fs::path& root = bench::bench_root("hung-printer-bench");
  platform::AppContext app = platform::context_in(root);
  testing_support::FakeServices services;
  bench::sign_in(app, services.relay_url(), services.central_url());
  bench::store_lab_printers(app, {"KEEP", "SILENT"});
  std::vector<std::string> left_ids;
  for (int i = 0; i < left; ++i) {
    left_ids.push_back(fmt::format("LEFT-{:02}", i));
    store_left_order(app, left_ids.back(), "lab-SILENT");
  }
  const fs::path pdf = root / "one.pdf";
  bench::write_padded_pdf(pdf, 64 << 10);
  std::ifstream in(pdf, std::ios::binary);
  const std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const std::string& id : left_ids) bench::add_paid_order(services, id, document);  // known centrally

  const auto all_left_ended = [&] {
    const backend::orders::OrderStore store = backend::orders::OrderStore::open(app);
    return std::all_of(left_ids.begin(), left_ids.end(), [&](const std::string& id) {
      const auto order = store.get(id);
      return order && order->status == "failed";
    });
  };
  struct Sent {
    std::string id;
    Clock::time_point at;
    double took = -1;  // seconds to "completed", -1 while not
  };
  std::vector<Sent> sent;
  const pid_t agent = bench::spawn_agent(root);
  const Clock::time_point start = Clock::now();
  Clock::time_point left_ended{};
  Clock::time_point next_order = start;
  while (Clock::now() - start < 15min) {
    const Clock::time_point now = Clock::now();
    if (left_ended == Clock::time_point{} && all_left_ended()) left_ended = now;
    if (left_ended != Clock::time_point{} && now > left_ended + 1min &&
        std::all_of(sent.begin(), sent.end(), [](const Sent& s) { return s.took >= 0; }))
      break;
    if (now >= next_order && (left_ended == Clock::time_point{} || now <= left_ended + 1min)) {
      sent.push_back({fmt::format("NEW-{:02}", sent.size()), now});
      bench::add_paid_order(services, sent.back().id, document);
      next_order += 1min;
    }
    for (Sent& s : sent)
      if (s.took < 0 && services.job_status(s.id) == "completed") s.took = seconds(now - s.at);
    std::this_thread::sleep_for(200ms);
  }
  bench::stop_agent(agent);

  fmt::print("{} orders left on a silent printer, a new order each minute, real pauses and bounds\n", left);
  fmt::print("{:<8} {:>16} {:>22}\n", "order", "at the relay (s)", "to completed (s)");
  double worst = 0;
  for (const Sent& s : sent) {
    fmt::print("{:<8} {:>16.0f} {:>22}\n", s.id, seconds(s.at - start),
               s.took < 0 ? std::string("not completed") : fmt::format("{:.1f}", s.took));
    worst = std::max(worst, s.took < 0 ? 1e9 : s.took);
  }
  if (left_ended == Clock::time_point{})
    fmt::print("the left orders had not all ended after 15 minutes\n");
  else
    fmt::print("the {} left orders had all ended (\"failed\") {:.0f} s after the start\n", left,
               seconds(left_ended - start));
  fmt::print("slowest new order: {:.1f} s\n", worst);
  return 0;
}
