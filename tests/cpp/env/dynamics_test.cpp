// The coast's force model as an option of the environment: two-body by default and then
// bit-identical to the Kepler propagator, J2 bit-identical to its integrator, kept across
// episodes, and named for callers that carry it as text.
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "astro/j2.h"
#include "astro/propagation.h"
#include "env_test_support.h"

namespace ryn::test {
namespace {

const std::vector<Vec3> kZeroActions{Vec3::Zero(), Vec3::Zero()};

using Propagator = void (*)(const Vec3&, const Vec3&, double, Vec3&, Vec3&);

// Columns: name, the models set on the environment in turn (the last one holds), the function
// its coast must equal bit for bit.
struct CoastCase {
    const char* name;
    std::vector<Dynamics> settings;
    Propagator propagate;
};

void PrintTo(const CoastCase& c, std::ostream* os) { *os << c.name; }

class CoastModel : public ::testing::TestWithParam<CoastCase> {};

// Inclined LEO records (J2 moves them by metres in a step), ten coasting steps.
TEST_P(CoastModel, StepsEqualTheChosenPropagatorBitForBit) {
    const CoastCase& c = GetParam();
    RYNSettings settings;
    Veltrane env(settings);
    for (Dynamics d : c.settings) env.setDynamics(d);
    env.resetWithStates(bothStates(stateFromElements(6778.0, 0.001, 51.6 * PI / 180.0, 0.3, 0.2, 0.1),
                                   stateFromElements(6780.0, 0.002, 51.6 * PI / 180.0, 0.3, 0.2, 0.1005)));
    for (int step = 0; step < 10; ++step) {
        const auto start = env.satStates();
        env.act(kZeroActions);
        for (std::size_t k = 0; k < 2; ++k) {
            Vec3 r, v;
            c.propagate(start[k].r_j2000, start[k].v_j2000, env.timeStep(), r, v);
            ASSERT_EQ(env.satStates()[k].r_j2000, r) << "step " << step << ", agent " << k;
            ASSERT_EQ(env.satStates()[k].v_j2000, v) << "step " << step << ", agent " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, CoastModel,
    ::testing::Values(CoastCase{"default", {}, &rv_from_r0v0},
                      CoastCase{"two_body", {Dynamics::TwoBody}, &rv_from_r0v0},
                      CoastCase{"j2", {Dynamics::J2}, &rv_from_r0v0_j2},
                      CoastCase{"j2_then_two_body", {Dynamics::J2, Dynamics::TwoBody}, &rv_from_r0v0}));

TEST(CoastModel, DefaultIsTwoBodyAndJ2MovesTheRecords) {
    RYNSettings settings;
    Veltrane two_body(settings), j2(settings);
    EXPECT_EQ(two_body.dynamics(), Dynamics::TwoBody);
    j2.setDynamics(Dynamics::J2);
    const SatStateMap states = bothStates(stateFromElements(6778.0, 0.001, 0.9, 0.3, 0.2, 0.1),
                                          stateFromElements(6780.0, 0.002, 0.9, 0.3, 0.2, 0.1005));
    two_body.resetWithStates(states);
    j2.resetWithStates(states);
    two_body.act(kZeroActions);
    j2.act(kZeroActions);
    // J2 is about 1e-3 of gravity in LEO: over 10 s the positions part by (1/2) 1e-5 km/s^2 100 s^2.
    const double apart = (two_body.satStates()[0].r_j2000 - j2.satStates()[0].r_j2000).norm();  // km
    EXPECT_GT(apart, 1e-4);
    EXPECT_LT(apart, 1e-3);
}

TEST(CoastModel, KeptByResetsInjectionsAndStepStateRestores) {
    RYNSettings settings;
    Veltrane env(settings);
    env.setDynamics(Dynamics::J2);
    const StepState saved = env.stepState();
    env.act(kZeroActions);
    env.reset();
    EXPECT_EQ(env.dynamics(), Dynamics::J2) << "after reset";
    env.resetWithStates(bothStates(geoState(), geoState(GEO_RADIUS_KM - 10.0, 100.0)));
    EXPECT_EQ(env.dynamics(), Dynamics::J2) << "after an injection";
    env.restoreStepState(saved);
    EXPECT_EQ(env.dynamics(), Dynamics::J2) << "after a restore";
}

// A J2 coast that overflows from finite records is refused like a two-body one: the error
// names the integrator and the step is undone. Red at 1e-150 km from the centre is a finite,
// nonzero record whose field overflows.
TEST(CoastModel, J2OverflowIsRefusedAndTheStepUndone) {
    RYNSettings settings;
    Veltrane env(settings);
    env.setDynamics(Dynamics::J2);
    env.resetWithStates(bothStates(geoState(), makeState(Vec3(1e-150, 0.0, 0.0), Vec3(0.0, 3.0, 0.0))));
    const auto before = env.satStates();
    try {
        env.act({Vec3(0.0, 0.001, 0.0), Vec3::Zero()});  // blue's burn and coast come first and are undone
        FAIL() << "the step was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("rv_from_r0v0_j2: propagation over 10 s gave a non-finite state"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(env.getCurrentTime(), 0.0);
    EXPECT_TRUE(sameRecord(env.satStates()[0], before[0]));
    EXPECT_TRUE(sameRecord(env.satStates()[1], before[1]));
}

TEST(DynamicsNames, RoundTripAndUnknownNamesAreRefused) {
    for (Dynamics d : {Dynamics::TwoBody, Dynamics::J2}) {
        EXPECT_EQ(dynamicsFromName(dynamicsName(d)), d);
    }
    EXPECT_EQ(dynamicsName(Dynamics::TwoBody), "two_body");
    EXPECT_EQ(dynamicsName(Dynamics::J2), "j2");
    for (const char* bad : {"", "J2", "twobody", "j2 "}) {
        EXPECT_THROW(dynamicsFromName(bad), std::invalid_argument) << '"' << bad << '"';
    }
}

}  // namespace
}  // namespace ryn::test
