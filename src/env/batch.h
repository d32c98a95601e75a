// Many copies of the pursuit environment stepped together, for vectorised training loops.
//
// Environment i is a Veltrane seeded with random_seed + i (wrapping in 32 bits): its resets,
// states, observations, rewards and flags are bit-identical to those of a Veltrane built alone
// from the same settings with that seed, whatever the number of threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "astro/types.h"
#include "env/thread_pool.h"
#include "env/veltrane.h"
#include "settings/ryn_settings.h"

namespace ryn {

/// What happens to an environment whose episode ended (terminal or truncated).
enum class AutoresetMode {
    NextStep,  // the next step ignores its actions, resets it and returns the first observation
    SameStep,  // it is reset within the ending step; the ending step's values go to final_*
    Disabled,  // never reset by the batch; the caller resets by mask
};

/// Where blue's (the evader's) delta-v request comes from.
enum class EvaderMode {
    External,  // row 0 of each environment's actions
    Passive,   // no manoeuvre
    Random,    // each component uniform in [-cap, cap] km/s (cap = blue's per-step cap),
               // drawn from a per-environment generator; clipped as usual
};

struct BatchOptions {
    std::size_t num_envs = 1;
    AutoresetMode autoreset = AutoresetMode::NextStep;
    /// 0: the hardware's concurrency. Never more threads than environments; 1 runs everything on
    /// the caller's thread.
    int num_threads = 0;
    EvaderMode evader = EvaderMode::External;
    /// Environments per unit of work that a thread claims; 0: chosen from the batch size and the
    /// thread count. Results never depend on it.
    std::size_t block_size = 0;
};

/// Caller-owned result buffers of one step, C-contiguous; N = numEnvs(). The first four are
/// required, the others may be null. Flags are one bool per environment.
struct BatchStepOutputs {
    double* obs = nullptr;      // (N, 2, 12)
    double* rewards = nullptr;  // (N, 2)
    bool* terminal = nullptr;   // (N)
    bool* truncated = nullptr;  // (N)
    // State of each environment as its observation shows it (after any reset in this step).
    double* dv_remain = nullptr;  // (N, 2) km/s
    double* sim_time = nullptr;   // (N) s
    bool* captured = nullptr;     // (N) blue no longer alive
    double* distance = nullptr;   // (N) km, |r_red - r_blue| (J2000)
    // The step's own values before any reset made by the step (meant for SameStep). Where no
    // episode ended in the step they equal obs / dv_remain / sim_time / captured; under NextStep
    // an environment reset by the step reports its fresh episode here too.
    double* final_obs = nullptr;        // (N, 2, 12)
    double* final_dv_remain = nullptr;  // (N, 2) km/s
    double* final_sim_time = nullptr;   // (N) s
    bool* final_captured = nullptr;     // (N)
    double* final_distance = nullptr;   // (N) km
    bool* ended = nullptr;              // (N) reset by this step (either autoreset mode)
};

/// Everything that distinguishes one environment of a batch from a fresh one: its random
/// engine (text form), records and clock, evader generator and pending next-step reset. Saving
/// and restoring these continues the batch bit for bit (e.g. across pickling).
struct BatchEnvState {
    std::string engine;
    StepState step;
    std::uint64_t evader_rng = 0;
    bool reset_pending = false;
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
    /// its agent's own LVLH axes, clipped as Veltrane::act clips; blue's rows are ignored unless
    /// the evader is External. No allocation (apart from the settings check that an
    /// environment's first reset repeats, see batch.cpp).
    ///
    /// If a propagation fails in any environment, every environment is left exactly as it was
    /// before the call (records, clocks, evader generators, pending resets) and
    /// std::runtime_error names the lowest failing environment index with the solver's message;
    /// the output buffers then hold unspecified values.
    void step(const double* actions, const BatchStepOutputs& out);

    /// Resets the environments where mask[i] (null: all), each to the next episode of its own
    /// sequence, and clears their pending next-step resets. Writes the observations of all
    /// environments to obs_out (N, 2, 12) unless it is null.
    void reset(const bool* mask, double* obs_out);

    /// Observations of all environments, (N, 2, 12).
    void getObservations(double* out) const;
    /// States of all environments, (N, 2, 8).
    void getStates(double* out) const;
    /// Clocks of all environments, (N) s.
    void getTimes(double* out) const;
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
    EvaderMode evaderMode() const noexcept { return evader; }
    /// The batch's own settings copy (random_seed is the first environment's seed).
    const RYNSettings& settings() const noexcept { return *settings_copy; }
    /// Read-only access to one environment (tests, diagnostics).
    const Veltrane& environment(std::size_t i) const { return envs.at(i); }
    /// Saves / restores environment i (std::out_of_range for a bad index; restoreEnv throws
    /// std::invalid_argument for a malformed engine state and then changes nothing).
    BatchEnvState saveEnv(std::size_t i) const;
    void restoreEnv(std::size_t i, const BatchEnvState& state);
    /// Whether environment i will be reset by the next step (NextStep mode).
    bool resetPending(std::size_t i) const { return pending_reset.at(i) != 0; }

private:
    struct Scratch;  // one per thread
    struct Block;    // a contiguous range of environments, the unit of work

    /// Calls f(block, scratch) for every block, the blocks claimed in turn by the pool's threads.
    template <typename F>
    void forEachBlock(F&& f) const;

    void actBlock(Block& b, Scratch& s, const double* actions, const BatchStepOutputs& out);
    void finishBlock(Block& b, const BatchStepOutputs& out);
    /// Observations, the given rewards and flags, and the info columns of environment i.
    void writeResults(std::size_t i, double blue_reward, double red_reward, bool terminal, bool truncated,
                      const BatchStepOutputs& out);
    void writeObservation(std::size_t i, double* dst) const;
    Vec3 evaderAction(std::size_t i, const double* blue_row);

    AutoresetMode autoreset;
    EvaderMode evader;
    double evader_cap = 0.0;  // km/s, blue's per-step cap
    // One settings object shared by every environment: it is never written after the
    // environments are built, so their resets may read it from several threads at once.
    std::unique_ptr<RYNSettings> settings_copy;
    std::vector<Veltrane> envs;
    std::vector<std::uint64_t> evader_rng;   // per-environment generator state
    std::vector<StepState> saved_state;      // before the current step (rollback)
    std::vector<std::uint64_t> saved_evader; // before the current step (rollback)
    std::vector<std::uint8_t> pending_reset; // NextStep: reset at the next step
    std::vector<std::uint8_t> ended_now;     // the episode ended in the current step
    // Work bookkeeping, also used by the const readers.
    mutable std::vector<Scratch> scratch;
    mutable std::vector<Block> blocks;
    mutable std::atomic<std::size_t> next_block{0};
    std::unique_ptr<WorkerPool> pool;
};

}  // namespace ryn
