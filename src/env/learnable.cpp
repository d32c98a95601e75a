// Observations made for learning; layouts and scales in learnable.h.
#include "env/learnable.h"

#include <cmath>

#include "astro/lvlh.h"

namespace ryn {

namespace {

/// x clipped to [lo, hi], with NaN as 0 (infinities clip like any value).
float bounded(double x, double lo, double hi) noexcept {
    if (std::isnan(x)) {
        x = 0.0;
    }
    return static_cast<float>(x < lo ? lo : (hi < x ? hi : x));
}

/// The part both layouts share: the other satellite's relative position and velocity in agent
/// k's rotating LVLH frame, scaled and clipped (elements 0-5).
void writeRelativeState(const Veltrane& env, int k, float* out) noexcept {
    const auto& sats = env.satStates();
    const SatState& own = sats[static_cast<std::size_t>(k)];
    const SatState& other = sats[static_cast<std::size_t>(1 - k)];
    Vec3 rho;      // km
    Vec3 rho_dot;  // km/s
    RV_J20002LVLH(own.r_j2000, own.v_j2000, other.r_j2000, other.v_j2000, rho, rho_dot);
    for (int c = 0; c < 3; ++c) {
        out[c] = bounded(rho[c] / kLearnPosScale, -kLearnClip, kLearnClip);
        out[3 + c] = bounded(rho_dot[c] / kLearnVelScale, -kLearnClip, kLearnClip);
    }
}

float sunFraction(double angle) noexcept {
    return bounded(angle / PI, 0.0, 1.0);
}

}  // namespace

void writeRelativeObservations(const Veltrane& env, const double* sun_angles, float* blue_out, float* red_out) noexcept {
    const double time_left = (env.terminalTime() - env.getCurrentTime()) / env.terminalTime();
    for (int k = 0; k < Veltrane::num_agents; ++k) {
        float* out = k == 0 ? blue_out : red_out;
        writeRelativeState(env, k, out);
        out[6] = bounded(env.satStates()[static_cast<std::size_t>(k)].dv_remain / env.dvInit(k), 0.0, 1.0);
        out[7] = bounded(time_left, 0.0, 1.0);
        out[8] = sunFraction(sun_angles[k]);
    }
}

void writeScaledObservations(const Veltrane& env, const double* sun_angles, float* blue_out, float* red_out) noexcept {
    const double time_left = env.terminalTime() - env.getCurrentTime();  // s
    for (int k = 0; k < Veltrane::num_agents; ++k) {
        float* out = k == 0 ? blue_out : red_out;
        const int other = 1 - k;
        writeRelativeState(env, k, out);
        out[6] = bounded(env.satStates()[static_cast<std::size_t>(k)].dv_remain / kLearnDvScale, 0.0, kLearnClip);
        out[7] = bounded(env.satStates()[static_cast<std::size_t>(other)].dv_remain / kLearnDvScale, 0.0, kLearnClip);
        out[8] = bounded(env.dvMaxPerStep(k) / kLearnCapScale, 0.0, kLearnClip);
        out[9] = bounded(env.dvMaxPerStep(other) / kLearnCapScale, 0.0, kLearnClip);
        out[10] = bounded(env.captureDistance() / kLearnPosScale, 0.0, kLearnClip);
        out[11] = bounded(time_left / kLearnTimeScale, 0.0, kLearnClip);
        out[12] = sunFraction(sun_angles[k]);
    }
}

}  // namespace ryn
