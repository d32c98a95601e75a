// Array adapter: the facade with numpy-array actions, rewards and observations.
#pragma once

#include <nanobind/ndarray.h>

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
    int getObsSize() const noexcept { return Veltrane::obs_size; }
};

}  // namespace ryn
