// Per-call cost of the astrodynamics functions on the hot paths of an environment step:
// propagation over one 10 s step, element conversions and the solar position.
#include <benchmark/benchmark.h>

#include <cmath>

#include "astro/elements.h"
#include "astro/propagation.h"
#include "astro/time_sun.h"

namespace {

using ryn::Vec3;
using ryn::Vec6;

// Chief of the default scenario: circular equatorial orbit of 42164 km, plus an inclined
// eccentric orbit for contrast.
Vec3 geo_r() { return Vec3(42164.0, 0.0, 0.0); }
Vec3 geo_v() { return Vec3(0.0, std::sqrt(ryn::MU_EARTH / 42164.0), 0.0); }
Vec3 leo_r() { return Vec3(-6045.0, -3490.0, 2500.0); }
Vec3 leo_v() { return Vec3(-3.457, 6.618, 2.533); }

void BM_rv_from_r0v0(benchmark::State& state, Vec3 r0, Vec3 v0, double dt) {
  Vec3 r, v;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r0);
    benchmark::DoNotOptimize(v0);
    ryn::rv_from_r0v0(r0, v0, dt, r, v);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK_CAPTURE(BM_rv_from_r0v0, geo_10s, geo_r(), geo_v(), 10.0);
BENCHMARK_CAPTURE(BM_rv_from_r0v0, leo_eccentric_1h, leo_r(), leo_v(), 3600.0);

void BM_coe2rv(benchmark::State& state) {
  Vec6 el;
  el << 8788.0, 0.1712, 2.6747, 4.4557, 0.3503, 0.4965;
  Vec3 r, v;
  for (auto _ : state) {
    benchmark::DoNotOptimize(el);
    ryn::coe2rv(el, r, v);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_coe2rv);

void BM_rv2coe(benchmark::State& state) {
  Vec3 r = leo_r(), v = leo_v();
  Vec6 el;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(v);
    ryn::rv2coe(r, v, el);
    benchmark::DoNotOptimize(el);
  }
}
BENCHMARK(BM_rv2coe);

void BM_solar_position(benchmark::State& state) {
  double jd = 2448908.5;
  Vec3 s;
  for (auto _ : state) {
    benchmark::DoNotOptimize(jd);
    ryn::solar_position(jd, s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_solar_position);

}  // namespace
