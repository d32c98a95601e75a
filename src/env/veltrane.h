// The two-satellite pursuit-evasion environment.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "astro/types.h"
#include "env/sat_state.h"
#include "settings/ryn_settings.h"

namespace ryn {

/// Uniform real distribution with a fixed, library-independent algorithm:
/// u = (x1 + x2 * 2^32) / 2^64 from two 32-bit engine outputs, result a + (b - a) * u.
struct UniformReal {
    double a = 0.0;
    double b = 1.0;
    double operator()(std::mt19937& rng) const;
};

/// {0, 1} draw: the lowest bit of one engine output.
struct SideDraw {
    int operator()(std::mt19937& rng) const;
};

/// The force model of the coast between burns.
enum class Dynamics : std::uint8_t {
    TwoBody = 0,  // point-mass Earth, Kepler's solution (rv_from_r0v0)
    J2 = 1,       // point mass plus the J2 zonal term, integrated (rv_from_r0v0_j2)
};

/// "two_body" or "j2".
std::string_view dynamicsName(Dynamics dynamics) noexcept;
/// The Dynamics of dynamicsName's text; std::invalid_argument for any other text.
Dynamics dynamicsFromName(std::string_view name);

/// Both agents' burns of one step, km/s, row k in agent k's own LVLH axes at the start of the step.
using AgentBurns = std::array<Vec3, 2>;

inline AgentBurns noBurns() noexcept { return {Vec3::Zero(), Vec3::Zero()}; }

/// What a step changes: both records, the clock and the burns the step applied. Stepping never
/// touches the engine, so putting this back undoes a step exactly.
struct StepState {
    std::array<SatState, 2> sats;
    double sim_time = 0.0;  // s
    AgentBurns applied_dv = noBurns();  // km/s, see Veltrane::appliedDv
};

/// The settings values an environment copies when it is built, widened to double (the double of
/// exactly the stored 32-bit float). A batch may give an environment other values per episode
/// (Veltrane::setGame, randomization.h).
struct GameValues {
    double dv_init_red = 0.0;           // km/s, red's budget at each reset
    double dv_init_blue = 0.0;          // km/s, blue's budget at each reset
    double dv_max_per_step_red = 0.0;   // km/s, red's per-step cap (also the fuel reward's cap)
    double dv_max_per_step_blue = 0.0;  // km/s, blue's per-step cap
    double capture_distance = 0.0;      // km
    double timestep = 0.0;              // s
    double terminal_time = 0.0;         // s
    double sma_perturb_max = 0.0;       // km
    double dist_init_offset_max = 0.0;  // km, beyond the capture distance
    double dist_init_offset_min = 0.0;  // km, beyond the capture distance
    double reward_time_weight = 0.0;
    double reward_formation_weight = 0.0;  // no computation uses it
    double reward_fuel_weight = 0.0;
    double reward_capture_weight = 0.0;
    double reward_timeout_weight = 0.0;    // no computation uses it
    double reward_fuelout_weight = 0.0;    // no computation uses it
    double reward_phase_dist_weight = 0.0;
    double reward_far_sma_penalty_scale = 0.0;
    double reward_far_drift_scale = 0.0;
    double reward_far_drift_max = 0.0;
    double reward_far_angle_weight = 0.0;
    double reward_near_energy_scale = 0.0;
    double reward_near_energy_weight = 0.0;
    double reward_dist_capture_bonus = 0.0;
    double reward_dist_min = 0.0;
    double reward_alpha_scale = 0.0;

    /// The values of `settings` (lenient reads: std::out_of_range for a missing key).
    static GameValues read(const RYNSettings& settings);
    bool operator==(const GameValues&) const = default;
};

class Veltrane {
public:
    static constexpr int num_agents = 2;
    static constexpr int obs_size = 12;
    static constexpr double eps_dv = 1e-12;  // km/s

    /// Reads, validates and copies the settings, seeds the engine and runs the first reset.
    /// `settings` must outlive the environment.
    explicit Veltrane(const RYNSettings& settings);

    // Episode control. reset() re-validates the settings when they were written since the
    // last validation (std::invalid_argument, nothing changed). resetWithStates() refuses
    // unknown names and non-finite or zero-radius records (std::invalid_argument, nothing
    // changed); names left out keep their records.
    void reset();
    void resetWithStates(const SatStateMap& states);
    /// The engine seeded again from random_seed, then reset(): the first episode of the
    /// environment's sequence, played with its current game (setGame).
    void restart();
    /// Throws std::invalid_argument unless `state` is finite with a nonzero position.
    static void checkInjectable(const std::string& name, const SatState& state);
    SatStateMap getSatStates() const;
    /// The random engine's state in the standard text form, so that a copy (e.g. an unpickled
    /// environment) continues the same sequence; setEngineState throws std::invalid_argument for
    /// text that is not such a state, and then changes nothing.
    std::string engineState() const;
    void setEngineState(const std::string& text);
    StepState stepState() const noexcept { return {sat_states, sim_time, applied_dv}; }
    void restoreStepState(const StepState& state) noexcept {
        sat_states = state.sats;
        sim_time = state.sim_time;
        applied_dv = state.applied_dv;
    }

