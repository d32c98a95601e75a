// Observations made for learning; layouts and scales in learnable.h.
#include "env/learnable.h"

#include <array>
#include <cmath>
#include <limits>

#include "astro/lvlh.h"

namespace ryn {

namespace {

/// The interval one value is clipped to.
struct Range {
    double low;
    double high;
};

constexpr Range kRelativeMotion{-kLearnClip, kLearnClip};  // scaled position and velocity
constexpr Range kFraction{0.0, 1.0};
constexpr Range kScaledQuantity{0.0, kLearnClip};          // scaled budgets, caps, distance, time

// Each value's interval, in the layouts of learnable.h: the writers clip to these and
// observationBounds reports them.
constexpr std::array<Range, kRelativeObsSize> kRelativeRanges{{
    kRelativeMotion, kRelativeMotion, kRelativeMotion, kRelativeMotion, kRelativeMotion, kRelativeMotion,
    kFraction,  // budget left
    kFraction,  // time left
    kFraction,  // Sun angle / pi
}};
constexpr std::array<Range, kScaledObsSize> kScaledRanges{{
    kRelativeMotion, kRelativeMotion, kRelativeMotion, kRelativeMotion, kRelativeMotion, kRelativeMotion,
    kScaledQuantity, kScaledQuantity,  // own and other budget left
    kScaledQuantity, kScaledQuantity,  // own and other per-step cap
    kScaledQuantity,                   // capture distance
    kScaledQuantity,                   // time left
    kFraction,                         // Sun angle / pi
}};
constexpr std::array<Range, kTrackingObsSize> kTrackingRanges{{
    kRelativeMotion, kRelativeMotion, kRelativeMotion, kRelativeMotion, kRelativeMotion, kRelativeMotion,
    kScaledQuantity, kScaledQuantity, kScaledQuantity, kScaledQuantity, kScaledQuantity, kScaledQuantity,
    kFraction,
    kRelativeMotion, kRelativeMotion, kRelativeMotion,  // the other's last burn
    kRelativeMotion, kRelativeMotion, kRelativeMotion,  // own last burn
}};
constexpr int kRawSunAngle = 9;  // element of the raw observation, rad in [0, pi]

/// x clipped to r, with NaN as 0 (infinities clip like any value).
float bounded(double x, const Range& r) noexcept {
    if (std::isnan(x)) {
        x = 0.0;
    }
    return static_cast<float>(x < r.low ? r.low : (r.high < x ? r.high : x));
}

/// Elements 0-5 of every layout: a relative position (km) and velocity (km/s) in the agent's
/// rotating LVLH frame, scaled and clipped.
void writeRelativeMotion(const Vec3& rho, const Vec3& rho_dot, float* out) noexcept {
    for (int c = 0; c < 3; ++c) {
        out[c] = bounded(rho[c] / kLearnPosScale, kRelativeRanges[static_cast<std::size_t>(c)]);
        out[3 + c] = bounded(rho_dot[c] / kLearnVelScale, kRelativeRanges[static_cast<std::size_t>(3 + c)]);
    }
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
    writeRelativeMotion(rho, rho_dot, out);
}

/// "relative" elements 6-8 of agent k.
void writeRelativeGame(const Veltrane& env, int k, double sun_angle, float* out) noexcept {
    const double time_left = (env.terminalTime() - env.getCurrentTime()) / env.terminalTime();
    out[6] = bounded(env.satStates()[static_cast<std::size_t>(k)].dv_remain / env.dvInit(k), kRelativeRanges[6]);
    out[7] = bounded(time_left, kRelativeRanges[7]);
    out[8] = bounded(sun_angle / PI, kRelativeRanges[8]);
}

/// "scaled" elements 6-12 of agent k, with the other's budget left as given (km/s).
void writeScaledGame(const Veltrane& env, int k, double other_budget, double sun_angle, float* out) noexcept {
    const double time_left = env.terminalTime() - env.getCurrentTime();  // s
    const int other = 1 - k;
    out[6] = bounded(env.satStates()[static_cast<std::size_t>(k)].dv_remain / kLearnDvScale, kScaledRanges[6]);
    out[7] = bounded(other_budget / kLearnDvScale, kScaledRanges[7]);
    out[8] = bounded(env.dvMaxPerStep(k) / kLearnCapScale, kScaledRanges[8]);
    out[9] = bounded(env.dvMaxPerStep(other) / kLearnCapScale, kScaledRanges[9]);
    out[10] = bounded(env.captureDistance() / kLearnPosScale, kScaledRanges[10]);
    out[11] = bounded(time_left / kLearnTimeScale, kScaledRanges[11]);
    out[12] = bounded(sun_angle / PI, kScaledRanges[12]);
}

/// "tracking" elements 13-18: the other's last burn as given (km/s, agent k's LVLH axes now) and
/// agent k's own.
void writeBurns(const Veltrane& env, int k, const Vec3& other_burn, float* out) noexcept {
    const Vec3& own_burn = env.appliedDv()[static_cast<std::size_t>(k)];  // km/s, own LVLH at the step's start
    for (int c = 0; c < 3; ++c) {
        const auto at = static_cast<std::size_t>(kScaledObsSize + c);
        out[at] = bounded(other_burn[c] / kLearnCapScale, kTrackingRanges[at]);
        out[at + 3] = bounded(own_burn[c] / kLearnCapScale, kTrackingRanges[at + 3]);
    }
}

}  // namespace

int observationSize(ObservationKind kind) noexcept {
    switch (kind) {
        case ObservationKind::Relative: return kRelativeObsSize;
        case ObservationKind::Scaled: return kScaledObsSize;
        case ObservationKind::Tracking: return kTrackingObsSize;
        case ObservationKind::Raw: break;
    }
    return Veltrane::obs_size;
}

void observationBounds(ObservationKind kind, double* low, double* high) noexcept {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const auto copy = [&](const auto& ranges) {
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            low[i] = ranges[i].low;
            high[i] = ranges[i].high;
        }
    };
    switch (kind) {
        case ObservationKind::Relative:
            copy(kRelativeRanges);
            return;
        case ObservationKind::Scaled:
            copy(kScaledRanges);
            return;
        case ObservationKind::Tracking:
            copy(kTrackingRanges);
            return;
        case ObservationKind::Raw:
            break;
    }
    for (int i = 0; i < Veltrane::obs_size; ++i) {
        low[i] = i == kRawSunAngle ? 0.0 : -inf;
        high[i] = i == kRawSunAngle ? PI : inf;
    }
}

