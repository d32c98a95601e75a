// Two-body propagation with universal variables.
// Curtis, Orbital Mechanics for Engineering Students: Stumpff functions (Eqs. 3.50-3.52),
// universal Kepler equation (Algorithm 3.3), Lagrange coefficients (Algorithm 3.4),
// elliptic Kepler equation (Algorithm 3.1). Vallado, Fundamentals of Astrodynamics and
// Applications, Algorithm 8 (KEPLER): start value on long hyperbolic spans.
#include "astro/propagation.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace ryn {
namespace {

constexpr double KEPLER_U_TOL = 1e-8;        // km^0.5, on the last Newton correction
constexpr int KEPLER_U_MAX_ACCEPTED = 1000;  // a result counts only within this many steps

// Both Stumpff functions at once from their closed forms (one square root, one sine/cosine
// pair). The expressions are the ones of stumpS and stumpC, so the values are bit-identical
// to theirs. z exactly zero, or NaN, takes the limits S = 1/6, C = 1/2.
inline void stumpff_closed(double z, double& S, double& C) noexcept {
  if (z > 0.0) {
    const double s = std::sqrt(z);
    S = (s - std::sin(s)) / (s * s * s);
    C = (1.0 - std::cos(s)) / z;
  } else if (z < 0.0) {
    const double s = std::sqrt(-z);
    S = (std::sinh(s) - s) / (s * s * s);
    C = (std::cosh(s) - 1.0) / (-z);
  } else {
    S = 1.0 / 6.0;
    C = 0.5;
  }
}

// Both Stumpff functions as the solver and the propagator use them. Near z = 0 the closed
// forms lose digits to cancellation: 1 - cos sqrt z and sqrt z - sin sqrt z carry relative
// errors of about eps/z and 6 eps/z, and below z ~ 1e-16 both evaluate to exactly 0 (so a
// near-parabolic orbit, |alpha| r0 tiny but not zero, would be solved with C = S = 0). For
// |z| < 1 they come from their power series instead (Curtis, Eqs. 3.50 and 3.51):
//   S(z) = sum_k (-z)^k / (2k+3)!,   C(z) = sum_k (-z)^k / (2k+2)!,   k = 0..9;
// the first omitted term is at most 2e-21 of the sum. Elsewhere, and for NaN, the closed
// forms of stumpff_closed.
inline void stumpff(double z, double& S, double& C) noexcept {
  if (std::fabs(z) < 1.0) {
    // (-1)^k / (2k+3)! and (-1)^k / (2k+2)!, summed by Horner from the highest power down.
    constexpr double s[] = {1.0 / 6.0,
                            -1.0 / 120.0,
                            1.0 / 5040.0,
                            -1.0 / 362880.0,
                            1.0 / 39916800.0,
                            -1.0 / 6227020800.0,
                            1.0 / 1307674368000.0,
                            -1.0 / 355687428096000.0,
                            1.0 / 121645100408832000.0,
                            -1.0 / 51090942171709440000.0};
    constexpr double c[] = {1.0 / 2.0,
                            -1.0 / 24.0,
                            1.0 / 720.0,
                            -1.0 / 40320.0,
                            1.0 / 3628800.0,
                            -1.0 / 479001600.0,
                            1.0 / 87178291200.0,
                            -1.0 / 20922789888000.0,
                            1.0 / 6402373705728000.0,
                            -1.0 / 2432902008176640000.0};
    constexpr int n = sizeof s / sizeof s[0];
    double sS = s[n - 1], sC = c[n - 1];
    for (int k = n - 2; k >= 0; --k) {
      sS = sS * z + s[k];
      sC = sC * z + c[k];
    }
    S = sS;
    C = sC;
    return;
  }
  stumpff_closed(z, S, C);
}

// 398600.4418 - MU_EARTH: the part of the decimal constant that the double does not hold
// (7e-17 relative; computed with mpmath at 40 digits). It matters only where alpha cancels.
constexpr double MU_EARTH_LO = 2.8591603040695192e-11;  // km^3/s^2

// Error-free transformations (Knuth's TwoSum; the exact product error, by fused multiply-add
// where the target has it and by Dekker's splitting otherwise, so that no libm call is made),
// for the few quantities below that need more than double precision on the way.
inline void two_sum(double a, double b, double& s, double& err) noexcept {
  s = a + b;
  const double bb = s - a;
  err = (a - (s - bb)) + (b - bb);
}

// err = a * b - p exactly, for p = a * b rounded.
inline double product_error(double a, double b, double p) noexcept {
#if defined(__FMA__)
  return std::fma(a, b, -p);
#else
  constexpr double SPLIT = 134217729.0;  // 2^27 + 1 (Veltkamp)
  const double ca = SPLIT * a, cb = SPLIT * b;
  const double a_hi = ca - (ca - a), a_lo = a - a_hi;
  const double b_hi = cb - (cb - b), b_lo = b - b_hi;
  return ((a_hi * b_hi - p) + a_hi * b_lo + a_lo * b_hi) + a_lo * b_lo;
#endif
}

// |W|^2 as an unevaluated sum hi + lo with about twice the precision of a double.
inline void squared_norm_dd(const Vec3& W, double& hi, double& lo) noexcept {
  const double p0 = W.x() * W.x(), p1 = W.y() * W.y(), p2 = W.z() * W.z();
  const double e0 = product_error(W.x(), W.x(), p0);
  const double e1 = product_error(W.y(), W.y(), p1);
  const double e2 = product_error(W.z(), W.z(), p2);
  double s01, c01, c012;
  two_sum(p0, p1, s01, c01);
  two_sum(s01, p2, hi, c012);
  lo = ((e0 + e1) + e2) + (c01 + c012);
}

// Radius r0 = |R0| (km, rounded) and the reciprocal semi-major axis
// alpha = 2/r0 - |V0|^2/mu (1/km, rounded once from a double-double evaluation).
// Near periapsis of an eccentric orbit the two terms nearly cancel (for e = 0.74 each is
// about seven times alpha), so a plain evaluation multiplies its roundings into an error of
// tens of ulp in alpha, which over one revolution becomes a phase error of about 1e-9 km in
// position. Here every intermediate keeps its rounding error, so only the final rounding
// of alpha remains; mu is taken as the decimal 398600.4418, not its double.
inline double radius_and_alpha_dd(const Vec3& R0, const Vec3& V0, double& r0) noexcept {
  constexpr double INV_MU = 1.0 / MU_EARTH;
  double rr_hi, rr_lo;
  squared_norm_dd(R0, rr_hi, rr_lo);
  r0 = std::sqrt(rr_hi);
  const double t_hi = 2.0 / r0;  // 2 / |R0| = t_hi + t_lo, 1/km
  // The low parts are corrections of order eps relative to their high parts, so they are
  // scaled by multiplication (t_hi / 2 = 1 / r0) rather than divided. The differences of
  // near-equal doubles below (rr_hi - r0^2, 2 - t_hi r0, vv_hi - u_hi mu) are exact.

  // |R0| - r0 (km), from rr - r0^2
  const double r0_sq = r0 * r0;
  const double r0_lo =
      (((rr_hi - r0_sq) - product_error(r0, r0, r0_sq)) + rr_lo) * (0.25 * t_hi);

  const double t_r0 = t_hi * r0;
  const double t_lo =
      (((2.0 - t_r0) - product_error(t_hi, r0, t_r0)) - t_hi * r0_lo) * (0.5 * t_hi);

  // |V0|^2 / mu = u_hi + u_lo, with mu = MU_EARTH + MU_EARTH_LO
  double vv_hi, vv_lo;
  squared_norm_dd(V0, vv_hi, vv_lo);
  const double u_hi = vv_hi * INV_MU;
  const double u_mu = u_hi * MU_EARTH;
  const double u_lo =
      (((vv_hi - u_mu) - product_error(u_hi, MU_EARTH, u_mu) + vv_lo) - u_hi * MU_EARTH_LO) *
      INV_MU;

  double d, d_err;
  two_sum(t_hi, -u_hi, d, d_err);
  return d + (d_err + (t_lo - u_lo));
}

// r0 and alpha as rv_from_r0v0 needs them over a span of t seconds. An error of alpha of
// relative size K eps, with K = (2/r0) / |alpha| the cancellation factor above, shifts the
// state along the orbit by about K eps |V0| |t|; while K |V0| |t| < 0.1 r0 that stays below
// a tenth of the rounding of R itself, and the plain evaluation serves (one 10 s step at
// GEO: K |V0| |t| / r0 = 1.5e-3). Longer or more eccentric spans take radius_and_alpha_dd.
inline double radius_and_alpha(const Vec3& R0, const Vec3& V0, double t, double& r0) noexcept {
  const double vv = V0.squaredNorm();  // km^2/s^2
  r0 = R0.norm();
  const double alpha = 2.0 / r0 - vv / MU_EARTH;
  // K |V0| |t| >= 0.1 r0 is 2 |t| |V0| >= 0.1 |alpha| r0^2; compared squared (no square
  // root). NaN keeps the plain value.
  const double lhs = 2.0 * t;
  const double rhs = 0.1 * alpha * r0 * r0;
  if (!(lhs * lhs * vv >= rhs * rhs)) return alpha;
  return radius_and_alpha_dd(R0, V0, r0);
}

// Start value of the Newton iteration. Curtis (Algorithm 3.3): x = sqrt(mu) |alpha| dt.
// For a hyperbola this start sweeps a hyperbolic anomaly of n |dt| (n = sqrt(-mu alpha^3)),
// while the solution grows only like ln(n |dt|): Newton then walks down about one unit of
// anomaly per step, and beyond n |dt| of about 700 the first sinh already overflows. Over
// spans longer than HYPERBOLIC_LONG_SPAN the start is Vallado's hyperbolic guess
// (Fundamentals of Astrodynamics and Applications, Algorithm 8, KEPLER):
//   x = sign(dt) sqrt(-a) ln( -2 mu alpha dt / (r0 vr0 + sign(dt) sqrt(-mu a) (1 - r0 alpha)) ),
// kept only when it is finite and has the sign of dt. (Over short spans, near-parabolic
// orbits converge from Curtis's start but not always from Vallado's.)
constexpr double HYPERBOLIC_LONG_SPAN = 5.0;  // rad of hyperbolic anomaly, n |dt|

inline double kepler_U_start(double dt, double r0, double vr0, double alpha) noexcept {
  const double x_curtis = SQRT_MU_EARTH * std::fabs(alpha) * dt;
  if (!(alpha < 0.0)) return x_curtis;
  const double sqrt_minus_a = std::sqrt(-1.0 / alpha);  // km^0.5
  if (!(std::fabs(x_curtis) / sqrt_minus_a > HYPERBOLIC_LONG_SPAN)) return x_curtis;
  const double sign_dt = (dt < 0.0) ? -1.0 : 1.0;
  const double denom = r0 * vr0 + sign_dt * SQRT_MU_EARTH * sqrt_minus_a * (1.0 - r0 * alpha);
  const double x_vallado =
      sign_dt * sqrt_minus_a * std::log(-2.0 * MU_EARTH * alpha * dt / denom);
  return (std::isfinite(x_vallado) && x_vallado * dt > 0.0) ? x_vallado : x_curtis;
}

}  // namespace

