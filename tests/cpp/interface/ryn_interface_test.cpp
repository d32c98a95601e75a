// Facade: ownership of the environment, forwarding and failures.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../env/env_test_support.h"
#include "astro/propagation.h"
#include "interface/ryn_interface.h"

namespace ryn::test {
namespace {

// The size checks make a missing or additional satellite compare unequal, and they come first so
// that at() is not tried on an empty map.
bool sameMaps(const SatStateMap& a, const SatStateMap& b) {
    return a.size() == 2 && b.size() == 2 && sameRecord(a.at("blue_sat"), b.at("blue_sat")) &&
           sameRecord(a.at("red_sat"), b.at("red_sat"));
}

// One request per agent, blue first and then red. It sits at namespace scope so that the
// captureless lambdas in the table below can use it.
const std::vector<Vec3> kActions{Vec3(0.0, 0.002, 0.0), Vec3(0.001, -0.004, 0.0005)};

// Columns: facade operation name, a call of it.
struct EnvOp {
    // Serves three purposes: the method name expected in the error message, the text printed on
    // failure and the suffix of the generated test name. It must therefore be unique and a valid
    // identifier part.
    const char* name;
    std::function<void(RYNInterface&)> call;
};

void PrintTo(const EnvOp& op, std::ostream* os) { *os << op.name; }

class FacadeBeforeInit : public ::testing::TestWithParam<EnvOp> {};

TEST_P(FacadeBeforeInit, EnvironmentOperationsAreRefused) {
    RYNInterface facade;
    // A try block is used instead of EXPECT_THROW because the message is compared as well. For the
    // act row it must read "RYNInterface: init() must be called before act()".
    try {
        GetParam().call(facade);
        FAIL() << GetParam().name << " reached a missing environment";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("RYNInterface: init() must be called before ") + GetParam().name + "()");
    }
    // A refused call must not create the environment as a side effect.
    EXPECT_FALSE(facade.hasEnvironment());
}

// Only the refusal matters here, so results are discarded. The resetWithStates row passes an empty
// map, which shows that the missing environment is reported ahead of any complaint about the map.
INSTANTIATE_TEST_SUITE_P(
    Operations, FacadeBeforeInit,
    ::testing::Values(
        EnvOp{"reset", [](RYNInterface& f) { f.reset(); }},
        EnvOp{"act", [](RYNInterface& f) { f.act(kActions); }},
        EnvOp{"getObservations",
              [](RYNInterface& f) {
                  std::vector<Eigen::VectorXd> obs;
                  f.getObservations(obs);
              }},
        EnvOp{"getRewards",
              [](RYNInterface& f) {
                  std::vector<double> rewards;
                  f.getRewards(kActions, rewards);
              }},
        EnvOp{"getTerminal", [](RYNInterface& f) { (void)f.getTerminal(); }},
        EnvOp{"getTruncated", [](RYNInterface& f) { (void)f.getTruncated(); }},
        EnvOp{"getCurrentTime", [](RYNInterface& f) { (void)f.getCurrentTime(); }},
        EnvOp{"isCaptured", [](RYNInterface& f) { (void)f.isCaptured(); }},
        EnvOp{"getSatStates", [](RYNInterface& f) { (void)f.getSatStates(); }},
        EnvOp{"resetWithStates", [](RYNInterface& f) { f.resetWithStates({}); }}),
    [](const ::testing::TestParamInfo<EnvOp>& info) { return std::string(info.param.name); });

TEST(Facade, SettingsAccessorsWorkWithoutEnvironment) {
    RYNInterface facade;
    EXPECT_EQ(facade.getInt("random_seed", false), 42);
    EXPECT_EQ(facade.getFloat("capture_distance", false), 5.0f);
    const std::string& text = facade.getString("sma_base", false);
    EXPECT_EQ(text, "42164");
    facade.setString("sma_base", "42000");
    EXPECT_EQ(text, "42000");  // a reference into the settings object
    facade.setBool("day", false);
    EXPECT_FALSE(facade.getBool("day", false));
    // Unknown keys fail with different exception types: out_of_range on reading, runtime_error on
    // writing. Neither derives from the other, so callers cannot catch both under one of these
    // names.
    EXPECT_THROW(facade.getInt("foo", false), std::out_of_range);
    EXPECT_THROW(facade.setInt("foo", 1), std::runtime_error);
    // Equal addresses show that repeated calls hand out the same settings object.
    EXPECT_EQ(&facade.getSettings(), &facade.getSettings());
}

// Drives the facade and a directly built environment in lockstep from the same seed. Both do the
// same arithmetic, so results are compared exactly, without tolerances.
TEST(Facade, ForwardsEveryEpisodeOperationUnchanged) {
    RYNInterface facade;
    // The seed has to be set before init(), which builds the environment from the settings.
    facade.setInt("random_seed", 7);
    facade.init();
    RYNSettings settings;
    settings.setInt("random_seed", 7);
    Veltrane env(settings);

    std::vector<Eigen::VectorXd> obs_f;
    std::vector<Eigen::VectorXd> obs_e;
    std::vector<double> rew_f;
    std::vector<double> rew_e;
    for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE(step);
        facade.act(kActions);
        env.act(kActions);
        facade.getObservations(obs_f);
        env.getObservations(obs_e);
        facade.getRewards(kActions, rew_f);
        env.getRewards(kActions, rew_e);
        // Fatal on purpose, because the element accesses below would be out of range with fewer
        // entries.
        ASSERT_EQ(obs_f.size(), 2u);
        EXPECT_EQ(obs_f[0], obs_e[0]);
        EXPECT_EQ(obs_f[1], obs_e[1]);
        EXPECT_EQ(rew_f, rew_e);
        EXPECT_EQ(rew_f[0], 0.0);
        EXPECT_EQ(facade.getCurrentTime(), env.getCurrentTime());
        EXPECT_EQ(facade.getTerminal(), env.isTerminal());
        EXPECT_EQ(facade.getTruncated(), env.isTruncated());
        EXPECT_EQ(facade.isCaptured(), env.isCaptured());
        EXPECT_TRUE(sameMaps(facade.getSatStates(), env.getSatStates()));
    }
    // Resetting both keeps their random sequences paired, so the newly drawn start states must
    // match too.
    facade.reset();
    env.reset();
    EXPECT_TRUE(sameMaps(facade.getSatStates(), env.getSatStates()));

