// Imperfect sensing of the other satellite, an option of the game (every part off by default;
// with all of them off the game is exactly the one without sensing).
//
// Each side senses the other once at the start of every episode and once after every step's
// coast, from the true relative state in its own rotating LVLH frame (rho km, rho_dot km/s,
// Curtis section 7.2). A sensing makes one Sighting:
//
//  noise   The range R = |rho|, the azimuth az = atan2(rho_y, rho_x) (from the radial axis toward
//          along-track), the elevation el = asin(rho_z / R) (toward the orbit normal) and the
//          range rate R_dot = u . rho_dot (u = rho / R, the line of sight) each get an independent
//          Gaussian error. The sensed position is R' u' with u' the unit vector of (az', el')
//          (a negative R' is taken as 0). The sensed velocity is R_dot' along u' plus the true
//          relative velocity's part across u': the transverse velocity is left exact (a range and
//          angles sensor gets it only from the drift of the line of sight, which is not modelled).
//          Coincident satellites (R = 0) have the radial axis as their line of sight.
//  delay   A side's learnable observation shows its sighting of delay_steps steps ago; an
//          episode's first sighting stands for the steps before it (the ring is filled with it).
//  range   Beyond max_range_km (the true range at the sighting) the other is not seen: the
//          observation's entries of the other satellite (its relative position and velocity, and
//          in "tracking" its last burn) are 0, and one value "seen" (1 or 0) ends every learnable
//          row, so the row is one value longer than its kind's layout (learnable.h) whenever a
//          cut-off is set (0 or +inf: no cut-off, no extra value).
//  budget  hide_other_budget: the other's budget left is shown as its budget at the episode's
//          start (all it may hold) instead of what it holds now ("scaled" and "tracking" element
//          7; the scripted policies' view likewise).
//
// The other's last burn ("tracking" elements 13-15) is part of the sighting: delayed and cut off
// with it, turned into the observer's LVLH axes at the sighting, exact otherwise. The agent's own
// state, budget, burn, the clock and the Sun angle are always exact, and so is the raw observation:
// sensing degrades the learnable observation and the scripted policies' view only.
//
// A scripted side sees the sighting its delay shows, put back around its own state now
// (RV_LVLH2J2000 of its current orbit and the sighted relative state). Out of range it keeps the
// last relative state it sensed; an episode whose first sighting is out of range starts from that
// sighting anyway (the hand-over at the start: the side is told where the other is).
//
// Noise stream: each environment has its own SplitMix64 word, seeded from its random seed and a
// salt of its own, so it shares nothing with the episode engine or the scripted policies' streams.
// A sensing with noise on draws 4 normals per side (blue's then red's: range, azimuth, elevation,
// range rate; a ziggurat), out of range too, so that how far the stream moves does not depend on
// the geometry. Without noise the stream never moves. The stream and the ring are the
// environment's state beside its step state (SensingState), saved and restored with it.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "astro/types.h"

namespace ryn {

class Veltrane;

/// The longest delay, steps.
inline constexpr int kSensingDelayMax = 16;
/// Sightings a delay can show per side: ages 0 .. kSensingDelayMax.
inline constexpr int kSensingAges = kSensingDelayMax + 1;
/// Sightings kept per side at most: one more than a delay can show, so that the slot a step
/// writes is never one that the state before the step may show (undoing a step needs only the
/// stream word and the ring's head, SensingMark).
inline constexpr int kSensingRing = kSensingAges + 1;

/// The sensing of a game. The sigmas are those of a proximity radar or lidar at the game's ranges
/// of a few to tens of km: 50 m in range, 1 mrad in angle (10 m across the line of sight at
/// 10 km) and 0.5 m/s in range rate (a twentieth of one full per-step burn of the default game).
struct SensingOptions {
    bool noise = false;                   // Gaussian errors on range, angles and range rate
    double range_sigma_km = 0.05;         // km, 1 sigma
    double angle_sigma_rad = 1e-3;        // rad, 1 sigma, on azimuth and on elevation
    double range_rate_sigma_kms = 5e-4;   // km/s (0.5 m/s), 1 sigma
    int delay_steps = 0;                  // 0 .. kSensingDelayMax
    double max_range_km = 0.0;            // km; 0 or +inf: unlimited
    bool hide_other_budget = false;

    /// Whether a cut-off range is set (and rows carry the "seen" value).
    bool cutoff() const noexcept {
        return max_range_km > 0.0 && max_range_km < std::numeric_limits<double>::infinity();
    }
    /// Whether any part is on; when none is, sensing takes no part in the game.
    bool active() const noexcept { return noise || delay_steps != 0 || cutoff() || hide_other_budget; }
    /// std::invalid_argument unless the sigmas are finite and >= 0, the delay is within
    /// [0, kSensingDelayMax] and the range is >= 0 or +inf.
    void validate() const;