    /// The coast's force model, TwoBody unless set. A setting of the environment, not of its
    /// episode: resets, injections and step-state restores keep it.
    Dynamics dynamics() const noexcept { return dynamics_model; }
    void setDynamics(Dynamics dynamics) noexcept { dynamics_model = dynamics; }

    // Stepping: actions are per-agent delta-v requests (km/s) in each agent's own LVLH axes.
    void act(const std::vector<Vec3>& actions);
    void processDynamics(const std::vector<Vec3>& actions);
    void checkAlive();
    bool isTerminal() const noexcept;
    bool isTruncated() const noexcept;
    double getCurrentTime() const noexcept { return sim_time; }
    /// The delta-v each agent's last step applied (km/s, row k in agent k's own LVLH axes at the
    /// start of that step): its request after the per-step cap and the budget left, zero for a
    /// request with a non-finite component. Both rows are zero after a reset or an injection.
    const AgentBurns& appliedDv() const noexcept { return applied_dv; }

    // Observations.
    int getObsSize(int agent) const noexcept;
    void getObservations(std::vector<Eigen::VectorXd>& obs) const;
    /// The same 12 values of each agent written straight to caller buffers (no allocation).
    void writeObservations(double* blue_out, double* red_out) const noexcept;
    /// Element 9 of both agents' observations alone (the Sun phase angles, rad), blue's then red's.
    void writeSunAngles(double* out) const noexcept;

    // Rewards (only red is rewarded; entry 0 is always 0). getRewards is the reward of the step
    // just taken: its fuel term charges the burn that step applied (appliedFuelReward), so the
    // actions are only counted (at least 2), not read. getFuelReward prices a request against
    // the budget left now.
    void getRewards(const std::vector<Vec3>& actions, std::vector<double>& rewards) const;
    /// reward_fuel_weight times the norm of red's burn in the last step (km/s); 0 after a reset.
    double appliedFuelReward() const noexcept;
    double getFormationReward() const noexcept;
    double getDistanceRewardNew(int i) const;
    double getCaptureReward(int i) const;
    double getFuelReward(int i, const Vec3& a) const;
    double getTimeReward() const noexcept;
    double getDistanceReward(int i) const;
    bool isCaptured() const noexcept;

    // Read-only access for callers and tests.
    const std::vector<std::string>& agentNames() const noexcept { return agent_names; }
    const std::array<SatState, num_agents>& satStates() const noexcept { return sat_states; }
    int randomSeed() const noexcept { return random_seed; }
    double timeStep() const noexcept { return game.timestep; }
    double terminalTime() const noexcept { return game.terminal_time; }
    double captureDistance() const noexcept { return game.capture_distance; }
    /// Red's reward in a step that ends closer than the capture distance.
    double captureWeight() const noexcept { return game.reward_capture_weight; }
    double dvMaxPerStep(int agent) const;
    double dvInit(int agent) const;
    /// The values the current episode plays with.
    const GameValues& gameValues() const noexcept { return game; }
    /// Plays the next episodes with `values` and the base orbit of `settings` (which resets read
    /// again), as an environment built from settings holding those values would, from the next
    /// reset on (budgets, separations and offsets are drawn there; caps, capture distance,
    /// rewards and the clock's limits apply at once). `settings` must have passed validation,
    /// must not be written while the environment uses it and must outlive that use; `values`
    /// must be ones such settings could hold. The engine and the episode's records are kept.
    void setGame(const RYNSettings& settings, const GameValues& values) noexcept;

private:
    const SatState& record(int i) const;  // throws std::out_of_range unless i is 0 or 1
    double distanceFromBlue(int i) const;
    void setDistributions() noexcept;  // the offset and separation bounds from `game`

    const RYNSettings* settings;
    std::uint64_t validated_revision = 0;  // settings revision that last passed validation
    int random_seed;
    GameValues game;  // the current episode's values
    Dynamics dynamics_model = Dynamics::TwoBody;
    std::vector<std::string> agent_names;
    std::array<SatState, num_agents> sat_states{};
    double sim_time = 0.0;
    AgentBurns applied_dv = noBurns();  // km/s, the last step's burns (appliedDv)
    std::int64_t reference_epoch = 0;  // ms since 1970-01-01 00:00:00 UTC
    // Out of line: the engine's 5 kB are used only by resets, and without them an environment
    // is about 0.4 kB, so stepping many environments in a row reads contiguous memory.
    std::unique_ptr<std::mt19937> rng = std::make_unique<std::mt19937>();
    UniformReal sma_offset_dist;
    UniformReal anomaly_dist;
    UniformReal separation_dist;
    SideDraw side_dist;
};

}  // namespace ryn
