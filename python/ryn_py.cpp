// The _ryn_py extension module: thin bindings over the core library.
#include <sstream>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unordered_map.h>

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
using Vec3In = nb::ndarray<nb::numpy, const double, nb::shape<3>, nb::c_contig, nb::device::cpu>;

/// A writable view of a record's vector that keeps the owning SatState object alive.
Vec3Array vectorView(SatState& state, ryn::Vec3& field) {
    const std::size_t shape[1] = {3};
    return Vec3Array(field.data(), 1, shape, nb::find(&state));
}

void assign(ryn::Vec3& field, const Vec3In& values) {
    field = ryn::Vec3(values(0), values(1), values(2));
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
        .def("__repr__", [](const SatState& s) {
            std::ostringstream os;
            os << s;
            return os.str();
        });

    nb::class_<RYNSettings>(m, "RYNSettings")
        .def(nb::init<>())
        .def("validate", &RYNSettings::validate)
        .def("set_int", &RYNSettings::setInt, "key"_a, "value"_a)
        .def("set_float", &RYNSettings::setFloat, "key"_a, "value"_a)
        .def("set_bool", &RYNSettings::setBool, "key"_a, "value"_a)
        .def("set_string", &RYNSettings::setString, "key"_a, "value"_a)
        .def("get_int", &RYNSettings::getInt, "key"_a, "strict"_a = false)
        .def("get_float", &RYNSettings::getFloat, "key"_a, "strict"_a = false)
        .def("get_bool", &RYNSettings::getBool, "key"_a, "strict"_a = false)
        .def("get_string", &RYNSettings::getString, "key"_a, "strict"_a = false);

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
        .def("act", &RYNPythonInterface::act)
        .def("reset", &RYNPythonInterface::reset)
        .def("get_sat_states", &RYNPythonInterface::getSatStates)
        .def("is_captured", &RYNPythonInterface::isCaptured)
        .def("reset_with_states", &RYNPythonInterface::resetWithStates, "states"_a)
        .def("setInt", &RYNPythonInterface::setInt)
        .def("setFloat", &RYNPythonInterface::setFloat)
        .def("setBool", &RYNPythonInterface::setBool)
        .def("setString", &RYNPythonInterface::setString)
        .def("getInt", &RYNPythonInterface::getInt, "key"_a, "strict"_a = false)
        .def("getFloat", &RYNPythonInterface::getFloat, "key"_a, "strict"_a = false)
        .def("getBool", &RYNPythonInterface::getBool, "key"_a, "strict"_a = false)
        .def("getString", &RYNPythonInterface::getString, "key"_a, "strict"_a = false);
}
