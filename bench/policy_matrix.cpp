// Capture-rate matrix of the scripted policies: every pursuer against every evader, E episodes
// each, with the environment stepped directly (one Veltrane per episode, random_seed = seed + k).
//
//   policy_matrix [--episodes E] [--seed S] [--pursuers a,b] [--evaders c,d] [--balanced] [--cost]
//                 [--param KNOB=VALUE ...] [KEY=VALUE ...]
//
// KEY=VALUE overrides a setting of the core (int or float as the key is registered); --param sets
// a knob of the scripted policies (PolicyParams, by the names scripted_actions takes). Prints the
// capture rate of each pair, red's mean delta-v spent and the two guarantees:
//   pursuer_guarantee = max over pursuers of (min over evaders of capture rate)
//   evader_guarantee  = min over evaders of (max over pursuers of capture rate)
// --cost also times one call of each policy on views taken from default episodes.
//
// Seeds 0..99999 are kept for held-out measurements; tune on seeds >= 1000000.
//
// --balanced applies the balanced game (arguments apply in order, so a later KEY=VALUE wins):
// red 2 % richer than blue, dv_init_red = 0.204 km/s against dv_init_blue = 0.2 km/s, everything
// else default. Against an
// evader that spends its whole budget running, the pursuit is a fuel race: with equal budgets no
// built-in pursuer captures flee or cw, with red 5 % richer intercept captures them always. At
// 0.204 km/s it was chosen on seeds 1000000..1000399 (guarantees 0.522 / 0.522 among the first
// four pursuers and six evaders). With zem and sidestep, measured once on seeds 0..999, 1000
// episodes per pair (capture rate; rows red, columns blue):
//
//               passive  random   flee  orbit_raise    cw  evade  sidestep
//   hill          1.000   1.000  0.000        0.297 0.000  0.000     0.000
//   intercept     1.000   1.000  0.563        0.523 0.529  1.000     0.088
//   zem           1.000   1.000  0.479        0.675 0.474  1.000     0.908
//   passive       0.000   0.023  0.000        0.221 0.000  0.000     0.000
//   random        0.007   0.013  0.000        0.198 0.000  0.000     0.000
//   pursuer_guarantee 0.474 (zem vs cw), evader_guarantee 0.529 (cw)
//
// Sidestep holds intercept to 0.088 at every red budget from 0.200 to 0.240 km/s (hill catches it
// always at 0.240); zem catches it 0.908 at 0.204 and always from 0.210. Against flee zem trails
// intercept (0.479 against 0.563): it answers each of blue's burns a step late.
//
// The default game on the same seeds (rows as above):
//   hill       1.000 1.000 0.000 0.294 0.000 0.000 0.000
//   intercept  1.000 1.000 0.000 0.457 0.092 0.992 0.088
//   zem        0.999 1.000 0.000 0.489 0.014 0.990 0.828
// (both guarantees 0: flee is never captured).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "env/match.h"
#include "env/veltrane.h"
#include "policies/policies.h"
#include "settings/ryn_settings.h"

using namespace ryn;

