// Real time taken by a simulated minute of polling every millisecond: the
// goal is well under a second.
#include <benchmark/benchmark.h>

#include "sim/sim_minute.h"

namespace {

void BM_SimulatedMinute(benchmark::State& state) {
  for (auto _ : state) {
    const simtest::MinuteResult result = simtest::RunSimulatedMinute();
    benchmark::DoNotOptimize(result.digest);
    state.counters["passes"] = static_cast<double>(result.passes);
  }
}
BENCHMARK(BM_SimulatedMinute)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