    // Flags of an injected end state: both may hold at once with the clock.
    const SatStateMap ended = bothStates(geoState(GEO_RADIUS_KM, 0.0, DEFAULT_BUDGET_KMS, false),
                                         geoState(GEO_RADIUS_KM, 50.0));
    facade.resetWithStates(ended);
    EXPECT_EQ(facade.getCurrentTime(), 0.0);
    // The flags follow from the injected states alone; no step has been taken since.
    EXPECT_TRUE(facade.getTerminal());
    EXPECT_TRUE(facade.isCaptured());
    EXPECT_FALSE(facade.getTruncated());
    // One request for two agents is refused.
    EXPECT_THROW(facade.act({Vec3::Zero()}), std::invalid_argument);
}

TEST(Facade, InitRestartsTheRandomSequence) {
    RYNInterface facade;
    facade.init();
    const SatStateMap first = facade.getSatStates();
    for (int step = 0; step < 3; ++step) facade.act(kActions);
    // A plain reset goes on with the random sequence, so the second episode starts from different
    // states than the first.
    facade.reset();
    EXPECT_FALSE(sameMaps(facade.getSatStates(), first));

    // A second init() starts the sequence over from the seed, which brings back the very first
    // start states.
    facade.init();
    EXPECT_EQ(facade.getCurrentTime(), 0.0);
    EXPECT_TRUE(sameMaps(facade.getSatStates(), first));
}

TEST(Facade, FailedInitKeepsTheRunningEnvironment) {
    RYNInterface facade;
    // Goes through the same successful calls as the facade but never sees the bad setting, so it
    // shows where the random sequence ought to stand at the end.
    RYNInterface reference;
    for (RYNInterface* f : {&facade, &reference}) {
        f->init();
        for (int step = 0; step < 3; ++step) f->act(kActions);
    }
    const SatStateMap states = facade.getSatStates();

    // The setter accepts the value; it is init() that rejects it.
    facade.setFloat("terminal_time", -1.0f);
    try {
        facade.init();
        FAIL() << "init accepted terminal_time -1";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "RYNSettings: terminal_time must be > 0");
    }
    ASSERT_TRUE(facade.hasEnvironment());
    // Three steps of 10 s were played before the failed init, and the clock still shows them.
    EXPECT_EQ(facade.getCurrentTime(), 30.0);
    EXPECT_TRUE(sameMaps(facade.getSatStates(), states));

    // The old environment keeps its own copies and its random sequence; its reset refuses the
    // settings that init refused, and starts once they are mended.
    EXPECT_FALSE(facade.getTruncated());
    EXPECT_THROW(facade.reset(), std::invalid_argument);
    EXPECT_EQ(facade.getCurrentTime(), 30.0);
    facade.setFloat("terminal_time", 3600.0f);
    facade.reset();
    // The reference draws its second episode here. Equal states mean that neither the failed init
    // nor the refused reset consumed any random numbers.
    reference.reset();
    EXPECT_TRUE(sameMaps(facade.getSatStates(), reference.getSatStates()));
}

