// Many copies of the pursuit environment stepped together, for vectorised training loops.
//
// Environment i is a Veltrane seeded with random_seed + i (wrapping in 32 bits): its resets,
// states, observations, rewards and flags are bit-identical to those of a Veltrane built alone
// from the same settings with that seed, whatever the number of threads. A randomising batch
// (BatchOptions::randomization) draws each episode's settings: each of its episodes is then the
// one a Veltrane built from the drawn settings plays with the engine where the episode starts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "astro/types.h"
#include "env/thread_pool.h"
#include "env/match.h"
#include "env/randomization.h"
#include "env/veltrane.h"
#include "settings/ryn_settings.h"

namespace ryn {

/// What happens to an environment whose episode ended (terminal or truncated).
enum class AutoresetMode {
    NextStep,  // the next step ignores its actions, resets it and returns the first observation
    SameStep,  // it is reset within the ending step; the ending step's values go to final_*
    Disabled,  // never reset by the batch; the caller resets by mask
};

struct BatchOptions {
    std::size_t num_envs = 1;
    AutoresetMode autoreset = AutoresetMode::NextStep;
    /// 0: the hardware's concurrency. Never more threads than environments; 1 runs everything on
    /// the caller's thread.
    int num_threads = 0;
    /// Who chooses blue's and red's requests: the caller's actions (nullopt) or a scripted policy
    /// run in C++ per environment (the random ones from a stream per environment).
    Controller evader;
    Controller pursuer;
    BlueReward blue_reward = BlueReward::None;
    /// The learnable observation written beside the raw one (StepColumns::learn).
    ObservationKind observation = ObservationKind::Raw;
    PolicyParams params;
    /// Environments per unit of work that a thread claims; 0: chosen from the batch size and the
    /// thread count. Results never depend on it.
    std::size_t block_size = 0;
    /// The coast's force model of every environment (Veltrane::setDynamics).
    Dynamics dynamics = Dynamics::TwoBody;
    /// Imperfect sensing of the other satellite (sensing.h), every part off by default. Each
    /// environment senses with a noise stream of its own, seeded from its seed as a standalone
    /// environment's would be (SensingState::seeded), so the batch stays bit-identical to single
    /// matches.
    SensingOptions sensing;
    /// Domain randomisation (randomization.h), off by default: every environment draws its
    /// episode's scenario and values at each of its resets from a stream of its own, seeded from
    /// its seed, so the batch stays independent of the thread count and each environment plays
    /// exactly what a single one built from the drawn settings plays. With a scenario list, each
    /// scenario's own force model replaces `dynamics`.
    Randomization randomization;
};

/// Caller-owned result buffers of one step. `now` holds the state of each environment as its
/// observation shows it (after any reset made by the step); rewards, flags and end reasons there
/// are the step's own. `final` (all optional, meant for SameStep) holds the step's own values
/// before any reset made by the step; where no episode ended it equals `now`, and under NextStep
/// an environment reset by the step reports its fresh episode there too. Under SameStep an
/// environment reset by the step reports no end reason in `now` (its reason is in `final`).
struct BatchStepOutputs {
    StepColumns now;
    StepColumns final;
    bool* ended = nullptr;  // (N) reset by this step (either autoreset mode)
};

/// One environment's randomisation: its draw stream's word and the draw its episode plays.
struct RandomizedState {
    std::uint64_t stream = 0;
    EpisodeDraw episode;
};

/// Everything that distinguishes one environment of a batch from a fresh one: its random
/// engine (text form), records, clock and last step's burns, scripted policies' generators,
/// pending next-step reset, while the game senses, its sensing (noise stream and sightings), and
/// while the batch randomises, its draw stream and episode draw. Saving and restoring these continues the batch bit for bit (e.g. across pickling).
struct BatchEnvState {
    std::string engine;
    StepState step;
    MatchStreams streams;
    bool reset_pending = false;
    /// Set by saveEnv while the game senses. restoreEnv of a sensing batch without it starts the
    /// environment's sensing afresh: its stream from the seed, its sightings from the restored
    /// state (a new episode's first sighting).
    std::optional<SensingState> sensing;
    /// Set by saveEnv while the batch randomises: the draw stream's word and the current
    /// episode's draw. restoreEnv of a randomising batch without it starts the stream from the
    /// seed and plays its first draw.
    std::optional<RandomizedState> randomized;
};

/// Per-agent state columns of getStates / setStates: r_j2000 (km), v_j2000 (km/s), dv_remain
/// (km/s), is_alive (1.0 or 0.0).
inline constexpr int kBatchStateSize = 8;

/// One object is used by one caller at a time (its calls are not safe to overlap); the work of
/// each call is spread over the batch's own worker threads.
class VeltraneBatch {
public:
    static constexpr int num_agents = Veltrane::num_agents;
    static constexpr int obs_size = Veltrane::obs_size;
    static constexpr int action_size = 3;

