// Reward terms. Only the pursuer (red, agent 1) is rewarded; the evader's entry is 0.
// d_i is the distance of satellite i from blue (km), cd the capture distance (km).
#include <cmath>
#include <stdexcept>
#include <string>

#include "astro/elements.h"
#include "env/vector_math.h"
#include "env/veltrane.h"

namespace ryn {

using env_detail::clamp_to;
using env_detail::min_of;
using env_detail::norm3;

void Veltrane::getRewards(const std::vector<Vec3>& actions, std::vector<double>& rewards) const {
    if (actions.size() < static_cast<std::size_t>(num_agents)) {
        throw std::invalid_argument("agents_actions.size() != num_agents");
    }
    rewards.assign(static_cast<std::size_t>(num_agents), 0.0);

    double red = 0.0;
    red += getFormationReward();
    red += getDistanceRewardNew(1);
    red += getCaptureReward(1);
    red += appliedFuelReward();
    red += getTimeReward();
    rewards[1] = red;
}

double Veltrane::getFormationReward() const noexcept {
    return 0.0;
}

double Veltrane::getDistanceRewardNew(int i) const {
    // Linear in the distance: positive inside cd, zero at it, negative beyond.
    return (distanceFromBlue(i) - game.capture_distance) * (-game.reward_phase_dist_weight) / game.capture_distance;
}

double Veltrane::getCaptureReward(int i) const {
    return distanceFromBlue(i) < game.capture_distance ? game.reward_capture_weight : 0.0;
}

double Veltrane::getFuelReward(int i, const Vec3& a) const {
    // The delta-v that the step would apply at most: the request, limited by the budget
    // left and by red's per-step cap (the cap is red's for either index). A request with a
    // non-finite component fires nothing (see processDynamics) and is charged nothing; a finite
    // request whose norm overflows fires the full limit.
    const SatState& sat = record(i);
    if (!a.allFinite()) {
        return 0.0;
    }
    const double spent = min_of(game.dv_max_per_step_red, min_of(sat.dv_remain, norm3(a)));
    return game.reward_fuel_weight * spent;
}

double Veltrane::appliedFuelReward() const noexcept {
    // What the step took from red's budget (processDynamics subtracts this norm), so a burn is
    // charged in full also when it used up the last of the budget.
    return game.reward_fuel_weight * norm3(applied_dv[1]);
}

double Veltrane::getTimeReward() const noexcept {
    return game.reward_time_weight;
}

bool Veltrane::isCaptured() const noexcept {
    return !sat_states[0].is_alive;
}

double Veltrane::getDistanceReward(int i) const {
    // Phasing reward from the classical elements of satellite i and of blue
    // (Curtis, Algorithm 4.2 for the elements). A far regime pays for a semi-major-axis
    // difference whose drift closes the phase gap; a near regime pays for proximity.
    const SatState& sat = record(i);
    const SatState& blue = sat_states[0];
    const double d = distanceFromBlue(i);  // km

    Vec6 el_i;
    Vec6 el_0;
    rv2coe(sat.r_j2000, sat.v_j2000, el_i);
    rv2coe(blue.r_j2000, blue.v_j2000, el_0);

    // Phase difference brought into [-pi, pi).
    double dnu = std::fmod(el_i[5] - el_0[5] + PI, TWO_PI);
    if (dnu < 0.0) dnu += TWO_PI;
    dnu -= PI;

    const double dsma = (el_i[0] - el_0[0]) / el_0[0];  // relative semi-major-axis difference
    const double abs_dsma = std::fabs(dsma);

    // Far term. A larger (slower) orbit while ahead, or a smaller (faster) one while behind,
    // closes the gap.
    double far;
    if (dnu * dsma < 0.0) {
        far = -1.0 - abs_dsma * game.reward_far_sma_penalty_scale;
    } else {
        far = clamp_to(abs_dsma * game.reward_far_drift_scale, 0.0, game.reward_far_drift_max) +
              game.reward_far_angle_weight * (PI - std::fabs(dnu)) / PI;
    }

    // Near term: distance credit in units of the capture distance, less an energy charge.
    const double rho = d / game.capture_distance;
    double credit;
    if (rho <= 1.0) {
        credit = 1.0 + game.reward_dist_capture_bonus * (1.0 - rho);
    } else if (rho <= 2.0) {
        credit = 2.0 - rho;
    } else if (2.0 - rho < game.reward_dist_min) {
        credit = game.reward_dist_min;
    } else {
        credit = min_of(2.0 - rho, 0.0);
    }
    const double near = credit - game.reward_near_energy_weight * (game.reward_near_energy_scale * abs_dsma);

    const double alpha = clamp_to(abs_dsma * game.reward_alpha_scale, 0.0, 1.0);
    return game.reward_phase_dist_weight * (alpha * far + (1.0 - alpha) * near);
}

}  // namespace ryn
