/*
 * Exposes the core's batch of environments to Python as one class that takes and returns numpy
 * arrays. A call first checks shapes and dtypes and allocates its output arrays while the
 * interpreter lock is held. The stepping, resetting and row-filling calls then drop that lock,
 * take the batch's mutex, and let the core write straight into those arrays. Requests reach the
 * core as C-ordered km/s doubles, either the caller's own memory or a scratch buffer shared by the
 * calls. Construction turns option names, settings and the randomize dict into one spec before
 * anything is built, and unpickling goes through the same spec and the same build step, so both
 * meet the same checks.
 */
#include "batch_bindings.h"

#include "match_columns.h"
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
#include <string_view>
#include <tuple>
#include <vector>

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>

#include "env/batch.h"
#include "settings/ryn_settings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace ryn {

namespace {

/// Any numpy-compatible CPU array, any dtype, strides or memory order; read-only accepted.
using AnyArray = nb::ndarray<nb::ro, nb::device::cpu>;
// The element type is fixed at compile time here, unlike AnyArray, so the bindings using it state
// their dtype in the generated signature without a hand-written one.
template <typename T>
using NumpyArray = nb::ndarray<nb::numpy, T>;

/// (observations, rewards, terminated, truncated, info): numpy arrays made by numpy (see
/// columns::newColumn), so the bindings state their types (RYN_STEP_RETURNS).
using StepResult = std::tuple<nb::object, nb::object, nb::object, nb::object, nb::dict>;
// A macro rather than a constant, because it is joined to neighbouring string literals inside
// nb::sig, which only the preprocessor and literal concatenation can do.
#define RYN_STEP_RETURNS "tuple[object, NDArray[numpy.float64], NDArray[numpy.bool_], NDArray[numpy.bool_], dict]"

// The row widths come from the core's own constants, so the shape checks, the scratch buffer and
// the output arrays follow the core when a width changes. The shapes spelled out in the error
// texts and docstrings do not, and need editing by hand.
constexpr std::size_t kAgents = VeltraneBatch::num_agents;
constexpr std::size_t kObs = VeltraneBatch::obs_size;
constexpr std::size_t kAction = VeltraneBatch::action_size;
constexpr std::size_t kState = kBatchStateSize;

// ---------------------------------------------------------------------------------------
// Arrays.

using columns::newArray;
using columns::Owned;
using columns::newColumn;
using columns::observerIndex;

// Builds the text the way Python prints a tuple: the sizes 4, 2, 3 give "(4, 2, 3)", and a single
// 4 gives "(4,)" with the trailing comma, so that expected and received shapes read alike in one
// message.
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

// Used only for error messages, so an unknown type code is spelled out as a number instead of
// being refused. The bit width is appended to the kind: a Float code of 32 bits reads "float32".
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

// The lanes test rules out vector element types, whose code and bits can match while each element
// holds several numbers. The readers copy sizeof(Src) bytes per element and would take only part
// of such an element.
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
    // The && stops the loop from calling shape() once something has mismatched. With the wrong
    // number of axes ok starts false, so a (N, 3) array checked against three sizes never has its
    // missing third axis queried. After a mismatch k stops advancing, which is harmless since the
    // answer is settled.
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
    // Strides from nanobind count elements, so they are turned into bytes once here. For a
    // C-ordered float32 (4, 2, 3) array they are 6, 3, 1 elements, hence 24, 12, 4 bytes, and
    // element (1, 1, 2) sits at 24 + 12 + 8 = 44. The arithmetic is signed so that reversed views,
    // whose strides are negative, are read correctly from their data pointer.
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
/// cap in its copy's current game; `only` (0 or 1) reads an (N, 3) array into that agent's rows
/// and leaves the other's at zero, -1 reads (N, 2, 3).
template <typename Src>
void gatherUnits(const AnyArray& a, int only, const VeltraneBatch& batch, double* dst) {
    // Despite its name this is true when either agent's rows come alone, blue (0) as well as red
    // (1). The array then has two axes, so the agent stride is set to zero and the component
    // stride is taken from the last axis, which serves both layouts.
    const bool red_only = only >= 0;
    const auto* base = static_cast<const unsigned char*>(a.data());
    const std::int64_t item = static_cast<std::int64_t>(sizeof(Src));
    const std::int64_t s0 = a.stride(0) * item;
    const std::int64_t s1 = red_only ? 0 : a.stride(1) * item;
    const std::int64_t s2 = a.stride(a.ndim() - 1) * item;
    const auto n = static_cast<std::int64_t>(a.shape(0));
    for (std::int64_t i = 0; i < n; ++i) {
        // The caps are looked up per copy because randomisation can give each copy its own. They
        // belong to the episode the copy is in now, which a reset by another thread may replace,
        // so this function has to run with the batch's lock held.
        const GameValues& game = batch.environment(static_cast<std::size_t>(i)).gameValues();
        const double caps[kAgents] = {game.dv_max_per_step_blue, game.dv_max_per_step_red};
        for (std::size_t k = 0; k < kAgents; ++k) {
            for (std::int64_t c = 0; c < static_cast<std::int64_t>(kAction); ++c) {
                double value = 0.0;
                // Six values are written per copy whichever layout is read, which keeps dst in
                // step with the (N, 2, 3) order. With only = 1, a red cap of 0.002 and the row (1,
                // 0, -0.5), the copy's six values are 0, 0, 0, 0.002, 0, -0.001.
                if (!red_only || static_cast<int>(k) == only) {
                    Src v;
                    std::memcpy(&v, base + i * s0 + (red_only ? 0 : static_cast<std::int64_t>(k)) * s1 + c * s2,
                                sizeof(Src));
                    // The element is widened to double before it is multiplied. Multiplying in
                    // float first would round differently and break the bit-for-bit match with the
                    // single environments for float32 requests.
                    value = static_cast<double>(v) * caps[k];
                }
                *dst++ = value;
            }
        }
    }
}

/// True when a float64 3-d array can be handed to the core as it is: C-contiguous and aligned.
bool usableInPlace(const AnyArray& a) {
    // Strides are compared in elements: a (N, 2, 3) array must have 6, 3, 1. An axis of length 1
    // is exempt, since its index is always 0 and its stride is never applied, and numpy may report
    // any stride there. The shape must have been checked to be three-dimensional before this is
    // called.
    const auto n1 = static_cast<std::int64_t>(a.shape(1));
    const auto n2 = static_cast<std::int64_t>(a.shape(2));
    return isFloat(a, 64) && (a.shape(0) == 1 || a.stride(0) == n1 * n2) && (n1 == 1 || a.stride(1) == n2) &&
           (n2 == 1 || a.stride(2) == 1) && reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) == 0;
}

