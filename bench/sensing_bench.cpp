// The cost of imperfect sensing: a batch step with the learnable observation written, without
// sensing, with noise alone, with every part on (noise, a 3-step delay, a cut-off range, the
// hidden budget), and with sensing on but nothing degraded (a cut-off range too far to matter:
// what the sightings and their ring cost without noise). Items are environment-steps, so compare
// the items_per_second of the rows of one batch size and thread count (the aim: noise costs at
// most a tenth of the rate). On a shared machine, compare the fastest of several interleaved
// repetitions (--benchmark_repetitions=10 --benchmark_enable_random_interleaving=true).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "env/batch.h"
#include "env/sensing.h"
#include "settings/ryn_settings.h"

namespace {

enum Sensing : std::int64_t { kOff = 0, kNoise = 1, kEverything = 2, kUndegraded = 3 };

ryn::SensingOptions sensingOf(std::int64_t mode) {
    ryn::SensingOptions o;
    if (mode == kOff) return o;
    if (mode == kUndegraded) {
        o.max_range_km = 1e9;
        return o;
    }
    o.noise = true;
    if (mode == kEverything) {
        o.delay_steps = 3;
        o.max_range_km = 15.0;
        o.hide_other_budget = true;
    }
    return o;
}

void BM_BatchStepSensing(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    ryn::BatchOptions options;
    options.num_envs = n;
    options.num_threads = static_cast<int>(state.range(1));
    options.observation = ryn::ObservationKind::Tracking;
    options.sensing = sensingOf(state.range(2));
    ryn::RYNSettings settings;
    ryn::VeltraneBatch batch(settings, options);

    // Small requests: episodes run to the time limit and reset there, within the timing.
    std::vector<double> actions(6 * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        actions[6 * i + 1] = 1e-4;  // blue, along-track
        actions[6 * i + 3] = 1e-4;  // red, radial
    }
    const std::size_t width = 2 * static_cast<std::size_t>(batch.learnSize());
    std::vector<float> learn(n * width);
    std::vector<double> rewards(2 * n);
    std::unique_ptr<bool[]> terminal(new bool[n]), truncated(new bool[n]);
    ryn::BatchStepOutputs out;
    out.now.learn = learn.data();
    out.now.rewards = rewards.data();
    out.now.terminal = terminal.get();
    out.now.truncated = truncated.get();

    for (auto _ : state) {
        batch.step(actions.data(), out);
        benchmark::DoNotOptimize(learn.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
    state.counters["threads"] = static_cast<double>(batch.numThreads());
}
// Arguments: environments, threads, sensing (0 off, 1 noise, 2 every part, 3 on but undegraded).
BENCHMARK(BM_BatchStepSensing)
    ->ArgNames({"envs", "threads", "sensing"})
    ->ArgsProduct({{256, 4096}, {1, 2}, {kOff, kNoise, kEverything, kUndegraded}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
