// Plain-Python forms of settings and satellite records, shared by the pickling of the module's
// classes: settings as their layer entries [(layer, key, value text)] (layer 0 internal, 1
// external), a record as (r_x, r_y, r_z, v_x, v_y, v_z, dv_remain, is_alive).
//
// Reading a pickled state checks every field before anything is built: a damaged or edited
// pickle raises TypeError (a field of the wrong type) or ValueError (a wrong length, an unknown
// key, a value the running object could never hold), and the message names the field.
#pragma once

#include <Python.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "env/sat_state.h"
#include "env/sensing.h"
#include "env/veltrane.h"
#include "settings/ryn_settings.h"

namespace ryn::codec {

namespace nb = nanobind;

// ---- Writing.

inline nb::list settingsEntries(const ryn::RYNSettings& s) {
    nb::list out;
    for (const ryn::SettingEntry& e : s.internalEntries()) out.append(nb::make_tuple(0, e.key, e.value));
    for (const ryn::SettingEntry& e : s.externalEntries()) out.append(nb::make_tuple(1, e.key, e.value));
    return out;
}

inline nb::tuple recordState(const ryn::SatState& r) {
    return nb::make_tuple(r.r_j2000[0], r.r_j2000[1], r.r_j2000[2], r.v_j2000[0], r.v_j2000[1], r.v_j2000[2],
                          r.dv_remain, r.is_alive);
}

/// The burns of an environment's last step (km/s): ((blue x, y, z), (red x, y, z)).
inline nb::tuple burnsState(const ryn::AgentBurns& b) {
    return nb::make_tuple(nb::make_tuple(b[0][0], b[0][1], b[0][2]), nb::make_tuple(b[1][0], b[1][1], b[1][2]));
}

/// `__reduce__` of a class pickled through __getstate__ / __setstate__: rebuilt by
/// copyreg.__newobj__, which every pickle protocol can store (0 and 1 included).
inline nb::tuple reduceByState(nb::handle self) {
    return nb::make_tuple(nb::module_::import_("copyreg").attr("__newobj__"), nb::make_tuple(self.type()),
                          self.attr("__getstate__")());
}

// ---- Reading.

/// A field path for messages, e.g. "RYNBatch pickle: environments[3].clock".
inline std::string field(const std::string& parent, const std::string& name) { return parent + "." + name; }
inline std::string item(const std::string& parent, std::size_t i) {
    return parent + "[" + std::to_string(i) + "]";
}

[[noreturn]] inline void refuse(const std::string& where, const std::string& what) {
    throw std::invalid_argument(where + ": " + what);
}

[[noreturn]] inline void refuseType(const std::string& where, const char* wanted, nb::handle got) {
    const std::string text = where + ": expected " + wanted + ", got " + nb::type_name(got.type()).c_str();
    throw nb::type_error(text.c_str());
}

/// The items of a tuple or list with exactly `n` items (any number for n == npos).
inline std::vector<nb::handle> items(nb::handle h, const std::string& where, std::size_t n = std::string::npos) {
    if (!nb::isinstance<nb::tuple>(h) && !nb::isinstance<nb::list>(h)) {
        refuseType(where, "a tuple or list", h);
    }
    std::vector<nb::handle> out;
    const std::size_t len = nb::len(h);
    if (n != std::string::npos && len != n) {
        refuse(where, "expected " + std::to_string(n) + " items, got " + std::to_string(len));
    }
    out.reserve(len);
    for (nb::handle x : h) {
        out.push_back(x);
    }
    return out;
}

/// The items of an environment's tuple: `n` items, or n + 1 whose last holds the burns of the
/// environment's last step (written since those were kept; an older pickle restores them as zero).
inline std::vector<nb::handle> itemsMaybeWithBurns(nb::handle h, const std::string& where, std::size_t n) {
    const std::vector<nb::handle> out = items(h, where);
    if (out.size() != n && out.size() != n + 1) {
        refuse(where, "expected " + std::to_string(n) + " items, got " + std::to_string(out.size()) + " (" +
                          std::to_string(n + 1) + " when the last step's burns are included)");
    }
    return out;
}

/// A Python int (not a bool) in [lo, hi].
inline long long integer(nb::handle h, const std::string& where, long long lo, long long hi) {
    if (!PyLong_Check(h.ptr()) || PyBool_Check(h.ptr())) {
        refuseType(where, "an int", h);
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (overflow != 0 || v < lo || v > hi) {
        refuse(where, "expected an int in [" + std::to_string(lo) + ", " + std::to_string(hi) + "], got " +
                          nb::repr(h).c_str());
    }
    return v;
}

/// A Python int in [0, 2^64).
inline std::uint64_t unsigned64(nb::handle h, const std::string& where) {
    if (!PyLong_Check(h.ptr()) || PyBool_Check(h.ptr())) {
        refuseType(where, "an int", h);
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(h.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        refuse(where, std::string("expected an int in [0, 2**64), got ") + nb::repr(h).c_str());
    }
    return static_cast<std::uint64_t>(v);
}

/// A Python float or int, as a double (any value, non-finite included).
inline double number(nb::handle h, const std::string& where) {
    if (PyFloat_Check(h.ptr())) {
        return PyFloat_AS_DOUBLE(h.ptr());
    }
    if (!PyLong_Check(h.ptr()) || PyBool_Check(h.ptr())) {
        refuseType(where, "a float", h);
    }
    const double v = PyLong_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        refuse(where, "the int is too large for a float");
    }
    return v;
}

inline bool flag(nb::handle h, const std::string& where) {
    if (!PyBool_Check(h.ptr())) {
        refuseType(where, "a bool", h);
    }
    return h.ptr() == Py_True;
}

inline std::string text(nb::handle h, const std::string& where) {
    if (!PyUnicode_Check(h.ptr())) {
        refuseType(where, "a str", h);
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        refuse(where, "the str is not valid text");
    }
    return std::string(data, static_cast<std::size_t>(size));
}

/// One settings entry of a pickle.
struct Entry {
    bool external;
    std::string key;
    std::string value;
};

/// Settings entries [(layer 0 or 1, registered key, value text)]; the values are not validated
/// here (a settings object may hold values that init() would refuse).
inline std::vector<Entry> readEntries(nb::handle h, const std::string& where) {
    const std::vector<SettingInfo>& table = RYNSettings::table();
    std::vector<Entry> out;
    const std::vector<nb::handle> list = items(h, where);
    out.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string at = item(where, i);
        const std::vector<nb::handle> e = items(list[i], at, 3);
        const long long layer = integer(e[0], at + ".layer", 0, 1);
        std::string key = text(e[1], at + ".key");
        bool known = false;
        for (const SettingInfo& info : table) {
            known = known || info.key == key;
        }
        if (!known) {
            refuse(at + ".key", "unknown settings key '" + key + "'");
        }
        out.push_back(Entry{layer == 1, std::move(key), text(e[2], at + ".value")});
    }
    return out;
}

inline void writeEntries(RYNSettings& s, const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
        if (e.external) {
            s.setExternal(e.key, e.value, -1, false);
        } else {
            s.setInternal(e.key, e.value, -1, false);
        }
    }
}

