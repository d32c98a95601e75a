// The batch of environments: bit-identity with standalone environments under every autoreset
// mode and thread count, seeds, the random evader, rollback of a failed step, state
// injection and allocation-free stepping.
#include "env/batch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "astro/lvlh.h"
#include "env_test_support.h"

// ---------------------------------------------------------------------------------------
// Heap-call counting for the allocation test. The executable already replaces operator new
// (allocation_test.cpp), and the matrix library calls malloc directly, so the count is taken
// one level lower: malloc, calloc and realloc forward to the C library's own entry points.
// Sanitizers that own malloc (address, thread, memory) get no count.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RYN_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define RYN_COUNT_MALLOC 0
#endif
#endif
#ifndef RYN_COUNT_MALLOC
#if defined(__GLIBC__)
#define RYN_COUNT_MALLOC 1
#else
#define RYN_COUNT_MALLOC 0
#endif
#endif

namespace {
std::atomic<std::size_t> g_heap_calls{0};
}  // namespace

#if RYN_COUNT_MALLOC
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);

void* malloc(std::size_t size) {
    g_heap_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    g_heap_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
    g_heap_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
}
#endif

namespace ryn::test {
namespace {

constexpr std::size_t kObs = 2 * 12;

// Short episodes that end in all three ways: the time limit (10 steps of 10 s), capture
// (satellites start 5.1 to 8 km apart, capture below 5 km) and red's fuel-out (0.06 km/s of
// budget against requests of up to 0.01 km/s per step).
void shortEpisodes(RYNSettings& s, int seed) {
    s.setInt("random_seed", seed);
    s.setFloat("timestep", 10.0f);
    s.setFloat("terminal_time", 100.0f);
    s.setFloat("dist_init_offset_min", 0.01f);
    s.setFloat("dist_init_offset_max", 0.5f);
    s.setFloat("dv_init_red", 0.06f);
}

std::int32_t wrappedSeed(std::int32_t base, std::size_t i) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(i));
}

/// VeltraneBatch::reset with the raw observations alone wanted.
void resetInto(VeltraneBatch& batch, const bool* mask, double* obs) {
    StepColumns columns;
    columns.obs = obs;
    batch.reset(mask, columns);
}

/// Every output buffer of one step, owned here.
struct StepBuffers {
    explicit StepBuffers(std::size_t n)
        : obs(n * kObs), rewards(2 * n), dv_remain(2 * n), sim_time(n), distance(n), applied(6 * n),
          final_obs(n * kObs), final_dv_remain(2 * n), final_sim_time(n), final_distance(n), final_applied(6 * n),
          terminal(new bool[n]()), truncated(new bool[n]()),
          captured(new bool[n]()), final_captured(new bool[n]()), ended(new bool[n]()), size(n) {}

    BatchStepOutputs outputs() {
        BatchStepOutputs o;
        o.now.obs = obs.data();
        o.now.rewards = rewards.data();
        o.now.terminal = terminal.get();
        o.now.truncated = truncated.get();
        o.now.dv_remain = dv_remain.data();
        o.now.sim_time = sim_time.data();
        o.now.captured = captured.get();
        o.now.distance = distance.data();
        o.now.applied_dv = applied.data();
        o.final.obs = final_obs.data();
        o.final.dv_remain = final_dv_remain.data();
        o.final.sim_time = final_sim_time.data();
        o.final.captured = final_captured.get();
        o.final.distance = final_distance.data();
        o.final.applied_dv = final_applied.data();
        o.ended = ended.get();
        return o;
    }

    std::vector<double> obs, rewards, dv_remain, sim_time, distance, applied, final_obs, final_dv_remain,
        final_sim_time, final_distance, final_applied;
    std::unique_ptr<bool[]> terminal, truncated, captured, final_captured, ended;
    std::size_t size;
};

/// First difference between two buffers, or "" when they are bit-identical.
std::string firstDifference(const StepBuffers& a, const StepBuffers& b) {
    const auto doubles = [](const char* name, const std::vector<double>& x,
                            const std::vector<double>& y) -> std::string {
        for (std::size_t k = 0; k < x.size(); ++k) {
            if (std::memcmp(&x[k], &y[k], sizeof(double)) != 0) {
                return std::string(name) + "[" + std::to_string(k) + "]: " + std::to_string(x[k]) +
                       " vs " + std::to_string(y[k]);
            }
        }
        return "";
    };
    const auto flags = [n = a.size](const char* name, const std::unique_ptr<bool[]>& x,
                                    const std::unique_ptr<bool[]>& y) -> std::string {
        for (std::size_t k = 0; k < n; ++k) {
            if (x[k] != y[k]) {
                return std::string(name) + "[" + std::to_string(k) + "]: " + std::to_string(x[k]) + " vs " +
                       std::to_string(y[k]);
            }
        }
        return "";
    };
    for (const std::string& d :
         {doubles("obs", a.obs, b.obs), doubles("rewards", a.rewards, b.rewards),
          doubles("dv_remain", a.dv_remain, b.dv_remain), doubles("sim_time", a.sim_time, b.sim_time),
          doubles("distance", a.distance, b.distance), doubles("final_distance", a.final_distance, b.final_distance),
          doubles("final_obs", a.final_obs, b.final_obs),
          doubles("final_dv_remain", a.final_dv_remain, b.final_dv_remain),
          doubles("final_sim_time", a.final_sim_time, b.final_sim_time),
          doubles("applied", a.applied, b.applied), doubles("final_applied", a.final_applied, b.final_applied),
          flags("terminal", a.terminal, b.terminal), flags("truncated", a.truncated, b.truncated),
          flags("captured", a.captured, b.captured), flags("final_captured", a.final_captured, b.final_captured),
          flags("ended", a.ended, b.ended)}) {
        if (!d.empty()) return d;
    }
    return "";
}

