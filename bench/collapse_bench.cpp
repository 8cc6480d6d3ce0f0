// Cost of collapsing environments of growing size, a tenth of the names
// repeated.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "runner.h"

namespace {

void collapse(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  std::vector<std::string> entries;
  entries.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const int name = i % 10 == 9 ? i / 10 : i;
    entries.push_back("VARIABLE_" + std::to_string(name) + "=/some/value/" + std::to_string(i));
  }
  std::vector<char*> env;
  for (std::string& e : entries) {
    env.push_back(e.data());
  }
  env.push_back(nullptr);
  for (auto _ : state) {
    benchmark::DoNotOptimize(drevik::collapseEnvironment(env.data()));
  }
  state.SetComplexityN(n);
}

BENCHMARK(collapse)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
