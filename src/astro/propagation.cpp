// Two-body propagation with universal variables.
// Curtis, Orbital Mechanics for Engineering Students: Stumpff functions (Eqs. 3.52),
// universal Kepler equation (Algorithm 3.3), Lagrange coefficients (Algorithm 3.4),
// elliptic Kepler equation (Algorithm 3.1).
#include "astro/propagation.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace ryn {
namespace {

constexpr double KEPLER_U_TOL = 1e-8;        // km^0.5, on the last Newton correction
constexpr int KEPLER_U_MAX_ACCEPTED = 1000;  // a result counts only within this many steps

// Both Stumpff functions at once (one square root, one sine/cosine pair). The expressions
// are the ones of stumpS and stumpC, so the values are bit-identical to theirs.
// z exactly zero, or NaN, takes the limits S = 1/6, C = 1/2.
inline void stumpff(double z, double& S, double& C) noexcept {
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

  double x = SQRT_MU_EARTH * std::fabs(alpha) * dt;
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
  const double r0 = R0.norm();
  const double v0 = V0.norm();
  const double alpha = 2.0 / r0 - v0 * v0 / MU_EARTH;
  const double vr0 = R0.dot(V0) / r0;

  const double x = kepler_U(t, r0, vr0, alpha);

  // Lagrange coefficients inline, with the expressions of f_and_g and fDot_and_gDot.
  const double x2 = x * x;
  const double z = alpha * x2;
  double S, C;
  stumpff(z, S, C);

  const double f = 1.0 - (x2 / r0) * C;
  const double g = t - (x2 * x * INV_SQRT_MU_EARTH) * S;
  const Vec3 R_new = f * R0 + g * V0;

  const double r = R_new.norm();
  const double fdot = (SQRT_MU_EARTH / (r * r0)) * (z * S - 1.0) * x;
  const double gdot = 1.0 - (x2 / r) * C;
  const Vec3 V_new = fdot * R0 + gdot * V0;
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
