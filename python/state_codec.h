// Plain-Python forms of settings and satellite records, shared by the pickling of the module's
// classes: settings as their layer entries [(layer, key, value text)] (layer 0 internal, 1
// external), a record as (r_x, r_y, r_z, v_x, v_y, v_z, dv_remain, is_alive).
#pragma once

#include <string>
#include <tuple>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include "env/sat_state.h"
#include "settings/ryn_settings.h"

namespace ryn::codec {

namespace nb = nanobind;

inline nb::list settingsEntries(const ryn::RYNSettings& s) {
    nb::list out;
    for (const ryn::SettingEntry& e : s.internalEntries()) out.append(nb::make_tuple(0, e.key, e.value));
    for (const ryn::SettingEntry& e : s.externalEntries()) out.append(nb::make_tuple(1, e.key, e.value));
    return out;
}

inline void writeEntries(ryn::RYNSettings& s, nb::handle entries) {
    for (nb::handle item : entries) {
        const auto [layer, key, value] = nb::cast<std::tuple<int, std::string, std::string>>(item);
        if (layer == 0) {
            s.setInternal(key, value, -1, false);
        } else {
            s.setExternal(key, value, -1, false);
        }
    }
}

inline nb::tuple recordState(const ryn::SatState& r) {
    return nb::make_tuple(r.r_j2000[0], r.r_j2000[1], r.r_j2000[2], r.v_j2000[0], r.v_j2000[1], r.v_j2000[2],
                          r.dv_remain, r.is_alive);
}

inline ryn::SatState recordFrom(nb::handle state) {
    const auto v = nb::cast<std::tuple<double, double, double, double, double, double, double, bool>>(state);
    ryn::SatState r;
    r.r_j2000 = ryn::Vec3(std::get<0>(v), std::get<1>(v), std::get<2>(v));
    r.v_j2000 = ryn::Vec3(std::get<3>(v), std::get<4>(v), std::get<5>(v));
    r.dv_remain = std::get<6>(v);
    r.is_alive = std::get<7>(v);
    return r;
}

}  // namespace ryn::codec
