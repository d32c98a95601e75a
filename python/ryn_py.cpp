// The _ryn_py extension module: thin bindings over the core library.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/unordered_map.h>
#include <nanobind/stl/vector.h>

#include "batch_bindings.h"
#include "state_codec.h"
#include "env/batch.h"
#include "env/sat_state.h"
#include "match_columns.h"
#include "policies/policies.h"
#include "python_interface.h"
#include "settings/ryn_settings.h"

namespace nb = nanobind;
using namespace nb::literals;
using ryn::RYNPythonInterface;
using ryn::RYNSettings;
using ryn::SatState;

namespace {

namespace codec = ryn::codec;
using ryn::codec::recordState;
using ryn::codec::settingsEntries;

using Vec3Array = nb::ndarray<nb::numpy, double, nb::shape<3>, nb::c_contig>;
using Vec3In = nb::ndarray<nb::numpy, const double, nb::shape<3>, nb::device::cpu>;

/// A writable view of a record's vector that keeps the owning SatState object alive.
Vec3Array vectorView(SatState& state, ryn::Vec3& field) {
    const std::size_t shape[1] = {3};
    // nb::find looks up the Python object that already wraps this SatState, by its address. Given
    // to the array as its owner, that object stays referenced for as long as the view exists, so
    // field.data() cannot outlive the record. The lookup needs a record that Python holds, as the
    // property getters pass; a C++ temporary has no wrapper to find.
    return Vec3Array(field.data(), 1, shape, nb::find(&state));
}

/// Copies three doubles through the array's stride; the data may be misaligned, so each
/// element is copied bytewise rather than read through a double pointer.
void assign(ryn::Vec3& field, const Vec3In& values) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
    // An ndarray counts strides in elements, while the copy below steps through bytes. For a
    // column of a C-ordered (3, 4) array the stride is 4, so the three values are read at byte
    // offsets 0, 32 and 64. The type is signed because a reversed view has stride -1 and is walked
    // at offsets 0, -8 and -16.
    const std::int64_t stride = values.stride(0) * static_cast<std::int64_t>(sizeof(double));
    for (int j = 0; j < 3; ++j) {
        std::memcpy(&field[j], bytes + j * stride, sizeof(double));
    }
}

// Through Python a strict read of a missing key raises the lenient read's IndexError instead of
// ending the interpreter: a typo must not take a training run (and its unflushed files) down.
template <typename Self, typename Owner, typename T>
auto lenientRead(T (Owner::*read)(const std::string&, bool) const) {
    // Owner is the class that declares the getter and Self the class being bound, which may derive
    // from it: RYNInterface::getInt is bound this way on RYNPythonInterface. The lambda keeps the
    // strict parameter so that Python callers can still pass it, but ignores its value and
    // forwards false.
    return [read](const Self& self, const std::string& key, bool /*strict*/) -> T {
        return (self.*read)(key, false);
    };
}

// ---- Pickling and copying. Settings travel as their layer entries (layer 0 internal, 1
// external, key, value text); an interface also as the settings its environment was built from,
// and the environment as its engine state, clock and both records, so that a copy continues the
// episode and the random sequence bit for bit.

nb::tuple interfaceState(const RYNPythonInterface& iface) {
    // built and environment are either both None or both filled. readInterfaceState refuses a
    // state that has only one of them, so a new branch here must keep setting them together.
    nb::object built = nb::none();
    nb::object environment = nb::none();
    if (const ryn::Veltrane* env = iface.currentEnvironment()) {
        // The settings of the environment are saved apart from the interface's own, because a
        // setting changed after init() does not rebuild the environment. If timestep was edited
        // since, this entry holds the old value and the settings item below the new one, and
        // restoreInterface needs both.
        built = settingsEntries(*iface.builtFrom());
        const ryn::StepState step = env->stepState();
        environment = nb::make_tuple(env->engineState(), step.sim_time, recordState(step.sats[0]),
                                     recordState(step.sats[1]), codec::burnsState(step.applied_dv));
    }
    const ryn::MatchOptions& game = iface.game().options();
    nb::object sensing_state = nb::none();
    // The sensing state is saved under the same condition that readInterfaceState demands for
    // version 4: an environment exists and the game senses. Saving it in another case would
    // produce a pickle that its own reader refuses.
    if (iface.currentEnvironment() != nullptr && iface.game().senses()) {
        sensing_state = codec::sensingStateOf(iface.sensingState());
    }
    // The leading 4 is the format version, followed by eight items whose positions the reader
    // relies on: 1 settings, 2 built-from settings, 3 environment, 4 game names, 5 policy
    // generators, 6 dynamics, 7 sensing options, 8 sensing state. Game and dynamics are stored as
    // names, not enum codes, so that they can go back through configure(). A further field belongs
    // at the end, with a new version number and a new length in the reader.
    return nb::make_tuple(4, settingsEntries(const_cast<RYNPythonInterface&>(iface).getSettings()), built,
                          environment,
                          nb::make_tuple(ryn::columns::controllerName(game.evader), ryn::columns::controllerName(game.pursuer),
                                         ryn::columns::blueRewardName(game.blue_reward),
                                         ryn::columns::observationName(game.observation)),
                          nb::make_tuple(iface.streams.evader, iface.streams.pursuer),
                          std::string(ryn::dynamicsName(iface.dynamics())), codec::sensingDict(iface.game().sensing()),
                          sensing_state);
}

/// What a pickled interface holds, read and checked in full before anything is built.
struct InterfaceParts {
    // The interface's own settings when it was saved. They may differ from built_from, which holds
    // those the environment was created with.
    std::vector<codec::Entry> settings;
    // While this is false, built_from, engine and step keep their default values and must not be
    // applied.
    bool has_environment = false;
    std::vector<codec::Entry> built_from;
    std::string engine;
    ryn::StepState step;
    // Version 2: the game around the environment and its policies' generators.
    std::string game[4] = {"external", "external", "none", "raw"};
    // Empty for version 1, which did not store the generators. restoreInterface then keeps the
    // words that initGame() seeds from random_seed.
    std::optional<ryn::MatchStreams> streams;
    // Version 3: the coast's force model.
    std::string dynamics = "two_body";
    // Version 4: the sensing options, and the environment's sensing while the game senses.
    ryn::SensingOptions sensing;
    // Empty for versions 1 to 3 and whenever no sensing environment was saved. For a restored
    // environment, emptiness makes restoreInterface start the sensing afresh instead of continuing
    // it.
    std::optional<ryn::SensingState> sensing_state;
};

