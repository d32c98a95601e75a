#include "batch_bindings.h"

#include "state_codec.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include "env/batch.h"
#include "settings/ryn_settings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace ryn {

namespace {

/// Any numpy-compatible CPU array, any dtype, strides or memory order; read-only accepted.
using AnyArray = nb::ndarray<nb::ro, nb::device::cpu>;
template <typename T>
using NumpyArray = nb::ndarray<nb::numpy, T>;

using StepResult = std::tuple<NumpyArray<double>, NumpyArray<double>, NumpyArray<bool>, NumpyArray<bool>, nb::dict>;

constexpr std::size_t kAgents = VeltraneBatch::num_agents;
constexpr std::size_t kObs = VeltraneBatch::obs_size;
constexpr std::size_t kAction = VeltraneBatch::action_size;
constexpr std::size_t kState = kBatchStateSize;

// ---------------------------------------------------------------------------------------
// Arrays.

/// A new numpy array that owns its buffer, and that buffer for the core to fill. The buffer is
/// left uninitialised: the core writes every element of every output of a call that succeeds,
/// and the arrays of a call that fails are never handed out.
template <typename T>
struct Owned {
    T* data;
    NumpyArray<T> array;
};

template <typename T>
Owned<T> newArray(std::initializer_list<std::size_t> shape) {
    std::size_t count = 1;
    for (std::size_t s : shape) count *= s;
    std::unique_ptr<T[]> buffer(new T[count]);
    nb::capsule owner(buffer.get(), [](void* p) noexcept { delete[] static_cast<T*>(p); });
    T* data = buffer.release();
    return {data, NumpyArray<T>(data, shape.size(), shape.begin(), owner)};
}

std::string shapeText(std::initializer_list<std::size_t> shape) {
    std::string s = "(";
    std::size_t k = 0;
    for (std::size_t d : shape) {
        s += (k++ == 0 ? "" : ", ") + std::to_string(d);
    }
    return s + (shape.size() == 1 ? ",)" : ")");
}

std::string shapeText(const AnyArray& a) {
    std::string s = "(";
    for (std::size_t k = 0; k < a.ndim(); ++k) {
        s += (k == 0 ? "" : ", ") + std::to_string(a.shape(k));
    }
    return s + (a.ndim() == 1 ? ",)" : ")");
}

std::string dtypeText(const nb::dlpack::dtype& t) {
    using Code = nb::dlpack::dtype_code;
    switch (static_cast<Code>(t.code)) {
        case Code::Bool: return "bool";
        case Code::Int: return "int" + std::to_string(t.bits);
        case Code::UInt: return "uint" + std::to_string(t.bits);
        case Code::Float: return "float" + std::to_string(t.bits);
        case Code::Complex: return "complex" + std::to_string(t.bits);
        default: return "dtype code " + std::to_string(t.code) + " of " + std::to_string(t.bits) + " bits";
    }
}

bool isFloat(const AnyArray& a, int bits) {
    return a.dtype().code == static_cast<std::uint8_t>(nb::dlpack::dtype_code::Float) && a.dtype().bits == bits &&
           a.dtype().lanes == 1;
}

bool isBool(const AnyArray& a) {
    return a.dtype().code == static_cast<std::uint8_t>(nb::dlpack::dtype_code::Bool) && a.dtype().bits == 8 &&
           a.dtype().lanes == 1;
}

/// Refuses an array whose shape is not `want` (looked at before any element is read).
void requireShape(const char* where, const char* what, const char* symbolic, const AnyArray& a,
                  std::initializer_list<std::size_t> want) {
    bool ok = a.ndim() == want.size();
    std::size_t k = 0;
    for (std::size_t d : want) {
        ok = ok && a.shape(k++) == d;
    }
    if (!ok) {
        throw std::invalid_argument(std::string(where) + ": expected " + what + " of shape " + symbolic + " = " +
                                    shapeText(want) + ", got " + shapeText(a));
    }
}

/// Copies a 3-d array of Src elements into a C-ordered double buffer, element by element
/// through the array's strides. The data may be misaligned, so each element is copied bytewise
/// rather than read through a typed pointer.
template <typename Src>
void gather3(const AnyArray& a, double* dst) {
    const auto* base = static_cast<const unsigned char*>(a.data());
    const std::int64_t item = static_cast<std::int64_t>(sizeof(Src));
    const std::int64_t s0 = a.stride(0) * item, s1 = a.stride(1) * item, s2 = a.stride(2) * item;
    const auto n0 = static_cast<std::int64_t>(a.shape(0));
    const auto n1 = static_cast<std::int64_t>(a.shape(1));
    const auto n2 = static_cast<std::int64_t>(a.shape(2));
    for (std::int64_t i = 0; i < n0; ++i) {
        for (std::int64_t j = 0; j < n1; ++j) {
            for (std::int64_t k = 0; k < n2; ++k) {
                Src v;
                std::memcpy(&v, base + i * s0 + j * s1 + k * s2, sizeof(Src));
                *dst++ = static_cast<double>(v);
            }
        }
    }
}

/// Copies unit requests into a C-ordered (N, 2, 3) km/s buffer, each component times its agent's
/// cap; `red_only` reads an (N, 3) array into red's rows and leaves blue's at zero.
template <typename Src>
void gatherUnits(const AnyArray& a, bool red_only, const double (&caps)[kAgents], double* dst) {
    const auto* base = static_cast<const unsigned char*>(a.data());
    const std::int64_t item = static_cast<std::int64_t>(sizeof(Src));
    const std::int64_t s0 = a.stride(0) * item;
    const std::int64_t s1 = red_only ? 0 : a.stride(1) * item;
    const std::int64_t s2 = a.stride(a.ndim() - 1) * item;
    const auto n = static_cast<std::int64_t>(a.shape(0));
    for (std::int64_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < kAgents; ++k) {
            for (std::int64_t c = 0; c < static_cast<std::int64_t>(kAction); ++c) {
                double value = 0.0;
                if (!red_only || k == 1) {
                    Src v;
                    std::memcpy(&v, base + i * s0 + (red_only ? 0 : static_cast<std::int64_t>(k)) * s1 + c * s2,
                                sizeof(Src));
                    value = static_cast<double>(v) * caps[k];
                }
                *dst++ = value;
            }
        }
    }
}

