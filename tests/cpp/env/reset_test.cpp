// Construction and episode reset: settings copies, seeding and the random placement.
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "env_test_support.h"

namespace ryn::test {
namespace {

/// Independent model of the placement: the raw MT19937 stream turned into the three kinds of
/// draws by their defining formulas, then the element-to-state conversion.
class ReferencePlacement {
public:
    explicit ReferencePlacement(std::uint32_t seed) : gen(seed) {}

    struct Episode {
        SatState blue;
        SatState red;
        int side;
    };

    /// One reset with the default settings (S = 42164 km, circular equatorial, sma offsets
    /// within +-10 km, separation in [5 + 1, 5 + 20] km).
    Episode next() {
        const double a0 = GEO_RADIUS_KM + uniform(-10.0, 10.0);
        const double nu0 = uniform(0.0, TWO_PI);
        const int side = static_cast<int>(output() & 1u);
        const double s = uniform(5.0 + 1.0, 5.0 + 20.0);
        const double a1 = GEO_RADIUS_KM + uniform(-10.0, 10.0);
        const double nu1 = side == 1 ? nu0 + s / a1 : nu0 - s / a1;
        Episode ep{stateFromElements(a0, 0.0, 0.0, 0.0, 0.0, nu0, DEFAULT_BUDGET_KMS),
                   stateFromElements(a1, 0.0, 0.0, 0.0, 0.0, nu1, DEFAULT_BUDGET_KMS), side};
        return ep;
    }

private:
    std::uint32_t output() { return static_cast<std::uint32_t>(gen()); }
    double uniform(double a, double b) {
        const std::uint32_t x1 = output();
        const std::uint32_t x2 = output();
        const double u = (static_cast<double>(x1) + static_cast<double>(x2) * 4294967296.0) /
                         18446744073709551616.0;
        return a + (b - a) * u;
    }

