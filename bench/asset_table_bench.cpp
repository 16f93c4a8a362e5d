// The front end as the program embeds it: each file's size as built and as
// stored (one brotli stream), and what answering a request for it costs,
// since every request decodes its entry anew, in full.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "shell/assets.h"

namespace {

namespace assets = tolvaske::shell::assets;

void serve(benchmark::State& state, const assets::Entry& entry) {
  for (auto _ : state) benchmark::DoNotOptimize(assets::serve(assets::embedded(), entry.path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * entry.size));
  state.counters["built_bytes"] = static_cast<double>(entry.size);
  state.counters["stored_bytes"] = static_cast<double>(entry.brotli.size());
}

}  // namespace

int main(int argc, char** argv) {
  size_t built = 0, stored = 0;
  for (const assets::Entry& entry : assets::embedded()) {
    benchmark::RegisterBenchmark(("Serve" + std::string(entry.path)).c_str(), serve, entry);
    built += entry.size;
    stored += entry.brotli.size();
  }
  std::printf("Embedded front end: %zu files, %zu bytes as built, %zu bytes stored (brotli, %.1f %%)\n",
              assets::embedded().size(), built, stored,
              100.0 * static_cast<double>(stored) / static_cast<double>(built));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