TEST(Facade, SettingsReachTheEnvironmentOnlyThroughResetKeysOrInit) {
    RYNInterface facade;
    facade.init();
    facade.setFloat("timestep", 5.0f);
    facade.setFloat("sma_base", 42000.0f);
    facade.act(kActions);
    EXPECT_EQ(facade.getCurrentTime(), 10.0);  // timestep is a copy from init

    facade.reset();  // the base orbit is read again
    for (const auto& [name, s] : facade.getSatStates()) {
        SCOPED_TRACE(name);
        // The default base of 42164 km lies 164 km away, far outside this tolerance, so passing
        // means the new base was used.
        EXPECT_NEAR(s.r_j2000.norm(), 42000.0, 10.0 + 1e-6);
    }
    facade.act(kActions);
    // Still 10 s and not 5 s: the reset picked up the orbit but not the time step.
    EXPECT_EQ(facade.getCurrentTime(), 10.0);

    // Only rebuilding the environment takes over the new time step, so one step now advances the
    // clock by 5 s.
    facade.init();
    facade.act(kActions);
    EXPECT_EQ(facade.getCurrentTime(), 5.0);
}

// Column: the agent placed on a pathological state (1e-6 km from the Earth's centre at 1 km/s),
// for which the universal-variable Kepler solver does not converge over the 10 s step.
class FacadePropagationFailure : public ::testing::TestWithParam<int> {};

TEST_P(FacadePropagationFailure, StepIsRolledBackAndTheErrorPasses) {
    const int bad_agent = GetParam();
    const SatState pathological = makeState(Vec3(1e-6, 0.0, 0.0), Vec3(0.0, 1.0, 0.0));
    {
        Vec3 r;
        Vec3 v;
        // Confirms first that the solver really fails on this state; otherwise the rollback checks
        // below would have nothing to roll back.
        ASSERT_THROW(rv_from_r0v0(pathological.r_j2000, pathological.v_j2000, 10.0, r, v),
                     std::runtime_error);
    }
    const SatState healthy = geoState();
    // The first argument is agent 0 (blue) and the second agent 1 (red), matching the index used
    // for the actions.
    const SatStateMap start = bad_agent == 0 ? bothStates(pathological, healthy)
                                             : bothStates(healthy, pathological);
    RYNInterface facade;
    facade.init();
    facade.resetWithStates(start);
    // A zero request still propagates; a manoeuvre by the failing agent must be undone too.
    std::vector<Vec3> actions(2, Vec3(0.0, 0.001, 0.0));
    // The healthy agent keeps its burn. For bad_agent 0 the requests are zero for blue and 0.001
    // km/s along y for red, and red's burn must leave no trace after the failure.
    actions[static_cast<std::size_t>(bad_agent)] = Vec3::Zero();
    try {
        facade.act(actions);
        FAIL() << "the step did not fail";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 can match only at the very start, so this is a prefix test that
        // leaves the rest of the message free.
        EXPECT_EQ(std::string(e.what()).rfind("Kepler solver failed to converge after 1001", 0), 0u)
            << e.what();
    }
    EXPECT_EQ(facade.getCurrentTime(), 0.0);
    EXPECT_TRUE(sameMaps(facade.getSatStates(), start));

    // With the burn on the failing agent as well, nothing changes either.
    actions[static_cast<std::size_t>(bad_agent)] = Vec3(0.0, 0.001, 0.0);
    EXPECT_THROW(facade.act(actions), std::runtime_error);
    EXPECT_TRUE(sameMaps(facade.getSatStates(), start));

    // The environment is still usable.
    facade.reset();
    // The reset replaced the pathological state with a drawn one, so the same requests that just
    // failed now go through and the clock advances.
    facade.act(actions);
    EXPECT_EQ(facade.getCurrentTime(), 10.0);
}

// Running both indices covers a failure in either agent's propagation, so the rollback cannot
// depend on which of the two fails.
INSTANTIATE_TEST_SUITE_P(Agents, FacadePropagationFailure, ::testing::Values(0, 1));

}  // namespace
}  // namespace ryn::test