double stumpS(double z) noexcept {
  if (z > 0.0) {
    const double s = std::sqrt(z);
    return (s - std::sin(s)) / (s * s * s);
  }
  if (z < 0.0) {
    const double s = std::sqrt(-z);
    return (std::sinh(s) - s) / (s * s * s);
  }
  return 1.0 / 6.0;
}

double stumpC(double z) noexcept {
  if (z > 0.0) return (1.0 - std::cos(std::sqrt(z))) / z;
  if (z < 0.0) return (std::cosh(std::sqrt(-z)) - 1.0) / (-z);
  return 0.5;
}

double kepler_U(double dt, double r0, double vr0, double alpha) {
  const double k1 = r0 * vr0 * INV_SQRT_MU_EARTH;  // r0 vr0 / sqrt(mu), km^0.5
  const double k2 = 1.0 - alpha * r0;              // dimensionless
  const double sqrt_mu_dt = SQRT_MU_EARTH * dt;    // km^1.5

  double x = kepler_U_start(dt, r0, vr0, alpha);
  double ratio = 0.0;
  int n = 0;
  // A NaN correction fails the size test, so NaN input ends after one step and returns NaN.
  do {
    ++n;
    const double x2 = x * x;
    double S, C;
    stumpff(alpha * x2, S, C);
    const double F = k1 * x2 * C + k2 * x2 * x * S + r0 * x - sqrt_mu_dt;
    const double dFdx = k1 * x * (1.0 - alpha * x2 * S) + k2 * x2 * C + r0;
    ratio = F / dFdx;
    x -= ratio;
  } while (std::fabs(ratio) > KEPLER_U_TOL && n <= KEPLER_U_MAX_ACCEPTED);

  if (n > KEPLER_U_MAX_ACCEPTED) {
    std::ostringstream msg;
    msg << "Kepler solver failed to converge after " << n << " iterations. Residual: " << ratio;
    throw std::runtime_error(msg.str());
  }
  return x;
}