    std::mt19937 gen;
};

TEST(VeltraneConstruction, DefaultsAreCopiedWidenedAndFirstEpisodeIsRunning) {
    RYNSettings settings;
    const Veltrane env(settings);

    ASSERT_EQ(env.agentNames().size(), 2u);
    EXPECT_EQ(env.agentNames()[0], "blue_sat");
    EXPECT_EQ(env.agentNames()[1], "red_sat");
    ASSERT_EQ(env.satStates().size(), 2u);
    for (const SatState& s : env.satStates()) {
        EXPECT_TRUE(s.is_alive);
        EXPECT_EQ(s.dv_remain, 0.20000000298023224);  // the float 0.2 widened, not 0.2
    }
    EXPECT_EQ(env.getCurrentTime(), 0.0);
    EXPECT_EQ(env.timeStep(), 10.0);
    EXPECT_EQ(env.terminalTime(), 3600.0);
    EXPECT_EQ(env.captureDistance(), 5.0);
    EXPECT_EQ(env.dvMaxPerStep(1), DEFAULT_CAP_KMS);
    EXPECT_EQ(env.dvInit(0), DEFAULT_BUDGET_KMS);
    EXPECT_THROW(env.dvMaxPerStep(2), std::out_of_range);
    EXPECT_FALSE(env.isTerminal());
    EXPECT_FALSE(env.isTruncated());
    EXPECT_FALSE(env.isCaptured());
}

TEST(VeltraneConstruction, RefusedSettingsCreateNoEnvironment) {
    RYNSettings settings;
    settings.setFloat("timestep", 0.0f);
    try {
        Veltrane env(settings);
        FAIL() << "construction with timestep 0 succeeded";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "RYNSettings: timestep must be > 0");
    }
}

TEST(VeltraneConstruction, LaterSettingsChangesDoNotReachCopiedMembers) {
    RYNSettings settings;
    Veltrane env(settings);
    settings.setFloat("timestep", 5.0f);
    settings.setFloat("capture_distance", 50.0f);

    env.act({Vec3::Zero(), Vec3::Zero()});
    EXPECT_EQ(env.getCurrentTime(), 10.0);
    EXPECT_EQ(env.captureDistance(), 5.0);
    EXPECT_FALSE(env.isCaptured());  // a default start is 6 to about 32 km apart
}

// Column: random_seed. Each environment's initial records and the next resets must equal the
// reference placement drawn from a raw MT19937 seeded with the 32-bit pattern of the seed.
class SeededPlacement : public ::testing::TestWithParam<int> {};

TEST_P(SeededPlacement, MatchesRawEngineStreamBitForBit) {
    const int seed = GetParam();
    RYNSettings settings;
    settings.setInt("random_seed", seed);
    Veltrane env(settings);
    ASSERT_EQ(env.randomSeed(), seed);

    ReferencePlacement reference(static_cast<std::uint32_t>(seed));
    bool seen_side[2] = {false, false};
    for (int episode = 0; episode < 8; ++episode) {
        SCOPED_TRACE("episode " + std::to_string(episode));
        if (episode > 0) env.reset();  // continues the sequence: the next nine outputs
        const auto expected = reference.next();
        EXPECT_TRUE(sameRecord(env.satStates()[0], expected.blue));
        EXPECT_TRUE(sameRecord(env.satStates()[1], expected.red));
        seen_side[expected.side] = true;

        // Red is ahead of blue along the prograde equatorial orbit exactly when the side bit is 1.
        const Vec3 rb = env.satStates()[0].r_j2000;
        const Vec3 rr = env.satStates()[1].r_j2000;
        EXPECT_EQ(rb.cross(rr).z() > 0.0, expected.side == 1);
    }
    EXPECT_TRUE(seen_side[0] && seen_side[1]);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeededPlacement, ::testing::Values(42, -1, 0, 2027));

TEST(VeltraneReset, SameSettingsGiveIdenticalEnvironmentsAndOtherSeedsDiffer) {
    RYNSettings settings;
    const Veltrane first(settings);
    const Veltrane second(settings);
    EXPECT_TRUE(sameRecord(first.satStates()[0], second.satStates()[0]));
    EXPECT_TRUE(sameRecord(first.satStates()[1], second.satStates()[1]));

    settings.setInt("random_seed", 43);
    const Veltrane other(settings);
    EXPECT_FALSE(sameRecord(first.satStates()[0], other.satStates()[0]));
}

TEST(VeltraneReset, RestoresBudgetsFlagsAndClockAfterAnEndedEpisode) {
    RYNSettings settings;
    Veltrane env(settings);
    env.resetWithStates(bothStates(geoState(GEO_RADIUS_KM, 0.0, 0.01, false),
                                   geoState(GEO_RADIUS_KM, 1.0, 0.0, false)));
    env.act({Vec3::Zero(), Vec3::Zero()});
    ASSERT_TRUE(env.isTerminal());

    env.reset();
    EXPECT_EQ(env.getCurrentTime(), 0.0);
    EXPECT_FALSE(env.isTerminal());
    EXPECT_FALSE(env.isTruncated());
    EXPECT_EQ(env.satStates()[0].dv_remain, DEFAULT_BUDGET_KMS);
    EXPECT_EQ(env.satStates()[1].dv_remain, DEFAULT_BUDGET_KMS);
}

TEST(VeltraneReset, RereadsOnlyTheBaseOrbitKeys) {
    RYNSettings settings;
    Veltrane env(settings);
    RYNSettings untouched;
    Veltrane reference(untouched);

    // Keys copied at construction or not used for placement: no effect on the next reset.
    settings.setFloat("TA_base", 1.0f);
    settings.setFloat("sma_perturb_max", 1000.0f);
    settings.setFloat("dist_init_offset_max", 200.0f);
    env.reset();
    reference.reset();
    EXPECT_TRUE(sameRecord(env.satStates()[0], reference.satStates()[0]));
    EXPECT_TRUE(sameRecord(env.satStates()[1], reference.satStates()[1]));

    // The base semi-major axis is read again: both satellites now circle near 42000 km.
    settings.setFloat("sma_base", 42000.0f);
    env.reset();
    for (const SatState& s : env.satStates()) {
        EXPECT_NEAR(s.r_j2000.norm(), 42000.0, 10.0 + 1e-6);
        EXPECT_EQ(s.r_j2000.z(), 0.0);
    }

    // An inclined base orbit: the orbit normal follows incl_base.
    settings.setFloat("incl_base", 0.5f);
    env.reset();
    const SatState& blue = env.satStates()[0];
    const Vec3 h = blue.r_j2000.cross(blue.v_j2000);
    EXPECT_NEAR(std::acos(h.z() / h.norm()), static_cast<double>(0.5f), 1e-12);
}

// Settings written after construction that validation refuses: reset refuses them with the
// validation message and changes nothing (clock, records, random sequence); once mended, the
// next reset is the episode an untouched environment would start. Columns: key, bad text, message.
struct ResetRefusalCase {
    const char* label;
    const char* key;
    const char* value;
    const char* message;
};

class VeltraneResetRefusal : public ::testing::TestWithParam<ResetRefusalCase> {};

TEST_P(VeltraneResetRefusal, RefusesWhatInitRefusesAndChangesNothing) {
    const ResetRefusalCase& c = GetParam();
    RYNSettings settings;
    Veltrane env(settings);
    RYNSettings untouched;
    Veltrane reference(untouched);
    env.act({Vec3::Zero(), Vec3(0.0, 0.001, 0.0)});
    const auto before = env.satStates();

    const std::string good = settings.getString(c.key, false);
    settings.setString(c.key, c.value);
    try {
        env.reset();
        FAIL() << c.key << "=" << c.value << " accepted by reset";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(env.getCurrentTime(), 10.0);
    EXPECT_TRUE(sameRecord(env.satStates()[0], before[0]));
    EXPECT_TRUE(sameRecord(env.satStates()[1], before[1]));

    settings.setString(c.key, good);
    env.reset();
    reference.reset();
    EXPECT_TRUE(sameRecord(env.satStates()[0], reference.satStates()[0]));
    EXPECT_TRUE(sameRecord(env.satStates()[1], reference.satStates()[1]));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, VeltraneResetRefusal,
    ::testing::Values(
        ResetRefusalCase{"Hyperbolic", "ecc_base", "1.5", "RYNSettings: ecc_base must be in [0, 1)"},
        ResetRefusalCase{"NegativeSma", "sma_base", "-42164", "RYNSettings: sma_base must be > 0"},
        ResetRefusalCase{"InclinationOutOfRange", "incl_base", "100", "RYNSettings: incl_base must be in [0, pi] rad"},
        // A key that reset does not read is refused all the same: the settings as a whole are.
        ResetRefusalCase{"NaNCapture", "capture_distance", "nan", "RYNSettings: capture_distance must be finite"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ryn::test