// Reads the added fields from the newest version down to the oldest, then the four items that
// every version has. A field that an older version lacks keeps its default in InterfaceParts, so a
// version 1 state describes two external players, no blue reward, raw observations and a two-body
// coast. Each refusal carries the path of the field at fault, and no interface object is touched
// here.
InterfaceParts readInterfaceState(nb::handle state) {
    const std::string where = "RYNInterface pickle";
    const std::vector<nb::handle> top = codec::items(state, where);
    // This has to come before the version is read, because top[0] does not exist in an empty
    // tuple.
    if (top.empty()) {
        codec::refuse(where,
                      "expected a tuple of 4 (version 1), 6 (version 2), 7 (version 3) or 9 (version 4) items, got none");
    }
    const long long version = codec::integer(top[0], where + ".version", 1, 4);
    // Each version only appends to the tuple, so an index means the same thing in every version
    // that has it. Version 1 ends after the environment at index 3, version 2 adds the game and
    // streams (4 and 5), version 3 the dynamics (6), version 4 the sensing options and state (7
    // and 8). The exact length is checked before those indices are used.
    const std::size_t want = version == 1 ? 4 : version == 2 ? 6 : version == 3 ? 7 : 9;
    if (top.size() != want) {
        codec::refuse(where, "expected " + std::to_string(want) + " items for version " + std::to_string(version) +
                                 ", got " + std::to_string(top.size()));
    }
    InterfaceParts parts;
    if (version >= 4) {
        parts.sensing = codec::readSensing(top[7], where + ".sensing");
        if (!top[8].is_none()) {
            parts.sensing_state = codec::readSensingState(top[8], where + ".sensing_state");
        }
    }
    if (version >= 3) {
        parts.dynamics = codec::text(top[6], where + ".dynamics");
        // The parsed value is dropped: the call is made only so that an unknown name fails here,
        // under its field path, before anything is built. The text itself is kept because
        // configure() takes the name.
        try {
            ryn::dynamicsFromName(parts.dynamics);
        } catch (const std::invalid_argument& e) {
            codec::refuse(where + ".dynamics", e.what());
        }
    }
    if (version >= 2) {
        const std::vector<nb::handle> game = codec::items(top[4], where + ".game", 4);
        const char* names[4] = {"evader", "pursuer", "blue_reward", "observation"};
        // Only the type of these four items is settled here. Whether a name is a known policy,
        // reward or observation is decided by configure() in restoreInterface, which reports it
        // under the game field.
        for (std::size_t i = 0; i < 4; ++i) {
            parts.game[i] = codec::text(game[i], codec::field(where + ".game", names[i]));
        }
        const std::vector<nb::handle> words = codec::items(top[5], where + ".streams", 2);
        parts.streams = ryn::MatchStreams{codec::unsigned64(words[0], codec::field(where + ".streams", "evader")),
                                          codec::unsigned64(words[1], codec::field(where + ".streams", "pursuer"))};
    }
    parts.settings = codec::readEntries(top[1], where + ".settings");
    const bool built = !top[2].is_none();
    // The two items must be both None or both present, and comparing the two flags catches either
    // mismatch. With None for the settings and a tuple for the environment, built is false and the
    // right-hand side true, so the second message is given.
    if (built != !top[3].is_none()) {
        codec::refuse(where, built ? "the settings of an environment but no environment state"
                                   : "an environment state but not the settings it was built from");
    }
    // The environment's sensing is saved exactly when there is an environment that senses.
    const bool senses = built && parts.sensing.active();
    // This refuses both directions: a sensing environment without its state, and a state with
    // nothing to belong to. Versions 1 to 3 could not carry the item, so for them its absence is
    // accepted. The test needs the sensing options read above, which is why it stands after the
    // version blocks.
    if (parts.sensing_state.has_value() != senses && version >= 4) {
        codec::refuse(where + ".sensing_state", senses ? "missing: the game senses and has an environment"
                                                       : "given, but there is no environment that senses");
    }
    // A state without an environment ends here, with has_environment still false. It carries
    // settings, game, dynamics and sensing options only.
    if (!built) {
        return parts;
    }
    parts.has_environment = true;
    parts.built_from = codec::readEntries(top[2], where + ".built_from");
    const std::string env = where + ".environment";
    // The environment tuple has four items (engine, clock, blue record, red record) or five, with
    // the burns of the last step at the end.
    const std::vector<nb::handle> e = codec::itemsMaybeWithBurns(top[3], env, 4);
    parts.engine = codec::readEngine(e[0], codec::field(env, "engine"));
    parts.step.sim_time = codec::readClock(e[1], codec::field(env, "clock"));
    // Records of an environment are read by a different function than a free SatState pickle,
    // which may hold any values. What goes into a running environment has to meet the rules of
    // reset_with_states(), such as finite positions and velocities.
    parts.step.sats[0] = codec::readEnvironmentRecord(e[2], codec::field(env, "blue_sat"), "blue_sat");
    parts.step.sats[1] = codec::readEnvironmentRecord(e[3], codec::field(env, "red_sat"), "red_sat");
    // A state saved without burns leaves applied_dv as StepState initialises it. The version
    // number does not tell the two forms apart, only the length does.
    if (e.size() == 5) {
        parts.step.applied_dv = codec::readBurns(e[4], codec::field(env, "applied_dv"));
    }
    return parts;
}

// Rebuilds an interface in a fixed order: game options, then an environment made from the settings
// it was originally built from, then the current settings, and last the saved engine, clock,
// records and sensing over the fresh episode. Going through configure() and initGame() means that
// a pickle passes the same validation as a live interface.
void restoreInterface(RYNPythonInterface& self, nb::handle state) {
    // Parsing comes before the construction below. If it throws, the storage still holds no object
    // and there is nothing to destroy.
    const InterfaceParts parts = readInterfaceState(state);
    // nanobind hands __setstate__ storage in which no object has been constructed yet, so the
    // interface is created in place. Assigning to self would use members that do not exist.
    new (&self) RYNPythonInterface();
    // A refused state leaves nothing behind: nanobind does not destroy an object whose
    // __setstate__ failed, so it is destroyed here.
    try {
        // The inner try only turns an unknown name into an error that carries the pickle's field
        // path. The refusal thrown from its handler still passes through the outer catch, so the
        // object is destroyed once, in one place, whichever step fails.
        try {
            // The game is configured before initGame(), so that the environment is created with
            // the right force model and the sensing options are known when the first sightings are
            // taken.
            self.configure(parts.game[0], parts.game[1], parts.game[2], parts.game[3], parts.dynamics,
                           parts.sensing);
        } catch (const std::invalid_argument& e) {
            codec::refuse("RYNInterface pickle.game", e.what());
        }
        if (parts.has_environment) {
            // The settings object temporarily takes the values the environment was built with,
            // because initGame() reads them from there. They are overwritten with the interface's
            // current settings further down. Writing the current ones first would build an
            // environment with, say, a timestep that the saved episode never used.
            codec::writeEntries(self.getSettings(), parts.built_from);
            try {
                // Besides building the environment, this starts an episode and draws its random
                // placement. Both are thrown away: the saved engine state and step state replace
                // them below.
                self.initGame();
            } catch (const std::invalid_argument& e) {
                codec::refuse("RYNInterface pickle.built_from", e.what());
            }
            // initGame() seeds the generators from random_seed, so the saved words can only be put
            // back after it. Done earlier, they would be overwritten and the scripted policies
            // would repeat their draws from the start.
            if (parts.streams) {
                self.streams = *parts.streams;
            }
        }
        // This runs with or without an environment. When there is one, it replaces the built-from
        // values in the settings object without affecting the environment, which takes most
        // settings only at the next init().
        codec::writeEntries(self.getSettings(), parts.settings);
        if (parts.has_environment) {
            // The pointer needs no null check: has_environment is unchanged since above, and in
            // that case initGame() has returned without throwing.
            ryn::Veltrane* env = self.currentEnvironment();
            // Building the episode advanced the random engine, so the saved state is put back
            // here. The next reset() then draws what it would have drawn in the original
            // interface.
            env->setEngineState(parts.engine);
            env->restoreStepState(parts.step);
            // The sensing comes after restoreStepState() because a restart takes its first
            // sightings from the current state. Run earlier, it would sight the throwaway episode
            // that initGame() placed.
            if (parts.sensing_state) {
                self.setSensingState(*parts.sensing_state);
            } else {
                self.restartSensing();  // nothing to do unless the game senses
            }
        }
    } catch (...) {
        // The explicit destructor call pairs with the placement new above. The error is then
        // rethrown unchanged for nanobind to translate.
        self.~RYNPythonInterface();
        throw;
    }
}

// ---- The scripted policies, callable from Python on many states at once.

