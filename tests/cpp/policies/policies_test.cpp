// Scripted policies: each on geometries whose right answer is known, the name table and the
// random stream.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "astro/lvlh.h"
#include "astro/propagation.h"
#include "env/match.h"
#include "env/veltrane.h"
#include "policies/policies.h"
#include "settings/ryn_settings.h"

namespace ryn {
namespace {

constexpr double kCap = 0.01;  // km/s

/// Table rows print as their name in failure messages.
template <class Row>
    requires requires(const Row& r) { r.name; }
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

/// Circular orbit of radius a (km) at argument nu (rad), inclined by inc (rad) about J2000 x.
void circular(double a, double nu, double inc, Vec3& r, Vec3& v) {
    const double speed = std::sqrt(MU_EARTH / a);
    r = a * Vec3(std::cos(nu), std::sin(nu) * std::cos(inc), std::sin(nu) * std::sin(inc));
    v = speed * Vec3(-std::sin(nu), std::cos(nu) * std::cos(inc), std::cos(nu) * std::sin(inc));
}

/// A view with default budgets and caps; self and other on circular orbits.
PolicyView view(double a_self, double nu_self, double a_other, double nu_other, double inc = 0.0,
                double time_left = 3600.0) {
    PolicyView v;
    circular(a_self, nu_self, inc, v.r_self, v.v_self);
    circular(a_other, nu_other, inc, v.r_other, v.v_other);
    v.dv_remain_self = 0.2;
    v.dv_remain_other = 0.2;
    v.dv_cap_self = kCap;
    v.dv_cap_other = kCap;
    v.time_left = time_left;
    v.timestep = 10.0;
    v.capture_distance = 5.0;
    return v;
}

/// The other satellite placed at LVLH offset (rho km, rho_dot km/s) from self on a GEO orbit.
PolicyView viewAtOffset(const Vec3& rho, const Vec3& rho_dot, double time_left = 3600.0) {
    PolicyView v = view(42164.0, 0.4, 42164.0, 0.4, 0.0, time_left);
    RV_LVLH2J2000(v.r_self, v.v_self, rho, rho_dot, v.r_other, v.v_other);
    return v;
}

/// As viewAtOffset, self on a circular orbit of radius a (km) at argument nu, inclined by inc (rad).
PolicyView viewAtOffsetOn(double a, double nu, double inc, const Vec3& rho, const Vec3& rho_dot) {
    PolicyView v = view(a, nu, a, nu, inc);
    RV_LVLH2J2000(v.r_self, v.v_self, rho, rho_dot, v.r_other, v.v_other);
    return v;
}

/// Relative position and velocity of other w.r.t. self, self's LVLH axes.
void relative(const PolicyView& v, Vec3& rho, Vec3& rho_dot) {
    RV_J20002LVLH(v.r_self, v.v_self, v.r_other, v.v_other, rho, rho_dot);
}

double meanMotion(const PolicyView& v) {
    return v.r_self.cross(v.v_self).norm() / v.r_self.squaredNorm();
}

/// Independent Clohessy-Wiltshire reference (Vallado, Section 6.8, the 6x6 state-transition
/// matrix): the relative velocity that brings rho to the origin in t, by a general LU solve.
Vec3 cwTransferReference(const Vec3& rho, double n, double t) {
    const double s = std::sin(n * t), c = std::cos(n * t);
    Eigen::Matrix3d prr, prv;
    prr << 4 - 3 * c, 0, 0, 6 * (s - n * t), 1, 0, 0, 0, c;
    prv << s / n, 2 * (1 - c) / n, 0, 2 * (c - 1) / n, (4 * s - 3 * n * t) / n, 0, 0, 0, s / n;
    return prv.fullPivLu().solve(-prr * rho);
}

// ---------------------------------------------------------------------------------------
// Hill against the numpy HillPursuer.

struct HillNumpyCase {
    const char* name;
    std::array<double, 3> r_red, v_red, r_blue, v_blue;  // km, km/s, J2000
    double time_left;                                   // s
    std::array<double, 3> expected;                     // km/s, red's LVLH
};

class HillNumpy : public testing::TestWithParam<HillNumpyCase> {};

// Columns: name, red r, red v, blue r, blue v, time left, expected request. The expected values
// are python/ryn/policies.py HillPursuer(dv_cap=0.01).delta_v(r_red, v_red, r_blue, v_blue,
// time_left) with numpy 2.4, printed with repr; the states are circular orbits (some inclined,
// some with a J2000 kick on blue) covering the clamps of the time-to-go.
const HillNumpyCase kHillNumpyCases[] = {
    {"behind_along_track", {40280.80772749205, 12460.31399366872, 0.0}, {-0.9086260157000662, 2.937340893111415, 0.0}, {40276.372375501815, 12474.643252210239, 0.0}, {-0.9096709281399237, 2.9370174601538532, 0.0}, 3600.0, {-0.00010977533009259258, 0.002498385938970886, 0.0}},
    {"ahead_lower_orbit", {22784.548238459454, 35484.831429349, 0.0}, {-2.587058401476615, 1.6611310965790078, 0.0}, {22794.89146662845, 35463.923739832135, 0.0}, {-2.5866381164163696, 1.6625947980180968, 0.0}, 3600.0, {-0.0011448713498613927, -0.0020965880070858843, 0.0}},
    {"out_of_plane_close", {-17546.41521617371, 38339.61670467805, 0.0}, {-2.7957861405049838, -1.279512647577893, -0.0}, {-17549.143064038148, 38338.36797543183, 3.8338368103226395}, {-2.795695095150584, -1.2797115602063966, -0.0001279711564472102}, 3600.0, {-2.2015269913940985e-05, 0.0014999324913232367, 0.0019039853765524886}},
    {"inclined_far_fleeing", {32248.805984663173, 25018.590561649537, 10577.690431852003}, {-1.980754402588442, 2.165998797134862, 0.9157696032236352}, {32231.436037125386, 25053.28495598351, 10592.358986504634}, {-1.9827252542945957, 2.2139852548153427, 0.8949182911852999}, 3600.0, {0.002912264598653308, 0.005542706677538277, -0.0037892136995490177}},
    {"short_time_left", {-27560.229630093334, -31750.404223376438, -3185.6663963329793}, {2.3269151160669868, -1.9996956939991748, -0.2006388117280946}, {-27548.532309509395, -31755.19538823976, -3186.147116288448}, {2.328597462403547, -1.999131440700783, -0.20058219755842735}, 55.0, {-0.0032112629973267367, 0.009470363771365918, 7.730898376495435e-18}},
    {"time_left_below_floor", {11960.332387871471, -40432.08311689657, -0.0}, {2.948372136338347, 0.8721665577257558, 0.0}, {11968.003566739793, -40429.81309165927, -0.0}, {2.94820660246914, 0.8727259523521183, 0.002}, 5.0, {-1.55327901758735e-05, 0.009999862938895349, 4.9999357362304306e-05}},
    {"leo_inclined", {6860.466044888692, 864.4638548831049, 1089.3612305061888}, {-1.499169357289535, 4.597200204117329, 5.79319961494255}, {6858.472351782121, 870.5551622486572, 1097.0372415385143}, {-1.5097330162518903, 4.595864229812305, 5.791516075943636}, 3600.0, {-0.0010319764762319477, 0.0023506906580341457, -1.0809381662688301e-16}},
};

Vec3 vec(const std::array<double, 3>& a) { return {a[0], a[1], a[2]}; }

TEST_P(HillNumpy, AgreesWithTheNumpyPursuer) {
    const HillNumpyCase& c = GetParam();
    PolicyView v;
    v.r_self = vec(c.r_red);
    v.v_self = vec(c.v_red);
    v.r_other = vec(c.r_blue);
    v.v_other = vec(c.v_blue);
    v.dv_remain_self = v.dv_remain_other = 0.2;
    v.dv_cap_self = v.dv_cap_other = kCap;
    v.time_left = c.time_left;
    v.timestep = 10.0;
    v.capture_distance = 5.0;
    std::uint64_t rng = 0;
    const Vec3 got = scriptedAction(PolicyKind::Hill, v, rng);
    const Vec3 expected = vec(c.expected);
    EXPECT_LE((got - expected).norm(), 1e-12 * expected.norm()) << got.transpose() << " vs " << expected.transpose();
}

INSTANTIATE_TEST_SUITE_P(Table, HillNumpy, testing::ValuesIn(kHillNumpyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Hill's first impulse against the Clohessy-Wiltshire reference, and what it does under
// Keplerian motion.

struct HillTransferCase {
    const char* name;
    Vec3 rho;       // km, blue relative to red, red's LVLH
    Vec3 rho_dot;   // km/s
    double tof;     // s, forced by t_min = t_max = tof
};

class HillTransfer : public testing::TestWithParam<HillTransferCase> {};

// Columns: name, blue's relative position and velocity, time-to-go.
const HillTransferCase kHillTransferCases[] = {
    {"ahead", {0.0, 15.0, 0.0}, {0.0, 0.0, 0.0}, 600.0},
    {"behind_and_above", {4.0, -20.0, 0.0}, {0.0, -0.0006, 0.0}, 900.0},
    {"out_of_plane", {1.0, 6.0, 5.0}, {0.0002, 0.0, -0.0003}, 1200.0},
    {"receding", {-3.0, 10.0, -2.0}, {0.0, 0.01, 0.001}, 400.0},
};

TEST_P(HillTransfer, FullGainImpulseIsTheCwTransferAndMeetsBlue) {
    const HillTransferCase& c = GetParam();
    const PolicyView v = viewAtOffset(c.rho, c.rho_dot);
    PolicyParams p;
    p.hill_gain = 1.0;
    p.hill_deadband = 0.0;
    p.hill_t_min = p.hill_t_max = c.tof;
    PolicyView uncapped = v;
    uncapped.dv_cap_self = 1.0;
    std::uint64_t rng = 0;
    const Vec3 dv = scriptedAction(PolicyKind::Hill, uncapped, rng, p);

    Vec3 rho, rho_dot;
    relative(v, rho, rho_dot);
    const Vec3 expected = rho_dot - cwTransferReference(rho, meanMotion(v), c.tof);
    EXPECT_LE((dv - expected).norm(), 1e-10 * expected.norm());

    // Fire it and coast both satellites on Keplerian orbits: they meet to within the
    // linearisation error (well under 1 % of the starting distance).
    Vec3 r_red, v_red, r_blue, v_blue, unused;
    Vec3 v_burn;
    RV_LVLH2J2000(v.r_self, v.v_self, Vec3::Zero(), dv, unused, v_burn);
    rv_from_r0v0(v.r_self, v_burn, c.tof, r_red, v_red);
    rv_from_r0v0(v.r_other, v.v_other, c.tof, r_blue, v_blue);
    EXPECT_LT((r_red - r_blue).norm(), 0.01 * c.rho.norm());

    // With the defaults the request is the capped tenth of it.
    const Vec3 capped = scriptedAction(PolicyKind::Hill, v, rng, [&] {
        PolicyParams q;
        q.hill_t_min = q.hill_t_max = c.tof;
        return q;
    }());
    const Vec3 tenth = 0.1 * expected;
    const Vec3 want = tenth.norm() > kCap ? Vec3(tenth * (kCap / tenth.norm())) : tenth;
    EXPECT_LE((capped - want).norm(), 1e-10 * want.norm());
}

INSTANTIATE_TEST_SUITE_P(Table, HillTransfer, testing::ValuesIn(kHillTransferCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Hill, OnCourseTargetGetsNoBurn) {
    // Blue already moving on red's transfer (plus a hair): the planned burn is below the deadband.
    const Vec3 rho(0.0, 12.0, 0.0);
    const double n = std::sqrt(MU_EARTH / std::pow(42164.0, 3));
    const double tof = 12.0 / 0.025;  // s, distance / closing speed
    const Vec3 on_course = cwTransferReference(rho, n, tof) + Vec3(0.0, 1e-4, 0.0);
    const PolicyView v = viewAtOffset(rho, on_course);
    std::uint64_t rng = 0;
    EXPECT_EQ(scriptedAction(PolicyKind::Hill, v, rng), Vec3::Zero());
}

// ---------------------------------------------------------------------------------------
// Flee, evade, orbit raise: directions.

struct GeometryCase {
    const char* name;
    double a_blue, nu_blue, a_red, nu_red, inc;  // km, rad, km, rad, rad
};

class EvaderDirections : public testing::TestWithParam<GeometryCase> {};

// Columns: name, blue's radius and argument, red's radius and argument, common inclination.
const GeometryCase kGeometries[] = {
    {"red_behind", 42164.0, 1.0, 42164.0, 1.0 - 12.0 / 42164.0, 0.0},
    {"red_ahead", 42164.0, 1.0, 42164.0, 1.0 + 6.0 / 42164.0, 0.0},
    {"red_below", 42170.0, 2.0, 42160.0, 2.0, 0.0},
    {"red_above_inclined", 42160.0, 3.0, 42166.0, 3.0 + 3.0 / 42166.0, 0.7},
    {"leo_red_behind", 7000.0, 0.5, 7000.0, 0.5 - 2.0 / 7000.0, 1.2},
};

TEST_P(EvaderDirections, FleeBurnsAtTheCapStraightAwayFromRed) {
    const GeometryCase& g = GetParam();
    const PolicyView v = view(g.a_blue, g.nu_blue, g.a_red, g.nu_red, g.inc);
    std::uint64_t rng = 0;
    const Vec3 dv = scriptedAction(PolicyKind::Flee, v, rng);
    EXPECT_NEAR(dv.norm(), kCap, 1e-15);
    Mat3 to_j2000;
    DCM_LVLH_to_J2000(v.r_self, v.v_self, to_j2000);
    const Vec3 away = (v.r_self - v.r_other).normalized();
    EXPECT_GT((to_j2000 * dv).normalized().dot(away), 1.0 - 1e-12);

    // Evade is flee inside its radius and passive outside.
    const double dist = (v.r_self - v.r_other).norm();
    PolicyParams inside, outside;
    inside.evade_radius = dist * 1.01;
    outside.evade_radius = dist * 0.99;
    EXPECT_EQ(scriptedAction(PolicyKind::Evade, v, rng, inside), dv);
    EXPECT_EQ(scriptedAction(PolicyKind::Evade, v, rng, outside), Vec3::Zero());
    // Orbit raise ignores red.
    EXPECT_EQ(scriptedAction(PolicyKind::OrbitRaise, v, rng), Vec3(0.0, kCap, 0.0));
}

TEST_P(EvaderDirections, CwBurnsAtTheCapAndMakesRedsInterceptDearer) {
    const GeometryCase& g = GetParam();
    const PolicyView v = view(g.a_blue, g.nu_blue, g.a_red, g.nu_red, g.inc);
    std::uint64_t rng = 0;
    const Vec3 dv = scriptedAction(PolicyKind::Cw, v, rng);
    EXPECT_NEAR(dv.norm(), kCap, 1e-15);

    // Red's cheapest single-impulse intercept over 1..60 min (reference CW solve) after blue's
    // burn, compared with no burn and with fleeing.
    auto cheapest = [&](const Vec3& blue_dv_lvlh) {
        PolicyView after = v;
        Vec3 unused;
        RV_LVLH2J2000(v.r_self, v.v_self, Vec3::Zero(), blue_dv_lvlh, unused, after.v_self);
        Vec3 rho, rho_dot;
        RV_J20002LVLH(after.r_other, after.v_other, after.r_self, after.v_self, rho, rho_dot);
        const double n = after.r_other.cross(after.v_other).norm() / after.r_other.squaredNorm();
        double best = INFINITY;
        for (double t = 60.0; t <= std::min(3600.0, 0.9 * PI / n); t += 60.0) {
            best = std::min(best, (rho_dot - cwTransferReference(rho, n, t)).norm());
        }
        return best;
    };
    EXPECT_GT(cheapest(dv), cheapest(Vec3::Zero()) + 0.5 * kCap);
    EXPECT_GT(cheapest(dv), 0.9 * cheapest(scriptedAction(PolicyKind::Flee, v, rng)));
}

INSTANTIATE_TEST_SUITE_P(Table, EvaderDirections, testing::ValuesIn(kGeometries),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Intercept.

TEST(Intercept, TargetInsideTheAimSphereOnTheSameOrbitGetsNoBurn) {
    // Co-located, co-moving blue: nothing to correct (and no crash on a zero line of sight).
    std::uint64_t rng = 0;
    EXPECT_EQ(scriptedAction(PolicyKind::Intercept, viewAtOffset(Vec3::Zero(), Vec3::Zero()), rng), Vec3::Zero());
    PolicyView passive_blue = viewAtOffset(Vec3(0.0, 2.0, 0.0), Vec3::Zero());
    passive_blue.dv_remain_other = 0.0;
    EXPECT_EQ(scriptedAction(PolicyKind::Intercept, passive_blue, rng), Vec3::Zero());
}

struct InterceptCase {
    const char* name;
    Vec3 rho;  // km, blue relative to red (red's LVLH), co-moving
};

class InterceptDirection : public testing::TestWithParam<InterceptCase> {};

// Columns: name, blue's relative position.
const InterceptCase kInterceptCases[] = {
    {"ahead", {0.0, 15.0, 0.0}},
    {"behind", {0.0, -20.0, 0.0}},
    {"above_ahead", {8.0, 10.0, 0.0}},
    {"out_of_plane", {0.0, 6.0, 9.0}},
};

TEST_P(InterceptDirection, FiresAtTheCapTowardsADistantTarget) {
    const Vec3 rho = GetParam().rho;
    PolicyView v = viewAtOffset(rho, Vec3::Zero());
    std::uint64_t rng = 0;
    const Vec3 dv = scriptedAction(PolicyKind::Intercept, v, rng);
    EXPECT_NEAR(dv.norm(), kCap, 1e-15);
    EXPECT_GT(dv.normalized().dot(rho.normalized()), 0.5);
    // Never spends the last of the budget (red out of fuel ends the episode).
    v.dv_remain_self = 0.004;
    EXPECT_LE(scriptedAction(PolicyKind::Intercept, v, rng).norm(), 0.004 - PolicyParams{}.intercept_reserve + 1e-15);
    v.dv_remain_self = PolicyParams{}.intercept_reserve;
    EXPECT_EQ(scriptedAction(PolicyKind::Intercept, v, rng), Vec3::Zero());
}

INSTANTIATE_TEST_SUITE_P(Table, InterceptDirection, testing::ValuesIn(kInterceptCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(InterceptDirection, PlansWithTheGivenFlightDirection) {
    // A flight direction along the line of sight, of any length, is the default plan; one across
    // it moves the aim point, and so the burn, towards where blue is said to go.
    const Vec3 rho = GetParam().rho;
    PolicyView v = viewAtOffset(rho, Vec3::Zero());
    std::uint64_t rng = 0;
    const Vec3 plain = scriptedAction(PolicyKind::Intercept, v, rng);
    v.flight_other = 3.0 * rho;
    EXPECT_LT((scriptedAction(PolicyKind::Intercept, v, rng) - plain).norm(), 1e-11 * kCap);
    const Vec3 across = rho.cross(Vec3(0.3, 0.2, 1.0)).normalized();
    v.flight_other = across;
    const Vec3 turned = scriptedAction(PolicyKind::Intercept, v, rng);
    EXPECT_NEAR(turned.norm(), kCap, 1e-15);
    EXPECT_GT(turned.dot(across), plain.dot(across) + 0.1 * kCap);
    // Nothing for blue to spend: the flight direction does not matter.
    v.dv_remain_other = 0.0;
    const Vec3 spent = scriptedAction(PolicyKind::Intercept, v, rng);
    v.flight_other = Vec3::Zero();
    EXPECT_EQ(scriptedAction(PolicyKind::Intercept, v, rng), spent);
}

TEST(Intercept, CapturesAFleeingEvaderThatHillCannotWhenRedIsRicher) {
    // Red with 0.21 km/s against blue fleeing with 0.2 km/s: the planned chase captures, the
    // damped hill law runs dry. Tuning seeds.
    RYNSettings settings;
    settings.setFloat("dv_init_red", 0.21f);
    auto play = [&](PolicyKind red, int seed) {
        settings.setInt("random_seed", seed);
        Veltrane env(settings);
        std::uint64_t rng_b = 0, rng_r = 0;
        std::vector<Vec3> actions(2);
        while (!env.isTerminal() && !env.isTruncated()) {
            for (int k = 0; k < 2; ++k) {
                const auto& me = env.satStates()[static_cast<std::size_t>(k)];
                const auto& other = env.satStates()[static_cast<std::size_t>(1 - k)];
                PolicyView v{me.r_j2000, me.v_j2000, other.r_j2000, other.v_j2000, me.dv_remain, other.dv_remain,
                             env.dvMaxPerStep(k), env.dvMaxPerStep(1 - k), env.terminalTime() - env.getCurrentTime(),
                             env.timeStep(), env.captureDistance()};
                actions[static_cast<std::size_t>(k)] =
                    scriptedAction(k == 0 ? PolicyKind::Flee : red, v, k == 0 ? rng_b : rng_r);
            }
            env.act(actions);
        }
        return env.isCaptured();
    };
    for (int seed = 1000000; seed < 1000005; ++seed) {
        EXPECT_TRUE(play(PolicyKind::Intercept, seed)) << seed;
        EXPECT_FALSE(play(PolicyKind::Hill, seed)) << seed;
    }
}

// ---------------------------------------------------------------------------------------
// Sidestep.

struct SidestepCase {
    const char* name;
    double a, nu, inc;  // blue's circular orbit: radius km, argument rad, inclination rad
    Vec3 rho;           // km, red relative to blue, blue's LVLH
    Vec3 rho_dot;       // km/s
    Vec3 expected;      // unit direction of the burn, blue's LVLH
};

class SidestepDirection : public testing::TestWithParam<SidestepCase> {};

// Columns: name, blue's orbit (radius, argument, inclination), red's relative position and
// velocity, the expected burn direction: against the part of rho_dot across the line of sight,
// or, with none, along the orbit normal's part across it (the radial one's when the line of
// sight lies along the normal).
const SidestepCase kSidestepCases[] = {
    {"behind_drifting_up", 42164.0, 0.4, 0.0, {0.0, -10.0, 0.0}, {0.002, 0.003, 0.0}, {-1.0, 0.0, 0.0}},
    {"ahead_drifting_north", 42164.0, 0.4, 0.0, {0.0, 15.0, 0.0}, {0.0, -0.01, 0.001}, {0.0, 0.0, -1.0}},
    {"above_moving_back", 42164.0, 1.3, 0.5, {8.0, 0.0, 0.0}, {-0.001, -0.004, 0.0}, {0.0, 1.0, 0.0}},
    {"head_on_still", 42164.0, 2.0, 0.0, {0.0, -10.0, 0.0}, {0.0, 0.005, 0.0}, {0.0, 0.0, 1.0}},
    {"normal_line_still", 42164.0, 0.4, 0.0, {0.0, 0.0, 7.0}, {0.0, 0.0, -0.002}, {1.0, 0.0, 0.0}},
    {"leo_inclined_oblique", 6778.0, 0.9, 0.9, {3.0, -12.0, 4.0}, {0.001, 0.002, -0.003}, {0.0, 0.0, 0.0}},
};

TEST_P(SidestepDirection, BurnsAtTheCapAcrossTheLineOfSightAgainstRedsSidewaysMotion) {
    const SidestepCase& c = GetParam();
    const PolicyView v = viewAtOffsetOn(c.a, c.nu, c.inc, c.rho, c.rho_dot);
    std::uint64_t rng = 0;
    const Vec3 dv = scriptedAction(PolicyKind::Sidestep, v, rng);
    EXPECT_NEAR(dv.norm(), kCap, 1e-15);

    // Perpendicular to the line of sight, checked in J2000 from the states themselves.
    Mat3 to_j2000;
    DCM_LVLH_to_J2000(v.r_self, v.v_self, to_j2000);
    const Vec3 burn_j2000 = to_j2000 * dv;
    const Vec3 line_j2000 = (v.r_other - v.r_self).normalized();
    EXPECT_LE(std::abs(burn_j2000.dot(line_j2000)), 1e-12 * kCap);

    // The direction: the table's, or (a zero row) against rho_dot's part across the line of sight.
    const Vec3 u = c.rho.normalized();
    const Vec3 side = c.rho_dot - u * u.dot(c.rho_dot);
    const Vec3 expected = c.expected.squaredNorm() > 0.0 ? c.expected : Vec3(-side.normalized());
    EXPECT_LT((dv / kCap - expected).norm(), 1e-9) << dv.transpose();

    // Red's sideways speed after the burn, from the states: grown by the cap (the burn turns the
    // line of sight as fast as blue can).
    PolicyView after = v;
    after.v_self = v.v_self + burn_j2000;
    Vec3 rho, rho_dot;
    relative(after, rho, rho_dot);
    // (Blue's burn also turns its own LVLH frame, by about cap / |r| rad/s: up to |rho| times that.)
    const Vec3 w = rho.normalized();
    const double sideways = (rho_dot - w * w.dot(rho_dot)).norm();
    EXPECT_NEAR(sideways, side.norm() + kCap, 2.0 * c.rho.norm() * kCap / c.a);
}

INSTANTIATE_TEST_SUITE_P(Table, SidestepDirection, testing::ValuesIn(kSidestepCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Zem.

/// Independent Clohessy-Wiltshire reference: Hill's equations integrated with classical RK4
/// (x radial, y along-track, z normal; Vallado, Section 6.8, Eq. 6-14), and the closest approach
/// of the other satellite to the origin over (0, t_end], sampled every `dt` seconds, km.
double closestApproachCw(const Vec3& rho, const Vec3& rho_dot, double n, double t_end, double dt = 1.0) {
    using State = Eigen::Matrix<double, 6, 1>;
    const auto deriv = [n](const State& y) {
        State d;
        d << y[3], y[4], y[5], 3.0 * n * n * y[0] + 2.0 * n * y[4], -2.0 * n * y[3], -n * n * y[2];
        return d;
    };
    State y;
    y << rho, rho_dot;
    double best = rho.norm();
    for (double t = 0.0; t < t_end; t += dt) {
        const State k1 = deriv(y);
        const State k2 = deriv(y + 0.5 * dt * k1);
        const State k3 = deriv(y + 0.5 * dt * k2);
        const State k4 = deriv(y + dt * k3);
        y += dt / 6.0 * (k1 + 2.0 * k2 + 2.0 * k3 + k4);
        best = std::min(best, y.head<3>().norm());
    }
    return best;
}

struct ZemCase {
    const char* name;
    Vec3 rho;       // km, blue relative to red, red's LVLH
    Vec3 rho_dot;   // km/s
};

class ZemMiss : public testing::TestWithParam<ZemCase> {};

// Columns: name, blue's relative position and velocity.
const ZemCase kZemCases[] = {
    {"ahead_still", {0.0, 15.0, 0.0}, {0.0, 0.0, 0.0}},
    {"behind_receding", {0.0, -20.0, 0.0}, {0.0, -0.002, 0.0}},
    {"above_ahead_drifting", {8.0, 10.0, 0.0}, {0.0, -0.0012, 0.0}},
    {"out_of_plane", {0.0, 6.0, 9.0}, {0.0005, 0.0, -0.001}},
    {"crossing_fast", {-5.0, 18.0, 2.0}, {0.01, -0.005, 0.004}},
};

TEST_P(ZemMiss, TheRequestDrivesTheZeroEffortMissDown) {
    // Blue has nothing left to spend, so zem holds nothing back and fires the earliest plan.
    const ZemCase& c = GetParam();
    PolicyView v = viewAtOffset(c.rho, c.rho_dot);
    v.dv_remain_other = 0.0;
    const double n = meanMotion(v);
    const double aim = PolicyParams{}.zem_aim_fraction * v.capture_distance;
    const double coast = closestApproachCw(c.rho, c.rho_dot, n, v.time_left);
    ASSERT_GT(coast, aim) << "the case must need a burn";

    // At the cap: finite, within the cap, and the coast after it passes closer (red's burn dv
    // changes blue's relative velocity by -dv).
    std::uint64_t rng = 0;
    const Vec3 dv = scriptedAction(PolicyKind::Zem, v, rng);
    ASSERT_TRUE(dv.allFinite());
    EXPECT_NEAR(dv.norm(), kCap, 1e-15);
    EXPECT_LT(closestApproachCw(c.rho, c.rho_dot - dv, n, v.time_left), coast - 0.01);

    // With a cap large enough to fire the whole plan at once, the coast after it brings blue
    // inside the aim sphere (to the linearisation of the reference, a metre).
    PolicyView big = v;
    big.dv_cap_self = 1.0;
    const Vec3 whole = scriptedAction(PolicyKind::Zem, big, rng);
    EXPECT_LE(whole.norm(), big.dv_remain_self);
    EXPECT_LT(closestApproachCw(c.rho, c.rho_dot - whole, n, big.time_left), aim + 1e-3);

    // The same burn under Keplerian motion of both satellites passes within the capture distance.
    Vec3 unused, v_burn, r_red, v_red, r_blue, v_blue;
    RV_LVLH2J2000(v.r_self, v.v_self, Vec3::Zero(), whole, unused, v_burn);
    double closest = INFINITY;
    for (double t = 10.0; t <= v.time_left; t += 10.0) {
        rv_from_r0v0(v.r_self, v_burn, t, r_red, v_red);
        rv_from_r0v0(v.r_other, v.v_other, t, r_blue, v_blue);
        closest = std::min(closest, (r_red - r_blue).norm());
    }
    EXPECT_LT(closest, v.capture_distance);
}

INSTANTIATE_TEST_SUITE_P(Table, ZemMiss, testing::ValuesIn(kZemCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ZemHoldCase {
    const char* name;
    double red_budget, blue_budget;  // km/s
    double expected;                 // km/s, the request's norm
};

class ZemHold : public testing::TestWithParam<ZemHoldCase> {};

// Columns: name, red's and blue's budgets, the norm of red's request. Blue 20 km ahead, co-moving,
// an hour left: no plan closes that far while holding back a full blue budget, so red fires only
// its margin over blue (less the reserve); with nothing to answer it fires the cap.
const ZemHoldCase kZemHoldCases[] = {
    {"blue_holds_its_budget", 0.204, 0.2, 0.004 - 1e-6},
    {"equal_budgets", 0.2, 0.2, 0.0},
    {"red_poorer", 0.15, 0.2, 0.0},
    {"blue_dry", 0.204, 0.0, kCap},
    {"red_far_richer", 0.3, 0.2, kCap},
};

TEST_P(ZemHold, SpendsOnlyWhatItCanAnswerBlueWith) {
    const ZemHoldCase& c = GetParam();
    PolicyView v = viewAtOffset(Vec3(0.0, 20.0, 0.0), Vec3::Zero());
    v.dv_remain_self = c.red_budget;
    v.dv_remain_other = c.blue_budget;
    std::uint64_t rng = 0;
    const Vec3 dv = scriptedAction(PolicyKind::Zem, v, rng);
    EXPECT_NEAR(dv.norm(), c.expected, 1e-12);
    if (c.expected > 0.0) {
        EXPECT_GT(dv.y(), 0.5 * dv.norm()) << "towards blue";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ZemHold, testing::ValuesIn(kZemHoldCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Zem, AnswersASidewaysBurnBeforeClosing) {
    // Blue 20 km ahead is moving radially at twice the cap (two sideways burns unanswered): red's
    // whole cap goes across the line of sight, none along it.
    PolicyView v = viewAtOffset(Vec3(0.0, 20.0, 0.0), Vec3(2.0 * kCap, 0.0, 0.0));
    v.dv_remain_self = 0.204;
    v.dv_remain_other = 0.18;
    std::uint64_t rng = 0;
    const Vec3 dv = scriptedAction(PolicyKind::Zem, v, rng);
    EXPECT_NEAR(dv.norm(), kCap, 1e-15);
    EXPECT_GT(dv.x(), 0.99 * kCap) << dv.transpose();
    EXPECT_LT(std::abs(dv.y()), 1e-12) << dv.transpose();
}

TEST(Zem, NeverSpendsTheReserveNorPlansWithoutTime) {
    PolicyView v = viewAtOffset(Vec3(0.0, 20.0, 0.0), Vec3::Zero());
    v.dv_remain_other = 0.0;
    std::uint64_t rng = 0;
    v.dv_remain_self = 0.004;
    EXPECT_NEAR(scriptedAction(PolicyKind::Zem, v, rng).norm(), 0.004 - PolicyParams{}.zem_reserve, 1e-15);
    v.dv_remain_self = PolicyParams{}.zem_reserve;
    EXPECT_EQ(scriptedAction(PolicyKind::Zem, v, rng), Vec3::Zero());
    v.dv_remain_self = 0.2;
    v.time_left = 0.0;
    EXPECT_EQ(scriptedAction(PolicyKind::Zem, v, rng), Vec3::Zero());
    v.time_left = 3600.0;
    v.timestep = 0.0;
    EXPECT_EQ(scriptedAction(PolicyKind::Zem, v, rng), Vec3::Zero());
}

// ---------------------------------------------------------------------------------------
// Zem against intercept in played games.

/// Captures of `red` against `blue` over the environments seeded first_seed .. first_seed +
/// episodes - 1 (the league's protocol: each the first episode of its environment).
int captures(RYNSettings& settings, PolicyKind red, PolicyKind blue, int first_seed, int episodes) {
    int caught = 0;
    std::vector<Vec3> actions(2);
    for (int seed = first_seed; seed < first_seed + episodes; ++seed) {
        settings.setInt("random_seed", seed);
        Veltrane env(settings);
        std::uint64_t rng_blue = policyStreamSeed(seed, PolicySide::Evader);
        std::uint64_t rng_red = policyStreamSeed(seed, PolicySide::Pursuer);
        while (!env.isTerminal() && !env.isTruncated()) {
            actions[0] = scriptedAction(blue, policyViewOf(env, 0), rng_blue);
            actions[1] = scriptedAction(red, policyViewOf(env, 1), rng_red);
            env.act(actions);
        }
        caught += env.isCaptured() ? 1 : 0;
    }
    return caught;
}

struct DuelCase {
    const char* name;
    float red_budget;  // km/s, dv_init_red (blue keeps 0.2)
    bool leo;          // the leo scenario's orbit, else the default GEO
    PolicyKind evader;
    int margin;        // zem must capture more than intercept plus this many games (-1: as many)
};

class ZemAgainstIntercept : public testing::TestWithParam<DuelCase> {};

// Columns: name, red's budget, orbit, evader, zem's required lead. Tuning seeds, 40 games per pair.
// Against a sidestepping blue intercept catches a few games whatever its budget; zem most of them.
// Against a fleeing blue with 5 % more fuel than it, zem catches as many as intercept does.
const DuelCase kDuels[] = {
    {"geo_sidestep_balanced", 0.204f, false, PolicyKind::Sidestep, 20},
    {"geo_sidestep_red_rich", 0.24f, false, PolicyKind::Sidestep, 20},
    {"leo_sidestep_balanced", 0.204f, true, PolicyKind::Sidestep, 20},
    {"geo_flee_red_5_percent", 0.21f, false, PolicyKind::Flee, -1},
};

TEST_P(ZemAgainstIntercept, CapturesMoreOften) {
    const DuelCase& c = GetParam();
    RYNSettings settings;
    settings.setFloat("dv_init_red", c.red_budget);
    if (c.leo) {
        settings.setFloat("sma_base", 6778.0f);
        settings.setFloat("sma_perturb_max", 2.0f);
        settings.setFloat("terminal_time", 2400.0f);
    }
    const int zem = captures(settings, PolicyKind::Zem, c.evader, 1000000, 40);
    const int intercept = captures(settings, PolicyKind::Intercept, c.evader, 1000000, 40);
    EXPECT_GT(zem, intercept + c.margin) << "zem " << zem << ", intercept " << intercept;
    EXPECT_GT(zem, 30) << "zem catches most of these games";
}

INSTANTIATE_TEST_SUITE_P(Table, ZemAgainstIntercept, testing::ValuesIn(kDuels),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZemAgainstIntercept, HoldsMoreAgainstTheWorseOfFleeAndSidestepInTheBalancedGame) {
    // At GEO a fleeing blue costs zem a step of lag (intercept plans for that flight and wins a
    // few more of those games), but a sidestepping one costs intercept most of its games: zem's
    // worse evader still concedes far more captures than intercept's.
    RYNSettings settings;
    settings.setFloat("dv_init_red", 0.204f);
    const int zem = std::min(captures(settings, PolicyKind::Zem, PolicyKind::Flee, 1000000, 40),
                             captures(settings, PolicyKind::Zem, PolicyKind::Sidestep, 1000000, 40));
    const int intercept = std::min(captures(settings, PolicyKind::Intercept, PolicyKind::Flee, 1000000, 40),
                                   captures(settings, PolicyKind::Intercept, PolicyKind::Sidestep, 1000000, 40));
    EXPECT_GT(zem, intercept + 8) << "zem " << zem << ", intercept " << intercept;
}

// ---------------------------------------------------------------------------------------
// Every policy: caps respected, degenerate views.

class EveryPolicy : public testing::TestWithParam<PolicyKind> {};

TEST_P(EveryPolicy, StaysWithinItsCapOnManyGeometries) {
    std::uint64_t geometry = 99;
    std::uint64_t rng = policyStreamSeed(7, PolicySide::Evader);
    for (int k = 0; k < 200; ++k) {
        const Vec3 rho(60.0 * (policyUnit(geometry) - 0.5), 60.0 * (policyUnit(geometry) - 0.5),
                       20.0 * (policyUnit(geometry) - 0.5));
        const Vec3 rho_dot = 0.02 * Vec3(policyUnit(geometry) - 0.5, policyUnit(geometry) - 0.5,
                                         policyUnit(geometry) - 0.5);
        PolicyView v = viewAtOffset(rho, rho_dot, 10.0 + 3590.0 * policyUnit(geometry));
        v.dv_remain_self = 0.3 * policyUnit(geometry);
        const Vec3 dv = scriptedAction(GetParam(), v, rng);
        ASSERT_TRUE(dv.allFinite()) << k;
        EXPECT_LE(dv.cwiseAbs().maxCoeff(), kCap) << k;
        if (GetParam() != PolicyKind::Random) {
            EXPECT_LE(dv.norm(), kCap * (1.0 + 1e-12)) << k;  // random's box is clipped by the environment
        }
    }
}

TEST_P(EveryPolicy, DegenerateViewsGiveAFiniteRequest) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    PolicyView zero_states = view(42164.0, 0.0, 42164.0, 0.0);
    zero_states.r_self.setZero();
    zero_states.v_self.setZero();
    zero_states.r_other.setZero();
    zero_states.v_other.setZero();
    PolicyView nan_other = view(42164.0, 0.0, 42164.0, 1e-4);
    nan_other.r_other.x() = nan;
    PolicyView inf_velocity = view(42164.0, 0.0, 42164.0, 1e-4);
    inf_velocity.v_self.y() = inf;
    PolicyView no_time = view(42164.0, 0.0, 42164.0, 1e-4, 0.0, 0.0);
    PolicyView coincident = view(42164.0, 0.0, 42164.0, 0.0);
    std::uint64_t rng = 1;
    for (const PolicyView& v : {zero_states, nan_other, inf_velocity, no_time, coincident}) {
        const Vec3 dv = scriptedAction(GetParam(), v, rng);
        EXPECT_TRUE(dv.allFinite());
        EXPECT_LE(dv.cwiseAbs().maxCoeff(), kCap);
    }
}

class NewPolicies : public testing::TestWithParam<PolicyKind> {};

TEST_P(NewPolicies, DegenerateViewsGiveZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    PolicyView zero_states = view(42164.0, 0.0, 42164.0, 0.0);
    zero_states.r_self.setZero();
    zero_states.v_self.setZero();
    zero_states.r_other.setZero();
    zero_states.v_other.setZero();
    PolicyView nan_other = view(42164.0, 0.0, 42164.0, 1e-4);
    nan_other.r_other.x() = nan;
    PolicyView inf_velocity = view(42164.0, 0.0, 42164.0, 1e-4);
    inf_velocity.v_self.y() = inf;
    PolicyView nan_budget = view(42164.0, 0.0, 42164.0, 1e-4);
    nan_budget.dv_remain_self = nan;
    nan_budget.dv_cap_self = GetParam() == PolicyKind::Sidestep ? nan : kCap;
    PolicyView coincident = view(42164.0, 0.0, 42164.0, 0.0);
    const std::array<std::pair<const char*, PolicyView>, 5> views{{{"zero_states", zero_states},
                                                                   {"nan_other", nan_other},
                                                                   {"inf_velocity", inf_velocity},
                                                                   {"nan_budget", nan_budget},
                                                                   {"coincident", coincident}}};
    std::uint64_t rng = 1;
    for (const auto& [name, v] : views) {
        EXPECT_EQ(scriptedAction(GetParam(), v, rng), Vec3::Zero()) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NewPolicies, testing::Values(PolicyKind::Zem, PolicyKind::Sidestep),
                         [](const auto& info) { return std::string(policyName(info.param)); });

INSTANTIATE_TEST_SUITE_P(All, EveryPolicy,
                         testing::Values(PolicyKind::Passive, PolicyKind::Random, PolicyKind::Hill,
                                         PolicyKind::Intercept, PolicyKind::Zem, PolicyKind::Flee,
                                         PolicyKind::OrbitRaise, PolicyKind::Cw, PolicyKind::Evade,
                                         PolicyKind::Sidestep),
                         [](const auto& info) { return std::string(policyName(info.param)); });

// ---------------------------------------------------------------------------------------
// Names.

TEST(PolicyNames, TableListsPursuersFirstAndNamesRoundTrip) {
    std::vector<std::string> pursuers, evaders;
    bool seen_evader_only = false;
    for (const PolicyInfo& info : policyTable()) {
        EXPECT_EQ(policyName(info.kind), info.name);
        if (info.pursuer) {
            EXPECT_FALSE(seen_evader_only) << info.name << " listed after an evader-only policy";
            pursuers.emplace_back(info.name);
            EXPECT_EQ(policyByName(info.name, PolicySide::Pursuer), info.kind);
        } else {
            seen_evader_only = true;
        }
        if (info.evader) {
            evaders.emplace_back(info.name);
            EXPECT_EQ(policyByName(info.name, PolicySide::Evader), info.kind);
        }
    }
    EXPECT_EQ(pursuers, (std::vector<std::string>{"hill", "intercept", "zem", "passive", "random"}));
    EXPECT_EQ(evaders,
              (std::vector<std::string>{"passive", "random", "flee", "orbit_raise", "cw", "evade", "sidestep"}));
}

struct RefusalCase {
    const char* name;
    PolicySide side;
    const char* valid;  // the list the message must carry
};

class PolicyRefusal : public testing::TestWithParam<RefusalCase> {};

// Columns: requested name, side, the valid names the message lists.
const RefusalCase kRefusals[] = {
    {"flee", PolicySide::Pursuer, "hill, intercept, zem, passive, random"},
    {"hill", PolicySide::Evader, "passive, random, flee, orbit_raise, cw, evade, sidestep"},
    {"Passive", PolicySide::Evader, "passive, random, flee, orbit_raise, cw, evade, sidestep"},
    {"", PolicySide::Pursuer, "hill, intercept, zem, passive, random"},
    {"sidestep", PolicySide::Pursuer, "hill, intercept, zem, passive, random"},
    {"zem", PolicySide::Evader, "passive, random, flee, orbit_raise, cw, evade, sidestep"},
};

TEST_P(PolicyRefusal, MessageNamesTheValidPolicies) {
    const RefusalCase& c = GetParam();
    try {
        policyByName(c.name, c.side);
        FAIL() << "accepted " << c.name;
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(c.valid), std::string::npos) << what;
        EXPECT_NE(what.find(std::string("'") + c.name + "'"), std::string::npos) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PolicyRefusal, testing::ValuesIn(kRefusals));

// ---------------------------------------------------------------------------------------
// Random stream.

// Reference: the batch's random evader (src/env/batch.cpp, evaderSeedState / nextUnit / mix64),
// restated here so that a change to either copy shows.
std::uint64_t refMix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
double refUnit(std::uint64_t& s) {
    s += 0x9E3779B97F4A7C15ull;
    return static_cast<double>(refMix(s) >> 11) * 0x1.0p-53;
}

class RandomStream : public testing::TestWithParam<std::int32_t> {};

TEST_P(RandomStream, EvaderStreamIsTheBatchsAndRequestsFollowTheFormula) {
    const std::int32_t seed = GetParam();
    std::uint64_t reference = refMix(static_cast<std::uint64_t>(static_cast<std::uint32_t>(seed)) ^ 0x6576616465722D31ull);
    std::uint64_t evader = policyStreamSeed(seed, PolicySide::Evader);
    ASSERT_EQ(evader, reference);
    std::uint64_t pursuer = policyStreamSeed(seed, PolicySide::Pursuer);
    EXPECT_NE(pursuer, evader);
    PolicyView v = view(42164.0, 0.0, 42164.0, 1e-4);
    v.dv_cap_self = 0.0075;
    for (int step = 0; step < 50; ++step) {
        const Vec3 dv = scriptedAction(PolicyKind::Random, v, evader);
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(dv[j], -0.0075 + 2.0 * 0.0075 * refUnit(reference)) << step << "," << j;
        }
    }
    EXPECT_EQ(evader, reference);  // three draws per request, no more
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomStream,
                         testing::Values(0, 1, -1, 123456789, std::numeric_limits<std::int32_t>::min()));

TEST(RandomStream, SplitMixKnownOutputsAndUnitRange) {
    // SplitMix64 from state 0: first output 0xE220A8397B1DCDAF (the published test vector).
    std::uint64_t s = 0;
    EXPECT_EQ(policyUnit(s), static_cast<double>(0xE220A8397B1DCDAFull >> 11) * 0x1.0p-53);
    EXPECT_EQ(s, 0x9E3779B97F4A7C15ull);
    double lo = 1.0, hi = 0.0;
    for (int k = 0; k < 10000; ++k) {
        const double u = policyUnit(s);
        lo = std::min(lo, u);
        hi = std::max(hi, u);
    }
    EXPECT_GE(lo, 0.0);
    EXPECT_LT(hi, 1.0);
    EXPECT_LT(lo, 0.01);
    EXPECT_GT(hi, 0.99);
}

}  // namespace
}  // namespace ryn
