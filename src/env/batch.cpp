// Batched stepping of many pursuit environments.
//
// A step runs in two parallel phases over contiguous blocks of environments, which the threads
// claim one after another (so a thread that starts late or is preempted leaves its share to the
// others; the results do not depend on who ran what). Phase 1 saves each environment's step
// state and evader generator, acts and writes the step's results. Only when every environment
// succeeded does phase 2 carry out the episode resets (which consume the environments' engines)
// and commit the pending-reset flags; a failure anywhere instead puts back every environment
// that acted, so a failed call changes nothing.
#include "env/batch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

namespace ryn {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// Work split: about this many blocks per thread, and no block smaller than kMinBlock
// environments (about 4 us of work) unless the batch is.
constexpr std::size_t kBlocksPerThread = 16;
constexpr std::size_t kMinBlock = 8;
constexpr std::size_t kObsPerEnv = static_cast<std::size_t>(VeltraneBatch::num_agents * VeltraneBatch::obs_size);
constexpr std::size_t kActionsPerEnv =
    static_cast<std::size_t>(VeltraneBatch::num_agents * VeltraneBatch::action_size);
constexpr std::size_t kStatesPerEnv = static_cast<std::size_t>(VeltraneBatch::num_agents * kBatchStateSize);

std::size_t hardwareThreads() noexcept {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<std::size_t>(n);
}

}  // namespace

/// One thread's scratch, allocated once. Aligned to a cache line so that threads do not share
/// lines.
struct alignas(64) VeltraneBatch::Scratch {
    std::vector<Vec3> actions;         // the two requests of the current environment, km/s
    std::vector<double> rewards;       // capacity 2
};

/// A contiguous range of environments and what phase 1 found there.
struct alignas(64) VeltraneBatch::Block {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t resets = 0;         // phase 2 work found by phase 1
    std::size_t failed_at = kNone;  // first environment whose step threw
    std::size_t acted_end = 0;      // one past the last environment that acted
    std::string failure;            // what() of that exception
};

template <typename F>
void VeltraneBatch::forEachBlock(F&& f) const {
    next_block.store(0, std::memory_order_relaxed);  // published to the workers by run()
    auto task = [&](int t) {
        Scratch& s = scratch[static_cast<std::size_t>(t)];
        for (;;) {
            const std::size_t b = next_block.fetch_add(1, std::memory_order_relaxed);
            if (b >= blocks.size()) {
                return;
            }
            f(blocks[b], s);
        }
    };
    pool->run(task);
}

// ---------------------------------------------------------------------------------------
// Construction.