ryn::PolicySide sideNamed(const std::string& side) {
    if (side == "pursuer") return ryn::PolicySide::Pursuer;
    if (side == "evader") return ryn::PolicySide::Evader;
    throw std::invalid_argument("side must be 'pursuer' or 'evader', got '" + side + "'");
}

// The side is parsed before the table is walked, so an unknown side raises an error instead of
// returning an empty list. Each table row has one flag per side, so a policy with both flags set
// is listed for both.
std::vector<std::string> policyNames(const std::string& side) {
    const ryn::PolicySide s = sideNamed(side);
    std::vector<std::string> out;
    for (const ryn::PolicyInfo& info : ryn::policyTable()) {
        if (s == ryn::PolicySide::Pursuer ? info.pursuer : info.evader) {
            out.emplace_back(info.name);
        }
    }
    return out;
}

using StatesIn = nb::ndarray<nb::numpy, const double, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using TimesIn = nb::ndarray<nb::numpy, const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using WordsInOut = nb::ndarray<nb::numpy, std::uint64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using RequestsOut = nb::ndarray<nb::numpy, double, nb::ndim<2>, nb::c_contig>;
using FlightIn = nb::ndarray<nb::numpy, const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

/// The tunable knobs of the built-in policies, by name (ryn::PolicyParams).
constexpr std::pair<const char*, double ryn::PolicyParams::*> kPolicyKnobs[] = {
    {"hill_gain", &ryn::PolicyParams::hill_gain},
    {"hill_deadband", &ryn::PolicyParams::hill_deadband},
    {"hill_closing_speed", &ryn::PolicyParams::hill_closing_speed},
    {"hill_t_min", &ryn::PolicyParams::hill_t_min},
    {"hill_t_max", &ryn::PolicyParams::hill_t_max},
    {"hill_t_floor", &ryn::PolicyParams::hill_t_floor},
    {"intercept_reserve", &ryn::PolicyParams::intercept_reserve},
    {"intercept_aim_fraction", &ryn::PolicyParams::intercept_aim_fraction},
    {"intercept_commit", &ryn::PolicyParams::intercept_commit},
    {"intercept_deadband", &ryn::PolicyParams::intercept_deadband},
    {"max_transfer_phase", &ryn::PolicyParams::max_transfer_phase},
    {"evade_radius", &ryn::PolicyParams::evade_radius},
    {"zem_reserve", &ryn::PolicyParams::zem_reserve},
    {"zem_aim_fraction", &ryn::PolicyParams::zem_aim_fraction},
    {"zem_hold", &ryn::PolicyParams::zem_hold},
};

using KnobIn = nb::ndarray<nb::numpy, const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

/// One knob's values: a number for every row, or one per row (`values`, which keeps its data alive).
struct KnobColumn {
    // A pointer to the PolicyParams field, resolved once from the knob's name. The loop over the
    // views can then write the field directly, without looking up names for every row.
    double ryn::PolicyParams::*member;
    double scalar;
    KnobIn values;
    bool per_row;
};

// Turns the params dict into columns that are fully checked before any view is computed: known
// name, number or array of length n, finite values. None and an empty dict both give no columns,
// and scriptedActions then runs on the PolicyParams defaults. The order of the dict does not
// matter, since each name writes its own field.
std::vector<KnobColumn> knobColumns(const std::optional<nb::dict>& params, std::size_t n) {
    std::vector<KnobColumn> columns;
    if (!params) return columns;
    for (auto [key, value] : *params) {
        std::string name;
        if (!nb::try_cast(key, name)) {
            throw std::invalid_argument("scripted_actions: policy parameter names are strings, got " +
                                        nb::cast<std::string>(nb::repr(key)));
        }
        // name is a std::string, so this compares text and not the addresses of two C strings. The
        // table is short enough for a linear search, which runs once per knob and not once per
        // view.
        const auto* found = std::find_if(std::begin(kPolicyKnobs), std::end(kPolicyKnobs),
                                         [&](const auto& knob) { return name == knob.first; });
        if (found == std::end(kPolicyKnobs)) {
            std::string known;
            // The separator is put before each name except the first, which gives "hill_gain,
            // hill_deadband, ..." with no trailing comma. Because the list comes from the table, a
            // knob added there shows up in this message by itself.
            for (const auto& knob : kPolicyKnobs) known += (known.empty() ? "" : ", ") + std::string(knob.first);
            throw std::invalid_argument("scripted_actions: unknown policy parameter '" + name + "'; known: " + known);
        }
        // The column starts as a scalar of 0.0 with an empty array. The casts below fill exactly
        // one of the two, and per_row records which.
        KnobColumn column{found->second, 0.0, KnobIn(), false};
        // Any 1-D array of numbers (as float64), else one number.
        column.per_row = nb::try_cast(value, column.values, true);
        // The condition does two jobs. For an array it only compares lengths; otherwise it tries
        // to read a number into column.scalar and fails if that is impossible. With n = 4, an
        // array of shape (3,) is refused, an array of shape (4,) passes, and 0.5 ends up in
        // scalar. Conversion is allowed in both casts, so integers are accepted too.
        if (column.per_row ? column.values.shape(0) != n : !nb::try_cast(value, column.scalar, true)) {
            throw std::invalid_argument("scripted_actions: parameter '" + name +
                                        "' must be a number or have shape (N,) with N = len(states)");
        }
        // Both forms are viewed as a range of doubles, n long for an array and 1 long for a
        // scalar, so that one test covers them. The pointer may point into column itself and must
        // not be used after the move below. With n = 0 an array gives an empty range, which
        // passes.
        const double* first = column.per_row ? column.values.data() : &column.scalar;
        const std::size_t count = column.per_row ? n : 1;
        if (!std::all_of(first, first + count, [](double x) { return std::isfinite(x); })) {
            throw std::invalid_argument("scripted_actions: parameter '" + name + "' must be finite");
        }
        columns.push_back(std::move(column));
    }
    return columns;
}

