// Domain randomisation of a batch's episodes: draws within and across their ranges, each episode
// equal to an environment built from the drawn settings, off and pinned ranges unchanged, saved
// and restored streams, failed steps, thread counts, and refused ranges.
#include "env/randomization.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env/batch.h"
#include "env_test_support.h"

namespace ryn::test {
namespace {

// One row holds two agents of 12 numbers, so environment i occupies obs entries 24 i to 24 i + 23.
constexpr std::size_t kObs = 2 * 12;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Short GEO episodes that end in all three ways (10 steps of 10 s; start 0.01-0.5 km outside
// capture; red's budget 0.06 km/s).
void shortGame(RYNSettings& s) {
    s.setFloat("timestep", 10.0f);
    s.setFloat("terminal_time", 100.0f);
    s.setFloat("dist_init_offset_min", 0.01f);
    s.setFloat("dist_init_offset_max", 0.5f);
    s.setFloat("dv_init_red", 0.06f);
}

// The same game in LEO with 5 s steps, a shorter limit and a larger offset.
void shortLeoGame(RYNSettings& s) {
    // The base game must be set first because the lines below replace parts of it. Red's budget of
    // 0.06 km/s and the smallest offset of 0.01 km stay as set there, and an episode lasts at most
    // 60 / 5 = 12 steps.
    shortGame(s);
    s.setFloat("sma_base", 6778.0f);
    s.setFloat("sma_perturb_max", 2.0f);
    s.setFloat("timestep", 5.0f);
    s.setFloat("terminal_time", 60.0f);
    s.setFloat("dist_init_offset_max", 0.8f);
}

// Builds a fresh settings object on each call and hands it out as shared and const, the form a
// scenario holds. A plain function pointer is enough, since the configuring functions carry no
// state.
std::shared_ptr<const RYNSettings> settingsOf(void (*configure)(RYNSettings&)) {
    auto s = std::make_shared<RYNSettings>();
    configure(*s);
    return s;
}

/// Every value randomised, two scenarios (GEO two-body, LEO under J2).
Randomization everything() {
    Randomization r;
    r.set("dv_init_red", {0.04, 0.08});
    r.set("dv_init_blue", {0.05, 0.2});
    r.set("dv_max_per_step_red", {0.005, 0.012});
    r.set("dv_max_per_step_blue", {0.004, 0.01});
    r.set("capture_distance", {3.0, 6.0});
    // The highest smallest offset, 0.2 km, lies below the lowest largest offset, 0.3 km, so
    // whatever pair is drawn keeps min below max. Ranges that touch or overlap are refused when
    // the batch is built, so widen one only with an eye on the other.
    r.set("dist_init_offset_min", {0.01, 0.2});
    r.set("dist_init_offset_max", {0.3, 1.0});
    // Tests address these by position: index 0 is the GEO game, index 1 the LEO game, and 2 is the
    // first index that does not exist.
    r.scenarios = {{settingsOf(shortGame), Dynamics::TwoBody}, {settingsOf(shortLeoGame), Dynamics::J2}};
    return r;
}

BatchOptions randomized(std::size_t n, AutoresetMode mode, int threads, std::size_t block = 0) {
    BatchOptions o;
    o.num_envs = n;
    o.autoreset = mode;
    o.num_threads = threads;
    o.block_size = block;
    o.pursuer = PolicyKind::Zem;  // reads the caps, capture distance and budgets of its view
    o.observation = ObservationKind::Tracking;  // normalises by the caps and capture distance
    o.blue_reward = BlueReward::Evader;
    o.randomization = everything();
    return o;
}

/// Blue's requests (red is scripted): each component uniform in +-0.012 km/s.
std::vector<double> blueActions(std::mt19937_64& rng, std::size_t n) {
    // The bound of 0.012 lies above blue's highest cap per step, 0.01 km/s, so the requests
    // include some that exceed the drawn cap as well as some within it.
    std::uniform_real_distribution<double> component(-0.012, 0.012);
    // Six numbers per environment, blue's three first. Only those are drawn and red's three stay
    // zero: for i = 2 entries 12 to 14 are filled and 15 to 17 remain 0.
    std::vector<double> a(6 * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < 3; ++c) a[6 * i + c] = component(rng);
    }
    return a;
}

/// Every column of a step over n environments, owned here.
struct Rows {
    // In these initialisers learn_size is the parameter, which hides the member of the same name.
    // That matters because members are initialised in order of declaration and the member comes
    // last, so it holds nothing yet when learn is sized.
    Rows(std::size_t n, int learn_size)
        : obs(n * kObs), learn(n * 2 * static_cast<std::size_t>(learn_size)), rewards(2 * n), dv(2 * n),
          time(n), distance(n), terminal(new bool[n]()), truncated(new bool[n]()), ended(new bool[n]()),
          reason(n), learn_size(learn_size) {}

