// What the jobs queue's command costs the UI thread per call, over stores of
// 1,000, 10,000 and 100,000 orders left unchanged: the whole list (the
// store's list, then its compact text; the two parts apart too) and the part
// of it the page asks for (the rows it draws).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "backend/orders.h"
#include "bench_root.h"
#include "commands/dispatch.h"
#include "models.h"
#include "platform/dirs.h"
#include "record_json.h"
#include "storage/json_store.h"

namespace {

namespace fs = std::filesystem;
using tolvaske::backend::orders::OrderStore;
using tolvaske::models::Json;
using tolvaske::models::OrderRecord;

// A finished order of two files, as the agent leaves it.
OrderRecord finished_order(int i) {
  OrderRecord o;
  o.order_id = fmt::format("H{:06}", i);
  o.location_id = "L1";
  o.pay_status = "paid";
  o.configuration = Json::parse(
      R"({"basic_config":{"copies":1,"color":false,"double_sided":true},
          "advance_config":{"t0":{"fileName":"a.pdf","pageMode":"custom","pageRange":"1-3"}}})");
  for (uint64_t f = 0; f < 2; ++f)
    o.files.push_back({f, std::nullopt, fmt::format("{}-f{}", o.order_id, f), std::nullopt, f == 0 ? "a.pdf" : "b.pdf",
                       "application/pdf", 4, true});
  o.status = i % 10 == 0 ? "failed" : "completed";
  o.created_at = 1'700'000'000'000 + i * 60'000LL;
  o.claimed_at = o.accepted_at = o.started_at = o.created_at + 1'000;
  o.finished_at = o.created_at + 30'000;
  o.updated_at = *o.finished_at;
  o.job_refs = {std::to_string(i * 2 + 1), std::to_string(i * 2 + 2)};
  o.reported_status = o.status;
  o.last_printer = "lab-KEEP";
  if (o.status == "failed") o.fail_reason = "stuck_or_unverified_in_printing (job 3)";
  return o;
}

const fs::path& bench_root() { return tolvaske::bench::bench_root("local-orders-bench"); }

// One store per size, written once, left alone long enough for the store's
// read cache to take it, and read once.
const tolvaske::platform::AppContext& settled_store(int count) {
  static std::map<int, tolvaske::platform::AppContext> stores;
  auto [it, added] = stores.try_emplace(count);
  if (added) {
    it->second = tolvaske::platform::context_in(bench_root() / std::to_string(count));
    Json map = Json::object();
    for (int i = 0; i < count; ++i) map[fmt::format("order:H{:06}", i)] = tolvaske::models::to_value(finished_order(i));
    if (auto flushed = tolvaske::storage::JsonStore::flush(OrderStore::open(it->second).path(), map); !flushed)
      throw std::runtime_error(flushed.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(3'200));
    benchmark::DoNotOptimize(OrderStore::open(it->second).get("H000000"));  // the cache is filled
  }
  return it->second;
}

void BM_LocalOrdersCommand(benchmark::State& state) {
  const auto& app = settled_store(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    tolvaske::commands::dispatch(app, "local_orders", Json::object(), [&](auto answer) { bytes = answer->size(); });
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_LocalOrdersWindowCommand(benchmark::State& state) {
  const auto& app = settled_store(static_cast<int>(state.range(0)));
  const Json window = {{"offset", state.range(0) / 2}, {"limit", 27}};
  size_t bytes = 0;
  for (auto _ : state) {
    tolvaske::commands::dispatch(app, "local_orders", window, [&](auto answer) { bytes = answer->size(); });
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_StoreList(benchmark::State& state) {
  const auto& app = settled_store(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(OrderStore::open(app).list());
}

void BM_CompactText(benchmark::State& state) {
  const auto orders = OrderStore::open(settled_store(static_cast<int>(state.range(0)))).list();
  for (auto _ : state) benchmark::DoNotOptimize(tolvaske::models::to_compact_text(orders));
}

}  // namespace

BENCHMARK(BM_LocalOrdersCommand)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalOrdersWindowCommand)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreList)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactText)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
