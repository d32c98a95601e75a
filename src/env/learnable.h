// Observations made for learning: the other satellite in the agent's own rotating LVLH frame and
// the game's quantities, each scaled to order 1 and clipped, so every value is finite and inside
// a fixed box for every state the environment accepts.
//
// "relative", 9 float32 values per agent:
//   0-2  the other satellite's position in the agent's LVLH axes / kLearnPosScale, clipped to
//        [-kLearnClip, kLearnClip] (radial, along-track, orbit normal)
//   3-5  its velocity relative to the agent in the agent's rotating LVLH frame (the frame's
//        rotation removed, Curtis section 7.2) / kLearnVelScale, clipped likewise
//   6    the agent's budget left as a fraction of its initial budget, clipped to [0, 1]
//   7    the fraction of the episode's time left, clipped to [0, 1]
//   8    the angle between the agent's local vertical and the Sun direction / pi, in [0, 1]
//
// "scaled", 13 float32 values per agent: the game's scales as well, so that a policy trained
// with one set of settings sees what changed in another:
//   0-5  as "relative"
//   6    own budget left / kLearnDvScale, clipped to [0, kLearnClip]
//   7    the other agent's budget left / kLearnDvScale, clipped likewise
//   8    own per-step cap / kLearnCapScale, clipped to [0, kLearnClip]
//   9    the other agent's per-step cap / kLearnCapScale, clipped likewise
//   10   the capture distance / kLearnPosScale, clipped to [0, kLearnClip]
//   11   the time left / kLearnTimeScale, clipped to [0, kLearnClip]
//   12   the Sun angle / pi, in [0, 1]
//
// "tracking", 19 float32 values per agent: "scaled", then what the last step's burns were, which
// one step's states do not show (what the other side keeps doing is learnt from them):
//   0-12 as "scaled"
//   13-15 the other agent's last applied burn, in this agent's LVLH axes now / kLearnCapScale,
//        clipped to [-kLearnClip, kLearnClip] (turned into J2000 by the other's frame now, which
//        differs from its frame at the burn by the one step's turn, n dt: 7e-3 rad in GEO)
//   16-18 this agent's own last applied burn, in its LVLH axes at the step's start / kLearnCapScale,
//        clipped likewise
// Both are zero for a fresh episode.
//
// Degenerate states (a zero or purely radial velocity has no orbit normal; |r| near 1e154
// overflows the frame): every value that comes out NaN is written as 0, and infinities are
// clipped like any other value.
//
// Under imperfect sensing (sensing.h) the other satellite's entries (0-5, and 13-15 of
// "tracking") come from the agent's sighting instead of the true state, the other's budget
// (element 7 of "scaled" and "tracking") may be hidden, and with a sensing cut-off range one more
// value, "seen" (1 or 0, the other's entries being 0 when it is 0), ends every row.
#pragma once

#include <array>
#include <cstdint>

#include "astro/types.h"
#include "env/sensing.h"
#include "env/veltrane.h"

namespace ryn {

/// The observations an environment offers per agent.
enum class ObservationKind : std::uint8_t {
    Raw,       // the 12 float64 values of Veltrane::writeObservations
    Relative,  // 9 float32 values, above
    Scaled,    // 13 float32 values, above
    Tracking,  // 19 float32 values, above
};

inline constexpr int kRelativeObsSize = 9;
inline constexpr int kScaledObsSize = 13;
inline constexpr int kTrackingObsSize = 19;
inline constexpr double kLearnPosScale = 10.0;    // km
inline constexpr double kLearnVelScale = 0.01;    // km/s, one full per-step burn of the default game
inline constexpr double kLearnDvScale = 0.1;      // km/s, half the default budget
inline constexpr double kLearnCapScale = 0.01;    // km/s, the default per-step cap
inline constexpr double kLearnTimeScale = 3600.0; // s, the default time limit
inline constexpr double kLearnClip = 10.0;

/// Values per agent of an observation: raw 12, relative 9, scaled 13.
int observationSize(ObservationKind kind) noexcept;
/// The bounds of each value of one agent's observation, observationSize(kind) entries each in
/// the observation's units: raw +-inf except the Sun angle (element 9) in [0, pi] rad (elements
/// 10 and 11, always zero, are left unbounded); relative and scaled as laid out above, the
/// bounds that their writers clip to.
void observationBounds(ObservationKind kind, double* low, double* high) noexcept;

/// Both agents' "relative" observations from the environment's state and both agents' Sun phase
/// angles (rad, blue's then red's: element 9 of their raw observations).
void writeRelativeObservations(const Veltrane& env, const double* sun_angles, float* blue_out, float* red_out) noexcept;
/// Both agents' "scaled" observations, likewise.
void writeScaledObservations(const Veltrane& env, const double* sun_angles, float* blue_out, float* red_out) noexcept;
/// Both agents' "tracking" observations, likewise.
void writeTrackingObservations(const Veltrane& env, const double* sun_angles, float* blue_out, float* red_out) noexcept;

/// Values per agent of a learnable observation of `kind` (0 for Raw), with one more for the
/// "seen" value when `seen_value`.
int learnableSize(ObservationKind kind, bool seen_value) noexcept;
/// observationBounds of a learnable kind, then [0, 1] for the "seen" value when `seen_value`:
/// learnableSize(kind, seen_value) entries each.
void learnableBounds(ObservationKind kind, bool seen_value, double* low, double* high) noexcept;
/// Both agents' learnable observations of `kind` with the other satellite as sighted[k] shows it
/// to agent k (its relative state, and in "tracking" its last burn; all 0 when not seen) and its
/// budget left as other_budget[k] (km/s), every other value from the environment as the writers
/// above write it; when `seen_value`, one more value ends each row: 1 when sighted[k].seen, else
/// 0. Writes nothing for Raw.
void writeSensedObservations(ObservationKind kind, const Veltrane& env, const double* sun_angles,
                             const std::array<const Sighting*, 2>& sighted, const double* other_budget,
                             bool seen_value, float* blue_out, float* red_out) noexcept;

}  // namespace ryn
