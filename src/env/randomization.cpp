// Domain randomisation of a batch's episodes; see randomization.h.
#include "env/randomization.h"

#include "policies/splitmix64.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

namespace ryn {

namespace {

// Gives each episode its own scenario and game values, drawn from a generator word. The
// EpisodeRandomizer constructor checks and copies every scenario and rounds the range ends to the
// form the settings can hold, so that draw cannot fail later. A draw is plain data: draw makes it
// without touching an environment, possible tests whether this randomizer could have made it, and
// apply puts it into an environment. One index order, that of kRandomizedKeys, is shared by the
// field table, the ranges and the drawn values.
constexpr std::uint64_t kRandomizationSalt = 0x72616E646F6D3031ull;  // "random01"

using splitmix::unit;

/// The fields of kRandomizedKeys, in its order.
constexpr std::array<double GameValues::*, kRandomizedCount> kFields = {
    &GameValues::dv_init_red,         &GameValues::dv_init_blue,     &GameValues::dv_max_per_step_red,
    &GameValues::dv_max_per_step_blue, &GameValues::capture_distance, &GameValues::dist_init_offset_min,
    &GameValues::dist_init_offset_max,
};
// Positions in kFields, counted from 0. They must move with the table, because the constructor's
// check of the two offsets finds its ranges through them.
constexpr std::size_t kOffsetMin = 5;
constexpr std::size_t kOffsetMax = 6;

[[noreturn]] void refuse(std::string_view key, const std::string& what) {
    throw std::invalid_argument("Randomization: " + std::string(key) + " " + what);
}

}  // namespace

// The returned index is valid for the ranges, the drawn values and kFields alike. The list of
// choices grows during the search, so it is complete when no key matched.
std::size_t randomizedIndex(std::string_view key) {
    std::string choices;
    for (std::size_t k = 0; k < kRandomizedCount; ++k) {
        if (kRandomizedKeys[k] == key) {
            return k;
        }
        choices += (k == 0 ? "" : ", ") + std::string(kRandomizedKeys[k]);
    }
    throw std::invalid_argument("Randomization: no range for '" + std::string(key) + "'; the randomised values are " +
                                choices);
}

RandomizedValues randomizedOf(const GameValues& values) noexcept {
    RandomizedValues out{};
    for (std::size_t k = 0; k < kRandomizedCount; ++k) {
        out[k] = values.*kFields[k];
    }
    return out;
}

// Works on its own copy of `values`, so the caller's stays as it was and fields outside the table
// pass through unchanged.
GameValues withRandomized(GameValues values, const RandomizedValues& drawn) noexcept {
    for (std::size_t k = 0; k < kRandomizedCount; ++k) {
        values.*kFields[k] = drawn[k];
    }
    return values;
}

// Example: 0.123456789 becomes the text 0.123457 and then the float nearest to that.
double settingsValue(double x) noexcept {
    // The settings' text of a float is its general form with 6 significant digits (a stream's
    // default), which to_chars writes without allocating; from_chars reads it back correctly
    // rounded, as getFloat's strtof does.
    char text[32];
    // Six significant digits with sign and exponent fit easily in 32 characters. No terminator is
    // written, so end.ptr is what marks the end for from_chars.
    const std::to_chars_result end =
        std::to_chars(text, text + sizeof(text), static_cast<float>(x), std::chars_format::general, 6);
    float value = 0.0f;
    std::from_chars(text, end.ptr, value, std::chars_format::general);
    return static_cast<double>(value);
}

// Only the key is checked here; the range itself is checked when an EpisodeRandomizer is built.
// Setting a key again replaces its range.
void Randomization::set(std::string_view key, ValueRange range) {
    ranges[randomizedIndex(key)] = range;
}

// Even a single scenario counts, since it takes the place of the base settings.
bool Randomization::active() const noexcept {
    if (!scenarios.empty()) {
        return true;
    }
    for (const auto& r : ranges) {
        if (r) {
            return true;
        }
    }
    return false;
}

std::uint64_t randomizationStreamSeed(std::int32_t seed) noexcept {
    return splitmix::streamSeed(seed, kRandomizationSalt);
}

EpisodeRandomizer::EpisodeRandomizer(const RYNSettings& base, Dynamics base_dynamics,
                                     const Randomization& randomization) {
    // Validates before copying, and keeps its own copy, so later episodes do not depend on the
    // caller's settings object. The values are read from that copy.
    const auto add = [this](const RYNSettings& s, Dynamics dynamics) {
        s.validate();
        Choice& c = choices.emplace_back();
        c.settings = std::make_unique<RYNSettings>();
        s.copyTo(*c.settings);
        c.dynamics = dynamics;
        c.values = GameValues::read(*c.settings);
    };
    // The base is used only when no scenarios are given, so `choices` always has at least one
    // entry and draw can index it.
    if (randomization.scenarios.empty()) {
        add(base, base_dynamics);
    }
    for (std::size_t k = 0; k < randomization.scenarios.size(); ++k) {
        const ScenarioChoice& s = randomization.scenarios[k];
        if (s.settings == nullptr) {
            throw std::invalid_argument("Randomization: scenario " + std::to_string(k) + " has no settings");
        }
        add(*s.settings, s.dynamics);
    }

    for (std::size_t k = 0; k < kRandomizedCount; ++k) {
        const std::optional<ValueRange>& r = randomization.ranges[k];
        if (!r) {
            continue;
        }
        const std::string_view key = kRandomizedKeys[k];
        if (!std::isfinite(r->low) || !std::isfinite(r->high)) {
            refuse(key, "range must be finite");
        }
        if (!(r->low <= r->high)) {
            refuse(key, "range must have low <= high");
        }
        // Rounding comes before the remaining checks because it can change the verdict: 1e300 is a
        // finite double but not a finite float, and 1e-50 is positive but rounds to 0.
        const ValueRange as_held{settingsValue(r->low), settingsValue(r->high)};
        if (!std::isfinite(as_held.low) || !std::isfinite(as_held.high)) {
            refuse(key, "range must be finite as a 32-bit float");
        }
        if (!(as_held.low > 0.0)) {
            refuse(key, "range must be > 0");
        }
        held[k] = as_held;
    }
    // The settings require dist_init_offset_min < dist_init_offset_max for every draw.
    for (const Choice& c : choices) {
        // Compares the highest possible minimum with the lowest possible maximum. Ranges of 10 to
        // 40 and 30 to 60 are refused, since a draw could pair 40 with 30. A side without a range
        // takes the scenario's value, hence the check per scenario.
        const double min_high = held[kOffsetMin] ? held[kOffsetMin]->high : c.values.dist_init_offset_min;
        const double max_low = held[kOffsetMax] ? held[kOffsetMax]->low : c.values.dist_init_offset_max;
        if (!(min_high < max_low)) {
            throw std::invalid_argument(
                "Randomization: dist_init_offset_min must stay below dist_init_offset_max in every draw, but it may "
                "reach " + std::to_string(min_high) + " km against " + std::to_string(max_low) + " km");
        }
    }
}

// Takes one number for the scenario if there are several, then one per held range in key order,
// even where low equals high. Changing that order or count would change the episodes a given
// stream produces.
EpisodeDraw EpisodeRandomizer::draw(std::uint64_t& stream) const noexcept {
    EpisodeDraw d;
    if (choices.size() > 1) {
        const auto n = static_cast<double>(choices.size());
        // With 3 scenarios, a unit value of 0.7 gives 2.1 and so scenario 2.
        d.scenario = static_cast<std::size_t>(unit(stream) * n);  // < n: unit < 1 with 53 bits
    }
    d.values = randomizedOf(choices[d.scenario].values);
    for (std::size_t k = 0; k < kRandomizedCount; ++k) {
        if (const std::optional<ValueRange>& r = held[k]) {
            // Rounding to the settings' form is monotone, so the value stays within the held ends.
            d.values[k] = settingsValue(r->low + (r->high - r->low) * unit(stream));
        }
    }
    return d;
}

// The scenario is checked first because it is used as an index next. A value without a range must
// equal the scenario's exactly, which holds for real draws because they copy it. NaN fails either
// test.
bool EpisodeRandomizer::possible(const EpisodeDraw& drawn) const noexcept {
    if (drawn.scenario >= choices.size()) {
        return false;
    }
    const RandomizedValues own = randomizedOf(choices[drawn.scenario].values);
    for (std::size_t k = 0; k < kRandomizedCount; ++k) {
        const double v = drawn.values[k];
        const bool ok = held[k] ? (v >= held[k]->low && v <= held[k]->high) : v == own[k];
        if (!ok) {
            return false;
        }
    }
    return true;
}

void EpisodeRandomizer::apply(const EpisodeDraw& drawn, Veltrane& env) const {
    // at() throws std::out_of_range for an unknown scenario before the environment is changed. The
    // values are not compared with the ranges here; possible does that.
    const Choice& c = choices.at(drawn.scenario);
    env.setGame(*c.settings, withRandomized(c.values, drawn.values));
    env.setDynamics(c.dynamics);
}

}  // namespace ryn
