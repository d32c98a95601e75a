// Scripted policies for both sides of the game: each maps what an agent sees (both satellites'
// J2000 states, the budgets, the per-step caps and the time left) to one delta-v request in the
// acting satellite's own LVLH axes (x radial out, y along-track, z orbit normal), km/s.
//
// A request may exceed the remaining budget; the environment clips it to the cap and the budget
// as it clips every request. Every policy here keeps its requests within its own per-step cap.
// The policies hold no state between steps except the random policies' generator word, which the
// caller owns (so a batch can save and restore it for a rollback).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "astro/types.h"

namespace ryn {

/// What a scripted policy sees at one step, from the acting satellite's side.
struct PolicyView {
    Vec3 r_self = Vec3::Zero();   // km, J2000
    Vec3 v_self = Vec3::Zero();   // km/s, J2000
    Vec3 r_other = Vec3::Zero();  // km, J2000
    Vec3 v_other = Vec3::Zero();  // km/s, J2000
    double dv_remain_self = 0.0;   // km/s, budget left
    double dv_remain_other = 0.0;  // km/s
    double dv_cap_self = 0.0;      // km/s, per-step cap
    double dv_cap_other = 0.0;     // km/s
    double time_left = 0.0;        // s until the time limit
    double timestep = 0.0;         // s between decisions
    double capture_distance = 0.0; // km
    /// The direction the other satellite is expected to fly in when it burns (the acting
    /// satellite's LVLH axes; any length, normalised where used). Zero: directly away from the
    /// acting satellite, along the line of sight. Only intercept reads it; a caller that has seen
    /// the evader's burns (they are not in one step's states) may pass the direction it keeps
    /// burning in.
    Vec3 flight_other = Vec3::Zero();
};

/// The built-in policies. Which side may play each is in policyTable().
///
/// Intercept's blind spot: it plans against a blue that spends its budget fleeing along the line
/// of sight (or along the view's flight_other) and commits up to half its fuel to each planned
/// impulse. A blue that burns across the line of sight instead, against red's sideways relative
/// velocity (sidestep), moves the aim point every step; intercept spends its budget re-aiming and
/// misses by kilometres, at any red budget (measured: about 8 % captured whether red holds 0.200
/// or 0.240 km/s against blue's 0.2, where hill catches the same blue every time at 0.240). Zem,
/// which keeps back what it needs to answer blue's remaining budget and spends its cap across the
/// line of sight first, does not share it.
enum class PolicyKind : std::uint8_t {
    Passive,     // both sides: never manoeuvres
    Random,      // both sides: each component uniform in [-cap, cap] km/s
    Hill,        // pursuer: damped, re-planned Clohessy-Wiltshire targeting
    Intercept,   // pursuer: CW intercept planned against an evader that flees, fired at the cap
                 // (along the view's flight_other when given)
    Zem,         // pursuer: zero-effort-miss guidance in the CW frame, closing as fast as its fuel
                 // margin over the evader's remaining budget allows
    Flee,        // evader: full cap directly away from red, every step
    OrbitRaise,  // evader: full cap along-track (+y of its own LVLH), every step
    Cw,          // evader: the cap burn, of a fixed set, that makes red's CW intercept dearest
    Evade,       // evader: passive until red is within evade_radius, then as Flee
    Sidestep,    // evader: full cap across the line of sight, against red's cross-line-of-sight
                 // relative velocity, every step
};

enum class PolicySide : std::uint8_t { Pursuer, Evader };

struct PolicyInfo {
    PolicyKind kind;
    std::string_view name;  // the name used by Python and the command line
    bool pursuer;           // may play red
    bool evader;            // may play blue
};

/// Every built-in policy, pursuers first, in the order the league lists them.
std::span<const PolicyInfo> policyTable() noexcept;
/// The policy of that name for that side; std::invalid_argument naming the valid ones otherwise.
PolicyKind policyByName(std::string_view name, PolicySide side);
std::string_view policyName(PolicyKind kind) noexcept;

/// Tunable constants of the scripted policies; the defaults suit the default game.
struct PolicyParams {
    // Hill (the numpy HillPursuer's defaults).
    double hill_gain = 0.1;            // fraction of the planned first impulse fired
    double hill_deadband = 2e-4;       // km/s, planned burns below this are skipped
    double hill_closing_speed = 0.025; // km/s, time-to-go = distance / closing speed
    double hill_t_min = 200.0;         // s
    double hill_t_max = 1500.0;        // s
    double hill_t_floor = 20.0;        // s
    // Intercept.
    double intercept_reserve = 1e-6;      // km/s of budget never spent (red out of fuel loses)
    double intercept_aim_fraction = 0.6;  // aim within this fraction of the capture distance
    double intercept_commit = 0.5;        // earliest T whose impulse is at most this share of the fuel
    double intercept_deadband = 1e-5;     // km/s, planned impulses below this are skipped
    static constexpr int intercept_times = 12;  // intercept times tried, evenly up to the horizon
    // Intercept and cw: planning horizon at most this orbit phase n T (rad), where the
    // Clohessy-Wiltshire transfer stays regular (its normal part is singular at n T = pi).
    double max_transfer_phase = 0.9 * 3.141592653589793;
    // Cw.
    static constexpr int cw_times = 4;  // red's intercept times tried, evenly up to the horizon
    // Evade: red closer than this starts the flight, km.
    double evade_radius = 7.0;
    // Zem.
    double zem_reserve = 1e-6;      // km/s of budget never spent (red out of fuel loses)
    double zem_aim_fraction = 0.6;  // aim within this fraction of the capture distance
    double zem_hold = 1.0;          // share of the evader's threatening budget held back to answer it
    static constexpr int zem_times = 24;  // times-to-go tried, geometrically from one step to the horizon
};

/// The generator word of a policy's random stream for the environment seeded with `seed`.
/// The evader side's stream is the one the batch's random evader has always used.
std::uint64_t policyStreamSeed(std::int32_t seed, PolicySide side) noexcept;
/// Uniform double in [0, 1) from a SplitMix64 stream (advances `state`).
double policyUnit(std::uint64_t& state) noexcept;

/// The delta-v request (km/s, the acting satellite's own LVLH axes) of policy `kind`.
/// `rng` is the policy's generator word (only the random policies advance it). noexcept: a
/// degenerate view (zero or non-finite states, coincident satellites) gives a zero request.
Vec3 scriptedAction(PolicyKind kind, const PolicyView& view, std::uint64_t& rng,
                    const PolicyParams& params = PolicyParams{}) noexcept;

}  // namespace ryn
