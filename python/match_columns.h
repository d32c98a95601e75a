// What the single and the batched environments share in Python: the names of the game's options
// (who controls each side, blue's reward, the learnable observation) and one declaration of the
// arrays a step or a reset hands out, built from the core's StepColumns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "env/learnable.h"
#include "env/match.h"
#include "policies/policies.h"

namespace ryn::columns {

namespace nb = nanobind;

template <typename T>
using NumpyArray = nb::ndarray<nb::numpy, T>;

/// A new numpy array that owns its buffer, and that buffer for the core to fill. The buffer is
/// left uninitialised: the core writes every element of every output of a call that succeeds,
/// and the arrays of a call that fails are never handed out.
template <typename T>
struct Owned {
    T* data;
    NumpyArray<T> array;
};

/// A side's index in the core (0 "blue", 1 "red"); std::invalid_argument (ValueError) otherwise.
inline int observerIndex(const std::string& side) {
    if (side == "blue") {
        return 0;
    }
    if (side == "red") {
        return 1;
    }
    throw std::invalid_argument("side must be 'red' or 'blue', got '" + side + "'");
}

template <typename T>
Owned<T> newArray(std::initializer_list<std::size_t> shape) {
    std::size_t count = 1;
    for (std::size_t s : shape) count *= s;
    std::unique_ptr<T[]> buffer(new T[count]);
    nb::capsule owner(buffer.get(), [](void* p) noexcept { delete[] static_cast<T*>(p); });
    T* data = buffer.release();
    return {data, NumpyArray<T>(data, shape.size(), shape.begin(), owner)};
}

/// A step's output column: a numpy array made by numpy itself and the buffer it owns, as
/// newArray's (uninitialised). A third of newArray's time, which shows where a step returns
/// several small arrays; returned as a plain object (annotate the binding's signature).
template <typename T>
struct Column {
    T* data;
    nb::object array;
};

/// numpy's name of T: its kind and its size in bytes ("f8", "i8", "u1", "b1").
template <typename T>
std::string numpyDtypeName() {
    static_assert(std::is_arithmetic_v<T>, "numpy arrays here hold numbers");
    const char kind = std::is_same_v<T, bool> ? 'b' : std::is_floating_point_v<T> ? 'f' : std::is_signed_v<T> ? 'i' : 'u';
    return kind + std::to_string(sizeof(T));
}

template <typename T>
Column<T> newColumn(std::initializer_list<std::size_t> shape) {
    // Made once and never destroyed: Python objects must not outlive the interpreter's teardown.
    static const auto* empty = new nb::object(nb::module_::import_("numpy").attr("empty"));
    static const auto* dtype = new nb::object(nb::module_::import_("numpy").attr("dtype")(numpyDtypeName<T>().c_str()));
    nb::list dims;
    for (std::size_t s : shape) dims.append(s);
    nb::object array = (*empty)(nb::tuple(dims), *dtype);
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
        throw nb::python_error();
    }
    T* data = static_cast<T*>(view.buf);
    PyBuffer_Release(&view);  // the array owns the buffer, and whoever holds the array keeps it
    return {data, std::move(array)};
}

// ---------------------------------------------------------------------------------------
// Names.

/// "external", or the name of a built-in policy that may play `side`.
inline Controller parseController(const std::string& text, PolicySide side) {
    if (text == "external") {
        return std::nullopt;
    }
    return policyByName(text, side);
}

inline std::string controllerName(const Controller& c) {
    return c ? std::string(policyName(*c)) : std::string("external");
}

inline BlueReward parseBlueReward(const std::string& text) {
    if (text == "none") return BlueReward::None;
    if (text == "zero_sum") return BlueReward::ZeroSum;
    if (text == "evader") return BlueReward::Evader;
    throw std::invalid_argument("unknown blue_reward '" + text + "'; expected one of 'none', 'zero_sum', 'evader'");
}

inline std::string blueRewardName(BlueReward r) {
    switch (r) {
        case BlueReward::ZeroSum: return "zero_sum";
        case BlueReward::Evader: return "evader";
        case BlueReward::None: break;
    }
    return "none";
}

