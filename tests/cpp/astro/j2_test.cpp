// Point-mass plus J2 coast: one day against an independent integration, the energy integral,
// the secular regression of the node, the force model against its potential, the substep rule
// and non-finite input.
#include "astro/j2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

#include "astro/elements.h"

namespace ryn {
namespace {

constexpr double DEG = PI / 180.0;
constexpr double DAY = 86400.0;  // s
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------
// One day against references printed by bench/j2_reference.py: scipy's solve_ivp with
// method="DOP853", rtol=1e-13, atol=1e-12, same mu, J2 and R. The script integrates each orbit
// with Radau at the same tolerances as well; the spread of the two (in the comments) is the
// references' own uncertainty, well below the 1e-6 km asked of the coast.
// Columns: name, start state (r km, v km/s), state after one day (r km, v km/s).
struct J2Case {
  const char* name;
  double start[6];
  double day[6];
};

void PrintTo(const J2Case& c, std::ostream* os) { *os << c.name; }

constexpr double POSITION_TOL = 1e-6;  // km
constexpr double VELOCITY_TOL = 1e-9;  // km/s
// |E - E0| / |E0| over the day (measured: at most 2.6e-14 with 10 s steps).
constexpr double ENERGY_TOL = 1e-13;

class J2Reference : public ::testing::TestWithParam<J2Case> {
 protected:
  Vec3 r0() const { return Vec3(GetParam().start[0], GetParam().start[1], GetParam().start[2]); }
  Vec3 v0() const { return Vec3(GetParam().start[3], GetParam().start[4], GetParam().start[5]); }
  Vec3 r_day() const { return Vec3(GetParam().day[0], GetParam().day[1], GetParam().day[2]); }
  Vec3 v_day() const { return Vec3(GetParam().day[3], GetParam().day[4], GetParam().day[5]); }
};

TEST_P(J2Reference, OneCallOverTheDay) {
  Vec3 r, v;
  rv_from_r0v0_j2(r0(), v0(), DAY, r, v);
  EXPECT_LT((r - r_day()).norm(), POSITION_TOL);
  EXPECT_LT((v - v_day()).norm(), VELOCITY_TOL);
}

// The environment's use: 8640 coasts of 10 s, each starting from the last one's rounded state.
// Along the way the energy integral and the polar component of the angular momentum, both
// constants of the motion in an axisymmetric field, stay put.
TEST_P(J2Reference, TenSecondStepsOverTheDayConserveEnergyAndPolarMomentum) {
  Vec3 r = r0(), v = v0();
  const double e0 = j2_energy(r, v);
  const double hz0 = r.cross(v).z();  // km^2/s
  double worst_energy = 0.0, worst_hz = 0.0;
  for (int step = 0; step < 8640; ++step) {
    rv_from_r0v0_j2(r, v, 10.0, r, v);  // aliasing in and out, as the environment may
    worst_energy = std::max(worst_energy, std::fabs(j2_energy(r, v) - e0));
    worst_hz = std::max(worst_hz, std::fabs(r.cross(v).z() - hz0));
  }
  EXPECT_LT((r - r_day()).norm(), POSITION_TOL);
  EXPECT_LT((v - v_day()).norm(), VELOCITY_TOL);
  EXPECT_LT(worst_energy, ENERGY_TOL * std::fabs(e0));
  EXPECT_LT(worst_hz, 1e-12 * r0().cross(v0()).norm());
}

TEST_P(J2Reference, BackwardsFromTheReferenceReturnsToTheStart) {
  Vec3 r, v;
  rv_from_r0v0_j2(r_day(), v_day(), -DAY, r, v);
  EXPECT_LT((r - r0()).norm(), POSITION_TOL);
  EXPECT_LT((v - v0()).norm(), VELOCITY_TOL);
}

INSTANTIATE_TEST_SUITE_P(
    OneDay, J2Reference,
    ::testing::Values(
        // Elements: 6778 km circular equatorial; DOP853 - Radau = 2.4e-08 km
        J2Case{"leo_circular", {6778, 0, 0, 0, 7.6686356751976508, 0},
               {-5393.9168947386661, -4074.2502027981473, 0, 4.6303032055440045, -6.1389523566043929, 0}},
        // 42164 km circular equatorial; DOP853 - Radau = 6.8e-09 km
        J2Case{"geo", {42164, 0, 0, 0, 3.0746662841276842, 0},
               {42157.389338017099, 746.59227895425511, 0, -0.054444699210426217, 3.0741842236190733, 0}},
        // a 6778 km, e 0.0005, i 51.6, RAAN 30, argp 40, nu 10 deg; DOP853 - Radau = 1.9e-08 km
        J2Case{"leo_inclined_51_6",
               {2159.4710502775797, 4969.0245700834166, 4067.1280677257005, -6.6214405023505174,
                -0.28529089445332878, 3.8653656831698675},
               {-2.9159299526723998, -4464.8278845358427, -5102.0310538932026, 7.2324385503443063,
                1.9102635573198254, -1.6688417783304781}},
        // a 8500 km, e 0.2, i 28.5, RAAN 120, argp 60, nu 0 deg; DOP853 - Radau = 2.3e-08 km
        J2Case{"eccentric_0_2",
               {-6181.9672745760226, 356.82136039153335, 2809.9749345571445, 0.44009555935515765,
                -8.132880033954228, 2.0009579423962487},
               {-4000.6410686537542, -5045.2931382388324, 3164.5344996674148, 5.092048763923696,
                -6.1063423622212971, -0.99843873637025871}},
        // Molniya: a 26600 km, e 0.74, i 63.4, RAAN 80, argp 270, nu 0 deg; DOP853 - Radau = 2.2e-07 km
        J2Case{"molniya",
               {3049.6559921174976, -537.73663328955809, -6183.9707019810703, 1.7389466157355575,
                9.8620563271068011, -1.6448661725432244e-15},
               {1475.2729922166609, -5952.1762101372124, -4990.9263602345436, 3.2579259487400676,
                7.8759830932867638, -3.6420454967147129}}));

// ---------------------------------------------------------------------------------------
// Secular regression of the node over a day against the first-order rate (Curtis, Orbital
// Mechanics for Engineering Students, Eq. 4.52):
//   dRAAN/dt = -1.5 n J2 (R/p)^2 cos i.
// The osculating node also carries short-period terms, which on an eccentric orbit swing it by
// a good part of an orbit's regression around each periapsis, and J2 shifts the orbit's period
// from the osculating one (by 0.5 % for Molniya), so a day's end-to-end change would miss the
// rate by 17 % there. The node is therefore averaged over the first and over the last orbit of
// the day (sampled every 10 s), which cancels the periodic part; what is left (measured: 0.8 %
// at most) is the first-order rate's use of osculating instead of mean elements.
// Columns: name, a (km), e, i (deg), argp (deg).
struct NodeCase {
  const char* name;
  double a, e, incl_deg, argp_deg;
};

void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

class NodalRegression : public ::testing::TestWithParam<NodeCase> {};

// Right ascension of the ascending node (rad) from the angular momentum direction.
double raan_of(const Vec3& r, const Vec3& v) {
  const Vec3 h = r.cross(v);
  return std::atan2(h.x(), -h.y());
}

TEST_P(NodalRegression, MatchesTheSecularRateInSignAndSize) {
  const NodeCase c = GetParam();
  Vec6 el;
  el << c.a, c.e, c.incl_deg * DEG, 40.0 * DEG, c.argp_deg * DEG, 0.0;
  Vec3 r, v;
  coe2rv(el, r, v);

  constexpr double dt = 10.0;    // s
  constexpr int steps = 8640;    // one day
  const double n = std::sqrt(MU_EARTH / (c.a * c.a * c.a));  // rad/s
  const int per_orbit = static_cast<int>(std::lround(TWO_PI / n / dt));
  std::vector<double> node(steps + 1);  // rad, unwrapped around the start
  node[0] = raan_of(r, v);
  for (int k = 1; k <= steps; ++k) {
    rv_from_r0v0_j2(r, v, dt, r, v);
    node[static_cast<std::size_t>(k)] = node[0] + std::remainder(raan_of(r, v) - node[0], TWO_PI);
  }
  double first = 0.0, last = 0.0;
  for (int k = 0; k < per_orbit; ++k) {
    first += node[static_cast<std::size_t>(k)];
    last += node[static_cast<std::size_t>(steps - per_orbit + 1 + k)];
  }
  const double rate = (last - first) / per_orbit / ((steps - per_orbit + 1) * dt);  // rad/s

  const double p = c.a * (1.0 - c.e * c.e);  // km
  const double expected = -1.5 * n * J2_EARTH * (R_EARTH / p) * (R_EARTH / p) * std::cos(c.incl_deg * DEG);
  EXPECT_NEAR(rate, expected, 0.02 * std::fabs(expected))
      << "expected " << expected * DAY / DEG << " deg/day, got " << rate * DAY / DEG << " deg/day";
}

INSTANTIATE_TEST_SUITE_P(
    Orbits, NodalRegression,
    ::testing::Values(NodeCase{"leo_28_5", 6778.0, 0.001, 28.5, 0.0},
                      NodeCase{"iss_51_6", 6778.0, 0.0005, 51.6, 40.0},
                      NodeCase{"sun_synchronous_98", 7078.0, 0.001, 98.2, 90.0},  // retrograde: the node advances
                      NodeCase{"eccentric_0_2", 8500.0, 0.2, 28.5, 60.0},
                      NodeCase{"molniya", 26600.0, 0.74, 63.0, 270.0}));

// ---------------------------------------------------------------------------------------
// The acceleration is minus the gradient of the potential inside j2_energy (so that the
// energy test above checks the force model the coast integrates): central differences of
// j2_energy with v = 0 at points on and off the equator, inside LEO and out at GEO.
TEST(J2ForceModel, AccelerationIsMinusTheGradientOfThePotential) {
  const Vec3 points[] = {Vec3(6778.0, 0.0, 0.0), Vec3(3000.0, -4000.0, 5000.0), Vec3(-100.0, 200.0, -7000.0),
                         Vec3(30000.0, 29000.0, 1000.0)};
  for (const Vec3& r : points) {
    const double step = 1e-4 * r.norm();  // km
    Vec3 gradient;
    for (int k = 0; k < 3; ++k) {
      Vec3 up = r, down = r;
      up[k] += step;
      down[k] -= step;
      gradient[k] = (j2_energy(up, Vec3::Zero()) - j2_energy(down, Vec3::Zero())) / (2.0 * step);
    }
    // Measured against the J2 part alone (1e-3 of the field in LEO, 2e-5 at GEO), so that a
    // wrong J2 term shows even where the point mass dominates. Central differences err by about
    // (step/r)^2 / 6 of the whole field.
    const Vec3 a = j2_acceleration(r);
    const Vec3 point_mass = -MU_EARTH / (r.norm() * r.squaredNorm()) * r;
    EXPECT_LT((a + gradient).norm(), 1e-3 * (a - point_mass).norm()) << r.transpose();
  }
}

// ---------------------------------------------------------------------------------------
// Substep counts. Columns: name, r (km), v (km/s), span (s), expected substeps.
struct SubstepCase {
  const char* name;
  Vec3 r, v;
  double t;
  long expected;
};

void PrintTo(const SubstepCase& c, std::ostream* os) { *os << c.name; }

class J2Substeps : public ::testing::TestWithParam<SubstepCase> {};

TEST_P(J2Substeps, CountIsBoundedAndDependsOnTheStartAndSpanOnly) {
  const SubstepCase c = GetParam();
  EXPECT_EQ(j2_substeps(c.r, c.v, c.t), c.expected);
  EXPECT_EQ(j2_substeps(c.r, c.v, -c.t), c.expected) << "backwards";
}

const double V_LEO = std::sqrt(MU_EARTH / 6778.0);    // km/s
const double V_GEO = std::sqrt(MU_EARTH / 42164.0);   // km/s
// Periapsis of 6378 km on an orbit of e = 0.74 (speed at periapsis sqrt(mu (1 + e) / rp)).
const double V_LOW_PERIAPSIS = std::sqrt(MU_EARTH * 1.74 / 6378.0);

INSTANTIATE_TEST_SUITE_P(
    Spans, J2Substeps,
    ::testing::Values(
        // The environment's 10 s step is a single substep, even at a periapsis on the surface.
        SubstepCase{"leo_10s", Vec3(6778.0, 0.0, 0.0), Vec3(0.0, V_LEO, 0.0), 10.0, 1},
        SubstepCase{"geo_10s", Vec3(42164.0, 0.0, 0.0), Vec3(0.0, V_GEO, 0.0), 10.0, 1},
        SubstepCase{"low_periapsis_10s", Vec3(6378.0, 0.0, 0.0), Vec3(0.0, V_LOW_PERIAPSIS, 0.0), 10.0, 1},
        // A circular orbit's period in at least 2 pi / 0.05 = 126 substeps.
        SubstepCase{"leo_period", Vec3(6778.0, 0.0, 0.0), Vec3(0.0, V_LEO, 0.0),
                    TWO_PI * std::sqrt(6778.0 * 6778.0 * 6778.0 / MU_EARTH), 126},
        SubstepCase{"zero_span", Vec3(6778.0, 0.0, 0.0), Vec3(0.0, V_LEO, 0.0), 0.0, 1},
        // Bounded: a radial fall (no angular momentum, rp = 0) and an absurd span.
        SubstepCase{"radial_fall", Vec3(6778.0, 0.0, 0.0), Vec3(-1.0, 0.0, 0.0), 10.0, J2_MAX_SUBSTEPS},
        SubstepCase{"span_1e300_s", Vec3(6778.0, 0.0, 0.0), Vec3(0.0, V_LEO, 0.0), 1e300, J2_MAX_SUBSTEPS},
        SubstepCase{"nan_velocity", Vec3(6778.0, 0.0, 0.0), Vec3(0.0, NaN, 0.0), 10.0, 1},
        SubstepCase{"infinite_span", Vec3(6778.0, 0.0, 0.0), Vec3(0.0, V_LEO, 0.0), INF, J2_MAX_SUBSTEPS}));

// ---------------------------------------------------------------------------------------
// Non-finite or zero input gives a non-finite state, without throwing (the function is
// noexcept) and without running the whole substep budget. Columns: name, r (km), v (km/s),
// span (s).
struct NonFiniteCase {
  const char* name;
  Vec3 r, v;
  double t;
};

void PrintTo(const NonFiniteCase& c, std::ostream* os) { *os << c.name; }

class J2NonFinite : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(J2NonFinite, GivesANonFiniteState) {
  const NonFiniteCase c = GetParam();
  Vec3 r, v;
  rv_from_r0v0_j2(c.r, c.v, c.t, r, v);
  EXPECT_FALSE(r.allFinite() && v.allFinite()) << r.transpose() << " / " << v.transpose();
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, J2NonFinite,
    ::testing::Values(NonFiniteCase{"nan_position", Vec3(NaN, 0.0, 0.0), Vec3(0.0, 7.5, 0.0), 10.0},
                      NonFiniteCase{"inf_position", Vec3(INF, 0.0, 0.0), Vec3(0.0, 7.5, 0.0), 10.0},
                      NonFiniteCase{"nan_velocity", Vec3(6778.0, 0.0, 0.0), Vec3(0.0, NaN, 0.0), 10.0},
                      NonFiniteCase{"inf_velocity", Vec3(6778.0, 0.0, 0.0), Vec3(0.0, -INF, 0.0), 10.0},
                      NonFiniteCase{"nan_span", Vec3(6778.0, 0.0, 0.0), Vec3(0.0, 7.5, 0.0), NaN},
                      NonFiniteCase{"inf_span", Vec3(6778.0, 0.0, 0.0), Vec3(0.0, 7.5, 0.0), INF},
                      NonFiniteCase{"zero_position", Vec3::Zero(), Vec3(0.0, 7.5, 0.0), 10.0},
                      // Finite, but the field at 1e-150 km overflows.
                      NonFiniteCase{"tiny_radius", Vec3(1e-150, 0.0, 0.0), Vec3(0.0, 7.5, 0.0), 10.0}));

}  // namespace
}  // namespace ryn
