// Cost of one coast of the environment's 10 s step under each force model: Kepler's solution
// (rv_from_r0v0, two-body) against the integrated point mass plus J2 (rv_from_r0v0_j2, one
// 12-stage substep), at LEO and GEO; and a whole environment step (both satellites' burns and
// coasts, the capture and fuel checks) under each model.
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "astro/j2.h"
#include "astro/propagation.h"
#include "env/veltrane.h"
#include "settings/ryn_settings.h"

namespace {

using ryn::Vec3;

// ISS-like LEO state (6778 km, 51.6 deg) and the default scenario's GEO chief.
Vec3 leo_r() { return Vec3(2159.4710502775797, 4969.0245700834166, 4067.1280677257005); }
Vec3 leo_v() { return Vec3(-6.6214405023505174, -0.28529089445332878, 3.8653656831698675); }
Vec3 geo_r() { return Vec3(42164.0, 0.0, 0.0); }
Vec3 geo_v() { return Vec3(0.0, std::sqrt(ryn::MU_EARTH / 42164.0), 0.0); }

using Propagator = void (*)(const Vec3&, const Vec3&, double, Vec3&, Vec3&);

void BM_Coast10s(benchmark::State& state, Propagator propagate, Vec3 r0, Vec3 v0) {
  Vec3 r, v;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r0);
    benchmark::DoNotOptimize(v0);
    propagate(r0, v0, 10.0, r, v);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK_CAPTURE(BM_Coast10s, leo_two_body, &ryn::rv_from_r0v0, leo_r(), leo_v());
BENCHMARK_CAPTURE(BM_Coast10s, leo_j2, &ryn::rv_from_r0v0_j2, leo_r(), leo_v());
BENCHMARK_CAPTURE(BM_Coast10s, geo_two_body, &ryn::rv_from_r0v0, geo_r(), geo_v());
BENCHMARK_CAPTURE(BM_Coast10s, geo_j2, &ryn::rv_from_r0v0_j2, geo_r(), geo_v());

// One Veltrane::act of the default (GEO) scenario with small burns, under the given model.
void BM_EnvironmentStep(benchmark::State& state, ryn::Dynamics dynamics) {
  ryn::RYNSettings settings;
  settings.setFloat("terminal_time", 1e9f);
  ryn::Veltrane env(settings);
  env.setDynamics(dynamics);
  const std::vector<Vec3> actions{Vec3(0.0, 1e-4, 0.0), Vec3(1e-4, 0.0, 0.0)};
  int steps = 0;
  for (auto _ : state) {
    if (++steps == 300) {  // stay away from capture and fuel-out: restart now and then
      state.PauseTiming();
      env.reset();
      steps = 0;
      state.ResumeTiming();
    }
    env.act(actions);
    benchmark::DoNotOptimize(env.satStates().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_EnvironmentStep, two_body, ryn::Dynamics::TwoBody);
BENCHMARK_CAPTURE(BM_EnvironmentStep, j2, ryn::Dynamics::J2);

}  // namespace
