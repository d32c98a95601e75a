// Observation vectors: layout, reuse of the caller's storage and the Sun phase angle.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "astro/lvlh.h"
#include "astro/time_sun.h"
#include "env_test_support.h"

namespace ryn::test {
namespace {

/// Angle between the outward radial of a satellite at r and the direction from it to the Sun.
double phaseAngle(const Vec3& r_km, const Vec3& sun_km) {
    const Vec3 to_sun = sun_km - r_km;
    return std::acos(std::clamp(r_km.dot(to_sun) / (r_km.norm() * to_sun.norm()), -1.0, 1.0));
}

TEST(VeltraneObservations, LayoutPerAgent) {
    RYNSettings settings;
    Veltrane env(settings);
    env.act({Vec3(0.0, 0.003, 0.0), Vec3(0.001, 0.0, -0.002)});
    EXPECT_EQ(env.getObsSize(0), 12);
    EXPECT_EQ(env.getObsSize(1), 12);
    EXPECT_EQ(env.getObsSize(7), 12);

    std::vector<Eigen::VectorXd> obs;
    env.getObservations(obs);
    ASSERT_EQ(obs.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const SatState& own = env.satStates()[i];
        const SatState& other = env.satStates()[1 - i];
        ASSERT_EQ(obs[i].size(), 12);
        EXPECT_EQ(Vec3(obs[i].segment<3>(0)), own.r_j2000);
        EXPECT_EQ(Vec3(obs[i].segment<3>(3)), own.v_j2000);
        Vec3 rho;
        Vec3 rho_dot;
        RV_J20002LVLH(own.r_j2000, own.v_j2000, other.r_j2000, other.v_j2000, rho, rho_dot);
        EXPECT_EQ(Vec3(obs[i].segment<3>(6)), rho);
        EXPECT_GE(obs[i][9], 0.0);
        EXPECT_LE(obs[i][9], PI);
        EXPECT_EQ(obs[i][10], 0.0);
        EXPECT_EQ(obs[i][11], 0.0);
    }
    // Each agent sees the other in its own frame: not simply the negative of the other's view.
    EXPECT_GT((Vec3(obs[0].segment<3>(6)) + Vec3(obs[1].segment<3>(6))).norm(), 1e-9);
    EXPECT_NEAR(Vec3(obs[0].segment<3>(6)).norm(), separationKm(env), 1e-9);
}

TEST(VeltraneObservations, CallerSequenceIsResizedAndReused) {
    RYNSettings settings;
    const Veltrane env(settings);
    // Column: number of entries the caller's sequence holds before the call.
    for (const std::size_t entries : {0u, 1u, 3u}) {
        SCOPED_TRACE(entries);
        std::vector<Eigen::VectorXd> obs(entries, Eigen::VectorXd::Constant(5, 7.0));
        env.getObservations(obs);
        ASSERT_EQ(obs.size(), 2u);
        EXPECT_EQ(obs[0].size(), 12);
        EXPECT_EQ(obs[1].size(), 12);
    }

    std::vector<Eigen::VectorXd> obs(2, Eigen::VectorXd::Constant(12, -1.0));
    const double* storage0 = obs[0].data();
    const double* storage1 = obs[1].data();
    env.getObservations(obs);
    EXPECT_EQ(obs[0].data(), storage0);
    EXPECT_EQ(obs[1].data(), storage1);
    EXPECT_EQ(obs[1][10], 0.0);  // stale contents of the unused tail are overwritten
}

TEST(VeltraneObservations, SatellitesAtOnePositionSeeNoOffset) {
    RYNSettings settings;
    Veltrane env(settings);
    env.resetWithStates(bothStates(geoState(), makeState(Vec3(GEO_RADIUS_KM, 0.0, 0.0),
                                                         Vec3(0.0, 3.0, 0.1))));
    std::vector<Eigen::VectorXd> obs;
    env.getObservations(obs);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(Vec3(obs[i].segment<3>(6)), Vec3::Zero());
    }
}

// Columns: satellite direction relative to the Sun at JD 2440587.5, expected phase angle.
// Between the Earth and the Sun the angle is 0, behind the Earth pi; at right angles it is
// pi/2 plus the small parallax atan(r / |S|).
TEST(VeltraneObservations, SunPhaseAngleGeometryAtTheEpoch) {
    Vec3 sun;
    solar_position(JD_UNIX_EPOCH, sun);
    const Vec3 s_hat = sun.normalized();
    const Vec3 side_hat = s_hat.cross(Vec3::UnitZ()).normalized();
    const double parallax = std::atan(GEO_RADIUS_KM / sun.norm());

    struct Case {
        Vec3 direction;
        double angle;
        double tol;
    };
    const Case cases[] = {{s_hat, 0.0, 1e-6}, {-s_hat, PI, 1e-6}, {side_hat, PI / 2 + parallax, 1e-12}};

    RYNSettings settings;
    Veltrane env(settings);
    for (const Case& c : cases) {
        const Vec3 r = GEO_RADIUS_KM * c.direction;
        const Vec3 v = circularSpeed(GEO_RADIUS_KM) * c.direction.cross(Vec3::UnitZ()).normalized();
        env.resetWithStates(bothStates(makeState(r, v), makeState(r, v)));
        std::vector<Eigen::VectorXd> obs;
        env.getObservations(obs);
        EXPECT_NEAR(obs[0][9], c.angle, c.tol);
        EXPECT_NEAR(obs[1][9], c.angle, c.tol);
    }
}

// Columns: the step length (s); the instant (s after the epoch) whose Sun the observation after
// one step must show; a nearby instant whose Sun must visibly differ.
struct SunInstantCase {
    float step_s;
    double expected_s;
    double other_s;
};

class VeltraneSunInstant : public ::testing::TestWithParam<SunInstantCase> {};

TEST_P(VeltraneSunInstant, ObservationAfterOneStepShowsTheSunOfItsInstant) {
    const SunInstantCase& c = GetParam();
    RYNSettings settings;
    settings.setFloat("timestep", c.step_s);
    settings.setFloat("terminal_time", 1.0e6f);
    Veltrane env(settings);
    // Blue at right angles to the Sun in the equator plane, where the angle follows the Sun's
    // motion most closely; red elsewhere.
    Vec3 sun0;
    solar_position(JD_UNIX_EPOCH, sun0);
    const Vec3 dir = sun0.normalized().cross(Vec3::UnitZ()).normalized();
    env.resetWithStates(bothStates(
        makeState(GEO_RADIUS_KM * dir, circularSpeed(GEO_RADIUS_KM) * dir.cross(Vec3::UnitZ())),
        geoState()));

    std::vector<Eigen::VectorXd> obs;
    env.getObservations(obs);  // also fills the per-thread Sun slot of instant 0
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(obs[i][9], phaseAngle(env.satStates()[i].r_j2000, sun0), 1e-15) << i;
    }

    env.act({Vec3::Zero(), Vec3::Zero()});
    env.getObservations(obs);
    Vec3 sun_expected;
    Vec3 sun_other;
    solar_position(JD_UNIX_EPOCH + c.expected_s / 86400.0, sun_expected);
    solar_position(JD_UNIX_EPOCH + c.other_s / 86400.0, sun_other);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Vec3 r = env.satStates()[i].r_j2000;
        const double expected = phaseAngle(r, sun_expected);
        ASSERT_GT(std::fabs(phaseAngle(r, sun_other) - expected), 1e-9);  // the two instants are told apart
        EXPECT_NEAR(obs[i][9], expected, 1e-13);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Instants, VeltraneSunInstant,
    ::testing::Values(
        // Whole elapsed seconds: 3599.9 s after the epoch shows the Sun of 3599 s, not 3600 s.
        SunInstantCase{3599.9f, 3599.0, 3600.0},
        // The Sun is remembered per thread in slots of the elapsed second modulo 1021: 0 s and
        // 1021 s share a slot, and the step must not be shown the Sun of 0 s left there.
        SunInstantCase{1021.0f, 1021.0, 0.0}));

}  // namespace
}  // namespace ryn::test