/// True when a float64 3-d array can be handed to the core as it is: C-contiguous and aligned.
bool usableInPlace(const AnyArray& a) {
    const auto n1 = static_cast<std::int64_t>(a.shape(1));
    const auto n2 = static_cast<std::int64_t>(a.shape(2));
    return isFloat(a, 64) && (a.shape(0) == 1 || a.stride(0) == n1 * n2) && (n1 == 1 || a.stride(1) == n2) &&
           (n2 == 1 || a.stride(2) == 1) && reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) == 0;
}

/// Refuses actions that are neither float64 nor float32; true for float64.
bool requireFloat(const char* where, const AnyArray& a) {
    if (isFloat(a, 64)) {
        return true;
    }
    if (!isFloat(a, 32)) {
        throw std::invalid_argument(std::string(where) + ": expected float64 or float32 actions, got " +
                                    dtypeText(a.dtype()));
    }
    return false;
}

/// The mask argument as one bool per environment, or null for None.
std::unique_ptr<bool[]> readMask(const char* where, const AnyArray& mask, std::size_t n) {
    if (!mask.is_valid()) {
        return nullptr;
    }
    requireShape(where, "mask", "(N,)", mask, {n});
    if (!isBool(mask)) {
        throw std::invalid_argument(std::string(where) + ": expected a bool mask, got " + dtypeText(mask.dtype()));
    }
    std::unique_ptr<bool[]> out(new bool[n]);
    const auto* base = static_cast<const unsigned char*>(mask.data());
    const std::int64_t stride = mask.stride(0);
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char byte;
        std::memcpy(&byte, base + static_cast<std::int64_t>(i) * stride, 1);
        out[i] = byte != 0;
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Names of the modes.

template <typename Mode>
struct ModeName {
    Mode mode;
    const char* name;
};

constexpr ModeName<AutoresetMode> kAutoresetNames[] = {
    {AutoresetMode::NextStep, "next_step"}, {AutoresetMode::SameStep, "same_step"}, {AutoresetMode::Disabled, "disabled"}};
constexpr ModeName<EvaderMode> kEvaderNames[] = {
    {EvaderMode::External, "external"}, {EvaderMode::Passive, "passive"}, {EvaderMode::Random, "random"}};

/// The mode called `text`; std::invalid_argument naming the choices otherwise.
template <typename Mode, std::size_t N>
Mode parseMode(const char* what, const ModeName<Mode> (&names)[N], const std::string& text) {
    std::string choices;
    for (const ModeName<Mode>& m : names) {
        if (text == m.name) return m.mode;
        choices += (choices.empty() ? "'" : ", '") + std::string(m.name) + "'";
    }
    throw std::invalid_argument(std::string("RYNBatch: unknown ") + what + " '" + text + "'; expected one of " +
                                choices);
}

template <typename Mode, std::size_t N>
std::string modeName(const ModeName<Mode> (&names)[N], Mode mode) {
    for (const ModeName<Mode>& m : names) {
        if (m.mode == mode) return m.name;
    }
    return "";
}

std::string autoresetName(AutoresetMode m) { return modeName(kAutoresetNames, m); }
std::string evaderName(EvaderMode m) { return modeName(kEvaderNames, m); }

// ---------------------------------------------------------------------------------------
// The Python object.

/// The core batch behind a lock: calls from several Python threads take turns (with the
/// interpreter lock released while they wait and run).
class PyBatch {
public:
    PyBatch(long long num_envs, const RYNSettings* settings, const std::string& autoreset, int num_threads,
            const std::string& evader)
        : PyBatch(build(num_envs, settings, autoreset, num_threads, evader)) {}

    /// Takes over a batch built (and restored) beforehand.
    explicit PyBatch(std::unique_ptr<VeltraneBatch> built) : core(std::move(built)) {
        scaled.assign(core->numEnvs() * kAgents * kAction, 0.0);
    }

    /// The core batch for the constructor's arguments, built without the interpreter lock.
    static std::unique_ptr<VeltraneBatch> build(long long num_envs, const RYNSettings* settings,
                                                const std::string& autoreset, int num_threads,
                                                const std::string& evader) {
        if (num_envs < 1) {
            throw std::invalid_argument("RYNBatch: num_envs must be >= 1, got " + std::to_string(num_envs));
        }
        BatchOptions options;
        options.num_envs = static_cast<std::size_t>(num_envs);
        options.autoreset = parseMode("autoreset", kAutoresetNames, autoreset);
        options.evader = parseMode("evader", kEvaderNames, evader);
        options.num_threads = num_threads;
        // The caller's settings are copied while the interpreter lock is held; the environments
        // are built without it.
        RYNSettings copy;
        if (settings != nullptr) {
            settings->copyTo(copy);
        }
        nb::gil_scoped_release release;
        return std::make_unique<VeltraneBatch>(copy, options);
    }

    std::size_t numEnvs() const noexcept { return core->numEnvs(); }

    StepResult step(const AnyArray& actions) {
        const std::size_t n = numEnvs();
        requireShape("RYNBatch.step", "actions", "(N, 2, 3)", actions, {n, kAgents, kAction});
        const bool f64 = requireFloat("RYNBatch.step", actions);
        return stepWith([&]() -> const double* {
            if (usableInPlace(actions)) {
                return static_cast<const double*>(actions.data());
            }
            if (f64) {
                gather3<double>(actions, scaled.data());
            } else {
                gather3<float>(actions, scaled.data());
            }
            return scaled.data();
        });
    }

    /// Requests in [-1, 1] units of each agent's per-step cap: (N, 2, 3), or red's rows alone
    /// (N, 3) when blue is a built-in evader. Each component becomes unit * cap, the product the
    /// single environments form, so both stay bit-identical.
    StepResult stepUnit(const AnyArray& actions) {
        const std::size_t n = numEnvs();
        const bool red_only = actions.ndim() == 2;
        if (red_only && core->evaderMode() == EvaderMode::External) {
            throw std::invalid_argument(
                "RYNBatch.step_unit: red's actions alone, (N, 3), need a built-in evader; this batch's blue is "
                "'external', so pass (N, 2, 3)");
        }
        if (red_only) {
            requireShape("RYNBatch.step_unit", "actions", "(N, 3)", actions, {n, kAction});
        } else {
            requireShape("RYNBatch.step_unit", "actions", "(N, 2, 3)", actions, {n, kAgents, kAction});
        }
        const bool f64 = requireFloat("RYNBatch.step_unit", actions);
        return stepWith([&]() -> const double* {
            const double caps[kAgents] = {core->environment(0).dvMaxPerStep(0), core->environment(0).dvMaxPerStep(1)};
            if (f64) {
                gatherUnits<double>(actions, red_only, caps, scaled.data());
            } else {
                gatherUnits<float>(actions, red_only, caps, scaled.data());
            }
            return scaled.data();
        });
    }

    /// Steps with the requests (km/s, (N, 2, 3) C order) that `actions()` provides once the lock
    /// is held and the interpreter lock released, into new arrays.
    template <typename Actions>
    StepResult stepWith(Actions&& actions) {
        const std::size_t n = numEnvs();
        const bool same_step = core->autoresetMode() == AutoresetMode::SameStep;
        auto obs = newArray<double>({n, kAgents, kObs});
        auto rewards = newArray<double>({n, kAgents});
        auto terminated = newArray<bool>({n});
        auto truncated = newArray<bool>({n});
        auto dv_remain = newArray<double>({n, kAgents});
        auto sim_time = newArray<double>({n});
        auto captured = newArray<bool>({n});
        auto distance = newArray<double>({n});
        BatchStepOutputs out;
        out.obs = obs.data;
        out.rewards = rewards.data;
        out.terminal = terminated.data;
        out.truncated = truncated.data;
        out.dv_remain = dv_remain.data;
        out.sim_time = sim_time.data;
        out.captured = captured.data;
        out.distance = distance.data;
        nb::dict info;
        info["dv_remain"] = dv_remain.array;
        info["time"] = sim_time.array;
        info["captured"] = captured.array;
        info["distance"] = distance.array;
        if (same_step) {
            auto final_obs = newArray<double>({n, kAgents, kObs});
            auto final_dv_remain = newArray<double>({n, kAgents});
            auto final_time = newArray<double>({n});
            auto final_captured = newArray<bool>({n});
            auto final_distance = newArray<double>({n});
            auto ended = newArray<bool>({n});
            out.final_obs = final_obs.data;
            out.final_dv_remain = final_dv_remain.data;
            out.final_sim_time = final_time.data;
            out.final_captured = final_captured.data;
            out.final_distance = final_distance.data;
            out.ended = ended.data;
            info["final_obs"] = final_obs.array;
            info["final_dv_remain"] = final_dv_remain.array;
            info["final_time"] = final_time.array;
            info["final_captured"] = final_captured.array;
            info["final_distance"] = final_distance.array;
            info["ended"] = ended.array;
        }

        {
            nb::gil_scoped_release release;
            const std::lock_guard<std::mutex> guard(lock);
            core->step(actions(), out);
        }
        return {obs.array, rewards.array, terminated.array, truncated.array, info};
    }

    /// A new (N, 2, columns) array that fill(data) writes, with the lock held and the
    /// interpreter lock released.
    template <typename Fill>
    NumpyArray<double> filled(std::size_t columns, Fill&& fill) {
        auto out = newArray<double>({numEnvs(), kAgents, columns});
        {
            nb::gil_scoped_release release;
            const std::lock_guard<std::mutex> guard(lock);
            fill(out.data);
        }
        return out.array;
    }

    NumpyArray<double> reset(const AnyArray& mask) {
        std::unique_ptr<bool[]> selected = readMask("RYNBatch.reset", mask, numEnvs());
        return filled(kObs, [&](double* obs) { core->reset(selected.get(), obs); });
    }

    NumpyArray<double> getObservations() {
        return filled(kObs, [&](double* obs) { core->getObservations(obs); });
    }

    NumpyArray<double> getStates() {
        return filled(kState, [&](double* states) { core->getStates(states); });
    }

    NumpyArray<double> getTimes() {
        auto out = newArray<double>({numEnvs()});
        const std::lock_guard<std::mutex> guard(lock);
        core->getTimes(out.data);
        return out.array;
    }

    void setStates(const AnyArray& states, const AnyArray& mask) {
        const std::size_t n = numEnvs();
        requireShape("RYNBatch.set_states", "states", "(N, 2, 8)", states, {n, kAgents, kState});
        if (!isFloat(states, 64)) {
            throw std::invalid_argument("RYNBatch.set_states: expected float64 states, got " +
                                        dtypeText(states.dtype()));
        }
        std::unique_ptr<bool[]> selected = readMask("RYNBatch.set_states", mask, n);
        nb::gil_scoped_release release;
        std::unique_ptr<double[]> rows(new double[n * kAgents * kState]);
        gather3<double>(states, rows.get());
        const std::lock_guard<std::mutex> guard(lock);
        core->setStates(rows.get(), selected.get());
    }

    NumpyArray<std::int64_t> seeds() const {
        const std::size_t n = numEnvs();
        auto out = newArray<std::int64_t>({n});
        for (std::size_t i = 0; i < n; ++i) {
            out.data[i] = core->seed(i);
        }
        return out.array;
    }

    RYNSettings* settingsCopy() const {
        auto copy = std::make_unique<RYNSettings>();
        core->settings().copyTo(*copy);
        return copy.release();
    }

    std::unique_ptr<VeltraneBatch> core;
    std::mutex lock;
    std::vector<double> scaled;  // (N, 2, 3) km/s: converted requests, written under the lock
};

// ---- Pickling: the settings the batch was built from, its options, and every environment's
// engine, records, clock, evader generator and pending reset, so that a copy continues bit for bit.

nb::tuple batchState(PyBatch& b) {
    // Saved under the batch's lock, so that a copy taken while another thread steps the batch
    // holds every environment at the same step.
    std::vector<BatchEnvState> saved;
    {
        nb::gil_scoped_release release;
        const std::lock_guard<std::mutex> guard(b.lock);
        saved.reserve(b.core->numEnvs());
        for (std::size_t i = 0; i < b.core->numEnvs(); ++i) {
            saved.push_back(b.core->saveEnv(i));
        }
    }
    const VeltraneBatch& core = *b.core;
    nb::list envs;
    for (const BatchEnvState& e : saved) {
        envs.append(nb::make_tuple(e.engine, e.step.sim_time, codec::recordState(e.step.sats[0]),
                                   codec::recordState(e.step.sats[1]), e.evader_rng, e.reset_pending));
    }
    return nb::make_tuple(1, codec::settingsEntries(core.settings()), core.numEnvs(),
                          autoresetName(core.autoresetMode()), core.numThreads(),
                          evaderName(core.evaderMode()), envs);
}

/// Reads a pickled batch, checking every field, then builds and restores the batch in full
/// before the Python object takes it: a refused state leaves nothing behind.
void restoreBatch(PyBatch& self, nb::handle state) {
    const std::string where = "RYNBatch pickle";
    const std::vector<nb::handle> top = codec::items(state, where, 7);
    codec::integer(top[0], where + ".version", 1, 1);
    RYNSettings settings;
    codec::writeEntries(settings, codec::readEntries(top[1], where + ".settings"));
    const long long n = codec::integer(top[2], where + ".num_envs", 1, std::numeric_limits<long long>::max());
    const std::string autoreset = codec::text(top[3], where + ".autoreset");
    const long long threads = codec::integer(top[4], where + ".num_threads", 0, std::numeric_limits<int>::max());
    const std::string evader = codec::text(top[5], where + ".evader");
    const std::string env_where = where + ".environments";
    const std::vector<nb::handle> envs = codec::items(top[6], env_where);
    if (envs.size() != static_cast<std::size_t>(n)) {
        codec::refuse(env_where, "expected num_envs = " + std::to_string(n) + " environments, got " +
                                     std::to_string(envs.size()));
    }
    std::vector<BatchEnvState> saved(envs.size());
    for (std::size_t i = 0; i < envs.size(); ++i) {
        const std::string at = codec::item(env_where, i);
        const std::vector<nb::handle> e = codec::items(envs[i], at, 6);
        BatchEnvState& s = saved[i];
        s.engine = codec::readEngine(e[0], codec::field(at, "engine"));
        s.step.sim_time = codec::readClock(e[1], codec::field(at, "clock"));
        s.step.sats[0] = codec::readEnvironmentRecord(e[2], codec::field(at, "blue_sat"), "blue_sat");
        s.step.sats[1] = codec::readEnvironmentRecord(e[3], codec::field(at, "red_sat"), "red_sat");
        s.evader_rng = codec::unsigned64(e[4], codec::field(at, "evader_rng"));
        s.reset_pending = codec::flag(e[5], codec::field(at, "reset_pending"));
    }

    std::unique_ptr<VeltraneBatch> core;
    try {
        core = PyBatch::build(n, &settings, autoreset, static_cast<int>(threads), evader);
    } catch (const std::invalid_argument& e) {
        codec::refuse(where, e.what());
    }
    for (std::size_t i = 0; i < saved.size(); ++i) {
        core->restoreEnv(i, saved[i]);
    }
    new (&self) PyBatch(std::move(core));
}

}  // namespace

