// A whole default episode through the facade, as a training loop plays it: observe, act with
// random manoeuvres, collect rewards, stop at the terminal or truncation flag.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "interface/ryn_interface.h"

namespace ryn {
namespace {

TEST(FullEpisode, RandomPolicyPlaysUntilTheEpisodeEnds) {
    RYNInterface facade;
    facade.init();

    std::mt19937 policy(2024);
    // Request components in [-0.0004, 0.0004] km/s: small enough for red's 0.2 km/s budget to
    // last most or all of the 360 steps.
    const auto component = [&policy] {
        return (static_cast<double>(static_cast<std::uint32_t>(policy())) / 4294967295.0 - 0.5) * 0.0008;
    };

    std::vector<Eigen::VectorXd> obs;
    std::vector<double> rewards;
    std::vector<Vec3> actions(2);
    int steps = 0;
    double red_return = 0.0;
    while (!facade.getTerminal() && !facade.getTruncated()) {
        facade.getObservations(obs);
        ASSERT_EQ(obs.size(), 2u);
        for (const Eigen::VectorXd& o : obs) {
            ASSERT_EQ(o.size(), 12);
            ASSERT_TRUE(o.allFinite());
        }
        for (Vec3& a : actions) a = Vec3(component(), component(), component());
        facade.act(actions);
        facade.getRewards(actions, rewards);
        ASSERT_EQ(rewards.size(), 2u);
        EXPECT_EQ(rewards[0], 0.0);
        ASSERT_TRUE(std::isfinite(rewards[1]));
        red_return += rewards[1];
        ++steps;
        ASSERT_LE(steps, 360);
    }

    EXPECT_EQ(facade.getCurrentTime(), 10.0 * steps);
    EXPECT_TRUE(steps == 360 || facade.getTerminal());
    EXPECT_EQ(facade.getTruncated(), steps == 360);
    const SatStateMap end = facade.getSatStates();
    EXPECT_LT(end.at("red_sat").dv_remain, 0.2);
    EXPECT_GE(end.at("red_sat").dv_remain, -1e-12);
    EXPECT_TRUE(std::isfinite(red_return));
    RecordProperty("steps", steps);
}

}  // namespace
}  // namespace ryn
