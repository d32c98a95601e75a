// Imperfect sensing: the noise's statistics, the delay, the range cut-off, the hidden budget and
// the scripted sides' view, the game without sensing, the batch against single matches, and the
// noise streams' independence, saving and undoing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "astro/lvlh.h"
#include "env/batch.h"
#include "env/learnable.h"
#include "env/match.h"
#include "env/sensing.h"
#include "env_test_support.h"

namespace ryn {
namespace {

using test::bothStates;
using test::circularSpeed;
using test::GEO_RADIUS_KM;
using test::geoState;
using test::makeState;

constexpr double kInf = std::numeric_limits<double>::infinity();

/// Angle difference wrapped to (-pi, pi].
double wrapped(double a) {
    while (a > PI) a -= TWO_PI;
    while (a <= -PI) a += TWO_PI;
    // A difference of two azimuths can be almost a full turn although the directions nearly agree.
    // For 3.1 and -3.1 the plain difference is 6.2, and one subtraction of TWO_PI gives about
    // -0.083, the real error.
    return a;
}

/// Both agents' learnable rows of the environment's current state under `match`.
std::vector<float> rowOf(const Match& match, const Veltrane& env, const SensingState* sensing) {
    // learnSize counts the values of one agent, so the buffer is twice that, blue's values first.
    // The other columns of the row stay unset.
    std::vector<float> learn(2 * static_cast<std::size_t>(match.learnSize()));
    StepColumns c;
    c.learn = learn.data();
    // A null pointer picks the overload without a sensing state, which throws if the match senses.
    // Callers therefore pass null just for the matches that show the truth.
    if (sensing != nullptr) {
        match.writeRow(env, *sensing, 0, 0.0, 0.0, false, false, c);
    } else {
        match.writeRow(env, 0, 0.0, 0.0, false, false, c);
    }
    return learn;
}

/// Bitwise equality of two floats (so that 0.0f and -0.0f differ, and NaN equals itself).
bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

/// Blue at GEO; red `ahead_km` ahead along-track, drifting slowly (a slightly different speed).
SatStateMap pairAhead(double ahead_km) {
    // Red sits on the tangent through blue, not on blue's circle, and its velocity differs from
    // blue's by fractions of a metre per second. The relative state is thus nonzero on every axis
    // and changes slowly, which the delay and view tests rely on to tell one step from another.
    const double v = circularSpeed(GEO_RADIUS_KM);
    return bothStates(geoState(), makeState(Vec3(GEO_RADIUS_KM, ahead_km, 0.3), Vec3(-2e-4, v + 1e-4, 5e-5)));
}

/// Requests (km/s, blue's then red's) that change every step, so each step's burns differ.
std::array<double, 6> requestsAt(int t) {
    // The two frequencies differ, so the pattern does not simply repeat. At t = 0 the sine is 0
    // and the cosine 1, giving 2e-3 for blue and 3e-3 for red, both along-track. The values depend
    // on t alone, so separate runs can replay the same requests.
    const double s = std::sin(0.7 * t), c = std::cos(1.3 * t);
    return {1e-3 * s, 2e-3 * c, -5e-4 * s, 3e-3 * c, -1e-3 * s, 2e-3 * s * c};
}

/// A game of external agents with the given observation and sensing.
Match gameOf(ObservationKind kind, const SensingOptions& sensing) {
    MatchOptions o;
    o.observation = kind;
    return Match(o, sensing);
}

// ---------------------------------------------------------------------------------------
// Noise statistics: many sensings of one relative state, their errors recovered from the
// sensed position and velocity as range, angles and range rate.

// Columns: case name, true relative position (km, LVLH) and velocity (km/s, rotating LVLH),
// the range, angle and range-rate sigmas (km, rad, km/s).
struct NoiseCase {
    const char* name;
    Vec3 rho;
    Vec3 rho_dot;
    double range_sigma;
    double angle_sigma;
    double rate_sigma;
};

void PrintTo(const NoiseCase& c, std::ostream* os) { *os << c.name; }

class SensingNoise : public ::testing::TestWithParam<NoiseCase> {
protected:
    SensingOptions options() const {
        SensingOptions o;
        o.noise = true;
        o.range_sigma_km = GetParam().range_sigma;
        o.angle_sigma_rad = GetParam().angle_sigma;
        o.range_rate_sigma_kms = GetParam().rate_sigma;
        return o;
    }
};

// Senses one fixed relative state 40000 times, turns each result back into range, angles and range
// rate, and subtracts the truth. What remains are the errors themselves, whose mean, spread,
// pairwise correlation and tails are then compared with the configured sigmas.
TEST_P(SensingNoise, ErrorsAreUnbiasedIndependentAndSpreadAsConfigured) {
    const NoiseCase& c = GetParam();
    const SensingOptions o = options();
    const LineOfSight truth = lineOfSightOf(c.rho, c.rho_dot);
    constexpr int n = 40000;
    // The seed is fixed, so the statistical bounds below give the same outcome on every run. The
    // word is advanced by each sensing; if it stood still, all 40000 errors would be equal and the
    // spread would be 0.
    std::uint64_t rng = sensingStreamSeed(7);
    std::array<std::vector<double>, 4> errors;  // range, azimuth, elevation, range rate
    for (auto& e : errors) e.reserve(n);
    for (int j = 0; j < n; ++j) {
        Vec3 rho, rho_dot;
        sensedRelative(c.rho, c.rho_dot, o, rng, rho, rho_dot);
        const LineOfSight seen = lineOfSightOf(rho, rho_dot);
        errors[0].push_back(seen.range_km - truth.range_km);
        // Azimuth runs round a full circle, so a sensed value just across the seam from the true
        // one would count as an error of nearly TWO_PI and ruin the mean and spread. Elevation
        // covers half a turn from pole to pole and needs no wrapping.
        errors[1].push_back(wrapped(seen.azimuth_rad - truth.azimuth_rad));
        errors[2].push_back(seen.elevation_rad - truth.elevation_rad);
        errors[3].push_back(seen.range_rate_kms - truth.range_rate_kms);
    }
    // Azimuth and elevation share one sigma, and the azimuth error is measured as an angle, not as
    // a sideways distance. The out-of-plane case checks this: with 1.5 km along the normal and
    // about 1.44 km in the plane, its elevation is near 46 degrees, yet the azimuth spread must be
    // the same sigma.
    const std::array<double, 4> sigma{c.range_sigma, c.angle_sigma, c.angle_sigma, c.rate_sigma};
    const char* names[4] = {"range", "azimuth", "elevation", "range rate"};
    std::array<double, 4> mean{}, sd{};
    for (std::size_t q = 0; q < 4; ++q) {
        double sum = 0.0;
        for (double e : errors[q]) sum += e;
        mean[q] = sum / n;
        double ss = 0.0;
        for (double e : errors[q]) ss += (e - mean[q]) * (e - mean[q]);
        sd[q] = std::sqrt(ss / (n - 1));
        // Four standard errors: the mean's sigma / sqrt(n), the spread's sigma / sqrt(2 n).
        EXPECT_LT(std::abs(mean[q]), 4.0 * sigma[q] / std::sqrt(n)) << names[q];
        // With n = 40000 the mean may be off by 4 / 200 = 0.02 sigma, which is 1 m for a range
        // sigma of 50 m, and the spread by 4 / 282.8, about 1.4 percent.
        EXPECT_NEAR(sd[q] / sigma[q], 1.0, 4.0 / std::sqrt(2.0 * n)) << names[q];
    }
    // Visits the six different pairs of the four quantities. For independent errors the
    // correlation has a standard error of about 1 / sqrt(n) = 0.005, so the bound is 0.02. An
    // error in one quantity that leaks into another would show up here although each single spread
    // is right.
    for (std::size_t a = 0; a < 4; ++a) {
        for (std::size_t b = a + 1; b < 4; ++b) {
            double cov = 0.0;
            for (std::size_t j = 0; j < errors[a].size(); ++j) {
                cov += (errors[a][j] - mean[a]) * (errors[b][j] - mean[b]);
            }
            const double corr = cov / (n - 1) / (sd[a] * sd[b]);
            EXPECT_LT(std::abs(corr), 4.0 / std::sqrt(n)) << names[a] << " and " << names[b];
        }
    }
    // The normal's tails, over all four standardised errors: P(|z| > 2), P(|z| > 3) and
    // P(|z| > 3.5) (beyond the ziggurat's base strip, r = 3.44), each within four standard errors.
    const std::array<std::array<double, 2>, 3> tails{{{2.0, 0.045500263896}, {3.0, 0.002699796063},
                                                       {3.5, 0.000465258935}}};
    // Mean and spread alone would also fit a distribution of another shape. The four quantities
    // are pooled to get enough rare events: beyond 3.5 sigma about 74 of the 160000 draws are
    // expected, and the tolerance of four standard errors allows roughly 34 more or fewer.
    for (const auto& [beyond, p] : tails) {
        double count = 0.0;
        for (std::size_t q = 0; q < 4; ++q) {
            for (double e : errors[q]) count += std::abs(e - mean[q]) > beyond * sigma[q] ? 1.0 : 0.0;
        }
        const double draws = 4.0 * n;
        EXPECT_NEAR(count / draws, p, 4.0 * std::sqrt(p * (1.0 - p) / draws)) << "beyond " << beyond << " sigma";
    }
}

// Range rate measures motion along the line of sight alone, so its error must not touch the
// sideways velocity. With the range and angle errors at 0 the sensed position has to come back as
// the true one, up to the rounding of the trip through angles and back.
TEST_P(SensingNoise, WithExactRangeAndAnglesOnlyTheLineOfSightVelocityErrs) {
    const NoiseCase& c = GetParam();
    SensingOptions o = options();
    o.range_sigma_km = 0.0;
    o.angle_sigma_rad = 0.0;
    const Vec3 u = c.rho.normalized();
    std::uint64_t rng = sensingStreamSeed(3);
    for (int j = 0; j < 200; ++j) {
        Vec3 rho, rho_dot;
        sensedRelative(c.rho, c.rho_dot, o, rng, rho, rho_dot);
        EXPECT_LT((rho - c.rho).norm(), 1e-12 * c.rho.norm()) << j;
        // With u of unit length, the cross product has the length of the error's sideways part and
        // the dot product is its part along the line of sight. The first may hold rounding only,
        // the second must stay within six sigmas over the 200 draws.
        const Vec3 error = rho_dot - c.rho_dot;  // km/s
        // The transverse velocity is kept: the error lies along the line of sight.
        EXPECT_LT(error.cross(u).norm(), 1e-15 + 1e-12 * c.rho_dot.norm()) << j;
        EXPECT_LT(std::abs(error.dot(u)), 6.0 * c.rate_sigma) << j;
    }
}

// The ranges are large against their sigmas, so the lower limit of 0 on the sensed range plays no
// part and cannot bias the mean. The closest case is about 2.08 km away, some 40 times its sigma
// of 50 m. In the far case 5e-3 rad at about 50 km shifts the position sideways by roughly 250 m.
INSTANTIATE_TEST_SUITE_P(
    Geometries, SensingNoise,
    ::testing::Values(
        NoiseCase{"defaults_10km_ahead", Vec3(0.0, 10.0, 0.0), Vec3(1e-3, -2e-3, 5e-4), 0.05, 1e-3, 5e-4},
        NoiseCase{"defaults_close_out_of_plane", Vec3(1.2, -0.8, 1.5), Vec3(-3e-3, 1e-3, 2e-3), 0.05, 1e-3, 5e-4},
        NoiseCase{"defaults_behind_below", Vec3(-3.0, -2.0, 0.1), Vec3(0.0, 4e-3, -1e-3), 0.05, 1e-3, 5e-4},
        NoiseCase{"coarse_far", Vec3(-30.0, 40.0, -5.0), Vec3(0.01, 0.02, -0.005), 0.5, 5e-3, 5e-3}),
    [](const ::testing::TestParamInfo<NoiseCase>& info) { return std::string(info.param.name); });

// Columns: case name, true relative position (km) and velocity (km/s) where the line of sight's
// azimuth or elevation is undefined or at its limit.
struct DegenerateCase {
    const char* name;
    Vec3 rho;
    Vec3 rho_dot;
};

void PrintTo(const DegenerateCase& c, std::ostream* os) { *os << c.name; }

class SensingDegenerate : public ::testing::TestWithParam<DegenerateCase> {};

// Runs each awkward direction twice: once with all sigmas at 0, where the input must come back,
// and then with the default sigmas, where the results must stay finite. Converting to angles and
// back may not divide by a zero range or a zero in-plane distance.
TEST_P(SensingDegenerate, SensingStaysFiniteAndExactWithoutErrors) {
    const DegenerateCase& c = GetParam();
    SensingOptions exact;
    exact.range_sigma_km = 0.0;
    exact.angle_sigma_rad = 0.0;
    exact.range_rate_sigma_kms = 0.0;
    std::uint64_t rng = sensingStreamSeed(11);
    Vec3 rho, rho_dot;
    sensedRelative(c.rho, c.rho_dot, exact, rng, rho, rho_dot);
    // The added 1.0 keeps the tolerance above 0 when the satellites coincide. Without it the bound
    // would be 0 and the strict comparison would fail even for an exact result. The 1e-15 on the
    // next line does the same for a velocity of 0.
    EXPECT_LT((rho - c.rho).norm(), 1e-12 * (1.0 + c.rho.norm()));
    EXPECT_LT((rho_dot - c.rho_dot).norm(), 1e-15 + 1e-12 * c.rho_dot.norm());

    SensingOptions noisy;  // the default sigmas
    for (int j = 0; j < 500; ++j) {
        sensedRelative(c.rho, c.rho_dot, noisy, rng, rho, rho_dot);
        ASSERT_TRUE(rho.allFinite() && rho_dot.allFinite()) << j;
        // The sensed range is the true one plus its error, never below 0.
        EXPECT_LT(std::abs(rho.norm() - c.rho.norm()), 6.0 * noisy.range_sigma_km) << j;
    }
}

// Coincident satellites have no direction at all, and on the normal the in-plane part is 0, so any
// azimuth would fit. The velocities are not 0, so a wrongly chosen direction would still show up
// as a wrong velocity.
INSTANTIATE_TEST_SUITE_P(
    LinesOfSight, SensingDegenerate,
    ::testing::Values(DegenerateCase{"coincident", Vec3::Zero(), Vec3(1e-3, -2e-3, 5e-4)},
                      DegenerateCase{"along_the_normal", Vec3(0.0, 0.0, 5.0), Vec3(1e-3, 2e-3, -3e-3)},
                      DegenerateCase{"against_the_normal", Vec3(0.0, 0.0, -5.0), Vec3(-1e-3, 0.0, 2e-3)},
                      DegenerateCase{"straight_behind", Vec3(0.0, -7.0, 0.0), Vec3(0.0, 1e-3, 0.0)}),
    [](const ::testing::TestParamInfo<DegenerateCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Delay: on a hand-made episode without noise, the observation's view of the other satellite
// is the true one of `delay` steps earlier (the episode's first before that), bit for bit, and
// everything else is today's.

// Columns: observation kind, delay (steps).
struct DelayCase {
    ObservationKind kind;
    int delay;
};

void PrintTo(const DelayCase& c, std::ostream* os) {
    *os << observationSize(c.kind) << " values, delay " << c.delay;
}

class SensingDelay : public ::testing::TestWithParam<DelayCase> {};

// Two matches look at one environment: the sensed one steps it and writes its rows, the true one
// just writes rows of the same states. Rows from before the first step are kept as entry 0 on both
// sides, so an index in either list is the number of steps taken.
TEST_P(SensingDelay, ShowsTheOtherAsItWasDelayStepsEarlier) {
    const DelayCase c = GetParam();
    RYNSettings settings;
    Veltrane env(settings);
    env.resetWithStates(pairAhead(8.0));
    SensingOptions so;
    so.delay_steps = c.delay;
    so.max_range_km = 1e6;  // a cut-off that never bites: "seen" is there and always 1
    const Match truth(gameOf(c.kind, SensingOptions{}));
    const Match sensed(gameOf(c.kind, so));
    const int base = observationSize(c.kind);
    ASSERT_EQ(sensed.learnSize(), base + 1);

    // The order matters: the environment gets its states, the sensing gets its stream from the
    // seed, and beginEpisode then takes the first sighting from the current states. That first
    // sighting is what the agents see until the delay has passed.
    SensingState s = SensingState::seeded(env.randomSeed());
    sensed.beginEpisode(env, s);
    std::vector<std::vector<float>> history{rowOf(truth, env, nullptr)};
    std::vector<std::vector<float>> shown{rowOf(sensed, env, &s)};
    MatchStreams streams = matchStreams(env.randomSeed());
    std::vector<Vec3> scratch(2);
    std::vector<double> rewards;
    std::vector<float> learn(2 * static_cast<std::size_t>(sensed.learnSize()));
    StepColumns out;
    out.learn = learn.data();
    // Going four steps past the longest delay lets even that case show sightings later than the
    // first. At the last step, kSensingDelayMax + 4, it must show step 4.
    for (int t = 1; t <= kSensingDelayMax + 4; ++t) {
        const std::array<double, 6> a = requestsAt(t);
        sensed.step(env, a.data(), streams, s, scratch, rewards, out, 0);
        history.push_back(rowOf(truth, env, nullptr));
        shown.push_back(learn);
        // Writing the row again must not take a new sighting or age the old ones, or the two rows
        // would differ.
        ASSERT_EQ(rowOf(sensed, env, &s), learn) << "writeRow shows what the step wrote";
    }
    // Marks the values that describe the other satellite: the relative position and velocity in
    // the first six, and for Tracking also its burn, the three values from kScaledObsSize on.
    // These come from the past, while budgets and the agent's own values come from the present.
    const auto other_entry = [&](int e) {
        return e < 6 || (c.kind == ObservationKind::Tracking && e >= kScaledObsSize && e < kScaledObsSize + 3);
    };
    for (std::size_t t = 0; t < shown.size(); ++t) {
        // With a delay of 3, step 5 must show step 2, and step 2 must show step 0. The test for t
        // below the delay comes first because the subtraction is unsigned and would wrap round to
        // a huge index.
        const std::size_t then = t < static_cast<std::size_t>(c.delay) ? 0 : t - static_cast<std::size_t>(c.delay);
        for (std::size_t k = 0; k < 2; ++k) {
            for (int e = 0; e < base; ++e) {
                // The two rows have different strides, since the sensed one carries the seen flag
                // after each agent's values. The first value of agent 1 is at base + 1 in the
                // sensed row and at base in the true one.
                const float got = shown[t][k * static_cast<std::size_t>(base + 1) + static_cast<std::size_t>(e)];
                const float want = history[other_entry(e) ? then : t][k * static_cast<std::size_t>(base) +
                                                                       static_cast<std::size_t>(e)];
                EXPECT_TRUE(sameBits(got, want)) << "step " << t << " agent " << k << " element " << e << ": " << got
                                                 << " vs " << want;
            }
            EXPECT_EQ(shown[t][k * static_cast<std::size_t>(base + 1) + static_cast<std::size_t>(base)], 1.0f);
        }
    }
    // The other's view moved over the episode (else a frozen observation would pass).
    EXPECT_NE(history.front()[0], history.back()[0]);
}

INSTANTIATE_TEST_SUITE_P(KindsAndDelays, SensingDelay,
                         ::testing::Values(DelayCase{ObservationKind::Relative, 0},
                                           DelayCase{ObservationKind::Scaled, 1},
                                           DelayCase{ObservationKind::Tracking, 3},
                                           DelayCase{ObservationKind::Relative, 5},
                                           DelayCase{ObservationKind::Tracking, kSensingDelayMax}));

// ---------------------------------------------------------------------------------------
// Range cut-off.

// Columns: case name, red's true distance from blue (km), the sensing range (km; 0 or inf:
// unlimited), whether red is seen.
struct RangeCase {
    const char* name;
    double distance_km;
    double max_range_km;
    bool seen;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class SensingRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(SensingRange, BeyondTheRangeTheOtherIsZeroAndFlaggedUnseen) {
    const RangeCase& c = GetParam();
    RYNSettings settings;
    Veltrane env(settings);
    // Red straight ahead along-track at the given distance (on blue's circle, so the chord is
    // the distance to rounding far below the margins of the cases).
    const double angle = 2.0 * std::asin(c.distance_km / (2.0 * GEO_RADIUS_KM));
    // Position and velocity use the same angle and stay at right angles, so red moves on the same
    // circle at the same speed as blue. The distance thus hardly changes during the one step taken
    // here, apart from the small burns.
    const double v = circularSpeed(GEO_RADIUS_KM);
    const SatState red = makeState(GEO_RADIUS_KM * Vec3(std::cos(angle), std::sin(angle), 0.0),
                                   v * Vec3(-std::sin(angle), std::cos(angle), 0.0));
    SensingOptions so;
    so.max_range_km = c.max_range_km;
    // Zero and infinity both mean no limit, and then the row has no seen flag. The width, the
    // bounds and the last value of the row are checked against this one condition.
    const bool cutoff = c.max_range_km > 0.0 && std::isfinite(c.max_range_km);
    for (ObservationKind kind : {ObservationKind::Relative, ObservationKind::Scaled, ObservationKind::Tracking}) {
        SCOPED_TRACE(observationSize(kind));
        // The pass for the previous observation kind stepped the environment, so the distance is
        // set up afresh for each kind.
        env.resetWithStates(bothStates(geoState(), red));
        const Match truth(gameOf(kind, SensingOptions{}));
        const Match sensed(gameOf(kind, so));
        const int base = observationSize(kind);
        ASSERT_EQ(sensed.learnSize(), base + (cutoff ? 1 : 0));
        std::vector<double> low(static_cast<std::size_t>(sensed.learnSize())), high(low.size());
        sensed.learnBounds(low.data(), high.data());
        if (cutoff) {
            EXPECT_EQ(low.back(), 0.0);
            EXPECT_EQ(high.back(), 1.0);
        }

        // One step in which both burn (so "tracking" has a burn of the other's to hide); the
        // burns are small against the margins of the cases.
        SensingState s = SensingState::seeded(env.randomSeed());
        sensed.beginEpisode(env, s);
        MatchStreams streams = matchStreams(env.randomSeed());
        std::vector<Vec3> scratch(2);
        std::vector<double> rewards;
        const double a[6] = {0.0, 1e-4, 0.0, 2e-3, 0.0, -1e-3};
        std::vector<float> learn(2 * static_cast<std::size_t>(sensed.learnSize()));
        StepColumns out;
        out.learn = learn.data();
        sensed.step(env, a, streams, s, scratch, rewards, out, 0);
        const std::vector<float> want = rowOf(truth, env, nullptr);
        const std::size_t width = static_cast<std::size_t>(sensed.learnSize());
        for (std::size_t k = 0; k < 2; ++k) {
            int hidden = 0;  // true values of the other's entries that are not 0
            for (int e = 0; e < base; ++e) {
                const bool of_other = e < 6 || (kind == ObservationKind::Tracking && e >= kScaledObsSize &&
                                                e < kScaledObsSize + 3);
                const float got = learn[k * width + static_cast<std::size_t>(e)];
                const float truth_value = want[k * static_cast<std::size_t>(base) + static_cast<std::size_t>(e)];
                // Out of range, the other's values are plain zeros, whatever the truth is. The
                // agent's own values must still match the truth bit for bit. Counting the true
                // values that were not 0 proves that something was really hidden.
                if (of_other && !c.seen) {
                    EXPECT_EQ(got, 0.0f) << "agent " << k << " element " << e;
                    hidden += truth_value != 0.0f ? 1 : 0;
                } else {
                    EXPECT_TRUE(sameBits(got, truth_value)) << "agent " << k << " element " << e;
                }
            }
            if (!c.seen) {
                // In-plane position and velocity at least, and the other's burn in "tracking".
                EXPECT_GE(hidden, kind == ObservationKind::Tracking ? 6 : 4) << "precondition, agent " << k;
            }
            if (cutoff) {
                EXPECT_EQ(learn[k * width + static_cast<std::size_t>(base)], c.seen ? 1.0f : 0.0f) << "agent " << k;
            }
        }
    }
}

// Two cases lie 100 m on either side of the 20 km limit, enough to outweigh what one step with
// small burns can change. The two unlimited cases use 300 km, which the 20 km limit hides in the
// case before them.
INSTANTIATE_TEST_SUITE_P(
    Distances, SensingRange,
    ::testing::Values(RangeCase{"well_within", 5.0, 20.0, true}, RangeCase{"just_within", 19.9, 20.0, true},
                      RangeCase{"just_beyond", 20.1, 20.0, false}, RangeCase{"far_beyond", 300.0, 20.0, false},
                      RangeCase{"zero_is_unlimited", 300.0, 0.0, true},
                      RangeCase{"inf_is_unlimited", 300.0, kInf, true}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// What a scripted side sees, and the hidden budget.

/// The other's relative state (km, km/s) in agent k's rotating LVLH frame, from a policy's view.
std::array<Vec3, 2> relativeIn(const PolicyView& v) {
    // Undoes what the policy view did. The view gives inertial states, and the transform brings
    // them back to the observer's rotating frame, where they can be compared with a stored
    // sighting.
    std::array<Vec3, 2> rel;
    RV_J20002LVLH(v.r_self, v.v_self, v.r_other, v.v_other, rel[0], rel[1]);
    return rel;
}

// A script needs inertial states, but a sighting is relative. The view therefore places the
// sighting of two steps ago around the observer's present orbit. The observer's own values stay
// exact, and the other's budget is replaced by its initial one because it is hidden.
TEST(SensingView, AScriptSeesTheDelayedSightingAroundItsOwnOrbitNow) {
    RYNSettings settings;
    Veltrane env(settings);
    env.resetWithStates(pairAhead(8.0));
    SensingOptions so;
    so.noise = true;
    so.delay_steps = 2;
    so.hide_other_budget = true;
    const Match sensed(gameOf(ObservationKind::Scaled, so));
    SensingState s = SensingState::seeded(env.randomSeed());
    sensed.beginEpisode(env, s);
    MatchStreams streams = matchStreams(env.randomSeed());
    std::vector<Vec3> scratch(2);
    std::vector<double> rewards;
    // Without a range limit there is no seen flag, so a row has just kScaledObsSize values per
    // agent. The budget of the other agent is value 7 of each.
    std::vector<float> learn(2 * kScaledObsSize);
    StepColumns out;
    out.learn = learn.data();
    for (int t = 1; t <= 6; ++t) {
        const std::array<double, 6> a = requestsAt(t);
        sensed.step(env, a.data(), streams, s, scratch, rewards, out, 0);
    }
    ASSERT_LT(env.satStates()[0].dv_remain, env.dvInit(0)) << "precondition: budgets were spent";
    for (int k = 0; k < 2; ++k) {
        const PolicyView v = policyViewOf(env, k, so, s);
        const PolicyView exact = policyViewOf(env, k);
        EXPECT_EQ(v.r_self, exact.r_self);
        EXPECT_EQ(v.v_self, exact.v_self);
        EXPECT_EQ(v.dv_remain_self, exact.dv_remain_self);
        EXPECT_EQ(v.dv_remain_other, env.dvInit(1 - k)) << "hidden: the initial budget";
        const std::array<Vec3, 2> rel = relativeIn(v);
        // Age 0 is the sighting of the latest step, so age 2 is the one shown under a delay of 2.
        // The comparison allows 1e-9 km because the trip to inertial coordinates and back rounds
        // numbers as large as the orbit radius.
        const Sighting& then = s.at(k, 2);
        EXPECT_LT((rel[0] - then.rho).norm(), 1e-9) << "agent " << k;
        EXPECT_LT((rel[1] - then.rho_dot).norm(), 1e-12) << "agent " << k;
        // Noise and delay together must move the shown position by more than 1 m. Otherwise the
        // checks above would also pass for a view that simply returned the truth.
        EXPECT_GT((rel[0] - relativeIn(exact)[0]).norm(), 1e-3) << "the view is not the truth, agent " << k;
        // The hidden budget in the observation: the initial one, scaled.
        EXPECT_EQ(learn[static_cast<std::size_t>(k * kScaledObsSize + 7)],
                  static_cast<float>(env.dvInit(1 - k) / kLearnDvScale));
    }
}

// A game of external agents first fills the sighting history. A second match with a scripted
// pursuer then works on the same environment and sensing state and computes requests without
// acting, so the expected action can be derived from exactly the state it saw.
TEST(SensingView, AScriptedSideActsOnWhatItSees) {
    RYNSettings settings;
    Veltrane env(settings);
    env.resetWithStates(pairAhead(8.0));
    SensingOptions so;
    so.noise = true;
    so.delay_steps = 3;
    const Match external(gameOf(ObservationKind::Scaled, so));
    SensingState s = SensingState::seeded(env.randomSeed());
    external.beginEpisode(env, s);
    MatchStreams streams = matchStreams(env.randomSeed());
    std::vector<Vec3> scratch(2);
    std::vector<double> rewards;
    for (int t = 1; t <= 5; ++t) {
        const std::array<double, 6> a = requestsAt(t);
        external.step(env, a.data(), streams, s, scratch, rewards, StepColumns{}, 0);
    }
    MatchOptions hill;
    hill.observation = ObservationKind::Scaled;
    hill.pursuer = PolicyKind::Hill;
    const Match scripted(hill, so);
    const double blue_request[6] = {1e-3, 0.0, 0.0, 0.0, 0.0, 0.0};
    // The requests of both sides land in scratch, blue's at index 0 and red's at index 1. Blue is
    // external and its three numbers pass through unchanged, while the script overrides red's
    // zeros.
    scripted.requests(env, blue_request, streams, s, scratch);
    // A copy of the pursuer's stream word, so the direct calls below cannot move the stream that
    // belongs to the match.
    std::uint64_t word = streams.pursuer;
    const Vec3 on_sensed = scriptedAction(PolicyKind::Hill, policyViewOf(env, 1, so, s), word);
    const Vec3 on_truth = scriptedAction(PolicyKind::Hill, policyViewOf(env, 1), word);
    EXPECT_EQ(scratch[0], Vec3(1e-3, 0.0, 0.0)) << "blue's request is the caller's";
    EXPECT_EQ(scratch[1], on_sensed);
    EXPECT_GT((on_sensed - on_truth).norm(), 1e-9) << "precondition: the sensed view changes hill's request";
}

// The satellites start 8 km apart with a limit of 9 km and burn away from each other, so red is
// seen at first and lost later. From then on the script's view keeps the last relative state fixed
// in blue's frame, while that frame itself moves on with blue's orbit.
TEST(SensingView, OutOfRangeAScriptKeepsTheLastRelativeStateItSensed) {
    RYNSettings settings;
    Veltrane env(settings);
    env.resetWithStates(pairAhead(8.0));
    SensingOptions so;
    so.max_range_km = 9.0;
    const Match sensed(gameOf(ObservationKind::Relative, so));
    SensingState s = SensingState::seeded(env.randomSeed());
    sensed.beginEpisode(env, s);
    MatchStreams streams = matchStreams(env.randomSeed());
    std::vector<Vec3> scratch(2);
    std::vector<double> rewards;
    std::vector<float> learn(2 * (kRelativeObsSize + 1));
    StepColumns out;
    out.learn = learn.data();
    const double away[6] = {0.0, -0.01, 0.0, 0.0, 0.01, 0.0};  // both along-track, apart
    Sighting last_seen = s.at(0, 0);
    int unseen_steps = 0;
    for (int t = 0; t < 30; ++t) {
        sensed.step(env, away, streams, s, scratch, rewards, out, 0);
        // The flag of agent 0 follows its kRelativeObsSize values. It must agree with the newest
        // sighting, which is the shown one because there is no delay.
        const bool seen = learn[kRelativeObsSize] == 1.0f;
        EXPECT_EQ(seen, s.at(0, 0).seen);
        // While red is seen, the expected state is renewed at every step. Once it is lost the copy
        // stays as it is, so the checks below compare against the step just before the loss, not
        // against the start.
        if (seen) {
            last_seen = s.at(0, 0);
            continue;
        }
        ++unseen_steps;
        const std::array<Vec3, 2> rel = relativeIn(policyViewOf(env, 0, so, s));
        EXPECT_LT((rel[0] - last_seen.rho).norm(), 1e-9) << "step " << t;
        EXPECT_LT((rel[1] - last_seen.rho_dot).norm(), 1e-12) << "step " << t;
    }
    EXPECT_GT(unseen_steps, 5) << "precondition: red left the range";
}

// ---------------------------------------------------------------------------------------
// Without sensing the game is today's; with nothing degraded the sensed rows are the true ones.

/// Steps one environment (seed 23, episodes of 10 steps, reset when one ends) through `match`
/// with requestsAt's requests for `steps` steps and returns every learnable row written.
std::vector<float> rollout(const Match& match, int steps) {
    RYNSettings settings;
    settings.setInt("random_seed", 23);
    settings.setFloat("terminal_time", 100.0f);
    Veltrane env(settings);
    // The noise stream is seeded once for the whole run, and beginEpisode renews just the
    // sightings at each reset. Noise thus goes on through the episodes and does not repeat from
    // one to the next.
    SensingState s = SensingState::seeded(env.randomSeed());
    match.beginEpisode(env, s);
    MatchStreams streams = matchStreams(env.randomSeed());
    std::vector<Vec3> scratch(2);
    std::vector<double> rewards;
    const std::size_t width = 2 * static_cast<std::size_t>(match.learnSize());
    std::vector<float> rows(width * static_cast<std::size_t>(steps));
    for (int t = 0; t < steps; ++t) {
        // The reset comes before the next step, not after the last one, so the row that ended an
        // episode stays in the result. After a reset the sightings must begin again, or the new
        // episode would show satellites of the old one.
        if (env.isTerminal() || env.isTruncated()) {
            env.reset();
            match.beginEpisode(env, s);
        }
        StepColumns out;
        out.learn = rows.data() + width * static_cast<std::size_t>(t);
        const std::array<double, 6> a = requestsAt(t);
        match.step(env, a.data(), streams, s, scratch, rewards, out, 0);
    }
    return rows;
}

// Sigmas count for nothing while noise is off, and an infinite range equals no limit, so active()
// must be false. The rows then have to equal those of a plain game byte for byte. Twenty-five
// steps with episodes of ten include resets, so the episode starts are compared too.
TEST(SensingOff, OptionsWithEveryPartOffLeaveTheGameAsItIs) {
    SensingOptions off;  // sigmas set, but no noise, no delay, no cut-off, budget shown
    off.range_sigma_km = 3.0;
    off.angle_sigma_rad = 0.2;
    off.range_rate_sigma_kms = 0.1;
    off.max_range_km = kInf;
    ASSERT_FALSE(off.active());
    for (ObservationKind kind : {ObservationKind::Relative, ObservationKind::Scaled, ObservationKind::Tracking}) {
        const Match plain(gameOf(kind, SensingOptions{}));
        const Match with_off(gameOf(kind, off));
        EXPECT_EQ(with_off.learnSize(), observationSize(kind));
        const std::vector<float> a = rollout(plain, 25);
        const std::vector<float> b = rollout(with_off, 25);
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << observationSize(kind);
    }
}

// Here the sensed path does run, since a finite range turns it on, but 1e9 km is never exceeded.
// It must therefore return the true values without even a rounding difference.
TEST(SensingOff, NothingDegradedShowsTheTrueRowsThroughTheSensedPath) {
    SensingOptions so;
    so.max_range_km = 1e9;  // on (the rows carry "seen"), but nothing is degraded
    for (ObservationKind kind : {ObservationKind::Relative, ObservationKind::Scaled, ObservationKind::Tracking}) {
        const int base = observationSize(kind);
        const std::vector<float> want = rollout(gameOf(kind, SensingOptions{}), 25);
        const std::vector<float> got = rollout(gameOf(kind, so), 25);
        // A row here is one agent at one step, so 25 steps give 50 rows. The sensed rows are one
        // value longer, which is why the two lists are walked with different strides.
        for (std::size_t row = 0; row < want.size() / static_cast<std::size_t>(base); ++row) {
            for (int e = 0; e < base; ++e) {
                ASSERT_TRUE(sameBits(got[row * static_cast<std::size_t>(base + 1) + static_cast<std::size_t>(e)],
                                     want[row * static_cast<std::size_t>(base) + static_cast<std::size_t>(e)]))
                    << base << " values, row " << row << " element " << e;
            }
            ASSERT_EQ(got[row * static_cast<std::size_t>(base + 1) + static_cast<std::size_t>(base)], 1.0f);
        }
    }
}

TEST(SensingOff, CallsWithoutTheSensingStateAreRefusedWhileTheGameSenses) {
    RYNSettings settings;
    Veltrane env(settings);
    SensingOptions so;
    so.noise = true;
    const Match sensed(gameOf(ObservationKind::Scaled, so));
    MatchStreams streams = matchStreams(env.randomSeed());
    std::vector<Vec3> scratch(2);
    std::vector<double> rewards;
    const double a[6] = {};
    const SatState blue_before = env.satStates()[0];
    // The check has to come before the environment is touched. A caller that catches the exception
    // then still has the state it had before, and blue's record proves it.
    EXPECT_THROW(sensed.step(env, a, streams, scratch, rewards, StepColumns{}, 0), std::logic_error);
    EXPECT_TRUE(test::sameRecord(env.satStates()[0], blue_before)) << "refused before acting";
    EXPECT_THROW(sensed.writeRow(env, 0, 0.0, 0.0, false, false, StepColumns{}), std::logic_error);
    EXPECT_THROW(sensed.requests(env, a, streams, scratch), std::logic_error);
}

// Columns: case name, the options refused.
struct RefusedCase {
    const char* name;
    SensingOptions options;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class SensingRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(SensingRefused, MatchAndBatchRefuseTheOptions) {
    MatchOptions m;
    m.observation = ObservationKind::Scaled;
    // The inner parentheses are needed because the macro would otherwise split its arguments at
    // the comma inside the braces.
    EXPECT_THROW((Match{m, GetParam().options}), std::invalid_argument);
    RYNSettings settings;
    // The other batch options are valid, so the exception can come from nothing but the sensing
    // options.
    BatchOptions b;
    b.num_envs = 2;
    b.num_threads = 1;
    b.observation = ObservationKind::Scaled;
    b.sensing = GetParam().options;
    EXPECT_THROW((VeltraneBatch{settings, b}), std::invalid_argument);
}

// Noise is switched on first, so sensing is active in every case and the edited value is the one
// thing wrong with it. The lambdas below capture nothing and therefore convert to the plain
// function pointer.
SensingOptions with(void (*edit)(SensingOptions&)) {
    SensingOptions o;
    o.noise = true;
    edit(o);
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    BadValues, SensingRefused,
    ::testing::Values(
        RefusedCase{"negative_range_sigma", with([](SensingOptions& o) { o.range_sigma_km = -0.1; })},
        RefusedCase{"nan_angle_sigma", with([](SensingOptions& o) { o.angle_sigma_rad = NAN; })},
        RefusedCase{"infinite_rate_sigma", with([](SensingOptions& o) { o.range_rate_sigma_kms = kInf; })},
        RefusedCase{"negative_delay", with([](SensingOptions& o) { o.delay_steps = -1; })},
        RefusedCase{"delay_beyond_the_longest", with([](SensingOptions& o) { o.delay_steps = kSensingDelayMax + 1; })},
        RefusedCase{"negative_range", with([](SensingOptions& o) { o.max_range_km = -1.0; })},
        RefusedCase{"nan_range", with([](SensingOptions& o) { o.max_range_km = NAN; })}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The noise stream: its own, advanced only by noise, the same amount every sensing.

// Columns: noise on, the sensing range (km).
struct StreamCase {
    bool noise;
    double max_range_km;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << (c.noise ? "noise" : "no noise") << ", range " << c.max_range_km;
}

class SensingStream : public ::testing::TestWithParam<StreamCase> {};

// Three batches get the same seeds and requests. Comparing the plain one with the sensing one
// shows that sensing changes neither states nor resets. Comparing the limited one with the
// unlimited one shows that a sighting out of range still uses up its random numbers, so changing
// the range does not shift later noise.
TEST_P(SensingStream, MovesWithNoiseAloneWhateverTheRangeAndLeavesTheEpisodesAlone) {
    const StreamCase c = GetParam();
    constexpr std::size_t n = 3;
    RYNSettings settings;
    settings.setInt("random_seed", 5);
    settings.setFloat("terminal_time", 60.0f);
    BatchOptions plain;
    plain.num_envs = n;
    plain.num_threads = 1;
    plain.observation = ObservationKind::Tracking;
    plain.autoreset = AutoresetMode::SameStep;
    // Three batches: without sensing, sensing as the case says, and sensing without a cut-off.
    BatchOptions sensing_options = plain;
    sensing_options.sensing.noise = c.noise;
    sensing_options.sensing.delay_steps = 1;
    sensing_options.sensing.max_range_km = c.max_range_km;
    BatchOptions unlimited_options = sensing_options;
    unlimited_options.sensing.max_range_km = 0.0;
    VeltraneBatch a(settings, plain);
    VeltraneBatch b(settings, sensing_options);
    VeltraneBatch unlimited(settings, unlimited_options);
    std::vector<double> obs_a(n * 24), obs_b(n * 24);
    // The output needs a real bool pointer, which std::vector<bool> cannot give because it packs
    // its values into bits.
    std::unique_ptr<bool[]> ended(new bool[n]());
    BatchStepOutputs out_a, out_b;
    out_a.now.obs = obs_a.data();
    out_b.now.obs = obs_b.data();
    out_b.ended = ended.get();
    int resets = 0;
    // In 20 steps each of the three environments completes three episodes of 6 steps, which gives
    // the nine resets required below.
    for (int t = 0; t < 20; ++t) {  // at least three episodes of 6 steps
        std::vector<double> actions;
        for (std::size_t i = 0; i < n; ++i) {
            const std::array<double, 6> r = requestsAt(t + static_cast<int>(i));
            actions.insert(actions.end(), r.begin(), r.end());
        }
        a.step(actions.data(), out_a);
        b.step(actions.data(), out_b);
        unlimited.step(actions.data(), BatchStepOutputs{});
        ASSERT_EQ(obs_a, obs_b) << "the true states and episodes do not depend on sensing, step " << t;
        for (std::size_t i = 0; i < n; ++i) resets += ended[i] ? 1 : 0;
    }
    ASSERT_GE(resets, 9) << "precondition: every environment went through episodes";
    for (std::size_t i = 0; i < n; ++i) {
        // Environment i has the batch seed plus i, here 5, 6 and 7. Without noise its stream must
        // still be at this starting word after all the steps and resets, so the word changes
        // through noise alone.
        const std::uint64_t start = sensingStreamSeed(static_cast<std::int32_t>(5 + i));
        if (c.noise) {
            EXPECT_NE(b.sensing(i).rng, start) << i;
        } else {
            EXPECT_EQ(b.sensing(i).rng, start) << i;
        }
        EXPECT_EQ(b.sensing(i).rng, unlimited.sensing(i).rng) << "draws do not depend on the range, " << i;
        // The engine that draws the episodes must be at the same point in both batches. Noise
        // drawn from it would have changed every later episode start.
        EXPECT_EQ(a.saveEnv(i).engine, b.saveEnv(i).engine) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(NoiseAndRange, SensingStream,
                         ::testing::Values(StreamCase{true, 0.0}, StreamCase{true, 1.0}, StreamCase{false, 1.0},
                                           StreamCase{false, kInf}));

// Five seeds with three streams each give 15 words. Sorting puts equal words next to each other,
// so finding no equal neighbours means that no two streams start alike.
TEST(SensingStream, EachEnvironmentHasItsOwnStreamApartFromThePolicies) {
    std::vector<std::uint64_t> words;
    for (std::int32_t seed : {0, 1, 2, -1, 12345}) {
        words.push_back(sensingStreamSeed(seed));
        words.push_back(policyStreamSeed(seed, PolicySide::Evader));
        words.push_back(policyStreamSeed(seed, PolicySide::Pursuer));
    }
    std::sort(words.begin(), words.end());
    EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
}

// ---------------------------------------------------------------------------------------
// The batch against single matches, every option on.

// Columns: autoreset mode, threads, observation kind, scripted pursuer (else external).
struct BatchCase {
    AutoresetMode mode;
    int threads;
    ObservationKind kind;
    bool scripted_pursuer;
};

void PrintTo(const BatchCase& c, std::ostream* os) {
    *os << (c.mode == AutoresetMode::NextStep ? "next step" : "same step") << ", " << c.threads << " threads, "
        << observationSize(c.kind) << " values" << (c.scripted_pursuer ? ", zem" : "");
}

class SensingBatch : public ::testing::TestWithParam<BatchCase> {};

SensingOptions everyOption() {
    SensingOptions so;
    so.noise = true;
    so.delay_steps = 2;
    so.max_range_km = 15.0;  // episodes start 6 to 25 km apart: some seen, some not
    so.hide_other_budget = true;
    return so;
}

void shortGame(RYNSettings& s) {
    s.setInt("random_seed", 31);
    s.setFloat("terminal_time", 80.0f);
}

// Plays the same nine matches twice, once in the batch and once by hand with one environment,
// stream set and sensing state per match. Rows, rewards, final sensing and policy streams must
// agree exactly, so neither the number of threads nor the split into blocks may affect a result.
TEST_P(SensingBatch, EqualsSingleMatchesBitForBit) {
    const BatchCase c = GetParam();
    constexpr std::size_t n = 9;
    RYNSettings settings;
    shortGame(settings);
    BatchOptions options;
    options.num_envs = n;
    options.num_threads = c.threads;
    // Nine environments do not divide evenly by 2, so the batch also has to handle a remainder.
    options.block_size = 2;
    options.autoreset = c.mode;
    options.observation = c.kind;
    if (c.scripted_pursuer) options.pursuer = PolicyKind::Zem;
    options.sensing = everyOption();
    VeltraneBatch batch(settings, options);
    MatchOptions mo;
    mo.observation = c.kind;
    mo.pursuer = options.pursuer;
    const Match game(mo, options.sensing);
    const std::size_t width = 2 * static_cast<std::size_t>(game.learnSize());

    // Each environment has its own settings because the seeds differ. The pointers keep the
    // addresses fixed while the vectors grow, and since the settings are declared before the
    // environments they are destroyed after them.
    std::vector<std::unique_ptr<RYNSettings>> own;
    std::vector<std::unique_ptr<Veltrane>> envs;
    std::vector<MatchStreams> streams;
    std::vector<SensingState> sensing;
    std::vector<bool> pending(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        own.push_back(std::make_unique<RYNSettings>());
        shortGame(*own.back());
        own.back()->setInt("random_seed", 31 + static_cast<int>(i));
        envs.push_back(std::make_unique<Veltrane>(*own.back()));
        streams.push_back(matchStreams(envs.back()->randomSeed()));
        sensing.push_back(SensingState::seeded(envs.back()->randomSeed()));
        game.beginEpisode(*envs.back(), sensing.back());
    }
    std::vector<Vec3> scratch(2);
    std::vector<double> rewards;
    std::vector<float> got(n * width), want(n * width);
    std::vector<double> got_r(2 * n), want_r(2 * n);
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<double> request(-0.012, 0.012);
    int unseen = 0, resets = 0;
    for (int t = 0; t < 40; ++t) {
        std::vector<double> actions(6 * n);
        for (double& x : actions) x = request(rng);
        BatchStepOutputs out;
        out.now.learn = got.data();
        out.now.rewards = got_r.data();
        batch.step(actions.data(), out);
        StepColumns ref;
        ref.learn = want.data();
        ref.rewards = want_r.data();
        for (std::size_t i = 0; i < n; ++i) {
            Veltrane& env = *envs[i];
            // In next-step mode the call after an episode's end resets and does not act: the
            // requests are ignored, both rewards are 0 and the row shows the new episode's first
            // state. The continue skips the normal step for this environment.
            if (c.mode == AutoresetMode::NextStep && pending[i]) {
                env.reset();
                game.beginEpisode(env, sensing[i]);
                game.writeRow(env, sensing[i], i, 0.0, 0.0, false, false, ref);
                pending[i] = false;
                ++resets;
                continue;
            }
            game.step(env, actions.data() + 6 * i, streams[i], sensing[i], scratch, rewards, ref, i);
            if (env.isTerminal() || env.isTruncated()) {
                if (c.mode == AutoresetMode::NextStep) {
                    pending[i] = true;
                } else {
                    // In same-step mode the reset happens within the call that ended the episode.
                    // The row is written again to show the new episode, but the rewards are those
                    // of the step that ended the old one, so they are read back from the reference
                    // row and passed on. Zeros here would lose them.
                    env.reset();
                    game.beginEpisode(env, sensing[i]);
                    game.writeRow(env, sensing[i], i, want_r[2 * i], want_r[2 * i + 1], false, false, ref);
                    ++resets;
                }
            }
            unseen += sensing[i].at(0, 0).seen ? 0 : 1;
        }
        ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << "step " << t;
        ASSERT_EQ(got_r, want_r) << "step " << t;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Compares the whole sensing state, including the noise word and the stored sightings. A
        // difference that has not yet reached a row because of the delay would still be found.
        EXPECT_TRUE(batch.sensing(i) == sensing[i]) << i;
        EXPECT_EQ(batch.saveEnv(i).streams, streams[i]) << i;
    }
    EXPECT_GT(resets, 0) << "precondition: episodes were reset";
    EXPECT_GT(unseen, 0) << "precondition: some sightings were out of range";
}

INSTANTIATE_TEST_SUITE_P(
    ModesAndThreads, SensingBatch,
    ::testing::Values(BatchCase{AutoresetMode::NextStep, 1, ObservationKind::Tracking, false},
                      BatchCase{AutoresetMode::NextStep, 2, ObservationKind::Scaled, true},
                      BatchCase{AutoresetMode::SameStep, 2, ObservationKind::Tracking, true},
                      BatchCase{AutoresetMode::SameStep, 3, ObservationKind::Relative, false}));

// ---------------------------------------------------------------------------------------
// Saved and restored sensing, and a failed step.

/// Every environment's rows of `steps` steps of `batch` under fixed requests.
std::vector<float> stepRows(VeltraneBatch& batch, int steps, int first) {
    const std::size_t n = batch.numEnvs();
    const std::size_t width = 2 * static_cast<std::size_t>(batch.learnSize());
    std::vector<float> rows(n * width * static_cast<std::size_t>(steps));
    for (int t = 0; t < steps; ++t) {
        std::vector<double> actions;
        for (std::size_t i = 0; i < n; ++i) {
            // The first step number shifts the pattern, so two calls with the same number replay
            // the same requests and a different number continues elsewhere. The factor 5 gives
            // neighbouring environments different requests at the same step.
            const std::array<double, 6> r = requestsAt(first + t + 5 * static_cast<int>(i));
            actions.insert(actions.end(), r.begin(), r.end());
        }
        BatchStepOutputs out;
        out.now.learn = rows.data() + n * width * static_cast<std::size_t>(t);
        batch.step(actions.data(), out);
    }
    return rows;
}

BatchOptions sensingBatch(std::size_t n) {
    BatchOptions options;
    options.num_envs = n;
    options.num_threads = 2;
    options.observation = ObservationKind::Tracking;
    options.sensing = everyOption();
    return options;
}

// ---------------------------------------------------------------------------------------
// What a policy of either side reads of a batch under sensing (VeltraneBatch::getSensedView).

// Columns: case name, sensing options, whether the other's burn comes back exactly (no noise,
// no delay: the sighting's frames are the true ones).
struct SensedViewCase {
    const char* name;
    SensingOptions options;
    bool exact_burn;
};

void PrintTo(const SensedViewCase& c, std::ostream* os) {
    *os << c.name;
}

class SensedView : public ::testing::TestWithParam<SensedViewCase> {};

// Checks both observers on the same stepped batch. The observer's half of the view must equal the
// true states and burns. The other's half must equal what a scripted policy would be given, so
// learned and scripted policies see the same satellite.
TEST_P(SensedView, OwnRowsAreExactAndTheOtherIsTheShownSighting) {
    const SensedViewCase c = GetParam();
    constexpr std::size_t n = 3;
    RYNSettings settings;
    shortGame(settings);
    BatchOptions options;
    options.num_envs = n;
    options.num_threads = 1;
    options.observation = ObservationKind::Tracking;
    options.sensing = c.options;
    VeltraneBatch batch(settings, options);
    stepRows(batch, 5, 0);
    // An environment has 16 state values, eight per satellite: position, velocity, budget and the
    // alive flag. The burns take three values per satellite.
    std::vector<double> exact(n * 16), exact_burns(n * 6), seen(n * 16), seen_burns(n * 6);
    batch.getStates(exact.data());
    batch.getApplied(exact_burns.data());
    for (int k = 0; k < 2; ++k) {
        batch.getSensedView(k, seen.data(), seen_burns.data());
        const int other = 1 - k;
        for (std::size_t i = 0; i < n; ++i) {
            const double* own_row = seen.data() + i * 16 + static_cast<std::size_t>(k) * 8;
            const double* other_row = seen.data() + i * 16 + static_cast<std::size_t>(other) * 8;
            for (int col = 0; col < 8; ++col) {
                EXPECT_EQ(own_row[col], exact[i * 16 + static_cast<std::size_t>(k) * 8 + col]) << "env " << i;
            }
            EXPECT_EQ(other_row[7], exact[i * 16 + static_cast<std::size_t>(other) * 8 + 7]) << "alive is exact";
            for (int col = 0; col < 3; ++col) {
                EXPECT_EQ(seen_burns[i * 6 + static_cast<std::size_t>(k) * 3 + col],
                          exact_burns[i * 6 + static_cast<std::size_t>(k) * 3 + col]);
            }
            const Veltrane& env = batch.environment(i);
            // With all options off, the view must be an exact copy of the true arrays, and there
            // is no sighting worth comparing.
            if (!c.options.active()) {
                EXPECT_TRUE(std::equal(seen.begin(), seen.end(), exact.begin()));
                EXPECT_TRUE(std::equal(seen_burns.begin(), seen_burns.end(), exact_burns.begin()));
                continue;
            }
            const PolicyView v = policyViewOf(env, k, c.options, batch.sensing(i));
            EXPECT_EQ(Vec3(other_row[0], other_row[1], other_row[2]), v.r_other);
            EXPECT_EQ(Vec3(other_row[3], other_row[4], other_row[5]), v.v_other);
            EXPECT_EQ(other_row[6], v.dv_remain_other);
            const Vec3 burn(seen_burns[i * 6 + other * 3], seen_burns[i * 6 + other * 3 + 1],
                            seen_burns[i * 6 + other * 3 + 2]);
            const Vec3 truth(exact_burns[i * 6 + other * 3], exact_burns[i * 6 + other * 3 + 1],
                             exact_burns[i * 6 + other * 3 + 2]);
            // The shown sighting is as old as the delay. If it was out of range its burn is
            // reported as zero, although position and velocity still come from the last state
            // sensed.
            const Sighting& shown = batch.sensing(i).at(k, c.options.delay_steps);
            if (!shown.seen) {
                EXPECT_EQ(burn, Vec3::Zero()) << "an unseen other's burn is not shown";
                continue;
            }
            // The burn is stored in one frame and returned in another, which turns it but cannot
            // change its length.
            EXPECT_NEAR(burn.norm(), shown.burn.norm(), 1e-15) << "the sighting's burn, turned";
            // A delayed burn belongs to an earlier step and cannot be compared with this step's.
            // Without delay, a sensed frame is turned slightly against the true one by the noise,
            // and 1e-3 of the burn's length allows a turn of about one milliradian.
            if (c.options.delay_steps == 0) {  // this step's burn, in frames sensed with or without errors
                EXPECT_LT((burn - truth).norm(), c.exact_burn ? 1e-15 : 1e-3 * truth.norm())
                    << "env " << i << " observer " << k;
            }
        }
    }
    EXPECT_THROW(batch.getSensedView(2, seen.data(), seen_burns.data()), std::invalid_argument);
}

SensingOptions noiseOnly() {
    SensingOptions so;
    so.noise = true;
    return so;
}

SensingOptions delayOnly() {
    SensingOptions so;
    so.delay_steps = 2;
    return so;
}

SensingOptions hiddenBudget() {
    SensingOptions so;
    so.hide_other_budget = true;
    return so;
}

INSTANTIATE_TEST_SUITE_P(
    Options, SensedView,
    ::testing::Values(SensedViewCase{"off", SensingOptions{}, true}, SensedViewCase{"noise", noiseOnly(), false},
                      SensedViewCase{"delay", delayOnly(), false},
                      SensedViewCase{"hidden_budget", hiddenBudget(), true},
                      SensedViewCase{"every_option", everyOption(), false}),
    [](const ::testing::TestParamInfo<SensedViewCase>& info) { return std::string(info.param.name); });

// Eleven steps take the batch past its first episode of eight, so the saved states lie in the
// middle of an episode with a used stream and a filled history. The next 15 steps are then
// repeated from the saved states in two ways and must give the same rows.
TEST(SensingSaved, RestoredStreamsAndSightingsReproduceTheSameNoise) {
    constexpr std::size_t n = 4;
    RYNSettings settings;
    shortGame(settings);
    VeltraneBatch batch(settings, sensingBatch(n));
    stepRows(batch, 11, 0);
    std::vector<BatchEnvState> saved;
    for (std::size_t i = 0; i < n; ++i) saved.push_back(batch.saveEnv(i));
    ASSERT_TRUE(saved.front().sensing.has_value());
    const std::vector<float> first = stepRows(batch, 15, 100);

    // The same batch put back.
    for (std::size_t i = 0; i < n; ++i) batch.restoreEnv(i, saved[i]);
    EXPECT_EQ(stepRows(batch, 15, 100), first);

    // A new batch, the sensing carried through its flat form (as a pickle carries it).
    VeltraneBatch copy(settings, sensingBatch(n));
    // Room for two agents with kSensingAges sightings each, kSightingValues numbers per sighting.
    // The stream word is not among them and is handed over separately, since a double cannot hold
    // every 64-bit integer.
    std::vector<double> rows(2 * kSensingAges * kSightingValues);
    for (std::size_t i = 0; i < n; ++i) {
        const SensingState& kept = saved[i].sensing.value();
        kept.writeSightings(rows.data());
        BatchEnvState s = saved[i];
        s.sensing = SensingState::fromSightings(kept.rng, rows.data());
        EXPECT_TRUE(s.sensing.value() == kept) << i;
        copy.restoreEnv(i, s);
    }
    EXPECT_EQ(stepRows(copy, 15, 100), first);

    // Another stream word gives other noise (the rows do depend on it).
    VeltraneBatch other(settings, sensingBatch(n));
    for (std::size_t i = 0; i < n; ++i) {
        SensingState changed = saved[i].sensing.value();
        // Exclusive or with a nonzero constant always gives a different word. The sightings stay
        // the same, so a difference in the rows can come from later noise alone.
        changed.rng ^= 0x5A5A5A5A5A5A5A5Aull;
        BatchEnvState s = saved[i];
        s.sensing = changed;
        other.restoreEnv(i, s);
    }
    EXPECT_NE(stepRows(other, 15, 100), first);
}

// A saved state may lack the sensing part. The restore then seeds the stream afresh from the
// environment's seed and takes the first sighting from the restored satellites. The stream
// position reached in the five steps is given up, so such a restore does not repeat the earlier
// noise.
TEST(SensingSaved, AStateWithoutSensingStartsItFromTheSeedOnTheRestoredState) {
    RYNSettings settings;
    shortGame(settings);
    VeltraneBatch batch(settings, sensingBatch(2));
    stepRows(batch, 5, 0);
    BatchEnvState s = batch.saveEnv(1);
    s.sensing.reset();
    batch.restoreEnv(1, s);
    SensingState want = SensingState::seeded(batch.seed(1));
    want.begin(batch.environment(1), everyOption());
    EXPECT_TRUE(batch.sensing(1) == want);
}

TEST(SensingSaved, SightingsWithAnUnclearSeenValueAreRefused) {
    std::vector<double> rows(2 * kSensingAges * kSightingValues, 0.0);
    // Value 9 of a sighting is its seen flag, here of the fourth row. It has to be 0 or 1, and 0.5
    // is refused, not rounded to one of them.
    rows[kSightingValues * 3 + 9] = 0.5;
    EXPECT_THROW(SensingState::fromSightings(1, rows.data()), std::invalid_argument);
}

// One environment out of five cannot finish its step. The exception must leave the sensing of all
// five as it was, including those whose own step would have succeeded, so that the caller can go
// on from a consistent batch.
TEST(SensingSaved, AFailedBatchStepLeavesEverySensingAsItWas) {
    constexpr std::size_t n = 5;
    RYNSettings settings;
    shortGame(settings);
    VeltraneBatch batch(settings, sensingBatch(n));
    stepRows(batch, 3, 0);
    // Environment 3 gets a record the Kepler solver cannot propagate over a step (1e-6 km from
    // the Earth's centre, no budget, so no request changes it).
    std::vector<double> states(n * 16);
    batch.getStates(states.data());
    const double bad[8] = {1e-6, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0};
    // Each environment takes 16 values, so this offset is the blue record of environment 3. The
    // mask limits the write to that environment, and the others keep their states.
    std::copy(bad, bad + 8, states.begin() + 16 * 3);
    std::unique_ptr<bool[]> mask(new bool[n]());
    mask[3] = true;
    batch.setStates(states.data(), mask.get());
    // The copies are taken after setStates, so they show the sensing right before the failing step
    // and not what it was before the bad record went in.
    std::vector<SensingState> before;
    for (std::size_t i = 0; i < n; ++i) before.push_back(batch.sensing(i));
    EXPECT_THROW(stepRows(batch, 1, 50), std::runtime_error);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(batch.sensing(i) == before[i]) << i;
    }
}

}  // namespace
}  // namespace ryn
