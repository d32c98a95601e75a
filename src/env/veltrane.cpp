// Construction, episode reset, stepping and state injection of the pursuit environment.
//
// Manoeuvres are impulsive delta-v in the satellite's own LVLH axes (Curtis, Orbital
// Mechanics for Engineering Students, Section 7.2); coasting is unperturbed two-body
// motion with universal variables (Curtis, Algorithm 3.4), or, with Dynamics::J2, two-body
// motion plus the J2 perturbation (astro/j2.h).
#include "env/veltrane.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include "astro/elements.h"
#include "astro/j2.h"
#include "astro/lvlh.h"
#include "astro/propagation.h"
#include "env/vector_math.h"

namespace ryn {

using env_detail::norm3;

namespace {

constexpr double TWO_POW_32 = 4294967296.0;
constexpr double TWO_POW_64 = 18446744073709551616.0;

/// A float setting as the double of exactly the stored 32-bit value (0.2f -> 0.20000000298023224).
double readWidened(const RYNSettings& s, const std::string& key, bool strict) {
    return static_cast<double>(s.getFloat(key, strict));
}

/// One coast of `dt` seconds under point mass plus J2. The integrator turns non-finite input into
/// non-finite output without a word; finite input whose result is not finite (an overflow) is
/// refused as rv_from_r0v0 refuses it, so that the step is undone.
void coastJ2(const Vec3& r0, const Vec3& v0, double dt, Vec3& r, Vec3& v) {
    rv_from_r0v0_j2(r0, v0, dt, r, v);
    if (!(r.allFinite() && v.allFinite()) && r0.allFinite() && v0.allFinite() && std::isfinite(dt)) {
        std::ostringstream msg;
        msg << "rv_from_r0v0_j2: propagation over " << dt << " s gave a non-finite state (r0 = " << r0.norm()
            << " km)";
        throw std::runtime_error(msg.str());
    }
}

}  // namespace

std::string_view dynamicsName(Dynamics dynamics) noexcept {
    return dynamics == Dynamics::J2 ? "j2" : "two_body";
}

Dynamics dynamicsFromName(std::string_view name) {
    if (name == "two_body") return Dynamics::TwoBody;
    if (name == "j2") return Dynamics::J2;
    throw std::invalid_argument("unknown dynamics '" + std::string(name) + "'; the choices are 'two_body' and 'j2'");
}

// ---------------------------------------------------------------------------------------
// Draws from the engine. One engine output is a 32-bit unsigned value.

double UniformReal::operator()(std::mt19937& rng) const {
    // Canonical double from two outputs: (x1 + x2 * 2^32) / 2^64. The sum is rounded
    // once to 53 bits; the division by a power of two is exact.
    const auto x1 = static_cast<std::uint32_t>(rng());
    const auto x2 = static_cast<std::uint32_t>(rng());
    const double sum = static_cast<double>(x1) + static_cast<double>(x2) * TWO_POW_32;
    const double u = sum / TWO_POW_64;
    return a + (b - a) * u;
}

int SideDraw::operator()(std::mt19937& rng) const {
    const auto x = static_cast<std::uint32_t>(rng());
    return static_cast<int>(x & 1u);
}

// ---------------------------------------------------------------------------------------
// Construction.

GameValues GameValues::read(const RYNSettings& s) {
    GameValues v;
    v.dv_init_red = readWidened(s, "dv_init_red", false);
    v.dv_init_blue = readWidened(s, "dv_init_blue", false);
    v.dv_max_per_step_red = readWidened(s, "dv_max_per_step_red", false);
    v.dv_max_per_step_blue = readWidened(s, "dv_max_per_step_blue", false);
    v.capture_distance = readWidened(s, "capture_distance", false);
    v.timestep = readWidened(s, "timestep", false);
    v.terminal_time = readWidened(s, "terminal_time", false);
    v.sma_perturb_max = readWidened(s, "sma_perturb_max", false);
    v.dist_init_offset_max = readWidened(s, "dist_init_offset_max", false);
    v.dist_init_offset_min = readWidened(s, "dist_init_offset_min", false);
    v.reward_time_weight = readWidened(s, "reward_time_weight", false);
    v.reward_formation_weight = readWidened(s, "reward_formation_weight", false);
    v.reward_fuel_weight = readWidened(s, "reward_fuel_weight", false);
    v.reward_capture_weight = readWidened(s, "reward_capture_weight", false);
    v.reward_timeout_weight = readWidened(s, "reward_timeout_weight", false);
    v.reward_fuelout_weight = readWidened(s, "reward_fuelout_weight", false);
    v.reward_phase_dist_weight = readWidened(s, "reward_phase_dist_weight", false);
    v.reward_far_sma_penalty_scale = readWidened(s, "reward_far_sma_penalty_scale", false);
    v.reward_far_drift_scale = readWidened(s, "reward_far_drift_scale", false);
    v.reward_far_drift_max = readWidened(s, "reward_far_drift_max", false);
    v.reward_far_angle_weight = readWidened(s, "reward_far_angle_weight", false);
    v.reward_near_energy_scale = readWidened(s, "reward_near_energy_scale", false);
    v.reward_near_energy_weight = readWidened(s, "reward_near_energy_weight", false);
    v.reward_dist_capture_bonus = readWidened(s, "reward_dist_capture_bonus", false);
    v.reward_dist_min = readWidened(s, "reward_dist_min", false);
    v.reward_alpha_scale = readWidened(s, "reward_alpha_scale", false);
    return v;
}

Veltrane::Veltrane(const RYNSettings& settings_in)
    : settings(&settings_in),
      random_seed(settings_in.getInt("random_seed", true)),
      game(GameValues::read(settings_in)) {
    settings->validate();
    validated_revision = settings->revision();

    anomaly_dist = UniformReal{0.0, TWO_PI};
    setDistributions();

    agent_names = {"blue_sat", "red_sat"};
    sat_states.fill(SatState{});
    sim_time = 0.0;

    restart();
}

void Veltrane::restart() {
    // The 32-bit two's-complement pattern of the seed: -1 seeds with 4294967295.
    rng->seed(static_cast<std::uint32_t>(random_seed));
    reset();
}

void Veltrane::setDistributions() noexcept {
    sma_offset_dist = UniformReal{-game.sma_perturb_max, game.sma_perturb_max};
    separation_dist = UniformReal{game.capture_distance + game.dist_init_offset_min,
                                  game.capture_distance + game.dist_init_offset_max};
}

void Veltrane::setGame(const RYNSettings& settings_in, const GameValues& values) noexcept {
    settings = &settings_in;
    validated_revision = settings_in.revision();
    game = values;
    setDistributions();
}

double Veltrane::dvMaxPerStep(int agent) const {
    switch (agent) {
        case 0: return game.dv_max_per_step_blue;
        case 1: return game.dv_max_per_step_red;
        default: throw std::out_of_range("Veltrane: agent index must be 0 or 1");
    }
}

double Veltrane::dvInit(int agent) const {
    switch (agent) {
        case 0: return game.dv_init_blue;
        case 1: return game.dv_init_red;
        default: throw std::out_of_range("Veltrane: agent index must be 0 or 1");
    }
}

const SatState& Veltrane::record(int i) const {
    if (i != 0 && i != 1) {
        throw std::out_of_range("Veltrane: agent index must be 0 or 1");
    }
    return sat_states[static_cast<std::size_t>(i)];
}

double Veltrane::distanceFromBlue(int i) const {
    return norm3(record(i).r_j2000 - sat_states[0].r_j2000);
}

// ---------------------------------------------------------------------------------------
// Episode reset: both satellites near the base orbit, red a random arc ahead of or behind
// blue. Nine engine outputs per reset, in the order below.

void Veltrane::reset() {
    if (settings->revision() != validated_revision) {
        settings->validate();
        validated_revision = settings->revision();
    }
    sim_time = 0.0;

    const double sma_base = readWidened(*settings, "sma_base", true);   // km
    const double ecc = readWidened(*settings, "ecc_base", true);
    const double incl = readWidened(*settings, "incl_base", true);      // rad
    const double raan = readWidened(*settings, "RA_base", true);        // rad
    const double argp = readWidened(*settings, "w_base", true);         // rad

    // Blue: outputs 1-2 (semi-major-axis offset), 3-4 (true anomaly).
    const double a0 = sma_base + sma_offset_dist(*rng);
    const double nu0 = anomaly_dist(*rng);
    Vec6 blue_elements;
    blue_elements << a0, ecc, incl, raan, argp, nu0;
    coe2rv(blue_elements, sat_states[0].r_j2000, sat_states[0].v_j2000);

    // Red: output 5 (side), 6-7 (separation, km), 8-9 (semi-major-axis offset).
    const int side = side_dist(*rng);
    const double separation = separation_dist(*rng);
    const double a1 = sma_base + sma_offset_dist(*rng);
    // Arc length s on an orbit of semi-major axis a1 spans s / a1 rad of true anomaly.
    const double nu1 = (side == 1) ? nu0 + separation / a1 : nu0 - separation / a1;
    Vec6 red_elements;
    red_elements << a1, ecc, incl, raan, argp, nu1;
    coe2rv(red_elements, sat_states[1].r_j2000, sat_states[1].v_j2000);

    sat_states[0].is_alive = true;
    sat_states[0].dv_remain = game.dv_init_blue;
    sat_states[1].is_alive = true;
    sat_states[1].dv_remain = game.dv_init_red;
    applied_dv = noBurns();
}

// ---------------------------------------------------------------------------------------
// Stepping.

void Veltrane::act(const std::vector<Vec3>& actions) {
    if (actions.size() != static_cast<std::size_t>(num_agents)) {
        throw std::invalid_argument("agents_actions.size() != num_agents");
    }
    processDynamics(actions);
    checkAlive();
}

void Veltrane::processDynamics(const std::vector<Vec3>& actions) {
    if (actions.size() != static_cast<std::size_t>(num_agents)) {
        throw std::invalid_argument("actions.size() != num_agents");
    }

    // A failed propagation must not leave a half-taken step behind: keep the records on
    // the stack and put them back before the error leaves.
    const std::array<SatState, 2> before{sat_states[0], sat_states[1]};
    AgentBurns burns = noBurns();  // km/s, each in its agent's LVLH axes before the burn
    try {
        for (int k = 0; k < num_agents; ++k) {
            SatState& sat = sat_states[static_cast<std::size_t>(k)];
            const Vec3& request = actions[static_cast<std::size_t>(k)];  // km/s, LVLH of k

            // A request with a non-finite component makes no manoeuvre (NaN would otherwise
            // poison the record, and inf has no direction).
            Vec3& applied = burns[static_cast<std::size_t>(k)];  // km/s, LVLH
            if (sat.dv_remain > 0.0 && request.allFinite()) {
                const double n = norm3(request);
                const double cap = (k == 0) ? game.dv_max_per_step_blue : game.dv_max_per_step_red;
                const double limit = sat.dv_remain < cap ? sat.dv_remain : cap;
                if (!std::isfinite(n)) {
                    // The sum of squares overflowed (|request| beyond ~1.3e154 km/s): take the
                    // direction from the request scaled by its largest component.
                    const Vec3 scaled = request / request.cwiseAbs().maxCoeff();
                    applied = (scaled / norm3(scaled)) * limit;
                } else if (n >= eps_dv) {
                    if (n <= limit) {
                        applied = request;
                    } else {
                        applied = (request / n) * limit;
                    }
                }
            }

            // Impulse: deputy at the chief's own position with relative velocity = applied
            // gives v + D^T * applied.
            Vec3 r_unused;
            Vec3 v_after_burn;
            RV_LVLH2J2000(sat.r_j2000, sat.v_j2000, Vec3::Zero(), applied, r_unused, v_after_burn);
            if (!v_after_burn.allFinite() && sat.v_j2000.allFinite()) {
                // A state whose frame overflows (e.g. a speed near the largest double) has no
                // LVLH axes; refuse the step rather than carry NaN on.
                throw std::runtime_error("Veltrane: the LVLH frame of " + agent_names[static_cast<std::size_t>(k)] +
                                         " is not finite; the step is not taken");
            }
            sat.v_j2000 = v_after_burn;
            sat.dv_remain -= norm3(applied);

            Vec3 r_next;
            Vec3 v_next;
            if (dynamics_model == Dynamics::J2) {
                coastJ2(sat.r_j2000, sat.v_j2000, game.timestep, r_next, v_next);
            } else {
                rv_from_r0v0(sat.r_j2000, sat.v_j2000, game.timestep, r_next, v_next);
            }
            sat.r_j2000 = r_next;
            sat.v_j2000 = v_next;
        }
    } catch (...) {
        sat_states[0] = before[0];
        sat_states[1] = before[1];
        throw;
    }

    applied_dv = burns;
    sim_time += game.timestep;
}

void Veltrane::checkAlive() {
    SatState& blue = sat_states[0];
    SatState& red = sat_states[1];
    if (norm3(blue.r_j2000 - red.r_j2000) < game.capture_distance) {
        blue.is_alive = false;
    }
    if (std::abs(red.dv_remain) < eps_dv) {
        red.is_alive = false;
    }
}

bool Veltrane::isTerminal() const noexcept {
    return !sat_states[0].is_alive || !sat_states[1].is_alive;
}

bool Veltrane::isTruncated() const noexcept {
    return sim_time >= game.terminal_time;
}

// ---------------------------------------------------------------------------------------
// State injection and snapshot.

SatStateMap Veltrane::getSatStates() const {
    SatStateMap states;
    states.emplace(agent_names[0], sat_states[0]);
    states.emplace(agent_names[1], sat_states[1]);
    return states;
}

std::string Veltrane::engineState() const {
    std::ostringstream os;
    os << *rng;
    return os.str();
}

void Veltrane::setEngineState(const std::string& text) {
    std::istringstream is(text);
    std::mt19937 restored;
    is >> restored;
    if (is.fail()) {
        throw std::invalid_argument("Veltrane: not a random engine state");
    }
    *rng = restored;
}

void Veltrane::checkInjectable(const std::string& name, const SatState& state) {
    if (!state.r_j2000.allFinite() || !state.v_j2000.allFinite() || !std::isfinite(state.dv_remain)) {
        throw std::invalid_argument("resetWithStates: the state of " + name + " is not finite");
    }
    if (norm3(state.r_j2000) == 0.0) {
        throw std::invalid_argument("resetWithStates: the position of " + name + " is zero");
    }
}

void Veltrane::resetWithStates(const SatStateMap& states) {
    // Check everything before changing anything.
    for (const auto& [name, state] : states) {
        if (name != agent_names[0] && name != agent_names[1]) {
            throw std::invalid_argument("resetWithStates: unknown satellite '" + name +
                                        "'; the satellites are 'blue_sat' and 'red_sat'");
        }
        checkInjectable(name, state);
    }
    sim_time = 0.0;
    applied_dv = noBurns();
    for (std::size_t k = 0; k < static_cast<std::size_t>(num_agents); ++k) {
        const auto found = states.find(agent_names[k]);
        if (found != states.end()) {
            sat_states[k] = found->second;
        }
    }
}

}  // namespace ryn
