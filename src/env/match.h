// The game around one environment: who chooses each agent's request (the caller or a scripted
// policy), blue's reward, the learnable observation, the end reason, and one declaration of
// everything a step or a reset reports. The batch and the single environments of the Python
// package both step through a Match, so their results agree bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "astro/types.h"
#include "env/learnable.h"
#include "env/sensing.h"
#include "env/veltrane.h"
#include "policies/policies.h"

namespace ryn {

/// Why an episode ended, in this order of precedence when several happen in one step.
enum class EndReason : std::uint8_t {
    None = 0,       // still running
    Captured = 1,   // red came within the capture distance (terminal)
    FuelOut = 2,    // red's budget is used up (terminal)
    TimeLimit = 3,  // the clock reached terminal_time (truncated)
};
/// Number of EndReason codes (0 .. kEndReasonCount - 1).
inline constexpr int kEndReasonCount = 4;

/// Blue's reward. The environment itself rewards red only.
enum class BlueReward : std::uint8_t {
    None,     // always 0
    ZeroSum,  // minus red's reward
    Evader,   // minus red's reward, plus reward_capture_weight in the step where red runs out of
              // fuel without capturing (red's fuel-out costs red nothing, so under ZeroSum it
              // would cost blue the rest of an episode it was winning)
};

/// Who chooses an agent's request: the caller's actions (nullopt) or a scripted policy.
using Controller = std::optional<PolicyKind>;

struct MatchOptions {
    Controller evader;    // blue
    Controller pursuer;   // red
    BlueReward blue_reward = BlueReward::None;
    ObservationKind observation = ObservationKind::Raw;
    PolicyParams params;
};

/// Everything one step (or reset) reports, as columns over N environments, C-contiguous. Any
/// pointer may be null (not wanted). Row i of each column belongs to environment i.
struct StepColumns {
    double* obs = nullptr;               // (N, 2, 12) raw observations
    float* learn = nullptr;              // (N, 2, K) learnable observations, K = Match::learnSize()
    double* rewards = nullptr;           // (N, 2) [blue, red]
    bool* terminal = nullptr;            // (N)
    bool* truncated = nullptr;           // (N)
    std::uint8_t* end_reason = nullptr;  // (N) EndReason
    double* dv_remain = nullptr;         // (N, 2) km/s
    double* sim_time = nullptr;          // (N) s
    bool* captured = nullptr;            // (N) blue no longer alive
    double* distance = nullptr;          // (N) km, |r_red - r_blue| (J2000)
    double* applied_dv = nullptr;        // (N, 2, 3) km/s, the last step's burns (Veltrane::appliedDv)
};

/// The scripted policies' generator words of one environment (the random policies advance them).
struct MatchStreams {
    std::uint64_t evader = 0;
    std::uint64_t pursuer = 0;
    bool operator==(const MatchStreams&) const = default;
};

/// The generator words of the environment seeded with `seed`.
MatchStreams matchStreams(std::int32_t seed) noexcept;

std::string_view endReasonName(EndReason reason) noexcept;  // "", "captured", "fuel_out", "time_limit"
/// What agent k (0 blue, 1 red) sees of the environment's current state, as a scripted policy.
PolicyView policyViewOf(const Veltrane& env, int k);
/// The same under sensing: the other's state is the sighting of `options.delay_steps` sensings
/// ago put back around agent k's current orbit (RV_LVLH2J2000), and its budget is its initial one
/// when hidden.
PolicyView policyViewOf(const Veltrane& env, int k, const SensingOptions& options, const SensingState& sensing);
/// Values per agent of writeSensedView's `states` rows: r_j2000 (km), v_j2000 (km/s), dv_remain
/// (km/s), alive (1.0 or 0.0).
inline constexpr int kViewStateSize = 8;
/// Both satellites as agent k (0 blue, 1 red) sees them under sensing, laid out as a policy reads
/// them: `states` (2, kViewStateSize), blue's row first, and `applied` (2, 3), each agent's last
/// burn (km/s) in its own LVLH axes. k's own rows are exact. The other's position and velocity are
/// policyViewOf's (the shown sighting around k's orbit now), its budget the one k is shown, its
/// alive flag exact (the referee's word), and its burn the sighting's turned back into the other's
/// LVLH axes as k sees its orbit (0 when the shown sighting is out of range). Without noise and
/// delay that is its exact burn. Takes the environment's exact values while sensing is off.
void writeSensedView(const Veltrane& env, int k, const SensingOptions& options, const SensingState& sensing,
                     double* states, double* applied) noexcept;
EndReason endReasonOf(const Veltrane& env) noexcept;

class Match {
public:
    /// `sensing`: imperfect sensing of the other satellite (sensing.h), every part off by
    /// default. While any part is on, each environment needs a SensingState of its own, which the
    /// overloads taking one keep (the ones without it throw std::logic_error then).
    /// std::invalid_argument for sensing options that SensingOptions::validate refuses.
    explicit Match(const MatchOptions& options = MatchOptions{}, const SensingOptions& sensing = SensingOptions{});

