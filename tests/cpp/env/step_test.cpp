// Stepping: manoeuvre clipping and budgets, coasting, capture, fuel-out and time limit.
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "astro/propagation.h"
#include "env/vector_math.h"
#include "env_test_support.h"

namespace ryn::test {
namespace {

const std::vector<Vec3> kZeroActions{Vec3::Zero(), Vec3::Zero()};

TEST(VeltraneStep, WrongActionCountIsRefusedBeforeAnythingChanges) {
    RYNSettings settings;
    Veltrane env(settings);
    const auto before = env.getSatStates();

    // Column: number of actions passed to act().
    for (const std::size_t count : {0u, 1u, 3u}) {
        SCOPED_TRACE("count " + std::to_string(count));
        const std::vector<Vec3> actions(count, Vec3(0.0, 0.001, 0.0));
        try {
            env.act(actions);
            FAIL() << "act accepted " << count << " actions";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "agents_actions.size() != num_agents");
        }
        try {
            env.processDynamics(actions);
            FAIL() << "processDynamics accepted " << count << " actions";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "actions.size() != num_agents");
        }
    }
    EXPECT_EQ(env.getCurrentTime(), 0.0);
    EXPECT_TRUE(sameRecord(env.satStates()[0], before.at("blue_sat")));
    EXPECT_TRUE(sameRecord(env.satStates()[1], before.at("red_sat")));
}

TEST(VeltraneStep, ZeroActionsCoastBothSatellitesOnTheirKeplerOrbits) {
    RYNSettings settings;
    Veltrane env(settings);
    const auto start = env.satStates();

    env.act(kZeroActions);
    EXPECT_EQ(env.getCurrentTime(), 10.0);
    for (std::size_t k = 0; k < 2; ++k) {
        Vec3 r;
        Vec3 v;
        rv_from_r0v0(start[k].r_j2000, start[k].v_j2000, 10.0, r, v);
        EXPECT_EQ(env.satStates()[k].r_j2000, r);
        EXPECT_EQ(env.satStates()[k].v_j2000, v);
        EXPECT_EQ(env.satStates()[k].dv_remain, start[k].dv_remain);
    }
}

// Columns: name, requesting agent, its budget (km/s), request in its LVLH axes (km/s),
// (caps: red 0.01 km/s, blue 0.005 km/s as 32-bit floats)
// delta-v expected to be applied (km/s), whether the episode is terminal after the step.
struct ClipCase {
    const char* name;
    int agent;
    double budget;
    Vec3 request;
    double expected_dv;
    bool terminal_after;
};

