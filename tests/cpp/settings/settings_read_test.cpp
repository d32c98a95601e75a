// Reads of the settings registry: default table, text parsing, layer search, missing keys.
#include <cmath>
#include <limits>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "interface/logger.h"
#include "settings/ryn_settings.h"

namespace ryn {
namespace {

// Fixes how RYNSettings answers reads, from the built-in table through text parsing to a key that
// is found nowhere. The parsing tests store a text with setInternal or setExternal and read it
// back through the typed getters, so the stored text is all that links the two steps. Lookup goes
// to the internal layer first and then to the external one. The getters' bool flag decides what a
// miss does: false throws std::out_of_range, true ends the process, which is why the strict cases
// run inside EXPECT_EXIT.
TEST(SettingsDefaults, TableKeysTextsAndOrder) {
    // (key, default text) in registration order.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"random_seed", "42"}, {"year", "2027"}, {"month", "9"}, {"day", "1"}, {"hour", "16"},
        {"minute", "0"}, {"second", "0"}, {"sma_base", "42164"}, {"ecc_base", "0"}, {"incl_base", "0"},
        {"RA_base", "0"}, {"w_base", "0"}, {"TA_base", "0"}, {"dv_init_red", "0.2"}, {"dv_init_blue", "0.2"},
        {"dv_max_per_step_red", "0.01"}, {"dv_max_per_step_blue", "0.01"}, {"capture_distance", "5"},
        {"timestep", "10"}, {"terminal_time", "3600"}, {"sma_perturb_max", "10"},
        {"dist_init_offset_min", "1"}, {"dist_init_offset_max", "20"}, {"reward_time_weight", "-0.01"},
        {"reward_formation_weight", "0.04"}, {"reward_fuel_weight", "-0.05"}, {"reward_capture_weight", "10"},
        {"reward_timeout_weight", "-2"}, {"reward_fuelout_weight", "-1"}, {"reward_phase_dist_weight", "1"},
        {"reward_far_sma_penalty_scale", "10"}, {"reward_far_drift_scale", "5"}, {"reward_far_drift_max", "2"},
        {"reward_far_angle_weight", "0.5"}, {"reward_near_energy_scale", "10"},
        {"reward_near_energy_weight", "0.05"}, {"reward_dist_capture_bonus", "0.1"}, {"reward_dist_min", "-1"},
        {"reward_alpha_scale", "1"}};

    const RYNSettings s;
    // An ASSERT, because the loop below indexes both lists up to expected.size() and a shorter
    // table would be read past its end.
    ASSERT_EQ(s.internalEntries().size(), expected.size());
    EXPECT_TRUE(s.externalEntries().empty());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const SettingEntry& e = s.internalEntries()[i];
        EXPECT_EQ(e.key, expected[i].first) << "position " << i;
        EXPECT_EQ(e.value, expected[i].second) << e.key;
        EXPECT_EQ(e.defaultValue, expected[i].second) << e.key;
        // Position equals registration index. Other tests rely on fixed positions, such as 1 for
        // year, 5 for minute, 7 for sma_base and 18 for timestep, so inserting or reordering a key
        // breaks them too.
        EXPECT_EQ(s.getInternalPos(e.key), static_cast<int>(i));
        EXPECT_EQ(s.getExternalPos(e.key), -1);
    }
    EXPECT_EQ(s.getInt("random_seed", true), 42);
    EXPECT_EQ(s.getFloat("sma_base", true), 42164.0f);
    EXPECT_EQ(s.getFloat("dv_max_per_step_red", true), 0.01f);
    // Widening to double shows the exact float nearest to 0.2. A getter that returned the double
    // 0.2 would fail here.
    EXPECT_EQ(static_cast<double>(s.getFloat("dv_init_red", true)), 0.20000000298023224);
}

// Columns: value text, getInt result (strtol base 10, narrowed to int), getFloat result (strtof).
struct ParseCase {
    std::string text;
    int asInt;
    float asFloat;
};