/// A record (8 items), any values.
inline SatState readRecord(nb::handle h, const std::string& where) {
    const std::vector<nb::handle> v = items(h, where, 8);
    static const char* const kNames[7] = {"r_x", "r_y", "r_z", "v_x", "v_y", "v_z", "dv_remain"};
    double x[7];
    for (std::size_t k = 0; k < 7; ++k) {
        x[k] = number(v[k], field(where, kNames[k]));
    }
    SatState r;
    r.r_j2000 = Vec3(x[0], x[1], x[2]);
    r.v_j2000 = Vec3(x[3], x[4], x[5]);
    r.dv_remain = x[6];
    r.is_alive = flag(v[7], field(where, "is_alive"));
    return r;
}

/// A record of a running environment: what resetWithStates would accept (finite, nonzero
/// position).
inline SatState readEnvironmentRecord(nb::handle h, const std::string& where, const std::string& name) {
    const SatState r = readRecord(h, where);
    try {
        Veltrane::checkInjectable(name, r);
    } catch (const std::invalid_argument& e) {
        refuse(where, e.what());
    }
    return r;
}

/// The burns of an environment's last step: two rows (blue, red) of three finite numbers, km/s.
inline ryn::AgentBurns readBurns(nb::handle h, const std::string& where) {
    static const char* const kRows[2] = {"blue_sat", "red_sat"};
    const std::vector<nb::handle> rows = items(h, where, 2);
    ryn::AgentBurns burns = ryn::noBurns();
    for (std::size_t k = 0; k < 2; ++k) {
        const std::string at = field(where, kRows[k]);
        const std::vector<nb::handle> v = items(rows[k], at, 3);
        for (std::size_t c = 0; c < 3; ++c) {
            const double x = number(v[c], item(at, c));
            if (!std::isfinite(x)) {
                refuse(item(at, c), "a burn must be finite, got " + std::to_string(x));
            }
            burns[k][static_cast<Eigen::Index>(c)] = x;
        }
    }
    return burns;
}

/// An episode clock: finite and >= 0 (s).
inline double readClock(nb::handle h, const std::string& where) {
    const double t = number(h, where);
    if (!std::isfinite(t) || t < 0.0) {
        refuse(where, "the clock must be finite and >= 0 s, got " + std::to_string(t));
    }
    return t;
}

/// The random engine's text: mt19937's state words (each < 2^32, not all zero, which would
/// give zeros for ever) and its position, and nothing else.
inline std::string readEngine(nb::handle h, const std::string& where) {
    std::string s = text(h, where);
    constexpr std::size_t words = std::mt19937::state_size;
    std::istringstream is(s);
    bool any_nonzero = false;
    std::size_t count = 0;
    std::string token;
    while (is >> token) {
        ++count;
        if (count > words + 1) {
            break;
        }
        if (token.find_first_not_of("0123456789") != std::string::npos || token.size() > 10) {
            refuse(where, "not a random engine state (item " + std::to_string(count - 1) + " is not a number)");
        }
        const unsigned long long v = std::stoull(token);
        const unsigned long long limit = count <= words ? 0xFFFFFFFFull : words;
        if (v > limit) {
            refuse(where, "not a random engine state (item " + std::to_string(count - 1) + " is out of range)");
        }
        any_nonzero = any_nonzero || (count <= words && v != 0);
    }
    if (count != words + 1) {
        refuse(where, "not a random engine state (expected " + std::to_string(words + 1) + " numbers)");
    }
    if (!any_nonzero) {
        refuse(where, "the random engine state is all zero");
    }
    return s;
}