/// N standalone environments driven the way a Gymnasium vector environment drives them.
class Reference {
public:
    Reference(int base_seed, std::size_t n, AutoresetMode mode, Controller evader,
              Dynamics dynamics = Dynamics::TwoBody)
        : mode(mode), evader(evader), pending(n, false) {
        for (std::size_t i = 0; i < n; ++i) {
            settings.push_back(std::make_unique<RYNSettings>());
            shortEpisodes(*settings.back(), wrappedSeed(base_seed, i));
            envs.push_back(std::make_unique<Veltrane>(*settings.back()));
            envs.back()->setDynamics(dynamics);
        }
    }

    void step(const std::vector<double>& actions, StepBuffers& out) {
        for (std::size_t i = 0; i < envs.size(); ++i) {
            Veltrane& env = *envs[i];
            out.ended[i] = false;
            if (mode == AutoresetMode::NextStep && pending[i]) {
                env.reset();
                pending[i] = false;
                writeState(i, out);
                out.rewards[2 * i] = out.rewards[2 * i + 1] = 0.0;
                out.terminal[i] = out.truncated[i] = false;
                writeFinal(i, out);
                out.ended[i] = true;
                continue;
            }
            const double* a = actions.data() + 6 * i;
            const Vec3 blue = evader == PolicyKind::Passive ? Vec3::Zero() : Vec3(a[0], a[1], a[2]);
            const std::vector<Vec3> acts{blue, Vec3(a[3], a[4], a[5])};
            env.act(acts);
            writeState(i, out);
            std::vector<double> r;
            env.getRewards(acts, r);
            out.rewards[2 * i] = r[0];
            out.rewards[2 * i + 1] = r[1];
            out.terminal[i] = env.isTerminal();
            out.truncated[i] = env.isTruncated();
            writeFinal(i, out);

            const bool done = out.terminal[i] || out.truncated[i];
            captures += env.isCaptured() ? 1 : 0;
            fuel_outs += env.satStates()[1].is_alive ? 0 : 1;
            time_limits += out.truncated[i] ? 1 : 0;
            if (mode == AutoresetMode::NextStep) {
                pending[i] = done;
            } else if (mode == AutoresetMode::SameStep && done) {
                env.reset();
                writeState(i, out);
                out.ended[i] = true;
            }
        }
    }

    void reset(const bool* mask, std::vector<double>& obs) {
        for (std::size_t i = 0; i < envs.size(); ++i) {
            if (mask == nullptr || mask[i]) {
                envs[i]->reset();
                pending[i] = false;
            }
            observe(i, obs.data() + kObs * i);
        }
    }

    void observeAll(std::vector<double>& obs) const {
        for (std::size_t i = 0; i < envs.size(); ++i) observe(i, obs.data() + kObs * i);
    }

    const Veltrane& env(std::size_t i) const { return *envs[i]; }

    AutoresetMode mode;
    Controller evader;
    int captures = 0;
    int fuel_outs = 0;
    int time_limits = 0;

private:
    void observe(std::size_t i, double* dst) const {
        std::vector<Eigen::VectorXd> o;
        envs[i]->getObservations(o);
        std::memcpy(dst, o[0].data(), 12 * sizeof(double));
        std::memcpy(dst + 12, o[1].data(), 12 * sizeof(double));
    }
    void writeState(std::size_t i, StepBuffers& out) const {
        const Veltrane& env = *envs[i];
        observe(i, out.obs.data() + kObs * i);
        out.dv_remain[2 * i] = env.satStates()[0].dv_remain;
        out.dv_remain[2 * i + 1] = env.satStates()[1].dv_remain;
        out.sim_time[i] = env.getCurrentTime();
        out.captured[i] = env.isCaptured();
        out.distance[i] = (env.satStates()[1].r_j2000 - env.satStates()[0].r_j2000).norm();
        for (std::size_t k = 0; k < 2; ++k) {
            for (int c = 0; c < 3; ++c) out.applied[6 * i + 3 * k + static_cast<std::size_t>(c)] = env.appliedDv()[k][c];
        }
    }
    static void writeFinal(std::size_t i, StepBuffers& out) {
        std::memcpy(out.final_obs.data() + kObs * i, out.obs.data() + kObs * i, kObs * sizeof(double));
        out.final_dv_remain[2 * i] = out.dv_remain[2 * i];
        out.final_dv_remain[2 * i + 1] = out.dv_remain[2 * i + 1];
        out.final_sim_time[i] = out.sim_time[i];
        out.final_captured[i] = out.captured[i];
        out.final_distance[i] = out.distance[i];
        std::memcpy(out.final_applied.data() + 6 * i, out.applied.data() + 6 * i, 6 * sizeof(double));
    }

    std::vector<std::unique_ptr<RYNSettings>> settings;
    std::vector<std::unique_ptr<Veltrane>> envs;
    std::vector<bool> pending;
};

/// Requests for every agent of every environment: each component uniform in +-0.012 km/s
/// times a per-row scale in [0, 1], so some rows are clipped at the cap and some are not.
std::vector<double> randomActions(std::mt19937_64& rng, std::size_t n) {
    std::uniform_real_distribution<double> component(-0.012, 0.012);
    std::uniform_real_distribution<double> scale(0.0, 1.0);
    std::vector<double> a(6 * n);
    for (std::size_t row = 0; row < 2 * n; ++row) {
        const double s = scale(rng);
        for (std::size_t j = 0; j < 3; ++j) a[3 * row + j] = s * component(rng);
    }
    return a;
}