    bool operator==(const SensingOptions&) const = default;
};

/// The other satellite as one side sensed it once.
struct Sighting {
    Vec3 rho = Vec3::Zero();      // km, the other's sensed position in the observer's LVLH axes
    Vec3 rho_dot = Vec3::Zero();  // km/s, its sensed velocity in the observer's rotating LVLH frame
    Vec3 burn = Vec3::Zero();     // km/s, the other's last burn in the observer's LVLH axes (0 unseen)
    bool seen = true;             // within the sensing range
};

/// Range, angles and range rate of a relative state (the quantities the noise is put on).
struct LineOfSight {
    double range_km = 0.0;
    double azimuth_rad = 0.0;     // in (-pi, pi], from radial toward along-track
    double elevation_rad = 0.0;   // in [-pi/2, pi/2], toward the orbit normal
    double range_rate_kms = 0.0;  // d|rho|/dt
};

/// rho (km) and rho_dot (km/s, rotating LVLH) as range, angles and range rate.
LineOfSight lineOfSightOf(const Vec3& rho, const Vec3& rho_dot) noexcept;

/// The SplitMix64 word that starts the noise stream of the environment seeded with `seed`.
std::uint64_t sensingStreamSeed(std::int32_t seed) noexcept;
/// Two independent standard normal draws (a 128-layer ziggurat on each half of one SplitMix64
/// output; about 1 word in 80 takes further outputs).
std::array<double, 2> normalPair(std::uint64_t& rng) noexcept;

/// One noisy sensing of the true relative state (rho km, rho_dot km/s, rotating LVLH) with the
/// sigmas of `options` (its noise flag is not read): 4 normals from `rng`. The errors are added to
/// lineOfSightOf's range, angles and range rate; the angles are carried as their sines and cosines
/// (angle-sum formulas), which is the same model without forming them.
void sensedRelative(const Vec3& rho, const Vec3& rho_dot, const SensingOptions& options, std::uint64_t& rng,
                    Vec3& rho_out, Vec3& rho_dot_out) noexcept;

/// What undoing a step needs (see kSensingRing).
struct SensingMark {
    std::uint64_t rng = 0;
    std::uint8_t head = 0;
};

/// Values per sighting in writeSightings' rows: rho (3, km), rho_dot (3, km/s), burn (3, km/s),
/// seen (1.0 or 0.0).
inline constexpr int kSightingValues = 10;

/// One environment's sensing: its noise stream and both sides' recent sightings.
struct SensingState {
    std::uint64_t rng = 0;  // SplitMix64 word of the noise stream
    std::uint8_t head = 0;  // ring slot of the newest sightings
    /// [slot][observer 0 blue, 1 red], a step's two sightings side by side: the delay + 2 slots
    /// (begin), at most kSensingRing. Sized once, so that stepping and resetting never allocate,
    /// and no larger than the delay needs, so that a batch's sightings stay close together.
    std::vector<std::array<Sighting, 2>> ring;

    /// A state whose stream starts from the seed's word; begin() makes its ring.
    static SensingState seeded(std::int32_t seed) noexcept;

    /// Both sides sense the environment's current state, the first sighting of an episode, which
    /// fills the ring. Call after every reset or injection of the environment. Allocates the
    /// ring when its size changes (the first call), never after.
    void begin(const Veltrane& env, const SensingOptions& options);
    /// Both sides sense the environment's current state, after a step (after begin()).
    void advance(const Veltrane& env, const SensingOptions& options) noexcept;
    /// The sighting of `observer` (0 blue, 1 red) made `age` sensings ago (age < ring.size() - 1,
    /// which covers the delay begin() was given).
    const Sighting& at(int observer, int age) const noexcept {
        const int length = static_cast<int>(ring.size());
        const int slot = head >= age ? head - age : head + length - age;
        return ring[static_cast<std::size_t>(slot)][static_cast<std::size_t>(observer)];
    }

    SensingMark mark() const noexcept { return {rng, head}; }
    /// Undoes the sensings made since `m` was taken, when at most one was (a step's).
    void rollback(const SensingMark& m) noexcept {
        rng = m.rng;
        head = m.head;
    }

    /// Both sides' sightings of every age a delay can show, newest first: (2, kSensingAges,
    /// kSightingValues) values (ages beyond those kept repeat the oldest kept). After begin().
    void writeSightings(double* out) const noexcept;
    /// The state of stream word `rng` and the sightings `rows` as writeSightings lays them out
    /// (a ring of kSensingRing slots, so any delay may follow); std::invalid_argument for a
    /// "seen" value other than 1.0 or 0.0.
    static SensingState fromSightings(std::uint64_t rng, const double* rows);

    /// Equal streams and equal sightings of every age both keep (wherever the rings' heads
    /// stand).
    bool operator==(const SensingState& other) const noexcept;
};

}  // namespace ryn