// ---- Sensing (env/sensing.h): its options as a dict by the members' names, and an
// environment's sensing as (stream word, sightings (2, kSensingAges, kSightingValues) float64).

/// The sensing options' names, in SensingOptions' order.
inline constexpr const char* kSensingKeys[] = {"noise",       "range_sigma_km", "angle_sigma_rad", "range_rate_sigma_kms",
                                               "delay_steps", "max_range_km",   "hide_other_budget"};

inline nb::dict sensingDict(const ryn::SensingOptions& o) {
    nb::dict d;
    d["noise"] = o.noise;
    d["range_sigma_km"] = o.range_sigma_km;
    d["angle_sigma_rad"] = o.angle_sigma_rad;
    d["range_rate_sigma_kms"] = o.range_rate_sigma_kms;
    d["delay_steps"] = o.delay_steps;
    d["max_range_km"] = o.max_range_km;
    d["hide_other_budget"] = o.hide_other_budget;
    return d;
}

/// Sensing options from a dict of some of kSensingKeys (None: every part off), the others at
/// their defaults: TypeError for a value of the wrong type, ValueError for an unknown key or a
/// value SensingOptions::validate refuses, each naming the key.
inline ryn::SensingOptions readSensing(nb::handle h, const std::string& where) {
    ryn::SensingOptions o;
    if (h.is_none()) {
        return o;
    }
    if (!nb::isinstance<nb::dict>(h)) {
        refuseType(where, "a dict of sensing options or None", h);
    }
    for (auto [key, value] : nb::borrow<nb::dict>(h)) {
        const std::string name = text(key, where + " key");
        const std::string at = field(where, name);
        if (name == "noise") {
            o.noise = flag(value, at);
        } else if (name == "range_sigma_km") {
            o.range_sigma_km = number(value, at);
        } else if (name == "angle_sigma_rad") {
            o.angle_sigma_rad = number(value, at);
        } else if (name == "range_rate_sigma_kms") {
            o.range_rate_sigma_kms = number(value, at);
        } else if (name == "delay_steps") {
            o.delay_steps = static_cast<int>(integer(value, at, 0, ryn::kSensingDelayMax));
        } else if (name == "max_range_km") {
            o.max_range_km = number(value, at);
        } else if (name == "hide_other_budget") {
            o.hide_other_budget = flag(value, at);
        } else {
            std::string known;
            for (const char* k : kSensingKeys) known += (known.empty() ? "" : ", ") + std::string(k);
            refuse(where, "unknown sensing option '" + name + "'; known: " + known);
        }
    }
    try {
        o.validate();
    } catch (const std::invalid_argument& e) {
        refuse(where, e.what());
    }
    return o;
}

using SightingsArray = nb::ndarray<nb::numpy, double, nb::shape<2, ryn::kSensingAges, ryn::kSightingValues>, nb::c_contig>;
using SightingsIn =
    nb::ndarray<nb::numpy, const double, nb::shape<2, ryn::kSensingAges, ryn::kSightingValues>, nb::c_contig, nb::device::cpu>;

/// An environment's sensing: (stream word, its sightings as SensingState::writeSightings lays them out).
inline nb::tuple sensingStateOf(const ryn::SensingState& s) {
    constexpr std::size_t count = 2 * ryn::kSensingAges * ryn::kSightingValues;
    auto* data = new double[count];
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
    s.writeSightings(data);
    return nb::make_tuple(s.rng, SightingsArray(data, {2, ryn::kSensingAges, ryn::kSightingValues}, owner));
}

/// sensingStateOf's form read back: the word any 64-bit int, the sightings a float64 array of
/// that shape with finite values and "seen" 1.0 or 0.0.
inline ryn::SensingState readSensingState(nb::handle h, const std::string& where) {
    const std::vector<nb::handle> parts = items(h, where, 2);
    const std::uint64_t rng = unsigned64(parts[0], field(where, "rng"));
    const std::string at = field(where, "sightings");
    SightingsIn rows;
    if (!nb::try_cast(parts[1], rows, false)) {
        refuse(at, "expected a C-contiguous float64 array of shape (2, " + std::to_string(ryn::kSensingAges) + ", " +
                       std::to_string(ryn::kSightingValues) + ")");
    }
    const double* first = rows.data();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!std::isfinite(first[i])) {
            refuse(at, "a sighting must be finite, got " + std::to_string(first[i]));
        }
    }
    try {
        return ryn::SensingState::fromSightings(rng, first);
    } catch (const std::invalid_argument& e) {
        refuse(at, e.what());
    }
}

}  // namespace ryn::codec
