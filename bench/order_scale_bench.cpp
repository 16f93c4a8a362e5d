// What an order costs as the history grows: one run at 0, 1,000, 10,000 and
// 100,000 stored orders (finished ones, two files each), five lab printers,
// the fake relay and central services. For each size, on the same data:
//
// 1. The agent at rest in a process of its own (tests/agent_driver, the real
//    7 s and 5 s pauses, nothing to print): once it has read its store and
//    settled, its resident memory is sampled every second over a window, and
//    its start-up peak (VmHWM) and CPU time are read from /proc from outside.
// 2. Orders one after another through the agent's rounds in this process,
//    the pauses left out (job state polled every 100 ms): the sync round
//    that stores the new order; the worker round up to its Print-Job
//    answered (when the "printing" report that follows it reaches the
//    central service); the whole worker round (the order completed).
// 3. At 10,000 stored orders (--answer-at), a relay answer of 5,000 new
//    orders (--answer): the sync round that stores them all; then another
//    such answer, and a stop asked for once the first of its orders are in
//    the file: how long the round then takes to end, and how many it stored.
//
// Usage: order_scale_bench [--rounds N] [--seconds S] [--answer N] [--answer-at C] [COUNTS...]
//        (default: 3 rounds, 20 s, 5000 at 10000; 0 1000 10000 100000)
// bench/agent_bench.sh runs it inside the printer lab.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Rest {
  double warm_up_s = 0;
  double rss_mib = 0;   // mean over the window
  double peak_mib = 0;  // VmHWM: the start-up's peak
  double cpu_percent = 0;
};

struct Rounds {
  double sync_ms = 0;
  double to_print_ms = 0;
  double worker_ms = 0;
};

struct Answer {
  size_t orders = 0;
  double stored_s = 0;  // the round that stored them all
  double stop_ms = 0;   // from the stop asked for to the round's end
  size_t stored_before_stop = 0;
};

struct Row {
  size_t orders = 0;
  double file_mib = 0;
  Rest rest;
  Rounds rounds;
  std::optional<Answer> answer;
};

