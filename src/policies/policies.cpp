// Scripted policies of both sides.
//
// Relative motion is linearised about the acting satellite: the other satellite's position and
// velocity relative to it, in its LVLH axes (x radial out, y along-track, z orbit normal), obey
// the Clohessy-Wiltshire equations about a circular orbit of mean motion n (Curtis, Orbital
// Mechanics for Engineering Students, Sections 7.4-7.5, Eqs. 7.53; Vallado, Fundamentals of
// Astrodynamics and Applications, Section 6.8). With s = sin(nt), c = cos(nt):
//
//   rho(t) = Phi_rr(t) rho0 + Phi_rv(t) rho_dot0
//   Phi_rr = [[4 - 3c, 0, 0], [6 (s - nt), 1, 0], [0, 0, c]]
//   Phi_rv = [[s, 2 (1 - c), 0], [2 (c - 1), 4 s - 3 nt, 0], [0, 0, s]] / n
//
// A burn dv of the acting satellite changes the other's relative velocity by -dv; a burn of the
// other satellite changes it by +dv. n is the acting satellite's instantaneous angular rate
// |r x v| / |r|^2 (exact for the circular orbits of the default game).
//
// Everything here works on fixed-size values: no call allocates.
#include "policies/policies.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "astro/lvlh.h"
#include "policies/splitmix64.h"

namespace ryn {

namespace {

// ---------------------------------------------------------------------------------------
// Name table.

constexpr std::array<PolicyInfo, 10> kPolicies{{
    {PolicyKind::Hill, "hill", true, false},
    {PolicyKind::Intercept, "intercept", true, false},
    {PolicyKind::Zem, "zem", true, false},
    {PolicyKind::Passive, "passive", true, true},
    {PolicyKind::Random, "random", true, true},
    {PolicyKind::Flee, "flee", false, true},
    {PolicyKind::OrbitRaise, "orbit_raise", false, true},
    {PolicyKind::Cw, "cw", false, true},
    {PolicyKind::Evade, "evade", false, true},
    {PolicyKind::Sidestep, "sidestep", false, true},
}};

bool playsSide(const PolicyInfo& info, PolicySide side) noexcept {
    return side == PolicySide::Pursuer ? info.pursuer : info.evader;
}

// ---------------------------------------------------------------------------------------
// Random stream: SplitMix64 (Steele, Lea and Flood, "Fast splittable pseudorandom number
// generators", OOPSLA 2014). One 64-bit word of state, so saving it for a rollback is a copy.

constexpr std::uint64_t kEvaderTag = 0x6576616465722D31ull;   // "evader-1"
constexpr std::uint64_t kPursuerTag = 0x7075727375652D31ull;  // "pursue-1"

// ---------------------------------------------------------------------------------------
// Relative state and Clohessy-Wiltshire maps.

/// The other satellite relative to the acting one, in the acting one's LVLH axes, and the
/// acting satellite's angular rate.
struct Relative {
    Vec3 rho;      // km
    Vec3 rho_dot;  // km/s, rotating-frame derivative
    double n;      // rad/s
};

Relative relativeOf(const PolicyView& v) noexcept {
    Relative rel;
    RV_J20002LVLH(v.r_self, v.v_self, v.r_other, v.v_other, rel.rho, rel.rho_dot);
    const Vec3 h = v.r_self.cross(v.v_self);
    rel.n = std::sqrt(h.dot(h)) / v.r_self.dot(v.r_self);
    return rel;
}

/// sin and cos of n t for one time t, and the maps Phi_rr, Phi_rv (Curtis Eqs. 7.53).
struct CwMaps {
    double n, nt, s, c;

    CwMaps(double n_in, double t) noexcept : n(n_in), nt(n_in * t), s(std::sin(nt)), c(std::cos(nt)) {}

