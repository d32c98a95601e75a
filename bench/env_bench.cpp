// Per-step cost of the environment through the library facade: one act, the observations
// and the rewards, as a training loop calls them; and the cost of an episode reset.
#include <vector>

#include <benchmark/benchmark.h>

#include "interface/ryn_interface.h"

namespace {

using ryn::Vec3;

void BM_FacadeStep(benchmark::State& state) {
    ryn::RYNInterface iface;
    iface.setFloat("terminal_time", 1e9f);
    iface.init();
    const std::vector<Vec3> actions{Vec3(0.0, 1e-4, 0.0), Vec3(1e-4, 0.0, 0.0)};
    std::vector<Eigen::VectorXd> obs;
    std::vector<double> rewards;
    int steps = 0;
    for (auto _ : state) {
        if (++steps == 300) {  // stay away from capture and fuel-out: restart now and then
            state.PauseTiming();
            iface.reset();
            steps = 0;
            state.ResumeTiming();
        }
        iface.act(actions);
        iface.getObservations(obs);
        iface.getRewards(actions, rewards);
        benchmark::DoNotOptimize(obs.data());
        benchmark::DoNotOptimize(rewards.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FacadeStep);

void BM_Reset(benchmark::State& state) {
    ryn::RYNInterface iface;
    iface.init();
    for (auto _ : state) {
        iface.reset();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Reset);

}  // namespace