/// Requests (N, 3) km/s of a built-in policy for N views: states (N, 2, 8) rows blue, red
/// (r km, v km/s, dv_remain km/s, alive), time_left (N,) s, the caps, timestep and capture
/// distance of `settings`; the random policies advance `rng` (N,) in place; `params` overrides
/// knobs of ryn::PolicyParams, for all rows or row by row; `flight` (N, 3) is each view's
/// flight_other.
RequestsOut scriptedActions(const std::string& name, const std::string& side, const StatesIn& states,
                            const TimesIn& time_left, const RYNSettings* settings, std::optional<WordsInOut> rng,
                            const std::optional<nb::dict>& params, const std::optional<FlightIn>& flight) {
    const ryn::PolicySide s = sideNamed(side);
    const ryn::PolicyKind kind = ryn::policyByName(name, s);
    // states sets the number of views, and every other per-view argument is measured against it.
    // The loop below reads through raw pointers with no bounds checks, so all lengths have to be
    // settled before it starts.
    const std::size_t n = states.shape(0);
    // StatesIn already fixes three dimensions, contiguous float64 data and CPU memory. Only the
    // extents of the last two axes are left to check.
    if (states.shape(1) != 2 || states.shape(2) != ryn::kBatchStateSize) {
        throw std::invalid_argument("scripted_actions: states must have shape (N, 2, 8)");
    }
    if (time_left.shape(0) != n || (rng && rng->shape(0) != n)) {
        throw std::invalid_argument("scripted_actions: time_left and rng must have shape (N,) with N = len(states)");
    }
    if (flight) {
        if (flight->shape(0) != n || flight->shape(1) != 3) {
            throw std::invalid_argument("scripted_actions: flight must have shape (N, 3) with N = len(states)");
        }
        // The array is C-contiguous with shape (n, 3), so its values form one run of 3 * n
        // doubles.
        const double* first = flight->data();
        if (!std::all_of(first, first + 3 * n, [](double x) { return std::isfinite(x); })) {
            throw std::invalid_argument("scripted_actions: flight must be finite");
        }
    }
    // This stands in when Python passes no settings. It is declared at function level because set,
    // below, may refer to it until the function returns.
    RYNSettings defaults;
    const RYNSettings& set = settings != nullptr ? *settings : defaults;
    // Settings are parsed as 32-bit floats and only then widened to double, so a policy sees the
    // same rounded number as get_float() returns. A capture distance stored as "0.2" arrives as
    // 0.20000000298023224, not as the double nearest to 0.2.
    const auto widened = [&](const char* key) { return static_cast<double>(set.getFloat(key, false)); };
    // This follows the blue, red order of the rows and of caps: the evader is blue at index 0 and
    // the pursuer red at index 1. The opponent is therefore always at 1 - me.
    const int me = s == ryn::PolicySide::Evader ? 0 : 1;
    const double caps[2] = {widened("dv_max_per_step_blue"), widened("dv_max_per_step_red")};
    const double timestep = widened("timestep");
    const double capture = widened("capture_distance");
    const std::vector<KnobColumn> knobs = knobColumns(params, n);
    // One object serves all views. Fields without a knob keep their defaults, and fields with one
    // are rewritten for each row, so no value carries over from the previous view.
    ryn::PolicyParams row_params;
    // The buffer is allocated only after the argument checks above, and its elements are
    // uninitialised until the loop has written all three components of each row.
    auto* out = new double[n * 3];
    // The capsule takes ownership at once. If the loop below throws, for example on the hill_t_min
    // rule, its destructor frees the buffer. The delete[] matches the array form of new.
    nb::capsule owner(out, [](void* p) noexcept { delete[] static_cast<double*>(p); });
    const double* rows = states.data();
    for (std::size_t i = 0; i < n; ++i) {
        // Each view takes two consecutive records, blue then red, in one flat array. For view i =
        // 2 with red acting and 8 values per record, own starts at (2 * 2 + 1) * 8 = 40 and other
        // at (2 * 2 + 0) * 8 = 32.
        const double* own = rows + (i * 2 + static_cast<std::size_t>(me)) * ryn::kBatchStateSize;
        const double* other = rows + (i * 2 + static_cast<std::size_t>(1 - me)) * ryn::kBatchStateSize;
        // The view is created anew for each row, so without a flight argument flight_other keeps
        // the default that PolicyView gives it. Of the eight values in a record, seven are used;
        // the alive flag at index 7 is not passed to the policy.
        ryn::PolicyView v;
        v.r_self = ryn::Vec3(own[0], own[1], own[2]);
        v.v_self = ryn::Vec3(own[3], own[4], own[5]);
        v.r_other = ryn::Vec3(other[0], other[1], other[2]);
        v.v_other = ryn::Vec3(other[3], other[4], other[5]);
        v.dv_remain_self = own[6];
        v.dv_remain_other = other[6];
        v.dv_cap_self = caps[me];
        v.dv_cap_other = caps[1 - me];
        v.time_left = time_left.data()[i];
        v.timestep = timestep;
        v.capture_distance = capture;
        if (flight) {
            const double* f = flight->data() + 3 * i;
            v.flight_other = ryn::Vec3(f[0], f[1], f[2]);
        }
        std::uint64_t scratch = 0;
        // With rng the reference points into the caller's array, which is how a random policy
        // advances the caller's word in place. Without rng it points to scratch, which starts at 0
        // for every view and is dropped after the row, so nothing carries over between views or
        // calls.
        std::uint64_t& word = rng ? rng->data()[i] : scratch;
        for (const KnobColumn& knob : knobs) {
            row_params.*knob.member = knob.per_row ? knob.values.data()[i] : knob.scalar;
        }
        // The rule is tested row by row on the effective values, because either bound may vary per
        // view or be left at its default. Overriding hill_t_min alone can therefore fail against
        // the default hill_t_max. With no knobs given the defaults are used as they are and the
        // test is skipped.
        if (!knobs.empty() && !(row_params.hill_t_min <= row_params.hill_t_max)) {
            throw std::invalid_argument("scripted_actions: hill_t_min must not exceed hill_t_max");
        }
        const ryn::Vec3 dv = ryn::scriptedAction(kind, v, word, row_params);
        for (int c = 0; c < 3; ++c) out[3 * i + static_cast<std::size_t>(c)] = dv[c];
    }
    const std::size_t shape[2] = {n, 3};
    // The returned array holds a reference to the capsule, so the buffer lives until Python drops
    // the last array that uses it.
    return RequestsOut(out, 2, shape, owner);
}

// ---- Facts of the core that the Python package reads rather than repeats.

using BoundsArray = nb::ndarray<nb::numpy, double, nb::ndim<1>, nb::c_contig>;

// Builds a Match from the observation kind and the sensing options only to ask it for its bounds,
// so that they agree with what a game with those options would report. No environment or interface
// is needed.
std::tuple<BoundsArray, BoundsArray> observationBounds(const std::string& kind, const std::optional<nb::dict>& sensing) {
    const ryn::ObservationKind k = ryn::columns::parseObservation(kind);
    ryn::MatchOptions options;
    options.observation = k;
    const ryn::Match game(options, codec::readSensing(sensing ? nb::handle(*sensing) : nb::handle(nb::none()),
                                                      "observation_bounds: sensing"));
    // The learnable kinds' bounds are the game's (one more value, "seen", under a cut-off range).
    const auto n = static_cast<std::size_t>(game.learnSize() > 0 ? game.learnSize() : ryn::observationSize(k));
    // Both arrays have n elements, and the branch below has to test learnSize() in the same way as
    // n did, so that sizes and contents come from the same source. 'raw' gives 12 values from the
    // kind alone; 'relative' gives 9, or 10 when a cut-off range adds "seen".
    auto low = ryn::columns::newArray<double>({n});
    auto high = ryn::columns::newArray<double>({n});
    if (game.learnSize() > 0) {
        game.learnBounds(low.data, high.data);
    } else {
        ryn::observationBounds(k, low.data, high.data);
    }
    return {BoundsArray(low.array), BoundsArray(high.array)};
}

// Reads the partial dict into SensingOptions and writes it back out in full. Validation and
// filling in the defaults both come from that round trip, so this shows exactly what configure()
// would accept and use.
nb::dict sensingOptions(const std::optional<nb::dict>& options) {
    return codec::sensingDict(
        codec::readSensing(options ? nb::handle(*options) : nb::handle(nb::none()), "sensing"));
}

// The kinds are listed by hand, and a position in the tuple serves as the kind's code in Python. A
// new kind has to be added here in the order of its code, or the names will no longer match the
// codes.
nb::tuple observationKinds() {
    nb::list names;
    for (const auto kind : {ryn::ObservationKind::Raw, ryn::ObservationKind::Relative, ryn::ObservationKind::Scaled,
                            ryn::ObservationKind::Tracking}) {
        names.append(nb::str(ryn::columns::observationName(kind).c_str()));
    }
    // PyList_AsTuple returns a new reference, which steal takes over as it is. Borrowing it would
    // add a second reference and leak the tuple.
    return nb::steal<nb::tuple>(PyList_AsTuple(names.ptr()));
}

// Walks the codes from 0 to kEndReasonCount - 1, so an index into the result is the reason's code.
// This relies on the enumerators being consecutive from 0, since each integer is cast straight to
// EndReason. The running episode becomes Python's None instead of a name.
nb::tuple endReasons() {
    nb::list names;
    for (int code = 0; code < ryn::kEndReasonCount; ++code) {
        const auto reason = static_cast<ryn::EndReason>(code);
        if (reason == ryn::EndReason::None) {
            names.append(nb::none());
        } else {
            names.append(nb::str(std::string(ryn::endReasonName(reason)).c_str()));
        }
    }
    return nb::steal<nb::tuple>(PyList_AsTuple(names.ptr()));
}

}  // namespace

