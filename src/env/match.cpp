// One step of the game around an environment; see match.h.
#include "env/match.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "astro/lvlh.h"

namespace ryn {

namespace {

// Drives a two-agent game one step at a time: requests come from the caller or from scripted
// policies, the environment acts on them, sensing advances, rewards are formed and one row of
// columns is written. The public overloads come in pairs, with and without a SensingState, and
// both lead to one private helper that takes a pointer, null in the plain form. The plain form
// refuses to run while sensing is on, so the helpers dereference that pointer only after asking
// senses(). A Match does not change while stepping: environment, generator words, sensing state
// and buffers all belong to the caller.
constexpr std::size_t kObsPerEnv = static_cast<std::size_t>(Veltrane::num_agents * Veltrane::obs_size);

}  // namespace

// k must be 0 or 1: the opponent is found as 1 - k and nothing checks the range. Every value here
// is exact, the opponent's included; the sensing overload starts from this view and replaces what
// k may not know.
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

PolicyView policyViewOf(const Veltrane& env, int k, const SensingOptions& options, const SensingState& sensing) {
    PolicyView v = policyViewOf(env, k);
    const Sighting& shown = sensing.at(k, options.delay_steps);
    // Needs v.r_self and v.v_self already filled in, because the stored relative sighting is
    // placed around k's present orbit. Only the other's position and velocity are overwritten
    // here; its burn cap and the clock stay exact.
    RV_LVLH2J2000(v.r_self, v.v_self, shown.rho, shown.rho_dot, v.r_other, v.v_other);
    if (options.hide_other_budget) {
        v.dv_remain_other = env.dvInit(1 - k);
    }
    return v;
}

namespace {

void writeViewRow(const Vec3& r_j2000, const Vec3& v_j2000, double dv_remain, bool alive, double* row) noexcept {
    for (int c = 0; c < 3; ++c) {
        row[c] = r_j2000[c];
        row[3 + c] = v_j2000[c];
    }
    row[6] = dv_remain;
    row[7] = alive ? 1.0 : 0.0;
}

}  // namespace

// Fills both rows with exact values first and then overwrites the other's, so k's own row never
// passes through sensing.
void writeSensedView(const Veltrane& env, int k, const SensingOptions& options, const SensingState& sensing,
                     double* states, double* applied) noexcept {
    const auto& sats = env.satStates();
    const auto& burns = env.appliedDv();
    const int other = 1 - k;
    for (int a = 0; a < Veltrane::num_agents; ++a) {
        const SatState& s = sats[static_cast<std::size_t>(a)];
        writeViewRow(s.r_j2000, s.v_j2000, s.dv_remain, s.is_alive, states + a * kViewStateSize);
        for (int c = 0; c < 3; ++c) {
            applied[a * 3 + c] = burns[static_cast<std::size_t>(a)][c];
        }
    }
    // With sensing off the exact rows already written are the answer, and `sensing` is not read at
    // all.
    if (!options.active()) {
        return;
    }
    const PolicyView v = policyViewOf(env, k, options, sensing);
    writeViewRow(v.r_other, v.v_other, v.dv_remain_other, sats[static_cast<std::size_t>(other)].is_alive,
                 states + other * kViewStateSize);
    const Sighting& shown = sensing.at(k, options.delay_steps);
    // Stays zero when the shown sighting is out of range, so the other's exact burn written above
    // does not leak through.
    Vec3 burn = Vec3::Zero();
    if (shown.seen) {
        Mat3 own_to_j2000;    // k's LVLH axes now -> J2000
        Mat3 j2000_to_other;  // J2000 -> the other's LVLH axes as k sees its orbit
        DCM_LVLH_to_J2000(v.r_self, v.v_self, own_to_j2000);
        DCM_J2000_to_LVLH(v.r_other, v.v_other, j2000_to_other);
        // Read from right to left: the burn is held in k's axes, goes to J2000 first and then into
        // the other's axes. Both matrices come from the view v, so under delay they use k's orbit
        // now and the other's orbit as shown, not the true one.
        burn = j2000_to_other * (own_to_j2000 * shown.burn);
    }
    for (int c = 0; c < 3; ++c) {
        applied[other * 3 + c] = burn[c];
    }
}

MatchStreams matchStreams(std::int32_t seed) noexcept {
    return {policyStreamSeed(seed, PolicySide::Evader), policyStreamSeed(seed, PolicySide::Pursuer)};
}

std::string_view endReasonName(EndReason reason) noexcept {
    // None leaves the switch for the final return, which also covers a value outside the enum. The
    // views point at string literals and so stay valid for the whole program.
    switch (reason) {
        case EndReason::Captured: return "captured";
        case EndReason::FuelOut: return "fuel_out";
        case EndReason::TimeLimit: return "time_limit";
        case EndReason::None: break;
    }
    return "";
}

// Testing isTerminal first makes a capture win over the clock when both fall in one step. A
// terminal state without capture is reported as FuelOut, so a new terminal cause would need its
// own test here.
EndReason endReasonOf(const Veltrane& env) noexcept {
    if (env.isTerminal()) {
        return env.isCaptured() ? EndReason::Captured : EndReason::FuelOut;
    }
    return env.isTruncated() ? EndReason::TimeLimit : EndReason::None;
}

// Validation comes before the options are used to derive anything, and a refusal throws out of the
// constructor, so no Match exists with bad options. The two cached values stay right because no
// method changes opts or sense later.
Match::Match(const MatchOptions& options, const SensingOptions& sensing) : opts(options), sense(sensing) {
    sense.validate();
    sensing_on = sense.active();
    learn_size = learnableSize(opts.observation, sense.cutoff());
}


// Uses the same observation kind and cut-off as learn_size, so the bounds match the width of the
// learnable rows.
void Match::learnBounds(double* low, double* high) const noexcept {
    learnableBounds(opts.observation, sense.cutoff(), low, high);
}

// The public overloads call this before any other work, so a refused call leaves the environment,
// generator words and columns untouched.
void Match::requireNoSensing(const char* what) const {
    if (senses()) {
        throw std::logic_error(std::string(what) + ": this game senses; pass the environment's SensingState");
    }
}

void Match::beginEpisode(const Veltrane& env, SensingState& sensing) const {
    if (senses()) {
        sensing.begin(env, sense);
    }
}

void Match::requests(const Veltrane& env, const double* actions, MatchStreams& streams, std::vector<Vec3>& out) const {
    requireNoSensing("Match::requests");
    requestsFrom(env, actions, streams, nullptr, out);
}

void Match::requests(const Veltrane& env, const double* actions, MatchStreams& streams, const SensingState& sensing,
                     std::vector<Vec3>& out) const {
    requestsFrom(env, actions, streams, &sensing, out);
}

// `out` must already hold two entries; it is indexed, not resized. Both requests come from the
// same unchanged environment, so red's policy cannot react to blue's request of this step. Each
// scripted side gets only its own generator word, so its draws do not depend on who controls the
// other side.
void Match::requestsFrom(const Veltrane& env, const double* actions, MatchStreams& streams,
                         const SensingState* sensing, std::vector<Vec3>& out) const {
    const Controller* controllers[2] = {&opts.evader, &opts.pursuer};
    std::uint64_t* words[2] = {&streams.evader, &streams.pursuer};
    for (int k = 0; k < Veltrane::num_agents; ++k) {
        const Controller& c = *controllers[k];
        Vec3& request = out[static_cast<std::size_t>(k)];
        if (!c) {
            // The pointer is formed only for an external side, so `actions` is not touched when
            // both sides are scripted. Blue reads values 0 to 2 and red 3 to 5.
            const double* row = actions + 3 * k;
            request = Vec3(row[0], row[1], row[2]);
        } else {
            const PolicyView view = senses() ? policyViewOf(env, k, sense, *sensing) : policyViewOf(env, k);
            request = scriptedAction(*c, view, *words[k], opts.params);
        }
    }
}

void Match::step(Veltrane& env, const double* actions, MatchStreams& streams, std::vector<Vec3>& scratch,
                 std::vector<double>& rewards, const StepColumns& out, std::size_t i) const {
    requireNoSensing("Match::step");
    stepWith(env, actions, streams, nullptr, scratch, rewards, out, i);
}

void Match::step(Veltrane& env, const double* actions, MatchStreams& streams, SensingState& sensing,
                 std::vector<Vec3>& scratch, std::vector<double>& rewards, const StepColumns& out,
                 std::size_t i) const {
    stepWith(env, actions, streams, &sensing, scratch, rewards, out, i);
}

// The order matters. Requests must see the state before the burn, while sensing, rewards and the
// row describe the state after it. If act throws, sensing has not advanced and no row is written.
void Match::stepWith(Veltrane& env, const double* actions, MatchStreams& streams, SensingState* sensing,
                     std::vector<Vec3>& scratch, std::vector<double>& rewards, const StepColumns& out,
                     std::size_t i) const {
    requestsFrom(env, actions, streams, sensing, scratch);
    env.act(scratch);
    if (senses()) {
        sensing->advance(env, sense);
    }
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
            // Example: with a capture weight of 10 and a red reward of -0.5 in the fuel-out step,
            // blue gets 0.5 + 10 = 10.5. A capture is not FuelOut, so blue then gets just minus
            // red's reward.
            if (endReasonOf(env) == EndReason::FuelOut) {
                blue += env.captureWeight();
            }
            break;
    }
    writeRowWith(env, sensing, i, blue, red, env.isTerminal(), env.isTruncated(), out);
}

