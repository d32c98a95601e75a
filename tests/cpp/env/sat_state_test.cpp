// Satellite records: text form, snapshot and injection.
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env_test_support.h"

namespace ryn::test {
namespace {

// Columns: record, exact text.
struct PrintCase {
    SatState state;
    std::string text;
};

class SatStatePrint : public ::testing::TestWithParam<PrintCase> {};

// The comparison covers the whole string, so the spaces between fields and the closing newline
// belong to the format as much as the digits do.
TEST_P(SatStatePrint, WritesTheTwoLineFormat) {
    std::ostringstream os;
    os << GetParam().state;
    EXPECT_EQ(os.str(), GetParam().text);
}

// Numbers are padded to the widest one in their vector. In the second record 42164.0000 takes 10
// characters, so -5.5000 gets three extra spaces and 0.2500 four, while the velocity, whose values
// are equally wide, gets none. The budget 0.2f is not exactly 0.2 once widened to double, and four
// decimals hide that.
INSTANTIATE_TEST_SUITE_P(
    Records, SatStatePrint,
    ::testing::Values(
        PrintCase{SatState{},
                  "[SatState]\n    R: [0.0000 0.0000 0.0000]    V: [0.0000 0.0000 0.0000]"
                  "    dv_remain: 0.0000    Status: Dead\n"},
        PrintCase{makeState(Vec3(42164.0, -5.5, 0.25), Vec3(0.0, 3.0747, 0.0),
                            static_cast<double>(0.2f), true),
                  "[SatState]\n    R: [42164.0000    -5.5000     0.2500]"
                  "    V: [0.0000 3.0747 0.0000]    dv_remain: 0.2000    Status: Alive\n"}));

// The stream starts in scientific form with two digits, which the record's own fixed four-digit
// form must not replace. 1234.5 printed right after the record therefore reads 1.23e+03; with
// leaked settings it would read 1234.5000. Writing it in the same expression also needs the
// operator to return the stream.
TEST(SatStatePrintFormat, RestoresTheStreamFormatAndChains) {
    std::ostringstream os;
    os << std::scientific;
    os.precision(2);
    os << geoState() << 1234.5;
    const std::string text = os.str();
    EXPECT_NE(text.find("Status: Alive\n1.23e+03"), std::string::npos) << text;
    EXPECT_TRUE(os.flags() & std::ios_base::scientific);
    EXPECT_FALSE(os.flags() & std::ios_base::fixed);
}

TEST(SatStateSnapshot, HoldsBothNamedRecordsByValue) {
    RYNSettings settings;
    Veltrane env(settings);
    SatStateMap snap = env.getSatStates();
    ASSERT_EQ(snap.size(), 2u);
    ASSERT_EQ(snap.count("blue_sat"), 1u);
    ASSERT_EQ(snap.count("red_sat"), 1u);
    EXPECT_TRUE(sameRecord(snap.at("blue_sat"), env.satStates()[0]));
    EXPECT_TRUE(sameRecord(snap.at("red_sat"), env.satStates()[1]));

    // Neither side follows the other afterwards.
    snap.at("blue_sat").dv_remain = -1.0;
    EXPECT_EQ(env.satStates()[0].dv_remain, DEFAULT_BUDGET_KMS);
    // A step without burns still moves both satellites along their orbits. The last check needs
    // that movement: a snapshot that followed the environment would show the new position of red.
    env.act({Vec3::Zero(), Vec3::Zero()});
    EXPECT_EQ(snap.at("red_sat").dv_remain, DEFAULT_BUDGET_KMS);
    EXPECT_NE(snap.at("red_sat").r_j2000, env.satStates()[1].r_j2000);
}

// Columns: name, map to inject, whether blue and red are replaced by the injected records.
struct InjectCase {
    const char* name;
    SatStateMap states;
    bool replaces_blue;
    bool replaces_red;
};

const SatState kInjectedBlue = geoState(GEO_RADIUS_KM, 0.0, 0.05, true);
const SatState kInjectedRed = geoState(GEO_RADIUS_KM, 30.0, -0.5, false);

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const InjectCase& c, std::ostream* os) { *os << c.name; }

class SatStateInjection : public ::testing::TestWithParam<InjectCase> {};

// The step before the injection takes the clock and the orbits away from their starting values, so
// a clock of 0 and an untouched record can be told from a fresh environment. A satellite the map
// does not name keeps its stepped record, and the clock returns to 0 even for an empty map.
TEST_P(SatStateInjection, ReplacesNamedRecordsOnlyAndDrawsNothing) {
    const InjectCase& c = GetParam();
    RYNSettings settings;
    Veltrane env(settings);
    Veltrane reference(settings);  // same stream, never injected
    env.act({Vec3::Zero(), Vec3::Zero()});
    // Plain auto makes a copy, so these records stay as they were when the injection overwrites
    // the environment's own.
    const auto before = env.satStates();

    env.resetWithStates(c.states);
    EXPECT_EQ(env.getCurrentTime(), 0.0);
    EXPECT_TRUE(sameRecord(env.satStates()[0], c.replaces_blue ? kInjectedBlue : before[0]));
    EXPECT_TRUE(sameRecord(env.satStates()[1], c.replaces_red ? kInjectedRed : before[1]));
    EXPECT_EQ(env.isTerminal(), c.replaces_red);  // the injected red is not alive

    // No random numbers were drawn: the next reset matches an environment's first reset.
    env.reset();
    reference.reset();
    EXPECT_TRUE(sameRecord(env.satStates()[0], reference.satStates()[0]));
    EXPECT_TRUE(sameRecord(env.satStates()[1], reference.satStates()[1]));
}

INSTANTIATE_TEST_SUITE_P(
    Maps, SatStateInjection,
    ::testing::Values(InjectCase{"Empty", {}, false, false},
                      InjectCase{"RedOnly", {{"red_sat", kInjectedRed}}, false, true},
                      InjectCase{"Both", bothStates(kInjectedBlue, kInjectedRed), true, true}),
    [](const ::testing::TestParamInfo<InjectCase>& info) { return std::string(info.param.name); });

// Columns: name, map to inject, start of the refusal message. A refused injection changes
// nothing: not the records, not the clock, not the random sequence.
struct RefusedInjectCase {
    const char* name;
    SatStateMap states;
    std::string message;
};

void PrintTo(const RefusedInjectCase& c, std::ostream* os) { *os << c.name; }

// Changes the position alone, so the rest of the record stays valid and a refusal can come from
// nothing but the position.
SatState withPosition(const SatState& s, const Vec3& r) {
    SatState out = s;
    out.r_j2000 = r;
    return out;
}

class SatStateInjectionRefused : public ::testing::TestWithParam<RefusedInjectCase> {};

// Both environments take the same burn first, so the reference shows what the refused one must
// still hold. The exception is caught by hand because its text matters too: rfind with start 0
// returning 0 means the message begins with the expected words. FAIL leaves the test at once if
// nothing is thrown.
TEST_P(SatStateInjectionRefused, ChangesNothing) {
    const RefusedInjectCase& c = GetParam();
    RYNSettings settings;
    Veltrane env(settings);
    Veltrane reference(settings);
    env.act({Vec3::Zero(), Vec3(0.0, 0.001, 0.0)});
    reference.act({Vec3::Zero(), Vec3(0.0, 0.001, 0.0)});

    try {
        env.resetWithStates(c.states);
        FAIL() << "injection accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
    EXPECT_EQ(env.getCurrentTime(), reference.getCurrentTime());
    EXPECT_TRUE(sameRecord(env.satStates()[0], reference.satStates()[0]));
    EXPECT_TRUE(sameRecord(env.satStates()[1], reference.satStates()[1]));
    env.reset();
    reference.reset();
    EXPECT_TRUE(sameRecord(env.satStates()[1], reference.satStates()[1]));
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Maps, SatStateInjectionRefused,
    ::testing::Values(
        RefusedInjectCase{"MisspelledName",
                          {{"Red_sat", kInjectedRed}, {"blue_sat", kInjectedBlue}},
                          "resetWithStates: unknown satellite 'Red_sat'"},
        RefusedInjectCase{"ZeroPosition", {{"red_sat", withPosition(kInjectedRed, Vec3::Zero())}},
                          "resetWithStates: the position of red_sat is zero"},
        RefusedInjectCase{"NaNPosition",
                          {{"blue_sat", withPosition(kInjectedBlue, Vec3(kNaN, 0.0, 0.0))}},
                          "resetWithStates: the state of blue_sat is not finite"},
        RefusedInjectCase{"InfiniteVelocity",
                          {{"red_sat", makeState(Vec3(GEO_RADIUS_KM, 0.0, 0.0), Vec3(0.0, kInf, 0.0), 0.1, true)}},
                          "resetWithStates: the state of red_sat is not finite"},
        RefusedInjectCase{"NaNBudget",
                          {{"red_sat", makeState(Vec3(GEO_RADIUS_KM, 0.0, 0.0), Vec3(0.0, 3.0, 0.0), kNaN, true)}},
                          "resetWithStates: the state of red_sat is not finite"},
        // A valid blue record does not get in before the bad red one is found.
        RefusedInjectCase{"GoodBlueBadRed",
                          {{"blue_sat", kInjectedBlue}, {"red_sat", withPosition(kInjectedRed, Vec3::Zero())}},
                          "resetWithStates: the position of red_sat is zero"}),
    [](const ::testing::TestParamInfo<RefusedInjectCase>& info) { return std::string(info.param.name); });

// The snapshot is taken after the first action, so both runs replay from index 1. The injection
// puts the clock back to 0, which means the second run takes the same steps at earlier times than
// the first. Equal final records therefore show that a step depends on the records and the
// actions, not on the clock.
TEST(SatStateInjectionReplay, SnapshotReplayReproducesTheSteps) {
    RYNSettings settings;
    Veltrane env(settings);
    const std::vector<std::vector<Vec3>> actions{{Vec3(0.0, 0.002, 0.0), Vec3(0.001, 0.0, 0.003)},
                                                 {Vec3(0.0, 0.0, 0.0), Vec3(0.0, -0.02, 0.0)},
                                                 {Vec3(-0.004, 0.0, 0.0), Vec3(0.0, 0.0, 0.0)}};
    env.act(actions[0]);
    const SatStateMap snap = env.getSatStates();
    for (std::size_t k = 1; k < actions.size(); ++k) env.act(actions[k]);
    const auto first_run = env.satStates();

    env.resetWithStates(snap);
    EXPECT_EQ(env.getCurrentTime(), 0.0);
    EXPECT_TRUE(sameRecord(env.satStates()[0], snap.at("blue_sat")));
    for (std::size_t k = 1; k < actions.size(); ++k) env.act(actions[k]);
    EXPECT_TRUE(sameRecord(env.satStates()[0], first_run[0]));
    EXPECT_TRUE(sameRecord(env.satStates()[1], first_run[1]));
}

}  // namespace
}  // namespace ryn::test
