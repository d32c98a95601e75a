// Shared helpers of the environment tests: chosen satellite records and settings.
#pragma once

#include <cmath>
#include <string>

#include "astro/elements.h"
#include "astro/types.h"
#include "env/sat_state.h"
#include "env/veltrane.h"
#include "settings/ryn_settings.h"

namespace ryn::test {

inline constexpr double GEO_RADIUS_KM = 42164.0;
/// Default budget: the double of the 32-bit float 0.2.
inline constexpr double DEFAULT_BUDGET_KMS = 0.20000000298023224;
/// Default per-step cap: the double of the 32-bit float 0.01.
inline constexpr double DEFAULT_CAP_KMS = 0.009999999776482582;

/// Circular speed sqrt(mu / r), km/s.
inline double circularSpeed(double radius_km) {
    return std::sqrt(MU_EARTH / radius_km);
}

inline SatState makeState(const Vec3& r_km, const Vec3& v_kms, double dv_remain_kms = DEFAULT_BUDGET_KMS,
                          bool alive = true) {
    SatState s;
    s.r_j2000 = r_km;
    s.v_j2000 = v_kms;
    s.dv_remain = dv_remain_kms;
    s.is_alive = alive;
    return s;
}

/// Record on the orbit with the given elements (a km, e, i, RAAN, argp, true anomaly; rad).
inline SatState stateFromElements(double a_km, double e, double incl, double raan, double argp,
                                  double nu, double dv_remain_kms = DEFAULT_BUDGET_KMS) {
    Vec6 el;
    el << a_km, e, incl, raan, argp, nu;
    SatState s;
    coe2rv(el, s.r_j2000, s.v_j2000);
    s.dv_remain = dv_remain_kms;
    s.is_alive = true;
    return s;
}

/// Prograde circular equatorial record at (x_km, y_km, 0) moving along +y at GEO speed.
inline SatState geoState(double x_km = GEO_RADIUS_KM, double y_km = 0.0,
                         double dv_remain_kms = DEFAULT_BUDGET_KMS, bool alive = true) {
    return makeState(Vec3(x_km, y_km, 0.0), Vec3(0.0, circularSpeed(GEO_RADIUS_KM), 0.0),
                     dv_remain_kms, alive);
}

inline SatStateMap bothStates(const SatState& blue, const SatState& red) {
    return SatStateMap{{"blue_sat", blue}, {"red_sat", red}};
}

inline bool sameRecord(const SatState& a, const SatState& b) {
    return a.r_j2000 == b.r_j2000 && a.v_j2000 == b.v_j2000 && a.dv_remain == b.dv_remain &&
           a.is_alive == b.is_alive;
}

/// |r_blue - r_red| in km, summed in component order as the capture rule states it.
inline double separationKm(const Veltrane& env) {
    const Vec3 d = env.satStates()[0].r_j2000 - env.satStates()[1].r_j2000;
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

}  // namespace ryn::test