// gtest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. The quotes make blanks and the empty text visible in failure output.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SettingsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SettingsParse, IntAndFloatFollowStrtolStrtof) {
    const ParseCase& c = GetParam();
    RYNSettings s;
    // Overwrites the value of a key that already exists. The hint -1 points at no entry, so the
    // position comes from a search by key.
    s.setInternal("timestep", c.text, -1, false);
    EXPECT_EQ(s.getInt("timestep", false), c.asInt);
    const float f = s.getFloat("timestep", false);
    // NaN compares unequal to itself, so EXPECT_EQ would fail even on the right result.
    if (std::isnan(c.asFloat)) {
        EXPECT_TRUE(std::isnan(f)) << f;
    } else {
        EXPECT_EQ(f, c.asFloat);
    }
}

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The two columns differ because strtol and strtof stop at different characters. For "1e40" strtol
// reads 1 and stops at the e, while strtof overflows to infinity. For "0x1p-2" strtol reads the 0
// and stops at the x, while strtof computes 1 * 2^-2 = 0.25. The last row needs a 64-bit long:
// 2^32+2 keeps its low 32 bits, giving 2, whereas a 32-bit long would saturate in strtol.
INSTANTIATE_TEST_SUITE_P(
    Texts, SettingsParse,
    ::testing::Values(ParseCase{"42", 42, 42.0f}, ParseCase{"2027", 2027, 2027.0f},
                      ParseCase{"  \t17", 17, 17.0f},          // leading blanks skipped
                      ParseCase{"+3", 3, 3.0f}, ParseCase{"-0.01", 0, -0.01f},
                      ParseCase{"0.2", 0, 0.2f}, ParseCase{"3.9", 3, 3.9f}, ParseCase{".5", 0, 0.5f},
                      ParseCase{"1e3", 1, 1000.0f},            // strtol stops at the exponent
                      ParseCase{"0x1A", 0, 26.0f},             // hex is a float form only
                      ParseCase{"0x1p-2", 0, 0.25f}, ParseCase{"nan", 0, kNaN},
                      ParseCase{"-inf", 0, -kInf}, ParseCase{"1e40", 1, kInf},
                      ParseCase{"12abc", 12, 12.0f},           // trailing garbage ignored
                      ParseCase{" -2.5e-1xyz", -2, -0.25f}, ParseCase{"abc", 0, 0.0f}, ParseCase{"", 0, 0.0f},
                      ParseCase{"- 5", 0, 0.0f},               // sign without digits
                      ParseCase{"4294967298", 2, 4294967298.0f}));  // long 2^32+2 narrowed to int

// Columns: value text, read through an internal entry, read through an external entry.
struct BoolCase {
    std::string text;
    bool internalResult;
    bool externalResult;
};

