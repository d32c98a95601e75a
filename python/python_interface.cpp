#include "python_interface.h"

#include "match_columns.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ryn {

namespace {

constexpr const char* kShapeMessage = "Expected actions array with shape (num_agents, 3).";

// The environment's own message for a wrong number of action rows.
constexpr const char* kCountMessage = "agents_actions.size() != num_agents";

/// Reads row i, column j through the array's element strides, so transposed, sliced and
/// column-major views give their logical values. The buffer may be misaligned (a float64 view
/// at an odd byte offset), so elements are copied bytewise, never read through a double*.
Vec3 actionRow(const ActionsArray& a, std::size_t i) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(a.data());
    const int64_t s0 = a.stride(0) * static_cast<int64_t>(sizeof(double));
    const int64_t s1 = a.stride(1) * static_cast<int64_t>(sizeof(double));
    Vec3 row;
    for (int64_t j = 0; j < 3; ++j) {
        std::memcpy(&row[j], bytes + static_cast<int64_t>(i) * s0 + j * s1, sizeof(double));
    }
    return row;
}

std::vector<Vec3> toActions(const ActionsArray& a) {
    std::vector<Vec3> actions(a.shape(0));
    for (std::size_t i = 0; i < actions.size(); ++i) {
        actions[i] = actionRow(a, i);
    }
    return actions;
}

/// Hands a heap buffer to a numpy array that frees it when collected.
template <typename Array, std::size_t N>
Array ownedArray(std::unique_ptr<double[]> buffer, const std::size_t (&shape)[N]) {
    double* data = buffer.get();
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
    buffer.release();
    return Array(data, N, shape, owner);
}

/// The actions converted to float64 (a copy only when the dtype or device differs); TypeError
/// for an argument that is not an array of numbers.
ActionsArray convertActions(nb::handle actions, const char* op) {
    ActionsArray converted;
    if (!nb::try_cast(actions, converted, true)) {
        throw nb::type_error((std::string("RYNInterface.") + op +
                              ": actions must be a numpy array that converts to float64, got " +
                              nb::type_name(actions.type()).c_str())
                                 .c_str());
    }
    return converted;
}

/// The argument as an array of any dtype, without converting it; false for a non-array.
bool viewArray(nb::handle actions, AnyActionsArray& view) { return nb::try_cast(actions, view, false); }

}  // namespace

/// The checks of act, in its order, each made on the shape before any element is read or
/// converted, so a huge wrong-shaped (e.g. broadcast) array of any dtype costs nothing.
Veltrane& RYNPythonInterface::checkedForAct(nb::handle actions, const char* op, ActionsArray& converted) const {
    // The common case, a float64 array of the right shape, is taken as it is with one look.
    if (nb::try_cast(actions, converted, false) && converted.ndim() == 2 && converted.shape(1) == 3 &&
        converted.shape(0) == static_cast<std::size_t>(Veltrane::num_agents)) {
        return environment(op);
    }
    AnyActionsArray view;
    const bool is_array = viewArray(actions, view);
    if (is_array && (view.ndim() != 2 || view.shape(1) != 3)) {
        throw std::runtime_error(kShapeMessage);
    }
    Veltrane& env = environment(op);
    if (is_array && view.shape(0) != static_cast<std::size_t>(Veltrane::num_agents)) {
        throw std::invalid_argument(kCountMessage);
    }
    converted = convertActions(actions, op);
    // Checked again on the converted array (it is small by now) for inputs that only the
    // conversion turned into an array.
    if (converted.ndim() != 2 || converted.shape(1) != 3) {
        throw std::runtime_error(kShapeMessage);
    }
    if (converted.shape(0) != static_cast<std::size_t>(Veltrane::num_agents)) {
        throw std::invalid_argument(kCountMessage);
    }
    return env;
}

