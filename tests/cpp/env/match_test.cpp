// The game around an environment: end reasons, blue's reward, the learnable observations and
// scripted controllers, in a single Match and in the batch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "astro/lvlh.h"
#include "env/batch.h"
#include "env_test_support.h"
#include "env/learnable.h"
#include "env/match.h"

namespace ryn {
namespace {

using test::bothStates;
using test::circularSpeed;
using test::DEFAULT_BUDGET_KMS;
using test::GEO_RADIUS_KM;
using test::geoState;
using test::makeState;

/// One environment's row of every column.
struct Row {
    // Twelve raw values for each of the two agents, blue first, so agent k's begin at 12 * k.
    std::vector<double> obs = std::vector<double>(24);
    // Sized by the scaled kind but also used for relative rows. Red's values begin at the
    // observation size of the kind in use, not at a fixed offset.
    std::vector<float> learn = std::vector<float>(2 * kScaledObsSize);
    double rewards[2] = {0.0, 0.0};
    bool terminal = false;
    bool truncated = false;
    // A starting value of 99, like the -1 of the clock and the distance below, makes a column the
    // match left unwritten stand out.
    std::uint8_t end_reason = 99;
    double dv_remain[2] = {0.0, 0.0};
    double sim_time = -1.0;
    bool captured = false;
    double distance = -1.0;