    /// Phi_rr(t) rho, km.
    Vec3 rr(const Vec3& rho) const noexcept {
        return {(4.0 - 3.0 * c) * rho.x(), 6.0 * (s - nt) * rho.x() + rho.y(), c * rho.z()};
    }
    /// Phi_rv(t) w, km for w in km/s.
    Vec3 rv(const Vec3& w) const noexcept {
        return {(s * w.x() + 2.0 * (1.0 - c) * w.y()) / n,
                (2.0 * (c - 1.0) * w.x() + (4.0 * s - 3.0 * nt) * w.y()) / n, s * w.z() / n};
    }
    /// Phi_rv(t)^-1 d, km/s for d in km. In-plane determinant (8 (1 - c) - 3 nt s) / n^2 is
    /// positive for 0 < nt < 2 pi; the normal part needs sin(nt) != 0 (nt < pi).
    Vec3 rvInverse(const Vec3& d) const noexcept {
        const double b11 = s, b12 = 2.0 * (1.0 - c);
        const double b21 = 2.0 * (c - 1.0), b22 = 4.0 * s - 3.0 * nt;
        const double det = b11 * b22 - b12 * b21;
        return {n * (b22 * d.x() - b12 * d.y()) / det, n * (-b21 * d.x() + b11 * d.y()) / det, n * d.z() / s};
    }
};

/// The relative velocity (km/s) that takes relative position rho (km) to the origin in `tof`
/// seconds: -Phi_rv^-1 Phi_rr rho, written as the numpy cw_transfer_velocity writes it, so
/// the hill pursuer agrees with python/ryn/policies.py to rounding.
Vec3 cwTransferVelocity(const Vec3& rho, double n, double tof) noexcept {
    const double nt = n * tof;
    const double s = std::sin(nt);
    const double c = std::cos(nt);
    const double x = rho.x(), y = rho.y(), z = rho.z();
    const double ax = (4.0 - 3.0 * c) * x;
    const double ay = 6.0 * (s - nt) * x + y;
    const double b11 = s, b12 = 2.0 * (1.0 - c);
    const double b21 = 2.0 * (c - 1.0), b22 = 4.0 * s - 3.0 * nt;
    const double det = b11 * b22 - b12 * b21;
    return {-n * (b22 * ax - b12 * ay) / det, -n * (-b21 * ax + b11 * ay) / det, -n * c * z / s};
}

/// w scaled down to norm `cap` when longer (numpy _clip_norm).
Vec3 clipNorm(const Vec3& w, double cap) noexcept {
    const double norm = std::sqrt(w.dot(w));
    return w * std::min(1.0, cap / std::max(norm, 1e-300));
}

/// A request, or zero when any component is not finite (a degenerate view).
Vec3 finiteOrZero(const Vec3& w) noexcept {
    return w.allFinite() ? w : Vec3::Zero();
}

/// Unit vector from the other satellite to the acting one, in the acting satellite's LVLH
/// axes; zero when they coincide.
Vec3 awayFromOther(const PolicyView& v) noexcept {
    Mat3 D;
    DCM_J2000_to_LVLH(v.r_self, v.v_self, D);
    const Vec3 away = D * (v.r_self - v.r_other);
    const double norm = std::sqrt(away.dot(away));
    return norm > 0.0 ? Vec3(away / norm) : Vec3::Zero();
}

// ---------------------------------------------------------------------------------------
// Pursuers.

// Hill: the numpy HillPursuer.delta_v, line for line. Blue relative to red in red's LVLH axes;
// the Clohessy-Wiltshire transfer that puts blue's relative position at the origin after a
// time-to-go T = clamp(distance / closing_speed, t_min, t_max), never beyond the time left (but
// at least t_floor); a fraction `gain` of the first impulse rho_dot - rho_dot+ is fired, burns
// below the deadband are skipped, and the request is clipped to the cap.
Vec3 hillAction(const PolicyView& v, const PolicyParams& p) noexcept {
    const Relative rel = relativeOf(v);
    const double dist = std::sqrt(rel.rho.dot(rel.rho));
    double tof = std::clamp(dist / p.hill_closing_speed, p.hill_t_min, p.hill_t_max);
    tof = std::max(std::min(tof, v.time_left), p.hill_t_floor);
    const Vec3 wanted = cwTransferVelocity(rel.rho, rel.n, tof);
    Vec3 dv = p.hill_gain * (rel.rho_dot - wanted);
    if (dv.dot(dv) < p.hill_deadband * p.hill_deadband) {
        dv.setZero();
    }
    return clipNorm(dv, v.dv_cap_self);
}

/// Where the other satellite would be (km, acting satellite's LVLH) after `t` seconds if the
/// acting satellite coasts and the other burns its whole remaining budget directly away from
/// the acting one, at its cap, from now on (the flight an evader that runs makes). The burns
/// are lumped into one impulse at their centroid time.
Vec3 predictedMiss(const Relative& rel, const Vec3& away_unit, const PolicyView& v, double t) noexcept {
    const CwMaps now(rel.n, t);
    Vec3 miss = now.rr(rel.rho) + now.rv(rel.rho_dot);
    if (v.dv_remain_other > 0.0 && v.dv_cap_other > 0.0) {
        const double burn_time = v.dv_remain_other / v.dv_cap_other * v.timestep;  // s
        const double burned_by_t = burn_time <= t ? 1.0 : t / burn_time;           // fraction
        const double centroid = 0.5 * std::min(t, burn_time);                      // s
        const CwMaps later(rel.n, t - centroid);
        miss += later.rv(away_unit * (v.dv_remain_other * burned_by_t));
    }
    return miss;
}

// Intercept: plans against an evader that runs. Over a grid of intercept times T up to the
// time left (and under half an orbit, where the Clohessy-Wiltshire transfer stays regular), it
// predicts blue's relative position at T assuming red coasts and blue spends its whole budget
// fleeing along the line of sight, or along the view's flight_other when given (predictedMiss),
// and solves the single red impulse Phi_rv(T)^-1 miss that brings that point within a fraction
// of the capture distance. It takes
// the earliest T whose impulse is at most half the fuel red can spend and can be fired at the
// cap in the first half of the transfer; when none can, the T of least fuel. The impulse is fired
// now, at most at the cap, and never so much that red's budget drops below a small reserve
// (red out of fuel ends the episode). Against a passive or randomly jinking blue the predicted
// flight lies on the far side of blue, so the chase passes through blue at speed.
Vec3 interceptAction(const PolicyView& v, const PolicyParams& p) noexcept {
    const Relative rel = relativeOf(v);
    const double spendable = v.dv_remain_self - p.intercept_reserve;  // km/s
    if (!(spendable > 0.0) || !(v.dv_cap_self > 0.0)) {
        return Vec3::Zero();
    }
    const double dist = std::sqrt(rel.rho.dot(rel.rho));
    // Blue runs away from red: along +rho in red's axes (close to blue's own axes at these ranges),
    // unless the caller knows better where blue is heading (flight_other).
    const double flight_norm = std::sqrt(v.flight_other.dot(v.flight_other));
    const Vec3 away_unit = flight_norm > 0.0 ? Vec3(v.flight_other / flight_norm)
                           : dist > 0.0    ? Vec3(rel.rho / dist)
                                           : Vec3::Zero();
    const double t_regular = p.max_transfer_phase / rel.n;  // s
    const double horizon = std::min(v.time_left, t_regular);
    const double aim = p.intercept_aim_fraction * v.capture_distance;  // km

    Vec3 best = Vec3::Zero();
    double best_need = INFINITY;
    constexpr int kTimes = PolicyParams::intercept_times;
    for (int j = 1; j <= kTimes; ++j) {
        const double t = horizon * static_cast<double>(j) / kTimes;
        const Vec3 miss = predictedMiss(rel, away_unit, v, t);
        const double miss_norm = std::sqrt(miss.dot(miss));
        if (miss_norm <= aim) {
            // Red's coast already brings blue inside the aim sphere at t: no burn needed.
            return Vec3::Zero();
        }
        const Vec3 dv = CwMaps(rel.n, t).rvInverse(miss * (1.0 - aim / miss_norm));
        const double need = std::sqrt(dv.dot(dv));
        const double burn_time = need / v.dv_cap_self * v.timestep;
        if (need <= p.intercept_commit * spendable && burn_time <= 0.5 * t) {
            best = dv;
            best_need = need;
            break;
        }
        if (need < best_need) {
            best = dv;
            best_need = need;
        }
    }
    if (!(best_need >= p.intercept_deadband)) {
        return Vec3::Zero();
    }
    return clipNorm(best, std::min(v.dv_cap_self, spendable));
}

/// w limited to norm `limit`, its part across the unit line of sight `line` first: the thrust that
/// keeps the line of sight from turning is spent before the thrust that closes along it.
Vec3 acrossFirst(const Vec3& w, const Vec3& line, double limit) noexcept {
    const Vec3 along = line * line.dot(w);
    const Vec3 across = clipNorm(w - along, limit);
    const double left = std::sqrt(std::max(0.0, limit * limit - across.dot(across)));
    return across + clipNorm(along, left);
}

// Zem: zero-effort-miss guidance in the Clohessy-Wiltshire frame, with the time-to-go set by the
// fuel margin over what the evader can still do.
//
// For a time-to-go t the zero-effort miss is where blue will be relative to red at t if neither
// burns, ZEM(t) = Phi_rr(t) rho + Phi_rv(t) rho_dot (Zarchan, Tactical and Strategic Missile
// Guidance, the zero-effort-miss form of optimal guidance, with the CW state-transition matrix
// in place of the straight line), and the impulse that removes it, to within the aim sphere, is
// the velocity-to-be-gained v_g(t) = Phi_rv(t)^-1 ZEM(t) (Battin, An Introduction to the
// Mathematics and Methods of Astrodynamics, velocity-to-be-gained guidance). Red fires v_g, at
// most at the cap, and solves again at the next step, so every burn blue makes shows up in ZEM
// and is answered one step later: red matches blue's velocity changes and keeps closing. Of v_g
// the part across the line of sight is fired first and the part along it with the thrust left
// (acrossFirst): against a blue that burns sideways at the cap, red's whole cap goes to keeping
// the line of sight from turning, none to closing faster.
//
// What decides t is fuel. Fired at the cap a_r = cap / timestep (km/s^2) instead of at once,
// v_g costs the fuel F with F t - F^2 / (2 a_r) = |v_g| t, i.e. F = a_r t - sqrt(a_r t (a_r t -
// 2 |v_g|)) (none when |v_g| > a_r t / 2: the cap cannot make it in time). Blue can spend at
// most min(B, a_b t) of its budget B within t at its own cap rate a_b; of that, the burns of
// the last tau = sqrt(2 s / a_b) seconds before t move it less than the slack s = capture
// distance - aim radius and need no answer. Red holds back H(t) = hold * min(B, a_b max(0, t -
// tau)) to answer the rest burn for burn: with equal caps red cannot outrun blue's sideways
// burns, only match them, so the pursuer's reach must cover the evader's over the time-to-go
// (the bounded-control pursuit game: Gutman, "On optimal guidance for homing missiles",
// J. Guidance and Control 2(4), 1979). A plan qualifies when F + H is within the fuel red may
// spend and within what its cap can burn after answering a step late, a_r (t - timestep). Over a
// geometric grid of t from one step to the horizon red takes the earliest plan that qualifies:
// the fastest closing the margin allows. When none does (red is far, or blue still holds its
// whole budget), it fires the plan of least shortfall, but only as far as its fuel over H
// reaches: then it just matches blue's burns and closes on what is left. The budget never drops
// below a small reserve (red out of fuel ends the episode).
//
// hold = 1 is the guarantee; in the balanced game (red 2 % richer) the margin is so thin that
// holding back even 1 % less lets a sidestepping blue escape most games, and more costs games
// against a fleeing one. The price of answering a step late: against a blue that flees from the
// first step, red trails it by one burn until blue runs dry (about 2 km at GEO), which
// intercept, planning for that flight from the start, does not.
Vec3 zemAction(const PolicyView& v, const PolicyParams& p) noexcept {
    const double cap = v.dv_cap_self;                              // km/s
    const double spendable = v.dv_remain_self - p.zem_reserve;     // km/s
    if (!(spendable > 0.0) || !(cap > 0.0) || !(v.timestep > 0.0)) {
        return Vec3::Zero();
    }
    const Relative rel = relativeOf(v);
    const double horizon = std::min(v.time_left, p.max_transfer_phase / rel.n);  // s
    if (!(horizon > 0.0)) {
        return Vec3::Zero();
    }
    const double accel = cap / v.timestep;                                            // km/s^2, red
    const double accel_other = std::max(0.0, v.dv_cap_other) / v.timestep;           // km/s^2, blue
    const double budget_other = std::max(0.0, v.dv_remain_other);                     // km/s
    const double aim = p.zem_aim_fraction * v.capture_distance;                       // km
    const double slack = std::max(0.0, v.capture_distance - aim);                     // km
    const double late = accel_other > 0.0 ? std::sqrt(2.0 * slack / accel_other) : INFINITY;  // s
    const double dist = std::sqrt(rel.rho.dot(rel.rho));
    const Vec3 line = dist > 0.0 ? Vec3(rel.rho / dist) : Vec3::Zero();  // unit line of sight to blue

    // Geometric grid of times-to-go from one step (or the horizon, when shorter) to the horizon.
    constexpr int kTimes = PolicyParams::zem_times;
    const double t_first = std::min(v.timestep, horizon);
    const double ratio = std::pow(horizon / t_first, 1.0 / (kTimes - 1));

    Vec3 fallback = Vec3::Zero();
    double fallback_room = 0.0;             // km/s red may spend on the fallback plan
    double fallback_short = INFINITY;       // km/s the fallback plan falls short, in fuel or thrust
    double t = t_first;
    for (int j = 0; j < kTimes; ++j, t *= ratio) {
        const CwMaps cw(rel.n, t);
        const Vec3 zem = cw.rr(rel.rho) + cw.rv(rel.rho_dot);  // km
        const double miss = std::sqrt(zem.dot(zem));
        const Vec3 gained = miss > aim ? cw.rvInverse(zem * (1.0 - aim / miss)) : Vec3::Zero();  // km/s
        const double need = std::sqrt(gained.dot(gained));
        const double reach = accel * t;  // km/s red can burn by t
        const double fuel = need <= 0.5 * reach ? reach - std::sqrt(reach * (reach - 2.0 * need)) : INFINITY;
        const double threat = std::min(budget_other, accel_other * std::max(0.0, t - late));  // km/s
        const double hold = p.zem_hold * threat;
        const double thrust = accel * (t - v.timestep);  // km/s red can still burn after answering a step late
        if (fuel + hold <= spendable && fuel + hold <= thrust) {
            return acrossFirst(gained, line, std::min(cap, spendable));
        }
        // Plans the cap can fly are preferred; among those, the least shortfall of fuel or thrust.
        const double shortfall =
            std::isfinite(fuel) ? fuel + hold - std::min(spendable, thrust) : 1e6 + need;
        if (shortfall < fallback_short) {
            fallback_short = shortfall;
            fallback = gained;
            fallback_room = spendable - hold;
        }
    }
    if (!(fallback_room > 0.0)) {
        return Vec3::Zero();
    }
    return acrossFirst(fallback, line, std::min(cap, fallback_room));
}

// ---------------------------------------------------------------------------------------
// Evaders.

// Cw: the impulse at the cap, among a fixed set of directions in blue's LVLH axes, that makes
// red's cheapest interception most expensive. For a few intercept times T up to the time left,
// red's single-impulse cost after blue's candidate burn b is |w_T + R b| with
// w_T = rho_dot - (-Phi_rv(T)^-1 Phi_rr(T) rho) (blue relative to red in red's axes, the
// Clohessy-Wiltshire transfer of cwTransferVelocity) and R blue's axes -> red's axes; the
// candidate maximising min_T of that cost is fired. The candidates are the 6 axis directions, the
// 8 cube diagonals and the line of sight away from red.
Vec3 cwEvaderAction(const PolicyView& v, const PolicyParams& p) noexcept {
    const double cap = v.dv_cap_self;
    if (!(cap > 0.0) || !(v.dv_remain_self > 0.0)) {
        return Vec3::Zero();
    }
    // Red is the chief here: blue relative to red in red's LVLH axes.
    Vec3 rho, rho_dot;
    RV_J20002LVLH(v.r_other, v.v_other, v.r_self, v.v_self, rho, rho_dot);
    const Vec3 h = v.r_other.cross(v.v_other);
    const double n = std::sqrt(h.dot(h)) / v.r_other.dot(v.r_other);
    Mat3 d_red, d_blue;
    DCM_J2000_to_LVLH(v.r_other, v.v_other, d_red);
    DCM_J2000_to_LVLH(v.r_self, v.v_self, d_blue);
    const Mat3 blue_to_red = d_red * d_blue.transpose();

    constexpr int kTimes = PolicyParams::cw_times;
    std::array<Vec3, kTimes> w{};
    const double horizon = std::min(v.time_left, p.max_transfer_phase / n);
    for (int j = 0; j < kTimes; ++j) {
        const double t = horizon * static_cast<double>(j + 1) / kTimes;
        w[static_cast<std::size_t>(j)] = rho_dot - cwTransferVelocity(rho, n, t);
    }

    constexpr double k = 0.5773502691896258;  // 1 / sqrt(3)
    std::array<Vec3, 15> candidates{{
        {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1},
        {k, k, k}, {k, k, -k}, {k, -k, k}, {k, -k, -k}, {-k, k, k}, {-k, k, -k}, {-k, -k, k}, {-k, -k, -k},
        {0, 0, 0},
    }};
    candidates[14] = awayFromOther(v);

    Vec3 best = Vec3::Zero();
    double best_cost = -1.0;
    for (const Vec3& dir : candidates) {
        const Vec3 push = blue_to_red * (dir * cap);  // km/s, red's axes
        double cost = INFINITY;
        for (const Vec3& wt : w) {
            const Vec3 need = wt + push;
            cost = std::min(cost, need.dot(need));
        }
        if (cost > best_cost) {
            best_cost = cost;
            best = dir * cap;
        }
    }
    return best;
}

// Sidestep: the full cap across the line of sight, against red's sideways motion. In blue's LVLH
// axes, with u the unit line of sight to red and rho_dot red's relative velocity, the burn is
// -cap along rho_dot's component across u: blue's burn dv changes red's velocity relative to blue
// by -dv, so this one adds cap to red's sideways speed and turns the line of sight as fast as blue can
// (the evasion that a pursuer aiming along the line of sight, or at a point on it, cannot
// follow; Zarchan, Tactical and Strategic Missile Guidance, miss distance from target
// manoeuvres). With no sideways motion (below 1e-9 km/s) the burn is along the orbit normal's
// part across u, or the radial direction's when the line of sight lies along the normal.
Vec3 sidestepAction(const PolicyView& v) noexcept {
    const double cap = v.dv_cap_self;
    Vec3 rho, rho_dot;  // red relative to blue, km and km/s, blue's LVLH
    RV_J20002LVLH(v.r_self, v.v_self, v.r_other, v.v_other, rho, rho_dot);
    const double dist = std::sqrt(rho.dot(rho));
    if (!(dist > 0.0) || !rho_dot.allFinite()) {
        return Vec3::Zero();
    }
    const Vec3 u = rho / dist;
    const auto across = [&u](const Vec3& w) { return Vec3(w - u * u.dot(w)); };
    constexpr double kStill = 1e-9;  // km/s
    Vec3 side = across(rho_dot);
    if (!(side.dot(side) > kStill * kStill)) {
        side = -across(Vec3::UnitZ());  // the burn is -side
        if (!(side.dot(side) > 1e-12)) {
            side = -across(Vec3::UnitX());
        }
    }
    return -side * (cap / std::sqrt(side.dot(side)));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Public functions.

std::span<const PolicyInfo> policyTable() noexcept {
    return kPolicies;
}

PolicyKind policyByName(std::string_view name, PolicySide side) {
    for (const PolicyInfo& info : kPolicies) {
        if (info.name == name && playsSide(info, side)) {
            return info.kind;
        }
    }
    const bool pursuer = side == PolicySide::Pursuer;
    std::string message = std::string("unknown ") + (pursuer ? "pursuer" : "evader") + " policy '" +
                          std::string(name) + "'; choose one of ";
    bool first = true;
    for (const PolicyInfo& info : kPolicies) {
        if (playsSide(info, side)) {
            message += first ? "" : ", ";
            message += info.name;
            first = false;
        }
    }
    throw std::invalid_argument(message);
}

std::string_view policyName(PolicyKind kind) noexcept {
    for (const PolicyInfo& info : kPolicies) {
        if (info.kind == kind) {
            return info.name;
        }
    }
    return "unknown";
}

std::uint64_t policyStreamSeed(std::int32_t seed, PolicySide side) noexcept {
    const std::uint64_t tag = side == PolicySide::Evader ? kEvaderTag : kPursuerTag;
    return splitmix::streamSeed(seed, tag);
}

double policyUnit(std::uint64_t& state) noexcept { return splitmix::unit(state); }

Vec3 scriptedAction(PolicyKind kind, const PolicyView& view, std::uint64_t& rng,
                    const PolicyParams& params) noexcept {
    const double cap = view.dv_cap_self;
    switch (kind) {
        case PolicyKind::Passive:
            return Vec3::Zero();
        case PolicyKind::Random: {
            // Components drawn in x, y, z order (the batch's random evader).
            Vec3 a;
            for (int j = 0; j < 3; ++j) {
                a[j] = -cap + 2.0 * cap * policyUnit(rng);
            }
            return a;
        }
        case PolicyKind::Hill:
            return finiteOrZero(hillAction(view, params));
        case PolicyKind::Intercept:
            return finiteOrZero(interceptAction(view, params));
        case PolicyKind::Zem:
            return finiteOrZero(zemAction(view, params));
        case PolicyKind::Flee:
            return finiteOrZero(awayFromOther(view) * cap);
        case PolicyKind::OrbitRaise:
            return Vec3(0.0, cap, 0.0);
        case PolicyKind::Cw:
            return finiteOrZero(cwEvaderAction(view, params));
        case PolicyKind::Evade: {
            const Vec3 d = view.r_self - view.r_other;
            if (!(std::sqrt(d.dot(d)) < params.evade_radius)) {
                return Vec3::Zero();
            }
            return finiteOrZero(awayFromOther(view) * cap);
        }
        case PolicyKind::Sidestep:
            return finiteOrZero(sidestepAction(view));
    }
    return Vec3::Zero();
}

}  // namespace ryn