void RYNPythonInterface::act(nb::handle actions) {
    ActionsArray converted;
    Veltrane& env = checkedForAct(actions, "act", converted);
    env.act(toActions(converted));
    senseStep(env);
}

void RYNPythonInterface::senseStep(const Veltrane& env) noexcept {
    if (match.senses()) {
        sensing_state.advance(env, match.sensing());
    }
}

nb::tuple RYNPythonInterface::step(nb::handle actions) {
    ActionsArray converted;
    Veltrane& env = checkedForAct(actions, "step", converted);
    return stepWith(env, toActions(converted));
}

nb::tuple RYNPythonInterface::stepUnit(nb::handle unit_actions) {
    ActionsArray converted_array;
    Veltrane& env = checkedForAct(unit_actions, "step_unit", converted_array);
    std::vector<Vec3> converted = toActions(converted_array);
    for (int k = 0; k < Veltrane::num_agents; ++k) {
        // The same product as unit * cap in numpy: one rounding per component.
        converted[static_cast<std::size_t>(k)] *= env.dvMaxPerStep(k);
    }
    nb::tuple results = stepWith(env, converted);
    return nb::make_tuple(results[0], results[1], results[2], results[3], statusOf(env));
}

void RYNPythonInterface::configure(const std::string& evader, const std::string& pursuer,
                                   const std::string& blue_reward, const std::string& observation,
                                   const std::string& dynamics, const SensingOptions& sensing) {
    const Dynamics model = dynamicsFromName(dynamics);
    match = Match(columns::matchOptions(evader, pursuer, blue_reward, observation), sensing);
    dynamics_model = model;
    if (Veltrane* env = currentEnvironment()) {
        env->setDynamics(model);
        restartSensing();
    }
}

void RYNPythonInterface::restartSensing() {
    if (const Veltrane* env = currentEnvironment()) {
        // As the batch starts each copy's (VeltraneBatch's constructor and restoreEnv).
        sensing_state = SensingState::seeded(env->randomSeed());
        match.beginEpisode(*env, sensing_state);
    }
}

void RYNPythonInterface::initGame() {
    init();
    currentEnvironment()->setDynamics(dynamics_model);
    streams = matchStreams(currentEnvironment()->randomSeed());
    restartSensing();
}

void RYNPythonInterface::reset() {
    RYNInterface::reset();
    match.beginEpisode(*currentEnvironment(), sensing_state);  // the stream goes on, as the batch's
}

void RYNPythonInterface::resetWithStates(const SatStateMap& states) {
    RYNInterface::resetWithStates(states);
    match.beginEpisode(*currentEnvironment(), sensing_state);
}

namespace {

/// The info dict's keys, made once: a step builds its dict from these rather than from new strings.
struct InfoKeys {
    nb::str time{"time"}, dv_remain{"dv_remain"}, captured{"captured"}, distance{"distance"},
        end_reason{"end_reason"}, applied_dv{"applied_dv"};
};

const InfoKeys& infoKeys() {
    // Never destroyed: the strings must not outlive the interpreter's teardown.
    static const InfoKeys* keys = new InfoKeys();
    return *keys;
}

/// One row of the game's results, written by the core into arrays and scalars owned here.
struct SingleRow {
    nb::object obs;  // (2, 12) float64 raw, or (2, K) float32 learnable
    columns::Column<double> rewards = columns::newColumn<double>({2});
    bool terminal = false, truncated = false, captured = false;
    std::uint8_t end_reason = 0;
    double dv_remain[2] = {0.0, 0.0};
    double time_s = 0.0, distance = 0.0;
    columns::Column<double> applied_dv = columns::newColumn<double>({2, 3});
    StepColumns cols;

