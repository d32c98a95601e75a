// Writes of the settings registry: layer writes with position hints, typed setters, copyTo.
#include <functional>
#include <ostream>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "settings/ryn_settings.h"

namespace ryn {
namespace {

// Columns: label, key, position hint, isDefault, expected returned position, expected entry count.
struct HintCase {
    std::string label;
    std::string key;
    int hint;
    // When true, the written text also becomes the entry's default text.
    bool isDefault;
    int expectedPos;
    // 39 means that an existing entry was updated, 40 that one was appended to the default table.
    std::size_t expectedCount;
};

void PrintTo(const HintCase& c, std::ostream* os) { *os << c.label; }

class SettingsLayerWrite : public ::testing::TestWithParam<HintCase> {};

TEST_P(SettingsLayerWrite, HintIsUsedOnlyWhenItPointsAtTheKey) {
    const HintCase& c = GetParam();
    RYNSettings s;
    // A copy, since a reference would follow the write below and the later comparison could not
    // fail. Entry 5 is minute, the one a wrong but in-range hint of 5 would overwrite.
    const std::string minuteBefore = s.internalEntries()[5].value;

    EXPECT_EQ(s.setInternal(c.key, "123", c.hint, c.isDefault), c.expectedPos);

    // Must stop the test on a mismatch, because expectedPos can be 39, which is a valid index only
    // after an append.
    ASSERT_EQ(s.internalEntries().size(), c.expectedCount);
    const SettingEntry& e = s.internalEntries()[static_cast<std::size_t>(c.expectedPos)];
    EXPECT_EQ(e.key, c.key);
    EXPECT_EQ(e.value, "123");
    EXPECT_EQ(s.internalEntries()[5].value, minuteBefore);  // the hinted neighbour is untouched
    // Three outcomes for the default text: a default write replaces it, a plain write to an
    // existing entry leaves it alone, and a plain write that creates an entry leaves it empty.
    if (c.isDefault) {
        EXPECT_EQ(e.defaultValue, "123");
    } else if (c.expectedCount == 39) {
        EXPECT_EQ(e.defaultValue, "2027");  // existing entry keeps its default text
    } else {
        EXPECT_EQ(e.defaultValue, "");
    }
}

// The year entry sits at position 1, so each bad hint must still end there. Hint 39 is one past
// the last index of the 39 entries and catches an off-by-one in the range check; -7 catches a
// missing lower bound. In the last row hint 5 is in range but belongs to minute, and extra exists
// nowhere, so the entry is appended at 39.
INSTANTIATE_TEST_SUITE_P(
    Hints, SettingsLayerWrite,
    ::testing::Values(HintCase{"ValidHint", "year", 1, false, 1, 39},
                      HintCase{"HintAtOtherKey", "year", 5, false, 1, 39},
                      HintCase{"HintOutOfRange", "year", 1000, false, 1, 39},
                      HintCase{"HintAtSize", "year", 39, false, 1, 39},
                      HintCase{"NegativeHint", "year", -7, false, 1, 39},
                      HintCase{"ExistingAsDefault", "year", -1, true, 1, 39},
                      HintCase{"NewKeyAsDefault", "extra", -1, true, 39, 40},
                      HintCase{"NewKeyNotDefault", "extra", 5, false, 39, 40}),
    [](const auto& info) { return info.param.label; });

TEST(SettingsLayerWrite, ExternalLayerAppendsOnceAndUpdatesInPlace) {
    RYNSettings s;
    EXPECT_EQ(s.setExternal("ext_a", "7", -1, false), 0);
    EXPECT_EQ(s.setExternal("ext_b", "8", 0, false), 1);  // hint at another key: appended
    EXPECT_EQ(s.setExternal("ext_a", "9", 1, true), 0);   // hint at another key: found by search
    ASSERT_EQ(s.externalEntries().size(), 2u);
    EXPECT_EQ(s.externalEntries()[0].value, "9");
    // The isDefault flag of the second write takes effect on an entry that was first created
    // without one, so the default text goes from empty to "9".
    EXPECT_EQ(s.externalEntries()[0].defaultValue, "9");
    EXPECT_EQ(s.externalEntries()[1].defaultValue, "");
    EXPECT_EQ(s.getInt("ext_a", false), 9);
    // Writing to the external layer leaves the internal table at its original size.
    EXPECT_EQ(s.internalEntries().size(), 39u);
}

// Columns: label, setter call, key, stored value text.
struct SetterCase {
    std::string label;
    std::function<void(RYNSettings&)> set;
    std::string key;
    std::string text;
};

void PrintTo(const SetterCase& c, std::ostream* os) { *os << c.label; }

class SettingsTypedSetter : public ::testing::TestWithParam<SetterCase> {};

TEST_P(SettingsTypedSetter, WritesTextIntoTheInternalEntry) {
    const SetterCase& c = GetParam();
    RYNSettings s;
    // The keys in the rows must come from the default table. A missing key gives -1, which the
    // casts below would turn into a huge index.
    const int pos = s.getInternalPos(c.key);
    const std::string defaultText = s.internalEntries()[static_cast<std::size_t>(pos)].defaultValue;

    c.set(s);

    EXPECT_EQ(s.getString(c.key, false), c.text);
    EXPECT_EQ(s.getInternalPos(c.key), pos);
    // Typed setters change the value text only, so the registered default can still be read after
    // an override.
    EXPECT_EQ(s.internalEntries()[static_cast<std::size_t>(pos)].defaultValue, defaultText);
    EXPECT_EQ(s.internalEntries().size(), 39u);
    EXPECT_TRUE(s.externalEntries().empty());
}

// Floats are stored with six significant digits: 42164.137 becomes "42164.1", and 1234567 becomes
// "1.23457e+06" because it needs more than six digits before the point. Setters do not check a
// key's usual type, so year accepts "2030.5" and sma_base accepts the bool text "1". Strings are
// stored untouched, including blanks and line breaks.
INSTANTIATE_TEST_SUITE_P(
    Setters, SettingsTypedSetter,
    ::testing::Values(
        SetterCase{"IntSeed", [](RYNSettings& s) { s.setInt("random_seed", 7); }, "random_seed", "7"},
        SetterCase{"IntNegative", [](RYNSettings& s) { s.setInt("minute", -5); }, "minute", "-5"},
        SetterCase{"IntOnFloatKey", [](RYNSettings& s) { s.setInt("timestep", 5); }, "timestep", "5"},
        SetterCase{"FloatSixDigits", [](RYNSettings& s) { s.setFloat("sma_base", 42164.137f); }, "sma_base",
                   "42164.1"},
        SetterCase{"FloatExponent", [](RYNSettings& s) { s.setFloat("terminal_time", 1234567.0f); },
                   "terminal_time", "1.23457e+06"},
        SetterCase{"FloatSmall", [](RYNSettings& s) { s.setFloat("dv_init_red", 0.00001f); }, "dv_init_red",
                   "1e-05"},
        SetterCase{"FloatPoint2", [](RYNSettings& s) { s.setFloat("dv_init_blue", 0.2f); }, "dv_init_blue", "0.2"},
        SetterCase{"FloatNaN",
                   [](RYNSettings& s) { s.setFloat("ecc_base", std::numeric_limits<float>::quiet_NaN()); },
                   "ecc_base", "nan"},
        SetterCase{"FloatInf",
                   [](RYNSettings& s) { s.setFloat("capture_distance", std::numeric_limits<float>::infinity()); },
                   "capture_distance", "inf"},
        SetterCase{"FloatOnIntKey", [](RYNSettings& s) { s.setFloat("year", 2030.5f); }, "year", "2030.5"},
        SetterCase{"BoolFalse", [](RYNSettings& s) { s.setBool("day", false); }, "day", "0"},
        SetterCase{"BoolOnFloatKey", [](RYNSettings& s) { s.setBool("sma_base", true); }, "sma_base", "1"},
        SetterCase{"StringVerbatim", [](RYNSettings& s) { s.setString("timestep", " abc\n"); }, "timestep",
                   " abc\n"}),
    [](const auto& info) { return info.param.label; });

// Precision is lost when the setter writes the text, not when the getter reads it. 1234567 is
// stored as "1.23457e+06" and comes back as 1234570, three too high, so a value needing more
// digits has to go through setString.
TEST(SettingsTypedSetter, FloatRoundTripKeepsSixSignificantDigits) {
    RYNSettings s;
    s.setFloat("sma_base", 42164.137f);
    s.setFloat("terminal_time", 1234567.0f);
    EXPECT_EQ(s.getFloat("sma_base", false), 42164.1f);
    EXPECT_EQ(s.getFloat("terminal_time", false), 1234570.0f);
}

// Columns: label, setter call on the key "foo" or an external-only key, refused key.
struct RefusalCase {
    std::string label;
    std::function<void(RYNSettings&)> set;
    std::string key;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class SettingsSetterRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SettingsSetterRefusal, ThrowsRuntimeErrorAndAddsNothing) {
    const RefusalCase& c = GetParam();
    RYNSettings s;
    // Gives the ExternalOnlyKey row a key that a getter would find but the typed setters refuse,
    // as they look in the internal layer alone.
    s.setExternal("ext_only", "7", -1, false);
    try {
        c.set(s);
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
        // The text includes a trailing line break, so the comparison fails if it is dropped.
        EXPECT_EQ(std::string(e.what()),
                  "The key " + c.key + " you are trying to set does not exist or has incorrect value type.\n");
    }
    // A refused write must not fall back to appending, which is what setInternal does with an
    // unknown key.
    EXPECT_EQ(s.internalEntries().size(), 39u);
    ASSERT_EQ(s.externalEntries().size(), 1u);
    EXPECT_EQ(s.externalEntries()[0].value, "7");
}

INSTANTIATE_TEST_SUITE_P(
    Setters, SettingsSetterRefusal,
    ::testing::Values(RefusalCase{"IntUnknown", [](RYNSettings& s) { s.setInt("foo", 1); }, "foo"},
                      RefusalCase{"FloatUnknown", [](RYNSettings& s) { s.setFloat("foo", 1.0f); }, "foo"},
                      RefusalCase{"BoolUnknown", [](RYNSettings& s) { s.setBool("foo", true); }, "foo"},
                      RefusalCase{"StringUnknown", [](RYNSettings& s) { s.setString("foo", "x"); }, "foo"},
                      RefusalCase{"CaseSensitive", [](RYNSettings& s) { s.setFloat("Timestep", 1.0f); },
                                  "Timestep"},
                      RefusalCase{"ExternalOnlyKey", [](RYNSettings& s) { s.setInt("ext_only", 8); }, "ext_only"}),
    [](const auto& info) { return info.param.label; });

TEST(SettingsCopyTo, MergesBothLayersIntoOther) {
    RYNSettings source;
    source.setFloat("timestep", 5.0f);
    // Written as a default, so the source entry has "a" as both value and default text. That makes
    // it visible below that copyTo passes on the value alone.
    source.setInternal("src_only", "a", -1, true);
    source.setExternal("ext_shared", "from_source", -1, false);
    source.setExternal("ext_src", "b", -1, false);

    RYNSettings other;
    other.setInternal("dst_only", "c", -1, true);
    other.setExternal("ext_dst", "d", -1, false);
    // Puts ext_shared at position 1 here while it is at 0 in the source, so copying by position
    // instead of by key would hit ext_dst.
    other.setExternal("ext_shared", "from_other", -1, true);

    source.copyTo(other);

    const auto& in = other.internalEntries();
    // 39 table keys, plus dst_only, which was there before, plus src_only, appended by the copy.
    ASSERT_EQ(in.size(), 41u);
    EXPECT_EQ(in[18].key, "timestep");
    EXPECT_EQ(in[18].value, "5");
    // The value came from the source but the target keeps its own default, as after a write with
    // isDefault false.
    EXPECT_EQ(in[18].defaultValue, "10");
    EXPECT_EQ(in[39].key, "dst_only");
    EXPECT_EQ(in[39].value, "c");
    EXPECT_EQ(in[40].key, "src_only");
    EXPECT_EQ(in[40].value, "a");
    // A key new to the target arrives with an empty default text, although the source holds "a"
    // there.
    EXPECT_EQ(in[40].defaultValue, "");

    const auto& ex = other.externalEntries();
    // Two entries were present and one is new; ext_shared is updated in place and not duplicated.
    ASSERT_EQ(ex.size(), 3u);
    EXPECT_EQ(ex[0].key, "ext_dst");
    EXPECT_EQ(ex[1].key, "ext_shared");
    EXPECT_EQ(ex[1].value, "from_source");
    // On a key held by both, the source's value wins while the target's default text stays.
    EXPECT_EQ(ex[1].defaultValue, "from_other");
    EXPECT_EQ(ex[2].key, "ext_src");
    EXPECT_EQ(ex[2].defaultValue, "");

    // The source is left as it was.
    EXPECT_EQ(source.internalEntries().size(), 40u);
    EXPECT_EQ(source.externalEntries().size(), 2u);
    // The merge runs one way: keys that only the target has do not flow back.
    EXPECT_EQ(source.getInternalPos("dst_only"), -1);
}

}  // namespace
}  // namespace ryn
