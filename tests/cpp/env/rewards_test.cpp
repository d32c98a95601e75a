// Rewards: the per-step reward vector, its terms and the orbital-element phasing reward.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env_test_support.h"

namespace ryn::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Columns: separation (km), red's budget (km/s), red's along-track request (km/s), expected
// red reward less its distance term (the capture bonus, the fuel charge of the burn the step
// applied and the time term). Defaults: weight 1, cd 5 km, capture bonus 10, fuel weight -0.05,
// red cap 0.01 km/s, time weight -0.01. The step lasts 1 ms, so the satellites hardly move.
struct RewardCase {
    double separation_km;
    double red_budget;
    double red_request;
    double expected_red_less_distance;
};

class StepReward : public ::testing::TestWithParam<RewardCase> {};

TEST_P(StepReward, OnlyRedIsRewarded) {
    const RewardCase& c = GetParam();
    RYNSettings settings;
    settings.setFloat("timestep", 0.001f);
    Veltrane env(settings);
    env.resetWithStates(bothStates(geoState(), geoState(GEO_RADIUS_KM, c.separation_km, c.red_budget)));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Vec3> actions{Vec3(nan, nan, nan), Vec3(0.0, c.red_request, 0.0)};
    env.act(actions);
    std::vector<double> rewards(5, 42.0);  // stale entries are discarded
    env.getRewards(actions, rewards);
    ASSERT_EQ(rewards.size(), 2u);
    EXPECT_EQ(rewards[0], 0.0);
    ASSERT_NEAR(separationKm(env), c.separation_km, 1e-4);
    const double distance_term = -(separationKm(env) - 5.0) / 5.0;
    EXPECT_NEAR(rewards[1], distance_term + c.expected_red_less_distance, 1e-8);
}

INSTANTIATE_TEST_SUITE_P(Cases, StepReward,
                         ::testing::Values(RewardCase{15.0, DEFAULT_BUDGET_KMS, 0.02, -0.0105},
                                           RewardCase{3.0, DEFAULT_BUDGET_KMS, 0.02, 9.9895},
                                           RewardCase{5.5, DEFAULT_BUDGET_KMS, 0.02, -0.0105},
                                           RewardCase{15.0, 0.003, 0.02, -0.01015},
                                           RewardCase{15.0, DEFAULT_BUDGET_KMS, 0.0, -0.01},
                                           // A non-finite request fires nothing and costs nothing.
                                           RewardCase{15.0, DEFAULT_BUDGET_KMS, kNaN, -0.01},
                                           RewardCase{15.0, DEFAULT_BUDGET_KMS, kInf, -0.01},
                                           RewardCase{15.0, DEFAULT_BUDGET_KMS, -kInf, -0.01}));

// getFuelReward prices a request against the budget left now. Columns: red's request (km/s,
// LVLH), red's budget (km/s), expected fuel term: the reward weight -0.05 times the request
// limited by the 0.01 km/s cap and the budget (nothing for a request with a non-finite component).
struct FuelCase {
    const char* name;
    Vec3 request;
    double budget;
    double expected_spent;
};

void PrintTo(const FuelCase& c, std::ostream* os) { *os << c.name; }

class FuelCharge : public ::testing::TestWithParam<FuelCase> {};

