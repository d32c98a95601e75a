// Classical orbital elements <-> J2000 state.
// Curtis, Orbital Mechanics for Engineering Students, Algorithm 4.2 (rv2coe) and
// Algorithm 4.5 (coe2rv); the circular and equatorial special cases follow Vallado,
// Fundamentals of Astrodynamics and Applications, Algorithm 9.
#include "astro/elements.h"

#include <cmath>

namespace ryn {
namespace {

// Below this, |h| (km^2/s), |N| (km^2/s) and e count as zero.
constexpr double DEGENERACY_EPS = 1e-10;

// Keeps arc-cosine arguments that rounding pushed past +-1 in range; NaN stays NaN.
inline double clamp_unit(double x) noexcept {
  if (x < -1.0) return -1.0;
  return (1.0 < x) ? 1.0 : x;
}

inline double acos_clamped(double x) noexcept { return std::acos(clamp_unit(x)); }

}  // namespace

void coe2rv(const Vec6& elements, Vec3& r_j2000, Vec3& v_j2000) noexcept {
  const double a = elements[0];   // km (negative for hyperbolas)
  const double e = elements[1];
  const double i = elements[2];   // rad
  const double RA = elements[3];  // rad
  const double w = elements[4];   // rad
  const double TA = elements[5];  // rad

  const double h = std::sqrt(MU_EARTH * a * (1.0 - e * e));  // km^2/s
  const double p = h * h / MU_EARTH;                         // km
  const double cTA = std::cos(TA);
  const double sTA = std::sin(TA);
  const double d = p / (1.0 + e * cTA);  // km
  const double mu_h = MU_EARTH / h;      // km/s

  // Perifocal state; its third components are zero.
  const double r_p = d * cTA, r_q = d * sTA;
  const double v_p = -mu_h * sTA, v_q = mu_h * (e + cTA);

  // First two columns of Q = Rz(RA) Rx(i) Rz(w) (perifocal -> J2000).
  const double cO = std::cos(RA), sO = std::sin(RA);
  const double ci = std::cos(i), si = std::sin(i);
  const double cw = std::cos(w), sw = std::sin(w);
  const Vec3 P(cO * cw - sO * ci * sw, sO * cw + cO * ci * sw, si * sw);
  const Vec3 Qv(-cO * sw - sO * ci * cw, -sO * sw + cO * ci * cw, si * cw);

  r_j2000 = r_p * P + r_q * Qv;
  v_j2000 = v_p * P + v_q * Qv;
}

void rv2coe(const Vec3& r_j2000, const Vec3& v_j2000, Vec6& elements) noexcept {
  const Vec3& r = r_j2000;
  const Vec3& v = v_j2000;
  const double rn = r.norm();
  const double vn = v.norm();
  const double rv = r.dot(v);
  const double vr = rv / rn;  // radial speed, km/s

  const Vec3 h = r.cross(v);  // km^2/s
  const double hn = h.norm();
  const double incl = (hn > DEGENERACY_EPS) ? acos_clamped(h.z() / hn) : 0.0;

  // Node line: z_hat x h.
  const Vec3 N(-h.y(), h.x(), 0.0);
  const double Nn = N.norm();
  const bool has_node = Nn > DEGENERACY_EPS;
  double RA = 0.0;
  if (has_node) {
    RA = acos_clamped(N.x() / Nn);
    if (N.y() < 0.0) RA = TWO_PI - RA;
  }

  const Vec3 e_vec = ((vn * vn - MU_EARTH / rn) * r - rv * v) / MU_EARTH;
  const double e = e_vec.norm();
  const bool has_periapsis = e > DEGENERACY_EPS;  // false for NaN as well

  double w = 0.0;
  double TA = 0.0;
  if (has_periapsis) {
    if (has_node) {
      w = acos_clamped(N.dot(e_vec) / (Nn * e));
      if (e_vec.z() < 0.0) w = TWO_PI - w;
    }
    TA = acos_clamped(e_vec.dot(r) / (e * rn));
    if (vr < 0.0) TA = TWO_PI - TA;
  } else if (has_node) {
    // Circular inclined: argument of latitude u from the ascending node along the motion
    // (Vallado, Algorithm 9). r_z = |r| sin(u) sin(i) with sin(i) > 0, so the position's own
    // z-component tells the half of the orbit, prograde or retrograde alike; the sign of
    // (N x r)_z would flip with cos(i) and mirror u on retrograde orbits.
    const double u = acos_clamped(N.dot(r) / (Nn * rn));
    TA = (r.z() >= 0.0) ? u : TWO_PI - u;
  } else {
    // Circular equatorial: true longitude.
    TA = std::atan2(r.y(), r.x());
    if (TA < 0.0) TA += TWO_PI;
  }

  const double a = (hn * hn / MU_EARTH) / (1.0 - e * e);
  elements << a, e, incl, RA, w, TA;
}

}  // namespace ryn