    // The pointers refer to this Row's own members, so they hold only while the Row stays alive
    // and in place. Ask for fresh columns after copying or moving a Row.
    StepColumns columns() {
        StepColumns c;
        c.obs = obs.data();
        c.learn = learn.data();
        c.rewards = rewards;
        c.terminal = &terminal;
        c.truncated = &truncated;
        c.end_reason = &end_reason;
        c.dv_remain = dv_remain;
        c.sim_time = &sim_time;
        c.captured = &captured;
        c.distance = &distance;
        return c;
    }
};

/// One step of `env` under `match` with the given external requests (km/s; blue's, red's).
Row stepOnce(const Match& match, Veltrane& env, const Vec3& blue, const Vec3& red) {
    // Built anew from the environment's seed on each call, so the streams do not advance from one
    // call to the next. The callers leave both sides external, so no scripted controller depends
    // on them.
    MatchStreams streams = matchStreams(env.randomSeed());
    std::vector<Vec3> scratch(2);
    std::vector<double> rewards;
    // Match reads one flat array: blue's three components, then red's.
    const double actions[6] = {blue[0], blue[1], blue[2], red[0], red[1], red[2]};
    Row row;
    // The final 0 is the row index within the columns. A Row holds a single environment, so no
    // other index would stay inside its buffers.
    match.step(env, actions, streams, scratch, rewards, row.columns(), 0);
    return row;
}

// ---------------------------------------------------------------------------------------
// End reasons and blue's reward.

// Columns: how the step ends, red's start offset from blue along-track (km), red's budget
// (km/s), the time limit (s), the end reason expected.
struct EndCase {
    const char* name;
    double red_offset_km;
    double red_budget_kms;
    // Compared with the clock after one 10 s step: 10 ends the episode by time, 3600 does not.
    float terminal_time_s;
    EndReason want;
};

// Found by googletest through argument-dependent lookup, so a failure prints the case's name
// instead of the struct's bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class MatchEndReason : public ::testing::TestWithParam<EndCase> {};

// Takes one step per reward mode and checks the reason, the flags and blue's reward against each
// other. Red's reward is read from the row rather than recomputed, so only blue's relation to it
// is tested here.
TEST_P(MatchEndReason, ComesFromTheCoreWithTheFlagsAndBluesReward) {
    const EndCase& c = GetParam();
    RYNSettings settings;
    settings.setFloat("terminal_time", c.terminal_time_s);
    Veltrane env(settings);
    const SatState blue = geoState();
    // Red has blue's velocity, so the gap hardly changes in the step: the 0.001 km/s burn over 10
    // s adds about 0.01 km to the 3 or 15 km offset.
    const SatState red = makeState(Vec3(GEO_RADIUS_KM, c.red_offset_km, 0.0),
                                   Vec3(0.0, circularSpeed(GEO_RADIUS_KM), 0.0), c.red_budget_kms);
    // Column: blue's reward mode; all see the same step.
    for (BlueReward mode : {BlueReward::None, BlueReward::ZeroSum, BlueReward::Evader}) {
        // Without this reset the second mode would start with red's small budget already spent and
        // the clock already advanced.
        env.resetWithStates(bothStates(blue, red));
        // The two empty options are blue's and red's controllers. Left unset, both agents take
        // their burns from the actions array.
        Match match(MatchOptions{std::nullopt, std::nullopt, mode, ObservationKind::Scaled, {}});
        // Red burns 1 mm/s along-track: enough to empty a budget of 1e-4 km/s.
        const Row row = stepOnce(match, env, Vec3::Zero(), Vec3(0.0, 0.001, 0.0));
        EXPECT_EQ(static_cast<EndReason>(row.end_reason), c.want);
        // The reason in the row must also agree with the one derived from the environment itself
        // after the step.
        EXPECT_EQ(row.end_reason, static_cast<std::uint8_t>(endReasonOf(env)));
        EXPECT_EQ(row.terminal, c.want == EndReason::Captured || c.want == EndReason::FuelOut);
        // Truncation follows the clock alone, not the reason. With fuel_out_at_time_limit both
        // flags are true while the reason is FuelOut.
        EXPECT_EQ(row.truncated, c.terminal_time_s <= 10.0f);  // the clock reached the limit
        EXPECT_EQ(row.captured, c.want == EndReason::Captured);
        const double red_reward = row.rewards[1];
        // An infinite reward would hide a wrong bonus below, since -inf plus a finite weight is
        // still -inf.
        ASSERT_TRUE(std::isfinite(red_reward));
        switch (mode) {
            case BlueReward::None: EXPECT_EQ(row.rewards[0], 0.0); break;
            case BlueReward::ZeroSum: EXPECT_EQ(row.rewards[0], -red_reward); break;
            // The evader mode is zero-sum plus the capture weight when red runs dry. The bonus
            // follows the reason, so captured_and_fuel_out earns none, while
            // fuel_out_at_time_limit does.
            case BlueReward::Evader:
                EXPECT_EQ(row.rewards[0],
                          -red_reward + (c.want == EndReason::FuelOut ? env.captureWeight() : 0.0));
                break;
        }
    }
}

// A budget of 1e-4 km/s is below the 1e-3 km/s request and is emptied by it; the default of about
// 0.2 km/s hardly notices the burn. Each name becomes part of a test name, so it must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Ways, MatchEndReason,
    ::testing::Values(EndCase{"running", 15.0, DEFAULT_BUDGET_KMS, 3600.0f, EndReason::None},
                      EndCase{"captured", 3.0, DEFAULT_BUDGET_KMS, 3600.0f, EndReason::Captured},
                      // Captured and out of fuel in one step: capture takes precedence.
                      EndCase{"captured_and_fuel_out", 3.0, 1e-4, 3600.0f, EndReason::Captured},
                      EndCase{"fuel_out", 15.0, 1e-4, 3600.0f, EndReason::FuelOut},
                      // Out of fuel at the time limit: terminal wins over truncated.
                      EndCase{"fuel_out_at_time_limit", 15.0, 1e-4, 10.0f, EndReason::FuelOut},
                      EndCase{"time_limit", 15.0, DEFAULT_BUDGET_KMS, 10.0f, EndReason::TimeLimit}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// A running episode maps to the empty string, not to a word such as "none".
TEST(MatchEndReason, NamesAreTheInfoStrings) {
    EXPECT_EQ(endReasonName(EndReason::None), "");
    EXPECT_EQ(endReasonName(EndReason::Captured), "captured");
    EXPECT_EQ(endReasonName(EndReason::FuelOut), "fuel_out");
    EXPECT_EQ(endReasonName(EndReason::TimeLimit), "time_limit");
}

// ---------------------------------------------------------------------------------------
// Learnable observations.

/// An independent "relative" row of agent k: the rotating-frame relative state written out from
/// the frame's definition (rows r_hat, h_hat x r_hat, h_hat; transport theorem with
/// omega = h / r^2, Curtis section 7.2), scaled and clipped.
std::vector<double> relativeReference(const Veltrane& env, int k, double sun_angle) {
    const SatState& own = env.satStates()[static_cast<std::size_t>(k)];
    const SatState& other = env.satStates()[static_cast<std::size_t>(1 - k)];
    const Vec3 r = own.r_j2000, v = own.v_j2000;
    const Vec3 h = r.cross(v);
    // z x x completes a right-handed triad: radial, along-track, orbit normal. y is declared last
    // because it needs both others.
    const Vec3 x = r.normalized(), z = h.normalized(), y = z.cross(x);
    const Vec3 dr = other.r_j2000 - r;
    // The frame turns at h / r^2, about 7.29e-5 rad/s at GEO. A neighbour 12 km ahead therefore
    // gains about 12 * 7.29e-5 = 8.7e-4 km/s of radial velocity that the inertial difference does
    // not show.
    const Vec3 dv_rot = (other.v_j2000 - v) - (h / r.squaredNorm()).cross(dr);
    const auto clip = [](double a, double lo, double hi) { return std::min(hi, std::max(lo, a)); };
    std::vector<double> out;
    // One unit is 10 km, so 12 km ahead reads 1.2 and anything past 100 km saturates at 10.
    for (const Vec3& axis : {x, y, z}) out.push_back(clip(axis.dot(dr) / 10.0, -10.0, 10.0));
    // One unit is 0.01 km/s, so the limit of 10 is reached at 0.1 km/s.
    for (const Vec3& axis : {x, y, z}) out.push_back(clip(axis.dot(dv_rot) / 0.01, -10.0, 10.0));
    out.push_back(clip(own.dv_remain / env.dvInit(k), 0.0, 1.0));
    // After one 10 s step of a 3600 s episode this is 3590 / 3600, about 0.997.
    out.push_back(clip((env.terminalTime() - env.getCurrentTime()) / env.terminalTime(), 0.0, 1.0));
    // The angle is passed in rather than derived here, so this entry checks only the scaling by
    // pi, not the Sun geometry.
    out.push_back(sun_angle / PI);
    return out;
}

// Steps once with no burns, then compares both agents' rows with the reference built from the
// records after the step. Running both agents also checks the frame centred on red, where the
// signs of the offset turn round.
TEST(LearnableObservation, RelativeMatchesTheFrameDefinitionToFloatRounding) {
    RYNSettings settings;
    settings.setFloat("terminal_time", 3600.0f);
    Veltrane env(settings);
    // Red 12 km ahead, 3 km above and 2 km out of plane, drifting; half of blue's budget spent.
    const SatState blue = makeState(Vec3(GEO_RADIUS_KM, 0.0, 0.0), Vec3(0.0, circularSpeed(GEO_RADIUS_KM), 0.0), 0.1);
    const SatState red = makeState(Vec3(GEO_RADIUS_KM + 3.0, 12.0, 2.0),
                                   Vec3(0.002, circularSpeed(GEO_RADIUS_KM) - 0.004, 0.001), 0.15);
    env.resetWithStates(bothStates(blue, red));
    Match match(MatchOptions{std::nullopt, std::nullopt, BlueReward::None, ObservationKind::Relative, {}});
    const Row row = stepOnce(match, env, Vec3::Zero(), Vec3::Zero());
    for (int k = 0; k < 2; ++k) {
        // Entry 9 of an agent's 12 raw values is the Sun angle the reference needs.
        const std::vector<double> want = relativeReference(env, k, row.obs[static_cast<std::size_t>(12 * k + 9)]);
        for (std::size_t j = 0; j < want.size(); ++j) {
            const float got = row.learn[static_cast<std::size_t>(kRelativeObsSize * k) + j];
            // The tolerance is absolute below 1 and relative above it. Rounding to float costs
            // about 6e-8 of a value, so 1e-6 leaves room for the different order of arithmetic.
            EXPECT_NEAR(got, want[j], 1e-6 * std::max(1.0, std::fabs(want[j]))) << "agent " << k << " value " << j;
        }
    }
}

// Columns: name, blue's and red's records (states the environment accepts).
struct DegenerateCase {
    const char* name;
    SatState blue;
    SatState red;
};

void PrintTo(const DegenerateCase& c, std::ostream* os) { *os << c.name; }

class LearnableDegenerate : public ::testing::TestWithParam<DegenerateCase> {};

// Feeds records for which the rotating frame is undefined or its arithmetic overflows, and
// requires both observation kinds to stay finite and within the reported bounds.
TEST_P(LearnableDegenerate, EveryValueIsFiniteAndInsideItsBox) {
    const DegenerateCase& c = GetParam();
    RYNSettings settings;
    Veltrane env(settings);
    env.resetWithStates(bothStates(c.blue, c.red));
    for (ObservationKind kind : {ObservationKind::Relative, ObservationKind::Scaled}) {
        Match match(MatchOptions{std::nullopt, std::nullopt, BlueReward::None, kind, {}});
        Row row;
        // Writes the row without stepping, so the observation sees the extreme record exactly as
        // injected and no coast can refuse or change it.
        match.writeRow(env, 0, 0.0, 0.0, false, false, row.columns());
        const int k = match.learnSize();
        ASSERT_EQ(k, observationSize(kind));
        // The box the core reports: +-kLearnClip for the relative motion, then [0, kLearnClip]
        // for the scaled quantities or [0, 1] for the fractions, the Sun's last.
        std::vector<double> low(static_cast<std::size_t>(k)), high(static_cast<std::size_t>(k));
        // The bounds describe one agent. The loop below covers both by reusing entry j % k, so
        // red's first value is held to the same limits as blue's.
        observationBounds(kind, low.data(), high.data());
        EXPECT_EQ(low[0], -kLearnClip);
        EXPECT_EQ(high[5], kLearnClip);
        EXPECT_EQ(low[6], 0.0);
        EXPECT_EQ(high.back(), 1.0);
        for (int j = 0; j < 2 * k; ++j) {
            const float x = row.learn[static_cast<std::size_t>(j)];
            const auto e = static_cast<std::size_t>(j % k);
            ASSERT_TRUE(std::isfinite(x)) << "kind " << static_cast<int>(kind) << " value " << j;
            EXPECT_GE(x, low[e]) << j;
            EXPECT_LE(x, high[e]) << j;
        }
    }
}

// Its square, 1e308, still fits in a double, but the sum of two such squares, 2e308, does not. A
// position with two of these components is finite while its squared norm overflows.
const double kBig = 1e154;
// Zero and radial velocity give h = 0, so the orbit normal has no direction. In huge_velocity h is
// about 4e154 per component and its squared norm overflows. same_place has no line of sight, and
// far_apart, at 84328 km, lies far beyond the clip.
INSTANTIATE_TEST_SUITE_P(
    States, LearnableDegenerate,
    ::testing::Values(
        DegenerateCase{"zero_velocity", makeState(Vec3(GEO_RADIUS_KM, 0, 0), Vec3::Zero()),
                       makeState(Vec3(GEO_RADIUS_KM, 10, 0), Vec3::Zero())},
        DegenerateCase{"radial_velocity", makeState(Vec3(GEO_RADIUS_KM, 0, 0), Vec3(1.0, 0, 0)),
                       makeState(Vec3(GEO_RADIUS_KM, 10, 0), Vec3(0, 3.07, 0))},
        DegenerateCase{"huge_radius", makeState(Vec3(kBig, kBig, 0), Vec3(0, 3.07, 0)), geoState()},
        DegenerateCase{"huge_velocity", geoState(), makeState(Vec3(GEO_RADIUS_KM, 10, 0), Vec3(0, 1e150, 1e150))},
        DegenerateCase{"same_place", geoState(), geoState()},
        DegenerateCase{"far_apart", geoState(), geoState(-GEO_RADIUS_KM, 0.0)}),
    [](const ::testing::TestParamInfo<DegenerateCase>& info) { return std::string(info.param.name); });

// Gives the two sides different budgets and caps, so a swapped own and other column cannot pass
// unnoticed. The row is written before any step, which leaves the full episode time.
TEST(LearnableObservation, ScaledCarriesTheGameScales) {
    RYNSettings settings;
    settings.setFloat("dv_init_red", 0.3f);
    settings.setFloat("dv_max_per_step_blue", 0.005f);
    settings.setFloat("capture_distance", 2.0f);
    settings.setFloat("terminal_time", 7200.0f);
    Veltrane env(settings);
    Match match(MatchOptions{std::nullopt, std::nullopt, BlueReward::None, ObservationKind::Scaled, {}});
    Row row;
    match.writeRow(env, 0, 0.0, 0.0, false, false, row.columns());
    const float* blue = row.learn.data();
    const float* red = blue + kScaledObsSize;
    // Columns 6-11: own budget, other's budget, own cap, other's cap, capture distance, time left.
    EXPECT_FLOAT_EQ(blue[6], static_cast<float>(env.satStates()[0].dv_remain / 0.1));
    // The setting is a float widened to double before the division, and the quotient is then
    // rounded to float: about 3 for a 0.3 km/s budget.
    EXPECT_FLOAT_EQ(blue[7], static_cast<float>(0.3f / 0.1));
    // Red's own budget is what blue sees as the other's, and the reverse, so the two rows mirror
    // each other in these columns.
    EXPECT_FLOAT_EQ(red[6], blue[7]);
    EXPECT_FLOAT_EQ(red[7], blue[6]);
    EXPECT_FLOAT_EQ(blue[8], static_cast<float>(0.005f / 0.01));
    EXPECT_FLOAT_EQ(red[9], blue[8]);
    // 2 km of capture distance reads 0.2, a unit of 10 km; the 7200 s left read 2, a unit of 3600
    // s.
    EXPECT_FLOAT_EQ(blue[10], 0.2f);
    EXPECT_FLOAT_EQ(blue[11], 2.0f);
    EXPECT_EQ(std::memcmp(blue, row.learn.data(), 6 * sizeof(float)), 0);
}

// ---------------------------------------------------------------------------------------
// Scripted controllers in the batch.

TEST(BatchScripted, BothSidesScriptedNeedNoActionsAndEqualSingleMatches) {
    // Runs a threaded batch and a plain loop of single matches side by side, and requires equal
    // observations and rewards after each step, then equal blue records and random streams at the
    // end.
    constexpr std::size_t n = 5;
    RYNSettings settings;
    settings.setInt("random_seed", 17);
    settings.setFloat("terminal_time", 200.0f);
    BatchOptions options;
    options.num_envs = n;
    // The reference loop never resets its environments, so a batch that started new episodes would
    // part from it. At 10 s a step, the 20 steps just reach the 200 s limit.
    options.autoreset = AutoresetMode::Disabled;
    options.num_threads = 2;
    options.evader = PolicyKind::Random;
    options.pursuer = PolicyKind::Random;
    options.blue_reward = BlueReward::Evader;
    options.observation = ObservationKind::Relative;
    VeltraneBatch batch(settings, options);

    // The reference: standalone environments seeded 17 + i, each stepped through its own Match.
    Match match(MatchOptions{options.evader, options.pursuer, options.blue_reward, options.observation, {}});
    // Held by pointer so that addresses stay fixed while the vector grows, and declared before the
    // environments so that the settings are destroyed after them.
    std::vector<std::unique_ptr<RYNSettings>> own_settings;
    std::vector<std::unique_ptr<Veltrane>> envs;
    std::vector<MatchStreams> streams;
    for (std::size_t i = 0; i < n; ++i) {
        own_settings.push_back(std::make_unique<RYNSettings>());
        own_settings.back()->setFloat("terminal_time", 200.0f);
        own_settings.back()->setInt("random_seed", 17 + static_cast<int>(i));
        envs.push_back(std::make_unique<Veltrane>(*own_settings.back()));
        // Must use the same seed as the environment at index i, or the controllers' draws would
        // differ from the batch's.
        streams.push_back(matchStreams(17 + static_cast<std::int32_t>(i)));
    }
    std::vector<Vec3> scratch(2);
    std::vector<double> rewards;
    std::vector<float> got(n * 2 * kRelativeObsSize), want(n * 2 * kRelativeObsSize);
    std::vector<double> got_r(2 * n), want_r(2 * n);
    for (int t = 0; t < 20; ++t) {
        BatchStepOutputs out;
        out.now.learn = got.data();
        out.now.rewards = got_r.data();
        // No actions are passed, which is allowed only because both sides are scripted.
        batch.step(nullptr, out);
        StepColumns ref;
        ref.learn = want.data();
        ref.rewards = want_r.data();
        for (std::size_t i = 0; i < n; ++i) {
            // All references share one set of columns; the index i places each environment's row
            // where the batch puts its own.
            match.step(*envs[i], nullptr, streams[i], scratch, rewards, ref, i);
        }
        // Compares the floats bit for bit, so even a difference in rounding or in the sign of a
        // zero fails.
        ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << "step " << t;
        ASSERT_EQ(got_r, want_r) << "step " << t;
    }
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(test::sameRecord(batch.environment(i).satStates()[0], envs[i]->satStates()[0])) << i;
        // Guards against an empty comparison: had red never burned, equal results would say little
        // about the random controller.
        EXPECT_LT(batch.environment(i).satStates()[1].dv_remain, DEFAULT_BUDGET_KMS) << "red fired " << i;
        // Equal streams at the end show that both paths also made the same draws, which matching
        // outputs alone would not prove.
        EXPECT_EQ(batch.saveEnv(i).streams, streams[i]) << i;
    }
}

// One scripted side is not enough: with only blue's controller set, red's burns must still come
// from the caller, so a null array is refused with an exception.
TEST(BatchScripted, ActionsAreRequiredWhileAnAgentIsExternal) {
    RYNSettings settings;
    BatchOptions options;
    options.num_envs = 2;
    options.num_threads = 1;
    options.evader = PolicyKind::Passive;  // red stays external
    VeltraneBatch batch(settings, options);
    EXPECT_THROW(batch.step(nullptr, BatchStepOutputs{}), std::invalid_argument);
}

}  // namespace
}  // namespace ryn