    const MatchOptions& options() const noexcept { return opts; }
    const SensingOptions& sensing() const noexcept { return sense; }
    /// Values per agent of the learnable observation (0 for Raw): its kind's size, plus one
    /// ("seen", last) while a sensing cut-off range is set.
    int learnSize() const noexcept { return learn_size; }
    /// The bounds of each value of the learnable observation, learnSize() entries each.
    void learnBounds(double* low, double* high) const noexcept;
    /// Whether any part of sensing is on (each environment then needs its SensingState).
    bool senses() const noexcept { return sensing_on; }

    /// The first sightings of an episode: call after every reset or injection of `env` (its
    /// noise stream advances when noise is on). Does nothing while sensing is off. Allocates
    /// only the first time for a state (SensingState::begin).
    void beginEpisode(const Veltrane& env, SensingState& sensing) const;
    /// Whether agent k (0 blue, 1 red) takes its request from the caller's actions.
    bool external(int k) const noexcept { return !(k == 0 ? opts.evader : opts.pursuer).has_value(); }

    /// Both agents' requests (km/s, each in its own LVLH axes): the external ones from
    /// `actions` (blue's 3 values, then red's; only the external rows are read), the scripted
    /// ones from their policies on the environment's current state.
    void requests(const Veltrane& env, const double* actions, MatchStreams& streams, std::vector<Vec3>& out) const;
    /// The same, the scripted sides seeing what sensing lets them see.
    void requests(const Veltrane& env, const double* actions, MatchStreams& streams, const SensingState& sensing,
                  std::vector<Vec3>& out) const;

    /// One step: requests, Veltrane::act, rewards, and row i of `out`. Propagation failures
    /// leave the environment as it was and propagate (std::runtime_error); `streams` may then
    /// have advanced. `scratch` must hold 2 entries and `rewards` may be any vector (both are
    /// reused, so a step does not allocate).
    void step(Veltrane& env, const double* actions, MatchStreams& streams, std::vector<Vec3>& scratch,
              std::vector<double>& rewards, const StepColumns& out, std::size_t i) const;
    /// The same with the environment's sensing, which senses the step's new state after
    /// Veltrane::act succeeded (a failed step leaves `sensing` as it was).
    void step(Veltrane& env, const double* actions, MatchStreams& streams, SensingState& sensing,
              std::vector<Vec3>& scratch, std::vector<double>& rewards, const StepColumns& out, std::size_t i) const;

    /// Row i of `out` for the environment's current state with the given rewards and flags
    /// (a fresh episode: zero rewards, both flags false).
    void writeRow(const Veltrane& env, std::size_t i, double blue_reward, double red_reward, bool terminal,
                  bool truncated, const StepColumns& out) const;
    /// The same, the learnable observation showing what `sensing` saw (no sensing is made here).
    void writeRow(const Veltrane& env, const SensingState& sensing, std::size_t i, double blue_reward,
                  double red_reward, bool terminal, bool truncated, const StepColumns& out) const;

private:
    void requestsFrom(const Veltrane& env, const double* actions, MatchStreams& streams, const SensingState* sensing,
                      std::vector<Vec3>& out) const;
    void stepWith(Veltrane& env, const double* actions, MatchStreams& streams, SensingState* sensing,
                  std::vector<Vec3>& scratch, std::vector<double>& rewards, const StepColumns& out,
                  std::size_t i) const;
    void writeRowWith(const Veltrane& env, const SensingState* sensing, std::size_t i, double blue_reward,
                      double red_reward, bool terminal, bool truncated, const StepColumns& out) const;
    /// std::logic_error while sensing is on: `what` was called without the environment's sensing.
    void requireNoSensing(const char* what) const;

    MatchOptions opts;
    SensingOptions sense;
    // Derived once from the options: a step asks for them several times.
    bool sensing_on = false;
    int learn_size = 0;
};

}  // namespace ryn