void PrintTo(const BoolCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SettingsBool : public ::testing::TestWithParam<BoolCase> {};

// The text is compared as a whole and not parsed as a number, so "42", "1.0" and " 1" are all
// false although getInt would read nonzero values from them.
TEST_P(SettingsBool, WholeTextComparedPerLayer) {
    const BoolCase& c = GetParam();
    RYNSettings s;
    s.setInternal("day", c.text, -1, false);
    // ext_flag is absent from the default table, so getBool falls through to the external layer. A
    // key from the table would be answered by the internal entry.
    s.setExternal("ext_flag", c.text, -1, false);
    EXPECT_EQ(s.getBool("day", false), c.internalResult);
    EXPECT_EQ(s.getBool("ext_flag", false), c.externalResult);
}

// "True" is the one row where the layers disagree: internal entries accept it, external ones do
// not. Merging the two comparisons would break that row.
INSTANTIATE_TEST_SUITE_P(Texts, SettingsBool,
                         ::testing::Values(BoolCase{"1", true, true}, BoolCase{"true", true, true},
                                           BoolCase{"True", true, false}, BoolCase{"TRUE", false, false},
                                           BoolCase{"yes", false, false}, BoolCase{" 1", false, false},
                                           BoolCase{"1 ", false, false}, BoolCase{"1.0", false, false},
                                           BoolCase{"42", false, false}, BoolCase{"0", false, false},
                                           BoolCase{"", false, false}));

TEST(SettingsLayers, InternalShadowsExternalAndExternalServesTheRest) {
    RYNSettings s;
    // The external layer stores a key even when the internal layer already has it; the return
    // value is the position within the external layer.
    EXPECT_EQ(s.setExternal("timestep", "99", -1, false), 0);
    EXPECT_EQ(s.setExternal("only_external", "7", -1, false), 1);

    EXPECT_EQ(s.getFloat("timestep", false), 10.0f);
    EXPECT_EQ(s.getString("timestep", false), "10");
    EXPECT_EQ(s.getInt("only_external", false), 7);
    // The strict flag matters only when both layers miss, so a key found in the external layer is
    // returned normally.
    EXPECT_EQ(s.getString("only_external", true), "7");
    EXPECT_EQ(s.getInternalPos("only_external"), -1);
    EXPECT_EQ(s.getExternalPos("only_external"), 1);
    EXPECT_EQ(s.getExternalPos("timestep"), 0);
}

TEST(SettingsLayers, GetStringRefersToTheEntryText) {
    RYNSettings s;
    const std::string& text = s.getString("sma_base", false);
    // Comparing addresses proves that getString hands out the stored text itself and not a copy.
    // The write below therefore shows through the same reference.
    EXPECT_EQ(&text, &s.internalEntries()[7].value);
    EXPECT_EQ(text, "42164");
    s.setFloat("sma_base", 7000.0f);
    EXPECT_EQ(text, "7000");
}

// Columns: label, read call, missing key.
struct MissCase {
    std::string label;
    // The key is a parameter so that one test body can build the expected message from the key it
    // passed in.
    std::function<void(const RYNSettings&, const std::string&)> read;
    std::string key;
};

void PrintTo(const MissCase& c, std::ostream* os) { *os << c.label; }

class SettingsLenientMiss : public ::testing::TestWithParam<MissCase> {};

TEST_P(SettingsLenientMiss, ThrowsOutOfRangeNamingTheKey) {
    const MissCase& c = GetParam();
    const RYNSettings s;
    try {
        c.read(s, c.key);
        FAIL() << "expected std::out_of_range";
    } catch (const std::out_of_range& e) {
        // The key stands in quotes in the message, which keeps an empty key or a trailing blank
        // recognisable.
        EXPECT_EQ(std::string(e.what()), "RYNSettings: unknown key '" + c.key + "'");
    }
}

// The false flag selects the throwing path in these four readers. With true, a miss would end the
// whole test process.
const auto kReadInt = [](const RYNSettings& s, const std::string& k) { (void)s.getInt(k, false); };
const auto kReadFloat = [](const RYNSettings& s, const std::string& k) { (void)s.getFloat(k, false); };
const auto kReadBool = [](const RYNSettings& s, const std::string& k) { (void)s.getBool(k, false); };
const auto kReadString = [](const RYNSettings& s, const std::string& k) { (void)s.getString(k, false); };

// Keys match exactly: a different case, a trailing blank, a prefix or an empty key all count as
// unknown.
INSTANTIATE_TEST_SUITE_P(Reads, SettingsLenientMiss,
                         ::testing::Values(MissCase{"IntUnknown", kReadInt, "foo"},
                                           MissCase{"FloatCapital", kReadFloat, "Timestep"},
                                           MissCase{"FloatTrailingBlank", kReadFloat, "timestep "},
                                           MissCase{"BoolEmpty", kReadBool, ""},
                                           MissCase{"StringPrefix", kReadString, "time"}),
                         [](const auto& info) { return info.param.label; });

// Columns: label, strict read call, Logger threshold set in the child, expected stderr (whole).
struct StrictMissCase {
    std::string label;
    std::function<void(const RYNSettings&)> read;
    // Kept as an int so that a row can also pass a negative threshold, cast to Logger::mode in the
    // child.
    int threshold;
    std::string stderrRegex;
};

void PrintTo(const StrictMissCase& c, std::ostream* os) { *os << c.label; }

// gtest runs suites whose name ends in DeathTest before the others, so the suffix should survive a
// rename.
class SettingsStrictMissDeathTest : public ::testing::TestWithParam<StrictMissCase> {};

const char* const kMissLine = "^No value found for key: foo\\. Make sure all the settings files are loaded\\.\n$";

TEST_P(SettingsStrictMissDeathTest, WritesGatedLineAndExitsMinusOne) {
    const StrictMissCase& c = GetParam();
    // The block runs in a child process, so neither the changed Logger mode nor the exit reaches
    // the other tests. An exit status of -1 is seen by the parent as 255, its low eight bits.
    EXPECT_EXIT(
        {
            Logger::setMode(static_cast<Logger::mode>(c.threshold));
            const RYNSettings s;
            c.read(s);
        },
        ::testing::ExitedWithCode(255), c.stderrRegex);
}

// Thresholds -1, 0 and 2 let the line through and 3 silences it. The exit status stays the same,
// so the threshold gates the message and not the exit.
INSTANTIATE_TEST_SUITE_P(
    Reads, SettingsStrictMissDeathTest,
    ::testing::Values(
        StrictMissCase{"IntThreshold0", [](const RYNSettings& s) { (void)s.getInt("foo", true); }, 0, kMissLine},
        StrictMissCase{"FloatThreshold2", [](const RYNSettings& s) { (void)s.getFloat("foo", true); }, 2,
                       kMissLine},
        StrictMissCase{"BoolNegative", [](const RYNSettings& s) { (void)s.getBool("foo", true); }, -1, kMissLine},
        StrictMissCase{"StringThreshold3", [](const RYNSettings& s) { (void)s.getString("foo", true); }, 3, "^$"},
        StrictMissCase{"IntThreshold3", [](const RYNSettings& s) { (void)s.getInt("foo", true); }, 3, "^$"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace ryn