void f_and_g(double x, double t, double r0, double alpha, double& f, double& g) noexcept {
  const double x2 = x * x;
  const double z = alpha * x2;
  f = 1.0 - (x2 / r0) * stumpC(z);
  g = t - (x2 * x * INV_SQRT_MU_EARTH) * stumpS(z);
}

void fDot_and_gDot(double x, double r, double r0, double alpha, double& fdot,
                   double& gdot) noexcept {
  const double x2 = x * x;
  const double z = alpha * x2;
  fdot = (SQRT_MU_EARTH / (r * r0)) * (z * stumpS(z) - 1.0) * x;
  gdot = 1.0 - (x2 / r) * stumpC(z);
}

void rv_from_r0v0(const Vec3& R0, const Vec3& V0, double t, Vec3& R, Vec3& V) {
  double r0;                                          // km
  const double alpha = radius_and_alpha(R0, V0, t, r0);  // 1/km
  const double vr0 = R0.dot(V0) / r0;                 // km/s

  const double x = kepler_U(t, r0, vr0, alpha);

  // Lagrange coefficients inline (the expressions of f_and_g and fDot_and_gDot), with f and
  // gdot kept as their small offsets from 1: f - 1 = -(x^2/r0) C and gdot - 1 = -(x^2/r) C.
  // Over a short step both are tiny, and adding them to R0 and V0 as increments avoids
  // rounding f and gdot to a double near 1 on every step.
  const double x2 = x * x;
  const double z = alpha * x2;
  double S, C;
  stumpff(z, S, C);

  const double f_minus_1 = -(x2 / r0) * C;
  const double g = t - (x2 * x * INV_SQRT_MU_EARTH) * S;  // s
  const Vec3 R_new = R0 + (f_minus_1 * R0 + g * V0);

  const double r = R_new.norm();
  const double fdot = (SQRT_MU_EARTH / (r * r0)) * (z * S - 1.0) * x;  // 1/s
  const double gdot_minus_1 = -(x2 / r) * C;
  const Vec3 V_new = V0 + (fdot * R0 + gdot_minus_1 * V0);

  // Finite input of nonzero radius must not give a non-finite state: an overflow inside the
  // iteration (or a Newton path that ran away) is reported like a failed solve, so that the
  // caller's step is undone. Zero radius and non-finite input keep their IEEE results.
  if (!(R_new.allFinite() && V_new.allFinite()) && R0.allFinite() && V0.allFinite() &&
      std::isfinite(t) && !(R0.array() == 0.0).all()) {
    std::ostringstream msg;
    msg << "rv_from_r0v0: propagation over " << t << " s gave a non-finite state (r0 = " << r0
        << " km, alpha = " << alpha << " 1/km, x = " << x << " km^0.5)";
    throw std::runtime_error(msg.str());
  }
  // Written last, so the outputs may alias the inputs.
  R = R_new;
  V = V_new;
}

double kepler_E(double e, double M, double tol) noexcept {
  double E = (M < PI) ? M + 0.5 * e : M - 0.5 * e;
  double ratio = 1.0;
  while (std::fabs(ratio) > tol) {
    ratio = (E - e * std::sin(E) - M) / (1.0 - e * std::cos(E));
    E -= ratio;
  }
  return E;
}

}  // namespace ryn