// Errors reach Python through nanobind's standard translation: std::invalid_argument becomes
// ValueError, std::out_of_range IndexError and std::runtime_error RuntimeError. Changing the type
// of an exception in the core therefore changes what Python callers have to catch, and the
// docstrings below promise specific types.
NB_MODULE(_ryn_py, m) {
    m.doc() = R"(Two-satellite pursuit-evasion in Earth orbit: the compiled simulation core.

A training loop creates a RYNInterface, changes settings by key, calls init(),
and then at every step reads observations (float64, shape (2, 12)), passes
actions (shape (2, 3)) and reads rewards (shape (2,)) and the terminal and
truncation flags; step() does all of that in one call.

Agents: index 0 is the blue satellite "blue_sat" (the evader), index 1 the red
satellite "red_sat" (the pursuer). Every per-agent array is in this order.

Units and frames: positions in km and velocities in km/s, in the J2000
Earth-centred inertial frame; actions are delta-v in km/s along the acting
satellite's own LVLH axes (x radial outward, y along-track in the orbit plane,
z along the orbit normal); times in s since the start of the episode; angles
in rad.

Errors: ValueError for settings that fail validation and for a wrong number of
actions; IndexError for reading a settings key that does not exist;
RuntimeError for a refused settings write, a wrongly shaped actions array, a
Kepler solver that does not converge, and episode calls made before init();
TypeError for arguments that do not convert.

