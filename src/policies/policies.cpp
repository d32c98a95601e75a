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

namespace ryn {

namespace {

// ---------------------------------------------------------------------------------------
// Name table.

constexpr std::array<PolicyInfo, 8> kPolicies{{
    {PolicyKind::Hill, "hill", true, false},
    {PolicyKind::Intercept, "intercept", true, false},
    {PolicyKind::Passive, "passive", true, true},
    {PolicyKind::Random, "random", true, true},
    {PolicyKind::Flee, "flee", false, true},
    {PolicyKind::OrbitRaise, "orbit_raise", false, true},
    {PolicyKind::Cw, "cw", false, true},
    {PolicyKind::Evade, "evade", false, true},
}};

bool playsSide(const PolicyInfo& info, PolicySide side) noexcept {
    return side == PolicySide::Pursuer ? info.pursuer : info.evader;
}

// ---------------------------------------------------------------------------------------
// Random stream: SplitMix64 (Steele, Lea and Flood, "Fast splittable pseudorandom number
// generators", OOPSLA 2014). One 64-bit word of state, so saving it for a rollback is a copy.

constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kEvaderTag = 0x6576616465722D31ull;   // "evader-1"
constexpr std::uint64_t kPursuerTag = 0x7075727375652D31ull;  // "pursue-1"

constexpr std::uint64_t mix64(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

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
    return mix64(static_cast<std::uint64_t>(static_cast<std::uint32_t>(seed)) ^ tag);
}

double policyUnit(std::uint64_t& state) noexcept {
    state += kGoldenGamma;
    return static_cast<double>(mix64(state) >> 11) * 0x1.0p-53;
}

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
    }
    return Vec3::Zero();
}

}  // namespace ryn
