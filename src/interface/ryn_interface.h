// Library facade: owns one settings object and at most one environment.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "env/veltrane.h"
#include "settings/ryn_settings.h"

namespace ryn {

class RYNInterface {
public:
    RYNInterface();
    ~RYNInterface();
    RYNInterface(const RYNInterface&) = delete;
    RYNInterface& operator=(const RYNInterface&) = delete;
    RYNInterface(RYNInterface&&) = delete;
    RYNInterface& operator=(RYNInterface&&) = delete;

    /// Builds a new environment from the settings; replaces the current one only on success.
    void init();

    // Episode operations; before the first successful init() they throw std::logic_error.
    void reset();
    void act(const std::vector<Vec3>& actions);
    void getObservations(std::vector<Eigen::VectorXd>& obs) const;
    void getRewards(const std::vector<Vec3>& actions, std::vector<double>& rewards) const;
    bool getTerminal() const;
    bool getTruncated() const;
    double getCurrentTime() const;
    bool isCaptured() const;
    SatStateMap getSatStates() const;
    void resetWithStates(const SatStateMap& states);

    // Settings accessors (always available).
    int getInt(const std::string& key, bool strict) const;
    float getFloat(const std::string& key, bool strict) const;
    bool getBool(const std::string& key, bool strict) const;
    const std::string& getString(const std::string& key, bool strict) const;
    void setInt(const std::string& key, int value);
    void setFloat(const std::string& key, float value);
    void setBool(const std::string& key, bool value);
    void setString(const std::string& key, const std::string& value);

    bool hasEnvironment() const noexcept { return env != nullptr; }
    /// The environment (null before the first successful init), for saving and restoring it.
    Veltrane* currentEnvironment() noexcept { return env.get(); }
    const Veltrane* currentEnvironment() const noexcept { return env.get(); }
    /// A copy of the settings as they were at the last successful init (null before): what the
    /// environment copied its values from, which later writes do not change.
    const RYNSettings* builtFrom() const noexcept { return built_from.get(); }
    RYNSettings& getSettings() noexcept { return *settings; }

protected:
    /// The environment, or std::logic_error "RYNInterface: init() must be called before <op>()".
    Veltrane& environment(const char* op) const;

    std::unique_ptr<Veltrane> env;
    std::unique_ptr<RYNSettings> settings;
    std::unique_ptr<RYNSettings> built_from;
};

}  // namespace ryn