/// Refuses actions that are neither float64 nor float32; true for float64.
bool requireFloat(const char* where, const AnyArray& a) {
    // The result tells the caller which element type to instantiate its reader with. Other types,
    // integers included, are refused rather than converted, so an int array of zeros and ones
    // raises an error instead of being taken as km/s.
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
    // An invalid array is what the binding delivers for None. Null is passed on to the core, where
    // it selects all copies, so None and an all-true mask mean the same.
    if (!mask.is_valid()) {
        return nullptr;
    }
    requireShape(where, "mask", "(N,)", mask, {n});
    if (!isBool(mask)) {
        throw std::invalid_argument(std::string(where) + ": expected a bool mask, got " + dtypeText(mask.dtype()));
    }
    // The mask is copied so that the core can read it after the interpreter lock is released and
    // without regard to its stride. The new array starts uninitialised, and the loop below sets
    // each of its n entries.
    std::unique_ptr<bool[]> out(new bool[n]);
    const auto* base = static_cast<const unsigned char*>(mask.data());
    // No scaling to bytes is needed here: isBool has established that an element is 8 bits wide,
    // so a stride in elements is also a stride in bytes.
    const std::int64_t stride = mask.stride(0);
    for (std::size_t i = 0; i < n; ++i) {
        // The byte is read as a number and compared with zero, because a bool object holding a bit
        // pattern other than 0 or 1 is undefined behaviour in C++.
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

// One table serves both directions, parsing the constructor's text and printing the mode for the
// property, the repr and the pickle. A mode added to the enum needs a row here, otherwise modeName
// gives an empty string, which parseMode would refuse when the pickle is read.
constexpr ModeName<AutoresetMode> kAutoresetNames[] = {
    {AutoresetMode::NextStep, "next_step"}, {AutoresetMode::SameStep, "same_step"}, {AutoresetMode::Disabled, "disabled"}};

/// The mode called `text`; std::invalid_argument naming the choices otherwise.
template <typename Mode, std::size_t N>
Mode parseMode(const char* what, const ModeName<Mode> (&names)[N], const std::string& text) {
    // The list of choices is built up while searching, so it is complete exactly when no name
    // matched and the error needs it. The match is exact and case-sensitive.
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

// ---------------------------------------------------------------------------------------
// The Python object.

/// The options of a batch by their Python names.
struct BatchSpec {
    // These defaults repeat those of the Python constructor and have a second use: restoreBatch
    // starts from a default spec and overwrites only the fields its pickle version holds. Changing
    // a default here would therefore change how older pickles are restored, for instance the
    // pursuer of a version 1 batch.
    std::string autoreset = "next_step";
    int num_threads = 0;
    std::string evader = "external";
    std::string pursuer = "external";
    std::string blue_reward = "none";
    std::string observation = "raw";
    std::string dynamics = "two_body";
    SensingOptions sensing;
    Randomization randomization;
    // The name at position i belongs to scenario i of the randomisation. The core is not given the
    // names, so they travel beside it and are matched up again by index in randomizeDict.
    std::vector<std::string> scenario_names;  // one per entry of randomization.scenarios
};

// ---------------------------------------------------------------------------------------
// Randomisation: randomize= and the pickle's form are one dict, {value key: (low, high), ...,
// "scenarios": [(name, settings, dynamics), ...]}, the settings a RYNSettings or (in pickles) its
// layer entries.

std::string randomizeKeys() {
    std::string keys;
    for (std::string_view k : kRandomizedKeys) keys += "'" + std::string(k) + "', ";
    return keys + "'scenarios'";
}

/// One scenario of the list: (name, settings, dynamics).
void readScenario(nb::handle h, const std::string& where, BatchSpec& spec) {
    // The settings are copied into a fresh object in either form, so a RYNSettings that the caller
    // edits later does not alter the scenario already in the list.
    const std::vector<nb::handle> t = codec::items(h, where, 3);
    std::string name = codec::text(t[0], codec::field(where, "name"));
    auto settings = std::make_shared<RYNSettings>();
    if (nb::isinstance<RYNSettings>(t[1])) {
        nb::cast<const RYNSettings&>(t[1]).copyTo(*settings);
    } else {
        codec::writeEntries(*settings, codec::readEntries(t[1], codec::field(where, "settings")));
    }
    Dynamics dynamics = Dynamics::TwoBody;
    try {
        dynamics = dynamicsFromName(codec::text(t[2], codec::field(where, "dynamics")));
    } catch (const std::invalid_argument& e) {
        codec::refuse(codec::field(where, "dynamics"), e.what());
    }
    // Both lists grow together and only after each of the three items has been read, so an entry
    // that is refused partway does not leave a scenario without its name.
    spec.randomization.scenarios.push_back({std::move(settings), dynamics});
    spec.scenario_names.push_back(std::move(name));
}

/// Reads a randomize dict (None: off) into `spec`; ValueError naming an unknown key, TypeError
/// for a value of the wrong kind. The ranges' own checks are the core's, when the batch is built.
void readRandomize(nb::handle h, const std::string& where, BatchSpec& spec) {
    // None leaves the spec as it was, with no ranges and no scenarios, which the rest of the
    // binding treats as randomisation off.
    if (h.is_none()) {
        return;
    }
    if (!nb::isinstance<nb::dict>(h)) {
        codec::refuseType(where, "a dict or None", h);
    }
    for (auto [k, v] : nb::borrow<nb::dict>(h)) {
        const std::string key = codec::text(k, where + " key");
        const std::string at = codec::field(where, key);
        // This key is handled before the name lookup because it is not a randomised value, and
        // randomizedIndex would be asked for an index it has no reason to know. List order is
        // kept, since episode_params reports a scenario by its index.
        if (key == "scenarios") {
            const std::vector<nb::handle> list = codec::items(v, at);
            for (std::size_t i = 0; i < list.size(); ++i) {
                readScenario(list[i], codec::item(at, i), spec);
            }
            continue;
        }
        std::size_t index = 0;
        // The lookup's own exception is replaced by one that names the dict and lists the accepted
        // keys, so a misspelt key can be corrected from the message alone.
        try {
            index = randomizedIndex(key);
        } catch (const std::invalid_argument&) {
            codec::refuse(where, "unknown key '" + key + "'; the keys are " + randomizeKeys());
        }
        const std::vector<nb::handle> range = codec::items(v, at, 2);
        spec.randomization.ranges[index] =
            ValueRange{codec::number(range[0], codec::item(at, 0)), codec::number(range[1], codec::item(at, 1))};
    }
}

/// The core batch behind a lock: calls from several Python threads take turns (with the
/// interpreter lock released while they wait and run).
class PyBatch {
public:
    // The spec is filled by position, and six of its fields are strings, so a swapped pair would
    // still compile. The order here must follow the declaration order of BatchSpec. Sensing is
    // read inside the same initialiser, and randomize is added afterwards by withRandomize, so
    // both dicts are parsed before any environment is built.
    PyBatch(long long num_envs, const RYNSettings* settings, const std::string& autoreset, int num_threads,
            const std::string& evader, const std::string& pursuer, const std::string& blue_reward,
            const std::string& observation, const std::string& dynamics, const std::optional<nb::dict>& sensing,
            const std::optional<nb::dict>& randomize)
        : PyBatch(num_envs, settings,
                  withRandomize(BatchSpec{autoreset, num_threads, evader, pursuer, blue_reward, observation, dynamics,
                                          codec::readSensing(sensing ? nb::handle(*sensing) : nb::handle(nb::none()),
                                                             "RYNBatch: sensing")},
                                randomize)) {}

    PyBatch(long long num_envs, const RYNSettings* settings, const BatchSpec& spec)
        : PyBatch(build(num_envs, settings, spec), spec.scenario_names) {}

    /// Takes over a batch built (and restored) beforehand, with the names of its scenario list.
    explicit PyBatch(std::unique_ptr<VeltraneBatch> built, std::vector<std::string> names = {})
        : core(std::move(built)), scenario_names(std::move(names)) {
        // Sized once for two requests of three components per copy, since the number of copies
        // does not change afterwards. For 256 copies that is 1536 doubles, and no step has to
        // allocate it again.
        scaled.assign(core->numEnvs() * kAgents * kAction, 0.0);
    }

    static BatchSpec withRandomize(BatchSpec spec, const std::optional<nb::dict>& randomize) {
        readRandomize(randomize ? nb::handle(*randomize) : nb::handle(nb::none()), "RYNBatch: randomize", spec);
        return spec;
    }

    /// The core batch for the constructor's arguments, built without the interpreter lock.
    static std::unique_ptr<VeltraneBatch> build(long long num_envs, const RYNSettings* settings, const BatchSpec& spec) {
        // Checked while the count is still signed. After the conversion to size_t below, -1 would
        // become a huge positive number and would turn up as an allocation failure instead of this
        // message.
        if (num_envs < 1) {
            throw std::invalid_argument("RYNBatch: num_envs must be >= 1, got " + std::to_string(num_envs));
        }
        BatchOptions options;
        options.num_envs = static_cast<std::size_t>(num_envs);
        options.autoreset = parseMode("autoreset", kAutoresetNames, spec.autoreset);
        options.num_threads = spec.num_threads;
        // Errors from name parsing do not say where they arose, so the class name is put in front
        // here. The autoreset mode is parsed outside the block because parseMode already adds that
        // prefix and would end up with it twice.
        try {
            const MatchOptions match =
                columns::matchOptions(spec.evader, spec.pursuer, spec.blue_reward, spec.observation);
            options.evader = match.evader;
            options.pursuer = match.pursuer;
            options.blue_reward = match.blue_reward;
            options.observation = match.observation;
            options.dynamics = dynamicsFromName(spec.dynamics);
            options.sensing = spec.sensing;
            options.randomization = spec.randomization;
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(std::string("RYNBatch: ") + e.what());
        }
        // The caller's settings are copied while the interpreter lock is held; the environments
        // are built without it.
        RYNSettings copy;
        // Null stands for settings=None and leaves the copy as a default RYNSettings.
        if (settings != nullptr) {
            settings->copyTo(copy);
        }
        // From here on nothing touches a Python object. If the construction throws, unwinding
        // takes the interpreter lock back before the exception reaches the caller, so it can be
        // translated as usual.
        nb::gil_scoped_release release;
        return std::make_unique<VeltraneBatch>(copy, options);
    }

    std::size_t numEnvs() const noexcept { return core->numEnvs(); }
    const MatchOptions& match() const noexcept { return core->match().options(); }
    /// The one agent whose rows the caller gives while the other is scripted, or -1.
    int soleExternal() const noexcept {
        // Equal flags cover two cases that both give -1: two external sides, where the caller must
        // supply both rows, and two scripted ones, where no single side's rows would make sense.
        const bool blue = core->match().external(0), red = core->match().external(1);
        return blue == red ? -1 : (red ? 1 : 0);
    }

    StepResult step(nb::handle actions_arg) {
        const std::size_t n = numEnvs();
        // None is accepted only when both sides are scripted. The core is then handed a null
        // pointer, so the test on both sides has to come before the step.
        if (actions_arg.is_none()) {
            if (core->match().external(0) || core->match().external(1)) {
                throw std::invalid_argument(
                    "RYNBatch.step: actions (N, 2, 3) are required while a side is 'external'");
            }
            return stepWith([]() -> const double* { return nullptr; });
        }
        AnyArray actions;
        // Conversion is switched off in the cast, so a list or other sequence is refused with its
        // type name instead of being turned into an array silently on each step.
        if (!nb::try_cast(actions_arg, actions, false)) {
            throw nb::type_error(("RYNBatch.step: actions must be a numpy array or None, got " +
                                  std::string(nb::type_name(actions_arg.type()).c_str()))
                                     .c_str());
        }
        requireShape("RYNBatch.step", "actions", "(N, 2, 3)", actions, {n, kAgents, kAction});
        const bool f64 = requireFloat("RYNBatch.step", actions);
        // The work of fetching the requests is wrapped up and run later by stepWith, once the lock
        // is held. The scratch buffer belongs to the batch and not to the call, so filling it here
        // would let another thread overwrite it before this call's step had read it.
        return stepWith([&]() -> const double* {
            // The common case, a contiguous float64 array, goes to the core without a copy. A
            // transposed or sliced float64 array and a float32 array are gathered into the scratch
            // buffer instead.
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

    /// Requests in [-1, 1] units of each agent's per-step cap: (N, 2, 3), or the rows of the one
    /// external agent alone (N, 3) when the other is scripted. Each component becomes unit * cap,
    /// the product the single environments form, so both stay bit-identical.
    StepResult stepUnit(const AnyArray& actions) {
        const std::size_t n = numEnvs();
        // The number of axes alone decides the reading: two axes mean one side's rows. Any other
        // count falls through to the (N, 2, 3) check, which reports it as a shape error.
        const bool one_side = actions.ndim() == 2;
        const int only = soleExternal();
        if (one_side && only < 0) {
            throw std::invalid_argument(
                "RYNBatch.step_unit: one side's actions alone, (N, 3), need the other side scripted; this batch "
                "has evader '" + columns::controllerName(match().evader) + "' and pursuer '" +
                columns::controllerName(match().pursuer) + "', so pass (N, 2, 3)");
        }
        // The full layout is accepted even when one side is scripted, so a caller can keep one
        // array format for all pairings.
        if (one_side) {
            requireShape("RYNBatch.step_unit", "actions", "(N, 3)", actions, {n, kAction});
        } else {
            requireShape("RYNBatch.step_unit", "actions", "(N, 2, 3)", actions, {n, kAgents, kAction});
        }
        const bool f64 = requireFloat("RYNBatch.step_unit", actions);
        // Even contiguous float64 requests are copied on this path, because they have to be
        // multiplied by the caps. The caps are read inside the same lock as the step, so the
        // scaling and the stepping see the same episode.
        return stepWith([&]() -> const double* {
            if (f64) {
                gatherUnits<double>(actions, one_side ? only : -1, *core, scaled.data());
            } else {
                gatherUnits<float>(actions, one_side ? only : -1, *core, scaled.data());
            }
            return scaled.data();
        });
    }

    /// Steps with the requests (km/s, (N, 2, 3) C order) that `actions()` provides once the lock
    /// is held and the interpreter lock released, into new arrays.
    template <typename Actions>
    StepResult stepWith(Actions&& actions) {
        // The arrays are created first because making a numpy array needs the interpreter lock.
        // The core gets raw pointers into them, so now, final and the ended column must stay alive
        // until the step returns. They are new on each call, which means that results kept from an
        // earlier step are not overwritten.
        const std::size_t n = numEnvs();
        const int k = core->learnSize();
        columns::Arrays now(n, k);
        BatchStepOutputs out;
        out.now = now.ptrs;
        nb::dict info;
        now.intoInfo(info);
        std::optional<columns::Arrays> final;
        // Only in this mode does one step both end an episode and show the first row of the next,
        // so the ending row needs columns of its own. In the other modes these pointers keep their
        // default values and the info dict has none of the final_ entries.
        if (core->autoresetMode() == AutoresetMode::SameStep) {
            final.emplace(n, k);
            auto ended = newColumn<bool>({n});
            out.final = final->ptrs;
            out.final.rewards = nullptr;  // the ending step's rewards and flags are the step's own
            out.final.terminal = nullptr;
            out.final.truncated = nullptr;
            out.ended = ended.data;
            final->intoInfo(info, "final_");
            info["final_obs"] = final->obs;
            info["ended"] = ended.array;
        }
        {
            // The order of these two declarations matters. The interpreter lock is given up before
            // waiting for the mutex, and on leaving the block the mutex is freed before the
            // interpreter lock is taken back. The other way round, this thread could hold the
            // mutex while waiting for the interpreter lock, and a thread in getTimes could hold
            // that one while waiting for the mutex.
            nb::gil_scoped_release release;
            const std::lock_guard<std::mutex> guard(lock);
            // actions() is evaluated here, under the mutex, because it may fill the shared scratch
            // buffer and read each copy's current caps.
            core->step(actions(), out);
        }
        return {now.obs, now.rewards.array, now.terminal.array, now.truncated.array, info};
    }

    /// A new (N, 2, columns) array that fill(data) writes, with the lock held and the
    /// interpreter lock released.
    template <typename Fill>
    NumpyArray<double> filled(std::size_t columns, Fill&& fill) {
        // The array is allocated before the interpreter lock is released, and fill must touch only
        // the raw data it is given, never a Python object.
        auto out = newArray<double>({numEnvs(), kAgents, columns});
        {
            nb::gil_scoped_release release;
            const std::lock_guard<std::mutex> guard(lock);
            fill(out.data);
        }
        return out.array;
    }

    /// Every copy's row of its current state (after resetting the copies of `mask` when
    /// `reset`): (observations of the batch's kind, or of `kind`, info).
    nb::tuple rows(const AnyArray* mask, bool reset, const std::optional<std::string>& kind) {
        // Two kinds of null meet here. A null mask pointer means that no mask was passed, and
        // readMask returns null for None. With reset set, a null selection resets all copies;
        // without it, the selection is not used.
        std::unique_ptr<bool[]> selected;
        if (mask != nullptr) {
            selected = readMask("RYNBatch.reset", *mask, numEnvs());
        }
        // Asking for another kind builds a second rule set from the batch's options and sensing
        // with only the observation replaced. The batch's own rules are untouched, so the next
        // step still returns its usual kind. An unknown name throws here, before any copy has been
        // reset.
        std::optional<Match> other;
        if (kind) {
            MatchOptions o = match();
            o.observation = columns::parseObservation(*kind);
            other.emplace(o, core->match().sensing());
        }
        const Match& rules = other ? *other : core->match();
        // Sized by the rules that will write the rows, not by the batch's own, since a different
        // observation kind can have a different width.
        columns::Arrays arrays(numEnvs(), rules.learnSize());
        {
            nb::gil_scoped_release release;
            const std::lock_guard<std::mutex> guard(lock);
            if (reset) {
                // The reset is given no output columns, because the rows are written for all
                // copies by the call that follows. Both happen under one hold of the lock, so no
                // other thread's step can fall between a reset and the rows reported for it.
                core->reset(selected.get(), StepColumns{});
            }
            core->observeAs(rules, arrays.ptrs);
        }
        nb::dict info;
        arrays.intoInfo(info);
        return nb::make_tuple(arrays.obs, info);
    }

    // The same work is done either way; without infos the info dict is built and then dropped.
    nb::object reset(const AnyArray& mask, bool infos) {
        nb::tuple result = rows(mask.is_valid() ? &mask : nullptr, true, std::nullopt);
        return infos ? nb::object(result) : nb::object(result[0]);
    }

    NumpyArray<double> getObservations() {
        return filled(kObs, [&](double* obs) { core->getObservations(obs); });
    }

    NumpyArray<double> getStates() {
        return filled(kState, [&](double* states) { core->getStates(states); });
    }

    NumpyArray<double> getApplied() {
        return filled(kAction, [&](double* burns) { core->getApplied(burns); });
    }

    /// Both satellites of every copy as `side` sees them: (states (N, 2, 8), burns (N, 2, 3)).
    nb::tuple getSensedView(const std::string& side) {
        // The side's name is resolved before anything is allocated, so an unknown name fails
        // early. Both arrays are filled in one locked call and therefore describe the same step.
        const int observer = observerIndex(side);
        auto states = newArray<double>({numEnvs(), kAgents, kState});
        auto burns = newArray<double>({numEnvs(), kAgents, kAction});
        {
            nb::gil_scoped_release release;
            const std::lock_guard<std::mutex> guard(lock);
            core->getSensedView(observer, states.data, burns.data);
        }
        return nb::make_tuple(states.array, burns.array);
    }

    NumpyArray<double> getTimes() {
        auto out = newArray<double>({numEnvs()});
        // The interpreter lock is kept while waiting here. That cannot deadlock with a running
        // step, because stepWith frees the mutex before it asks for the interpreter lock again.
        const std::lock_guard<std::mutex> guard(lock);
        core->getTimes(out.data);
        return out.array;
    }

    void setStates(const AnyArray& states, const AnyArray& mask) {
        // Shape, dtype and mask are all checked before the core is touched, so a refused call
        // changes no copy. Float32 is refused here although the actions allow it.
        const std::size_t n = numEnvs();
        requireShape("RYNBatch.set_states", "states", "(N, 2, 8)", states, {n, kAgents, kState});
        if (!isFloat(states, 64)) {
            throw std::invalid_argument("RYNBatch.set_states: expected float64 states, got " +
                                        dtypeText(states.dtype()));
        }
        std::unique_ptr<bool[]> selected = readMask("RYNBatch.set_states", mask, n);
        nb::gil_scoped_release release;
        // A buffer local to the call is used because a state row has eight values and the shared
        // scratch buffer is laid out for three. Being local, it can also be filled before the
        // mutex is taken.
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

    // The raw pointer passes ownership to Python, which the take_ownership policy on get_settings
    // relies on. With another return policy the copy would leak or be copied once more.
    RYNSettings* settingsCopy() const {
        auto copy = std::make_unique<RYNSettings>();
        core->settings().copyTo(*copy);
        return copy.release();
    }

    std::string repr() const {
        // The options that have always been there are printed each time, while dynamics, sensing
        // and randomize appear only when they differ from their defaults. A plain batch keeps a
        // short text.
        return "RYNBatch(num_envs=" + std::to_string(numEnvs()) + ", autoreset='" +
               autoresetName(core->autoresetMode()) + "', num_threads=" + std::to_string(core->numThreads()) +
               ", evader='" + columns::controllerName(match().evader) + "', pursuer='" +
               columns::controllerName(match().pursuer) + "', blue_reward='" +
               columns::blueRewardName(match().blue_reward) + "', observation='" +
               columns::observationName(match().observation) + "'" +
               (core->dynamics() == Dynamics::TwoBody ? std::string()
                                                      : ", dynamics='" + std::string(dynamicsName(core->dynamics())) + "'") +
               (core->match().sensing() == SensingOptions{}
                    ? std::string()
                    : ", sensing=" + std::string(nb::repr(codec::sensingDict(core->match().sensing())).c_str())) +
               (core->randomizes() ? ", randomize=" + std::string(nb::repr(randomizeDict(false)).c_str()) : std::string()) +
               ")";
    }

    /// Each copy's current episode: "scenario" (N,) int64, the index in the scenario list (0
    /// without one), and each randomised value's (N,) float64 by its key, as the settings hold it.
    nb::dict episodeParams() {
        // The arrays are made first and only plain numbers are written while the mutex is held;
        // the dict is put together afterwards. All values are read under one hold, so a row's
        // scenario and its values belong to the same episode.
        const std::size_t n = numEnvs();
        auto scenario = newArray<std::int64_t>({n});
        std::vector<Owned<double>> values;
        for (std::size_t k = 0; k < kRandomizedCount; ++k) values.push_back(newArray<double>({n}));
        {
            const std::lock_guard<std::mutex> guard(lock);
            for (std::size_t i = 0; i < n; ++i) {
                const EpisodeDraw d = core->episode(i);
                scenario.data[i] = static_cast<std::int64_t>(d.scenario);
                for (std::size_t k = 0; k < kRandomizedCount; ++k) values[k].data[i] = d.values[k];
            }
        }
        nb::dict out;
        out["scenario"] = scenario.array;
        // Only the key's pointer is passed, without its length, so the entries of kRandomizedKeys
        // have to be zero-terminated strings.
        for (std::size_t k = 0; k < kRandomizedCount; ++k) out[nb::str(kRandomizedKeys[k].data())] = values[k].array;
        return out;
    }

    /// Each copy's per-step caps in its current game, (N, 2) km/s, blue's then red's.
    NumpyArray<double> caps() {
        // Written out flat as blue, red for each copy: copy 3 fills elements 6 and 7.
        auto out = newArray<double>({numEnvs(), kAgents});
        const std::lock_guard<std::mutex> guard(lock);
        for (std::size_t i = 0; i < numEnvs(); ++i) {
            out.data[2 * i] = core->environment(i).dvMaxPerStep(0);
            out.data[2 * i + 1] = core->environment(i).dvMaxPerStep(1);
        }
        return out.array;
    }

    /// Each copy's time to its time limit, (N,) s.
    NumpyArray<double> timeLeft() {
        auto out = newArray<double>({numEnvs()});
        const std::lock_guard<std::mutex> guard(lock);
        for (std::size_t i = 0; i < numEnvs(); ++i) {
            const Veltrane& env = core->environment(i);
            // Taken from each copy's own limit and clock, so copies whose episodes began at
            // different steps report different values. A copy with a limit of 3600 s and a clock
            // at 3590 s gives 10.
            out.data[i] = env.terminalTime() - env.getCurrentTime();
        }
        return out.array;
    }

    /// The randomisation as a dict (None when off): each randomised value's range as the settings
    /// hold its ends, and "scenarios": the list's names, or with `full` (pickles) its entries
    /// (name, settings entries, dynamics).
    nb::object randomizeDict(bool full) const {
        if (!core->randomizes()) {
            return nb::none();
        }
        // The ranges come from the core and not from the dict the user passed, so the ends are
        // shown as the settings hold them. Keys without a range are left out, which lets the
        // result be read back by readRandomize.
        const EpisodeRandomizer& r = core->randomization();
        nb::dict out;
        for (std::size_t k = 0; k < kRandomizedCount; ++k) {
            if (const std::optional<ValueRange>& range = r.ranges()[k]) {
                out[nb::str(kRandomizedKeys[k].data())] = nb::make_tuple(range->low, range->high);
            }
        }
        if (!scenario_names.empty()) {
            nb::list scenarios;
            for (std::size_t i = 0; i < scenario_names.size(); ++i) {
                // The full entry has the same three items, in the same order, that readScenario
                // takes apart, so the two must be changed together. The short form carries names
                // only and cannot be used to rebuild a batch.
                scenarios.append(full ? nb::object(nb::make_tuple(scenario_names[i], codec::settingsEntries(r.settings(i)),
                                                                  std::string(dynamicsName(r.dynamics(i)))))
                                      : nb::object(nb::str(scenario_names[i].c_str())));
            }
            out["scenarios"] = full ? nb::object(scenarios) : nb::object(nb::tuple(scenarios));
        }
        return out;
    }

    std::unique_ptr<VeltraneBatch> core;
    std::vector<std::string> scenario_names;  // of the randomised scenario list, empty without one
    // Guards the core's changing state and the scratch buffer. It is not recursive, so a member
    // that holds it must not call another that takes it. It also makes the class impossible to
    // copy or move, which is why a restored batch is constructed in place.
    std::mutex lock;
    std::vector<double> scaled;  // (N, 2, 3) km/s: converted requests, written under the lock
};

// ---- Pickling: the settings the batch was built from, its options, and every environment's
// engine, records, clock, policy generators and pending reset, so that a copy continues bit for
// bit. Version 1 (before scripted pursuers) is still read, and so are environments of version 2
// written before the last step's burns were kept (which then restore as zero).

/// An environment's randomisation in a pickle: (stream word, scenario index, (values by kRandomizedKeys)).
nb::tuple randomizedStateOf(const RandomizedState& r) {
    nb::list values;
    for (double v : r.episode.values) values.append(v);
    return nb::make_tuple(r.stream, r.episode.scenario, nb::tuple(values));
}

RandomizedState readRandomizedState(nb::handle h, const std::string& where) {
    const std::vector<nb::handle> t = codec::items(h, where, 3);
    RandomizedState r;
    r.stream = codec::unsigned64(t[0], codec::field(where, "stream"));
    // The index is only checked to be non-negative here. Whether it fits the scenario list is not
    // known at this point, as the batch it belongs to has not been built yet.
    r.episode.scenario = static_cast<std::size_t>(
        codec::integer(t[1], codec::field(where, "scenario"), 0, std::numeric_limits<long long>::max()));
    // The values carry no keys and are matched by position, with the count of randomised keys as
    // the expected length. Reordering kRandomizedKeys would give old pickles' values to the wrong
    // keys, so such a change calls for a new version number.
    const std::vector<nb::handle> values = codec::items(t[2], codec::field(where, "values"), kRandomizedCount);
    for (std::size_t k = 0; k < kRandomizedCount; ++k) {
        r.episode.values[k] = codec::number(values[k], codec::field(where, std::string(kRandomizedKeys[k])));
    }
    return r;
}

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
    // Python objects are made only now, from the saved C++ states, with the interpreter lock back
    // and the mutex free.
    nb::list envs;
    for (const BatchEnvState& e : saved) {
        // Positions matter more than order of meaning: the pursuer's generator comes after the
        // pending reset, apart from the evader's, because it was added in version 2. Later fields
        // went to the end too, so an index means the same in each version that has it.
        envs.append(nb::make_tuple(e.engine, e.step.sim_time, codec::recordState(e.step.sats[0]),
                                   codec::recordState(e.step.sats[1]), e.streams.evader, e.reset_pending,
                                   e.streams.pursuer, codec::burnsState(e.step.applied_dv),
                                   e.sensing ? nb::object(codec::sensingStateOf(*e.sensing)) : nb::none(),
                                   e.randomized ? nb::object(randomizedStateOf(*e.randomized)) : nb::none()));
    }
    const MatchOptions& m = b.match();
    // The leading 5 is the version that restoreBatch uses to choose the expected length, 13 items
    // here. Any change to this tuple or to the environment tuples needs a new number and a
    // matching branch in the reader.
    return nb::make_tuple(5, codec::settingsEntries(core.settings()), core.numEnvs(),
                          autoresetName(core.autoresetMode()), core.numThreads(), columns::controllerName(m.evader),
                          envs, columns::controllerName(m.pursuer), columns::blueRewardName(m.blue_reward),
                          columns::observationName(m.observation), std::string(dynamicsName(core.dynamics())),
                          codec::sensingDict(core.match().sensing()), b.randomizeDict(true));
}

/// Reads a pickled batch, checking every field, then builds and restores the batch in full
/// before the Python object takes it: a refused state leaves nothing behind.
void restoreBatch(PyBatch& self, nb::handle state) {
    const std::string where = "RYNBatch pickle";
    const std::vector<nb::handle> top = codec::items(state, where);
    if (top.empty()) {
        codec::refuse(where, "expected a tuple of 7 (version 1), 10 (version 2), 11 (version 3), 12 (version 4) or 13 "
                             "(version 5) items, got none");
    }
    // The version is read before anything else, because the number and meaning of the later items
    // depend on it. A number above 5 is out of range and refused, not read as far as possible.
    const long long version = codec::integer(top[0], where + ".version", 1, 5);
    const std::size_t want_top = version == 1 ? 7 : version == 2 ? 10 : version == 3 ? 11 : version == 4 ? 12 : 13;
    if (top.size() != want_top) {
        codec::refuse(where, "expected " + std::to_string(want_top) + " items for version " + std::to_string(version) +
                                 ", got " + std::to_string(top.size()));
    }
    RYNSettings settings;
    codec::writeEntries(settings, codec::readEntries(top[1], where + ".settings"));
    const long long n = codec::integer(top[2], where + ".num_envs", 1, std::numeric_limits<long long>::max());
    BatchSpec spec;
    spec.autoreset = codec::text(top[3], where + ".autoreset");
    spec.num_threads = static_cast<int>(codec::integer(top[4], where + ".num_threads", 0, std::numeric_limits<int>::max()));
    spec.evader = codec::text(top[5], where + ".evader");
    // Each of these branches only adds what its version introduced. For an older pickle the fields
    // keep BatchSpec's defaults, so a version 2 batch comes back with two-body dynamics and with
    // sensing and randomisation off.
    if (version >= 2) {
        spec.pursuer = codec::text(top[7], where + ".pursuer");
        spec.blue_reward = codec::text(top[8], where + ".blue_reward");
        spec.observation = codec::text(top[9], where + ".observation");
    }
    if (version >= 4) {
        spec.sensing = codec::readSensing(top[11], where + ".sensing");
    }
    if (version >= 5) {
        readRandomize(top[12], where + ".randomize", spec);
    }
    if (version >= 3) {
        spec.dynamics = codec::text(top[10], where + ".dynamics");
        // The parsed value is dropped; the call is made for its check. build would refuse a bad
        // name as well, but this way the message names the field.
        try {
            dynamicsFromName(spec.dynamics);
        } catch (const std::invalid_argument& e) {
            codec::refuse(where + ".dynamics", e.what());
        }
    }
    const std::string env_where = where + ".environments";
    const std::vector<nb::handle> envs = codec::items(top[6], env_where);
    // Compared before anything is sized by the count. A pickle that claims a million copies but
    // holds two environments is refused here and never reaches the allocation of the batch.
    if (envs.size() != static_cast<std::size_t>(n)) {
        codec::refuse(env_where, "expected num_envs = " + std::to_string(n) + " environments, got " +
                                     std::to_string(envs.size()));
    }
    std::vector<BatchEnvState> saved(envs.size());
    for (std::size_t i = 0; i < envs.size(); ++i) {
        const std::string at = codec::item(env_where, i);
        // Version 4 writes the burns and the sensing (None unless the game senses) after the rest.
        // Version 5 adds the randomisation (None unless the batch randomises).
        const std::vector<nb::handle> e = version == 1   ? codec::items(envs[i], at, 6)
                                          : version == 4 ? codec::items(envs[i], at, 9)
                                          : version == 5 ? codec::items(envs[i], at, 10)
                                                         : codec::itemsMaybeWithBurns(envs[i], at, 7);
        BatchEnvState& s = saved[i];
        s.engine = codec::readEngine(e[0], codec::field(at, "engine"));
        s.step.sim_time = codec::readClock(e[1], codec::field(at, "clock"));
        s.step.sats[0] = codec::readEnvironmentRecord(e[2], codec::field(at, "blue_sat"), "blue_sat");
        s.step.sats[1] = codec::readEnvironmentRecord(e[3], codec::field(at, "red_sat"), "red_sat");
        s.streams.evader = codec::unsigned64(e[4], codec::field(at, "evader_rng"));
        s.reset_pending = codec::flag(e[5], codec::field(at, "reset_pending"));
        if (version >= 2) {
            s.streams.pursuer = codec::unsigned64(e[6], codec::field(at, "pursuer_rng"));
        }
        // The length is tested instead of the version, since environments of versions 2 and 3 may
        // have seven or eight items. Without the eighth, the burns keep the value a fresh
        // BatchEnvState gives them.
        if (e.size() >= 8) {
            s.step.applied_dv = codec::readBurns(e[7], codec::field(at, "applied_dv"));
        }
        if (version >= 4) {
            const std::string sensing_at = codec::field(at, "sensing");
            if (!e[8].is_none()) {
                s.sensing = codec::readSensingState(e[8], sensing_at);
            }
            // The state must be present exactly when the options call for it. A noise stream
            // without sensing, or sensing without its stream, would mean that the two parts of the
            // pickle do not belong together.
            if (s.sensing.has_value() != spec.sensing.active()) {
                codec::refuse(sensing_at, spec.sensing.active() ? "missing: the game senses"
                                                                : "given, but the game does not sense");
            }
        }
        if (version >= 5) {
            const std::string randomized_at = codec::field(at, "randomized");
            if (!e[9].is_none()) {
                s.randomized = readRandomizedState(e[9], randomized_at);
            }
            // The same rule as for sensing: a batch that randomises needs each copy's stream and
            // current draw, or it could not go on with the same episodes.
            if (s.randomized.has_value() != spec.randomization.active()) {
                codec::refuse(randomized_at, spec.randomization.active() ? "missing: the batch randomises"
                                                                         : "given, but the batch does not randomise");
            }
        }
    }

    std::unique_ptr<VeltraneBatch> core;
    // The same build as the constructor's, so its checks apply to pickled options too. Its message
    // is repeated under the pickle's name.
    try {
        core = PyBatch::build(n, &settings, spec);
    } catch (const std::invalid_argument& e) {
        codec::refuse(where, e.what());
    }
    for (std::size_t i = 0; i < saved.size(); ++i) {
        // Version 1 stored no generator for the pursuer, so it is derived from the copy's seed.
        // The batch has to exist first, as the seed is asked of the built core.
        if (version == 1) {
            saved[i].streams.pursuer = matchStreams(core->seed(i)).pursuer;
        }
        try {
            core->restoreEnv(i, saved[i]);
        } catch (const std::invalid_argument& e) {
            codec::refuse(codec::item(env_where, i), e.what());
        }
    }
    // Unpickling hands over an object whose storage has not been constructed, so the batch is
    // built into it with placement new. This is the last statement on purpose: any throw above
    // leaves the storage untouched.
    new (&self) PyBatch(std::move(core), std::move(spec.scenario_names));
}

}  // namespace

// The types listed in nb::init must match the first PyBatch constructor in order, and the names
// after them are assigned by position. The defaults written here are the ones Python callers get;
// those of BatchSpec apply to old pickles, so the two sets should be kept equal.
void bindBatch(nb::module_& m) {
    nb::class_<PyBatch>(m, "RYNBatch",
                        "num_envs copies of the environment stepped together in C++; copy i is seeded with "
                        "random_seed + i.")
        .def(nb::init<long long, const RYNSettings*, const std::string&, int, const std::string&, const std::string&,
                      const std::string&, const std::string&, const std::string&, const std::optional<nb::dict>&,
                      const std::optional<nb::dict>&>(),
             "num_envs"_a, "settings"_a.none() = nb::none(), "autoreset"_a = "next_step", "num_threads"_a = 0,
             "evader"_a = "external", "pursuer"_a = "external", "blue_reward"_a = "none", "observation"_a = "raw",
             "dynamics"_a = "two_body", "sensing"_a.none() = nb::none(), "randomize"_a.none() = nb::none(),
             "autoreset: 'next_step', 'same_step' or 'disabled'; num_threads: 0 for the hardware's threads; "
             "evader (blue) and pursuer (red): 'external' (that side's rows of the actions) or a built-in policy "
             "run in C++ (ryn.policies.EVADERS / PURSUERS); blue_reward: 'none', 'zero_sum' or 'evader'; "
             "observation: 'raw' (float64, (N, 2, 12)), 'relative' (float32, (N, 2, 9)), 'scaled' (float32, "
             "(N, 2, 13)) or 'tracking' (float32, (N, 2, 19)), what step() and reset() return; dynamics: the coast between burns, 'two_body' (Kepler) "
             "or 'j2' (point mass plus the Earth's J2 term, integrated); sensing: imperfect sensing of the other satellite, a "
             "dict of some of the keys of sensing_options() (None: every part off), each copy with a noise stream "
             "of its own seeded from its seed (under a cut-off range each learnable row ends with \"seen\"); "
             "randomize: domain randomisation (None: off), a dict of ranges (low, high) of some of "
             "dv_init_red, dv_init_blue, dv_max_per_step_red, dv_max_per_step_blue (km/s), capture_distance, "
             "dist_init_offset_min, dist_init_offset_max (km), and 'scenarios', a list of (name, RYNSettings, "
             "dynamics) chosen uniformly per episode (settings not drawn come from the chosen one; without a list, "
             "from settings): every copy draws its episode's values at each of its resets from a stream of its "
             "own seeded from its seed.")
        .def_prop_ro("num_envs", &PyBatch::numEnvs)
        .def_prop_ro("num_threads", [](const PyBatch& b) { return b.core->numThreads(); })
        .def_prop_ro("autoreset", [](const PyBatch& b) { return autoresetName(b.core->autoresetMode()); })
        .def_prop_ro("evader", [](const PyBatch& b) { return columns::controllerName(b.match().evader); })
        .def_prop_ro("pursuer", [](const PyBatch& b) { return columns::controllerName(b.match().pursuer); })
        .def_prop_ro("blue_reward", [](const PyBatch& b) { return columns::blueRewardName(b.match().blue_reward); })
        .def_prop_ro("observation", [](const PyBatch& b) { return columns::observationName(b.match().observation); })
        .def_prop_ro("dynamics", [](const PyBatch& b) { return std::string(dynamicsName(b.core->dynamics())); })
        .def_prop_ro("sensing", [](const PyBatch& b) { return codec::sensingDict(b.core->match().sensing()); },
                     "The sensing options, every key of sensing_options().")
        .def_prop_ro("randomize", [](const PyBatch& b) { return b.randomizeDict(false); },
                     nb::sig("def randomize(self) -> dict | None"),
                     "The randomisation (None when off): each randomised value's (low, high) as the settings hold "
                     "them, and 'scenarios', the names of the scenario list (absent without one).")
        .def("episode_params", &PyBatch::episodeParams,
             "Each copy's current episode: 'scenario' (N,) int64, its index in the scenario list (0 without "
             "one), and the (N,) float64 value of each randomisable key (km/s, km), as the settings hold it.")
        .def("get_caps", &PyBatch::caps, "Each copy's per-step caps in its current episode, (N, 2) km/s, blue's then red's.")
        .def("get_time_left", &PyBatch::timeLeft, "Each copy's time to its episode's time limit, (N,) s.")
        .def_prop_ro("seeds", &PyBatch::seeds, nb::rv_policy::move, "random_seed of each copy, shape (N,).")
        .def("get_settings", &PyBatch::settingsCopy, nb::rv_policy::take_ownership,
             "A copy of the settings the batch was built from.")
        .def("reset", &PyBatch::reset, "mask"_a.none() = nb::none(), "infos"_a = false,
             "Resets the copies where mask (bool, (N,); None: all) and returns the observations of all (of the "
             "batch's kind), or (observations, info) with infos=True (info as step()'s, rewards zero).")
        .def("observe", [](PyBatch& b, const std::optional<std::string>& kind) { return b.rows(nullptr, false, kind); },
             "kind"_a.none() = nb::none(),
             "(observations, info) of every copy's current state, without stepping; observations of the "
             "batch's kind, or of kind ('raw', 'relative', 'scaled', 'tracking').")
        .def("step", &PyBatch::step, "actions"_a.none(),
             nb::sig("def step(self, actions: object | None) -> " RYN_STEP_RETURNS),
             "One step of every copy with actions (N, 2, 3) km/s (None when both sides are scripted); returns "
             "(obs, rewards, terminated, truncated, info). info: dv_remain (N, 2) km/s, time (N,) s, captured, "
             "distance (N,) km, end_reason (N,) uint8 (0 running, 1 captured, 2 fuel_out, 3 time_limit), "
             "applied_dv (N, 2, 3) km/s (the burns the step applied, each in its agent's LVLH axes; zeros for a "
             "copy that shows a fresh episode); under same_step also final_obs, final_<key> and ended.")
        .def("step_unit", &PyBatch::stepUnit, "actions"_a,
             nb::sig("def step_unit(self, actions: Annotated[NDArray, dict(device='cpu', writable=False)]) -> "
                     RYN_STEP_RETURNS),
             "step() with requests in [-1, 1] units of each agent's per-step cap (unit * cap, as the single "
             "environments scale): actions (N, 2, 3), or the one external side's alone (N, 3) when the other "
             "side is scripted.")
        .def("get_observations", &PyBatch::getObservations, "Raw observations, (N, 2, 12).")
        .def("get_states", &PyBatch::getStates,
             "States, (N, 2, 8): r_j2000 (km), v_j2000 (km/s), dv_remain (km/s), is_alive (1.0/0.0).")
        .def("get_times", &PyBatch::getTimes, "Each copy's simulated time since its episode began, (N,) s.")
        .def("get_applied", &PyBatch::getApplied,
             "The delta-v each copy's last step applied, (N, 2, 3) km/s, row k in agent k's own LVLH axes at "
             "the start of that step (its request after the per-step cap and the budget left); zeros for a "
             "copy reset or given states since.")
        .def("get_sensed_view", &PyBatch::getSensedView, "side"_a,
             "What side (\"blue\" or \"red\") sees of every copy: (states (N, 2, 8), burns (N, 2, 3)) laid "
             "out as get_states() and get_applied(). Its own rows are exact; the other's position and "
             "velocity are its sighting shown under sensing (noise, delay, cut-off), its budget the one "
             "shown, its burn the sighted one (zero out of range). Equal to get_states() and get_applied() "
             "while the game does not sense.")
        .def("set_states", &PyBatch::setStates, "states"_a, "mask"_a.none() = nb::none(),
             "Starts the copies where mask (None: all) from the given states (N, 2, 8), clock at 0.")
        .def("__getstate__", &batchState)
        .def("__setstate__", &restoreBatch)
        .def("__reduce__", &codec::reduceByState)
        .def("__repr__", &PyBatch::repr);
}

}  // namespace ryn