Rest measure_rest(const fs::path& root, const fs::path& orders_file, std::chrono::seconds window) {
  Rest rest;
  const pid_t pid = bench::spawn_agent(root);
  rest.warm_up_s = bench::wait_for_warm_agent(pid, orders_file);
  const double cpu_before = bench::cpu_seconds(pid);
  const auto started = Clock::now();
  double rss_sum = 0;
  int samples = 0;
  while (Clock::now() - started < window) {
    std::this_thread::sleep_for(1s);
    rss_sum += bench::kib_line_mib(pid, "status", "VmRSS");
    ++samples;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  rest.cpu_percent = (bench::cpu_seconds(pid) - cpu_before) / elapsed * 100.0;
  rest.rss_mib = rss_sum / std::max(samples, 1);
  rest.peak_mib = bench::kib_line_mib(pid, "status", "VmHWM");
  bench::stop_agent(pid);
  return rest;
}

// The median of each figure over `count` orders.
std::optional<Rounds> measure_rounds(const fs::path& root, testing_support::FakeServices& services,
                                     const std::string& document, int count) {
  platform::AppContext app = platform::context_in(root);
  backend::register_agent_flags(app);
  const backend::AgentFlags flags = backend::agent_flags(app);
  backend::Options options;
  options.job_poll = 100ms;

  std::mutex mutex;
  Clock::time_point printed;
  services.before(testing_support::Service::central, "PUT", "/order/job_status", [&](const auto& request) {
    if (json::parse(request.body).value("new_job_status", "") != "printing") return;
    std::lock_guard lock(mutex);
    printed = Clock::now();
  });
  // The store's first read belongs to the start-up, not to a round.
  (void)backend::orders::OrderStore::open(app).list_active();

  std::vector<Rounds> all;
  for (int r = 0; r < count; ++r) {
    const std::string id = fmt::format("SCALE{}", r);
    bench::add_paid_order(services, id, document);
    const Clock::time_point start = Clock::now();
    backend::sync::sync_once(app, flags, options);
    const Clock::time_point synced = Clock::now();
    backend::processor::tick(app, flags, options);
    const Clock::time_point ended = Clock::now();
    std::lock_guard lock(mutex);
    if (printed < synced || services.job_status(id) != "completed") {
      fmt::print(stderr, "order {} was not printed; the agent log:\n", id);
      for (const auto& entry : backend::recent_logs()) fmt::print(stderr, "  {}\n", entry.message);
      return std::nullopt;
    }
    all.push_back({ms(synced - start), ms(printed - synced), ms(ended - synced)});
  }
  services.before(testing_support::Service::central, "PUT", "/order/job_status", nullptr);
  auto median = [&](double Rounds::*field) {
    std::vector<double> values;
    for (const Rounds& r : all) values.push_back(r.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  return Rounds{median(&Rounds::sync_ms), median(&Rounds::to_print_ms), median(&Rounds::worker_ms)};
}

void add_orders(testing_support::FakeServices& services, const std::string& prefix, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const std::string id = fmt::format("{}{:06}", prefix, i);
    services.add_order({{"order_id", id},
                        {"location_id", "L1"},
                        {"pay_status", "paid"},
                        {"files", json::array({{{"file_id", id + "-f0"}, {"name", "a.pdf"}, {"pageCount", 1}}})}});
  }
}

// The orders stored under ids beginning with `prefix`.
size_t stored_with(const platform::AppContext& app, const std::string& prefix) {
  size_t n = 0;
  for (const auto& order : backend::orders::OrderStore::open(app).list_active())
    if (order.order_id.starts_with(prefix)) ++n;
  return n;
}

std::optional<Answer> measure_answer(const fs::path& root, testing_support::FakeServices& services, size_t count) {
  platform::AppContext app = platform::context_in(root);
  backend::register_agent_flags(app);
  const backend::AgentFlags flags = backend::agent_flags(app);
  Answer answer;
  answer.orders = count;

  add_orders(services, "BIG", count);
  const Clock::time_point start = Clock::now();
  backend::sync::sync_once(app, flags);
  answer.stored_s = std::chrono::duration<double>(Clock::now() - start).count();
  if (stored_with(app, "BIG") != count) {
    fmt::print(stderr, "the answer of {} orders was not stored whole\n", count);
    return std::nullopt;
  }

  add_orders(services, "STOP", count);
  const fs::path orders_file = backend::orders::OrderStore::open(app).path();
  const auto size_before = fs::file_size(orders_file);
  std::atomic<bool> go{true};
  std::thread round([&] { backend::sync::sync_once(app, flags, {}, [&] { return go.load(); }); });
  while (fs::file_size(orders_file) == size_before) std::this_thread::sleep_for(1ms);
  const Clock::time_point asked = Clock::now();
  go = false;
  round.join();
  answer.stop_ms = ms(Clock::now() - asked);
  answer.stored_before_stop = stored_with(app, "STOP");
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::chrono::seconds window = 20s;
  size_t answer_orders = 5'000;
  size_t answer_at = 10'000;
  std::vector<size_t> counts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      window = std::chrono::seconds(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--answer") == 0 && i + 1 < argc) {
      answer_orders = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--answer-at") == 0 && i + 1 < argc) {
      answer_at = std::strtoull(argv[++i], nullptr, 10);
    } else {
      counts.push_back(std::strtoull(argv[i], nullptr, 10));
    }
  }
  if (counts.empty()) counts = {0, 1'000, 10'000, 100'000};
  auto tmp = platform::private_temp_dir();
  if (!tmp) {
    fmt::print(stderr, "{}\n", tmp.error());
    return 1;
  }
  const fs::path pdf = *tmp / fmt::format("order_scale_bench_{}.pdf", ::getpid());
  bench::write_padded_pdf(pdf, 1 << 20);
  std::string document;
  {
    std::ifstream in(pdf, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    document = bytes.str();
  }
  fs::remove(pdf);

  fmt::print(
      "stored orders -> the three round times (median of {} orders, pauses left out) and the idle agent's"
      " memory ({} s window after its start-up)\n",
      rounds, window.count());
  std::fflush(stdout);
  std::vector<Row> rows;
  for (size_t count : counts) {
    const fs::path root = *tmp / fmt::format("order_scale_bench_{}_{}", ::getpid(), count);
    fs::remove_all(root);
    testing_support::FakeServices services;
    const platform::AppContext setup = platform::context_in(root);
    bench::sign_in(setup, services.relay_url(), services.central_url());
    bench::store_lab_printers(setup);
    bench::store_history(setup, count);
    const fs::path orders_file = backend::orders::OrderStore::open(setup).path();

    Row row;
    row.orders = count;
    row.file_mib = static_cast<double>(fs::file_size(orders_file)) / (1 << 20);
    row.rest = measure_rest(root, orders_file, window);
    const auto measured = measure_rounds(root, services, document, rounds);
    if (!measured) return 1;
    row.rounds = *measured;
    if (count == answer_at && answer_orders > 0) {
      row.answer = measure_answer(root, services, answer_orders);
      if (!row.answer) return 1;
    }
    fs::remove_all(root);
    rows.push_back(row);
    fmt::print(
        "  {} orders: sync {:.0f} ms, to Print-Job {:.0f} ms, worker round {:.0f} ms; RSS {:.1f} MiB,"
        " peak {:.1f} MiB\n",
        count, row.rounds.sync_ms, row.rounds.to_print_ms, row.rounds.worker_ms, row.rest.rss_mib, row.rest.peak_mib);
    std::fflush(stdout);
  }

  // Per stored order: above the agent with no history, when that was measured.
  std::optional<double> base_mib;
  for (const Row& row : rows)
    if (row.orders == 0) base_mib = row.rest.rss_mib;
  fmt::print(
      "\n| stored orders | orders.json (MiB) | sync round storing a new order (ms) | worker round to its "
      "Print-Job answered (ms) | whole worker round (ms) | steady RSS (MiB) | per stored order (KiB) | "
      "start-up peak (MiB) | peak / steady | idle CPU (% of a core) | warm-up (s) |\n");
  fmt::print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Row& row : rows) {
    const std::string per_order = row.orders > 0 && base_mib
                                      ? fmt::format("{:.2f}", (row.rest.rss_mib - *base_mib) * 1024.0 / row.orders)
                                      : std::string("—");
    fmt::print("| {} | {:.1f} | {:.0f} | {:.0f} | {:.0f} | {:.1f} | {} | {:.1f} | {:.2f} | {:.2f} | {:.1f} |\n",
               row.orders, row.file_mib, row.rounds.sync_ms, row.rounds.to_print_ms, row.rounds.worker_ms,
               row.rest.rss_mib, per_order, row.rest.peak_mib, row.rest.peak_mib / row.rest.rss_mib,
               row.rest.cpu_percent, row.rest.warm_up_s);
  }
  for (const Row& row : rows) {
    if (!row.answer) continue;
    const Answer& a = *row.answer;
    fmt::print(
        "\na relay answer of {} new orders beside {} stored: stored in {:.2f} s; a stop asked for while the"
        " next such answer was being stored ended the round in {:.0f} ms, {} of its orders stored\n",
        a.orders, row.orders, a.stored_s, a.stop_ms, a.stored_before_stop);
  }
  return 0;
}
