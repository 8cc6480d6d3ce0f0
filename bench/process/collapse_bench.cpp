// Cost of collapsing environments of growing size, a tenth of the names
// repeated.
#include <malloc.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "process/environment.h"

namespace {

// Lays the entries out as the kernel does for a new process: one block
// of NUL-terminated strings, with an array of pointers into it.
void collapse(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  std::string block;
  std::vector<std::size_t> starts;
  for (int i = 0; i < n; ++i) {
    const int name = i % 10 == 9 ? i / 10 : i;
    starts.push_back(block.size());
    block += "VARIABLE_" + std::to_string(name) + "=/some/value/" + std::to_string(i);
    block += '\0';
  }
  std::vector<char*> env;
  for (std::size_t start : starts) {
    env.push_back(block.data() + start);
  }
  env.push_back(nullptr);
  for (auto _ : state) {
    benchmark::DoNotOptimize(drevik::collapseEnvironment(env.data()));
  }
  state.SetComplexityN(n);
}

// The check that hands an environment without a repeated name on as it
// is, at the sizes a shell and a CI runner have.
void check(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  std::vector<std::string> entries;
  for (int i = 0; i < n; ++i) {
    entries.push_back("RUNNER_VARIABLE_" + std::to_string(1000 + i) + "=" + std::string(40, 'v'));
  }
  std::vector<char*> env;
  for (std::string& e : entries) {
    env.push_back(e.data());
  }
  env.push_back(nullptr);
  for (auto _ : state) {
    benchmark::DoNotOptimize(drevik::collapsedIfRepeated(env.data()));
  }
}

double fastest(const std::vector<double>& times) {
  return *std::min_element(times.begin(), times.end());
}

// On a shared machine the noise only ever adds time, so the fastest
// repetition is the steadiest estimate of the cost itself.
BENCHMARK(collapse)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest)
    ->Complexity();
BENCHMARK(check)
    ->Arg(50)
    ->Arg(300)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest);

}  // namespace

// Each iteration allocates afresh what the collapse needs (5 MB at 100,000
// entries). By default glibc maps so large a block anew and unmaps it on
// free, so every iteration would also pay the kernel to fault those pages
// in; on a virtual machine that cost swings by half from run to run and
// drowns the question here, how the collapse itself grows. Kept on the
// heap, the memory is reused warm.
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
