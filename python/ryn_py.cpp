// The _ryn_py extension module: thin bindings over the core library.
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/unordered_map.h>
#include <nanobind/stl/vector.h>

#include "env/sat_state.h"
#include "python_interface.h"
#include "settings/ryn_settings.h"

namespace nb = nanobind;
using namespace nb::literals;
using ryn::RYNPythonInterface;
using ryn::RYNSettings;
using ryn::SatState;

namespace {

using Vec3Array = nb::ndarray<nb::numpy, double, nb::shape<3>, nb::c_contig>;
using Vec3In = nb::ndarray<nb::numpy, const double, nb::shape<3>, nb::device::cpu>;

/// A writable view of a record's vector that keeps the owning SatState object alive.
Vec3Array vectorView(SatState& state, ryn::Vec3& field) {
    const std::size_t shape[1] = {3};
    return Vec3Array(field.data(), 1, shape, nb::find(&state));
}

/// Copies three doubles through the array's stride; the data may be misaligned, so each
/// element is copied bytewise rather than read through a double pointer.
void assign(ryn::Vec3& field, const Vec3In& values) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
    const std::int64_t stride = values.stride(0) * static_cast<std::int64_t>(sizeof(double));
    for (int j = 0; j < 3; ++j) {
        std::memcpy(&field[j], bytes + j * stride, sizeof(double));
    }
}

// Through Python a strict read of a missing key raises the lenient read's IndexError instead of
// ending the interpreter: a typo must not take a training run (and its unflushed files) down.
template <typename Self, typename Owner, typename T>
auto lenientRead(T (Owner::*read)(const std::string&, bool) const) {
    return [read](const Self& self, const std::string& key, bool /*strict*/) -> T {
        return (self.*read)(key, false);
    };
}

// ---- Pickling and copying. Settings travel as their layer entries (layer 0 internal, 1
// external, key, value text); an interface also as the settings its environment was built from,
// and the environment as its engine state, clock and both records, so that a copy continues the
// episode and the random sequence bit for bit.

nb::list settingsEntries(const RYNSettings& s) {
    nb::list out;
    for (const ryn::SettingEntry& e : s.internalEntries()) out.append(nb::make_tuple(0, e.key, e.value));
    for (const ryn::SettingEntry& e : s.externalEntries()) out.append(nb::make_tuple(1, e.key, e.value));
    return out;
}

void writeEntries(RYNSettings& s, nb::handle entries) {
    for (nb::handle item : entries) {
        const auto [layer, key, value] = nb::cast<std::tuple<int, std::string, std::string>>(item);
        if (layer == 0) {
            s.setInternal(key, value, -1, false);
        } else {
            s.setExternal(key, value, -1, false);
        }
    }
}

nb::tuple recordState(const SatState& r) {
    return nb::make_tuple(r.r_j2000[0], r.r_j2000[1], r.r_j2000[2], r.v_j2000[0], r.v_j2000[1], r.v_j2000[2],
                          r.dv_remain, r.is_alive);
}

SatState recordFrom(nb::handle state) {
    const auto v = nb::cast<std::tuple<double, double, double, double, double, double, double, bool>>(state);
    SatState r;
    r.r_j2000 = ryn::Vec3(std::get<0>(v), std::get<1>(v), std::get<2>(v));
    r.v_j2000 = ryn::Vec3(std::get<3>(v), std::get<4>(v), std::get<5>(v));
    r.dv_remain = std::get<6>(v);
    r.is_alive = std::get<7>(v);
    return r;
}

nb::tuple interfaceState(const RYNPythonInterface& iface) {
    nb::object built = nb::none();
    nb::object environment = nb::none();
    if (const ryn::Veltrane* env = iface.currentEnvironment()) {
        built = settingsEntries(*iface.builtFrom());
        const ryn::StepState step = env->stepState();
        environment = nb::make_tuple(env->engineState(), step.sim_time, recordState(step.sats[0]),
                                     recordState(step.sats[1]));
    }
    return nb::make_tuple(1, settingsEntries(const_cast<RYNPythonInterface&>(iface).getSettings()), built,
                          environment);
}

void restoreInterface(RYNPythonInterface& self, const nb::tuple& state) {
    if (nb::len(state) != 4 || nb::cast<int>(state[0]) != 1) {
        throw std::invalid_argument("RYNInterface: unknown pickled state");
    }
    new (&self) RYNPythonInterface();
    if (!state[2].is_none()) {
        writeEntries(self.getSettings(), state[2]);
        self.init();
    }
    writeEntries(self.getSettings(), state[1]);
    if (!state[3].is_none()) {
        const nb::tuple env_state = nb::cast<nb::tuple>(state[3]);
        ryn::Veltrane* env = self.currentEnvironment();
        env->setEngineState(nb::cast<std::string>(env_state[0]));
        env->restoreStepState(ryn::StepState{{recordFrom(env_state[2]), recordFrom(env_state[3])},
                                             nb::cast<double>(env_state[1])});
    }
}

}  // namespace

