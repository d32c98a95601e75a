// Typed key/value configuration registry with two layers (internal, external).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ryn {

/// One entry of a settings layer; every value is held as text.
struct SettingEntry {
    std::string key;
    std::string value;
    std::string defaultValue;  // text of the last write made with isDefault set; empty otherwise
};

/// A registered key as the default table describes it.
struct SettingInfo {
    std::string key;
    std::string type;           // "int" or "float"
    std::string default_text;   // the default as stored
    std::string unit;           // empty when dimensionless
    std::string role;           // what reads the key
};

class RYNSettings {
public:
    /// The registered keys in registration order.
    static const std::vector<SettingInfo>& table();

    /// Registers the 39 known keys with their defaults in the internal layer.
    RYNSettings();
    virtual ~RYNSettings();

    RYNSettings(const RYNSettings&) = delete;
    RYNSettings& operator=(const RYNSettings&) = delete;
    RYNSettings(RYNSettings&&) = delete;
    RYNSettings& operator=(RYNSettings&&) = delete;

    // Typed reads: internal layer first, then external. A missing key ends the
    // process (strict) or throws std::out_of_range (lenient).
    int getInt(const std::string& key, bool strict) const;
    float getFloat(const std::string& key, bool strict) const;
    bool getBool(const std::string& key, bool strict) const;
    const std::string& getString(const std::string& key, bool strict) const;

    /// Position of the key in the layer, or -1.
    int getInternalPos(const std::string& key) const;
    int getExternalPos(const std::string& key) const;

    // Layer writes; return the position written.
    int setInternal(const std::string& key, const std::string& value, int posHint, bool isDefault);
    int setExternal(const std::string& key, const std::string& value, int posHint, bool isDefault);
    /// Merges both layers into `other` (entry by entry, isDefault false).
    void copyTo(RYNSettings& other) const;

    // Typed setters: internal entry if present, else the setter's typed map routes to the
    // external layer, else std::runtime_error.
    void setInt(const std::string& key, int value);
    void setFloat(const std::string& key, float value);
    void setBool(const std::string& key, bool value);
    void setString(const std::string& key, const std::string& value);

    /// Checks the configured values; throws std::invalid_argument on the first broken rule.
    void validate() const;

    /// Counts layer writes: equal revisions mean equal contents (used to skip re-validation).
    std::uint64_t revision() const noexcept { return revision_; }

    /// Read-only views of the layers (for inspection and tests).
    const std::vector<SettingEntry>& internalEntries() const noexcept { return internalSettings; }
    const std::vector<SettingEntry>& externalEntries() const noexcept { return externalSettings; }

private:
    std::map<std::string, int> intDefaults;
    std::map<std::string, bool> boolDefaults;
    std::map<std::string, float> floatDefaults;
    std::map<std::string, std::string> stringDefaults;
    std::vector<SettingEntry> internalSettings;
    std::vector<SettingEntry> externalSettings;
    std::uint64_t revision_ = 0;
};

}  // namespace ryn
