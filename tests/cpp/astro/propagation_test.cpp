// Two-body propagation: Stumpff functions, universal Kepler equation, Lagrange coefficients,
// rv_from_r0v0 and the elliptic Kepler solver.
#include "astro/propagation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

#include "astro/elements.h"

namespace ryn {
namespace {

constexpr double DEG = PI / 180.0;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------
// Stumpff functions against their power series (Curtis, Eqs. 3.50 and 3.51):
//   S(z) = sum_k (-z)^k / (2k+3)!,   C(z) = sum_k (-z)^k / (2k+2)!
// Columns: z, absolute tolerance for S and C.
struct StumpffCase {
  double z;
  double tol;
};

class StumpffSeries : public ::testing::TestWithParam<StumpffCase> {};

TEST_P(StumpffSeries, MatchesPowerSeries) {
  const auto [z, tol] = GetParam();
  double S = 0.0, C = 0.0, term_S = 1.0 / 6.0, term_C = 0.5;
  for (int k = 0; k < 60; ++k) {
    S += term_S;
    C += term_C;
    term_S *= -z / ((2.0 * k + 4.0) * (2.0 * k + 5.0));
    term_C *= -z / ((2.0 * k + 3.0) * (2.0 * k + 4.0));
  }
  EXPECT_NEAR(stumpS(z), S, tol) << "z = " << z;
  EXPECT_NEAR(stumpC(z), C, tol) << "z = " << z;
}

INSTANTIATE_TEST_SUITE_P(
    EllipticAndHyperbolicBranches, StumpffSeries,
    ::testing::Values(StumpffCase{-30.0, 1e-13}, StumpffCase{-2.0, 1e-14},
                      StumpffCase{-0.5, 1e-14}, StumpffCase{0.5, 1e-14},
                      StumpffCase{2.0, 1e-14}, StumpffCase{4.0 * PI * PI, 1e-14},
                      StumpffCase{30.0, 1e-13}));

TEST(Stumpff, ZeroAndNaNTakeTheLimits) {
  EXPECT_EQ(stumpS(0.0), 1.0 / 6.0);
  EXPECT_EQ(stumpC(0.0), 0.5);
  EXPECT_EQ(stumpS(-0.0), 1.0 / 6.0);
  EXPECT_EQ(stumpC(-0.0), 0.5);
  EXPECT_EQ(stumpS(NaN), 1.0 / 6.0);
  EXPECT_EQ(stumpC(NaN), 0.5);
}

TEST(Stumpff, KnownValuesAtPlusMinusTwo) {
  EXPECT_NEAR(stumpC(2.0), 0.4220281526, 1e-10);
  EXPECT_NEAR(stumpC(-2.0), 0.5890917783, 1e-10);
  // One full revolution, sqrt(z) = 2 pi: C = 0, S = 1 / (2 pi)^2.
  EXPECT_NEAR(stumpC(4.0 * PI * PI), 0.0, 1e-16);
  EXPECT_NEAR(stumpS(4.0 * PI * PI), 1.0 / (4.0 * PI * PI), 1e-16);
}

// ---------------------------------------------------------------------------------------
// Curtis, Orbital Mechanics for Engineering Students, Example 3.7: r0 = 10000 km,
// v0 = 10 km/s, radial speed 3.0752 km/s, true anomaly 30 deg; after 3600 s the universal
// anomaly is 128.5 km^0.5 and the true anomaly 100.04 deg (hyperbolic, alpha < 0).
TEST(KeplerU, CurtisExample3_7) {
  const double r0 = 10000.0, v0 = 10.0, vr0 = 3.0752, dt = 3600.0;
  const double alpha = 2.0 / r0 - v0 * v0 / MU_EARTH;
  ASSERT_LT(alpha, 0.0);
  EXPECT_NEAR(kepler_U(dt, r0, vr0, alpha), 128.5, 0.05);

  const Vec3 R0(r0, 0.0, 0.0);
  const Vec3 V0(vr0, std::sqrt(v0 * v0 - vr0 * vr0), 0.0);
  Vec3 R, V;
  rv_from_r0v0(R0, V0, dt, R, V);
  Vec6 before, after;
  rv2coe(R0, V0, before);
  rv2coe(R, V, after);
  EXPECT_NEAR(before[5] / DEG, 30.0, 0.005);
  EXPECT_NEAR(after[5] / DEG, 100.04, 0.005);
  // Swept angle in the orbit plane.
  EXPECT_NEAR(std::atan2(R.y(), R.x()) / DEG, 70.04, 0.005);
}

TEST(KeplerU, NaNInputGivesNaNWithoutThrowing) {
  EXPECT_TRUE(std::isnan(kepler_U(NaN, 7000.0, 0.0, 1.0 / 7000.0)));
  EXPECT_TRUE(std::isnan(kepler_U(60.0, NaN, 0.0, 1.0 / 7000.0)));
  EXPECT_TRUE(std::isnan(kepler_U(60.0, 7000.0, NaN, 1.0 / 7000.0)));
  EXPECT_TRUE(std::isnan(kepler_U(60.0, 7000.0, 0.0, NaN)));
}

// Stumpff pair as kepler_U evaluates it: the power series (k = 0..9, Horner from the top)
// for |z| < 1, the closed forms of stumpS and stumpC elsewhere.
void solver_stumpff(double z, double& S, double& C) {
  if (std::fabs(z) < 1.0) {
    double fact_S[10], fact_C[10];  // (2k+3)! and (2k+2)!
    double f = 1.0;
    for (int m = 1; m <= 21; ++m) {
      f *= m;
      if (m % 2 == 0) fact_C[m / 2 - 1] = f;
      if (m % 2 == 1 && m >= 3) fact_S[(m - 3) / 2] = f;
    }
    double sS = -1.0 / fact_S[9], sC = -1.0 / fact_C[9];
    for (int k = 8; k >= 0; --k) {
      const double sign = (k % 2 == 0) ? 1.0 : -1.0;
      sS = sS * z + sign / fact_S[k];
      sC = sC * z + sign / fact_C[k];
    }
    S = sS;
    C = sC;
    return;
  }
  S = stumpS(z);
  C = stumpC(z);
}

// Step counter for the Newton iteration of kepler_U on an ellipse (start value
// sqrt(mu) alpha dt), with the same expressions in the same order, so that it follows the
// library bit for bit. Gives the step at which the correction first drops to 1e-8 or below
// (max_steps if it never does) and the last correction.
int newton_steps(double dt, double r0, double vr0, double alpha, int max_steps,
                 double& last_ratio) {
  const double k1 = r0 * vr0 * INV_SQRT_MU_EARTH;
  const double k2 = 1.0 - alpha * r0;
  double x = SQRT_MU_EARTH * std::fabs(alpha) * dt;
  int n = 0;
  do {
    ++n;
    const double x2 = x * x;
    double S, C;
    solver_stumpff(alpha * x2, S, C);
    const double F = k1 * x2 * C + k2 * x2 * x * S + r0 * x - SQRT_MU_EARTH * dt;
    const double dF = k1 * x * (1.0 - alpha * x2 * S) + k2 * x2 * C + r0;
    last_ratio = F / dF;
    x -= last_ratio;
  } while (std::fabs(last_ratio) > 1e-8 && n < max_steps);
  return n;
}

// Cases around the iteration limit. The first two are near-rectilinear ellipses (radial
// launches towards the Earth from r0 = 7000 km at 8.0 and 8.8 km/s, e = 1 to rounding):
// the derivative of the Kepler function is the radius, which almost vanishes as the orbit
// falls through the centre, so Newton overshoots by whole revolutions and wanders
// chaotically before it settles. They were found by a numerical search over such launches
// and times as the ones that settle at exactly step 1000 (accepted) and at exactly step 1001
// (one too many: rejected even though that step met the tolerance). The third is a
// Molniya-like orbit (a = 23333 km, e = 0.7, starting at periapsis) propagated over 1e10 s:
// x is about 2.7e8 km^0.5, whose spacing of representable doubles (3e-8) exceeds the 1e-8
// tolerance, so the correction dithers at the rounding level forever.
// Columns: dt (s), r0 (km), vr0 (km/s), alpha (1/km), step at which the tolerance is met
// (0: never within 1001), whether kepler_U must throw.
struct LimitCase {
  double dt, r0, vr0, alpha;
  int converges_at;
  bool throws;
};

class KeplerULimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(KeplerULimit, AcceptsAtMost1000Steps) {
  const LimitCase c = GetParam();
  double ratio = 0.0;
  const int n = newton_steps(c.dt, c.r0, c.vr0, c.alpha, 1001, ratio);
  const bool met = std::fabs(ratio) <= 1e-8;
  // Precondition: the case still sits where the search put it.
  ASSERT_EQ(met ? n : 0, c.converges_at);