void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class ManoeuvreClipping : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ManoeuvreClipping, AppliesClippedDeltaVAlongTheRequestedLvlhDirection) {
    const ClipCase& c = GetParam();
    RYNSettings settings;
    settings.setFloat("timestep", 0.001f);  // short coast: the velocity change stays the burn
    settings.setFloat("dv_max_per_step_blue", 0.005f);  // each agent has its own cap
    Veltrane env(settings);

    // Inclined, slightly eccentric orbit so that the LVLH axes are not the J2000 axes.
    SatState blue = stateFromElements(GEO_RADIUS_KM, 0.001, 0.5, 1.0, 0.3, 2.0);
    SatState red = stateFromElements(GEO_RADIUS_KM, 0.001, 0.5, 1.0, 0.3, 2.01);
    SatState& mover = (c.agent == 0) ? blue : red;
    mover.dv_remain = c.budget;
    const SatStateMap start = bothStates(blue, red);

    std::vector<Vec3> actions = kZeroActions;
    actions[static_cast<std::size_t>(c.agent)] = c.request;
    env.resetWithStates(start);
    env.act(actions);
    const SatState burned = env.satStates()[static_cast<std::size_t>(c.agent)];
    const AgentBurns applied = env.appliedDv();
    EXPECT_EQ(env.isTerminal(), c.terminal_after);
    EXPECT_TRUE(env.satStates()[0].is_alive);  // ~420 km apart: never a capture
    EXPECT_EQ(applied[static_cast<std::size_t>(1 - c.agent)], Vec3::Zero()) << "the other agent fired nothing";

    env.resetWithStates(start);
    env.act(kZeroActions);
    const SatState coasted = env.satStates()[static_cast<std::size_t>(c.agent)];

    // The burn the step reports is the one it applied: zero, the request itself when the cap and
    // the budget allow it, else the request's direction at the cap or the budget left.
    const Vec3& reported = applied[static_cast<std::size_t>(c.agent)];
    if (c.expected_dv == 0.0) {
        EXPECT_EQ(burned.dv_remain, c.budget);
        EXPECT_EQ(burned.v_j2000, coasted.v_j2000);
        EXPECT_EQ(reported, Vec3::Zero());
        return;
    }
    EXPECT_NEAR(c.budget - burned.dv_remain, c.expected_dv, 1e-15);
    EXPECT_EQ(burned.dv_remain, c.budget - env_detail::norm3(reported)) << "the budget loses the burn's norm";
    if (c.request.norm() <= c.expected_dv) {
        EXPECT_EQ(reported, c.request);
    } else {
        const Vec3 request_dir = (c.request / c.request.cwiseAbs().maxCoeff()).normalized();  // no overflow
        EXPECT_LT((reported - c.expected_dv * request_dir).norm(), 1e-17);
    }

    // LVLH axes of the mover before the step: radial, along-track, orbit normal.
    const Vec3 r_hat = mover.r_j2000.normalized();
    const Vec3 h_hat = mover.r_j2000.cross(mover.v_j2000).normalized();
    const Vec3 along = h_hat.cross(r_hat);
    const Vec3 dir = (c.request / c.request.cwiseAbs().maxCoeff()).normalized();  // no overflow
    const Vec3 expected = c.expected_dv * (dir.x() * r_hat + dir.y() * along + dir.z() * h_hat);
    EXPECT_LT((burned.v_j2000 - coasted.v_j2000 - expected).norm(), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, ManoeuvreClipping,
    ::testing::Values(
        ClipCase{"RedOverCap", 1, DEFAULT_BUDGET_KMS, Vec3(0.0, 0.02, 0.0), DEFAULT_CAP_KMS, false},
        ClipCase{"RedWithinCap", 1, DEFAULT_BUDGET_KMS, Vec3(0.005, 0.0, 0.0), 0.005, false},
        ClipCase{"RedBelowThreshold", 1, DEFAULT_BUDGET_KMS, Vec3(0.0, 0.0, 5e-13), 0.0, false},
        ClipCase{"RedZeroRequest", 1, DEFAULT_BUDGET_KMS, Vec3::Zero(), 0.0, false},
        ClipCase{"RedSpendsLastFuel", 1, 0.003, Vec3(0.0, -0.01, 0.0), 0.003, true},
        ClipCase{"RedNegativeBudget", 1, -0.1, Vec3(0.0, 0.01, 0.0), 0.0, false},
        // A request with a NaN component has no norm to compare: no manoeuvre, and the
        // record stays finite instead of being poisoned for the rest of the episode.
        ClipCase{"RedNaNRequest", 1, DEFAULT_BUDGET_KMS,
                 Vec3(std::numeric_limits<double>::quiet_NaN(), 0.005, 0.0), 0.0, false},
        ClipCase{"RedInfiniteRequest", 1, DEFAULT_BUDGET_KMS,
                 Vec3(std::numeric_limits<double>::infinity(), 0.0, 0.0), 0.0, false},
        // Norms past ~1.3e154 overflow when squared; the request is still clipped along its direction.
        ClipCase{"RedHugeRequest", 1, DEFAULT_BUDGET_KMS, Vec3(0.0, 1e200, -2e200), DEFAULT_CAP_KMS, false},
        ClipCase{"BlueLargestDouble", 0, DEFAULT_BUDGET_KMS,
                 Vec3(-std::numeric_limits<double>::max(), 0.0, std::numeric_limits<double>::max()),
                 static_cast<double>(0.005f), false},
        ClipCase{"BlueOverCapOblique", 0, DEFAULT_BUDGET_KMS, Vec3(0.02, -0.02, 0.01),
                 static_cast<double>(0.005f), false},
        ClipCase{"BlueSpendsLastFuel", 0, 0.003, Vec3(0.0, 0.0, -0.01), 0.003, false}),
    [](const ::testing::TestParamInfo<ClipCase>& info) { return std::string(info.param.name); });

TEST(VeltraneStep, RedOutOfFuelOnlyBelowThresholdInMagnitude) {
    RYNSettings settings;
    Veltrane env(settings);
    // Columns: red's injected budget (km/s), red alive after one coasting step.
    const std::vector<std::pair<double, bool>> cases{
        {5e-13, false}, {-5e-13, false}, {0.0, false}, {2e-12, true}, {-0.1, true}};
    for (const auto& [budget, alive] : cases) {
        SCOPED_TRACE(::testing::Message() << "budget " << budget);
        env.resetWithStates(bothStates(geoState(), geoState(GEO_RADIUS_KM, 100.0, budget)));
        env.act(kZeroActions);
        EXPECT_EQ(env.satStates()[1].is_alive, alive);
        EXPECT_EQ(env.isTerminal(), !alive);
    }
}

// Column: red's along-track offset from blue (km) at the start; with a 1e-30 s step every
// nonzero position component is carried over unchanged, so the offset is the exact distance
// after the step. Capture (distance 5 km) needs strictly less.
class CaptureBoundary : public ::testing::TestWithParam<double> {};

TEST_P(CaptureBoundary, CapturesOnlyStrictlyInsideTheCaptureDistance) {
    const double offset_km = GetParam();
    RYNSettings settings;
    settings.setFloat("timestep", 1e-30f);
    Veltrane env(settings);
    env.resetWithStates(bothStates(geoState(), geoState(GEO_RADIUS_KM, offset_km)));
    ASSERT_FALSE(env.isTerminal());

    env.act(kZeroActions);
    ASSERT_EQ(separationKm(env), offset_km);
    const bool inside = offset_km < 5.0;
    EXPECT_EQ(env.isCaptured(), inside);
    EXPECT_EQ(!env.satStates()[0].is_alive, inside);
    EXPECT_EQ(env.isTerminal(), inside);
    EXPECT_TRUE(env.satStates()[1].is_alive);  // red is never captured
}

INSTANTIATE_TEST_SUITE_P(Distances, CaptureBoundary, ::testing::Values(4.999, 5.0, 5.001));

TEST(VeltraneStep, TruncationFollowsTheClockOnlyAndStepsMayContinue) {
    RYNSettings settings;
    Veltrane env(settings);
    for (int step = 1; step <= 359; ++step) env.act(kZeroActions);
    EXPECT_EQ(env.getCurrentTime(), 3590.0);
    EXPECT_FALSE(env.isTruncated());
    env.act(kZeroActions);
    EXPECT_EQ(env.getCurrentTime(), 3600.0);
    EXPECT_TRUE(env.isTruncated());

    const Vec3 r_before = env.satStates()[0].r_j2000;
    env.act(kZeroActions);
    EXPECT_EQ(env.getCurrentTime(), 3610.0);
    EXPECT_TRUE(env.isTruncated());
    EXPECT_NE(env.satStates()[0].r_j2000, r_before);
}

TEST(VeltraneStep, EndedEpisodeKeepsSteppingAndDeadSatellitesStillManoeuvre) {
    RYNSettings settings;
    Veltrane env(settings);
    // Blue injected as captured but with budget left; red 1 km away.
    env.resetWithStates(bothStates(geoState(GEO_RADIUS_KM, 0.0, DEFAULT_BUDGET_KMS, false),
                                   geoState(GEO_RADIUS_KM, 1.0)));
    EXPECT_TRUE(env.isTerminal());
    EXPECT_TRUE(env.isCaptured());

    // Both burn every step; blue, though out of the game, still spends its budget.
    for (int step = 0; step < 5; ++step) {
        env.act({Vec3(0.0, 0.001, 0.0), Vec3(0.01, 0.0, 0.0)});
    }
    EXPECT_EQ(env.getCurrentTime(), 50.0);
    EXPECT_NEAR(env.satStates()[0].dv_remain, DEFAULT_BUDGET_KMS - 0.005, 1e-15);
    EXPECT_NEAR(env.satStates()[1].dv_remain, DEFAULT_BUDGET_KMS - 5 * DEFAULT_CAP_KMS, 1e-15);
    EXPECT_FALSE(env.satStates()[0].is_alive);  // cleared flags stay cleared
    EXPECT_TRUE(env.isTerminal());
}

TEST(VeltraneStep, InjectedCloseSatellitesAreCapturedOnlyByTheNextStep) {
    RYNSettings settings;
    Veltrane env(settings);
    env.resetWithStates(bothStates(geoState(), geoState(GEO_RADIUS_KM, 1.0)));
    EXPECT_FALSE(env.isTerminal());
    env.act(kZeroActions);
    EXPECT_TRUE(env.isCaptured());
    EXPECT_TRUE(env.isTerminal());
    EXPECT_FALSE(env.isTruncated());
}

TEST(AppliedBurn, KeptUntilTheNextStepResetOrInjectionAndCarriedBySnapshots) {
    RYNSettings settings;
    Veltrane env(settings);
    EXPECT_EQ(env.appliedDv(), noBurns()) << "a new environment";
    const AgentBurns burns{Vec3(0.0, 0.002, 0.0), Vec3(0.003, 0.0, -0.001)};  // km/s, within the caps
    env.act({burns[0], burns[1]});
    EXPECT_EQ(env.appliedDv(), burns);

    // A snapshot carries the burns, to this environment and to another.
    const StepState saved = env.stepState();
    Veltrane twin(settings);
    twin.restoreStepState(saved);
    EXPECT_EQ(twin.appliedDv(), burns);
    env.act(kZeroActions);
    EXPECT_EQ(env.appliedDv(), noBurns()) << "a coasting step";
    env.restoreStepState(saved);
    EXPECT_EQ(env.appliedDv(), burns);

    env.reset();
    EXPECT_EQ(env.appliedDv(), noBurns()) << "after reset";
    env.act({burns[0], burns[1]});
    env.resetWithStates(SatStateMap{{"blue_sat", geoState()}});  // one record given, the other kept
    EXPECT_EQ(env.appliedDv(), noBurns()) << "after an injection";
}

// Finite states whose step would overflow into NaN are refused and the step is undone, each
// by the check that meets it first. Red sits at 42164 km on the x axis with an empty budget,
// so |r x v| = 42164 * v_z: above the largest double over 42164 (about 4.2637e303 km/s) the
// LVLH axes overflow before any burn; below it the axes are finite and the hyperbolic escape
// overflows inside the propagation. Columns: red's out-of-plane velocity (km/s), part of the
// message that names the refusing check.
struct NonFiniteStepCase {
    double speed;
    const char* message;
};

void PrintTo(const NonFiniteStepCase& c, std::ostream* os) {
    *os << c.speed << " km/s";
}

class NonFiniteStepRefused : public ::testing::TestWithParam<NonFiniteStepCase> {};

TEST_P(NonFiniteStepRefused, ThrowsAndLeavesEverything) {
    const NonFiniteStepCase c = GetParam();
    RYNSettings settings;
    Veltrane env(settings);
    env.resetWithStates(bothStates(geoState(), makeState(Vec3(GEO_RADIUS_KM, 0.0, 0.0),
                                                         Vec3(0.0, 3.0, c.speed), 0.0, true)));
    const auto before = env.satStates();
    try {
        env.act({Vec3(0.0, 0.001, 0.0), Vec3::Zero()});  // blue's burn comes first and is undone
        FAIL() << "the step was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(env.getCurrentTime(), 0.0);
    EXPECT_TRUE(sameRecord(env.satStates()[0], before[0]));
    EXPECT_TRUE(sameRecord(env.satStates()[1], before[1]));
    EXPECT_EQ(env.appliedDv(), noBurns());
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, NonFiniteStepRefused,
    ::testing::Values(NonFiniteStepCase{4.27e303, "the LVLH frame of red_sat is not finite"},
                      NonFiniteStepCase{1.0e305, "the LVLH frame of red_sat is not finite"},
                      NonFiniteStepCase{4.26e303, "rv_from_r0v0: propagation over 10 s gave a non-finite state"},
                      NonFiniteStepCase{1e200, "rv_from_r0v0: propagation over 10 s gave a non-finite state"},
                      NonFiniteStepCase{1e160, "rv_from_r0v0: propagation over 10 s gave a non-finite state"}));

}  // namespace
}  // namespace ryn::test