    explicit SingleRow(int learn_size) {
        if (learn_size > 0) {
            auto learn = columns::newColumn<float>({2, static_cast<std::size_t>(learn_size)});
            cols.learn = learn.data;
            obs = learn.array;
        } else {
            auto raw = columns::newColumn<double>({2, static_cast<std::size_t>(Veltrane::obs_size)});
            cols.obs = raw.data;
            obs = raw.array;
        }
        cols.rewards = rewards.data;
        cols.terminal = &terminal;
        cols.truncated = &truncated;
        cols.end_reason = &end_reason;
        cols.dv_remain = dv_remain;
        cols.sim_time = &time_s;
        cols.captured = &captured;
        cols.distance = &distance;
        cols.applied_dv = applied_dv.data;
    }

    /// {"time" s, "dv_remain" (blue, red) km/s, "captured", "distance" km, "end_reason" code,
    /// "applied_dv" (2, 3) km/s}.
    nb::dict info() const {
        const InfoKeys& keys = infoKeys();
        nb::dict d;
        d[keys.time] = time_s;
        d[keys.dv_remain] = nb::make_tuple(dv_remain[0], dv_remain[1]);
        d[keys.captured] = captured;
        d[keys.distance] = distance;
        d[keys.end_reason] = static_cast<int>(end_reason);
        d[keys.applied_dv] = applied_dv.array;
        return d;
    }
};

}  // namespace

nb::tuple RYNPythonInterface::play(nb::handle actions, bool units) {
    ActionsArray converted;
    Veltrane& env = checkedForAct(actions, "play", converted);
    double requests[6];
    for (int k = 0; k < Veltrane::num_agents; ++k) {
        const Vec3 row = actionRow(converted, static_cast<std::size_t>(k));
        for (int c = 0; c < 3; ++c) {
            // The same product as unit * cap in numpy and in the batch: one rounding per component.
            requests[3 * k + c] = units ? row[c] * env.dvMaxPerStep(k) : row[c];
        }
    }
    SingleRow row(match.learnSize());
    const MatchStreams before = streams;
    try {
        if (match.senses()) {
            match.step(env, requests, streams, sensing_state, match_scratch, rewards_scratch, row.cols, 0);
        } else {
            match.step(env, requests, streams, match_scratch, rewards_scratch, row.cols, 0);
        }
    } catch (...) {
        streams = before;  // the environment put itself back
        throw;
    }
    return nb::make_tuple(row.obs, row.rewards.array, row.terminal, row.truncated, row.info());
}

nb::tuple RYNPythonInterface::observe(const std::optional<std::string>& kind) const {
    const Veltrane& env = environment("observe");
    if (kind) {
        // The same game with another observation kind: the rows are written by the same code.
        MatchOptions options = match.options();
        options.observation = columns::parseObservation(*kind);
        return rowOf(Match(options, match.sensing()), env);
    }
    return rowOf(match, env);
}

nb::tuple RYNPythonInterface::rowOf(const Match& rules, const Veltrane& env) const {
    SingleRow row(rules.learnSize());
    if (rules.senses()) {
        rules.writeRow(env, sensing_state, 0, 0.0, 0.0, false, false, row.cols);
    } else {
        rules.writeRow(env, 0, 0.0, 0.0, false, false, row.cols);
    }
    return nb::make_tuple(row.obs, row.info());
}

nb::tuple RYNPythonInterface::stepWith(Veltrane& env, const std::vector<Vec3>& converted) {
    env.act(converted);
    senseStep(env);
    ObservationsArray obs = getObservations();
    std::vector<double>& rewards = rewards_scratch;
    env.getRewards(converted, rewards);
    auto buffer = std::make_unique<double[]>(rewards.size());
    std::copy(rewards.begin(), rewards.end(), buffer.get());
    const std::size_t shape[1] = {rewards.size()};
    return nb::make_tuple(obs, ownedArray<RewardsArray>(std::move(buffer), shape), env.isTerminal(),
                          env.isTruncated());
}