void writeRelativeObservations(const Veltrane& env, const double* sun_angles, float* blue_out, float* red_out) noexcept {
    for (int k = 0; k < Veltrane::num_agents; ++k) {
        float* out = k == 0 ? blue_out : red_out;
        writeRelativeState(env, k, out);
        writeRelativeGame(env, k, sun_angles[k], out);
    }
}

void writeScaledObservations(const Veltrane& env, const double* sun_angles, float* blue_out, float* red_out) noexcept {
    for (int k = 0; k < Veltrane::num_agents; ++k) {
        float* out = k == 0 ? blue_out : red_out;
        writeRelativeState(env, k, out);
        writeScaledGame(env, k, env.satStates()[static_cast<std::size_t>(1 - k)].dv_remain, sun_angles[k], out);
    }
}

void writeTrackingObservations(const Veltrane& env, const double* sun_angles, float* blue_out, float* red_out) noexcept {
    writeScaledObservations(env, sun_angles, blue_out, red_out);
    const auto& sats = env.satStates();
    const AgentBurns& burns = env.appliedDv();  // km/s, each in its own LVLH axes at the step's start
    for (int k = 0; k < Veltrane::num_agents; ++k) {
        const auto own = static_cast<std::size_t>(k);
        const auto other = static_cast<std::size_t>(1 - k);
        Mat3 other_to_j2000;  // the other's LVLH axes now -> J2000
        Mat3 j2000_to_own;    // J2000 -> this agent's LVLH axes now
        DCM_LVLH_to_J2000(sats[other].r_j2000, sats[other].v_j2000, other_to_j2000);
        DCM_J2000_to_LVLH(sats[own].r_j2000, sats[own].v_j2000, j2000_to_own);
        writeBurns(env, k, j2000_to_own * (other_to_j2000 * burns[other]), k == 0 ? blue_out : red_out);
    }
}

int learnableSize(ObservationKind kind, bool seen_value) noexcept {
    if (kind == ObservationKind::Raw) {
        return 0;
    }
    return observationSize(kind) + (seen_value ? 1 : 0);
}

void learnableBounds(ObservationKind kind, bool seen_value, double* low, double* high) noexcept {
    if (kind == ObservationKind::Raw) {
        return;
    }
    observationBounds(kind, low, high);
    if (seen_value) {
        const auto at = static_cast<std::size_t>(observationSize(kind));
        low[at] = kFraction.low;
        high[at] = kFraction.high;
    }
}

void writeSensedObservations(ObservationKind kind, const Veltrane& env, const double* sun_angles,
                             const std::array<const Sighting*, 2>& sighted, const double* other_budget,
                             bool seen_value, float* blue_out, float* red_out) noexcept {
    if (kind == ObservationKind::Raw) {
        return;
    }
    const Vec3 zero = Vec3::Zero();
    for (int k = 0; k < Veltrane::num_agents; ++k) {
        float* out = k == 0 ? blue_out : red_out;
        const Sighting& other = *sighted[static_cast<std::size_t>(k)];
        writeRelativeMotion(other.seen ? other.rho : zero, other.seen ? other.rho_dot : zero, out);
        if (kind == ObservationKind::Relative) {
            writeRelativeGame(env, k, sun_angles[k], out);
        } else {
            writeScaledGame(env, k, other_budget[k], sun_angles[k], out);
            if (kind == ObservationKind::Tracking) {
                writeBurns(env, k, other.seen ? other.burn : zero, out);
            }
        }
        if (seen_value) {
            out[observationSize(kind)] = other.seen ? 1.0f : 0.0f;
        }
    }
}

}  // namespace ryn
