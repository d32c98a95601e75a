// Classical orbital elements <-> J2000 state.
#include "astro/elements.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace ryn {
namespace {

constexpr double DEG = PI / 180.0;

// Published rv2coe examples. Tolerances are half a unit in the last published digit.
// Curtis, Orbital Mechanics for Engineering Students, Example 4.3 (mu = 398600):
//   r = (-6045, -3490, 2500) km, v = (-3.457, 6.618, 2.533) km/s ->
//   e = 0.1712, i = 153.2 deg, RA = 255.3 deg, w = 20.07 deg, TA = 28.45 deg, a = 8788 km.
// Vallado, Fundamentals of Astrodynamics and Applications, Example 2-5:
//   r = (6524.834, 6862.875, 6448.296) km, v = (4.901327, 5.533756, -1.976341) km/s ->
//   a = 36127.343 km, e = 0.832853, i = 87.870 deg, RA = 227.898 deg, w = 53.38 deg,
//   TA = 92.335 deg. (Vallado rounds intermediate values: a is matched to 0.01 km.)
// Columns: r, v, then (value, tolerance) for a (km), e, i, RA, w, TA (deg).
struct PublishedCoe {
  Vec3 r, v;
  double a, a_tol, e, e_tol, i, i_tol, RA, RA_tol, w, w_tol, TA, TA_tol;
};

class Rv2CoePublished : public ::testing::TestWithParam<PublishedCoe> {};

TEST_P(Rv2CoePublished, MatchesTextbook) {
  const PublishedCoe c = GetParam();
  Vec6 el;
  rv2coe(c.r, c.v, el);
  EXPECT_NEAR(el[0], c.a, c.a_tol);
  EXPECT_NEAR(el[1], c.e, c.e_tol);
  EXPECT_NEAR(el[2] / DEG, c.i, c.i_tol);
  EXPECT_NEAR(el[3] / DEG, c.RA, c.RA_tol);
  EXPECT_NEAR(el[4] / DEG, c.w, c.w_tol);
  EXPECT_NEAR(el[5] / DEG, c.TA, c.TA_tol);
}

INSTANTIATE_TEST_SUITE_P(
    CurtisAndVallado, Rv2CoePublished,
    ::testing::Values(PublishedCoe{Vec3(-6045.0, -3490.0, 2500.0), Vec3(-3.457, 6.618, 2.533),
                                   8788.0, 0.5, 0.1712, 5e-5, 153.2, 0.05, 255.3, 0.05,
                                   20.07, 0.005, 28.45, 0.005},
                      PublishedCoe{Vec3(6524.834, 6862.875, 6448.296),
                                   Vec3(4.901327, 5.533756, -1.976341), 36127.343, 0.01,
                                   0.832853, 5e-7, 87.870, 0.001, 227.898, 0.0005, 53.38,
                                   0.005, 92.335, 0.0005}));

// Curtis, Example 4.7 (hyperbolic): h = 80000 km^2/s, e = 1.4, i = 30, RA = 40, w = 60,
// TA = 30 deg gives r = (-4040, 4815, 3629) km and v = (-10.39, -4.772, 1.744) km/s.
// coe2rv takes a = h^2 / mu / (1 - e^2) (negative here).
TEST(Coe2Rv, CurtisExample4_7) {
  const double h = 80000.0, e = 1.4;
  Vec6 el;
  el << h * h / MU_EARTH / (1.0 - e * e), e, 30.0 * DEG, 40.0 * DEG, 60.0 * DEG, 30.0 * DEG;
  Vec3 r, v;
  coe2rv(el, r, v);
  EXPECT_NEAR(r.x(), -4040.0, 0.5);
  EXPECT_NEAR(r.y(), 4815.0, 0.5);
  EXPECT_NEAR(r.z(), 3629.0, 0.5);
  EXPECT_NEAR(v.x(), -10.39, 0.005);
  EXPECT_NEAR(v.y(), -4.772, 0.0005);
  EXPECT_NEAR(v.z(), 1.744, 0.0005);
  EXPECT_NEAR(r.cross(v).norm(), h, 1e-6);
}

// rv2coe(coe2rv(x)) == x for non-degenerate, non-equatorial, non-circular sets.
// Columns: a (km), e, i, RA, w, TA (deg).
struct Elements {
  double a, e, i, RA, w, TA;
};

class CoeRoundTrip : public ::testing::TestWithParam<Elements> {};

TEST_P(CoeRoundTrip, Rv2CoeInvertsCoe2Rv) {
  const Elements c = GetParam();
  Vec6 in;
  in << c.a, c.e, c.i * DEG, c.RA * DEG, c.w * DEG, c.TA * DEG;
  Vec3 r, v;
  coe2rv(in, r, v);
  Vec6 out;
  rv2coe(r, v, out);
  EXPECT_NEAR(out[0], in[0], 1e-9 * std::fabs(in[0]));
  EXPECT_NEAR(out[1], in[1], 1e-11);
  for (int k = 2; k < 6; ++k) EXPECT_NEAR(out[k], in[k], 1e-9) << "element " << k;
}

INSTANTIATE_TEST_SUITE_P(
    InclinedEccentricHyperbolicNearCircular, CoeRoundTrip,
    ::testing::Values(Elements{7000.0, 0.01, 51.6, 30.0, 40.0, 10.0},
                      Elements{26560.0, 0.74, 63.4, 270.0, 270.0, 180.0},
                      Elements{42164.0, 1e-4, 0.1, 350.0, 5.0, 355.0},        // near circular
                      Elements{12000.0, 0.5, 120.0, 10.0, 200.0, 300.0},       // retrograde
                      Elements{24000.0, 0.3, 179.0, 123.0, 321.0, 90.0},
                      Elements{-20000.0, 1.3, 30.0, 40.0, 60.0, 30.0},         // hyperbolic
                      Elements{-8000.0, 2.5, 100.0, 300.0, 150.0, 330.0}));    // hyperbolic

// Special cases of rv2coe: circular and/or equatorial orbits, where the undefined angles
// are set to 0 and the anomaly is measured from what is left (Vallado, Algorithm 9: true
// longitude, argument of latitude).
// Columns: description, r (km), v (km/s), expected e, i, RA, w, TA (rad), and a (km).
struct SpecialCase {
  const char* name;
  Vec3 r, v;
  double e, i, RA, w, TA, a;
};

const double VC = std::sqrt(MU_EARTH / 42164.0);  // circular speed at 42164 km

Vec3 state_r(double a, double e, double i, double RA, double w, double TA) {
  Vec6 el;
  el << a, e, i, RA, w, TA;
  Vec3 r, v;
  coe2rv(el, r, v);
  return r;
}
Vec3 state_v(double a, double e, double i, double RA, double w, double TA) {
  Vec6 el;
  el << a, e, i, RA, w, TA;
  Vec3 r, v;
  coe2rv(el, r, v);
  return v;
}

class Rv2CoeSpecial : public ::testing::TestWithParam<SpecialCase> {};

TEST_P(Rv2CoeSpecial, FallbackAngles) {
  const SpecialCase c = GetParam();
  Vec6 el;
  rv2coe(c.r, c.v, el);
  EXPECT_NEAR(el[0], c.a, 1e-6) << c.name;
  EXPECT_NEAR(el[1], c.e, 1e-12) << c.name;
  EXPECT_NEAR(el[2], c.i, 1e-12) << c.name;
  EXPECT_NEAR(el[3], c.RA, 1e-12) << c.name;
  EXPECT_EQ(el[4], c.w) << c.name;
  EXPECT_NEAR(el[5], c.TA, 1e-12) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    CircularEquatorial, Rv2CoeSpecial,
    ::testing::Values(
        SpecialCase{"prograde at +x", Vec3(42164.0, 0.0, 0.0), Vec3(0.0, VC, 0.0), 0.0, 0.0,
                    0.0, 0.0, 0.0, 42164.0},
        SpecialCase{"prograde at +y", Vec3(0.0, 42164.0, 0.0), Vec3(-VC, 0.0, 0.0), 0.0, 0.0,
                    0.0, 0.0, PI / 2.0, 42164.0},
        SpecialCase{"prograde at -y", Vec3(0.0, -42164.0, 0.0), Vec3(VC, 0.0, 0.0), 0.0, 0.0,
                    0.0, 0.0, 1.5 * PI, 42164.0},
        SpecialCase{"retrograde at +x", Vec3(42164.0, 0.0, 0.0), Vec3(0.0, -VC, 0.0), 0.0, PI,
                    0.0, 0.0, 0.0, 42164.0},
        // Equatorial eccentric: RA = w = 0 and TA measured from the eccentricity vector, so
        // the longitude of periapsis RA + w (0.7 rad here) is lost.
        SpecialCase{"equatorial eccentric", state_r(20000.0, 0.3, 0.0, 0.3, 0.4, 1.0),
                    state_v(20000.0, 0.3, 0.0, 0.3, 0.4, 1.0), 0.3, 0.0, 0.0, 0.0, 1.0,
                    20000.0},
        // Circular inclined: TA is the argument of latitude u from the node...
        SpecialCase{"circular prograde u=1", state_r(42164.0, 0.0, 0.5, 1.0, 0.0, 1.0),
                    state_v(42164.0, 0.0, 0.5, 1.0, 0.0, 1.0), 0.0, 0.5, 1.0, 0.0, 1.0,
                    42164.0},
        SpecialCase{"circular prograde u=4", state_r(42164.0, 0.0, 0.5, 1.0, 0.0, 4.0),
                    state_v(42164.0, 0.0, 0.5, 1.0, 0.0, 4.0), 0.0, 0.5, 1.0, 0.0, 4.0,
                    42164.0},
        // ...on retrograde orbits too (not its mirror 2 pi - u).
        SpecialCase{"circular retrograde u=1", state_r(42164.0, 0.0, 2.5, 1.0, 0.0, 1.0),
                    state_v(42164.0, 0.0, 2.5, 1.0, 0.0, 1.0), 0.0, 2.5, 1.0, 0.0, 1.0,
                    42164.0},
        SpecialCase{"circular retrograde u=4", state_r(42164.0, 0.0, 2.5, 1.0, 0.0, 4.0),
                    state_v(42164.0, 0.0, 2.5, 1.0, 0.0, 4.0), 0.0, 2.5, 1.0, 0.0, 4.0,
                    42164.0}));

// Circular inclined orbits, prograde and retrograde: rv2coe gives back the inclination, the
// node and the argument of latitude u (in the true-anomaly slot, argp = 0), and coe2rv of
// that returns the same state. A mirrored u on a retrograde orbit (2 pi - u) would land up
// to 2 r = 8.4e4 km away. Columns: i, RAAN, u (deg). a = 42164 km, e = 0.
struct CircularInclined {
  double i, RA, u;
};

class CircularInclinedRoundTrip : public ::testing::TestWithParam<CircularInclined> {};

TEST_P(CircularInclinedRoundTrip, ArgumentOfLatitudeSurvives) {
  const CircularInclined c = GetParam();
  Vec6 in;
  in << 42164.0, 0.0, c.i * DEG, c.RA * DEG, 0.0, c.u * DEG;
  Vec3 r, v;
  coe2rv(in, r, v);
  Vec6 out;
  rv2coe(r, v, out);
  EXPECT_NEAR(out[0], in[0], 1e-6);
  EXPECT_LT(out[1], 1e-10);  // takes the circular branch
  EXPECT_NEAR(out[2], in[2], 1e-12);
  EXPECT_NEAR(out[3], in[3], 1e-12);
  EXPECT_EQ(out[4], 0.0);
  EXPECT_NEAR(out[5], in[5], 1e-12);

  Vec3 r2, v2;
  coe2rv(out, r2, v2);
  EXPECT_LT((r2 - r).norm(), 1e-7);
  EXPECT_LT((v2 - v).norm(), 1e-11);
}

INSTANTIATE_TEST_SUITE_P(
    ProgradeAndRetrograde, CircularInclinedRoundTrip,
    ::testing::Values(CircularInclined{30.0, 10.0, 20.0}, CircularInclined{30.0, 10.0, 150.0},
                      CircularInclined{30.0, 10.0, 200.0}, CircularInclined{30.0, 10.0, 340.0},
                      CircularInclined{89.0, 250.0, 100.0}, CircularInclined{91.0, 250.0, 100.0},
                      CircularInclined{91.0, 250.0, 260.0}, CircularInclined{143.2, 57.3, 57.3},
                      CircularInclined{143.2, 57.3, 229.2}, CircularInclined{170.0, 300.0, 10.0},
                      CircularInclined{170.0, 300.0, 190.0},
                      CircularInclined{179.0, 120.0, 300.0}));

// Degenerate input gives non-finite values, never a crash.
TEST(Rv2CoeDegenerate, RectilinearStateHasNoAngularMomentum) {
  // r along x, v = 0: h = 0 exactly; |r| = 8192 km makes e evaluate to exactly 1.
  Vec6 el;
  rv2coe(Vec3(8192.0, 0.0, 0.0), Vec3::Zero(), el);
  EXPECT_TRUE(std::isnan(el[0]));
  EXPECT_EQ(el[1], 1.0);
  EXPECT_EQ(el[2], 0.0);
  EXPECT_EQ(el[3], 0.0);
  EXPECT_EQ(el[4], 0.0);
  // Falling straight in from apoapsis: the periapsis lies opposite r.
  EXPECT_NEAR(el[5], PI, 1e-15);

  // Velocity along r: still i = RA = w = 0 and e = 1 to rounding.
  rv2coe(Vec3(7000.0, 7000.0, 0.0), Vec3(3.0, 3.0, 0.0), el);
  EXPECT_NEAR(el[1], 1.0, 1e-15);
  EXPECT_EQ(el[2], 0.0);
  EXPECT_EQ(el[3], 0.0);
  EXPECT_EQ(el[4], 0.0);
}

TEST(Rv2CoeDegenerate, ParabolicStateHasInfiniteSemiMajorAxis) {
  // Escape speed at 16384 km, perpendicular to r: e evaluates to exactly 1.
  Vec6 el;
  rv2coe(Vec3(16384.0, 0.0, 0.0), Vec3(0.0, std::sqrt(2.0 * MU_EARTH / 16384.0), 0.0), el);
  EXPECT_EQ(el[1], 1.0);
  EXPECT_TRUE(std::isinf(el[0]));
  EXPECT_GT(el[0], 0.0);
  EXPECT_EQ(el[5], 0.0);
}

TEST(Rv2CoeDegenerate, ZeroPositionGivesNaN) {
  Vec6 el;
  rv2coe(Vec3::Zero(), Vec3(1.0, 2.0, 3.0), el);
  EXPECT_TRUE(std::isnan(el[0]));
  EXPECT_TRUE(std::isnan(el[1]));
  EXPECT_EQ(el[2], 0.0);
  EXPECT_EQ(el[3], 0.0);
  EXPECT_EQ(el[4], 0.0);
  EXPECT_EQ(el[5], 0.0);
}

TEST(Rv2CoeDegenerate, RoundingBeyondUnitIsClamped) {
  // A state at periapsis where e_vec . r / (e |r|) evaluates to 1 + 2.2e-16 (found by a
  // search over periapsis states); an unclamped arc cosine would give NaN.
  const Vec3 r(3531.05507278294, 4280.1377408883745, 794.38437375810122);
  const Vec3 v(-7.0950160059703338, 5.408520645742664, 2.3964204030532077);
  Vec6 el;
  rv2coe(r, v, el);
  for (int k = 0; k < 6; ++k) EXPECT_TRUE(std::isfinite(el[k])) << "element " << k;
  EXPECT_LT(std::min(el[5], TWO_PI - el[5]), 1e-7);
}

// coe2rv with a (1 - e^2) < 0 has no real angular momentum: NaN state.
// Columns: a (km), e.
class Coe2RvDegenerate : public ::testing::TestWithParam<std::pair<double, double>> {};

TEST_P(Coe2RvDegenerate, NegativeSemiLatusRectumGivesNaN) {
  Vec6 el;
  el << GetParam().first, GetParam().second, 0.3, 0.2, 0.1, 0.5;
  Vec3 r, v;
  coe2rv(el, r, v);
  EXPECT_TRUE(r.array().isNaN().all());
  EXPECT_TRUE(v.array().isNaN().all());
}

INSTANTIATE_TEST_SUITE_P(WrongSignOfA, Coe2RvDegenerate,
                         ::testing::Values(std::make_pair(7000.0, 1.5),
                                           std::make_pair(-7000.0, 0.5)));

TEST(Coe2RvDegenerate, ParabolicElementsGiveNonFiniteVelocity) {
  Vec6 el;
  el << 7000.0, 1.0, 0.3, 0.2, 0.1, 0.5;
  Vec3 r, v;
  coe2rv(el, r, v);
  EXPECT_FALSE(v.allFinite());
}

}  // namespace
}  // namespace ryn