BatchOptions options(std::size_t n, AutoresetMode mode, int threads, Controller evader = Controller{},
                     std::size_t block_size = 0) {
    BatchOptions o;
    o.num_envs = n;
    o.autoreset = mode;
    o.num_threads = threads;
    o.evader = evader;
    o.block_size = block_size;
    return o;
}

std::vector<double> states(const VeltraneBatch& b) {
    std::vector<double> s(b.numEnvs() * 16);
    b.getStates(s.data());
    return s;
}

std::vector<double> applied(const VeltraneBatch& b) {
    std::vector<double> burns(b.numEnvs() * 6);
    b.getApplied(burns.data());
    return burns;
}

std::vector<double> clocks(const VeltraneBatch& b) {
    std::vector<double> t(b.numEnvs());
    b.getTimes(t.data());
    return t;
}

/// Short episodes (shortEpisodes) as settings of their own.
struct ShortEpisodeSettings : RYNSettings {
    explicit ShortEpisodeSettings(int seed) { shortEpisodes(*this, seed); }
};

/// Two batches built alike (random evader, next-step autoreset) that step with the same
/// requests: A receives the call under test, B never does, so from then on they agree exactly
/// only if the call left A as it was, engines, evader generators and pending resets included.
/// Before the call both take a step, and environment `pending` runs out of fuel at the next,
/// so that it waits for its next-step reset during the call.
struct TwinBatches {
    TwinBatches(std::size_t n, int settings_seed, std::uint64_t actions_seed, int threads, std::size_t block,
                std::size_t pending)
        : settings(settings_seed),
          a(settings, options(n, AutoresetMode::NextStep, threads, Controller{PolicyKind::Random}, block)),
          b(settings, options(n, AutoresetMode::NextStep, threads, Controller{PolicyKind::Random}, block)),
          rng(actions_seed),
          out_a(n),
          out_b(n) {
        EXPECT_EQ(stepBoth(), "");
        after_first_step = states(a);
        std::vector<double> rows = after_first_step;
        std::unique_ptr<bool[]> only(new bool[n]());
        only[pending] = true;
        rows[16 * pending + 8 + 6] = 0.0;  // red's budget
        a.setStates(rows.data(), only.get());
        b.setStates(rows.data(), only.get());
        EXPECT_EQ(stepBoth(), "");
        EXPECT_TRUE(a.resetPending(pending));
    }

    /// Both step with the same random requests; "" when their outputs are bit-identical.
    std::string stepBoth() {
        const std::vector<double> actions = randomActions(rng, a.numEnvs());
        a.step(actions.data(), out_a.outputs());
        b.step(actions.data(), out_b.outputs());
        return firstDifference(out_a, out_b);
    }

    ShortEpisodeSettings settings;
    VeltraneBatch a, b;
    std::mt19937_64 rng;
    StepBuffers out_a, out_b;
    std::vector<double> after_first_step;  // states of A after the first step
};

// ---------------------------------------------------------------------------------------
// Bit-identity with standalone environments.

// Columns: autoreset mode, threads, environments (not a multiple of the threads where there
// are several), evader (External or Passive: both have a standalone counterpart), environments
// per block (0: automatic, which is one block for these small batches), the coast's force
// model (two-body unless given).
struct IdentityCase {
    AutoresetMode mode;
    int threads;
    std::size_t envs;
    Controller evader;
    std::size_t block;
    Dynamics dynamics = Dynamics::TwoBody;
};

void PrintTo(const IdentityCase& c, std::ostream* os) {
    *os << "mode " << static_cast<int>(c.mode) << ", " << c.threads << " threads, " << c.envs << " envs, evader "
        << (c.evader ? std::string(policyName(*c.evader)) : std::string("external")) << ", block " << c.block
        << ", " << dynamicsName(c.dynamics);
}

class BatchIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(BatchIdentity, MatchesStandaloneEnvironmentsStepForStep) {
    const IdentityCase c = GetParam();
    constexpr int kSeed = 1234;
    RYNSettings settings;
    shortEpisodes(settings, kSeed);
    BatchOptions o = options(c.envs, c.mode, c.threads, c.evader, c.block);
    o.dynamics = c.dynamics;
    VeltraneBatch batch(settings, o);
    ASSERT_EQ(batch.numThreads(), c.threads);
    ASSERT_EQ(batch.dynamics(), c.dynamics);
    if (c.block != 0) {
        ASSERT_EQ(batch.numBlocks(), (c.envs + c.block - 1) / c.block);
    }
    Reference ref(kSeed, c.envs, c.mode, c.evader, c.dynamics);

    StepBuffers got(c.envs);
    StepBuffers want(c.envs);
    std::vector<double> got_obs(c.envs * kObs), want_obs(c.envs * kObs);
    batch.getObservations(got_obs.data());
    ref.observeAll(want_obs);
    ASSERT_EQ(got_obs, want_obs) << "initial observations";