TEST_P(FuelCharge, PricesTheRequestAgainstTheBudgetLeft) {
    const FuelCase& c = GetParam();
    RYNSettings settings;
    Veltrane env(settings);
    env.resetWithStates(bothStates(geoState(), geoState(GEO_RADIUS_KM, 15.0, c.budget)));
    const double fuel = env.getFuelReward(1, c.request);
    EXPECT_TRUE(std::isfinite(fuel));
    EXPECT_EQ(fuel, static_cast<double>(-0.05f) * c.expected_spent);

    // A step with the request fires what was priced, and its reward stays finite.
    env.act({Vec3::Zero(), c.request});
    EXPECT_NEAR(env.appliedFuelReward(), fuel, 1e-18);
    std::vector<double> rewards;
    env.getRewards({Vec3::Zero(), c.request}, rewards);
    EXPECT_TRUE(std::isfinite(rewards[1]));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FuelCharge,
    ::testing::Values(FuelCase{"Ordinary", Vec3(0.0, 0.004, 0.0), DEFAULT_BUDGET_KMS, 0.004},
                      FuelCase{"AboveTheCap", Vec3(0.0, 0.03, 0.04), DEFAULT_BUDGET_KMS, DEFAULT_CAP_KMS},
                      FuelCase{"AboveTheBudget", Vec3(0.0, 0.009, 0.0), 0.002, 0.002},
                      FuelCase{"NormOverflows", Vec3(1e300, -1e300, 0.0), DEFAULT_BUDGET_KMS, DEFAULT_CAP_KMS},
                      FuelCase{"AllNaN", Vec3(kNaN, kNaN, kNaN), DEFAULT_BUDGET_KMS, 0.0},
                      FuelCase{"OneNaN", Vec3(0.005, kNaN, 0.0), DEFAULT_BUDGET_KMS, 0.0},
                      FuelCase{"PlusInf", Vec3(kInf, 0.0, 0.0), DEFAULT_BUDGET_KMS, 0.0},
                      FuelCase{"MinusInfBesideFinite", Vec3(0.001, 0.0, -kInf), DEFAULT_BUDGET_KMS, 0.0},
                      FuelCase{"InfAndNaN", Vec3(kInf, kNaN, -kInf), DEFAULT_BUDGET_KMS, 0.0}),
    [](const ::testing::TestParamInfo<FuelCase>& info) { return std::string(info.param.name); });

// The step's reward charges the burn the step applied, also when it was red's last: before, it
// was priced against the budget left after the burn, so a last burn cost less or nothing.
// Columns: name, red's budget before the step (km/s), red's along-track request (km/s), delta-v
// charged (km/s), what getFuelReward gives for the same request after the step (km/s priced).
struct LastBurnCase {
    const char* name;
    double budget;
    double request;
    double charged;
    double priced_after;
};

void PrintTo(const LastBurnCase& c, std::ostream* os) { *os << c.name; }

class StepFuelCharge : public ::testing::TestWithParam<LastBurnCase> {};

TEST_P(StepFuelCharge, ChargesTheBurnTheStepApplied) {
    const LastBurnCase& c = GetParam();
    RYNSettings settings;
    settings.setFloat("timestep", 0.001f);
    Veltrane env(settings);
    env.resetWithStates(bothStates(geoState(), geoState(GEO_RADIUS_KM, 15.0, c.budget)));
    const std::vector<Vec3> actions{Vec3::Zero(), Vec3(0.0, c.request, 0.0)};
    env.act(actions);
    ASSERT_NEAR(env.appliedDv()[1].norm(), c.charged, 1e-17);

    const double weight = static_cast<double>(-0.05f);
    std::vector<double> rewards;
    env.getRewards(actions, rewards);
    const double fuel_term = rewards[1] - (env.getDistanceRewardNew(1) + env.getCaptureReward(1) +
                                           env.getTimeReward());
    EXPECT_NEAR(fuel_term, weight * c.charged, 1e-14);
    EXPECT_NEAR(env.appliedFuelReward(), weight * c.charged, 1e-18);
    EXPECT_NEAR(env.getFuelReward(1, actions[1]), weight * c.priced_after, 1e-15) << "the request's price now";
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, StepFuelCharge,
    ::testing::Values(
        LastBurnCase{"BudgetCoversTheBurn", DEFAULT_BUDGET_KMS, 0.004, 0.004, 0.004},
        LastBurnCase{"BudgetCoversTheCap", DEFAULT_BUDGET_KMS, 0.02, DEFAULT_CAP_KMS, DEFAULT_CAP_KMS},
        // 0.015 km/s left, a full burn: charged -5e-4 (it was -2.5e-4).
        LastBurnCase{"LastFullBurn", 0.015, 0.010, DEFAULT_CAP_KMS, 0.015 - DEFAULT_CAP_KMS},
        // Exactly one full burn left: charged -5e-4 (it was 0).
        LastBurnCase{"BudgetIsOneBurn", DEFAULT_CAP_KMS, 0.010, DEFAULT_CAP_KMS, 0.0},
        // Less left than the request: the rest of the budget is fired and charged.
        LastBurnCase{"LessLeftThanTheRequest", 0.003, 0.009, 0.003, 0.0},
        LastBurnCase{"NoRequest", 0.003, 0.0, 0.0, 0.0}),
    [](const ::testing::TestParamInfo<LastBurnCase>& info) { return std::string(info.param.name); });

