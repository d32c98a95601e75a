// Two-body (Keplerian) propagation with universal variables.
// Algorithms: Curtis, Orbital Mechanics for Engineering Students, Algorithms 3.1 (kepler_E)
// and 3.3/3.4 (kepler_U, f and g, rv_from_r0v0).
// Units: km, km/s, s; alpha = 1/a in 1/km; universal anomaly x in km^0.5.
#pragma once

#include "astro/types.h"

namespace ryn {

/// Stumpff function S(z).
double stumpS(double z) noexcept;
/// Stumpff function C(z).
double stumpC(double z) noexcept;

/// Universal anomaly x (km^0.5) after dt seconds, from the initial radius r0 (km),
/// initial radial speed vr0 (km/s) and alpha = 1/a (1/km). Newton iteration from
/// x = sqrt(mu) |alpha| dt (for hyperbolas over spans of more than 5 rad of hyperbolic
/// anomaly, from Vallado's hyperbolic guess instead) until the correction is at most
/// 1e-8 km^0.5; a result is accepted only within 1000 steps, otherwise std::runtime_error is
/// thrown after step 1001 with
/// "Kepler solver failed to converge after 1001 iterations. Residual: <last correction>".
/// NaN in gives NaN out (after one step, without throwing).
double kepler_U(double dt, double r0, double vr0, double alpha);

/// Lagrange coefficients f (-) and g (s).
void f_and_g(double x, double t, double r0, double alpha, double& f, double& g) noexcept;
/// Time derivatives fdot (1/s) and gdot (-).
void fDot_and_gDot(double x, double r, double r0, double alpha, double& fdot, double& gdot) noexcept;

/// Propagates the J2000 state (R0 km, V0 km/s) over t seconds (may be negative) into (R, V).
/// Same two-body motion as kepler_U, f_and_g and fDot_and_gDot, evaluated for accuracy:
/// alpha in double-double arithmetic whenever the span would show its rounding (long or
/// strongly eccentric spans, not a 10 s step at GEO), series Stumpff values near z = 0, and
/// f - 1 and gdot - 1 applied as increments to R0 and V0 (so results may differ from the
/// separate functions in the last bits). Lets the std::runtime_error of kepler_U pass; for
/// finite input with R0 != 0 whose result would not be finite (an overflow on the Newton
/// path, say) it throws std::runtime_error itself. R and V are then left unwritten.
/// Zero or non-finite input gives IEEE non-finite values without throwing.
void rv_from_r0v0(const Vec3& R0, const Vec3& V0, double t, Vec3& R, Vec3& V);

/// Eccentric anomaly E (rad) of the elliptic Kepler equation E - e sin E = M (M in rad).
double kepler_E(double e, double M, double tol) noexcept;

}  // namespace ryn
