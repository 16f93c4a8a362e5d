// What an idle agent pays to look at its order store: the print worker asks
// for the active orders every 5 s, the dashboard for its counters every 5 s
// and the jobs queue for every order. Stores of 1,000, 10,000 and 100,000
// orders (all but three finished), read cold (the file changed since the
// last read, so it is read again) and warm (unchanged, served from the
// shared cache); and what one change of an order costs there.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "backend/orders.h"
#include "bench_root.h"
#include "models.h"
#include "platform/dirs.h"
#include "record_json.h"
#include "storage/json_store.h"

namespace {

namespace fs = std::filesystem;
using tolvaske::backend::orders::OrderStore;
using tolvaske::models::Json;
using tolvaske::models::OrderRecord;

OrderRecord sample_order(int i, int count) {
  OrderRecord o;
  o.order_id = fmt::format("ord-{:06}", i);
  o.location_id = "loc-1";
  o.pay_status = "paid";
  o.configuration = Json::parse(
      R"({"basic_config":{"copies":1,"color":false,"double_sided":true},
          "advance_config":{"t0":{"fileName":"document.pdf","pageMode":"custom","pageRange":"1-3","reverseOrder":false}}})");
  for (uint64_t f = 0; f < 2; ++f)
    o.files.push_back({f, "t" + std::to_string(f), "file-" + std::to_string(f), std::nullopt, "document.pdf",
                       "application/pdf", 3, true});
  o.status = i >= count - 3 ? "queued" : "completed";
  o.claimed_at = o.accepted_at = o.started_at = o.finished_at = 1700000000000 + i;
  o.job_refs = {"12", "13"};
  o.reported_status = "completed";
  o.last_printer = "ipp://printer.local:631/ipp/print";
  o.created_at = 1700000000000 + i;
  o.updated_at = 1700000000000 + i;
  return o;
}

const fs::path& bench_root() { return tolvaske::bench::bench_root("order-store-bench"); }

// `use` names the store's directory: each benchmark keeps its own file.
tolvaske::platform::AppContext context_with(int count, const std::string& use) {
  auto app = tolvaske::platform::context_in(bench_root() / fmt::format("{}-{}", use, count));
  Json map = Json::object();
  for (int i = 0; i < count; ++i)
    map[fmt::format("order:ord-{:06}", i)] = tolvaske::models::to_value(sample_order(i, count));
  if (auto flushed = tolvaske::storage::JsonStore::flush(OrderStore::open(app).path(), map); !flushed)
    throw std::runtime_error(flushed.error());
  return app;
}

// Heap in use, the large blocks malloc maps on their own included.
size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

struct SettledStore {
  tolvaske::platform::AppContext app;
  size_t cache_bytes = 0;  // heap the cached store holds
};

// One store per size, written once and then left alone long enough to count
// as settled for the cache, which is then filled.
const SettledStore& settled_store(int count) {
  static std::map<int, SettledStore> stores;
  auto [it, added] = stores.try_emplace(count);
  if (added) {
    it->second.app = context_with(count, "settled");
    std::this_thread::sleep_for(std::chrono::milliseconds(3'200));
    const size_t heap_before = heap_in_use();
    benchmark::DoNotOptimize(OrderStore::open(it->second.app).get("ord-000001"));
    it->second.cache_bytes = heap_in_use() - heap_before;
  }
  return it->second;
}

// Marks the file changed (new times) without changing its content.
void touch(const fs::path& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

void BM_ListActiveCold(benchmark::State& state) {
  OrderStore store = OrderStore::open(context_with(static_cast<int>(state.range(0)), "cold"));
  for (auto _ : state) {
    state.PauseTiming();
    touch(store.path());
    state.ResumeTiming();
    benchmark::DoNotOptimize(store.list_active());
  }
}

void BM_ListActiveWarm(benchmark::State& state) {
  const auto& settled = settled_store(static_cast<int>(state.range(0)));
  state.counters["cache_bytes"] = static_cast<double>(settled.cache_bytes);
  for (auto _ : state) benchmark::DoNotOptimize(OrderStore::open(settled.app).list_active());
}

// The dashboard's count of every order.
void BM_ListWarm(benchmark::State& state) {
  const auto& app = settled_store(static_cast<int>(state.range(0))).app;
  for (auto _ : state) benchmark::DoNotOptimize(OrderStore::open(app).list());
}

// The print worker's and the sync loop's re-reads of one order.
void BM_GetWarm(benchmark::State& state) {
  const auto& app = settled_store(static_cast<int>(state.range(0))).app;
  for (auto _ : state) benchmark::DoNotOptimize(OrderStore::open(app).get("ord-000001"));
}

// One change of a waiting order, then the read that follows it: the file
// rewritten whole and synced, the next read served without parsing.
void BM_ChangeThenGet(benchmark::State& state) {
  const auto& app = settled_store(static_cast<int>(state.range(0))).app;
  OrderStore store = OrderStore::open(app);
  const std::string id = fmt::format("ord-{:06}", state.range(0) - 1);
  for (auto _ : state) {
    store.set_needs_report(id, std::nullopt);
    benchmark::DoNotOptimize(store.get(id));
  }
}

}  // namespace

BENCHMARK(BM_ListActiveCold)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListActiveWarm)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListWarm)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetWarm)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChangeThenGet)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
