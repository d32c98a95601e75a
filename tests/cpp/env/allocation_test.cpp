// The per-step calls work on fixed-size values and the caller's storage: no heap allocation.
// This file replaces the global allocation functions of the env_tests executable to count calls.
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "env_test_support.h"

namespace {
// Only ever grows, so each test takes a reading and checks the difference; what ran earlier does
// not matter.
std::size_t g_allocations = 0;
}  // namespace

// The default array form of new forwards here, so arrays are counted too.
void* operator new(std::size_t size) {
    ++g_allocations;
    // malloc(0) may return null, which would look like exhaustion; asking for one byte avoids
    // that.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory came from malloc above, so both forms of delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace ryn::test {
namespace {

TEST(PerStepAllocation, StepObservationsAndRewardsReuseStorage) {
    RYNSettings settings;
    Veltrane env(settings);
    const std::vector<Vec3> actions{Vec3(0.0, 0.003, 0.0), Vec3(0.02, -0.01, 0.0)};
    std::vector<Eigen::VectorXd> obs;
    std::vector<double> rewards;
    // These first calls size both buffers before the count starts; otherwise their initial growth
    // would be counted.
    env.getObservations(obs);
    env.getRewards(actions, rewards);

    const std::size_t before = g_allocations;
    for (int step = 0; step < 20; ++step) {
        env.act(actions);
        env.getObservations(obs);
        env.getRewards(actions, rewards);
    }
    EXPECT_EQ(g_allocations - before, 0u);
}

TEST(PerStepAllocation, J2CoastAllocatesNothing) {
    RYNSettings settings;
    Veltrane env(settings);
    env.setDynamics(Dynamics::J2);
    const std::vector<Vec3> actions{Vec3(0.0, 0.003, 0.0), Vec3(0.02, -0.01, 0.0)};
    const std::size_t before = g_allocations;
    for (int step = 0; step < 20; ++step) {
        env.act(actions);
    }
    EXPECT_EQ(g_allocations - before, 0u);
}

TEST(PerStepAllocation, RewardsAllocateOnlyForTooSmallStorage) {
    RYNSettings settings;
    const Veltrane env(settings);
    const std::vector<Vec3> actions(2, Vec3::Zero());
    std::vector<double> rewards;
    const std::size_t before = g_allocations;
    env.getRewards(actions, rewards);
    // The empty vector has no capacity, so growing to two rewards at once costs one allocation;
    // growing one by one would cost two.
    EXPECT_EQ(g_allocations - before, 1u);
}

}  // namespace
}  // namespace ryn::test