    std::mt19937_64 rng(99);
    int resets = 0;
    for (int t = 0; t < 80; ++t) {
        const std::vector<double> actions = randomActions(rng, c.envs);
        batch.step(actions.data(), got.outputs());
        ref.step(actions, want);
        const std::string diff = firstDifference(got, want);
        ASSERT_EQ(diff, "") << "step " << t;

        if (c.mode == AutoresetMode::Disabled) {
            std::unique_ptr<bool[]> mask(new bool[c.envs]());
            for (std::size_t i = 0; i < c.envs; ++i) {
                mask[i] = want.terminal[i] || want.truncated[i];
                resets += mask[i] ? 1 : 0;
            }
            resetInto(batch, mask.get(), got_obs.data());
            ref.reset(mask.get(), want_obs);
            ASSERT_EQ(got_obs, want_obs) << "reset after step " << t;
        } else {
            for (std::size_t i = 0; i < c.envs; ++i) resets += want.ended[i] ? 1 : 0;
        }
        for (std::size_t i = 0; i < c.envs; ++i) {
            ASSERT_TRUE(sameRecord(batch.environment(i).satStates()[0], ref.env(i).satStates()[0]));
            ASSERT_TRUE(sameRecord(batch.environment(i).satStates()[1], ref.env(i).satStates()[1]));
            ASSERT_EQ(batch.environment(i).getCurrentTime(), ref.env(i).getCurrentTime());
        }
    }
    // Precondition: the run went through several episodes of every kind.
    EXPECT_GE(resets, static_cast<int>(3 * c.envs));
    EXPECT_GT(ref.captures, 0);
    EXPECT_GT(ref.fuel_outs, 0);
    EXPECT_GT(ref.time_limits, 0);
}

INSTANTIATE_TEST_SUITE_P(
    ModesAndThreads, BatchIdentity,
    ::testing::Values(IdentityCase{AutoresetMode::NextStep, 1, 5, Controller{}, 0},
                      IdentityCase{AutoresetMode::NextStep, 2, 5, Controller{}, 0},
                      IdentityCase{AutoresetMode::NextStep, 2, 5, Controller{}, 1},
                      IdentityCase{AutoresetMode::NextStep, 3, 7, Controller{}, 2},
                      IdentityCase{AutoresetMode::SameStep, 1, 5, Controller{}, 2},
                      IdentityCase{AutoresetMode::SameStep, 2, 7, Controller{}, 3},
                      IdentityCase{AutoresetMode::SameStep, 3, 8, Controller{}, 1},
                      IdentityCase{AutoresetMode::Disabled, 1, 4, Controller{}, 0},
                      IdentityCase{AutoresetMode::Disabled, 3, 7, Controller{}, 2},
                      IdentityCase{AutoresetMode::NextStep, 2, 5, Controller{PolicyKind::Passive}, 2},
                      IdentityCase{AutoresetMode::SameStep, 3, 4, Controller{PolicyKind::Passive}, 1},
                      IdentityCase{AutoresetMode::NextStep, 2, 5, Controller{}, 0, Dynamics::J2},
                      IdentityCase{AutoresetMode::SameStep, 3, 7, Controller{PolicyKind::Passive}, 2, Dynamics::J2},
                      IdentityCase{AutoresetMode::Disabled, 1, 4, Controller{}, 0, Dynamics::J2}));

// ---------------------------------------------------------------------------------------
// Seeds.

// Columns: base random_seed, the seeds of environments 0..3 (wrapping in 32 bits).
struct SeedCase {
    std::int32_t base;
    std::int32_t expected[4];
};

class BatchSeeds : public ::testing::TestWithParam<SeedCase> {};

TEST_P(BatchSeeds, EnvironmentIIsSeededWithBasePlusIWrapping) {
    const SeedCase c = GetParam();
    RYNSettings settings;
    shortEpisodes(settings, c.base);
    const VeltraneBatch batch(settings, options(4, AutoresetMode::NextStep, 2));
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(batch.seed(i), c.expected[i]) << "environment " << i;
        RYNSettings alone;
        shortEpisodes(alone, c.expected[i]);
        const Veltrane env(alone);
        EXPECT_TRUE(sameRecord(batch.environment(i).satStates()[0], env.satStates()[0])) << i;
        EXPECT_TRUE(sameRecord(batch.environment(i).satStates()[1], env.satStates()[1])) << i;
    }
    // The batch's settings report the base seed, not the last environment's.
    EXPECT_EQ(batch.settings().getInt("random_seed", false), c.base);
}

INSTANTIATE_TEST_SUITE_P(
    Wrap, BatchSeeds,
    ::testing::Values(SeedCase{2147483646, {2147483646, 2147483647, -2147483647 - 1, -2147483647}},
                      SeedCase{-2, {-2, -1, 0, 1}}, SeedCase{42, {42, 43, 44, 45}}));

// ---------------------------------------------------------------------------------------
// Settings ownership, construction and thread count.

TEST(BatchConstruction, KeepsItsOwnCopyOfTheSettings) {
    auto caller = std::make_unique<RYNSettings>();
    shortEpisodes(*caller, 7);
    VeltraneBatch batch(*caller, options(3, AutoresetMode::Disabled, 2));
    // Keys that resets read again, changed and then destroyed: the batch must not see either.
    caller->setFloat("sma_base", 30000.0f);
    caller->setInt("random_seed", 99);
    caller.reset();

    Reference ref(7, 3, AutoresetMode::Disabled, Controller{});
    std::vector<double> got(3 * kObs), want(3 * kObs);
    for (int k = 0; k < 3; ++k) {
        resetInto(batch, nullptr, got.data());
        ref.reset(nullptr, want);
        ASSERT_EQ(got, want) << "reset " << k;
    }
    EXPECT_EQ(batch.settings().getFloat("sma_base", false), 42164.0f);
}