VeltraneBatch::VeltraneBatch(const RYNSettings& settings, const BatchOptions& options)
    : autoreset(options.autoreset),
      rules(MatchOptions{options.evader, options.pursuer, options.blue_reward, options.observation, options.params},
            options.sensing) {
    const std::size_t n = options.num_envs;
    if (n < 1) {
        throw std::invalid_argument("VeltraneBatch: num_envs must be >= 1");
    }
    if (options.num_threads < 0) {
        throw std::invalid_argument("VeltraneBatch: num_threads must be >= 0");
    }

    settings_copy = std::make_unique<RYNSettings>();
    settings.copyTo(*settings_copy);
    settings_copy->validate();

    // Every environment refers to the one settings copy (about 8.6 kB, more than an environment
    // itself). The seed is read only by the environment's constructor, so it is set to each
    // environment's value in turn and then put back; the keys that resets read again are never
    // touched. (An environment whose settings were written after it was built validates them
    // again at its first reset; they pass, as only the seed changed.)
    if (options.randomization.active()) {
        randomizer = std::make_unique<EpisodeRandomizer>(*settings_copy, options.dynamics, options.randomization);
        draws.reserve(n);
    }
    const std::string seed_text = settings_copy->getString("random_seed", true);
    const auto base_seed = static_cast<std::uint32_t>(settings_copy->getInt("random_seed", true));
    envs.reserve(n);
    streams.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto seed = static_cast<std::int32_t>(base_seed + static_cast<std::uint32_t>(i));
        settings_copy->setInt("random_seed", seed);
        Veltrane& env = envs.emplace_back(*settings_copy);
        env.setDynamics(options.dynamics);
        streams.push_back(matchStreams(seed));
        if (randomizer) {
            // The first episode again from the fresh engine, with the first draw.
            RandomizedState& d = draws.emplace_back();
            d.stream = randomizationStreamSeed(seed);
            d.episode = randomizer->draw(d.stream);
            randomizer->apply(d.episode, env);
            env.restart();
        }
    }
    settings_copy->setInternal("random_seed", seed_text, settings_copy->getInternalPos("random_seed"), false);

    saved_state.resize(n);
    saved_streams.resize(n);
    if (rules.senses()) {
        sensings.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            sensings.push_back(SensingState::seeded(envs[i].randomSeed()));
            rules.beginEpisode(envs[i], sensings[i]);
        }
        saved_marks.resize(n);
    }
    pending_reset.assign(n, 0);
    ended_now.assign(n, 0);

    std::size_t threads = options.num_threads == 0 ? hardwareThreads()
                                                   : static_cast<std::size_t>(options.num_threads);
    if (threads > n) {
        threads = n;
    }
    scratch.resize(threads);
    for (Scratch& sc : scratch) {
        sc.actions.assign(static_cast<std::size_t>(num_agents), Vec3::Zero());
        sc.rewards.reserve(static_cast<std::size_t>(num_agents));
    }
    // Several blocks per thread, so the threads even out; one block when there is one thread.
    std::size_t block_size = options.block_size;
    if (block_size == 0) {
        block_size = threads == 1 ? n
                                  : std::max(kMinBlock, (n + threads * kBlocksPerThread - 1) / (threads * kBlocksPerThread));
    }
    for (std::size_t begin = 0; begin < n; begin += block_size) {
        Block& b = blocks.emplace_back();
        b.begin = begin;
        b.end = std::min(n, begin + block_size);
    }
    pool = std::make_unique<WorkerPool>(static_cast<int>(threads));
}

VeltraneBatch::~VeltraneBatch() = default;

std::size_t VeltraneBatch::numBlocks() const noexcept {
    return blocks.size();
}

// ---------------------------------------------------------------------------------------
// Stepping.

namespace {

/// One agent's row of getStates / setStates (kBatchStateSize columns).
void writeStateRow(const SatState& s, double* row) noexcept {
    for (int c = 0; c < 3; ++c) {
        row[c] = s.r_j2000[c];
        row[3 + c] = s.v_j2000[c];
    }
    row[6] = s.dv_remain;
    row[7] = s.is_alive ? 1.0 : 0.0;
}

SatState readStateRow(const double* row) noexcept {
    SatState s;
    s.r_j2000 = Vec3(row[0], row[1], row[2]);
    s.v_j2000 = Vec3(row[3], row[4], row[5]);
    s.dv_remain = row[6];
    s.is_alive = row[7] != 0.0;
    return s;
}

/// Copies `count` values of row i (each row `count` long) from one column to another, where both exist.
template <typename T>
void copyColumn(const T* from, T* to, std::size_t i, std::size_t count) noexcept {
    if (from != nullptr && to != nullptr) {
        std::memcpy(to + i * count, from + i * count, sizeof(T) * count);
    }
}

}  // namespace

void VeltraneBatch::copyToFinal(std::size_t i, const BatchStepOutputs& out) const {
    const StepColumns& a = out.now;
    const StepColumns& b = out.final;
    copyColumn(a.obs, b.obs, i, kObsPerEnv);
    copyColumn(a.learn, b.learn, i, static_cast<std::size_t>(num_agents * rules.learnSize()));
    copyColumn(a.rewards, b.rewards, i, 2);
    copyColumn(a.terminal, b.terminal, i, 1);
    copyColumn(a.truncated, b.truncated, i, 1);
    copyColumn(a.end_reason, b.end_reason, i, 1);
    copyColumn(a.dv_remain, b.dv_remain, i, 2);
    copyColumn(a.sim_time, b.sim_time, i, 1);
    copyColumn(a.captured, b.captured, i, 1);
    copyColumn(a.distance, b.distance, i, 1);
    copyColumn(a.applied_dv, b.applied_dv, i, 2 * 3);
}

