// JsonStore operations on stores of 100, 1,000 and 10,000 orders, beside the
// floor this design allows: reading, parsing, dumping and writing the same
// file with nlohmann alone.
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "models.h"
#include "platform/dirs.h"
#include "record_json.h"
#include "storage/json_store.h"

namespace {

namespace fs = std::filesystem;
using tolvaske::models::Json;
using tolvaske::models::OrderRecord;
using tolvaske::storage::JsonStore;

// Every value that varies derives from i, so two calls with the same number build equal records:
// order 1 is ord-000001 with all three times at 1700000000001.
OrderRecord sample_order(int i) {
  OrderRecord o;
  o.order_id = fmt::format("ord-{:06}", i);
  o.location_id = "loc-1";
  o.pay_status = "paid";
  o.configuration = Json::parse(R"({"copies":1,"color":false,"duplex":true,"files":{"t0":{"pages":"1-3"}}})");
  for (uint64_t f = 0; f < 2; ++f)
    o.files.push_back({f, "t" + std::to_string(f), "file-" + std::to_string(f), std::nullopt, "document.pdf",
                       "application/pdf", 3, false});
  o.status = "completed";
  o.claimed_at = 1700000000000 + i;
  o.job_refs = {"12", "13"};
  o.created_at = 1700000000000 + i;
  o.updated_at = 1700000000000 + i;
  return o;
}

// Inside the private temporary directory: /tmp is shared by every user.
fs::path bench_dir() {
  // A failed lookup becomes an exception here, so callers get a usable path or none.
  auto base = tolvaske::platform::private_temp_dir();
  if (!base) throw std::runtime_error(base.error());
  // The process id keeps concurrent runs apart and stays the same within a run, so main can call
  // this again to find the directory to remove.
  return *base / fmt::format("json-store-bench-{}", getpid());
}

// Benchmarks with the same count share one path, and each call writes it again before timing
// starts, so no run begins with the previous one's changes.
fs::path store_with(int count) {
  fs::path dir = bench_dir();
  fs::create_directories(dir);
  fs::path path = dir / fmt::format("orders-{}.json", count);
  Json map = Json::object();
  // The key repeats the record's own id behind "order:". The benchmarks look up ord-000001, the
  // second order written, so a count below 2 would leave them without it.
  for (int i = 0; i < count; ++i) map[fmt::format("order:ord-{:06}", i)] = tolvaske::models::to_value(sample_order(i));
  if (auto flushed = JsonStore::flush(path, map); !flushed) throw std::runtime_error(flushed.error());
  return path;
}

// The key already exists and the record equals the stored one, so the store keeps its number of
// orders however many iterations run.
void BM_Set(benchmark::State& state) {
  JsonStore store(store_with(static_cast<int>(state.range(0))));
  OrderRecord o = sample_order(1);
  for (auto _ : state) benchmark::DoNotOptimize(store.set("order:ord-000001", o));
  // Read after the loop, so the file size query is not timed.
  state.counters["bytes"] = static_cast<double>(fs::file_size(store.path()));
}

void BM_Get(benchmark::State& state) {
  JsonStore store(store_with(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(store.get<OrderRecord>("order:ord-000001"));
}

void BM_Entries(benchmark::State& state) {
  JsonStore store(store_with(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(store.entries<OrderRecord>());
}

// The floor: read the file, parse it, dump it, write it back.
void BM_NlohmannRoundTrip(benchmark::State& state) {
  fs::path path = store_with(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    Json map = Json::parse(text.str());
    // Writing to a copy leaves the input untouched for the next iteration. The stream closes at
    // the end of the loop body, so that cost is timed too.
    std::ofstream out(path.string() + ".copy", std::ios::binary | std::ios::trunc);
    out << map.dump();
  }
}

// The floor for reads: read and parse only.
void BM_NlohmannRead(benchmark::State& state) {
  fs::path path = store_with(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    benchmark::DoNotOptimize(Json::parse(text.str()));
  }
}

// Each Arg becomes state.range(0), the number of orders in the store.
BENCHMARK(BM_Set)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Get)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Entries)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannRoundTrip)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannRead)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out instead of using BENCHMARK_MAIN so that the stores can be deleted once every
// benchmark has run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // With the error code overload, a failed removal does not throw.
  fs::remove_all(bench_dir(), ec);
}