TEST(BatchConstruction, RefusesNoEnvironmentsANegativeThreadCountAndInvalidSettings) {
    RYNSettings settings;
    EXPECT_THROW(VeltraneBatch(settings, options(0, AutoresetMode::NextStep, 1)), std::invalid_argument);
    EXPECT_THROW(VeltraneBatch(settings, options(2, AutoresetMode::NextStep, -1)), std::invalid_argument);
    settings.setFloat("timestep", 0.0f);
    try {
        VeltraneBatch batch(settings, options(2, AutoresetMode::NextStep, 1));
        FAIL() << "invalid settings accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "RYNSettings: timestep must be > 0");
    }
}

// Columns: environments, requested threads, threads expected (0 stands for the hardware's
// concurrency, capped by the environments).
struct ThreadCase {
    std::size_t envs;
    int requested;
    int expected;
};

class BatchThreads : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(BatchThreads, NeverMoreThreadsThanEnvironments) {
    const ThreadCase c = GetParam();
    RYNSettings settings;
    const VeltraneBatch batch(settings, options(c.envs, AutoresetMode::NextStep, c.requested));
    int expected = c.expected;
    if (expected == 0) {
        const int hw = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
        expected = std::min(hw, static_cast<int>(c.envs));
    }
    EXPECT_EQ(batch.numThreads(), expected);
}

INSTANTIATE_TEST_SUITE_P(Counts, BatchThreads,
                         ::testing::Values(ThreadCase{1, 3, 1}, ThreadCase{2, 8, 2}, ThreadCase{5, 0, 0},
                                           ThreadCase{5, 1, 1}, ThreadCase{9, 4, 4}));

// ---------------------------------------------------------------------------------------
// The random evader.

TEST(BatchRandomEvader, ReproducibleIndependentOfThreadsAndBlueRows) {
    constexpr std::size_t n = 7;
    RYNSettings settings;
    shortEpisodes(settings, 5);
    std::vector<std::unique_ptr<VeltraneBatch>> batches;
    for (int threads : {1, 2, 3}) {
        batches.push_back(std::make_unique<VeltraneBatch>(
            settings, options(n, AutoresetMode::SameStep, threads, Controller{PolicyKind::Random}, static_cast<std::size_t>(threads))));
    }
    std::mt19937_64 rng(3);
    std::vector<StepBuffers> out;
    for (std::size_t b = 0; b < batches.size(); ++b) out.emplace_back(n);
    for (int t = 0; t < 40; ++t) {
        std::vector<double> actions = randomActions(rng, n);
        for (std::size_t b = 0; b < batches.size(); ++b) {
            // Blue's rows differ from batch to batch; they must be ignored.
            for (std::size_t i = 0; i < n; ++i) actions[6 * i] = static_cast<double>(b) * 0.01;
            batches[b]->step(actions.data(), out[b].outputs());
        }
        ASSERT_EQ(firstDifference(out[0], out[1]), "") << "step " << t;
        ASSERT_EQ(firstDifference(out[0], out[2]), "") << "step " << t;
    }
}

TEST(BatchRandomEvader, BlueRequestsAreUniformInTheCapCube) {
    // Over a 1 ms step the velocity change is the burn itself (gravity adds ~2e-7 km/s), so
    // blue's applied request is read back in its LVLH axes from the velocities before and after.
    constexpr std::size_t n = 8;
    RYNSettings settings;
    settings.setFloat("timestep", 1.0e-3f);
    settings.setFloat("terminal_time", 1.0e6f);
    settings.setFloat("dv_init_blue", 100.0f);
    settings.setFloat("capture_distance", 1.0e-3f);
    VeltraneBatch batch(settings, options(n, AutoresetMode::Disabled, 2, Controller{PolicyKind::Random}));
    const double cap = batch.environment(0).dvMaxPerStep(0);
    const std::vector<double> zero(6 * n, 0.0);
    StepBuffers out(n);
    int below = 0, at_cap = 0, samples = 0;
    Vec3 sum = Vec3::Zero(), lo = Vec3::Zero(), hi = Vec3::Zero();
    for (int t = 0; t < 50; ++t) {
        std::vector<SatState> before(n);
        for (std::size_t i = 0; i < n; ++i) before[i] = batch.environment(i).satStates()[0];
        batch.step(zero.data(), out.outputs());
        for (std::size_t i = 0; i < n; ++i) {
            const SatState& after = batch.environment(i).satStates()[0];
            const double spent = before[i].dv_remain - after.dv_remain;
            ASSERT_GT(spent, 0.0);
            ASSERT_LE(spent, cap * (1.0 + 1e-9));
            (spent < cap * (1.0 - 1e-9) ? below : at_cap) += 1;

            Mat3 D;
            DCM_J2000_to_LVLH(before[i].r_j2000, before[i].v_j2000, D);
            const Vec3 applied = D * (after.v_j2000 - before[i].v_j2000);  // km/s, LVLH
            ASSERT_NEAR(applied.norm(), spent, 1e-4 * cap);
            sum += applied;
            lo = lo.cwiseMin(applied);
            hi = hi.cwiseMax(applied);
            ++samples;
        }
    }
    // The norm is below the cap with probability pi/6 (the ball's share of the cube), otherwise
    // the request is clipped to the cap.
    const double share = static_cast<double>(below) / samples;
    EXPECT_NEAR(share, 0.5236, 0.08) << below << " below the cap, " << at_cap << " at it";
    // Every component is centred on zero and takes both signs.
    for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(sum[j] / samples, 0.0, 0.1 * cap) << "component " << j;
        EXPECT_LT(lo[j], -0.5 * cap) << "component " << j;
        EXPECT_GT(hi[j], 0.5 * cap) << "component " << j;
    }
}

// ---------------------------------------------------------------------------------------
// Step arguments: the required buffers and the optional ones.

