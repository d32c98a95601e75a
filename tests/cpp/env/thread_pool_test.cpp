// The worker pool: every participant takes part in a call, and a pool whose thread start fails
// part-way stops the workers it already started and reports the failure instead of hanging.
#include "env/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace ryn::test {
namespace {

// The start that fails, for the hook (a plain function pointer, so a global).
std::atomic<int> g_fail_at{0};
std::atomic<int> g_started{0};

void failingStart(int t) {
    if (t == g_fail_at.load()) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread refused");
    }
    g_started.fetch_add(1);
}

// Columns: participants asked for, worker index whose start fails.
struct StartFailure {
    int threads;
    int fail_at;
};

class PoolStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(PoolStartFailure, StopsTheStartedWorkersAndThrows) {
    const StartFailure& c = GetParam();
    g_fail_at = c.fail_at;
    g_started = 0;
    // A regression hangs here (the started workers would never be told to stop).
    try {
        WorkerPool pool(c.threads, &failingStart);
        FAIL() << "a pool was built although worker " << c.fail_at << " could not start";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("could not start worker thread " + std::to_string(c.fail_at) + " of " +
                            std::to_string(c.threads - 1)),
                  std::string::npos)
            << what;
        EXPECT_NE(what.find("thread refused"), std::string::npos) << what;
    }
    EXPECT_EQ(g_started.load(), c.fail_at - 1);
}

INSTANTIATE_TEST_SUITE_P(Starts, PoolStartFailure,
                         ::testing::Values(StartFailure{2, 1}, StartFailure{8, 1}, StartFailure{8, 5},
                                           StartFailure{64, 63}));

TEST(WorkerPool, EveryParticipantRunsAndErrorsComeBack) {
    WorkerPool pool(4);
    ASSERT_EQ(pool.size(), 4);
    std::atomic<int> claimed{0};
    std::vector<int> done(100, 0);
    auto task = [&](int) {
        for (int k = claimed.fetch_add(1); k < 100; k = claimed.fetch_add(1)) {
            done[static_cast<std::size_t>(k)] += 1;
        }
    };
    pool.run(task);
    EXPECT_EQ(done, std::vector<int>(100, 1));

    auto throwing = [](int t) {
        if (t == 0) throw std::invalid_argument("caller failed");
    };
    EXPECT_THROW(pool.run(throwing), std::invalid_argument);
    // The pool is still usable after a failed call.
    claimed = 0;
    std::fill(done.begin(), done.end(), 0);
    pool.run(task);
    EXPECT_EQ(done, std::vector<int>(100, 1));
}

}  // namespace
}  // namespace ryn::test