    // The result only points into this object's storage, so the Rows must outlive the call it is
    // passed to and its vectors must not be resized meanwhile.
    StepColumns columns() {
        StepColumns c;
        c.obs = obs.data();
        c.learn = learn.data();
        c.rewards = rewards.data();
        c.terminal = terminal.get();
        c.truncated = truncated.get();
        c.end_reason = reason.data();
        c.dv_remain = dv.data();
        c.sim_time = time.data();
        c.distance = distance.data();
        return c;
    }
    BatchStepOutputs outputs() {
        BatchStepOutputs o;
        o.now = columns();
        o.ended = ended.get();
        return o;
    }

    /// Whether row i equals row j of `other` bit for bit ("" if so, else the first column that differs).
    std::string differenceAt(std::size_t i, const Rows& other, std::size_t j) const {
        // Comparing bytes is stricter than ==, as 0.0 and -0.0 differ, yet it accepts two NaNs
        // with the same bits, which == would report as different.
        const auto same = [](const auto* x, const auto* y, std::size_t count) {
            return std::memcmp(x, y, sizeof(*x) * count) == 0;
        };
        // This object's learn_size gives the offsets into both sides, so the two Rows must have
        // been built with the same one. The row counts may differ: a batch of n rows is compared
        // with a single row through j = 0.
        const auto k = 2 * static_cast<std::size_t>(learn_size);
        if (!same(&obs[i * kObs], &other.obs[j * kObs], kObs)) return "obs";
        if (!same(&learn[i * k], &other.learn[j * k], k)) return "learn";
        if (!same(&rewards[2 * i], &other.rewards[2 * j], 2)) return "rewards";
        if (!same(&dv[2 * i], &other.dv[2 * j], 2)) return "dv_remain";
        if (!same(&time[i], &other.time[j], 1)) return "time";
        if (!same(&distance[i], &other.distance[j], 1)) return "distance";
        if (terminal[i] != other.terminal[j] || truncated[i] != other.truncated[j]) return "flags";
        if (reason[i] != other.reason[j]) return "end_reason";
        return "";
    }

    std::vector<double> obs;
    std::vector<float> learn;
    std::vector<double> rewards, dv, time, distance;
    // Plain bool arrays, because std::vector<bool> packs its bits and has no bool pointer to hand
    // to the columns.
    std::unique_ptr<bool[]> terminal, truncated, ended;
    std::vector<std::uint8_t> reason;
    int learn_size;
};

/// The settings of `drawn` as a caller would write them: the scenario's, the drawn values
/// through setFloat, and the seed.
std::unique_ptr<RYNSettings> drawnSettings(const EpisodeRandomizer& r, const EpisodeDraw& drawn, std::int32_t seed) {
    // The scenario is copied first and the draw written over it. All keys can be written without
    // asking which have a range, because a draw carries the scenario's own value for the others.
    // The cast to float loses nothing, as drawn values already are settings values.
    auto s = std::make_unique<RYNSettings>();
    r.settings(drawn.scenario).copyTo(*s);
    for (std::size_t k = 0; k < kRandomizedCount; ++k) {
        s->setFloat(std::string(kRandomizedKeys[k]), static_cast<float>(drawn.values[k]));
    }
    s->setInt("random_seed", seed);
    return s;
}

/// One environment of a randomised batch played alone: a Veltrane built from the drawn
/// settings for every episode (its engine carried over from the previous episode's), stepped
/// by a Match of the batch's options.
class Standalone {
public:
    // Must be built before the batch takes its first step, since the batch's current draw is taken
    // as the first episode. The batch is kept by reference and read again at each new episode, so
    // it must outlive this object.
    Standalone(const VeltraneBatch& batch, std::size_t i)
        : batch(batch), i(i), rules(batch.match().options()), streams(matchStreams(batch.seed(i))) {
        settings = drawnSettings(batch.randomization(), batch.episode(i), batch.seed(i));
        env = std::make_unique<Veltrane>(*settings);  // the first episode, as built
        // The dynamics belong to the scenario and are not among the settings, so they have to be
        // passed on separately here and again for each new episode.
        env->setDynamics(batch.randomization().dynamics(batch.episode(i).scenario));
        scratch.assign(2, Vec3::Zero());
    }

    /// The batch's environment i began a new episode: play it from settings of its draw.
    void newEpisode() {
        // The batch runs one engine through all episodes of an environment, whereas a new Veltrane
        // starts its engine from the seed. Without carrying the state over, later episodes would
        // start from the wrong random numbers. The state must be set before reset, which begins
        // the episode from it. Call this only after the batch has moved on, because
        // batch.episode(i) must already be the new draw.
        const std::string engine = env->engineState();
        auto next_settings = drawnSettings(batch.randomization(), batch.episode(i), batch.seed(i));
        auto next = std::make_unique<Veltrane>(*next_settings);
        next->setEngineState(engine);
        next->setDynamics(batch.randomization().dynamics(batch.episode(i).scenario));
        next->reset();
        env = std::move(next);  // before the settings it refers to are replaced
        settings = std::move(next_settings);
    }