AppliedArray RYNPythonInterface::getApplied() const {
    const AgentBurns& burns = environment("get_applied").appliedDv();
    auto buffer = std::make_unique<double[]>(6);
    for (std::size_t k = 0; k < 2; ++k) {
        for (int c = 0; c < 3; ++c) buffer[3 * k + static_cast<std::size_t>(c)] = burns[k][c];
    }
    const std::size_t shape[2] = {2, 3};
    return ownedArray<AppliedArray>(std::move(buffer), shape);
}

nb::tuple RYNPythonInterface::getSensedView(const std::string& side) const {
    const int observer = columns::observerIndex(side);
    const Veltrane& env = environment("get_sensed_view");
    auto states = columns::newArray<double>({2, kViewStateSize});
    auto burns = columns::newArray<double>({2, 3});
    writeSensedView(env, observer, match.sensing(), sensing_state, states.data, burns.data);
    return nb::make_tuple(states.array, burns.array);
}

nb::tuple RYNPythonInterface::statusOf(const Veltrane& env) {
    const auto& sats = env.satStates();
    const double distance = (sats[1].r_j2000 - sats[0].r_j2000).norm();  // km
    return nb::make_tuple(env.getCurrentTime(), sats[0].dv_remain, sats[1].dv_remain, env.isCaptured(), distance);
}

nb::tuple RYNPythonInterface::status() const {
    return statusOf(environment("status"));
}

RewardsArray RYNPythonInterface::getRewards(nb::handle actions) const {
    const auto check = [](std::size_t ndim, std::size_t rows, std::size_t columns) {
        if (ndim != 2) {
            throw std::runtime_error("Expected a numpy array with two dimensions.");
        }
        if (columns != 3 || rows != static_cast<std::size_t>(Veltrane::num_agents)) {
            throw std::runtime_error(kShapeMessage);
        }
    };
    AnyActionsArray view;
    if (viewArray(actions, view)) {
        check(view.ndim(), view.ndim() > 0 ? view.shape(0) : 0, view.ndim() > 1 ? view.shape(1) : 0);
    }
    const ActionsArray array = convertActions(actions, "get_rewards");
    check(array.ndim(), array.ndim() > 0 ? array.shape(0) : 0, array.ndim() > 1 ? array.shape(1) : 0);
    const std::vector<Vec3> converted = toActions(array);
    std::vector<double>& rewards = rewards_scratch;
    environment("getRewards").getRewards(converted, rewards);

    auto buffer = std::make_unique<double[]>(rewards.size());
    std::copy(rewards.begin(), rewards.end(), buffer.get());
    const std::size_t shape[1] = {rewards.size()};
    return ownedArray<RewardsArray>(std::move(buffer), shape);
}

ObservationsArray RYNPythonInterface::getObservations() const {
    constexpr std::size_t agents = Veltrane::num_agents;
    constexpr std::size_t size = Veltrane::obs_size;
    std::vector<Eigen::VectorXd>& obs = obs_scratch;
    environment("getObservations").getObservations(obs);
    if (obs.size() != agents) {
        throw std::runtime_error(
            "getObservations() returns wrong number of agent observations. Expected " +
            std::to_string(agents) + " but got " + std::to_string(obs.size()));
    }
    auto buffer = std::make_unique<double[]>(agents * size);
    for (std::size_t i = 0; i < agents; ++i) {
        if (static_cast<std::size_t>(obs[i].size()) != size) {
            throw std::runtime_error(
                "getObservations() returns wrong observation size. Expected " +
                std::to_string(size) + " but got " + std::to_string(obs[i].size()));
        }
        std::copy(obs[i].data(), obs[i].data() + size, buffer.get() + i * size);
    }
    const std::size_t shape[2] = {agents, size};
    return ownedArray<ObservationsArray>(std::move(buffer), shape);
}

bool RYNPythonInterface::isTerminal() const { return environment("isTerminal").isTerminal(); }

bool RYNPythonInterface::isTruncated() const { return environment("isTruncated").isTruncated(); }

}  // namespace ryn
