#include <cmath>
#include <stdexcept>
#include <string>

#include "settings/ryn_settings.h"

namespace ryn {

namespace {

// Upper angle bounds in double; the float value is widened before the comparison.
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

void refuseIf(bool broken, const char* message) {
    if (broken) {
        throw std::invalid_argument(message);
    }
}

}  // namespace

// Rules run in a fixed order and the first broken one is reported. A non-finite float value
// (nan, inf, or a text that parses as such) is refused first, key by key in name order, since
// the ordered comparisons of the rules below would let a NaN pass every one of them.
void RYNSettings::validate() const {
    for (const auto& [key, unused] : floatDefaults) {
        (void)unused;
        if (getInternalPos(key) < 0 && getExternalPos(key) < 0) {
            continue;
        }
        if (!std::isfinite(getFloat(key, false))) {
            throw std::invalid_argument("RYNSettings: " + key + " must be finite");
        }
    }

    const auto get = [this](const char* key) { return getFloat(key, false); };

    const float sma = get("sma_base");  // km
    refuseIf(sma <= 0.0f, "RYNSettings: sma_base must be > 0");

    const float ecc = get("ecc_base");
    refuseIf(ecc < 0.0f || ecc >= 1.0f, "RYNSettings: ecc_base must be in [0, 1)");

    const float incl = get("incl_base");  // rad
    refuseIf(incl < 0.0f || static_cast<double>(incl) > kPi, "RYNSettings: incl_base must be in [0, pi] rad");

    const float raan = get("RA_base");  // rad
    refuseIf(raan < 0.0f || static_cast<double>(raan) > kTwoPi, "RYNSettings: RA_base must be in [0, 2*pi] rad");

    const float argp = get("w_base");  // rad
    refuseIf(argp < 0.0f || static_cast<double>(argp) > kTwoPi, "RYNSettings: w_base must be in [0, 2*pi] rad");

    const float nu = get("TA_base");  // rad
    refuseIf(nu < 0.0f || static_cast<double>(nu) > kTwoPi, "RYNSettings: TA_base must be in [0, 2*pi] rad");

    refuseIf(get("dv_init_red") <= 0.0f, "RYNSettings: dv_init_red must be > 0");
    refuseIf(get("dv_init_blue") <= 0.0f, "RYNSettings: dv_init_blue must be > 0");
    refuseIf(get("dv_max_per_step_red") <= 0.0f, "RYNSettings: dv_max_per_step_red must be > 0");
    refuseIf(get("dv_max_per_step_blue") <= 0.0f, "RYNSettings: dv_max_per_step_blue must be > 0");
    refuseIf(get("capture_distance") <= 0.0f, "RYNSettings: capture_distance must be > 0");

    const float timestep = get("timestep");  // s
    refuseIf(timestep <= 0.0f, "RYNSettings: timestep must be > 0");
    const float terminalTime = get("terminal_time");  // s
    refuseIf(terminalTime <= 0.0f, "RYNSettings: terminal_time must be > 0");
    refuseIf(terminalTime < timestep, "RYNSettings: terminal_time must be >= timestep");

    const float smaPerturbMax = get("sma_perturb_max");  // km
    refuseIf(smaPerturbMax <= 0.0f, "RYNSettings: sma_perturb_max must be > 0");
    refuseIf(smaPerturbMax >= sma, "RYNSettings: sma_perturb_max must be < sma_base");

    const float offsetMin = get("dist_init_offset_min");  // km
    const float offsetMax = get("dist_init_offset_max");  // km
    refuseIf(offsetMin < 0.0f, "RYNSettings: dist_init_offset_min must be >= 0");
    refuseIf(offsetMin <= 0.0f, "RYNSettings: dist_init_offset_min must be > 0");
    refuseIf(offsetMin >= offsetMax, "RYNSettings: dist_init_offset_min must be < dist_init_offset_max");

    refuseIf(get("reward_time_weight") > 0.0f, "RYNSettings: reward_time_weight (penalty) must be <= 0");
    refuseIf(get("reward_formation_weight") < 0.0f, "RYNSettings: reward_formation_weight must be >= 0");
    refuseIf(get("reward_fuel_weight") > 0.0f, "RYNSettings: reward_fuel_weight (penalty) must be <= 0");
    refuseIf(get("reward_capture_weight") < 0.0f, "RYNSettings: reward_capture_weight must be >= 0");
    refuseIf(get("reward_timeout_weight") > 0.0f, "RYNSettings: reward_timeout_weight (penalty) must be <= 0");
    refuseIf(get("reward_fuelout_weight") > 0.0f, "RYNSettings: reward_fuelout_weight (penalty) must be <= 0");
    refuseIf(get("reward_phase_dist_weight") < 0.0f, "RYNSettings: reward_phase_dist_weight must be >= 0");
}

}  // namespace ryn
