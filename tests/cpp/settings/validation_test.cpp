// Validation of the settings before an environment is built from them.
#include <functional>
#include <ostream>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "settings/ryn_settings.h"

namespace ryn {
namespace {

// Columns: label, edit applied to a default instance, expected message ("" = passes).
struct RuleCase {
    std::string label;
    // Runs on a fresh default instance, so a row states just what differs from the defaults.
    std::function<void(RYNSettings&)> edit;
    std::string message;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.label; }

class SettingsValidation : public ::testing::TestWithParam<RuleCase> {};

// validate stops at the first broken rule, so the exact message shows which rule fired and in what
// order they run. Reordering the rules can change the expected text of rows that break several.
// For example, sma_base "0" also breaks sma_perturb_max < sma_base, yet the earlier sma_base rule
// is the one reported.
TEST_P(SettingsValidation, FirstBrokenRuleIsReported) {
    const RuleCase& c = GetParam();
    RYNSettings s;
    // Runs outside the try block, so an edit that names an unknown key fails the test with the
    // setter's std::runtime_error and is not mistaken for a validation result.
    c.edit(s);
    if (c.message.empty()) {
        EXPECT_NO_THROW(s.validate());
        return;
    }
    try {
        s.validate();
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        // Compares the whole message, since the exception type is the same for every rule.
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

// Sets one key's text through setString.
std::function<void(RYNSettings&)> text(const std::string& key, const std::string& value) {
    // Captures copies, because the returned function runs long after the temporaries made from the
    // literals are gone.
    return [key, value](RYNSettings& s) { s.setString(key, value); };
}

// Common start of the messages from validate. The rows below add the rule's own wording. Several
// sit right at a limit: sma_perturb_max "42164" equals sma_base and fails a strict comparison,
// terminal_time "9.99" is just under the default timestep of 10, and dist_init_offset_min "0"
// passes the >= 0 rule but fails the > 0 rule after it. A timestep of "abc" parses as 0 and is
// therefore reported as not positive.
const std::string kP = "RYNSettings: ";

// One row per rule with a value that breaks it, in rule order.
INSTANTIATE_TEST_SUITE_P(
    EachRule, SettingsValidation,
    ::testing::Values(
        RuleCase{"R01SmaZero", text("sma_base", "0"), kP + "sma_base must be > 0"},
        RuleCase{"R02EccNegative", text("ecc_base", "-0.1"), kP + "ecc_base must be in [0, 1)"},
        RuleCase{"R02EccOne", text("ecc_base", "1"), kP + "ecc_base must be in [0, 1)"},
        RuleCase{"R03InclNegative", text("incl_base", "-0.001"), kP + "incl_base must be in [0, pi] rad"},
        RuleCase{"R03InclFloatPi", text("incl_base", "3.1415927"), kP + "incl_base must be in [0, pi] rad"},
        RuleCase{"R04RaNegative", text("RA_base", "-1"), kP + "RA_base must be in [0, 2*pi] rad"},
        RuleCase{"R05WNegative", text("w_base", "-1"), kP + "w_base must be in [0, 2*pi] rad"},
        RuleCase{"R06TaNegative", text("TA_base", "-1"), kP + "TA_base must be in [0, 2*pi] rad"},
        RuleCase{"R07DvInitRed", text("dv_init_red", "0"), kP + "dv_init_red must be > 0"},
        RuleCase{"R08DvInitBlue", text("dv_init_blue", "-0.2"), kP + "dv_init_blue must be > 0"},
        RuleCase{"R09DvStepRed", text("dv_max_per_step_red", "0"), kP + "dv_max_per_step_red must be > 0"},
        RuleCase{"R10DvStepBlue", text("dv_max_per_step_blue", "0"), kP + "dv_max_per_step_blue must be > 0"},
        RuleCase{"R11Capture", text("capture_distance", "0"), kP + "capture_distance must be > 0"},
        RuleCase{"R12Timestep", text("timestep", "-10"), kP + "timestep must be > 0"},
        RuleCase{"R12TimestepNotNumeric", text("timestep", "abc"), kP + "timestep must be > 0"},
        RuleCase{"R13TerminalTime", text("terminal_time", "0"), kP + "terminal_time must be > 0"},
        RuleCase{"R14TerminalBelowStep", text("terminal_time", "9.99"), kP + "terminal_time must be >= timestep"},
        RuleCase{"R15PerturbZero", text("sma_perturb_max", "0"), kP + "sma_perturb_max must be > 0"},
        RuleCase{"R16PerturbEqualsSma", text("sma_perturb_max", "42164"), kP + "sma_perturb_max must be < sma_base"},
        RuleCase{"R17OffsetMinNegative", text("dist_init_offset_min", "-1"),
                 kP + "dist_init_offset_min must be >= 0"},
        RuleCase{"R18OffsetMinZero", text("dist_init_offset_min", "0"), kP + "dist_init_offset_min must be > 0"},
        RuleCase{"R19OffsetMinEqualsMax", text("dist_init_offset_min", "20"),
                 kP + "dist_init_offset_min must be < dist_init_offset_max"},
        RuleCase{"R20TimeWeight", text("reward_time_weight", "0.01"),
                 kP + "reward_time_weight (penalty) must be <= 0"},
        RuleCase{"R21FormationWeight", text("reward_formation_weight", "-0.04"),
                 kP + "reward_formation_weight must be >= 0"},
        RuleCase{"R22FuelWeight", text("reward_fuel_weight", "1e-30"),
                 kP + "reward_fuel_weight (penalty) must be <= 0"},
        RuleCase{"R23CaptureWeight", text("reward_capture_weight", "-10"),
                 kP + "reward_capture_weight must be >= 0"},
        RuleCase{"R24TimeoutWeight", text("reward_timeout_weight", "2"),
                 kP + "reward_timeout_weight (penalty) must be <= 0"},
        RuleCase{"R25FueloutWeight", text("reward_fuelout_weight", "1e30"),
                 kP + "reward_fuelout_weight (penalty) must be <= 0"},
        RuleCase{"R26PhaseDistWeight", text("reward_phase_dist_weight", "-1"),
                 kP + "reward_phase_dist_weight must be >= 0"}),
    [](const auto& info) { return info.param.label; });

// Boundaries, order between rules, float widening of the angle bounds and NaN.
INSTANTIATE_TEST_SUITE_P(
    EdgesAndOrder, SettingsValidation,
    ::testing::Values(
        RuleCase{"Defaults", [](RYNSettings&) {}, ""},
        RuleCase{"EccZeroAndBelowOne", text("ecc_base", "0.999"), ""},
        RuleCase{"TerminalEqualsStep", text("terminal_time", "10"), ""},
        RuleCase{"PenaltyWeightsZero",
                 [](RYNSettings& s) {
                     // Zero is allowed on both sides: the penalty weights must be <= 0 and the
                     // others >= 0, so all seven pass at once.
                     for (const char* k : {"reward_time_weight", "reward_formation_weight", "reward_fuel_weight",
                                           "reward_capture_weight", "reward_timeout_weight",
                                           "reward_fuelout_weight", "reward_phase_dist_weight"}) {
                         s.setString(k, "0");
                     }
                 },
                 ""},
        RuleCase{"StepAndTerminalZero",
                 [](RYNSettings& s) {
                     // With both at 0 the rule terminal_time >= timestep holds, yet both
                     // positivity rules are broken. The timestep rule comes first and is the one
                     // reported.
                     s.setString("timestep", "0");
                     s.setString("terminal_time", "0");
                 },
                 kP + "timestep must be > 0"},
        RuleCase{"SmaBeforeLaterRules",
                 [](RYNSettings& s) {
                     // Written before sma_base on purpose of the check: the later rule is broken
                     // first, and the result still follows rule order, not the order of writes.
                     s.setString("reward_time_weight", "1");
                     s.setString("sma_base", "-1");
                 },
                 kP + "sma_base must be > 0"},
        RuleCase{"SmaShrunkBelowPerturb", text("sma_base", "10"), kP + "sma_perturb_max must be < sma_base"},
        RuleCase{"OffsetMaxShrunk", text("dist_init_offset_max", "0.5"),
                 kP + "dist_init_offset_min must be < dist_init_offset_max"},
        RuleCase{"PiThroughSetFloat", [](RYNSettings& s) { s.setFloat("incl_base", 3.14159265358979f); }, ""},
        RuleCase{"TwoPiThroughSetFloatRa", [](RYNSettings& s) { s.setFloat("RA_base", 6.28318530717959f); },
                 kP + "RA_base must be in [0, 2*pi] rad"},
        RuleCase{"TwoPiThroughSetFloatW", [](RYNSettings& s) { s.setFloat("w_base", 6.28318530717959f); },
                 kP + "w_base must be in [0, 2*pi] rad"},
        RuleCase{"TwoPiThroughSetFloatTa", [](RYNSettings& s) { s.setFloat("TA_base", 6.28318530717959f); },
                 kP + "TA_base must be in [0, 2*pi] rad"},
        RuleCase{"AngleJustBelowTwoPi", text("TA_base", "6.283185"), ""},
        RuleCase{"NaNEverywhere",
                 [](RYNSettings& s) {
                     // The list is not in name order and starts with sma_base, so the expected
                     // RA_base shows that the order of the finite check does not depend on the
                     // order of writes.
                     for (const char* k :
                          {"sma_base", "ecc_base", "incl_base", "RA_base", "w_base", "TA_base", "dv_init_red",
                           "dv_init_blue", "dv_max_per_step_red", "dv_max_per_step_blue", "capture_distance",
                           "timestep", "terminal_time", "sma_perturb_max", "dist_init_offset_min",
                           "dist_init_offset_max", "reward_time_weight", "reward_formation_weight",
                           "reward_fuel_weight", "reward_capture_weight", "reward_timeout_weight",
                           "reward_fuelout_weight", "reward_phase_dist_weight"}) {
                         // strtof reads this text as NaN, so each listed key is non-finite when
                         // validate runs.
                         s.setString(k, "nan");
                     }
                 },
                 // Keys are checked in name order; upper case sorts first.
                 kP + "RA_base must be finite"}),
    [](const auto& info) { return info.param.label; });

// A non-finite value of any float key is refused before the ordered rules, which a NaN
// would pass. Columns: label, key, text.
struct NonFiniteCase {
    const char* label;
    const char* key;
    // Stored as text and parsed on reading, so a row can also use a number too large for a float.
    const char* value;
};

class SettingsValidationNonFinite : public ::testing::TestWithParam<NonFiniteCase> {};

// Proves that the finite check covers the keys before any range rule runs: sma_base is already out
// of range, and the non-finite key must still be the one named.
TEST_P(SettingsValidationNonFinite, IsRefusedNamingTheKey) {
    const NonFiniteCase& c = GetParam();
    RYNSettings s;
    s.setString("sma_base", "-1");  // a finite value that breaks the first rule
    // Has to come after the sma_base write. In the SmaNaN row both writes hit the same key, and
    // the reverse order would leave "-1" there and bring up the range message instead.
    s.setString(c.key, c.value);
    try {
        s.validate();
        FAIL() << c.key << "=" << c.value << " accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), kP + c.key + " must be finite");
    }
}

// "-1e40" looks finite but exceeds the float range, so strtof returns minus infinity. strtof
// ignores case and also takes the long form, hence "NaN" and "infinity". reward_alpha_scale has no
// range row in the tables above, yet it is refused as well. The labels are C strings, so the name
// function converts them to the std::string that gtest expects.
INSTANTIATE_TEST_SUITE_P(
    Keys, SettingsValidationNonFinite,
    ::testing::Values(NonFiniteCase{"TimestepNaN", "timestep", "nan"},
                      NonFiniteCase{"EccNaN", "ecc_base", "NaN"},
                      NonFiniteCase{"CaptureInf", "capture_distance", "inf"},
                      NonFiniteCase{"TerminalMinusInf", "terminal_time", "-inf"},
                      NonFiniteCase{"FuelWeightOverflow", "reward_fuel_weight", "-1e40"},
                      NonFiniteCase{"UnruledKeyInf", "reward_alpha_scale", "infinity"},
                      NonFiniteCase{"SmaNaN", "sma_base", "nan"}),
    [](const auto& info) { return std::string(info.param.label); });

// Explains the angle rows above. With six digits pi is rounded down to "3.14159", below the upper
// limit, so incl_base passes. Two pi is rounded up to "6.28319", above 6.283185..., so RA_base,
// w_base and TA_base are refused after the same kind of call. The text "6.283185" set directly
// stays just below the limit and passes.
TEST(SettingsValidation, AngleTextsStoredBySetFloat) {
    RYNSettings s;
    s.setFloat("incl_base", 3.14159265358979f);
    s.setFloat("RA_base", 6.28318530717959f);
    EXPECT_EQ(s.getString("incl_base", false), "3.14159");
    EXPECT_EQ(s.getString("RA_base", false), "6.28319");
}

// validate reports and does not repair: the bad text is neither clamped nor reset to its default,
// and no entry is added to either layer. A caller that catches the exception still holds the
// refused settings.
TEST(SettingsValidation, RefusalChangesNothing) {
    RYNSettings s;
    s.setString("ecc_base", "1");
    EXPECT_THROW(s.validate(), std::invalid_argument);
    EXPECT_EQ(s.getString("ecc_base", false), "1");
    EXPECT_EQ(s.internalEntries().size(), 39u);
    EXPECT_TRUE(s.externalEntries().empty());
}

}  // namespace
}  // namespace ryn
