// Domain randomisation of a batch's episodes: at every reset of an environment (the batch's
// explicit resets and both autoreset modes) the environment draws the values of its next
// episode: a scenario (a whole settings object, with its force model) chosen uniformly from a
// list, then each randomised value uniformly from its range [low, high]. A value without a
// range keeps the chosen scenario's value.
//
// A drawn value is a settings value: the 32-bit float that RYNSettings holds after
// setFloat(key, x) (6 significant digits, the settings' text form), widened to double as
// an environment widens it. So an episode of a randomised environment is exactly the episode of
// an environment built from the chosen scenario's settings with the drawn values written in,
// and a reported value can be played again through the settings. The ends of a range are
// likewise taken as the settings would hold them.
//
// Draw stream: each environment has its own SplitMix64 word, seeded from its random seed and a
// salt of its own, so it shares nothing with the episode engine, the scripted policies' or the
// sensing streams. A draw takes one output for the scenario (only when the list holds more than
// one) and then one per set range, in the order of kRandomizedKeys, whatever the values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "env/veltrane.h"
#include "settings/ryn_settings.h"

namespace ryn {

/// The values a range may randomise, in draw order.
inline constexpr std::size_t kRandomizedCount = 7;
inline constexpr std::array<std::string_view, kRandomizedCount> kRandomizedKeys = {
    "dv_init_red",           // km/s
    "dv_init_blue",          // km/s
    "dv_max_per_step_red",   // km/s
    "dv_max_per_step_blue",  // km/s
    "capture_distance",      // km
    "dist_init_offset_min",  // km beyond the capture distance
    "dist_init_offset_max",  // km beyond the capture distance
};

/// The randomised values of one episode, by kRandomizedKeys.
using RandomizedValues = std::array<double, kRandomizedCount>;

/// Index of a key of kRandomizedKeys; std::invalid_argument naming the key and the choices.
std::size_t randomizedIndex(std::string_view key);
/// `values`' entries of kRandomizedKeys.
RandomizedValues randomizedOf(const GameValues& values) noexcept;
/// `values` with its entries of kRandomizedKeys replaced by `drawn`.
GameValues withRandomized(GameValues values, const RandomizedValues& drawn) noexcept;

/// The value that a settings object holds after setFloat(key, x), widened to double.
double settingsValue(double x) noexcept;

/// A closed interval [low, high] of one value (its unit is the value's own).
struct ValueRange {
    double low = 0.0;
    double high = 0.0;
    bool operator==(const ValueRange&) const = default;
};

/// One choice of the scenario list: settings and the force model their episodes coast under.
struct ScenarioChoice {
    std::shared_ptr<const RYNSettings> settings;
    Dynamics dynamics = Dynamics::TwoBody;
};

struct Randomization {
    /// By kRandomizedKeys; nullopt keeps the scenario's value.
    std::array<std::optional<ValueRange>, kRandomizedCount> ranges{};
    /// Chosen uniformly per episode; empty: the batch's own settings and force model.
    std::vector<ScenarioChoice> scenarios;

    /// Sets the range of `key` (std::invalid_argument for a key not in kRandomizedKeys).
    void set(std::string_view key, ValueRange range);
    /// Whether anything is drawn: a range is set or the list holds a scenario.
    bool active() const noexcept;
};

/// The SplitMix64 word that starts the draw stream of the environment seeded with `seed`.
std::uint64_t randomizationStreamSeed(std::int32_t seed) noexcept;

/// An episode's draw: the scenario's index and the randomised values.
struct EpisodeDraw {
    std::size_t scenario = 0;
    RandomizedValues values{};
};

/// A Randomization made ready for drawing: checked, the scenarios' settings copied (the caller's
/// may change or go away) and their values read once, so that a draw reads no settings and does
/// not allocate.
class EpisodeRandomizer {
public:
    /// `base` and `base_dynamics` stand for the scenario list when it is empty. Validates every
    /// scenario's settings (RYNSettings::validate), then the ranges, std::invalid_argument naming
    /// the key: low <= high, both finite, both > 0 (as the settings would hold them; every value
    /// here must be positive), and for every scenario the largest dist_init_offset_min the draw
    /// can give below the smallest dist_init_offset_max it can give (the settings' own check
    /// for every draw). A null scenario settings pointer is refused too.
    EpisodeRandomizer(const RYNSettings& base, Dynamics base_dynamics, const Randomization& randomization);

    EpisodeRandomizer(const EpisodeRandomizer&) = delete;
    EpisodeRandomizer& operator=(const EpisodeRandomizer&) = delete;

    std::size_t scenarioCount() const noexcept { return choices.size(); }
    const RYNSettings& settings(std::size_t scenario) const { return *choices.at(scenario).settings; }
    Dynamics dynamics(std::size_t scenario) const { return choices.at(scenario).dynamics; }
    const GameValues& scenarioValues(std::size_t scenario) const { return choices.at(scenario).values; }
    /// The range of each value as the settings hold its ends (nullopt: not randomised).
    const std::array<std::optional<ValueRange>, kRandomizedCount>& ranges() const noexcept { return held; }

    /// The next episode's draw from `stream` (see the header's note on the stream).
    EpisodeDraw draw(std::uint64_t& stream) const noexcept;
    /// Whether `drawn` could come from draws of scenario `scenario`: every value within its range
    /// (those without one equal to the scenario's).
    bool possible(const EpisodeDraw& drawn) const noexcept;
    /// Makes `env` play `drawn` from its next reset on (Veltrane::setGame and setDynamics).
    void apply(const EpisodeDraw& drawn, Veltrane& env) const;

private:
    struct Choice {
        std::unique_ptr<RYNSettings> settings;
        Dynamics dynamics = Dynamics::TwoBody;
        GameValues values;
    };
    std::vector<Choice> choices;
    std::array<std::optional<ValueRange>, kRandomizedCount> held{};
};

}  // namespace ryn
