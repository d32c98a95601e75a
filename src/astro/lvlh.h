// Local-vertical local-horizontal (LVLH / Hill) frame of a chief satellite.
// Axes: x radial outward, y = h_hat x r_hat (along-track), z orbit normal.
// Relative motion per Curtis, Orbital Mechanics for Engineering Students, Section 7.2
// (transport theorem, omega = (r x v) / |r|^2).
#pragma once

#include "astro/types.h"

namespace ryn {

/// D (J2000 -> LVLH): rows r_hat, h_hat x r_hat, h_hat. Zero vectors stay zero.
void DCM_J2000_to_LVLH(const Vec3& r_j2000, const Vec3& v_j2000, Mat3& D) noexcept;
/// D^T (LVLH -> J2000).
void DCM_LVLH_to_J2000(const Vec3& r_j2000, const Vec3& v_j2000, Mat3& D) noexcept;

/// Deputy state relative to the chief, in the chief's LVLH axes (rho km, rho_dot km/s,
/// rotating-frame derivative).
void RV_J20002LVLH(const Vec3& r_chief, const Vec3& v_chief, const Vec3& r_deputy,
                   const Vec3& v_deputy, Vec3& rho, Vec3& rho_dot) noexcept;
/// The position part of RV_J20002LVLH alone (the same rho, bit for bit), without the frame
/// rate that only rho_dot needs.
void R_J20002LVLH(const Vec3& r_chief, const Vec3& v_chief, const Vec3& r_deputy, Vec3& rho) noexcept;
/// Exact inverse of RV_J20002LVLH: deputy J2000 state from its LVLH relative state.
void RV_LVLH2J2000(const Vec3& r_chief, const Vec3& v_chief, const Vec3& rho,
                   const Vec3& rho_dot, Vec3& r_deputy, Vec3& v_deputy) noexcept;

}  // namespace ryn
