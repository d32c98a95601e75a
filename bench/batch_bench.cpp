// Batched stepping: cost per environment-step of VeltraneBatch::step at several batch sizes
// and thread counts, beside the same work done by a plain loop over standalone environments
// (compare with BM_FacadeStep of env_bench, the single-environment step).
//
// Items are environment-steps, so items_per_second is the batch's throughput and the time
// per item is 1 / items_per_second. Real time is measured, since the workers' CPU time is not
// the caller's.
#include <cstddef>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "env/batch.h"
#include "env/veltrane.h"
#include "settings/ryn_settings.h"

namespace {

using ryn::Vec3;

/// Small requests as in the single-environment benchmark: episodes run to the time limit
/// (360 steps) and end there, so the amortised autoresets are part of the figure.
std::vector<double> smallActions(std::size_t n) {
    std::vector<double> a(6 * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        a[6 * i + 1] = 1e-4;  // blue, along-track
        a[6 * i + 3] = 1e-4;  // red, radial
    }
    return a;
}

/// Resets environment i at pre-step i mod 361, so that the clocks of neighbouring environments
/// differ, as they come to after captures at random times.
void desynchronise(ryn::VeltraneBatch& batch, const std::vector<double>& actions, const ryn::BatchStepOutputs& out) {
    const std::size_t n = batch.numEnvs();
    std::unique_ptr<bool[]> mask(new bool[n]);
    for (std::size_t k = 0; k < 361; ++k) {
        for (std::size_t i = 0; i < n; ++i) {
            mask[i] = i % 361 == k;
        }
        batch.reset(mask.get(), ryn::StepColumns{});
        batch.step(actions.data(), out);
    }
}

void BM_BatchStep(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const bool desynchronised = state.range(2) != 0;
    ryn::BatchOptions options;
    options.num_envs = n;
    options.num_threads = static_cast<int>(state.range(1));
    options.autoreset = ryn::AutoresetMode::NextStep;
    ryn::RYNSettings settings;
    ryn::VeltraneBatch batch(settings, options);

    const std::vector<double> actions = smallActions(n);
    std::vector<double> obs(n * 24), rewards(n * 2), dv_remain(n * 2), sim_time(n);
    std::unique_ptr<bool[]> terminal(new bool[n]), truncated(new bool[n]), captured(new bool[n]);
    ryn::BatchStepOutputs out;
    out.now.obs = obs.data();
    out.now.rewards = rewards.data();
    out.now.terminal = terminal.get();
    out.now.truncated = truncated.get();
    out.now.dv_remain = dv_remain.data();
    out.now.sim_time = sim_time.data();
    out.now.captured = captured.get();
    if (desynchronised) {
        desynchronise(batch, actions, out);
    }

    for (auto _ : state) {
        batch.step(actions.data(), out);
        benchmark::DoNotOptimize(obs.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
    state.counters["threads"] = static_cast<double>(batch.numThreads());
}
// desync 0: every clock in step (episodes start together and run to the time limit);
// desync 1: neighbouring clocks differ.
BENCHMARK(BM_BatchStep)
    ->ArgNames({"envs", "threads", "desync"})
    ->Args({256, 1, 0})
    ->Args({256, 2, 0})
    ->Args({4096, 1, 0})
    ->Args({4096, 2, 0})
    ->Args({4096, 1, 1})
    ->Args({4096, 2, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

/// The same per-environment work as a hand-written loop over standalone environments on one
/// thread (act, observations, rewards; reset at the time limit): the floor that the batch's
/// one-thread figure is measured against. envs:1 is the single-environment step with its state
/// always in cache.
void BM_StandaloneLoop(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<std::unique_ptr<ryn::RYNSettings>> settings;
    std::vector<std::unique_ptr<ryn::Veltrane>> envs;
    for (std::size_t i = 0; i < n; ++i) {
        settings.push_back(std::make_unique<ryn::RYNSettings>());
        settings.back()->setInt("random_seed", 42 + static_cast<int>(i));
        envs.push_back(std::make_unique<ryn::Veltrane>(*settings.back()));
    }
    const std::vector<Vec3> actions{Vec3(0.0, 1e-4, 0.0), Vec3(1e-4, 0.0, 0.0)};
    std::vector<Eigen::VectorXd> obs;
    std::vector<double> rewards;
    std::vector<double> sink(n * 24);
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; ++i) {
            ryn::Veltrane& env = *envs[i];
            if (env.isTerminal() || env.isTruncated()) {
                env.reset();
            }
            env.act(actions);
            env.getObservations(obs);
            env.getRewards(actions, rewards);
            sink[24 * i] = obs[0][0] + rewards[1];
        }
        benchmark::DoNotOptimize(sink.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_StandaloneLoop)->ArgNames({"envs"})->Arg(1)->Arg(256)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