TEST(StepRewardArguments, FewerThanTwoActionsAreRefused) {
    RYNSettings settings;
    const Veltrane env(settings);
    std::vector<double> rewards;
    for (const std::size_t count : {0u, 1u}) {
        try {
            env.getRewards(std::vector<Vec3>(count, Vec3::Zero()), rewards);
            FAIL() << count << " actions accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "agents_actions.size() != num_agents");
        }
    }
}

TEST(RewardTerms, BlueIndexComparesBlueWithItselfAndUsesRedsCap) {
    RYNSettings settings;
    settings.setFloat("dv_max_per_step_blue", 0.04f);
    Veltrane env(settings);
    env.resetWithStates(bothStates(geoState(), geoState(GEO_RADIUS_KM, 15.0)));

    EXPECT_EQ(env.getFormationReward(), 0.0);
    EXPECT_EQ(env.getTimeReward(), static_cast<double>(-0.01f));
    EXPECT_EQ(env.getDistanceRewardNew(0), 1.0);  // d_0 = 0: -(0 - 5) / 5
    EXPECT_EQ(env.getCaptureReward(0), 10.0);
    EXPECT_EQ(env.getFuelReward(0, Vec3(0.03, 0.0, 0.0)),
              static_cast<double>(-0.05f) * DEFAULT_CAP_KMS);
    EXPECT_EQ(env.getFuelReward(1, Vec3::Zero()), 0.0);
    EXPECT_NEAR(env.getDistanceReward(0), 1.0 + static_cast<double>(0.1f), 1e-12);
}

TEST(RewardTerms, AgentIndexOutsideTheRosterIsRefused) {
    RYNSettings settings;
    const Veltrane env(settings);
    // Column: agent index.
    for (const int i : {-1, 2}) {
        SCOPED_TRACE(i);
        EXPECT_THROW(env.getDistanceRewardNew(i), std::out_of_range);
        EXPECT_THROW(env.getCaptureReward(i), std::out_of_range);
        EXPECT_THROW(env.getFuelReward(i, Vec3::Zero()), std::out_of_range);
        EXPECT_THROW(env.getDistanceReward(i), std::out_of_range);
    }
}

// Columns: rho = distance / capture distance, reward_dist_min, expected phasing reward for two
// satellites on one circular orbit (only the distance credit remains, weight 1).
struct NearCase {
    double rho;
    float dist_min;
    double expected;
};

class PhasingNear : public ::testing::TestWithParam<NearCase> {};

