// LVLH (Hill) frame of a chief satellite and relative-state transformations.
// Curtis, Orbital Mechanics for Engineering Students, Section 7.2: relative velocity in the
// rotating frame via the transport theorem, with frame rate omega = (r x v) / |r|^2.
#include "astro/lvlh.h"

#include <cmath>

namespace ryn {
namespace {

// Unit vector, or the zero vector when the input has zero length.
inline Vec3 unit_or_zero(const Vec3& w) noexcept {
  const double n2 = w.squaredNorm();
  return (n2 > 0.0) ? Vec3(w / std::sqrt(n2)) : Vec3::Zero();
}

// Rows r_hat, h_hat x r_hat, h_hat (J2000 -> LVLH).
inline Mat3 dcm_j2000_to_lvlh(const Vec3& r, const Vec3& v) noexcept {
  const Vec3 r_hat = unit_or_zero(r);
  const Vec3 h_hat = unit_or_zero(r.cross(v));
  Mat3 D;
  D.row(0) = r_hat.transpose();
  D.row(1) = h_hat.cross(r_hat).transpose();
  D.row(2) = h_hat.transpose();
  return D;
}

// Frame angular velocity (rad/s, J2000 components); not guarded against r = 0.
inline Vec3 frame_rate(const Vec3& r, const Vec3& v) noexcept {
  const double rn = r.norm();
  return r.cross(v) / (rn * rn);
}

}  // namespace

void DCM_J2000_to_LVLH(const Vec3& r_j2000, const Vec3& v_j2000, Mat3& D) noexcept {
  D = dcm_j2000_to_lvlh(r_j2000, v_j2000);
}

void DCM_LVLH_to_J2000(const Vec3& r_j2000, const Vec3& v_j2000, Mat3& D) noexcept {
  D = dcm_j2000_to_lvlh(r_j2000, v_j2000).transpose();
}

void RV_J20002LVLH(const Vec3& r_chief, const Vec3& v_chief, const Vec3& r_deputy,
                   const Vec3& v_deputy, Vec3& rho, Vec3& rho_dot) noexcept {
  const Mat3 D = dcm_j2000_to_lvlh(r_chief, v_chief);
  const Vec3 omega = frame_rate(r_chief, v_chief);
  const Vec3 dr = r_deputy - r_chief;
  const Vec3 dv = v_deputy - v_chief;
  const Vec3 rho_new = D * dr;
  const Vec3 rho_dot_new = D * (dv - omega.cross(dr));
  rho = rho_new;
  rho_dot = rho_dot_new;
}

void R_J20002LVLH(const Vec3& r_chief, const Vec3& v_chief, const Vec3& r_deputy, Vec3& rho) noexcept {
  const Mat3 D = dcm_j2000_to_lvlh(r_chief, v_chief);
  const Vec3 dr = r_deputy - r_chief;
  rho = D * dr;
}

void RV_LVLH2J2000(const Vec3& r_chief, const Vec3& v_chief, const Vec3& rho,
                   const Vec3& rho_dot, Vec3& r_deputy, Vec3& v_deputy) noexcept {
  const Mat3 D = dcm_j2000_to_lvlh(r_chief, v_chief);
  const Vec3 omega = frame_rate(r_chief, v_chief);
  const Vec3 dr = D.transpose() * rho;
  const Vec3 r_new = r_chief + dr;
  const Vec3 v_new = v_chief + D.transpose() * rho_dot + omega.cross(dr);
  // Written last, so the outputs may alias the inputs.
  r_deputy = r_new;
  v_deputy = v_new;
}

}  // namespace ryn