void bindBatch(nb::module_& m) {
    nb::class_<PyBatch>(m, "RYNBatch",
                        "num_envs copies of the environment stepped together in C++; copy i is seeded with "
                        "random_seed + i.")
        .def(nb::init<long long, const RYNSettings*, const std::string&, int, const std::string&>(), "num_envs"_a,
             "settings"_a.none() = nb::none(), "autoreset"_a = "next_step", "num_threads"_a = 0,
             "evader"_a = "external",
             "autoreset: 'next_step', 'same_step' or 'disabled'; num_threads: 0 for the hardware's threads; "
             "evader (blue): 'external' (blue's rows of the actions), 'passive' or 'random'.")
        .def_prop_ro("num_envs", &PyBatch::numEnvs)
        .def_prop_ro("num_threads", [](const PyBatch& b) { return b.core->numThreads(); })
        .def_prop_ro("autoreset", [](const PyBatch& b) { return autoresetName(b.core->autoresetMode()); })
        .def_prop_ro("evader", [](const PyBatch& b) { return evaderName(b.core->evaderMode()); })
        .def_prop_ro("seeds", &PyBatch::seeds, nb::rv_policy::move, "random_seed of each copy, shape (N,).")
        .def("get_settings", &PyBatch::settingsCopy, nb::rv_policy::take_ownership,
             "A copy of the settings the batch was built from.")
        .def("reset", &PyBatch::reset, "mask"_a.none() = nb::none(),
             "Resets the copies where mask (bool, (N,); None: all) and returns the observations of all, "
             "(N, 2, 12).")
        .def("step", &PyBatch::step, "actions"_a,
             "One step of every copy with actions (N, 2, 3) km/s; returns (obs, rewards, terminated, "
             "truncated, info).")
        .def("step_unit", &PyBatch::stepUnit, "actions"_a,
             "step() with requests in [-1, 1] units of each agent's per-step cap (unit * cap, as the single "
             "environments scale): actions (N, 2, 3), or red's alone (N, 3) when blue is a built-in evader.")
        .def("get_observations", &PyBatch::getObservations, "Observations, (N, 2, 12).")
        .def("get_states", &PyBatch::getStates,
             "States, (N, 2, 8): r_j2000 (km), v_j2000 (km/s), dv_remain (km/s), is_alive (1.0/0.0).")
        .def("get_times", &PyBatch::getTimes, "Each copy's simulated time since its episode began, (N,) s.")
        .def("set_states", &PyBatch::setStates, "states"_a, "mask"_a.none() = nb::none(),
             "Starts the copies where mask (None: all) from the given states (N, 2, 8), clock at 0.")
        .def("__getstate__", &batchState)
        .def("__setstate__", &restoreBatch)
        .def("__reduce__", &codec::reduceByState)
        .def("__repr__", [](const PyBatch& b) {
            return "RYNBatch(num_envs=" + std::to_string(b.numEnvs()) + ", autoreset='" +
                   autoresetName(b.core->autoresetMode()) + "', num_threads=" + std::to_string(b.core->numThreads()) +
                   ", evader='" + evaderName(b.core->evaderMode()) + "')";
        });
}

}  // namespace ryn
