// Classical orbital elements <-> J2000 state.
// Algorithms: Curtis, Orbital Mechanics for Engineering Students, Algorithms 4.2 (rv2coe)
// and 4.5 (coe2rv); Vallado, Fundamentals of Astrodynamics, Algorithm 9 for the special cases.
// Element vector: (a km, e, i rad, RAAN rad, argp rad, true anomaly rad). r in km, v in km/s.
#pragma once

#include "astro/types.h"

namespace ryn {

/// Elements -> J2000 position r_j2000 (km) and velocity v_j2000 (km/s).
void coe2rv(const Vec6& elements, Vec3& r_j2000, Vec3& v_j2000) noexcept;

/// J2000 state -> elements; degenerate orbits give the documented fallbacks or non-finite values.
/// Undefined angles are 0: circular inclined orbits give argp = 0 and, in place of the true
/// anomaly, the argument of latitude u in [0, 2 pi) (measured from the ascending node along
/// the motion, prograde or retrograde); circular equatorial ones the true longitude.
void rv2coe(const Vec3& r_j2000, const Vec3& v_j2000, Vec6& elements) noexcept;

}  // namespace ryn