void VeltraneBatch::actBlock(Block& b, Scratch& s, const double* actions, const BatchStepOutputs& out) {
    b.resets = 0;
    b.failed_at = kNone;
    b.acted_end = b.end;
    const bool next_step = autoreset == AutoresetMode::NextStep;
    for (std::size_t i = b.begin; i < b.end; ++i) {
        ended_now[i] = 0;
        if (out.ended != nullptr) {
            out.ended[i] = false;
        }
        if (next_step && pending_reset[i] != 0) {
            ++b.resets;  // reset and results in phase 2; its actions are ignored
            continue;
        }
        Veltrane& env = envs[i];
        saved_state[i] = env.stepState();
        saved_streams[i] = streams[i];
        const double* own_actions = actions == nullptr ? nullptr : actions + i * kActionsPerEnv;
        try {
            if (sensings.empty()) {
                rules.step(env, own_actions, streams[i], s.actions, s.rewards, out.now, i);
            } else {
                saved_marks[i] = sensings[i].mark();
                rules.step(env, own_actions, streams[i], sensings[i], s.actions, s.rewards, out.now, i);
            }
        } catch (const std::exception& e) {
            b.failed_at = i;
            b.acted_end = i + 1;
            b.failure = e.what();
            return;
        } catch (...) {
            b.failed_at = i;
            b.acted_end = i + 1;
            b.failure = "unknown error";
            return;
        }
        copyToFinal(i, out);
        if (env.isTerminal() || env.isTruncated()) {
            ended_now[i] = 1;
            if (autoreset != AutoresetMode::Disabled) {
                ++b.resets;
            }
        }
    }
}

void VeltraneBatch::finishBlock(Block& b, const BatchStepOutputs& out) {
    if (b.resets == 0) {
        return;
    }
    for (std::size_t i = b.begin; i < b.end; ++i) {
        if (autoreset == AutoresetMode::NextStep) {
            if (pending_reset[i] != 0) {
                resetEnv(i);
                pending_reset[i] = 0;
                writeRow(rules, i, 0.0, 0.0, false, false, out.now);  // a fresh episode
                copyToFinal(i, out);
                if (out.ended != nullptr) {
                    out.ended[i] = true;
                }
            } else {
                pending_reset[i] = ended_now[i];
            }
        } else if (ended_now[i] != 0) {  // SameStep: the new episode's state, the ending step's rewards and flags
            const StepColumns& now = out.now;
            const double blue = now.rewards != nullptr ? now.rewards[2 * i] : 0.0;
            const double red = now.rewards != nullptr ? now.rewards[2 * i + 1] : 0.0;
            const bool terminal = now.terminal != nullptr && now.terminal[i];
            const bool truncated = now.truncated != nullptr && now.truncated[i];
            resetEnv(i);
            writeRow(rules, i, blue, red, terminal, truncated, now);
            if (now.end_reason != nullptr) {
                now.end_reason[i] = static_cast<std::uint8_t>(EndReason::None);  // it shows its next episode
            }
            if (out.ended != nullptr) {
                out.ended[i] = true;
            }
        }
    }
}

void VeltraneBatch::step(const double* actions, const BatchStepOutputs& out) {
    if (actions == nullptr && (rules.external(0) || rules.external(1))) {
        throw std::invalid_argument("VeltraneBatch::step: actions are required while an agent is not scripted");
    }

    forEachBlock([&](Block& b, Scratch& s) { actBlock(b, s, actions, out); });

    // Blocks stop at their first failure and all blocks run, so the first failing block in
    // order holds the lowest failing environment.
    const Block* failed = nullptr;
    for (const Block& b : blocks) {
        if (b.failed_at != kNone) {
            failed = &b;
            break;
        }
    }
    if (failed != nullptr) {
        // Put back every environment that acted; the ones waiting for a reset did not.
        for (const Block& b : blocks) {
            for (std::size_t i = b.begin; i < b.acted_end; ++i) {
                if (autoreset == AutoresetMode::NextStep && pending_reset[i] != 0) {
                    continue;
                }
                envs[i].restoreStepState(saved_state[i]);
                streams[i] = saved_streams[i];
                if (!sensings.empty()) {
                    sensings[i].rollback(saved_marks[i]);
                }
            }
        }
        throw std::runtime_error("VeltraneBatch::step: environment " + std::to_string(failed->failed_at) +
                                 ": " + failed->failure);
    }

    std::size_t resets = 0;
    for (const Block& b : blocks) {
        resets += b.resets;
    }
    if (resets != 0) {
        forEachBlock([&](Block& b, Scratch&) { finishBlock(b, out); });
    }
}