// Column: the argument of step() passed as null (every output buffer is optional).
enum class MissingArgument { Actions };

void PrintTo(MissingArgument m, std::ostream* os) {
    constexpr const char* names[] = {"actions"};
    *os << names[static_cast<int>(m)];
}

class BatchStepMissingArgument : public ::testing::TestWithParam<MissingArgument> {};

TEST_P(BatchStepMissingArgument, IsRefusedAndChangesNothing) {
    constexpr std::size_t n = 4;
    constexpr std::size_t kPending = 1;
    TwinBatches twins(n, 29, 3, 2, 1, kPending);
    ASSERT_FALSE(HasFailure());
    VeltraneBatch& a = twins.a;

    const std::vector<double> actions = randomActions(twins.rng, n);
    const double* actions_arg = actions.data();
    BatchStepOutputs out = twins.out_a.outputs();
    switch (GetParam()) {
        case MissingArgument::Actions: actions_arg = nullptr; break;
    }
    const std::vector<double> before = states(a);
    const std::vector<double> clocks_before = clocks(a);
    const std::vector<double> burns_before = applied(a);
    try {
        a.step(actions_arg, out);
        FAIL() << "the step was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("are required"), std::string::npos) << e.what();
    }
    EXPECT_EQ(states(a), before);
    EXPECT_EQ(clocks(a), clocks_before);
    EXPECT_EQ(applied(a), burns_before);
    EXPECT_TRUE(a.resetPending(kPending));

    // What the states do not show (engines, evader generators) is compared by stepping on.
    for (int t = 0; t < 15; ++t) {
        ASSERT_EQ(twins.stepBoth(), "") << "step " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(EachRequired, BatchStepMissingArgument,
                         ::testing::Values(MissingArgument::Actions));

TEST(BatchStepOutputs, OnlyTheRequiredBuffersGiveTheSameResults) {
    constexpr std::size_t n = 5;
    RYNSettings settings;
    shortEpisodes(settings, 8);
    // Column: autoreset mode; each writes the optional buffers on its own reset path.
    for (AutoresetMode mode : {AutoresetMode::NextStep, AutoresetMode::SameStep, AutoresetMode::Disabled}) {
        SCOPED_TRACE(static_cast<int>(mode));
        VeltraneBatch full(settings, options(n, mode, 2, Controller{PolicyKind::Random}, 2));
        VeltraneBatch bare(settings, options(n, mode, 2, Controller{PolicyKind::Random}, 2));
        StepBuffers out_full(n), out_bare(n);
        BatchStepOutputs required;
        required.now.obs = out_bare.obs.data();
        required.now.rewards = out_bare.rewards.data();
        required.now.terminal = out_bare.terminal.get();
        required.now.truncated = out_bare.truncated.get();

        std::mt19937_64 rng(41);
        int episodes_ended = 0;
        for (int t = 0; t < 30; ++t) {
            SCOPED_TRACE("step " + std::to_string(t));
            const std::vector<double> actions = randomActions(rng, n);
            full.step(actions.data(), out_full.outputs());
            bare.step(actions.data(), required);
            ASSERT_EQ(out_bare.obs, out_full.obs);
            ASSERT_EQ(out_bare.rewards, out_full.rewards);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(out_bare.terminal[i], out_full.terminal[i]) << i;
                ASSERT_EQ(out_bare.truncated[i], out_full.truncated[i]) << i;
                episodes_ended += out_full.terminal[i] || out_full.truncated[i] ? 1 : 0;
            }
        }
        EXPECT_EQ(states(bare), states(full));
        EXPECT_GT(episodes_ended, 0) << "precondition: episodes end within the steps compared";
    }
}

// ---------------------------------------------------------------------------------------
// A failed propagation leaves every environment as it was.

/// A record 1e-6 km from the Earth's centre at 1 km/s: the universal-variable Kepler solver
/// does not converge over a 10 s step (the facade tests use the same state). With no budget
/// left, no evader draw can change the state that is propagated.
SatState pathological() {
    return makeState(Vec3(1e-6, 0.0, 0.0), Vec3(0.0, 1.0, 0.0), 0.0);
}

void putRow(std::vector<double>& rows, std::size_t i, const SatState& blue, const SatState& red) {
    const SatState* s[2] = {&blue, &red};
    for (std::size_t k = 0; k < 2; ++k) {
        double* r = rows.data() + 16 * i + 8 * k;
        for (int j = 0; j < 3; ++j) {
            r[j] = s[k]->r_j2000[j];
            r[3 + j] = s[k]->v_j2000[j];
        }
        r[6] = s[k]->dv_remain;
        r[7] = s[k]->is_alive ? 1.0 : 0.0;
    }
}

// Columns: threads, environments per block, environments given the failing state (the error
// names the lowest).
struct RollbackCase {
    int threads;
    std::size_t block;
    std::vector<std::size_t> failing;
};

void PrintTo(const RollbackCase& c, std::ostream* os) {
    *os << c.threads << " threads, block " << c.block << ", failing:";
    for (std::size_t i : c.failing) *os << " " << i;
}

class BatchRollback : public ::testing::TestWithParam<RollbackCase> {};

TEST_P(BatchRollback, FailedStepChangesNothingAndNamesTheLowestIndex) {
    const RollbackCase c = GetParam();
    constexpr std::size_t n = 7;
    constexpr std::size_t kPending = 2;
    TwinBatches twins(n, 11, 17, c.threads, c.block, kPending);
    ASSERT_FALSE(HasFailure());
    VeltraneBatch& a = twins.a;
    VeltraneBatch& b = twins.b;

    // The failing environments, in both batches (the injection also restarts their clocks).
    std::unique_ptr<bool[]> failing(new bool[n]());
    std::vector<double> bad = states(a);
    for (std::size_t i : c.failing) {
        failing[i] = true;
        putRow(bad, i, pathological(), geoState());
    }
    a.setStates(bad.data(), failing.get());
    b.setStates(bad.data(), failing.get());

    const std::vector<double> before = states(a);
    const std::vector<double> clocks_before = clocks(a);
    const std::vector<double> burns_before = applied(a);
    try {
        a.step(randomActions(twins.rng, n).data(), twins.out_a.outputs());
        FAIL() << "the step did not fail";
    } catch (const std::runtime_error& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("environment " + std::to_string(c.failing.front()) + ": "), std::string::npos) << msg;
        EXPECT_NE(msg.find("Kepler solver failed to converge after 1001"), std::string::npos) << msg;
    }
    EXPECT_EQ(states(a), before);
    EXPECT_EQ(clocks(a), clocks_before);
    EXPECT_EQ(applied(a), burns_before);
    EXPECT_TRUE(a.resetPending(kPending));

    // Heal the failing environments in both; from here on the twins must agree exactly, which
    // they do only if the failed call left the engines, evader generators and pending resets
    // untouched as well.
    a.setStates(twins.after_first_step.data(), failing.get());
    b.setStates(twins.after_first_step.data(), failing.get());
    for (int t = 0; t < 25; ++t) {
        ASSERT_EQ(twins.stepBoth(), "") << "step " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(OneOrSeveral, BatchRollback,
                         ::testing::Values(RollbackCase{1, 0, {4}}, RollbackCase{2, 0, {4}},
                                           RollbackCase{2, 2, {1, 5}}, RollbackCase{3, 1, {5, 6}},
                                           RollbackCase{3, 3, {6}}, RollbackCase{2, 1, {0, 1}}));

// ---------------------------------------------------------------------------------------
// State injection.

TEST(BatchSetStates, InjectsTheRowsOfTheSelectedEnvironmentsWithTheClockAtZero) {
    constexpr std::size_t n = 3;
    RYNSettings settings;
    VeltraneBatch batch(settings, options(n, AutoresetMode::NextStep, 2));
    const std::vector<double> zero(6 * n, 0.0);
    StepBuffers out(n);
    batch.step(zero.data(), out.outputs());

    std::vector<double> rows = states(batch);
    const std::vector<double> untouched = rows;
    putRow(rows, 1, geoState(GEO_RADIUS_KM, 0.0, 0.1, true), geoState(GEO_RADIUS_KM, 3.0, 0.05, false));
    std::unique_ptr<bool[]> mask(new bool[n]());
    mask[1] = true;
    batch.setStates(rows.data(), mask.get());

    const std::vector<double> now = states(batch);
    for (std::size_t k = 0; k < 16 * n; ++k) {
        EXPECT_EQ(now[k], (k / 16 == 1 ? rows : untouched)[k]) << k;
    }
    EXPECT_EQ(batch.environment(1).getCurrentTime(), 0.0);
    EXPECT_EQ(batch.environment(0).getCurrentTime(), 10.0);
    EXPECT_TRUE(batch.environment(1).isTerminal());  // red injected as not alive
}

// Columns: column of environment 2's red row that is spoiled, value written there.
struct RefusalCase {
    int column;
    double value;
    const char* reason;
};

class BatchSetStatesRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BatchSetStatesRefusal, RefusesTheWholeCallNamingTheEnvironment) {
    const RefusalCase c = GetParam();
    constexpr std::size_t n = 4;
    RYNSettings settings;
    VeltraneBatch batch(settings, options(n, AutoresetMode::NextStep, 2));
    const std::vector<double> zero(6 * n, 0.0);
    StepBuffers out(n);
    batch.step(zero.data(), out.outputs());
    const std::vector<double> before = states(batch);

    // Environment 0 is valid and comes first: it must not be injected either.
    std::vector<double> rows = before;
    putRow(rows, 0, geoState(), geoState(GEO_RADIUS_KM, 1.0));
    if (c.column < 0) {  // the whole position
        rows[16 * 2 + 8] = rows[16 * 2 + 9] = rows[16 * 2 + 10] = 0.0;
    } else {
        rows[16 * 2 + 8 + static_cast<std::size_t>(c.column)] = c.value;
    }
    try {
        batch.setStates(rows.data(), nullptr);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("environment 2: "), std::string::npos) << msg;
        EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
    }
    EXPECT_EQ(states(batch), before);
    EXPECT_EQ(batch.environment(0).getCurrentTime(), 10.0);

    // The same row in an environment that is not selected is not looked at.
    std::unique_ptr<bool[]> mask(new bool[n]());
    mask[0] = true;
    EXPECT_NO_THROW(batch.setStates(rows.data(), mask.get()));
}