void Match::writeRow(const Veltrane& env, std::size_t i, double blue_reward, double red_reward, bool terminal,
                     bool truncated, const StepColumns& out) const {
    requireNoSensing("Match::writeRow");
    writeRowWith(env, nullptr, i, blue_reward, red_reward, terminal, truncated, out);
}

void Match::writeRow(const Veltrane& env, const SensingState& sensing, std::size_t i, double blue_reward,
                     double red_reward, bool terminal, bool truncated, const StepColumns& out) const {
    writeRowWith(env, &sensing, i, blue_reward, red_reward, terminal, truncated, out);
}

void Match::writeRowWith(const Veltrane& env, const SensingState* sensing, std::size_t i, double blue_reward,
                         double red_reward, bool terminal, bool truncated, const StepColumns& out) const {
    // Filled by one of the two branches below whenever learnable output is wanted; with neither
    // column requested it stays unset and unread.
    double sun[2];  // rad, both agents' element 9
    if (out.obs != nullptr) {
        // Each environment takes 2 * 12 = 24 values, so for i = 3 blue starts at 72 and red at 84.
        double* obs = out.obs + i * kObsPerEnv;
        env.writeObservations(obs, obs + Veltrane::obs_size);
        // The raw observation already holds both Sun angles, so they are taken from it and not
        // computed a second time.
        sun[0] = obs[9];
        sun[1] = obs[Veltrane::obs_size + 9];
    } else if (out.learn != nullptr) {
        env.writeSunAngles(sun);  // the learnable observation needs no more of the raw one
    }
    if (out.learn != nullptr) {
        const auto k = static_cast<std::size_t>(learnSize());
        // The stride is two agents of k values: with k = 10 and i = 2, blue starts at 40 and red
        // at 50. For Raw without sensing k is 0 and no branch below writes anything.
        float* blue = out.learn + i * 2 * k;
        if (senses()) {
            // Each agent sees its sighting of delay_steps sensings ago, and the other's budget
            // as it is or, hidden, as it was at the start.
            const std::array<const Sighting*, 2> sighted{&sensing->at(0, sense.delay_steps),
                                                         &sensing->at(1, sense.delay_steps)};
            const auto& sats = env.satStates();
            // The indices cross on purpose: entry 0 is what blue is shown, which is red's budget,
            // and entry 1 is what red is shown, which is blue's.
            const double other_budget[2] = {sense.hide_other_budget ? env.dvInit(1) : sats[1].dv_remain,
                                            sense.hide_other_budget ? env.dvInit(0) : sats[0].dv_remain};
            writeSensedObservations(opts.observation, env, sun, sighted, other_budget, sense.cutoff(), blue, blue + k);
        } else if (opts.observation == ObservationKind::Relative) {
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
        // The flags passed in decide whether a reason is looked up, so a row written with both
        // false reports None whatever the environment's state.
        out.end_reason[i] = static_cast<std::uint8_t>(terminal || truncated ? endReasonOf(env) : EndReason::None);
    }
    // From here on the columns report the true state, even while sensing is on; only the learnable
    // observation shows sightings.
    const auto& sats = env.satStates();
    if (out.dv_remain != nullptr) {
        out.dv_remain[2 * i] = sats[0].dv_remain;
        out.dv_remain[2 * i + 1] = sats[1].dv_remain;
    }
    if (out.sim_time != nullptr) out.sim_time[i] = env.getCurrentTime();
    if (out.captured != nullptr) out.captured[i] = env.isCaptured();
    if (out.distance != nullptr) out.distance[i] = (sats[1].r_j2000 - sats[0].r_j2000).norm();
    if (out.applied_dv != nullptr) {
        // Six values per environment: for i = 2, red's last component lands at 12 + 3 + 2 = 17.
        double* burns = out.applied_dv + i * 2 * 3;
        for (std::size_t k = 0; k < 2; ++k) {
            for (int c = 0; c < 3; ++c) burns[3 * k + static_cast<std::size_t>(c)] = env.appliedDv()[k][c];
        }
    }
}

}  // namespace ryn
