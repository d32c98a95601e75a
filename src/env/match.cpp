// One step of the game around an environment; see match.h.
#include "env/match.h"

#include <cstring>

namespace ryn {

namespace {

constexpr std::size_t kObsPerEnv = static_cast<std::size_t>(Veltrane::num_agents * Veltrane::obs_size);

}  // namespace

PolicyView policyViewOf(const Veltrane& env, int k) {
    const auto& sats = env.satStates();
    const SatState& own = sats[static_cast<std::size_t>(k)];
    const SatState& other = sats[static_cast<std::size_t>(1 - k)];
    PolicyView v;
    v.r_self = own.r_j2000;
    v.v_self = own.v_j2000;
    v.r_other = other.r_j2000;
    v.v_other = other.v_j2000;
    v.dv_remain_self = own.dv_remain;
    v.dv_remain_other = other.dv_remain;
    v.dv_cap_self = env.dvMaxPerStep(k);
    v.dv_cap_other = env.dvMaxPerStep(1 - k);
    v.time_left = env.terminalTime() - env.getCurrentTime();
    v.timestep = env.timeStep();
    v.capture_distance = env.captureDistance();
    return v;
}

MatchStreams matchStreams(std::int32_t seed) noexcept {
    return {policyStreamSeed(seed, PolicySide::Evader), policyStreamSeed(seed, PolicySide::Pursuer)};
}

std::string_view endReasonName(EndReason reason) noexcept {
    switch (reason) {
        case EndReason::Captured: return "captured";
        case EndReason::FuelOut: return "fuel_out";
        case EndReason::TimeLimit: return "time_limit";
        case EndReason::None: break;
    }
    return "";
}

EndReason endReasonOf(const Veltrane& env) noexcept {
    if (env.isTerminal()) {
        return env.isCaptured() ? EndReason::Captured : EndReason::FuelOut;
    }
    return env.isTruncated() ? EndReason::TimeLimit : EndReason::None;
}

Match::Match(const MatchOptions& options) : opts(options) {}

int Match::learnSize() const noexcept {
    return opts.observation == ObservationKind::Raw ? 0 : observationSize(opts.observation);
}

void Match::requests(const Veltrane& env, const double* actions, MatchStreams& streams, std::vector<Vec3>& out) const {
    const Controller* controllers[2] = {&opts.evader, &opts.pursuer};
    std::uint64_t* words[2] = {&streams.evader, &streams.pursuer};
    for (int k = 0; k < Veltrane::num_agents; ++k) {
        const Controller& c = *controllers[k];
        Vec3& request = out[static_cast<std::size_t>(k)];
        if (!c) {
            const double* row = actions + 3 * k;
            request = Vec3(row[0], row[1], row[2]);
        } else {
            request = scriptedAction(*c, policyViewOf(env, k), *words[k], opts.params);
        }
    }
}

void Match::step(Veltrane& env, const double* actions, MatchStreams& streams, std::vector<Vec3>& scratch,
                 std::vector<double>& rewards, const StepColumns& out, std::size_t i) const {
    requests(env, actions, streams, scratch);
    env.act(scratch);
    env.getRewards(scratch, rewards);
    const double red = rewards[1];
    double blue = rewards[0];
    switch (opts.blue_reward) {
        case BlueReward::None:
            break;
        case BlueReward::ZeroSum:
            blue = -red;
            break;
        case BlueReward::Evader:
            blue = -red;
            if (endReasonOf(env) == EndReason::FuelOut) {
                blue += env.captureWeight();
            }
            break;
    }
    writeRow(env, i, blue, red, env.isTerminal(), env.isTruncated(), out);
}

void Match::writeRow(const Veltrane& env, std::size_t i, double blue_reward, double red_reward, bool terminal,
                     bool truncated, const StepColumns& out) const {
    double sun[2];  // rad, both agents' element 9
    if (out.obs != nullptr) {
        double* obs = out.obs + i * kObsPerEnv;
        env.writeObservations(obs, obs + Veltrane::obs_size);
        sun[0] = obs[9];
        sun[1] = obs[Veltrane::obs_size + 9];
    } else if (out.learn != nullptr) {
        env.writeSunAngles(sun);  // the learnable observation needs no more of the raw one
    }
    if (out.learn != nullptr) {
        const auto k = static_cast<std::size_t>(learnSize());
        float* blue = out.learn + i * 2 * k;
        if (opts.observation == ObservationKind::Relative) {
            writeRelativeObservations(env, sun, blue, blue + k);
        } else if (opts.observation == ObservationKind::Scaled) {
            writeScaledObservations(env, sun, blue, blue + k);
        } else if (opts.observation == ObservationKind::Tracking) {
            writeTrackingObservations(env, sun, blue, blue + k);
        }
    }
    if (out.rewards != nullptr) {
        out.rewards[2 * i] = blue_reward;
        out.rewards[2 * i + 1] = red_reward;
    }
    if (out.terminal != nullptr) out.terminal[i] = terminal;
    if (out.truncated != nullptr) out.truncated[i] = truncated;
    if (out.end_reason != nullptr) {
        out.end_reason[i] = static_cast<std::uint8_t>(terminal || truncated ? endReasonOf(env) : EndReason::None);
    }
    const auto& sats = env.satStates();
    if (out.dv_remain != nullptr) {
        out.dv_remain[2 * i] = sats[0].dv_remain;
        out.dv_remain[2 * i + 1] = sats[1].dv_remain;
    }
    if (out.sim_time != nullptr) out.sim_time[i] = env.getCurrentTime();
    if (out.captured != nullptr) out.captured[i] = env.isCaptured();
    if (out.distance != nullptr) out.distance[i] = (sats[1].r_j2000 - sats[0].r_j2000).norm();
    if (out.applied_dv != nullptr) {
        double* burns = out.applied_dv + i * 2 * 3;
        for (std::size_t k = 0; k < 2; ++k) {
            for (int c = 0; c < 3; ++c) burns[3 * k + static_cast<std::size_t>(c)] = env.appliedDv()[k][c];
        }
    }
}

}  // namespace ryn