INSTANTIATE_TEST_SUITE_P(
    BadRows, BatchSetStatesRefusal,
    ::testing::Values(RefusalCase{0, std::numeric_limits<double>::quiet_NaN(), "red_sat is not finite"},
                      RefusalCase{4, std::numeric_limits<double>::infinity(), "red_sat is not finite"},
                      RefusalCase{6, -std::numeric_limits<double>::infinity(), "red_sat is not finite"},
                      RefusalCase{-1, 0.0, "position of red_sat is zero"},
                      RefusalCase{7, 0.5, "is_alive of red_sat"}));

TEST(BatchReset, ResetAndSetStatesClearThePendingResetOfTheirEnvironmentsOnly) {
    constexpr std::size_t n = 3;
    RYNSettings settings;
    shortEpisodes(settings, 3);
    VeltraneBatch batch(settings, options(n, AutoresetMode::NextStep, 1));
    std::vector<double> rows = states(batch);
    for (std::size_t i = 0; i < n; ++i) rows[16 * i + 8 + 6] = 0.0;  // every red runs dry
    batch.setStates(rows.data(), nullptr);
    const std::vector<double> zero(6 * n, 0.0);
    StepBuffers out(n);
    batch.step(zero.data(), out.outputs());
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(batch.resetPending(i));

    std::unique_ptr<bool[]> mask(new bool[n]());
    mask[0] = true;
    std::vector<double> obs(n * kObs);
    resetInto(batch, mask.get(), obs.data());
    mask[0] = false;
    mask[1] = true;
    std::vector<double> fresh = states(batch);
    putRow(fresh, 1, geoState(), geoState(GEO_RADIUS_KM, 20.0));
    batch.setStates(fresh.data(), mask.get());
    EXPECT_FALSE(batch.resetPending(0));
    EXPECT_FALSE(batch.resetPending(1));
    EXPECT_TRUE(batch.resetPending(2));

    // Environments 0 and 1 step from their new starts; environment 2 starts its next episode.
    batch.step(zero.data(), out.outputs());
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_FALSE(out.ended[i]) << i;
        EXPECT_EQ(out.sim_time[i], 10.0) << i;
    }
    EXPECT_TRUE(out.ended[2]);
    EXPECT_EQ(out.sim_time[2], 0.0);
    EXPECT_EQ(out.rewards[5], 0.0);
}

