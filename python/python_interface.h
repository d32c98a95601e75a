// Array adapter: the facade with numpy-array actions, rewards and observations.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <optional>
#include <string>
#include <vector>

#include "env/match.h"
#include "interface/ryn_interface.h"

namespace ryn {

namespace nb = nanobind;

/// Actions: float64 array of any dimensions, strides and memory order; read-only accepted.
using ActionsArray = nb::ndarray<nb::numpy, const double, nb::device::cpu>;
using RewardsArray = nb::ndarray<nb::numpy, double, nb::ndim<1>, nb::c_contig>;
using ObservationsArray = nb::ndarray<nb::numpy, double, nb::ndim<2>, nb::c_contig>;
using AppliedArray = nb::ndarray<nb::numpy, double, nb::shape<2, 3>, nb::c_contig>;

/// Any CPU array, any dtype, unconverted: its shape is checked before its elements are read.
using AnyActionsArray = nb::ndarray<nb::ro, nb::device::cpu>;

// The array-taking methods take the argument as it came: the shape of an array of any dtype is
// checked first, and only an array of the right shape is converted to float64, so a huge
// wrong-shaped array (e.g. a broadcast view) is refused at once whatever its dtype.
class RYNPythonInterface : public RYNInterface {
public:
    /// One step with a (2, 3) actions array.
    void act(nb::handle actions);
    /// Rewards [blue, red] for a (2, 3) actions array, as a new array.
    RewardsArray getRewards(nb::handle actions) const;
    /// Observations as a new (2, 12) array, row i for agent i.
    ObservationsArray getObservations() const;
    bool isTerminal() const;
    bool isTruncated() const;
    /// act, then observations, rewards for the same actions and both flags, in one call:
    /// (obs (2, 12), rewards (2,), terminal, truncated). Checks and errors as act.
    nb::tuple step(nb::handle actions);
    /// step() with actions in units of each agent's per-step cap (row k times
    /// dv_max_per_step of agent k), and status() appended: what an RL environment step needs.
    nb::tuple stepUnit(nb::handle unit_actions);
    /// (time s, blue's dv_remain km/s, red's dv_remain km/s, captured, distance km): what the
    /// per-step infos need.
    nb::tuple status() const;
    int getObsSize() const noexcept { return Veltrane::obs_size; }
    /// The burns of the last step as a new (2, 3) array, km/s, row k in agent k's own LVLH axes
    /// (Veltrane::appliedDv; zeros after a reset or an injection).
    AppliedArray getApplied() const;
    /// What `side` ("blue" or "red") sees of both satellites: (states (2, 8), burns (2, 3)) laid
    /// out as a batch's rows (writeSensedView; the exact ones while the game does not sense).
    nb::tuple getSensedView(const std::string& side) const;

    // ---- The game around the environment, as the batch plays it (see env/match.h).
    /// Who controls each side ('external' or a built-in policy), blue's reward and the
    /// learnable observation; std::invalid_argument for an unknown name.
    /// `dynamics`: the coast's force model, "two_body" or "j2" (Veltrane::setDynamics), kept by
    /// every later init() and applied to the current environment at once.
    /// `sensing`: imperfect sensing of the other satellite (env/sensing.h), kept by every later
    /// init(); with an environment, its sensing starts afresh at once (stream from its seed, first
    /// sightings of its current state). std::invalid_argument for options validate() refuses.
    void configure(const std::string& evader, const std::string& pursuer, const std::string& blue_reward,
                   const std::string& observation, const std::string& dynamics = "two_body",
                   const SensingOptions& sensing = SensingOptions{});
    /// init(), then the scripted policies' generators and the sensing stream seeded from
    /// random_seed (as copy i of a batch seeded random_seed - i is), and the first sightings.
    void initGame();
    /// RYNInterface's reset and injection, each followed by the episode's first sightings.
    void reset();
    void resetWithStates(const SatStateMap& states);
    /// One step with actions in units of each agent's per-step cap, (2, 3) (a scripted side's
    /// row is not read): (observations of the configured kind, rewards (2,), terminal,
    /// truncated, info). A failed step changes nothing.
    /// With `units` false the actions are requests in km/s (as act()'s), not units of the caps.
    nb::tuple play(nb::handle actions, bool units = true);
    /// (observations of the configured kind, or of `kind` when given, info) of the current state,
    /// without stepping; std::invalid_argument for an unknown kind.
    nb::tuple observe(const std::optional<std::string>& kind = std::nullopt) const;
    const Match& game() const noexcept { return match; }
    Dynamics dynamics() const noexcept { return dynamics_model; }
    /// The environment's sensing (stream and sightings), meaningful while the game senses and an
    /// environment exists; pickled with the interface.
    const SensingState& sensingState() const noexcept { return sensing_state; }
    void setSensingState(const SensingState& state) { sensing_state = state; }
    /// Starts the sensing of the current environment afresh: its stream from the environment's
    /// seed, its first sightings of the current state (nothing while the game does not sense).
    void restartSensing();
    /// The scripted policies' generator words (pickled with the interface).
    MatchStreams streams;

private:
    Match match;
    Dynamics dynamics_model = Dynamics::TwoBody;
    SensingState sensing_state;
    /// Senses the state a raw step (act, step, step_unit) left, as Match::step does after its own.
    void senseStep(const Veltrane& env) noexcept;
    std::vector<Vec3> match_scratch = std::vector<Vec3>(2);
    /// The checks of act in their order, then the actions converted to float64.
    Veltrane& checkedForAct(nb::handle actions, const char* op, ActionsArray& converted) const;
    nb::tuple stepWith(Veltrane& env, const std::vector<Vec3>& converted);
    /// (obs, info) of the current state under `rules` (which sense as the game does).
    nb::tuple rowOf(const Match& rules, const Veltrane& env) const;
    static nb::tuple statusOf(const Veltrane& env);

    // Reused between calls, so that a step allocates only the arrays it hands out.
    mutable std::vector<Eigen::VectorXd> obs_scratch;
    mutable std::vector<double> rewards_scratch;
};

}  // namespace ryn