Pickling (any protocol) and copy.deepcopy save every object exactly. Loading a
damaged or edited pickle raises TypeError (a field of the wrong type) or
ValueError (a wrong length, an unknown settings key, a non-finite or negative
clock, a record that reset_with_states() would refuse, a malformed random
engine state), naming the field, and builds nothing.)";
    m.attr("__version__") = "0.1.0";

    nb::class_<SatState>(m, "SatState", R"(The state of one satellite.

Fields: J2000 position r_j2000 (km) and velocity v_j2000 (km/s), remaining
delta-v budget dv_remain (km/s) and the alive flag is_alive. A new record has
both vectors zero, dv_remain 0.0 and is_alive False.

RYNInterface.get_sat_states() returns copies of the environment's records, and
RYNInterface.reset_with_states() copies records into it: a SatState is never
linked to a running environment.)")
        .def(nb::init<>(), "A record with both vectors zero, dv_remain 0.0 and is_alive False.")
        .def_prop_rw(
            "r_j2000", [](SatState& s) { return vectorView(s, s.r_j2000); },
            [](SatState& s, const Vec3In& v) { assign(s.r_j2000, v); },
            R"(Position in the J2000 frame, km: float64 array of shape (3,).

Reading gives a writable view of the record itself (not a copy): writing an
element changes the record, and the view keeps the record alive. Assigning
copies the three values of a numpy array of shape (3,) (other dtypes are
converted to float64) and keeps no reference to it.)")
        .def_prop_rw(
            "v_j2000", [](SatState& s) { return vectorView(s, s.v_j2000); },
            [](SatState& s, const Vec3In& v) { assign(s.v_j2000, v); },
            R"(Velocity in the J2000 frame, km/s: float64 array of shape (3,).

Reading gives a writable view of the record itself, as for r_j2000; assigning
copies the three values.)")
        .def_rw("dv_remain", &SatState::dv_remain, "Remaining delta-v budget, km/s.")
        .def_rw("is_alive", &SatState::is_alive,
                R"(Whether the satellite is still in the game.

Blue stops being alive when it is captured (red closer than capture_distance
after a step), red when its delta-v budget is used up; either ends the episode
(RYNInterface.is_terminal()).)")
        .def("__getstate__", &recordState)
        .def("__setstate__",
             [](SatState& self, nb::handle state) {
                 // Any values: a record is a plain value and may hold what its fields were set to.
                 new (&self) SatState(codec::readRecord(state, "SatState pickle"));
             })
        .def("__reduce__", &codec::reduceByState)
        .def("__repr__", [](const SatState& s) {
            // The text comes from the stream operator of SatState, so C++ logs and Python show a
            // record in the same form.
            std::ostringstream os;
            os << s;
            return os.str();
        });

    // No constructor is bound, so Python code can only receive these rows, not create them, and
    // def_ro gives each field a getter without a setter.
    nb::class_<ryn::SettingInfo>(m, "SettingInfo", R"(One registered settings key, a row of RYNSettings.table().

Its type, default, unit and what reads it; read-only.)")
        .def_ro("key", &ryn::SettingInfo::key, "The key, e.g. 'capture_distance'.")
        .def_ro("type", &ryn::SettingInfo::type, "Value type: 'int' or 'float'.")
        .def_ro("default", &ryn::SettingInfo::default_text, "The default as stored text, e.g. '0.2'.")
        .def_ro("unit", &ryn::SettingInfo::unit,
                "Unit of the value ('km', 'km/s', 's', 'rad'); empty when dimensionless.")
        .def_ro("role", &ryn::SettingInfo::role,
                "What reads the key and when: at init(), at every reset(), or nothing.")
        .def("__repr__", [](const ryn::SettingInfo& i) {
            // The role is left out of the text; it is available as an attribute.
            return "SettingInfo(key='" + i.key + "', type='" + i.type + "', default='" + i.default_text +
                   "', unit='" + i.unit + "')";
        });

    // The setters are bound directly, while the four getters go through lenientRead so that a
    // strict read cannot end the process. A getter added later needs the same wrapper. table()
    // uses the copy policy, so Python owns its rows and holds no pointers into the registry's own
    // table.
    nb::class_<RYNSettings>(m, "RYNSettings", R"(Configuration registry: 39 typed keys with defaults.

Every value is held as text and parsed at each read. Float settings are 32-bit:
a Python float is rounded to float32 on the way in and stored with 6 significant
digits, so 0.1 reads back as the float32 nearest to 0.1, and 42164.137 as the
float32 nearest to 42164.1. Units are those of table(): km, km/s, s, rad.

A RYNSettings created directly is independent of every interface;
RYNInterface.get_settings() returns the interface's own object.)")
        .def(nb::init<>(), "A registry with every key at its default.")
        .def_static("table", &RYNSettings::table, nb::rv_policy::copy,
                    R"(All registered keys in registration order.

Returns a new list of SettingInfo (key, type, default, unit, role).)")
        .def("__getstate__", &settingsEntries)
        .def("__setstate__",
             [](RYNSettings& self, nb::handle state) {
                 // The entries are read in full before the object is constructed, so a malformed
                 // state throws while there is still nothing to destroy.
                 const std::vector<codec::Entry> entries = codec::readEntries(state, "RYNSettings pickle");
                 // The new registry starts with every key at its default, and the saved entries
                 // are then written over it.
                 new (&self) RYNSettings();
                 try {
                     codec::writeEntries(self, entries);
                 } catch (...) {
                     // As in restoreInterface, nanobind would not destroy an object whose
                     // __setstate__ failed, so it is destroyed here before the error goes on.
                     self.~RYNSettings();
                     throw;
                 }
             })
        .def("__reduce__", &codec::reduceByState)
        .def("validate", &RYNSettings::validate, R"(Check the values against the rules that init() enforces.

Rules, first broken one reported: float values finite; sma_base > 0;
ecc_base in [0, 1); incl_base in [0, pi] rad; RA_base, w_base, TA_base in
[0, 2*pi] rad; budgets, per-step caps, capture_distance, timestep and
terminal_time > 0; terminal_time >= timestep; 0 < sma_perturb_max < sma_base;
0 < dist_init_offset_min < dist_init_offset_max; the penalty weights
reward_time_weight, reward_fuel_weight, reward_timeout_weight and
reward_fuelout_weight <= 0; reward_formation_weight, reward_capture_weight and
reward_phase_dist_weight >= 0. Changes nothing.

Raises:
    ValueError: a rule is broken; the message names it, e.g.
        "RYNSettings: timestep must be > 0".
    IndexError: a key that a rule reads does not exist.)")
        .def("set_int", &RYNSettings::setInt, "key"_a, "value"_a, R"(Set a setting from an int.

The value (32-bit signed) is stored as decimal text. Any registered key accepts
it, whatever its type.

Raises:
    RuntimeError: key is not a registered key.
    TypeError: value is not an int in the 32-bit range.)")
        .def("set_float", &RYNSettings::setFloat, "key"_a, "value"_a, R"(Set a setting from a float, in the key's unit.

The value is rounded to float32 and stored with 6 significant digits
("42164.1" for 42164.137, "1e-05" for 0.00001).

Raises:
    RuntimeError: key is not a registered key.)")
        .def("set_bool", &RYNSettings::setBool, "key"_a, "value"_a, R"(Set a setting from a bool, stored as "1" or "0".

Raises:
    RuntimeError: key is not a registered key.
    TypeError: value is not True or False.)")
        .def("set_string", &RYNSettings::setString, "key"_a, "value"_a, R"(Set a setting's text as given.

A text that is not a number reads as 0 (and then fails validation for keys
that must be positive).

Raises:
    RuntimeError: key is not a registered key.)")
        .def("get_int", lenientRead<RYNSettings>(&RYNSettings::getInt), "key"_a, "strict"_a = false,
             R"(The value of key read as a base-10 integer ("0.2" reads as 0).

strict is accepted for compatibility with the C++ library, where a strict read
of a missing key ends the process; from Python a missing key raises IndexError
either way.

Raises:
    IndexError: key does not exist ("RYNSettings: unknown key '<key>'").)")
        .def("get_float", lenientRead<RYNSettings>(&RYNSettings::getFloat), "key"_a, "strict"_a = false,
             R"(The value of key read as a float32, widened to a Python float.

The default 0.2 thus reads as 0.20000000298023224. strict as for get_int().

Raises:
    IndexError: key does not exist.)")
        .def("get_bool", lenientRead<RYNSettings>(&RYNSettings::getBool), "key"_a, "strict"_a = false,
             R"(The value of key read as a bool: True exactly for the texts "1", "true" and "True".

strict as for get_int().

Raises:
    IndexError: key does not exist.)")
        .def("get_string", lenientRead<RYNSettings>(&RYNSettings::getString), "key"_a, "strict"_a = false,
             R"(The stored text of key.

strict as for get_int().

Raises:
    IndexError: key does not exist.)");

    // The C++ base class is not named in this registration, so the inherited methods are bound
    // here one by one, and the getters name this class as Self in lenientRead. "init" is bound to
    // initGame, and the two resets to the versions of this class, because these also seed the
    // policy generators or take the first sightings. get_settings() returns a reference tied to
    // the interface, so edits through it reach the interface's own object.
    nb::class_<RYNPythonInterface>(m, "RYNInterface", R"(One simulation: a settings object and, after init(), one environment.

A new interface has every setting at its default and no environment: only
init(), get_settings(), the settings accessors and get_obs_size() work; every
episode call raises RuntimeError until the first successful init(). After
init() an episode is running at time 0.

Per step, either step(actions) or act(actions) followed by
get_observations(), get_rewards(actions), is_terminal() and is_truncated().
The environment never stops by itself: when is_terminal() or is_truncated() is
True, start a new episode with reset(), reset_with_states() or init().

Actions: a numpy array of shape (2, 3), one delta-v request per agent in km/s,
along that satellite's own LVLH axes (radial, along-track, orbit normal), rows
in agent order (blue, red). Any dtype that converts to float64, any strides
and memory order are accepted.)")
        .def(nb::init<>(), "An interface with every setting at its default and no environment yet.")
        .def("init", &RYNPythonInterface::initGame, R"(Build a new environment from the current settings and start its first episode.

Validates the settings (see RYNSettings.validate()), seeds the random
generator from random_seed (so equal settings give identical episodes), places
both satellites and sets the time to 0. The previous environment, if any, is
replaced only when this succeeds.

Raises:
    ValueError: the settings fail validation; the previous environment is kept.)")
        .def("get_rewards", &RYNPythonInterface::getRewards,
             nb::sig("def get_rewards(self, actions: numpy.ndarray[dtype=float64, device='cpu', writable=False], "
                     "/) -> numpy.ndarray[dtype=float64, shape=(*), order='C']"),
             R"(Rewards [blue, red] of the current state for the given actions; does not step.

Pass the actions of the step just taken. Only red, the pursuer, is rewarded:
blue's entry is 0. Red's reward adds a distance term (positive inside
capture_distance, negative beyond), the capture bonus while the satellites
are closer than capture_distance, a fuel penalty for the delta-v its last
step applied (get_applied(): the request after its cap and budget, so a last
burn is charged in full; zero after a reset) and a per-step time penalty.
The actions' values are not read.

Args:
    actions: delta-v requests of shape (2, 3), km/s, LVLH (positional only).

Returns:
    A new float64 array of shape (2,).

Raises:
    RuntimeError: actions does not have two dimensions ("Expected a numpy
        array with two dimensions."), or its shape is not (2, 3) ("Expected
        actions array with shape (num_agents, 3)."); or init() was not called.
    TypeError: actions is not an array that converts to float64.)")
        .def("get_observations", &RYNPythonInterface::getObservations,
             R"(Observations of both agents as a new float64 array of shape (2, 12).

Row i is agent i's view: columns 0-2 its own position (km, J2000), 3-5 its own
velocity (km/s, J2000), 6-8 the other satellite's position in its own LVLH
frame (km: radial, along-track, orbit normal), 9 the Sun phase angle (rad, in
[0, pi]: angle between its radial direction and the direction to the Sun),
10-11 unused (0). Nothing is normalised. The array is a copy and stays valid
after later steps.

Raises:
    RuntimeError: init() was not called.)")
        .def("is_terminal", &RYNPythonInterface::isTerminal, R"(Whether the episode has ended: blue was captured or red used up its budget.

Stays True until the next reset(), reset_with_states() or init().

Raises:
    RuntimeError: init() was not called.)")
        .def("is_truncated", &RYNPythonInterface::isTruncated, R"(Whether the episode time has reached terminal_time (s).

Raises:
    RuntimeError: init() was not called.)")
        .def("get_obs_size", &RYNPythonInterface::getObsSize,
             "Length of one agent's observation, 12. Works before init().")
        .def("get_current_time", &RYNPythonInterface::getCurrentTime, R"(Simulated time since the start of the episode, s.

Raises:
    RuntimeError: init() was not called.)")
        .def("get_settings", &RYNPythonInterface::getSettings, nb::rv_policy::reference_internal,
             R"(The interface's own settings object (not a copy).

The result keeps the interface alive. Settings reach the environment at the
next init(); the base orbit keys sma_base, ecc_base, incl_base, RA_base and
w_base also at the next reset().)")
        .def("__getstate__", &interfaceState)
        .def("__setstate__", &restoreInterface)
        .def("__reduce__", &codec::reduceByState)
        .def("act", &RYNPythonInterface::act,
             nb::sig("def act(self, actions: numpy.ndarray[dtype=float64, device='cpu', writable=False], /) -> None"),
             R"(Advance the episode by one step of timestep seconds.

Each request is clipped to the agent's per-step cap (dv_max_per_step_blue /
dv_max_per_step_red) and remaining budget, keeping its direction, and applied
as an impulse (a request with a non-finite component fires nothing); then both satellites coast under two-body gravity and the time
advances. Blue is captured when red ends the step closer than
capture_distance; red is out when its budget is used up. A refused call
changes nothing.

Args:
    actions: delta-v requests of shape (2, 3), km/s, LVLH (positional only).

Raises:
    RuntimeError: actions does not have shape (n, 3) ("Expected actions array
        with shape (num_agents, 3)."); the Kepler solver did not converge (the
        step is not taken; start a new episode); or init() was not called.
    ValueError: actions has shape (n, 3) with n != 2
        ("agents_actions.size() != num_agents").
    TypeError: actions is not an array that converts to float64.)")
        .def("step", &RYNPythonInterface::step, "actions"_a,
             nb::sig("def step(self, actions: numpy.ndarray[dtype=float64, device='cpu', writable=False]) -> "
                     "tuple[numpy.ndarray[dtype=float64, shape=(*, *), order='C'], "
                     "numpy.ndarray[dtype=float64, shape=(*), order='C'], bool, bool]"),
             R"(act(actions), then the step's results, in one call.

Args:
    actions: delta-v requests of shape (2, 3), km/s, LVLH.

Returns:
    (observations, rewards, terminal, truncated): the float64 arrays of
    get_observations() (2, 12) and get_rewards(actions) (2,), then
    is_terminal() and is_truncated().

Raises:
    As act().)")
        .def("step_unit", &RYNPythonInterface::stepUnit, "unit_actions"_a,
             nb::sig("def step_unit(self, unit_actions: numpy.ndarray[dtype=float64, device='cpu', writable=False]) -> "
                     "tuple[numpy.ndarray[dtype=float64, shape=(*, *), order='C'], "
                     "numpy.ndarray[dtype=float64, shape=(*), order='C'], bool, bool, "
                     "tuple[float, float, float, bool, float]]"),
             R"(step() with actions in units of each agent's per-step cap, plus status().

Row k of unit_actions is multiplied by agent k's dv_max_per_step (km/s, the
value the environment was built with), exactly as unit * cap in numpy, and the
step runs on the product: the RL environments' scaling, in one call.

Args:
    unit_actions: shape (2, 3), LVLH components in units of the cap (usually in [-1, 1]).

Returns:
    (observations, rewards, terminal, truncated, status): as step(), then the
    tuple of status().

Raises:
    As act().)")
        .def("configure",
             [](RYNPythonInterface& self, const std::string& evader, const std::string& pursuer,
                const std::string& blue_reward, const std::string& observation, const std::string& dynamics,
                const std::optional<nb::dict>& sensing) {
                 // The sensing dict is converted while the arguments are evaluated, before
                 // configure() is entered. A refused dict therefore leaves the game, the dynamics
                 // and the current sensing as they were.
                 self.configure(evader, pursuer, blue_reward, observation, dynamics,
                                codec::readSensing(sensing ? nb::handle(*sensing) : nb::handle(nb::none()),
                                                   "RYNInterface.configure: sensing"));
             },
             "evader"_a = "external", "pursuer"_a = "external", "blue_reward"_a = "none", "observation"_a = "raw",
             "dynamics"_a = "two_body", "sensing"_a.none() = nb::none(),
             R"(Set the game that play() and observe() follow, as RYNBatch's options.

evader (blue) and pursuer (red): 'external' (that row of play()'s actions) or a
built-in policy run in C++ (ryn.policies.EVADERS / PURSUERS; the random ones draw
from a stream seeded by init() from random_seed, as copy i of a RYNBatch seeded
random_seed - i); blue_reward: 'none', 'zero_sum' or 'evader'; observation:
'raw', 'relative', 'scaled' or 'tracking'; dynamics: the coast between burns, 'two_body'
(Kepler) or 'j2' (point mass plus the Earth's J2 term, integrated), applied to
the current environment at once and kept by every later init(); sensing:
imperfect sensing of the other satellite, a dict of some of the keys of
sensing_options() (None: every part off), kept by every later init(); with an
environment, its sensing starts afresh at once.)")
        .def_prop_ro("dynamics", [](const RYNPythonInterface& i) { return std::string(ryn::dynamicsName(i.dynamics())); })
        .def_prop_ro("sensing", [](const RYNPythonInterface& i) { return codec::sensingDict(i.game().sensing()); },
                     "The sensing options in force, every key of sensing_options().")
        .def_prop_ro("evader", [](const RYNPythonInterface& i) { return ryn::columns::controllerName(i.game().options().evader); })
        .def_prop_ro("pursuer", [](const RYNPythonInterface& i) { return ryn::columns::controllerName(i.game().options().pursuer); })
        .def_prop_ro("blue_reward", [](const RYNPythonInterface& i) { return ryn::columns::blueRewardName(i.game().options().blue_reward); })
        .def_prop_ro("observation", [](const RYNPythonInterface& i) { return ryn::columns::observationName(i.game().options().observation); })
        .def("play", &RYNPythonInterface::play, "unit_actions"_a, "units"_a = true,
             R"(One step of the configured game with actions (2, 3) in units of each agent's
per-step cap (a scripted side's row is not read); with units=False the actions
are requests in km/s, as act() takes them.

Returns (obs, rewards, terminal, truncated, info): obs of the configured kind
((2, 12) float64 raw, (2, 9) or (2, 13) float32), rewards [blue, red] (blue's by
blue_reward), and info {"time" s, "dv_remain" (blue, red) km/s, "captured",
"distance" km, "end_reason" 0 running, 1 captured, 2 fuel_out, 3 time_limit,
"applied_dv" (2, 3) float64 km/s, the burns the step applied as get_applied()}:
the same values, bit for bit, as the matching copy of a RYNBatch. Under sensing
the learnable obs shows what each side sensed (with a cut-off range, each row
ends with "seen", 1.0 or 0.0). A failed step changes nothing.)")
        .def("observe", &RYNPythonInterface::observe, "kind"_a.none() = nb::none(),
             "(obs, info) of the current state, as play() gives them, without stepping; obs of the configured "
             "kind, or of kind ('raw', 'relative', 'scaled', 'tracking') when given, sensed as the game senses.")
        .def("get_sensed_view", &RYNPythonInterface::getSensedView, "side"_a,
             "What side (\"blue\" or \"red\") sees of both satellites: (states (2, 8), burns (2, 3)) laid out "
             "as RYNBatch.get_sensed_view()'s rows (its own rows exact, the other's as sensed); the exact "
             "states and get_applied() while the game does not sense.")
        .def("get_applied", &RYNPythonInterface::getApplied,
             R"(The delta-v each agent's last step applied, as a new float64 array (2, 3), km/s.

Row k is agent k's burn in its own LVLH axes at the start of that step: its
request after the per-step cap (dv_max_per_step_blue / _red) and the budget
left, zero for a request with a non-finite component. Zeros after reset(),
reset_with_states() and init(); a pickled or copied interface keeps it.

Raises:
    RuntimeError: init() was not called.)")
        .def("status", &RYNPythonInterface::status,
             nb::sig("def status(self) -> tuple[float, float, float, bool, float]"),
             R"(The episode's bookkeeping in one call.

Returns:
    (time s, blue's dv_remain km/s, red's dv_remain km/s, is_captured(),
    distance between the satellites km).

Raises:
    RuntimeError: init() was not called.)")
        .def("reset", &RYNPythonInterface::reset, R"(Start a new episode with the same environment.

The time returns to 0, both budgets are refilled and both satellites are
alive; blue is placed on the base orbit (sma_base, ecc_base, incl_base,
RA_base, w_base, read again now) with a random semi-major-axis offset and true
anomaly, red a random distance ahead or behind. The random sequence continues
from the previous episode.

Raises:
    ValueError: settings changed since init() fail validation.
    RuntimeError: init() was not called.)")
        .def("get_sat_states", &RYNPythonInterface::getSatStates, R"(Copies of both satellites' states: {"blue_sat": SatState, "red_sat": SatState}.

Changing the result does not change the environment.

Raises:
    RuntimeError: init() was not called.)")
        .def("is_captured", &RYNPythonInterface::isCaptured, R"(Whether blue has been captured in this episode.

Raises:
    RuntimeError: init() was not called.)")
        .def("reset_with_states", &RYNPythonInterface::resetWithStates, "states"_a,
             R"(Start a new episode from given satellite states.

The time returns to 0. Each of "blue_sat" and "red_sat" present in states
replaces that satellite's whole record; an absent one is kept as it is, other
names are ignored. Nothing is drawn or refilled, and the capture test waits
for the next step (a state with is_alive False makes the episode terminal at
once).

Args:
    states: mapping from agent name to SatState.

Raises:
    ValueError: a given state has a non-finite position, velocity or budget.
    TypeError: a value is not a SatState.
    RuntimeError: init() was not called.)")
        .def("setInt", &RYNPythonInterface::setInt, nb::sig("def setInt(self, key: str, value: int, /) -> None"),
             "As get_settings().set_int(key, value); both arguments positional only.")
        .def("setFloat", &RYNPythonInterface::setFloat,
             nb::sig("def setFloat(self, key: str, value: float, /) -> None"),
             "As get_settings().set_float(key, value); both arguments positional only.")
        .def("setBool", &RYNPythonInterface::setBool, nb::sig("def setBool(self, key: str, value: bool, /) -> None"),
             "As get_settings().set_bool(key, value); both arguments positional only.")
        .def("setString", &RYNPythonInterface::setString,
             nb::sig("def setString(self, key: str, value: str, /) -> None"),
             "As get_settings().set_string(key, value); both arguments positional only.")
        .def("getInt", lenientRead<RYNPythonInterface>(&ryn::RYNInterface::getInt), "key"_a, "strict"_a = false,
             "As get_settings().get_int(key, strict).")
        .def("getFloat", lenientRead<RYNPythonInterface>(&ryn::RYNInterface::getFloat), "key"_a, "strict"_a = false,
             "As get_settings().get_float(key, strict).")
        .def("getBool", lenientRead<RYNPythonInterface>(&ryn::RYNInterface::getBool), "key"_a, "strict"_a = false,
             "As get_settings().get_bool(key, strict).")
        .def("getString", lenientRead<RYNPythonInterface>(&ryn::RYNInterface::getString), "key"_a,
             "strict"_a = false, "As get_settings().get_string(key, strict).");

    // Adds the batch bindings to this same module, so that they share its registered types.
    ryn::bindBatch(m);

    // The size depends on the kind alone and does not know about sensing. Under a cut-off range a
    // learnable row is one value longer, so 'relative' is 9 here while observation_bounds() with
    // such options returns arrays of 10.
    m.def("observation_size",
          [](const std::string& kind) { return ryn::observationSize(ryn::columns::parseObservation(kind)); },
          "kind"_a, R"(Values per agent of an observation kind: 'raw' 12, 'relative' 9, 'scaled' 13,
'tracking' 19.

Raises:
    ValueError: an unknown kind (the message names the valid ones).)");
    // .none() lets callers pass None explicitly as well as leave the argument out; both arrive as
    // an empty optional and mean that sensing is off.
    m.def("observation_bounds", &observationBounds, "kind"_a, "sensing"_a.none() = nb::none(),
          R"((low, high): the bounds of each value of one agent's observation of a kind, two new
float64 arrays of observation_size(kind) values (one more, the "seen" value in
[0, 1], for a learnable kind while sensing sets a cut-off range).

'raw': -inf and inf except the Sun angle (element 9) in [0, pi] rad (elements 10
and 11, always 0, are left unbounded); 'relative' and 'scaled': the intervals the
core clips each value to (ryn.observation documents the layouts). sensing: as
RYNBatch's.

Raises:
    ValueError: an unknown kind (the message names the valid ones), or sensing
        options sensing_options() refuses.)");
    m.def("sensing_options", &sensingOptions, "options"_a.none() = nb::none(),
          R"(Every sensing option, those of `options` (a dict of some of them; None: none) and the
others at their defaults, as a new dict:

noise (bool, False): Gaussian errors on the other satellite's range, azimuth,
    elevation and range rate in the observer's LVLH frame;
range_sigma_km (float, 0.05 km), angle_sigma_rad (float, 1e-3 rad, azimuth and
    elevation each), range_rate_sigma_kms (float, 5e-4 km/s): the errors' sigmas;
delay_steps (int, 0, at most 16): the learnable observation and the scripted
    policies show the sighting of that many steps ago;
max_range_km (float, 0.0 km; 0 or inf: unlimited): beyond it the other is not
    seen, its entries read 0 and each learnable row ends with "seen" (1 or 0);
hide_other_budget (bool, False): the other's budget shows as its initial one.

Raises:
    ValueError: an unknown key, a negative or non-finite sigma, a delay outside
        [0, 16] or a negative range (the message names the key).
    TypeError: a value of the wrong type (noise and hide_other_budget bool,
        delay_steps int, the others float or int).)");
    // The explicit signature is needed because the C++ return type is a plain nb::tuple, from
    // which nanobind cannot tell the element types.
    m.def("observation_kinds", &observationKinds, nb::sig("def observation_kinds() -> tuple[str, ...]"),
          "The observation kinds, in the order of their codes: ('raw', 'relative', 'scaled', 'tracking').");
    m.def("end_reasons", &endReasons, nb::sig("def end_reasons() -> tuple[str | None, ...]"),
          R"(The names of the end reason codes, by code: (None, 'captured', 'fuel_out',
'time_limit'); code 0 is a running episode.)");

    m.def("policy_names", &policyNames, "side"_a,
          "Names of the built-in policies that may play side ('pursuer' or 'evader'), in table order.");
    // Only name, side, states and time_left are required. The other arguments arrive as a null
    // pointer or an empty optional when they are None, and scriptedActions tests for that before
    // it uses them.
    m.def("scripted_actions", &scriptedActions, "name"_a, "side"_a, "states"_a, "time_left"_a,
          "settings"_a.none() = nb::none(), "rng"_a.none() = nb::none(), "params"_a.none() = nb::none(),
          "flight"_a.none() = nb::none(),
          R"(Delta-v requests (N, 3) km/s, each in the acting satellite's own LVLH axes, of the built-in
policy `name` playing `side` ('pursuer' or 'evader') for N views at once.

states: (N, 2, 8) float64, rows blue, red: r_j2000 (km), v_j2000 (km/s), dv_remain
(km/s), is_alive, as RYNBatch.get_states(); time_left: (N,) s; settings: the
per-step caps, timestep and capture distance (default: the defaults); rng: (N,)
uint64 generator words that the random policies advance in place (e.g. from
RYNBatch's pickled state), or None; params: knobs of the policies by name
(intercept_commit, intercept_aim_fraction, zem_hold, hill_gain, ...), each a
number or an (N,) array of one value per view, or None for the defaults; flight: (N, 3)
float64, the direction (the acting satellite's LVLH axes, any length) each view's other
satellite is expected to flee in, which the intercept pursuer plans with (a zero row, or
None: directly away along the line of sight; the other policies ignore it).)");
}