// ---------------------------------------------------------------------------------------
// Allocation.

#if RYN_COUNT_MALLOC
/// Steps a batch built with `configure`'s options (from n = 6 copies of short episodes, a random
/// evader) through its first resets, then expects 30 more steps, resets among them, to make no
/// heap call; in both autoreset modes.
template <typename Configure>
void expectStepsMakeNoHeapCalls(Configure&& configure) {
    constexpr std::size_t n = 6;
    RYNSettings settings;
    shortEpisodes(settings, 21);
    for (AutoresetMode mode : {AutoresetMode::NextStep, AutoresetMode::SameStep}) {
        BatchOptions o = options(n, mode, 2, Controller{PolicyKind::Random});
        configure(o);
        VeltraneBatch batch(settings, o);
        std::mt19937_64 rng(5);
        std::vector<std::vector<double>> actions;
        for (int t = 0; t < 60; ++t) actions.push_back(randomActions(rng, n));
        StepBuffers out(n);
        std::vector<float> learn(n * 2 * static_cast<std::size_t>(batch.learnSize()));
        BatchStepOutputs outputs = out.outputs();
        outputs.now.learn = batch.learnSize() > 0 ? learn.data() : nullptr;
        // Warm-up: every environment goes through its first resets.
        for (int t = 0; t < 30; ++t) batch.step(actions[static_cast<std::size_t>(t)].data(), outputs);

        int resets = 0;
        const std::size_t before = g_heap_calls.load();
        for (int t = 30; t < 60; ++t) {
            batch.step(actions[static_cast<std::size_t>(t)].data(), outputs);
            for (std::size_t i = 0; i < n; ++i) resets += out.ended[i] ? 1 : 0;
        }
        EXPECT_EQ(g_heap_calls.load() - before, 0u);
        EXPECT_GT(resets, 0) << "precondition: the counted steps include resets";
    }
}
#endif

TEST(BatchAllocation, StepsIncludingAutoresetsMakeNoHeapCalls) {
#if !RYN_COUNT_MALLOC
    GTEST_SKIP() << "heap calls are not counted in this build";
#else
    expectStepsMakeNoHeapCalls([](BatchOptions&) {});
#endif
}

TEST(BatchAllocation, SensingStepsIncludingAutoresetsMakeNoHeapCalls) {
#if !RYN_COUNT_MALLOC
    GTEST_SKIP() << "heap calls are not counted in this build";
#else
    expectStepsMakeNoHeapCalls([](BatchOptions& o) {
        o.pursuer = PolicyKind::Zem;
        o.observation = ObservationKind::Tracking;
        o.sensing.noise = true;
        o.sensing.delay_steps = 4;
        o.sensing.max_range_km = 6.0;
        o.sensing.hide_other_budget = true;
    });
#endif
}

TEST(BatchAllocation, RandomisedStepsIncludingAutoresetsMakeNoHeapCalls) {
#if !RYN_COUNT_MALLOC
    GTEST_SKIP() << "heap calls are not counted in this build";
#else
    auto leo = std::make_shared<RYNSettings>();
    shortEpisodes(*leo, 0);
    leo->setFloat("sma_base", 6778.0f);
    leo->setFloat("sma_perturb_max", 2.0f);
    auto geo = std::make_shared<RYNSettings>();
    shortEpisodes(*geo, 0);
    expectStepsMakeNoHeapCalls([&](BatchOptions& o) {
        o.pursuer = PolicyKind::Zem;
        o.observation = ObservationKind::Scaled;
        o.randomization.set("dv_init_red", {0.04, 0.08});
        o.randomization.set("capture_distance", {3.0, 6.0});
        o.randomization.set("dist_init_offset_max", {0.3, 1.0});
        o.randomization.scenarios = {{geo, Dynamics::TwoBody}, {leo, Dynamics::J2}};
    });
#endif
}

}  // namespace
}  // namespace ryn::test