// ---------------------------------------------------------------------------------------
// Episode control and states.

void VeltraneBatch::reset(const bool* mask, const StepColumns& out) {
    forEachBlock([&](Block& b, Scratch&) {
        for (std::size_t i = b.begin; i < b.end; ++i) {
            if (mask == nullptr || mask[i]) {
                resetEnv(i);
                pending_reset[i] = 0;
            }
            writeRow(rules, i, 0.0, 0.0, false, false, out);
        }
    });
}

void VeltraneBatch::observe(const StepColumns& out) const {
    observeAs(rules, out);
}

void VeltraneBatch::observeAs(const Match& with, const StepColumns& out) const {
    if (!(with.sensing() == rules.sensing())) {
        throw std::invalid_argument("VeltraneBatch::observeAs: the game must sense as the batch does");
    }
    forEachBlock([&](Block& b, Scratch&) {
        for (std::size_t i = b.begin; i < b.end; ++i) {
            writeRow(with, i, 0.0, 0.0, false, false, out);
        }
    });
}

void VeltraneBatch::resetEnv(std::size_t i) {
    if (randomizer) {
        RandomizedState& d = draws[i];
        d.episode = randomizer->draw(d.stream);
        randomizer->apply(d.episode, envs[i]);
    }
    envs[i].reset();
    if (!sensings.empty()) {
        rules.beginEpisode(envs[i], sensings[i]);
    }
}

void VeltraneBatch::writeRow(const Match& with, std::size_t i, double blue_reward, double red_reward, bool terminal,
                             bool truncated, const StepColumns& out) const {
    if (sensings.empty()) {
        with.writeRow(envs[i], i, blue_reward, red_reward, terminal, truncated, out);
    } else {
        with.writeRow(envs[i], sensings[i], i, blue_reward, red_reward, terminal, truncated, out);
    }
}

void VeltraneBatch::getObservations(double* out) const {
    forEachBlock([&](Block& b, Scratch&) {
        for (std::size_t i = b.begin; i < b.end; ++i) {
            envs[i].writeObservations(out + i * kObsPerEnv, out + i * kObsPerEnv + obs_size);
        }
    });
}

void VeltraneBatch::getStates(double* out) const {
    for (std::size_t i = 0; i < envs.size(); ++i) {
        const auto& sats = envs[i].satStates();
        for (std::size_t k = 0; k < static_cast<std::size_t>(num_agents); ++k) {
            writeStateRow(sats[k], out + i * kStatesPerEnv + k * kBatchStateSize);
        }
    }
}

void VeltraneBatch::getTimes(double* out) const {
    for (std::size_t i = 0; i < envs.size(); ++i) {
        out[i] = envs[i].getCurrentTime();
    }
}

void VeltraneBatch::getApplied(double* out) const {
    for (std::size_t i = 0; i < envs.size(); ++i) {
        const AgentBurns& burns = envs[i].appliedDv();
        double* row = out + i * kActionsPerEnv;  // laid out as the actions are
        for (std::size_t k = 0; k < static_cast<std::size_t>(num_agents); ++k) {
            for (int c = 0; c < action_size; ++c) {
                *row++ = burns[k][c];
            }
        }
    }
}

void VeltraneBatch::getSensedView(int observer, double* states, double* applied) const {
    if (observer != 0 && observer != 1) {
        throw std::invalid_argument("observer must be 0 (blue) or 1 (red), got " + std::to_string(observer));
    }
    if (!rules.senses()) {
        getStates(states);
        getApplied(applied);
        return;
    }
    for (std::size_t i = 0; i < envs.size(); ++i) {
        writeSensedView(envs[i], observer, rules.sensing(), sensings[i], states + i * kStatesPerEnv,
                        applied + i * kActionsPerEnv);
    }
}