    /// Copies `settings` (the caller's object may change or go away afterwards), validates it
    /// (std::invalid_argument) and builds the environments and the worker threads.
    /// std::invalid_argument also for num_envs 0 or a negative thread count.
    VeltraneBatch(const RYNSettings& settings, const BatchOptions& options);
    ~VeltraneBatch();

    VeltraneBatch(const VeltraneBatch&) = delete;
    VeltraneBatch& operator=(const VeltraneBatch&) = delete;
    VeltraneBatch(VeltraneBatch&&) = delete;
    VeltraneBatch& operator=(VeltraneBatch&&) = delete;

    /// One step of every environment. `actions` is (N, 2, 3) km/s, rows in roster order, each in
    /// its agent's own LVLH axes, clipped as Veltrane::act clips; the rows of an agent that a
    /// scripted policy controls are not read (`actions` may be null when both are scripted). No
    /// allocation (apart from the settings check that an environment's first reset repeats, see
    /// batch.cpp).
    ///
    /// If a propagation fails in any environment, every environment is left exactly as it was
    /// before the call (records, clocks, policy generators, pending resets) and
    /// std::runtime_error names the lowest failing environment index with the solver's message;
    /// the output buffers then hold unspecified values.
    void step(const double* actions, const BatchStepOutputs& out);

    /// Resets the environments where mask[i] (null: all), each to the next episode of its own
    /// sequence, and clears their pending next-step resets. Writes every environment's row to
    /// `out` (zero rewards, flags false, no end reason).
    void reset(const bool* mask, const StepColumns& out);

    /// Every environment's row of its current state (zero rewards, flags false, no end reason).
    void observe(const StepColumns& out) const;
    /// The same rows as another game would write them (e.g. another observation kind), with the
    /// batch's own sensings when it senses. `rules` must sense exactly as the batch does
    /// (std::invalid_argument otherwise: the sightings were made under the batch's options).
    void observeAs(const Match& rules, const StepColumns& out) const;
    /// Raw observations of all environments, (N, 2, 12).
    void getObservations(double* out) const;
    /// States of all environments, (N, 2, 8).
    void getStates(double* out) const;
    /// Clocks of all environments, (N) s.
    void getTimes(double* out) const;
    /// The burns of each environment's last step, (N, 2, 3) km/s, row k in agent k's own LVLH
    /// axes (Veltrane::appliedDv: zeros for an environment reset or injected since).
    void getApplied(double* out) const;
    /// States (N, 2, 8) and last burns (N, 2, 3) of every environment as side `observer` (0 blue,
    /// 1 red) sees them (writeSensedView); getStates' and getApplied's while the game does not
    /// sense. std::invalid_argument for another observer.
    void getSensedView(int observer, double* states, double* applied) const;
    /// Injects states (N, 2, 8) into the environments where mask[i] (null: all), as
    /// Veltrane::resetWithStates does (clock to 0, pending resets cleared). Every selected
    /// environment is checked first; std::invalid_argument names the first refused index and
    /// nothing changes.
    void setStates(const double* states, const bool* mask);

