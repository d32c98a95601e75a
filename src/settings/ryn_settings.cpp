/*
 * Keeps the game's settings as text in two ordered layers, internal and external, and converts
 * that text to a number or flag each time it is read. Construction fills the internal layer from
 * the default table and records in a typed map which keys are ints and which are floats. Reads
 * search the internal layer first, so an external entry counts only when the key is absent there.
 * Typed setters turn their value into text and pick the layer, and setInternal and setExternal,
 * which they go through, advance the revision counter before storing.
 */
#include "settings/ryn_settings.h"

#include <array>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <variant>

#include "interface/logger.h"

namespace ryn {

namespace {

/// One row of the default table: key, typed default (int or 32-bit float), unit and what
/// reads the key. The single source for the registry, validation and the listing of keys.
struct DefaultRow {
    std::string_view key;
    // The alternative held here decides which typed map the key enters and the type table()
    // reports, so the literal matters: 0.0f registers a float, while a plain 0 would register an
    // int.
    std::variant<int, float> value;
    // Unit and role serve only the listing built by table(); storing and looking up values ignores
    // them.
    std::string_view unit;
    std::string_view role;
};

// Known keys in registration order; the index is the key's position in the internal layer.
// Units: distances km, velocities km/s, times s, angles rad; reward weights are dimensionless.
constexpr std::array<DefaultRow, 39> kDefaultTable{{
    {"random_seed", 42, "",
     "seed of the environment's MT19937 engine (episode placement)"},
    {"year", 2027, "",
     "not read by any computation (the Sun is evaluated from 1970-01-01 00:00:00 UTC)"},
    {"month", 9, "",
     "not read by any computation"},
    {"day", 1, "",
     "not read by any computation"},
    {"hour", 16, "",
     "not read by any computation"},
    {"minute", 0, "",
     "not read by any computation"},
    {"second", 0.0f, "s",
     "not read by any computation"},
    {"sma_base", 42164.0f, "km",
     "base orbit semi-major axis; re-read at every reset"},
    {"ecc_base", 0.0f, "",
     "base orbit eccentricity, [0, 1); re-read at every reset"},
    {"incl_base", 0.0f, "rad",
     "base orbit inclination, [0, pi]; re-read at every reset"},
    {"RA_base", 0.0f, "rad",
     "base orbit right ascension of the ascending node; re-read at every reset"},
    {"w_base", 0.0f, "rad",
     "base orbit argument of periapsis; re-read at every reset"},
    {"TA_base", 0.0f, "rad",
     "validated only (the true anomaly is drawn at every reset)"},
    {"dv_init_red", 0.2f, "km/s",
     "red's delta-v budget at each reset"},
    {"dv_init_blue", 0.2f, "km/s",
     "blue's delta-v budget at each reset"},
    {"dv_max_per_step_red", 0.01f, "km/s",
     "red's per-step delta-v cap; also caps the fuel reward term"},
    {"dv_max_per_step_blue", 0.01f, "km/s",
     "blue's per-step delta-v cap"},
    {"capture_distance", 5.0f, "km",
     "capture when red is strictly closer; also shifts the starting separation and scales the distance reward"},
    {"timestep", 10.0f, "s",
     "time step of one act"},
    {"terminal_time", 3600.0f, "s",
     "episode time limit (truncation)"},
    {"sma_perturb_max", 10.0f, "km",
     "semi-major-axis offsets drawn in [-max, max] at reset"},
    {"dist_init_offset_min", 1.0f, "km",
     "starting separation is capture_distance + [min, max]"},
    {"dist_init_offset_max", 20.0f, "km",
     "starting separation is capture_distance + [min, max]"},
    {"reward_time_weight", -0.01f, "",
     "red's reward per step (<= 0)"},
    {"reward_formation_weight", 0.04f, "",
     "validated only; enters no reward"},
    {"reward_fuel_weight", -0.05f, "1/(km/s)",
     "red's reward per km/s fired (<= 0)"},
    {"reward_capture_weight", 10.0f, "",
     "red's reward in a step that ends closer than capture_distance"},
    {"reward_timeout_weight", -2.0f, "",
     "validated only; enters no reward"},
    {"reward_fuelout_weight", -1.0f, "",
     "validated only; enters no reward"},
    {"reward_phase_dist_weight", 1.0f, "",
     "weight of red's distance term -(d - capture_distance) / capture_distance"},
    {"reward_far_sma_penalty_scale", 10.0f, "",
     "phasing reward only (not part of the step reward)"},
    {"reward_far_drift_scale", 5.0f, "",
     "phasing reward only (not part of the step reward)"},
    {"reward_far_drift_max", 2.0f, "",
     "phasing reward only (not part of the step reward)"},
    {"reward_far_angle_weight", 0.5f, "",
     "phasing reward only (not part of the step reward)"},
    {"reward_near_energy_scale", 10.0f, "",
     "phasing reward only (not part of the step reward)"},
    {"reward_near_energy_weight", 0.05f, "",
     "phasing reward only (not part of the step reward)"},
    {"reward_dist_capture_bonus", 0.1f, "",
     "phasing reward only (not part of the step reward)"},
    {"reward_dist_min", -1.0f, "",
     "phasing reward only (not part of the step reward)"},
    {"reward_alpha_scale", 1.0f, "",
     "phasing reward only (not part of the step reward)"},
}};

/// Value text of a typed value: a default-state output string stream (decimal ints,
/// general notation with 6 significant digits for floats).
template <typename T>
std::string toText(const T& value) {
    std::ostringstream os;
    // Floats keep six significant digits, so 42164.37f is stored as "42164.4" and reads back as
    // 42164.4. Large values switch to exponent form: 1000000.0f becomes "1e+06".
    os << value;
    return os.str();
}

/// First position of `key` in `layer`, or -1. Lengths are compared before bytes.
int findKey(const std::vector<SettingEntry>& layer, const std::string& key) {
    for (std::size_t i = 0; i < layer.size(); ++i) {
        const std::string& k = layer[i].key;
        if (k.size() == key.size() && k.compare(key) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

/// Shared by both layers: update the entry at the hint or found by search, else append.
int writeLayer(std::vector<SettingEntry>& layer, const std::string& key, const std::string& value,
               int posHint, bool isDefault) {
    int pos = -1;
    // The hint is only a shortcut: it is used when it lies inside the layer and the entry there
    // has this key. A stale or negative hint falls back to the search, so it cannot overwrite
    // another key's entry.
    if (posHint >= 0 && static_cast<std::size_t>(posHint) < layer.size() &&
        layer[static_cast<std::size_t>(posHint)].key.size() == key.size() &&
        layer[static_cast<std::size_t>(posHint)].key == key) {
        pos = posHint;
    } else {
        pos = findKey(layer, key);
    }
    if (pos >= 0) {
        SettingEntry& entry = layer[static_cast<std::size_t>(pos)];
        entry.value = value;
        // An ordinary write leaves the recorded default alone, so an entry can hold a current
        // value that differs from its default.
        if (isDefault) {
            entry.defaultValue = value;
        }
        return pos;
    }
    // An entry first created by an ordinary write has an empty default. Appending leaves the
    // positions of existing entries unchanged, so indices returned earlier still match.
    layer.push_back(SettingEntry{key, value, isDefault ? value : std::string{}});
    return static_cast<int>(layer.size()) - 1;
}

/// A key absent from both layers: fatal for a strict read, an exception otherwise.
[[noreturn]] void missingKey(const std::string& key, bool strict) {
    if (strict) {
        // std::endl flushes the message before the process ends. Neither branch returns, which is
        // why getBool and getString can finish with this call and no return value.
        Logger::warning << "No value found for key: " << key << ". "
                        << "Make sure all the settings files are loaded." << std::endl;
        std::exit(-1);
    }
    throw std::out_of_range("RYNSettings: unknown key '" + key + "'");
}

}  // namespace

RYNSettings::RYNSettings() {
    // The typed maps are filled from the same rows as the internal layer, so every int or float
    // key of the table is found in both.
    for (const DefaultRow& row : kDefaultTable) {
        const std::string key{row.key};
        if (const int* i = std::get_if<int>(&row.value)) {
            intDefaults.emplace(key, *i);
        } else {
            floatDefaults.emplace(key, std::get<float>(row.value));
        }
    }
    internalSettings.reserve(kDefaultTable.size());
    for (const DefaultRow& row : kDefaultTable) {
        const std::string text = std::visit([](auto v) { return toText(v); }, row.value);
        // Passing true records the text as both value and default. Rows are appended in table
        // order, which makes a key's row number its position as long as the table's keys are
        // distinct.
        setInternal(std::string{row.key}, text, -1, true);
    }
}

RYNSettings::~RYNSettings() = default;

const std::vector<SettingInfo>& RYNSettings::table() {
    // Built once, on the first call, and kept until the program ends, so callers may hold the
    // reference. The rows show the built-in defaults, not the values currently set in an instance.
    static const std::vector<SettingInfo> rows = [] {
        std::vector<SettingInfo> out;
        out.reserve(kDefaultTable.size());
        for (const DefaultRow& row : kDefaultTable) {
            const bool is_int = std::holds_alternative<int>(row.value);
            out.push_back(SettingInfo{std::string{row.key}, is_int ? "int" : "float",
                                      std::visit([](auto v) { return toText(v); }, row.value),
                                      std::string{row.unit}, std::string{row.role}});
        }
        return out;
    }();
    return rows;
}

int RYNSettings::getInternalPos(const std::string& key) const { return findKey(internalSettings, key); }

int RYNSettings::getExternalPos(const std::string& key) const { return findKey(externalSettings, key); }

int RYNSettings::getInt(const std::string& key, bool strict) const {
    const std::string& text = getString(key, strict);
    // strtol: base 10, leading blanks skipped, trailing text ignored; the long is narrowed.
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

float RYNSettings::getFloat(const std::string& key, bool strict) const {
    const std::string& text = getString(key, strict);
    // Exponent form is accepted, so "1e+06" reads as 1000000. Text that does not start with a
    // number gives 0 without an error.
    return std::strtof(text.c_str(), nullptr);
}

bool RYNSettings::getBool(const std::string& key, bool strict) const {
    if (const int pos = getInternalPos(key); pos >= 0) {
        const std::string& text = internalSettings[static_cast<std::size_t>(pos)].value;
        // The match is on exact text, so "TRUE", "2" or an empty value reads as false.
        return text == "1" || text == "true" || text == "True";
    }
    if (const int pos = getExternalPos(key); pos >= 0) {
        const std::string& text = externalSettings[static_cast<std::size_t>(pos)].value;
        // "True" is accepted in the internal layer but not here.
        return text == "1" || text == "true";
    }
    missingKey(key, strict);
}

const std::string& RYNSettings::getString(const std::string& key, bool strict) const {
    // The result refers to the stored entry itself. A later write to the key changes the text seen
    // through it, and an append to the same layer may move the entries and invalidate it, so copy
    // the string if it must outlive a write.
    if (const int pos = getInternalPos(key); pos >= 0) {
        return internalSettings[static_cast<std::size_t>(pos)].value;
    }
    if (const int pos = getExternalPos(key); pos >= 0) {
        return externalSettings[static_cast<std::size_t>(pos)].value;
    }
    missingKey(key, strict);
}

int RYNSettings::setInternal(const std::string& key, const std::string& value, int posHint, bool isDefault) {
    // Counts writes, not changes: storing the same text again still advances the revision. The 39
    // default rows therefore advance it 39 times during construction.
    ++revision_;
    return writeLayer(internalSettings, key, value, posHint, isDefault);
}

int RYNSettings::setExternal(const std::string& key, const std::string& value, int posHint, bool isDefault) {
    ++revision_;
    return writeLayer(externalSettings, key, value, posHint, isDefault);
}

void RYNSettings::copyTo(RYNSettings& other) const {
    // This merges rather than replaces: keys that exist only in the target stay. The hint is -1
    // because the same key may sit at another position there. Passing false leaves the target's
    // recorded defaults as they were, and each copied entry advances the target's revision.
    for (const SettingEntry& e : internalSettings) {
        other.setInternal(e.key, e.value, -1, false);
    }
    for (const SettingEntry& e : externalSettings) {
        other.setExternal(e.key, e.value, -1, false);
    }
}

namespace {

/// Typed setter route: existing internal entry, else the external layer when the typed map
/// registers the key, else refusal.
template <typename Map>
void routeTypedWrite(RYNSettings& s, const Map& typedDefaults, const std::string& key, const std::string& text) {
    // The internal layer is tried first because reads look there first; an external write for such
    // a key would stay hidden. The typed map is not consulted on this path, so setInt on
    // "timestep" with 20 stores "20", which getFloat reads as 20.
    if (const int pos = s.getInternalPos(key); pos >= 0) {
        s.setInternal(key, text, pos, false);
        return;
    }
    // Reached only when the key has no internal entry. Being registered under the setter's own
    // type is then enough to create or update the external entry.
    if (typedDefaults.find(key) != typedDefaults.end()) {
        s.setExternal(key, text, -1, false);
        return;
    }
    throw std::runtime_error("The key " + key +
                             " you are trying to set does not exist or has incorrect value type.\n");
}

}  // namespace

void RYNSettings::setInt(const std::string& key, int value) {
    routeTypedWrite(*this, intDefaults, key, toText(value));
}

void RYNSettings::setFloat(const std::string& key, float value) {
    routeTypedWrite(*this, floatDefaults, key, toText(value));
}

void RYNSettings::setBool(const std::string& key, bool value) {
    // Written as "1" or "0", which getBool recognises in both layers and getInt reads as 1 or 0.
    routeTypedWrite(*this, boolDefaults, key, std::string{value ? "1" : "0"});
}

void RYNSettings::setString(const std::string& key, const std::string& value) {
    // The text is stored as given, without a check that it parses; a numeric key set to "abc"
    // reads as 0 afterwards.
    routeTypedWrite(*this, stringDefaults, key, value);
}

}  // namespace ryn