TEST_P(PhasingNear, MatchedOrbitsEarnTheDistanceCredit) {
    const NearCase& c = GetParam();
    RYNSettings settings;
    settings.setFloat("reward_dist_min", c.dist_min);
    Veltrane env(settings);
    const double nu0 = 0.7;
    const double dnu = 2.0 * std::asin(c.rho * 5.0 / (2.0 * GEO_RADIUS_KM));  // chord = rho * cd
    env.resetWithStates(bothStates(stateFromElements(GEO_RADIUS_KM, 0.0, 0.0, 0.0, 0.0, nu0),
                                   stateFromElements(GEO_RADIUS_KM, 0.0, 0.0, 0.0, 0.0, nu0 + dnu)));
    ASSERT_NEAR(separationKm(env), c.rho * 5.0, 1e-9);
    EXPECT_NEAR(env.getDistanceReward(1), c.expected, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Distances, PhasingNear,
                         ::testing::Values(NearCase{0.5, -1.0f, 1.0 + 0.1 * 0.5},
                                           NearCase{1.5, -1.0f, 0.5},
                                           NearCase{2.5, -1.0f, -0.5},
                                           NearCase{4.0, -1.0f, -1.0},
                                           NearCase{4.0, -3.0f, -2.0}));

// Columns: blue's true anomaly, red's true anomaly (rad), red's relative semi-major-axis
// difference, expected far term. reward_alpha_scale 1000 makes the far term the whole reward.
struct FarCase {
    const char* name;
    double nu_blue;
    double nu_red;
    double dsma;
    double expected;
};

void PrintTo(const FarCase& c, std::ostream* os) { *os << c.name; }

class PhasingFar : public ::testing::TestWithParam<FarCase> {};

TEST_P(PhasingFar, PhaseIsWrappedBeforeTheDriftTest) {
    const FarCase& c = GetParam();
    RYNSettings settings;
    settings.setFloat("reward_alpha_scale", 1000.0f);
    Veltrane env(settings);
    env.resetWithStates(bothStates(
        stateFromElements(GEO_RADIUS_KM, 0.0, 0.0, 0.0, 0.0, c.nu_blue),
        stateFromElements(GEO_RADIUS_KM * (1.0 + c.dsma), 0.0, 0.0, 0.0, 0.0, c.nu_red)));
    EXPECT_NEAR(env.getDistanceReward(1), c.expected, 1e-9);
}

// -5.9 rad wraps to 2 pi - 5.9 = 0.38318530717958623 rad.
constexpr double kWrapped = 2.0 * PI - 5.9;

INSTANTIATE_TEST_SUITE_P(
    Phases, PhasingFar,
    ::testing::Values(
        // Ahead after wrapping, on the larger orbit: drift credit 5 * 0.01 plus the angle credit.
        FarCase{"WrappedAheadClosing", 6.0, 0.1, 0.01, 0.05 + 0.5 * (PI - kWrapped) / PI},
        // +5.9 wraps to -0.383: behind on the larger orbit, the gap opens.
        FarCase{"WrappedBehindOpening", 0.1, 6.0, 0.01, -1.0 - 0.01 * 10.0},
        FarCase{"AheadOnSmallerOrbit", 1.0, 1.2, -0.01, -1.0 - 0.01 * 10.0},
        FarCase{"BehindOnSmallerOrbit", 1.2, 1.0, -0.01, 0.05 + 0.5 * (PI - 0.2) / PI},
        FarCase{"DriftCreditCapped", 1.0, 1.3, 0.5, 2.0 + 0.5 * (PI - 0.3) / PI}),
    [](const ::testing::TestParamInfo<FarCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ryn::test

namespace ryn::test {
namespace {

// The formation, timeout and fuel-out weights are read and validated but enter no reward:
// changing them within their valid ranges must leave every reward bit-identical.
TEST(UnusedRewardWeights, ChangeNoReward) {
    RYNSettings defaults;
    RYNSettings changed;
    changed.setFloat("reward_formation_weight", 3.5f);
    changed.setFloat("reward_timeout_weight", -7.0f);
    changed.setFloat("reward_fuelout_weight", -4.25f);
    Veltrane a(defaults);
    Veltrane b(changed);
    const std::vector<Vec3> actions{Vec3(0.0, 0.001, 0.0), Vec3(0.002, 0.02, 0.0)};
    // Columns: separation (km) between two co-orbiting satellites, red's semi-major-axis offset.
    for (const auto& [separation_km, da_km] : {std::pair{3.0, 0.0}, {12.0, 4.0}, {40.0, -15.0}}) {
        SCOPED_TRACE(::testing::Message() << separation_km << " km apart");
        const SatStateMap states = bothStates(
            stateFromElements(GEO_RADIUS_KM, 0.0, 0.1, 0.2, 0.0, 1.0),
            stateFromElements(GEO_RADIUS_KM + da_km, 0.0, 0.1, 0.2, 0.0,
                              1.0 + separation_km / GEO_RADIUS_KM));
        a.resetWithStates(states);
        b.resetWithStates(states);
        std::vector<double> ra;
        std::vector<double> rb;
        a.getRewards(actions, ra);
        b.getRewards(actions, rb);
        EXPECT_EQ(ra, rb);
        EXPECT_EQ(a.getFormationReward(), 0.0);
        EXPECT_EQ(b.getFormationReward(), 0.0);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(a.getDistanceReward(i), b.getDistanceReward(i));
        }
    }
}

}  // namespace
}  // namespace ryn::test