namespace {

std::vector<std::string> splitNames(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string::npos ? text.size() : comma;
        if (end > start) out.push_back(text.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

void applySetting(RYNSettings& settings, const std::string& key, const std::string& value) {
    for (const SettingInfo& info : RYNSettings::table()) {
        if (info.key == key) {
            if (info.type == "int") {
                settings.setInt(key, std::stoi(value));
            } else {
                settings.setFloat(key, std::stof(value));
            }
            return;
        }
    }
    throw std::invalid_argument("unknown setting " + key);
}

/// One knob of the scripted policies by name (the names scripted_actions takes from Python).
void applyKnob(PolicyParams& params, const std::string& name, double value) {
    static const std::pair<const char*, double PolicyParams::*> kKnobs[] = {
        {"hill_gain", &PolicyParams::hill_gain},
        {"hill_deadband", &PolicyParams::hill_deadband},
        {"hill_closing_speed", &PolicyParams::hill_closing_speed},
        {"hill_t_min", &PolicyParams::hill_t_min},
        {"hill_t_max", &PolicyParams::hill_t_max},
        {"hill_t_floor", &PolicyParams::hill_t_floor},
        {"intercept_reserve", &PolicyParams::intercept_reserve},
        {"intercept_aim_fraction", &PolicyParams::intercept_aim_fraction},
        {"intercept_commit", &PolicyParams::intercept_commit},
        {"intercept_deadband", &PolicyParams::intercept_deadband},
        {"max_transfer_phase", &PolicyParams::max_transfer_phase},
        {"evade_radius", &PolicyParams::evade_radius},
        {"zem_reserve", &PolicyParams::zem_reserve},
        {"zem_aim_fraction", &PolicyParams::zem_aim_fraction},
        {"zem_hold", &PolicyParams::zem_hold},
    };
    for (const auto& [key, member] : kKnobs) {
        if (name == key) {
            params.*member = value;
            return;
        }
    }
    throw std::invalid_argument("unknown policy parameter " + name);
}

struct PairResult {
    int captures = 0;
    int fuel_outs = 0;
    double red_spent = 0.0;  // km/s, summed over episodes
};

PairResult playPair(RYNSettings& settings, PolicyKind red, PolicyKind blue, int seed, int episodes,
                    const PolicyParams& params) {
    PairResult result;
    std::vector<Vec3> actions(2, Vec3::Zero());
    for (int k = 0; k < episodes; ++k) {
        const int episode_seed = seed + k;
        settings.setInt("random_seed", episode_seed);
        Veltrane env(settings);
        std::uint64_t blue_rng = policyStreamSeed(episode_seed, PolicySide::Evader);
        std::uint64_t red_rng = policyStreamSeed(episode_seed, PolicySide::Pursuer);
        while (!env.isTerminal() && !env.isTruncated()) {
            actions[0] = scriptedAction(blue, policyViewOf(env, 0), blue_rng, params);
            actions[1] = scriptedAction(red, policyViewOf(env, 1), red_rng, params);
            env.act(actions);
        }
        result.captures += env.isCaptured() ? 1 : 0;
        result.fuel_outs += (!env.isCaptured() && !env.satStates()[1].is_alive) ? 1 : 0;
        result.red_spent += env.dvInit(1) - env.satStates()[1].dv_remain;
    }
    return result;
}

/// Mean wall time of one scriptedAction call (ns) over views from a few default episodes.
void timePolicies(const std::vector<PolicyInfo>& policies) {
    RYNSettings settings;
    std::vector<PolicyView> views;
    for (int k = 0; k < 8; ++k) {
        settings.setInt("random_seed", 1000000 + k);
        Veltrane env(settings);
        std::vector<Vec3> actions{Vec3(0.0, 0.002, 0.0), Vec3(0.0, 0.0, 0.0)};
        for (int step = 0; step < 64 && !env.isTerminal(); ++step) {
            views.push_back(policyViewOf(env, 0));
            views.push_back(policyViewOf(env, 1));
            env.act(actions);
        }
    }
    std::printf("\nper-call cost (mean over %zu views x 200 passes):\n", views.size());
    for (const PolicyInfo& info : policies) {
        std::uint64_t rng = 12345;
        double sink = 0.0;
        const auto start = std::chrono::steady_clock::now();
        constexpr int kPasses = 200;
        for (int pass = 0; pass < kPasses; ++pass) {
            for (const PolicyView& v : views) {
                sink += scriptedAction(info.kind, v, rng).x();
            }
        }
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                          (static_cast<double>(kPasses) * static_cast<double>(views.size()));
        std::printf("  %-12s %8.1f ns   (checksum %.3g)\n", std::string(info.name).c_str(), ns, sink);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int episodes = 100;
    int seed = 1000000;
    bool cost = false;
    std::vector<std::string> pursuer_names{"hill", "intercept", "zem", "passive", "random"};
    std::vector<std::string> evader_names{"passive", "random", "flee", "orbit_raise", "cw", "evade", "sidestep"};
    RYNSettings settings;
    PolicyParams params;
    std::string overrides;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            auto next = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--episodes") {
                episodes = std::stoi(next());
            } else if (arg == "--seed") {
                seed = std::stoi(next());
            } else if (arg == "--pursuers") {
                pursuer_names = splitNames(next());
            } else if (arg == "--evaders") {
                evader_names = splitNames(next());
            } else if (arg == "--balanced") {
                settings.setFloat("dv_init_red", 0.204f);
                overrides += " dv_init_red=0.204";
            } else if (arg == "--cost") {
                cost = true;
            } else if (arg == "--param") {
                const std::string knob = next();
                const std::size_t eq = knob.find('=');
                if (eq == std::string::npos) throw std::invalid_argument("--param takes NAME=VALUE");
                applyKnob(params, knob.substr(0, eq), std::stod(knob.substr(eq + 1)));
                overrides += " " + knob;
            } else if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
                applySetting(settings, arg.substr(0, eq), arg.substr(eq + 1));
                overrides += " " + arg;
            } else {
                throw std::invalid_argument("unknown argument " + arg);
            }
        }
        settings.validate();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "policy_matrix: %s\n", e.what());
        return 2;
    }

    std::vector<PolicyKind> pursuers, evaders;
    try {
        for (const auto& name : pursuer_names) pursuers.push_back(policyByName(name, PolicySide::Pursuer));
        for (const auto& name : evader_names) evaders.push_back(policyByName(name, PolicySide::Evader));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "policy_matrix: %s\n", e.what());
        return 2;
    }

    std::printf("seeds %d..%d (%d episodes per pair), settings:%s\n", seed, seed + episodes - 1, episodes,
                overrides.empty() ? " defaults" : overrides.c_str());
    std::printf("capture rate [red mean dv spent km/s, red fuel-outs] (rows red, columns blue)\n%-10s", "");
    for (const auto& name : evader_names) std::printf(" %22s", name.c_str());
    std::printf("\n");
    std::vector<std::vector<double>> rate(pursuers.size(), std::vector<double>(evaders.size(), 0.0));
    for (std::size_t i = 0; i < pursuers.size(); ++i) {
        std::printf("%-10s", pursuer_names[i].c_str());
        for (std::size_t j = 0; j < evaders.size(); ++j) {
            const PairResult r = playPair(settings, pursuers[i], evaders[j], seed, episodes, params);
            rate[i][j] = static_cast<double>(r.captures) / episodes;
            std::printf(" %7.3f [%.4f, %4d]", rate[i][j], r.red_spent / episodes, r.fuel_outs);
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    double pursuer_guarantee = 0.0;
    for (const auto& row : rate) pursuer_guarantee = std::max(pursuer_guarantee, *std::min_element(row.begin(), row.end()));
    double evader_guarantee = 1.0;
    for (std::size_t j = 0; j < evaders.size(); ++j) {
        double best = 0.0;
        for (const auto& row : rate) best = std::max(best, row[j]);
        evader_guarantee = std::min(evader_guarantee, best);
    }
    std::printf("pursuer_guarantee %.3f  evader_guarantee %.3f\n", pursuer_guarantee, evader_guarantee);

    if (cost) {
        timePolicies(std::vector<PolicyInfo>(policyTable().begin(), policyTable().end()));
    }
    return 0;
}