  if (!c.throws) {
    double x = NaN;
    ASSERT_NO_THROW(x = kepler_U(c.dt, c.r0, c.vr0, c.alpha));
    EXPECT_TRUE(std::isfinite(x));
    return;
  }
  try {
    kepler_U(c.dt, c.r0, c.vr0, c.alpha);
    FAIL() << "kepler_U returned instead of throwing";
  } catch (const std::runtime_error& e) {
    // The residual is the 1001st correction in %g notation.
    char residual[64];
    std::snprintf(residual, sizeof residual, "%g", ratio);
    EXPECT_EQ(std::string(e.what()),
              std::string("Kepler solver failed to converge after 1001 iterations. Residual: ") +
                  residual);
  }
}

INSTANTIATE_TEST_SUITE_P(
    NearRectilinearAndDithering, KeplerULimit,
    ::testing::Values(
        LimitCase{1389.0731378161095, 7000.0, -8.0324966518308702, 0.00012384541730483243,
                  1000, false},
        LimitCase{1624.1189771603424, 7000.0, -8.7923283785249406, 9.1773110017839122e-05,
                  1001, true},
        LimitCase{1e10, 7000.0, 0.0, 4.2857142857142931e-05, 0, true}));

// The Molniya-like case of the table above reaches the caller of rv_from_r0v0 and leaves
// the outputs untouched.
TEST(RvFromR0V0, PassesNonConvergenceThroughAndLeavesOutputs) {
  const double rp = 7000.0, e = 0.7;
  const Vec3 R0(rp, 0.0, 0.0), V0(0.0, std::sqrt(MU_EARTH * (1.0 + e) / rp), 0.0);
  Vec3 R(1.0, 2.0, 3.0), V(4.0, 5.0, 6.0);
  EXPECT_THROW(rv_from_r0v0(R0, V0, 1e10, R, V), std::runtime_error);
  EXPECT_EQ(R, Vec3(1.0, 2.0, 3.0));
  EXPECT_EQ(V, Vec3(4.0, 5.0, 6.0));
}

// ---------------------------------------------------------------------------------------
// Curtis, Example 3.2: e = 0.37255, M = 3.6029 rad gives E = 3.4794 rad.
// Columns: e, M (rad), tolerance (rad), expected E (rad), accepted error.
struct KeplerECase {
  double e, M, tol, E, err;
};

class KeplerE : public ::testing::TestWithParam<KeplerECase> {};

TEST_P(KeplerE, Solves) {
  const KeplerECase c = GetParam();
  EXPECT_NEAR(kepler_E(c.e, c.M, c.tol), c.E, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    CurtisAndStartValues, KeplerE,
    ::testing::Values(KeplerECase{0.37255, 3.6029, 1e-8, 3.4794, 5e-5},  // Curtis Example 3.2
                      // Tolerance of 1 or more: the start value M +- e/2 comes back unchanged.
                      KeplerECase{0.5, 1.0, 1.0, 1.25, 0.0},
                      KeplerECase{0.5, 4.0, 2.0, 3.75, 0.0},
                      // Circular: one step gives M back.
                      KeplerECase{0.0, 2.5, 1e-12, 2.5, 0.0}));

TEST(KeplerE, SatisfiesKeplersEquationAcrossEccentricities) {
  for (const double e : {0.01, 0.3, 0.7, 0.95, 0.999}) {
    for (double M = 0.05; M < TWO_PI; M += 0.4) {
      const double E = kepler_E(e, M, 1e-12);
      EXPECT_NEAR(E - e * std::sin(E), M, 1e-11) << "e = " << e << ", M = " << M;
    }
  }
}

// ---------------------------------------------------------------------------------------
// rv_from_r0v0 assembles kepler_U, f_and_g and fDot_and_gDot; it evaluates the same
// formulas more carefully (alpha without intermediate rounding, series Stumpff values near
// z = 0, f - 1 and gdot - 1 as increments), so it agrees with the plain composition to
// rounding, not bit for bit. Columns: R0 (km), V0 (km/s), t (s).
struct StateCase {
  Vec3 R0, V0;
  double t;
};

class RvFromR0V0Composition : public ::testing::TestWithParam<StateCase> {};

TEST_P(RvFromR0V0Composition, AgreesWithSeparateFunctions) {
  const StateCase c = GetParam();
  const double r0 = c.R0.norm();
  const double v0 = c.V0.norm();
  const double alpha = 2.0 / r0 - v0 * v0 / MU_EARTH;
  const double x = kepler_U(c.t, r0, c.R0.dot(c.V0) / r0, alpha);
  double f, g, fdot, gdot;
  f_and_g(x, c.t, r0, alpha, f, g);
  const Vec3 R_expected = f * c.R0 + g * c.V0;
  fDot_and_gDot(x, R_expected.norm(), r0, alpha, fdot, gdot);
  const Vec3 V_expected = fdot * c.R0 + gdot * c.V0;

  Vec3 R, V;
  rv_from_r0v0(c.R0, c.V0, c.t, R, V);
  EXPECT_LT((R - R_expected).norm(), 1e-12 * R_expected.norm());
  EXPECT_LT((V - V_expected).norm(), 1e-12 * V_expected.norm());

  // Lagrange identity f gdot - fdot g = 1 (conservation of angular momentum).
  EXPECT_NEAR(f * gdot - fdot * g, 1.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    EllipticParabolicHyperbolic, RvFromR0V0Composition,
    ::testing::Values(
        StateCase{Vec3(7000.0, 0.0, 0.0), Vec3(0.0, 7.5, 1.0), 1800.0},
        StateCase{Vec3(42164.0, 0.0, 0.0), Vec3(0.0, 3.0746, 0.0), -5000.0},
        StateCase{Vec3(10000.0, 0.0, 0.0), Vec3(3.0752, 9.5153, 0.0), 3600.0},
        // Parabolic launch: |V0| is the escape speed at 16384 km, and alpha evaluates to
        // exactly 0 there (z = 0 branch of the Stumpff functions).
        StateCase{Vec3(16384.0, 0.0, 0.0),
                  Vec3(0.0, std::sqrt(2.0 * MU_EARTH / 16384.0), 0.0), 2000.0}));

TEST(RvFromR0V0, ZeroTimeReturnsInitialState) {
  const Vec3 R0(-6045.0, -3490.0, 2500.0), V0(-3.457, 6.618, 2.533);
  Vec3 R, V;
  rv_from_r0v0(R0, V0, 0.0, R, V);
  EXPECT_EQ(R, R0);
  EXPECT_EQ(V, V0);
}

TEST(RvFromR0V0, OutputsMayAliasInputs) {
  Vec3 R(7000.0, 100.0, -50.0), V(0.5, 7.4, 1.1);
  Vec3 R_expected, V_expected;
  rv_from_r0v0(R, V, 1234.0, R_expected, V_expected);
  rv_from_r0v0(R, V, 1234.0, R, V);
  EXPECT_EQ(R, R_expected);
  EXPECT_EQ(V, V_expected);
}

TEST(RvFromR0V0, GeostationaryOrbitClosesAfterOnePeriod) {
  const double r = 42164.0;
  const Vec3 R0(r, 0.0, 0.0), V0(0.0, std::sqrt(MU_EARTH / r), 0.0);
  const double period = TWO_PI * std::sqrt(r * r * r / MU_EARTH);
  Vec3 R, V;
  rv_from_r0v0(R0, V0, period, R, V);
  EXPECT_LT((R - R0).norm(), 1e-6);
  EXPECT_LT((V - V0).norm(), 1e-9);
}

// Input with no meaningful orbit passes through as IEEE non-finite values instead of the
// error a finite state that overflows gets. Columns: R0 (km), V0 (km/s), t (s).
struct DegenerateCase {
  Vec3 R0, V0;
  double t;
};

void PrintTo(const DegenerateCase& c, std::ostream* os) {
  *os << "R0 (" << c.R0.transpose() << "), V0 (" << c.V0.transpose() << "), t " << c.t;
}

class RvFromR0V0Degenerate : public ::testing::TestWithParam<DegenerateCase> {};

TEST_P(RvFromR0V0Degenerate, GivesNonFiniteWithoutThrowing) {
  const DegenerateCase c = GetParam();
  // Finite sentinels: a call that returned early without writing would leave them in place.
  Vec3 R(1.0, 2.0, 3.0), V(4.0, 5.0, 6.0);
  ASSERT_NO_THROW(rv_from_r0v0(c.R0, c.V0, c.t, R, V));
  EXPECT_FALSE(R.allFinite() && V.allFinite()) << "R (" << R.transpose() << "), V (" << V.transpose() << ")";
}

INSTANTIATE_TEST_SUITE_P(
    ZeroOrNonFinite, RvFromR0V0Degenerate,
    ::testing::Values(DegenerateCase{Vec3::Zero(), Vec3(0.0, 7.5, 0.0), 60.0},
                      DegenerateCase{Vec3(7000.0, 0.0, 0.0), Vec3(0.0, 7.5, 1.0), NaN},
                      DegenerateCase{Vec3(7000.0, 0.0, 0.0), Vec3(0.0, INF, 1.0), 60.0},
                      DegenerateCase{Vec3(7000.0, NaN, 0.0), Vec3(0.0, 7.5, 1.0), 60.0}));

// Elliptic propagation against the classical route: mean anomaly advanced by n t, Kepler's
// equation solved with kepler_E, true anomaly from E, state from coe2rv (Curtis, Algorithm
// 3.1 and Eq. 3.13a). Columns: a (km), e, i, RAAN, argp, initial true anomaly (deg), t (s).
struct EllipticCase {
  double a, e, i, RA, w, TA0, t;
};

class RvFromR0V0Elliptic : public ::testing::TestWithParam<EllipticCase> {};

TEST_P(RvFromR0V0Elliptic, AgreesWithKeplerE) {
  const EllipticCase c = GetParam();
  Vec6 el;
  el << c.a, c.e, c.i * DEG, c.RA * DEG, c.w * DEG, c.TA0 * DEG;
  Vec3 R0, V0;
  coe2rv(el, R0, V0);

  const double k = std::sqrt((1.0 - c.e) / (1.0 + c.e));
  const double E0 = 2.0 * std::atan(k * std::tan(el[5] / 2.0));
  const double n = std::sqrt(MU_EARTH / (c.a * c.a * c.a));
  double M = std::fmod(E0 - c.e * std::sin(E0) + n * c.t, TWO_PI);
  if (M < 0.0) M += TWO_PI;
  const double E = kepler_E(c.e, M, 1e-14);
  el[5] = 2.0 * std::atan(std::tan(E / 2.0) / k);
  Vec3 R_expected, V_expected;
  coe2rv(el, R_expected, V_expected);

  Vec3 R, V;
  rv_from_r0v0(R0, V0, c.t, R, V);
  EXPECT_LT((R - R_expected).norm(), 1e-6);
  EXPECT_LT((V - V_expected).norm(), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Orbits, RvFromR0V0Elliptic,
    ::testing::Values(EllipticCase{7000.0, 0.01, 51.6, 30.0, 40.0, 10.0, 2500.0},
                      EllipticCase{26560.0, 0.74, 63.4, 270.0, 270.0, 0.0, 30000.0},
                      EllipticCase{42164.0, 0.2, 5.0, 100.0, 200.0, 170.0, -40000.0},
                      EllipticCase{12000.0, 0.5, 120.0, 10.0, 80.0, 300.0, 86400.0}));

// Forward then backward over the same time returns the initial state.
// Columns: R0 (km), V0 (km/s), t (s).
class RvFromR0V0Reversible : public ::testing::TestWithParam<StateCase> {};

TEST_P(RvFromR0V0Reversible, BackwardUndoesForward) {
  const StateCase c = GetParam();
  Vec3 R1, V1, R2, V2;
  rv_from_r0v0(c.R0, c.V0, c.t, R1, V1);
  rv_from_r0v0(R1, V1, -c.t, R2, V2);
  EXPECT_LT((R2 - c.R0).norm(), 1e-6);
  EXPECT_LT((V2 - c.V0).norm(), 1e-9);
  // Specific energy is an invariant of the flight.
  const double energy0 = c.V0.squaredNorm() / 2.0 - MU_EARTH / c.R0.norm();
  const double energy1 = V1.squaredNorm() / 2.0 - MU_EARTH / R1.norm();
  EXPECT_NEAR(energy1, energy0, 1e-9 * std::fabs(energy0));
}

INSTANTIATE_TEST_SUITE_P(
    InclinedEccentricHyperbolicNearCircular, RvFromR0V0Reversible,
    ::testing::Values(
        StateCase{Vec3(-6045.0, -3490.0, 2500.0), Vec3(-3.457, 6.618, 2.533), 7200.0},
        StateCase{Vec3(6524.834, 6862.875, 6448.296), Vec3(4.901327, 5.533756, -1.976341),
                  20000.0},
        StateCase{Vec3(7000.0, 0.0, 0.0), Vec3(0.0, 12.0, 3.0), 10000.0},  // hyperbolic
        StateCase{Vec3(42164.0, 5.0, 0.0), Vec3(0.0, 3.0747, 0.0001), 86164.0},
        StateCase{Vec3(-30000.0, 20000.0, 100.0), Vec3(-1.5, -2.9, 0.3), -10.0}));

// ---------------------------------------------------------------------------------------
// Accuracy and robustness of rv_from_r0v0. The reference states below come from
// tools: Python 3.11.7 with mpmath 1.4.1, 50 significant digits. From the exact double
// inputs written here and mu = 398600.4418 (the decimal value), Kepler's equation in the
// eccentric (or hyperbolic) anomaly difference was solved with mpmath.findroot and Newton
// polishing, and the state was formed with the Lagrange coefficients (Curtis, Eqs. 3.69 and
// 3.67); a second, universal-variable solution at 50 digits agreed to all 25 digits kept.

// Hyperbolic spans far beyond the overflow limit of the old start value still give a finite
// state on the same orbit (specific energy kept). Columns: e, span in rad of hyperbolic mean
// anomaly (n t, with n = sqrt(mu / (-a)^3)), sign of t. Periapsis 7000 km, true anomaly 30
// deg at t = 0.
struct HyperbolicSpan {
  double e, nt, sign;
};

class RvFromR0V0LongHyperbolic : public ::testing::TestWithParam<HyperbolicSpan> {};

TEST_P(RvFromR0V0LongHyperbolic, FiniteStateOnTheSameOrbit) {
  const HyperbolicSpan c = GetParam();
  const double a = -7000.0 / (c.e - 1.0);
  Vec6 el;
  el << a, c.e, 40.0 * DEG, 120.0 * DEG, 250.0 * DEG, 30.0 * DEG;
  Vec3 R0, V0;
  coe2rv(el, R0, V0);
  const double t = c.sign * c.nt / std::sqrt(MU_EARTH / (-a * a * a));
  Vec3 R, V;
  ASSERT_NO_THROW(rv_from_r0v0(R0, V0, t, R, V));
  ASSERT_TRUE(R.allFinite() && V.allFinite()) << R.transpose() << " / " << V.transpose();
  const double energy0 = V0.squaredNorm() / 2.0 - MU_EARTH / R0.norm();
  const double energy1 = V.squaredNorm() / 2.0 - MU_EARTH / R.norm();
  EXPECT_NEAR(energy1, energy0, 1e-12 * std::fabs(energy0));
  // Far out, the radius grows like v_inf |t|, v_inf = sqrt(-mu / a).
  EXPECT_GT(R.norm(), 0.5 * std::sqrt(-MU_EARTH / a) * std::fabs(t));
}

INSTANTIATE_TEST_SUITE_P(
    BeyondSinhOverflow, RvFromR0V0LongHyperbolic,
    ::testing::Values(HyperbolicSpan{1.5, 1e3, 1.0}, HyperbolicSpan{1.5, 1e3, -1.0},
                      HyperbolicSpan{1.01, 1e6, 1.0}, HyperbolicSpan{4.0, 1e6, -1.0},
                      HyperbolicSpan{1.5, 1e12, 1.0}));

// A finite state whose Newton path still overflows (a hyperbola seen from 6.5e7 km, near its
// asymptote, over 1.9e7 s) is reported as a failed propagation, not returned as NaN.
TEST(RvFromR0V0, NonFiniteResultOfFiniteInputThrows) {
  const Vec3 R0(-59179128.645852946, -27719996.027272593, -3971425.6702259071);
  const Vec3 V0(0.78395015658969236, 0.3696763876002726, 0.052563373970675703);
  Vec3 R(1.0, 2.0, 3.0), V(4.0, 5.0, 6.0);
  try {
    rv_from_r0v0(R0, V0, 19308958.003289465, R, V);
    FAIL() << "returned " << R.transpose() << " / " << V.transpose();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("rv_from_r0v0: propagation over ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("non-finite state"), std::string::npos) << e.what();
  }
  EXPECT_EQ(R, Vec3(1.0, 2.0, 3.0));
  EXPECT_EQ(V, Vec3(4.0, 5.0, 6.0));
}

// Chained 10 s steps of a circular geostationary orbit (the environment's default chief):
// the same roundings repeat every step, so any bias in them (cancellation in C(z) near
// z = 0, f and gdot rounded near 1) accumulates into a steady drift of the invariants.
// Before the careful evaluation the energy drifted by 1.6e-11 over these 1e5 steps.
TEST(RvFromR0V0, ChainedShortStepsKeepEnergyAndAngularMomentum) {
  const double r = 42164.0;
  Vec3 R(r, 0.0, 0.0), V(0.0, std::sqrt(MU_EARTH / r), 0.0);
  const double energy0 = V.squaredNorm() / 2.0 - MU_EARTH / R.norm();
  const Vec3 h0 = R.cross(V);
  for (int k = 0; k < 100000; ++k) rv_from_r0v0(R, V, 10.0, R, V);
  const double energy = V.squaredNorm() / 2.0 - MU_EARTH / R.norm();
  EXPECT_LT(std::fabs(energy / energy0 - 1.0), 1e-13);
  EXPECT_LT((R.cross(V) - h0).norm() / h0.norm(), 1e-13);
}

// States against the high-precision reference (see above). Columns: R0 (km), V0 (km/s),
// t (s), reference R (km) and V (km/s), accepted position (km) and velocity (km/s) error.
struct ReferenceCase {
  Vec3 R0, V0;
  double t;
  Vec3 R_ref, V_ref;
  double R_tol, V_tol;
};

class RvFromR0V0Reference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(RvFromR0V0Reference, MatchesHighPrecisionState) {
  const ReferenceCase c = GetParam();
  Vec3 R, V;
  ASSERT_NO_THROW(rv_from_r0v0(c.R0, c.V0, c.t, R, V));
  EXPECT_LT((R - c.R_ref).norm(), c.R_tol) << R.transpose();
  EXPECT_LT((V - c.V_ref).norm(), c.V_tol) << V.transpose();
}

INSTANTIATE_TEST_SUITE_P(
    MolniyaHyperbolicNearParabolic, RvFromR0V0Reference,
    ::testing::Values(
        // One revolution of a Molniya orbit from periapsis: a = 26600 km, e = 0.74,
        // i = 63.4 deg, RAAN = 40 deg, argp = 270 deg, true anomaly 0, t = 2 pi sqrt(a^3/mu).
        // At periapsis the two terms of alpha = 2/r0 - v0^2/mu are each about seven times
        // alpha, so every rounding in them is magnified into the period: a plain evaluation
        // ended 5.6e-10 km from the reference. The floor is about eps |V| t = 1e-10 km (t is
        // itself known only to eps t, and |V| = 10 km/s).
        ReferenceCase{Vec3(1990.5215810330208, -2372.2112453324121, -6183.9707019810703),
                      Vec3(7.6713180049597662, 6.4370001086053659, -1.6448661725432242e-15),
                      43175.108282145491,
                      Vec3(1990.521581034845403451976, -2372.21124533088103801057,
                           -6183.970701981070305919274),
                      Vec3(7.671318004959195746920094, 6.437000108606045747582028,
                           1.770694363975034957702477e-12),
                      2e-10, 2e-13},
        // A hyperbola (e = 1.5, periapsis about 7000 km) over 1826133 s, 696 rad of
        // hyperbolic mean anomaly: the classical start value x = sqrt(mu) |alpha| t overflows
        // sinh on the first step, and the solver used to return NaN without throwing.
        // |R| = 9.8e6 km, whose double spacing is 1.9e-9 km.
        ReferenceCase{Vec3(4604.151179773394, 5175.602874915229, 1385.85541947631),
                      Vec3(-8.095285684307994, 7.9460203066890855, 3.55616401864097),
                      1826133.0025098536,
                      Vec3(-9663300.95989932201523411, 1189015.161306883207315547,
                           1328326.39616722867671177),
                      Vec3(-5.256125377031911669126305, 0.638615119822842069808364,
                           0.7196565745426879607018452),
                      2e-8, 2e-14},
        // Launch at the escape speed at 16384 km, rounded: alpha is 1.6e-21 1/km, not 0, so
        // z = alpha x^2 is about 1e-17, where the closed Stumpff forms give C = S = 0.
        ReferenceCase{Vec3(16384.0, 0.0, 0.0), Vec3(0.0, 6.9754770799683703, 0.0), 2000.0,
                      Vec3(13712.4909594802832618306, 13231.78054834269663038193, 0.0),
                      Vec3(-2.421818848970997549160062, 5.997542035491315109131427, 0.0),
                      2e-11, 5e-15},
        // Escape speed times (1 -+ 1e-11) at 7089 km, oblique: alpha r0 = +-4e-11. With the
        // closed Stumpff forms near z = 0 the solver did not converge within 1000 steps.
        ReferenceCase{Vec3(7000.0, 1000.0, -500.0),
                      Vec3(2.1875900432670137, 9.8441551947015622, 3.2813850649005207), 5000.0,
                      Vec3(-3803.554401267580943818039, 29903.60614152266157533302,
                           11252.55726431156406868149),
                      Vec3(-2.715388984695002654720411, 3.806551680943338635792121,
                           1.706714005999442121463418),
                      5e-11, 2e-14},
        ReferenceCase{Vec3(7000.0, 1000.0, -500.0),
                      Vec3(2.1875900433107653, 9.8441551948984429, 3.2813850649661482), 5000.0,
                      Vec3(-3803.554400641943341852998, 29903.60614314366476977659,
                           11252.55726481926756205814),
                      Vec3(-2.715388984570159609932689, 3.806551681394365542052295,
                           1.706714006146758290302293),
                      5e-11, 2e-14}));

}  // namespace
}  // namespace ryn
