#include "python_interface.h"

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

/// Reads row i, column j through the array's element strides, so transposed, sliced and
/// column-major views give their logical values. The buffer may be misaligned (a float64 view
/// at an odd byte offset), so elements are copied bytewise, never read through a double*.
std::vector<Vec3> toActions(const ActionsArray& a) {
    const std::size_t rows = a.shape(0);
    std::vector<Vec3> actions(rows);
    const auto* bytes = reinterpret_cast<const unsigned char*>(a.data());
    const int64_t s0 = a.stride(0) * static_cast<int64_t>(sizeof(double));
    const int64_t s1 = a.stride(1) * static_cast<int64_t>(sizeof(double));
    for (std::size_t i = 0; i < rows; ++i) {
        for (int64_t j = 0; j < 3; ++j) {
            std::memcpy(&actions[i][j], bytes + static_cast<int64_t>(i) * s0 + j * s1, sizeof(double));
        }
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

}  // namespace

/// The checks of act, in its order; the row count is refused before any row is read, so a huge
/// wrong-shaped (e.g. broadcast) array costs nothing. The message for a wrong count is the one
/// the environment gives.
Veltrane& RYNPythonInterface::checkedForAct(const ActionsArray& actions, const char* op) const {
    if (actions.ndim() != 2 || actions.shape(1) != 3) {
        throw std::runtime_error(kShapeMessage);
    }
    Veltrane& env = environment(op);
    if (actions.shape(0) != static_cast<std::size_t>(Veltrane::num_agents)) {
        throw std::invalid_argument("agents_actions.size() != num_agents");
    }
    return env;
}

void RYNPythonInterface::act(const ActionsArray& actions) {
    Veltrane& env = checkedForAct(actions, "act");
    env.act(toActions(actions));
}

nb::tuple RYNPythonInterface::step(const ActionsArray& actions) {
    Veltrane& env = checkedForAct(actions, "step");
    return stepWith(env, toActions(actions));
}

nb::tuple RYNPythonInterface::stepUnit(const ActionsArray& unit_actions) {
    Veltrane& env = checkedForAct(unit_actions, "step_unit");
    std::vector<Vec3> converted = toActions(unit_actions);
    for (int k = 0; k < Veltrane::num_agents; ++k) {
        // The same product as unit * cap in numpy: one rounding per component.
        converted[static_cast<std::size_t>(k)] *= env.dvMaxPerStep(k);
    }
    nb::tuple results = stepWith(env, converted);
    return nb::make_tuple(results[0], results[1], results[2], results[3], statusOf(env));
}

nb::tuple RYNPythonInterface::stepWith(Veltrane& env, const std::vector<Vec3>& converted) {
    env.act(converted);
    ObservationsArray obs = getObservations();
    std::vector<double>& rewards = rewards_scratch;
    env.getRewards(converted, rewards);
    auto buffer = std::make_unique<double[]>(rewards.size());
    std::copy(rewards.begin(), rewards.end(), buffer.get());
    const std::size_t shape[1] = {rewards.size()};
    return nb::make_tuple(obs, ownedArray<RewardsArray>(std::move(buffer), shape), env.isTerminal(),
                          env.isTruncated());
}

nb::tuple RYNPythonInterface::statusOf(const Veltrane& env) {
    const auto& sats = env.satStates();
    const double distance = (sats[1].r_j2000 - sats[0].r_j2000).norm();  // km
    return nb::make_tuple(env.getCurrentTime(), sats[0].dv_remain, sats[1].dv_remain, env.isCaptured(), distance);
}

nb::tuple RYNPythonInterface::status() const {
    return statusOf(environment("status"));
}

RewardsArray RYNPythonInterface::getRewards(const ActionsArray& actions) const {
    if (actions.ndim() != 2) {
        throw std::runtime_error("Expected a numpy array with two dimensions.");
    }
    if (actions.shape(1) != 3 || actions.shape(0) != static_cast<std::size_t>(Veltrane::num_agents)) {
        throw std::runtime_error(kShapeMessage);
    }
    const std::vector<Vec3> converted = toActions(actions);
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