    std::size_t numEnvs() const noexcept { return envs.size(); }
    int numThreads() const noexcept { return pool->size(); }
    /// Units of work a step is split into.
    std::size_t numBlocks() const noexcept;
    std::int32_t seed(std::size_t i) const { return envs.at(i).randomSeed(); }
    AutoresetMode autoresetMode() const noexcept { return autoreset; }
    /// The coast's force model: the same in every environment, unless a randomised scenario list
    /// chooses it per episode (then the one environment 0 plays now).
    Dynamics dynamics() const noexcept { return envs.front().dynamics(); }
    const Match& match() const noexcept { return rules; }
    /// Values per agent of the learnable observation (0: raw only).
    int learnSize() const noexcept { return rules.learnSize(); }
    /// The batch's own settings copy (random_seed is the first environment's seed).
    const RYNSettings& settings() const noexcept { return *settings_copy; }
    /// Read-only access to one environment (tests, diagnostics).
    const Veltrane& environment(std::size_t i) const { return envs.at(i); }
    /// Saves / restores environment i (std::out_of_range for a bad index; restoreEnv throws
    /// std::invalid_argument for a malformed engine state or a draw the batch's ranges could not
    /// give, and then changes nothing).
    BatchEnvState saveEnv(std::size_t i) const;
    void restoreEnv(std::size_t i, const BatchEnvState& state);
    /// Whether environment i will be reset by the next step (NextStep mode).
    bool resetPending(std::size_t i) const { return pending_reset.at(i) != 0; }
    /// Environment i's sensing (std::out_of_range for a bad index or a batch that does not sense).
    const SensingState& sensing(std::size_t i) const { return sensings.at(i); }
    /// Whether each episode draws its values (BatchOptions::randomization).
    bool randomizes() const noexcept { return randomizer != nullptr; }
    /// The checked ranges and scenarios (std::logic_error for a batch that does not randomise).
    const EpisodeRandomizer& randomization() const;
    /// What environment i's current episode plays: the scenario's index and the randomised values
    /// (without randomisation: scenario 0 and the settings' values).
    EpisodeDraw episode(std::size_t i) const;

private:
    struct Scratch;  // one per thread
    struct Block;    // a contiguous range of environments, the unit of work

    /// Calls f(block, scratch) for every block, the blocks claimed in turn by the pool's threads.
    template <typename F>
    void forEachBlock(F&& f) const;

    void actBlock(Block& b, Scratch& s, const double* actions, const BatchStepOutputs& out);
    void finishBlock(Block& b, const BatchStepOutputs& out);
    /// Resets environment i to its next episode, with its first sightings when the batch senses.
    void resetEnv(std::size_t i);
    /// Row i of `out` under `with`, from environment i's sensing when the batch senses.
    void writeRow(const Match& with, std::size_t i, double blue_reward, double red_reward, bool terminal,
                  bool truncated, const StepColumns& out) const;
    /// Copies environment i's row of `out.now` to `out.final` (where wanted).
    void copyToFinal(std::size_t i, const BatchStepOutputs& out) const;

    AutoresetMode autoreset;
    Match rules;
    // One settings object shared by every environment: it is never written after the
    // environments are built, so their resets may read it from several threads at once.
    std::unique_ptr<RYNSettings> settings_copy;
    std::vector<Veltrane> envs;
    std::vector<MatchStreams> streams;       // per-environment policy generators
    std::vector<StepState> saved_state;      // before the current step (rollback)
    std::vector<MatchStreams> saved_streams; // before the current step (rollback)
    std::vector<SensingState> sensings;      // per-environment sensing; empty unless the game senses
    std::vector<SensingMark> saved_marks;    // before the current step (rollback); likewise
    // Randomisation, null and empty unless on. Draws happen only in resets, which a step makes
    // after every environment acted, so a failed step never moves a draw stream.
    std::unique_ptr<EpisodeRandomizer> randomizer;
    std::vector<RandomizedState> draws;      // per environment
    std::vector<std::uint8_t> pending_reset; // NextStep: reset at the next step
    std::vector<std::uint8_t> ended_now;     // the episode ended in the current step
    // Work bookkeeping, also used by the const readers.
    mutable std::vector<Scratch> scratch;
    mutable std::vector<Block> blocks;
    mutable std::atomic<std::size_t> next_block{0};
    std::unique_ptr<WorkerPool> pool;
};

}  // namespace ryn