NB_MODULE(_ryn_py, m) {
    m.attr("__version__") = "0.1.0";

    nb::class_<SatState>(m, "SatState")
        .def(nb::init<>())
        .def_prop_rw(
            "r_j2000", [](SatState& s) { return vectorView(s, s.r_j2000); },
            [](SatState& s, const Vec3In& v) { assign(s.r_j2000, v); })
        .def_prop_rw(
            "v_j2000", [](SatState& s) { return vectorView(s, s.v_j2000); },
            [](SatState& s, const Vec3In& v) { assign(s.v_j2000, v); })
        .def_rw("dv_remain", &SatState::dv_remain)
        .def_rw("is_alive", &SatState::is_alive)
        .def("__getstate__", &recordState)
        .def("__setstate__", [](SatState& self, const nb::tuple& state) { new (&self) SatState(recordFrom(state)); })
        .def("__repr__", [](const SatState& s) {
            std::ostringstream os;
            os << s;
            return os.str();
        });

    nb::class_<ryn::SettingInfo>(m, "SettingInfo")
        .def_ro("key", &ryn::SettingInfo::key)
        .def_ro("type", &ryn::SettingInfo::type)
        .def_ro("default", &ryn::SettingInfo::default_text)
        .def_ro("unit", &ryn::SettingInfo::unit)
        .def_ro("role", &ryn::SettingInfo::role)
        .def("__repr__", [](const ryn::SettingInfo& i) {
            return "SettingInfo(key='" + i.key + "', type='" + i.type + "', default='" + i.default_text +
                   "', unit='" + i.unit + "')";
        });

    nb::class_<RYNSettings>(m, "RYNSettings")
        .def(nb::init<>())
        .def_static("table", &RYNSettings::table, nb::rv_policy::copy)
        .def("__getstate__", &settingsEntries)
        .def("__setstate__",
             [](RYNSettings& self, const nb::list& entries) {
                 new (&self) RYNSettings();
                 writeEntries(self, entries);
             })
        .def("validate", &RYNSettings::validate)
        .def("set_int", &RYNSettings::setInt, "key"_a, "value"_a)
        .def("set_float", &RYNSettings::setFloat, "key"_a, "value"_a)
        .def("set_bool", &RYNSettings::setBool, "key"_a, "value"_a)
        .def("set_string", &RYNSettings::setString, "key"_a, "value"_a)
        .def("get_int", lenientRead<RYNSettings>(&RYNSettings::getInt), "key"_a, "strict"_a = false)
        .def("get_float", lenientRead<RYNSettings>(&RYNSettings::getFloat), "key"_a, "strict"_a = false)
        .def("get_bool", lenientRead<RYNSettings>(&RYNSettings::getBool), "key"_a, "strict"_a = false)
        .def("get_string", lenientRead<RYNSettings>(&RYNSettings::getString), "key"_a, "strict"_a = false);

    nb::class_<RYNPythonInterface>(m, "RYNInterface")
        .def(nb::init<>())
        .def("init", &RYNPythonInterface::init)
        .def("get_rewards", &RYNPythonInterface::getRewards)
        .def("get_observations", &RYNPythonInterface::getObservations)
        .def("is_terminal", &RYNPythonInterface::isTerminal)
        .def("is_truncated", &RYNPythonInterface::isTruncated)
        .def("get_obs_size", &RYNPythonInterface::getObsSize)
        .def("get_current_time", &RYNPythonInterface::getCurrentTime)
        .def("get_settings", &RYNPythonInterface::getSettings, nb::rv_policy::reference_internal)
        .def("__getstate__", &interfaceState)
        .def("__setstate__", &restoreInterface)
        .def("act", &RYNPythonInterface::act)
        .def("step", &RYNPythonInterface::step, "actions"_a)
        .def("status", &RYNPythonInterface::status)
        .def("reset", &RYNPythonInterface::reset)
        .def("get_sat_states", &RYNPythonInterface::getSatStates)
        .def("is_captured", &RYNPythonInterface::isCaptured)
        .def("reset_with_states", &RYNPythonInterface::resetWithStates, "states"_a)
        .def("setInt", &RYNPythonInterface::setInt)
        .def("setFloat", &RYNPythonInterface::setFloat)
        .def("setBool", &RYNPythonInterface::setBool)
        .def("setString", &RYNPythonInterface::setString)
        .def("getInt", lenientRead<RYNPythonInterface>(&ryn::RYNInterface::getInt), "key"_a, "strict"_a = false)
        .def("getFloat", lenientRead<RYNPythonInterface>(&ryn::RYNInterface::getFloat), "key"_a, "strict"_a = false)
        .def("getBool", lenientRead<RYNPythonInterface>(&ryn::RYNInterface::getBool), "key"_a, "strict"_a = false)
        .def("getString", lenientRead<RYNPythonInterface>(&ryn::RYNInterface::getString), "key"_a, "strict"_a = false);
}