inline ObservationKind parseObservation(const std::string& text) {
    if (text == "raw") return ObservationKind::Raw;
    if (text == "relative") return ObservationKind::Relative;
    if (text == "scaled") return ObservationKind::Scaled;
    if (text == "tracking") return ObservationKind::Tracking;
    throw std::invalid_argument("unknown observation '" + text + "'; expected one of 'raw', 'relative', 'scaled', 'tracking'");
}

inline std::string observationName(ObservationKind k) {
    switch (k) {
        case ObservationKind::Relative: return "relative";
        case ObservationKind::Scaled: return "scaled";
        case ObservationKind::Tracking: return "tracking";
        case ObservationKind::Raw: break;
    }
    return "raw";
}

/// The game's options from their Python names.
inline MatchOptions matchOptions(const std::string& evader, const std::string& pursuer, const std::string& blue_reward,
                                 const std::string& observation) {
    MatchOptions o;
    o.evader = parseController(evader, PolicySide::Evader);
    o.pursuer = parseController(pursuer, PolicySide::Pursuer);
    o.blue_reward = parseBlueReward(blue_reward);
    o.observation = parseObservation(observation);
    return o;
}

// ---------------------------------------------------------------------------------------
// The arrays of one step or reset.

/// New arrays for the columns of N environments, and the StepColumns that point at them. The
/// observation is the learnable one of `learn_size` values per agent (float32), or the raw one
/// (float64) when learn_size is 0.
struct Arrays {
    StepColumns ptrs;
    nb::object obs;
    Column<double> rewards;
    Column<bool> terminal;
    Column<bool> truncated;
    Column<std::uint8_t> end_reason;
    Column<double> dv_remain;
    Column<double> sim_time;
    Column<bool> captured;
    Column<double> distance;
    Column<double> applied_dv;

    Arrays(std::size_t n, int learn_size)
        : rewards(newColumn<double>({n, 2})),
          terminal(newColumn<bool>({n})),
          truncated(newColumn<bool>({n})),
          end_reason(newColumn<std::uint8_t>({n})),
          dv_remain(newColumn<double>({n, 2})),
          sim_time(newColumn<double>({n})),
          captured(newColumn<bool>({n})),
          distance(newColumn<double>({n})),
          applied_dv(newColumn<double>({n, 2, 3})) {
        if (learn_size > 0) {
            auto learn = newColumn<float>({n, 2, static_cast<std::size_t>(learn_size)});
            ptrs.learn = learn.data;
            obs = learn.array;
        } else {
            auto raw = newColumn<double>({n, 2, static_cast<std::size_t>(Veltrane::obs_size)});
            ptrs.obs = raw.data;
            obs = raw.array;
        }
        ptrs.rewards = rewards.data;
        ptrs.terminal = terminal.data;
        ptrs.truncated = truncated.data;
        ptrs.end_reason = end_reason.data;
        ptrs.dv_remain = dv_remain.data;
        ptrs.sim_time = sim_time.data;
        ptrs.captured = captured.data;
        ptrs.distance = distance.data;
        ptrs.applied_dv = applied_dv.data;
    }

    /// The info columns under their keys (with `prefix`, e.g. "final_"): "dv_remain" (N, 2)
    /// km/s, "time" (N,) s, "captured" (N,), "distance" (N,) km, "end_reason" (N,) codes
    /// (0 running, 1 captured, 2 fuel_out, 3 time_limit) and "applied_dv" (N, 2, 3) km/s (the
    /// burns of the step that led to the row's state, each in its agent's LVLH axes; zero for a
    /// fresh episode).
    void intoInfo(nb::dict& info, const std::string& prefix = "") const {
        info[(prefix + "dv_remain").c_str()] = dv_remain.array;
        info[(prefix + "time").c_str()] = sim_time.array;
        info[(prefix + "captured").c_str()] = captured.array;
        info[(prefix + "distance").c_str()] = distance.array;
        info[(prefix + "end_reason").c_str()] = end_reason.array;
        info[(prefix + "applied_dv").c_str()] = applied_dv.array;
    }
};

}  // namespace ryn::columns
