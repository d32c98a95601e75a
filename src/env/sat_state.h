// One satellite's record and its text form.
#pragma once

#include <ostream>
#include <string>
#include <unordered_map>

#include "astro/types.h"

namespace ryn {

struct SatState {
    Vec3 r_j2000 = Vec3::Zero();  // km, J2000
    Vec3 v_j2000 = Vec3::Zero();  // km/s, J2000
    double dv_remain = 0.0;       // km/s, delta-v budget left
    bool is_alive = false;
};

/// Agent name -> record ("blue_sat", "red_sat").
using SatStateMap = std::unordered_map<std::string, SatState>;

/// "[SatState]\n    R: [..]    V: [..]    dv_remain: ..    Status: Alive|Dead\n"
/// (fixed, 4 decimals; the stream's format flags are restored).
std::ostream& operator<<(std::ostream& os, const SatState& state);

}  // namespace ryn
