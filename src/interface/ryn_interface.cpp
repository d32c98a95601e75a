// Library facade: one settings object for the whole life, at most one environment.
#include "interface/ryn_interface.h"

#include <stdexcept>
#include <string>

namespace ryn {

// Splits calls into two routes: settings accessors go straight to the owned settings object, while
// episode calls pass through environment(), which throws until init() has succeeded. The
// environment keeps a pointer to that same settings object but plays with values copied when it
// was built. A setter called mid-run therefore reaches those copied values only through another
// init().
RYNInterface::RYNInterface() : settings(std::make_unique<RYNSettings>()) {}

RYNInterface::~RYNInterface() = default;

// Const, yet it returns a mutable reference, because a const unique_ptr does not make its target
// const; getters and stepping calls can thus share this one check. `op` must not be null, as it is
// appended to the message.
Veltrane& RYNInterface::environment(const char* op) const {
    if (!env) {
        throw std::logic_error(std::string("RYNInterface: init() must be called before ") + op +
                               "()");
    }
    return *env;
}

void RYNInterface::init() {
    // Build first, replace second: a construction that throws leaves the running
    // environment (time, records, random sequence) as it was.
    auto fresh = std::make_unique<Veltrane>(*settings);
    // The snapshot is allocated and filled before either member changes, so a throw here also
    // leaves env and built_from as a matching pair.
    auto snapshot = std::make_unique<RYNSettings>();
    settings->copyTo(*snapshot);
    // Destroys the previous environment, so pointers taken earlier from currentEnvironment()
    // dangle from here on.
    env = std::move(fresh);
    built_from = std::move(snapshot);
}

void RYNInterface::reset() {
    environment("reset").reset();
}

void RYNInterface::act(const std::vector<Vec3>& actions) {
    environment("act").act(actions);
}

void RYNInterface::getObservations(std::vector<Eigen::VectorXd>& obs) const {
    environment("getObservations").getObservations(obs);
}

// Call after act(): the fuel term comes from the burn that step applied, not from `actions`.
void RYNInterface::getRewards(const std::vector<Vec3>& actions, std::vector<double>& rewards) const {
    environment("getRewards").getRewards(actions, rewards);
}

bool RYNInterface::getTerminal() const {
    return environment("getTerminal").isTerminal();
}

bool RYNInterface::getTruncated() const {
    return environment("getTruncated").isTruncated();
}

double RYNInterface::getCurrentTime() const {
    return environment("getCurrentTime").getCurrentTime();
}

bool RYNInterface::isCaptured() const {
    return environment("isCaptured").isCaptured();
}

SatStateMap RYNInterface::getSatStates() const {
    return environment("getSatStates").getSatStates();
}

void RYNInterface::resetWithStates(const SatStateMap& states) {
    environment("resetWithStates").resetWithStates(states);
}

int RYNInterface::getInt(const std::string& key, bool strict) const {
    return settings->getInt(key, strict);
}

float RYNInterface::getFloat(const std::string& key, bool strict) const {
    return settings->getFloat(key, strict);
}

bool RYNInterface::getBool(const std::string& key, bool strict) const {
    return settings->getBool(key, strict);
}

const std::string& RYNInterface::getString(const std::string& key, bool strict) const {
    return settings->getString(key, strict);
}

// Writes to the live settings and leaves built_from alone, so the two can differ until the next
// successful init().
void RYNInterface::setInt(const std::string& key, int value) {
    settings->setInt(key, value);
}

void RYNInterface::setFloat(const std::string& key, float value) {
    settings->setFloat(key, value);
}

void RYNInterface::setBool(const std::string& key, bool value) {
    settings->setBool(key, value);
}

void RYNInterface::setString(const std::string& key, const std::string& value) {
    settings->setString(key, value);
}

}  // namespace ryn