BatchEnvState VeltraneBatch::saveEnv(std::size_t i) const {
    const Veltrane& env = envs.at(i);
    BatchEnvState state{env.engineState(), env.stepState(), streams.at(i), pending_reset.at(i) != 0, std::nullopt,
                        std::nullopt};
    if (!sensings.empty()) {
        state.sensing = sensings[i];
    }
    if (randomizer) {
        state.randomized = draws[i];
    }
    return state;
}

const EpisodeRandomizer& VeltraneBatch::randomization() const {
    if (!randomizer) {
        throw std::logic_error("VeltraneBatch::randomization: this batch does not randomise");
    }
    return *randomizer;
}

EpisodeDraw VeltraneBatch::episode(std::size_t i) const {
    const Veltrane& env = envs.at(i);
    if (randomizer) {
        return draws[i].episode;
    }
    return EpisodeDraw{0, randomizedOf(env.gameValues())};
}

void VeltraneBatch::restoreEnv(std::size_t i, const BatchEnvState& state) {
    Veltrane& env = envs.at(i);
    if (randomizer && state.randomized && !randomizer->possible(state.randomized->episode)) {
        throw std::invalid_argument("VeltraneBatch::restoreEnv: environment " + std::to_string(i) +
                                    ": its draw is not one of the batch's scenarios and ranges");
    }
    env.setEngineState(state.engine);  // the other part that can be refused: both before any change
    if (randomizer) {
        RandomizedState& d = draws[i];
        if (state.randomized) {
            d = *state.randomized;
        } else {
            d.stream = randomizationStreamSeed(env.randomSeed());
            d.episode = randomizer->draw(d.stream);
        }
        randomizer->apply(d.episode, env);
    }
    env.restoreStepState(state.step);
    streams[i] = state.streams;
    pending_reset[i] = state.reset_pending ? 1 : 0;
    if (!sensings.empty()) {
        if (state.sensing) {
            sensings[i] = *state.sensing;
        } else {
            sensings[i] = SensingState::seeded(env.randomSeed());
            rules.beginEpisode(env, sensings[i]);
        }
    }
}

void VeltraneBatch::setStates(const double* states, const bool* mask) {
    const auto selected = [mask](std::size_t i) { return mask == nullptr || mask[i]; };
    const auto refuse = [](std::size_t i, const std::string& what) {
        throw std::invalid_argument("VeltraneBatch::setStates: environment " + std::to_string(i) + ": " + what);
    };

    // Check every selected row before touching anything, by the environment's own rules for
    // injected records, plus the flag column's.
    const std::vector<std::string>& names = envs.front().agentNames();
    for (std::size_t i = 0; i < envs.size(); ++i) {
        if (!selected(i)) {
            continue;
        }
        for (std::size_t k = 0; k < static_cast<std::size_t>(num_agents); ++k) {
            const double* row = states + i * kStatesPerEnv + k * kBatchStateSize;
            if (row[7] != 0.0 && row[7] != 1.0) {
                refuse(i, "is_alive of " + names[k] + " must be 1.0 or 0.0");
            }
            try {
                Veltrane::checkInjectable(names[k], readStateRow(row));
            } catch (const std::invalid_argument& e) {
                refuse(i, e.what());
            }
        }
    }

    SatStateMap map;
    for (std::size_t i = 0; i < envs.size(); ++i) {
        if (!selected(i)) {
            continue;
        }
        for (std::size_t k = 0; k < static_cast<std::size_t>(num_agents); ++k) {
            map[names[k]] = readStateRow(states + i * kStatesPerEnv + k * kBatchStateSize);
        }
        saved_state[i] = envs[i].stepState();
        try {
            envs[i].resetWithStates(map);
        } catch (const std::exception& e) {
            // The environment refused a record that passed the checks above: undo the ones
            // already injected so that the call changes nothing.
            for (std::size_t j = 0; j < i; ++j) {
                if (selected(j)) {
                    envs[j].restoreStepState(saved_state[j]);
                }
            }
            refuse(i, e.what());
        }
    }
    // Only now, so that a refusal above leaves the pending resets and sensings as they were.
    for (std::size_t i = 0; i < envs.size(); ++i) {
        if (selected(i)) {
            pending_reset[i] = 0;
            if (!sensings.empty()) {
                rules.beginEpisode(envs[i], sensings[i]);  // an injection starts an episode
            }
        }
    }
}

}  // namespace ryn