    // Writes row 0 of out, so a Rows of one row is enough. The policy streams advance with the
    // steps and are not restarted by newEpisode; they run on from one episode to the next.
    void step(const double* actions, Rows& out) { rules.step(*env, actions, streams, scratch, rewards, out.columns(), 0); }
    // Gives the row of an episode that has just begun, with zero rewards and both flags false. A
    // caller that needs the rewards of the step before has to save them first.
    void observe(Rows& out) const { rules.writeRow(*env, 0, 0.0, 0.0, false, false, out.columns()); }
    bool ended() const { return env->isTerminal() || env->isTruncated(); }
    const Veltrane& environment() const { return *env; }

private:
    const VeltraneBatch& batch;
    std::size_t i;
    Match rules;
    MatchStreams streams;
    std::unique_ptr<RYNSettings> settings;
    std::unique_ptr<Veltrane> env;
    std::vector<Vec3> scratch;
    std::vector<double> rewards;
};

// ---------------------------------------------------------------------------------------
// Each episode is the episode of its drawn settings.

// Columns: autoreset mode (Disabled: the caller resets ended environments by mask), threads,
// environments.
struct EpisodeCase {
    AutoresetMode mode;
    int threads;
    std::size_t envs;
};

// GoogleTest finds this overload through the argument's namespace and uses it to describe the
// parameter of a failed case, instead of dumping its bytes.
void PrintTo(const EpisodeCase& c, std::ostream* os) {
    *os << "mode " << static_cast<int>(c.mode) << ", " << c.threads << " threads, " << c.envs << " envs";
}

class RandomizedEpisodes : public ::testing::TestWithParam<EpisodeCase> {};

// Plays the batch and one Standalone per environment side by side on the same actions and compares
// their rows bit for bit after each step. The autoreset mode decides when the lone environment
// starts its next episode, so the three branches below mirror the batch's three modes.
TEST_P(RandomizedEpisodes, EachEqualsAnEnvironmentBuiltFromItsDrawnSettings) {
    const EpisodeCase c = GetParam();
    RYNSettings base;
    base.setInt("random_seed", 808);
    VeltraneBatch batch(base, randomized(c.envs, c.mode, c.threads));
    const std::size_t n = c.envs;
    std::vector<Standalone> alone;
    alone.reserve(n);
    for (std::size_t i = 0; i < n; ++i) alone.emplace_back(batch, i);

    Rows got(n, batch.learnSize());
    // A single row reused for all environments in turn, so it must be compared before the loop
    // goes on to the next one.
    Rows want(1, batch.learnSize());
    batch.observe(got.columns());
    for (std::size_t i = 0; i < n; ++i) {
        alone[i].observe(want);
        ASSERT_EQ(got.differenceAt(i, want, 0), "") << "first episode of " << i;
        EXPECT_EQ(alone[i].environment().gameValues(), batch.environment(i).gameValues()) << i;
    }

    std::mt19937_64 rng(3);
    std::vector<bool> pending(n, false);
    std::vector<int> episodes(n, 1);
    std::unique_ptr<bool[]> mask(new bool[n]());
    for (int t = 0; t < 70; ++t) {
        const std::vector<double> actions = blueActions(rng, n);
        batch.step(actions.data(), got.outputs());
        for (std::size_t i = 0; i < n; ++i) {
            // Cleared at each step, so that the mask names only environments that ended in this
            // very step. A flag left over from an earlier step would reset an episode that is
            // still running.
            mask[i] = false;
            // If the episode ends at step 9, the row of step 9 shows the end and the row of step
            // 10 is the first of the next episode, with zero rewards. The actions given for step
            // 10 are not played in this environment.
            if (pending[i]) {  // NextStep: this step began its next episode
                alone[i].newEpisode();
                alone[i].observe(want);
                pending[i] = false;
                ++episodes[i];
            } else {
                alone[i].step(actions.data() + 6 * i, want);
                if (alone[i].ended()) {
                    if (c.mode == AutoresetMode::NextStep) {
                        pending[i] = true;
                    } else if (c.mode == AutoresetMode::SameStep) {
                        // The row shows the next episode with the ending step's rewards and flags.
                        const double rewards[2] = {want.rewards[0], want.rewards[1]};
                        // Saved before observe overwrites them with false, then put back together
                        // with the rewards. The remaining columns stay as observe leaves them, so
                        // budgets, time and distance are expected to be those of the new episode.
                        const bool terminal = want.terminal[0], truncated = want.truncated[0];
                        alone[i].newEpisode();
                        alone[i].observe(want);
                        std::copy(rewards, rewards + 2, want.rewards.begin());
                        want.terminal[0] = terminal;
                        want.truncated[0] = truncated;
                        ++episodes[i];
                    } else {
                        mask[i] = true;
                    }
                }
            }
            // A fatal check, because after a first difference the two sides drift apart and later
            // messages would only hide where it began.
            ASSERT_EQ(got.differenceAt(i, want, 0), "") << "step " << t << ", environment " << i;
        }
        if (c.mode == AutoresetMode::Disabled) {
            // The ending rows were compared above, before this call writes the new episodes' first
            // rows over them. Only rows named in the mask are checked afterwards.
            batch.reset(mask.get(), got.columns());
            for (std::size_t i = 0; i < n; ++i) {
                if (!mask[i]) continue;
                alone[i].newEpisode();
                alone[i].observe(want);
                ++episodes[i];
                ASSERT_EQ(got.differenceAt(i, want, 0), "") << "reset after step " << t << ", environment " << i;
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        // An episode takes at most 12 steps, plus one for the delayed reset in NextStep mode, so
        // 70 steps finish at least five episodes. The bound of 3 therefore leaves room.
        EXPECT_GE(episodes[i], 3) << "precondition: environment " << i << " played several draws";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RandomizedEpisodes,
                         ::testing::Values(EpisodeCase{AutoresetMode::NextStep, 1, 5},
                                           EpisodeCase{AutoresetMode::NextStep, 2, 7},
                                           EpisodeCase{AutoresetMode::SameStep, 2, 6},
                                           EpisodeCase{AutoresetMode::Disabled, 3, 5}));

// ---------------------------------------------------------------------------------------
// Draws.

/// `resets` explicit resets of every environment of a batch; every draw made.
std::vector<EpisodeDraw> drawsOf(VeltraneBatch& batch, int resets) {
    // Passes empty columns, as only the draws matter here. The draw made when the batch was built
    // is not collected, so 40 environments and 100 resets give exactly 4000 entries.
    std::vector<EpisodeDraw> out;
    for (int r = 0; r < resets; ++r) {
        batch.reset(nullptr, StepColumns{});
        for (std::size_t i = 0; i < batch.numEnvs(); ++i) out.push_back(batch.episode(i));
    }
    return out;
}

TEST(RandomizedDraws, EveryValueCoversItsRangeUniformlyAndTheScenariosEvenly) {
    RYNSettings base;
    base.setInt("random_seed", 5);
    Randomization r = everything();
    // The third entry plays the same game as the first but counts under its own index, so the
    // expected share of each index is one third.
    r.scenarios.push_back({settingsOf(shortGame), Dynamics::TwoBody});  // three choices
    BatchOptions o = randomized(40, AutoresetMode::Disabled, 2);
    o.randomization = r;
    VeltraneBatch batch(base, o);
    const std::vector<EpisodeDraw> draws = drawsOf(batch, 100);  // 4000 draws
    const auto count = static_cast<double>(draws.size());

    for (std::size_t k = 0; k < kRandomizedCount; ++k) {
        // The ends are read back from the batch because it holds them rounded to 32-bit floats.
        // The nearest float to 0.04 is slightly below 0.04, so a correct draw at the low end would
        // fail against the number as written in the range.
        const ValueRange held = *batch.randomization().ranges()[k];
        const double width = held.high - held.low;
        double lowest = kInf, highest = -kInf, sum = 0.0;
        int below_middle = 0;
        for (const EpisodeDraw& d : draws) {
            const double v = d.values[k];
            ASSERT_GE(v, held.low) << kRandomizedKeys[k];
            ASSERT_LE(v, held.high) << kRandomizedKeys[k];
            ASSERT_EQ(v, settingsValue(v)) << kRandomizedKeys[k] << ": a settings value";
            lowest = std::min(lowest, v);
            highest = std::max(highest, v);
            sum += v;
            below_middle += v < held.low + 0.5 * width ? 1 : 0;
        }
        // Uniform: the extremes within 0.5 % of the ends (each missed with probability e^-20),
        // the mean within 4 sigma of the middle (sigma = width / sqrt(12 count)).
        EXPECT_LT(lowest - held.low, 0.005 * width) << kRandomizedKeys[k];
        EXPECT_LT(held.high - highest, 0.005 * width) << kRandomizedKeys[k];
        // For the capture distance, 3 to 6 km with 4000 draws, the allowance is 4 * 3 /
        // sqrt(48000), about 0.055 km around 4.5.
        EXPECT_NEAR(sum / count, held.low + 0.5 * width, 4.0 * width / std::sqrt(12.0 * count)) << kRandomizedKeys[k];
        // A share of one half has sigma 0.5 / sqrt(count), so with 4000 draws between 1874 and
        // 2126 of them may fall below the middle.
        EXPECT_NEAR(below_middle / count, 0.5, 4.0 * 0.5 / std::sqrt(count)) << kRandomizedKeys[k];
    }
    std::vector<double> chosen(3, 0.0);
    for (const EpisodeDraw& d : draws) chosen.at(d.scenario) += 1.0;
    for (double c : chosen) {
        // The variance of a share of one third is (1/3)(2/3) / count = (2/9) / count. With 4000
        // draws four sigma are about 0.03, or 119 draws either side of 1333.
        EXPECT_NEAR(c / count, 1.0 / 3.0, 4.0 * std::sqrt(2.0 / 9.0 / count));
    }
}

TEST(RandomizedDraws, ValuesWithoutARangeKeepTheChosenScenariosAndHeldEndsAreSettingsValues) {
    RYNSettings base;
    Randomization r;
    r.set("capture_distance", {2.0, 2.0000001});  // both ends round to 2 in the settings' form
    r.scenarios = {{settingsOf(shortGame), Dynamics::TwoBody}, {settingsOf(shortLeoGame), Dynamics::J2}};
    BatchOptions o;
    o.num_envs = 8;
    o.randomization = r;
    VeltraneBatch batch(base, o);
    const EpisodeRandomizer& rz = batch.randomization();
    // Floats just above 2 are about 2.4e-7 apart, so 2.0000001 lies less than half a step away and
    // rounds down to 2. The range shrinks to one value, which is allowed since low need not be
    // below high.
    EXPECT_EQ(rz.ranges()[randomizedIndex("capture_distance")], (ValueRange{2.0, 2.0}));
    bool both = false;
    for (const EpisodeDraw& d : drawsOf(batch, 10)) {
        // The expected values start from the scenario that was drawn, not from the base settings.
        // The largest offset, for instance, must be 0.5 in scenario 0 and 0.8 in scenario 1, with
        // the capture distance the only value replaced.
        const GameValues own = rz.scenarioValues(d.scenario);
        GameValues want = own;
        want.capture_distance = 2.0;
        EXPECT_EQ(withRandomized(own, d.values), want);
        both = both || d.scenario == 1;
    }
    EXPECT_TRUE(both) << "precondition: both scenarios drawn";
}

TEST(RandomizedDraws, SettingsValueIsWhatTheSettingsHold) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> exponent(-6.0, 6.0);
    RYNSettings s;
    for (int t = 0; t < 2000; ++t) {
        const double x = std::pow(10.0, exponent(rng));
        s.setFloat("capture_distance", static_cast<float>(x));
        // Exact equality is meant: settingsValue must round a double to the same 32-bit float as
        // the settings do. The magnitudes run from 1e-6 to 1e6, and the key serves only as a place
        // to store the number.
        ASSERT_EQ(settingsValue(x), static_cast<double>(s.getFloat("capture_distance", true))) << x;
    }
}

TEST(RandomizedDraws, EachEnvironmentHasItsOwnStreamApartFromItsEngineAndPolicies) {
    RYNSettings base;
    base.setInt("random_seed", 70);
    VeltraneBatch batch(base, randomized(3, AutoresetMode::Disabled, 1));
    std::vector<std::uint64_t> words;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::int32_t seed = batch.seed(i);
        std::uint64_t start = randomizationStreamSeed(seed);
        // The first draw follows from the seed alone: a stream started afresh gives the very
        // episode the batch began with.
        const EpisodeDraw first = batch.randomization().draw(start);
        EXPECT_EQ(first.scenario, batch.episode(i).scenario) << i;
        EXPECT_EQ(first.values, batch.episode(i).values) << i;
        const MatchStreams policies = matchStreams(seed);
        // Collects four starting words per environment, twelve in all. After sorting, equal words
        // would be neighbours, so finding none shows that no two streams start alike, within an
        // environment or between environments.
        words.insert(words.end(), {randomizationStreamSeed(seed), policies.evader, policies.pursuer,
                                   sensingStreamSeed(seed)});
    }
    std::sort(words.begin(), words.end());
    EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
}

// ---------------------------------------------------------------------------------------
// Off, and pinned to the settings' own values.

std::vector<double> rowsOfSteps(VeltraneBatch& batch, int steps) {
    // The actions come from a generator with a fixed seed, so two batches of the same size passed
    // through here get the same requests and their results can be compared whole. The call moves
    // the batch on, and some tests use it only for that.
    const std::size_t n = batch.numEnvs();
    Rows out(n, batch.learnSize());
    std::mt19937_64 rng(9);
    std::vector<double> all;
    for (int t = 0; t < steps; ++t) {
        // The temporary vector of actions lives until the end of the full expression, so its data
        // pointer stays valid for the whole step.
        batch.step(blueActions(rng, n).data(), out.outputs());
        all.insert(all.end(), out.obs.begin(), out.obs.end());
        all.insert(all.end(), out.learn.begin(), out.learn.end());
        all.insert(all.end(), out.rewards.begin(), out.rewards.end());
    }
    return all;
}

TEST(RandomizedOff, NoRangeNoListAndRangesPinnedToTheSettingsGiveTheUnrandomisedBatch) {
    RYNSettings base;
    shortGame(base);
    base.setInt("random_seed", 31);
    BatchOptions plain = randomized(6, AutoresetMode::NextStep, 2);
    plain.randomization = Randomization{};
    EXPECT_FALSE(plain.randomization.active());
    VeltraneBatch off(base, plain);
    EXPECT_FALSE(off.randomizes());
    EXPECT_THROW(off.randomization(), std::logic_error);

    // Every range pinned to the settings' value, and a list of the settings alone: the draws
    // move only their own stream, so the episodes are the unrandomised ones.
    BatchOptions pinned = plain;
    // These values come out of the settings and so are already in their rounded form. Rounding the
    // ends of the pinned ranges therefore changes nothing, and the draws can return only these
    // values.
    const RandomizedValues own = randomizedOf(GameValues::read(base));
    for (std::size_t k = 0; k < kRandomizedCount; ++k) {
        pinned.randomization.ranges[k] = ValueRange{own[k], own[k]};
    }
    // A scenario shares ownership of its settings, while base is a local object, so an equal copy
    // is listed instead.
    auto same = std::make_shared<RYNSettings>();
    base.copyTo(*same);
    pinned.randomization.scenarios = {{same, Dynamics::TwoBody}};
    VeltraneBatch on(base, pinned);
    EXPECT_TRUE(on.randomizes());
    EXPECT_EQ(rowsOfSteps(on, 60), rowsOfSteps(off, 60));
    // Unlike randomization(), episode() also answers for a batch that draws nothing, and then
    // reports the settings' own values.
    EXPECT_EQ(on.episode(2).values, off.episode(2).values);
}

// ---------------------------------------------------------------------------------------
// Saved streams, failed steps, threads.

TEST(RandomizedSaved, RestoredEnvironmentsContinueBitForBit) {
    RYNSettings base;
    base.setInt("random_seed", 44);
    const BatchOptions o = randomized(5, AutoresetMode::NextStep, 2);
    VeltraneBatch a(base, o);
    // No episode lasts more than 12 steps, so after 23 steps all environments are past their first
    // draw. The restored state thus differs from the one b starts with.
    rowsOfSteps(a, 23);
    RYNSettings other;
    other.setInt("random_seed", 44);
    VeltraneBatch b(other, o);  // the same batch, at its start
    for (std::size_t i = 0; i < a.numEnvs(); ++i) {
        const BatchEnvState saved = a.saveEnv(i);
        ASSERT_TRUE(saved.randomized.has_value());
        b.restoreEnv(i, saved);
        // Checked before any step: restoring has to bring back the scenario and drawn values as
        // well as the random streams, or the first step would already be played under other rules.
        EXPECT_EQ(b.environment(i).gameValues(), a.environment(i).gameValues()) << i;
    }
    EXPECT_EQ(rowsOfSteps(b, 50), rowsOfSteps(a, 50));
}

TEST(RandomizedSaved, ADrawTheRangesCannotGiveIsRefusedAndChangesNothing) {
    RYNSettings base;
    VeltraneBatch batch(base, randomized(2, AutoresetMode::NextStep, 1));
    BatchEnvState saved = batch.saveEnv(1);
    const BatchEnvState before = batch.saveEnv(0);
    // The state saved from environment 1 is offered to environment 0. Had a refused restore copied
    // anything before it threw, the engine or the stream would no longer match the snapshot of
    // environment 0.
    for (const auto& spoil : std::vector<void (*)(BatchEnvState&)>{
             [](BatchEnvState& s) { s.randomized->episode.values[0] = 0.5; },    // red's budget beyond its range
             [](BatchEnvState& s) { s.randomized->episode.scenario = 2; },        // no such scenario
             [](BatchEnvState& s) { s.randomized->episode.values[4] = kNaN; }}) {  // capture distance
        // A new copy for each case, so that it carries exactly one spoiled value and the refusal
        // can only come from that one.
        BatchEnvState bad = saved;
        spoil(bad);
        EXPECT_THROW(batch.restoreEnv(0, bad), std::invalid_argument);
        const BatchEnvState now = batch.saveEnv(0);
        EXPECT_EQ(now.engine, before.engine);
        EXPECT_EQ(now.randomized->stream, before.randomized->stream);
        EXPECT_EQ(now.randomized->episode.values, before.randomized->episode.values);
    }
}

TEST(RandomizedSaved, AStateWithoutADrawStartsTheStreamFromTheSeed) {
    RYNSettings base;
    base.setInt("random_seed", 12);
    VeltraneBatch batch(base, randomized(3, AutoresetMode::NextStep, 1));
    const BatchEnvState fresh = batch.saveEnv(2);
    // Moves the environment past its first draw. Without these steps the stream would still be
    // near its start, and a restore that simply kept the current stream could pass unnoticed.
    rowsOfSteps(batch, 30);
    BatchEnvState state = batch.saveEnv(2);
    state.randomized.reset();
    batch.restoreEnv(2, state);
    const BatchEnvState restored = batch.saveEnv(2);
    EXPECT_EQ(restored.randomized->stream, fresh.randomized->stream);
    EXPECT_EQ(restored.randomized->episode.values, fresh.randomized->episode.values);
}

TEST(RandomizedRollback, AFailedStepLeavesEveryStreamAndDrawAsItWas) {
    constexpr std::size_t n = 6;
    RYNSettings base;
    base.setInt("random_seed", 3);
    // Blocks of one environment on two threads, so others may already have been stepped when the
    // failing one throws, and their progress has to be undone too.
    BatchOptions o = randomized(n, AutoresetMode::NextStep, 2, 1);
    o.randomization.scenarios[1].dynamics = Dynamics::TwoBody;  // the failure is the Kepler solver's
    VeltraneBatch a(base, o);
    VeltraneBatch b(base, o);
    // Until some environment waits for its reset at the next step, which then must not happen.
    Rows out_a(n, a.learnSize()), out_b(n, b.learnSize());
    std::mt19937_64 rng(8);
    // The value n stands for none found and keeps the loop going. Batch b takes the same steps as
    // a and serves as the reference that never meets the failure.
    std::size_t waiting = n;
    for (int t = 0; t < 40 && waiting == n; ++t) {
        const std::vector<double> actions = blueActions(rng, n);
        a.step(actions.data(), out_a.outputs());
        b.step(actions.data(), out_b.outputs());
        for (std::size_t i = 0; i < n; ++i) {
            if (a.resetPending(i)) waiting = i;
        }
    }
    ASSERT_LT(waiting, n) << "precondition: an environment waits for its reset";
    // Another environment gets a record the Kepler solver cannot propagate over a step.
    std::size_t failing = (waiting + 1) % n;
    while (a.resetPending(failing)) failing = (failing + 1) % n;  // one that steps
    // Sixteen numbers per environment, of which the bad record replaces the first eight. The good
    // ones are kept so that they can be put back later.
    std::vector<double> rows(n * 16);
    a.getStates(rows.data());
    const double bad[8] = {1e-6, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0};
    std::vector<double> healthy(rows.begin() + 16 * failing, rows.begin() + 16 * (failing + 1));
    std::copy(bad, bad + 8, rows.begin() + 16 * failing);
    std::unique_ptr<bool[]> only(new bool[n]());
    only[failing] = true;
    a.setStates(rows.data(), only.get());
    // Taken after the bad record is in place and right before the failing step, so the comparison
    // below covers that step alone. For the waiting environment it shows that no new episode was
    // drawn.
    std::vector<BatchEnvState> before;
    for (std::size_t i = 0; i < n; ++i) before.push_back(a.saveEnv(i));
    EXPECT_THROW(a.step(blueActions(rng, n).data(), out_a.outputs()), std::runtime_error);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(a.saveEnv(i).randomized->stream, before[i].randomized->stream) << i;
        EXPECT_EQ(a.episode(i).values, before[i].randomized->episode.values) << i;
    }
    // Healed (both given the same records), the two agree from here on.
    std::copy(healthy.begin(), healthy.end(), rows.begin() + 16 * failing);
    // Batch b gets the same call although it never failed, so whatever else setting states changes
    // falls on both alike.
    a.setStates(rows.data(), only.get());
    b.setStates(rows.data(), only.get());
    // Two generators with the same seed, one per batch, give both the same requests at each step
    // without sharing a position.
    std::mt19937_64 same_a(21), same_b(21);
    for (int t = 0; t < 30; ++t) {
        a.step(blueActions(same_a, n).data(), out_a.outputs());
        b.step(blueActions(same_b, n).data(), out_b.outputs());
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out_a.differenceAt(i, out_b, i), "") << t << ", " << i;
    }
}

// Columns: threads, environments per block (0: automatic).
struct ThreadCase {
    int threads;
    std::size_t block;
};

void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.threads << " threads, block " << c.block; }

