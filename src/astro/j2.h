// Coasting under point-mass gravity plus the Earth's J2 zonal term.
//
// Force model: the potential U = -mu/r + mu J2 R^2 (3 z^2/r^2 - 1) / (2 r^3) in the J2000 frame,
// its z-axis taken as the Earth's pole (precession and nutation of the pole are ignored), and the
// acceleration -grad U (Curtis, Orbital Mechanics for Engineering Students, Chapter 10, the J2
// gravitational perturbation; Vallado, Fundamentals of Astrodynamics and Applications, Chapter 8,
// the zonal disturbing potential). mu = MU_EARTH as everywhere in the library; J2 = 1.08262668e-3
// and R = 6378.137 km (the WGS-84 equatorial radius) as Vallado tabulates them. The field is
// axisymmetric about z, so the specific energy v^2/2 + U (j2_energy) and the z-component of the
// angular momentum are constants of the motion.
//
// Integrator: Cowell's method with the 8th-order formula of Dormand & Prince's DOP853 (Hairer,
// Norsett & Wanner, Solving Ordinary Differential Equations I, Section II.5), 12 stages, at a
// fixed step: the span t is cut into N equal substeps, each at most 0.05 of the periapsis time
// scale sqrt(rp^3/mu) of the osculating orbit at the start (rp from the start state's angular
// momentum and eccentricity). That is at most 1/126 of the period of a circular orbit, and
// eccentric orbits get steps short enough for their periapsis passage. N depends on (r, v, t)
// alone, so the result is a pure function of them: a batch and a single environment give the
// same bits. The substeps' increments are summed with Kahan's compensation, so a long span
// rounds about as a single step does. One 10 s step is one substep for any orbit whose
// periapsis is above the Earth's surface.
//
// Accuracy, measured after one day against bench/j2_reference.py (scipy's DOP853 at
// rtol 1e-13, atol 1e-12, cross-checked by Radau at the same tolerances), in position:
//   orbit                       one call of 86400 s   8640 calls of 10 s   DOP853 - Radau
//   LEO 6778 km circular        6.1e-9 km             7.0e-9 km            2.4e-8 km
//   GEO 42164 km                8.0e-9 km             2.2e-9 km            6.8e-9 km
//   LEO 6778 km, i = 51.6 deg   6.2e-9 km             1.2e-8 km            1.9e-8 km
//   a = 8500 km, e = 0.2        2.6e-8 km             1.9e-8 km            2.3e-8 km
//   Molniya, e = 0.74           2.2e-7 km             2.2e-7 km            2.2e-7 km
// Against the Radau values every case is within 3.1e-8 km: the larger figures are the DOP853
// references' own error. Energy integral: over a day of 10 s steps |E - E0| stays below
// 2.6e-14 |E0| on all five orbits, below 1e-14 |E0| in one call over the day.
// Cost: one 10 s coast takes about 3.5 times as long as rv_from_r0v0 (bench/coast_bench.cpp).
//
// Units: r in km, v in km/s, t in s, accelerations in km/s^2, energies in km^2/s^2.
#pragma once

#include "astro/types.h"

namespace ryn {

/// The Earth's second zonal harmonic (-) and equatorial radius (km), as Vallado gives them.
inline constexpr double J2_EARTH = 1.08262668e-3;
inline constexpr double R_EARTH = 6378.137;

/// Most substeps one call takes, whatever the span: longer spans get longer substeps (and lose
/// accuracy) rather than run without bound. At LEO that is about 1.5 years at full accuracy.
inline constexpr long J2_MAX_SUBSTEPS = 1L << 20;

/// Acceleration (km/s^2, J2000) at the position r (km, J2000): point mass plus J2.
Vec3 j2_acceleration(const Vec3& r) noexcept;

/// Specific energy v^2/2 + U with the J2 term of the potential (km^2/s^2): constant along the
/// exact motion.
double j2_energy(const Vec3& r, const Vec3& v) noexcept;

/// Number of equal substeps rv_from_r0v0_j2 takes for the span t (s) from (r, v):
/// ceil(|t| / (0.05 sqrt(rp^3/mu))), at least 1 and at most J2_MAX_SUBSTEPS (1 for non-finite
/// input, J2_MAX_SUBSTEPS for a degenerate orbit with rp = 0).
long j2_substeps(const Vec3& r, const Vec3& v, double t) noexcept;

/// Propagates the J2000 state (R0 km, V0 km/s) over t seconds (may be negative) into (R, V)
/// under point-mass gravity plus J2. Never throws and never allocates; non-finite input gives a
/// non-finite state. The outputs may alias the inputs.
void rv_from_r0v0_j2(const Vec3& R0, const Vec3& V0, double t, Vec3& R, Vec3& V) noexcept;

}  // namespace ryn
