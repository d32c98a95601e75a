// Array adapter: the facade with numpy-array actions, rewards and observations.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <vector>

#include "interface/ryn_interface.h"

namespace ryn {

namespace nb = nanobind;

/// Actions: float64 array of any dimensions, strides and memory order; read-only accepted.
using ActionsArray = nb::ndarray<nb::numpy, const double, nb::device::cpu>;
using RewardsArray = nb::ndarray<nb::numpy, double, nb::ndim<1>, nb::c_contig>;
using ObservationsArray = nb::ndarray<nb::numpy, double, nb::ndim<2>, nb::c_contig>;

class RYNPythonInterface : public RYNInterface {
public:
    /// One step with a (2, 3) actions array.
    void act(const ActionsArray& actions);
    /// Rewards [blue, red] for a (2, 3) actions array, as a new array.
    RewardsArray getRewards(const ActionsArray& actions) const;
    /// Observations as a new (2, 12) array, row i for agent i.
    ObservationsArray getObservations() const;
    bool isTerminal() const;
    bool isTruncated() const;
    /// act, then observations, rewards for the same actions and both flags, in one call:
    /// (obs (2, 12), rewards (2,), terminal, truncated). Checks and errors as act.
    nb::tuple step(const ActionsArray& actions);
    /// step() with actions in units of each agent's per-step cap (row k times
    /// dv_max_per_step of agent k), and status() appended: what an RL environment step needs.
    nb::tuple stepUnit(const ActionsArray& unit_actions);
    /// (time s, blue's dv_remain km/s, red's dv_remain km/s, captured, distance km): what the
    /// per-step infos need.
    nb::tuple status() const;
    int getObsSize() const noexcept { return Veltrane::obs_size; }

private:
    Veltrane& checkedForAct(const ActionsArray& actions, const char* op) const;
    nb::tuple stepWith(Veltrane& env, const std::vector<Vec3>& converted);
    static nb::tuple statusOf(const Veltrane& env);

    // Reused between calls, so that a step allocates only the arrays it hands out.
    mutable std::vector<Eigen::VectorXd> obs_scratch;
    mutable std::vector<double> rewards_scratch;
};

}  // namespace ryn