class RandomizedThreads : public ::testing::TestWithParam<ThreadCase> {};

// Thirteen environments leave a remainder with 2, 3 and 4 threads, so the work cannot be split
// evenly. The reference runs on one thread.
TEST_P(RandomizedThreads, ResultsDoNotDependOnThreadsOrBlocks) {
    RYNSettings base;
    base.setInt("random_seed", -7);
    VeltraneBatch one(base, randomized(13, AutoresetMode::SameStep, 1));
    VeltraneBatch many(base, randomized(13, AutoresetMode::SameStep, GetParam().threads, GetParam().block));
    EXPECT_EQ(rowsOfSteps(many, 60), rowsOfSteps(one, 60));
    for (std::size_t i = 0; i < 13; ++i) {
        // The stream position is compared as well as the rows, because an extra draw at the very
        // end would not have shown in any row yet.
        EXPECT_EQ(many.saveEnv(i).randomized->stream, one.saveEnv(i).randomized->stream) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, RandomizedThreads,
                         ::testing::Values(ThreadCase{2, 0}, ThreadCase{3, 1}, ThreadCase{4, 2}));

// ---------------------------------------------------------------------------------------
// Refused ranges.

// Columns: the key, its range, whether dist_init_offset_max is randomised too (0.3-1.0 km),
// a fragment of the message.
struct RefusedCase {
    const char* key;
    ValueRange range;
    bool with_offset_max;
    const char* message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.key << " [" << c.range.low << ", " << c.range.high << "]" << (c.with_offset_max ? " with offset max" : "");
}

class RandomizedRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RandomizedRefused, TheBatchIsNotBuilt) {
    const RefusedCase c = GetParam();
    RYNSettings base;
    shortGame(base);  // dist_init_offset_min 0.01, max 0.5 km
    BatchOptions o;
    o.num_envs = 2;
    // Setting a range checks only its key. The ends are judged when the batch is built, which is
    // why these calls stand outside the try block.
    o.randomization.set(c.key, c.range);
    if (c.with_offset_max) o.randomization.set("dist_init_offset_max", {0.3, 1.0});
    try {
        VeltraneBatch batch(base, o);
        // FAIL records the failure and returns from the test, so the handler below does not catch
        // it.
        FAIL() << "built";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

// The ends are judged as 32-bit floats: 1e39 exceeds the largest, about 3.4e38, and 1e-46 rounds
// to 0. The offsets must stay strictly apart. A minimum up to 0.5 meets the settings' maximum of
// 0.5, one up to 0.3 meets the lowest drawn maximum, and a maximum from 0.005 starts below the
// settings' minimum of 0.01.
INSTANTIATE_TEST_SUITE_P(
    Ranges, RandomizedRefused,
    ::testing::Values(RefusedCase{"dv_init_red", {0.3, 0.2}, false, "dv_init_red range must have low <= high"},
                      RefusedCase{"dv_init_blue", {kNaN, 0.2}, false, "dv_init_blue range must be finite"},
                      RefusedCase{"capture_distance", {1.0, kInf}, false, "capture_distance range must be finite"},
                      RefusedCase{"capture_distance", {1.0, 1e39}, false, "finite as a 32-bit float"},
                      RefusedCase{"dv_max_per_step_red", {0.0, 0.01}, false, "dv_max_per_step_red range must be > 0"},
                      RefusedCase{"dv_max_per_step_blue", {-0.01, 0.01}, false, "must be > 0"},
                      RefusedCase{"dist_init_offset_min", {1e-46, 0.1}, false, "dist_init_offset_min range must be > 0"},
                      RefusedCase{"dist_init_offset_min", {0.1, 0.5}, false, "must stay below dist_init_offset_max"},
                      RefusedCase{"dist_init_offset_min", {0.1, 0.3}, true, "must stay below dist_init_offset_max"},
                      RefusedCase{"dist_init_offset_max", {0.005, 0.3}, false,
                                  "must stay below dist_init_offset_max"}));

TEST(RandomizedRefusedAlso, UnknownKeysMissingAndInvalidScenarioSettings) {
    Randomization r;
    try {
        // Here set itself throws, before any batch exists, because the step length is not among
        // the values that can be randomised.
        r.set("timestep", {1.0, 2.0});
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("no range for 'timestep'"), std::string::npos) << e.what();
    }
    RYNSettings base;
    BatchOptions o;
    o.randomization.scenarios = {{nullptr, Dynamics::TwoBody}};
    EXPECT_THROW(VeltraneBatch(base, o), std::invalid_argument);
    auto invalid = std::make_shared<RYNSettings>();
    invalid->setFloat("timestep", -1.0f);
    // The valid scenario comes first, so the refusal shows that entries after the first are
    // checked too.
    o.randomization.scenarios = {{settingsOf(shortGame), Dynamics::TwoBody}, {invalid, Dynamics::TwoBody}};
    EXPECT_THROW(VeltraneBatch(base, o), std::invalid_argument);
}

}  // namespace
}  // namespace ryn::test
