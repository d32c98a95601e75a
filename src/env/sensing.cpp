// Imperfect sensing of the other satellite; the model is described in sensing.h.
#include "env/sensing.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "astro/lvlh.h"
#include "env/vector_math.h"
#include "env/veltrane.h"

namespace ryn {

using env_detail::dot3;
using env_detail::norm3;

namespace {

constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kSensingSalt = 0x73656E73696E6731ull;  // "sensing1"

/// SplitMix64's output function (Steele, Lea and Flood, "Fast splittable pseudorandom number
/// generators", 2014).
std::uint64_t mix64(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/// Uniform in [0, 1) with 53 random bits, advancing the word by one.
double unit(std::uint64_t& rng) noexcept {
    rng += kGoldenGamma;
    return static_cast<double>(mix64(rng) >> 11) * 0x1.0p-53;
}

/// What `observer` (0 blue, 1 red) senses of the other satellite in the environment's current
/// state. `held`: the observer's previous sighting, whose relative state an unseen sighting keeps
/// (null at an episode's start).
Sighting sight(const Veltrane& env, int observer, const SensingOptions& o, std::uint64_t& rng,
               const Sighting* held) noexcept {
    const auto& sats = env.satStates();
    const SatState& own = sats[static_cast<std::size_t>(observer)];
    const auto other_index = static_cast<std::size_t>(1 - observer);
    const SatState& other = sats[other_index];
    Vec3 rho;      // km, observer's LVLH
    Vec3 rho_dot;  // km/s, observer's rotating LVLH
    RV_J20002LVLH(own.r_j2000, own.v_j2000, other.r_j2000, other.v_j2000, rho, rho_dot);

    Sighting s;
    s.seen = !o.cutoff() || norm3(rho) <= o.max_range_km;  // a NaN range is not seen
    if (o.noise) {
        sensedRelative(rho, rho_dot, o, rng, s.rho, s.rho_dot);  // drawn whether seen or not
    } else {
        s.rho = rho;
        s.rho_dot = rho_dot;
    }
    if (!s.seen) {
        if (held != nullptr) {
            s.rho = held->rho;
            s.rho_dot = held->rho_dot;
        }
        return s;  // burn stays zero
    }
    Mat3 other_to_j2000;  // the other's LVLH axes now -> J2000
    Mat3 j2000_to_own;    // J2000 -> the observer's LVLH axes now
    DCM_LVLH_to_J2000(other.r_j2000, other.v_j2000, other_to_j2000);
    DCM_J2000_to_LVLH(own.r_j2000, own.v_j2000, j2000_to_own);
    s.burn = j2000_to_own * (other_to_j2000 * env.appliedDv()[other_index]);
    return s;
}

bool sameSighting(const Sighting& a, const Sighting& b) noexcept {
    return a.rho == b.rho && a.rho_dot == b.rho_dot && a.burn == b.burn && a.seen == b.seen;
}

}  // namespace

void SensingOptions::validate() const {
    const auto refuse = [](const std::string& what) {
        throw std::invalid_argument("sensing: " + what);
    };
    const auto sigma = [&](double value, const char* name) {
        if (!(std::isfinite(value) && value >= 0.0)) {
            refuse(std::string(name) + " must be finite and >= 0, got " + std::to_string(value));
        }
    };
    sigma(range_sigma_km, "range_sigma_km");
    sigma(angle_sigma_rad, "angle_sigma_rad");
    sigma(range_rate_sigma_kms, "range_rate_sigma_kms");
    if (delay_steps < 0 || delay_steps > kSensingDelayMax) {
        refuse("delay_steps must be within [0, " + std::to_string(kSensingDelayMax) + "], got " +
               std::to_string(delay_steps));
    }
    if (!(max_range_km >= 0.0)) {
        refuse("max_range_km must be >= 0 (0 or inf: unlimited), got " + std::to_string(max_range_km));
    }
}

LineOfSight lineOfSightOf(const Vec3& rho, const Vec3& rho_dot) noexcept {
    LineOfSight los;
    los.range_km = norm3(rho);
    const Vec3 u = los.range_km > 0.0 ? Vec3(rho / los.range_km) : Vec3::UnitX();
    los.azimuth_rad = std::atan2(u[1], u[0]);
    los.elevation_rad = std::asin(env_detail::clamp_to(u[2], -1.0, 1.0));
    los.range_rate_kms = dot3(u, rho_dot);
    return los;
}

std::uint64_t sensingStreamSeed(std::int32_t seed) noexcept {
    return mix64(static_cast<std::uint64_t>(static_cast<std::uint32_t>(seed)) ^ kSensingSalt);
}

std::array<double, 2> normalPair(std::uint64_t& rng) noexcept {
    const double u1 = 1.0 - unit(rng);  // (0, 1]: the logarithm stays finite
    const double u2 = unit(rng);
    const double radius = std::sqrt(-2.0 * std::log(u1));
    const double angle = TWO_PI * u2;
    return {radius * std::cos(angle), radius * std::sin(angle)};
}

void sensedRelative(const Vec3& rho, const Vec3& rho_dot, const SensingOptions& o, std::uint64_t& rng,
                    Vec3& rho_out, Vec3& rho_dot_out) noexcept {
    const LineOfSight truth = lineOfSightOf(rho, rho_dot);
    const std::array<double, 2> a = normalPair(rng);  // range, azimuth
    const std::array<double, 2> b = normalPair(rng);  // elevation, range rate
    double range = truth.range_km + o.range_sigma_km * a[0];
    if (range < 0.0) {
        range = 0.0;
    }
    const double azimuth = truth.azimuth_rad + o.angle_sigma_rad * a[1];
    const double elevation = truth.elevation_rad + o.angle_sigma_rad * b[0];
    const double range_rate = truth.range_rate_kms + o.range_rate_sigma_kms * b[1];
    const double cos_el = std::cos(elevation);
    const Vec3 u(cos_el * std::cos(azimuth), cos_el * std::sin(azimuth), std::sin(elevation));
    rho_out = range * u;
    rho_dot_out = range_rate * u + (rho_dot - dot3(u, rho_dot) * u);
}

SensingState SensingState::seeded(std::int32_t seed) noexcept {
    SensingState s;
    s.rng = sensingStreamSeed(seed);
    return s;
}

void SensingState::begin(const Veltrane& env, const SensingOptions& options) noexcept {
    for (int k = 0; k < 2; ++k) {
        const Sighting first = sight(env, k, options, rng, nullptr);
        ring[static_cast<std::size_t>(k)].fill(first);
    }
    head = 0;
}

void SensingState::advance(const Veltrane& env, const SensingOptions& options) noexcept {
    const Sighting blue = sight(env, 0, options, rng, &at(0, 0));
    const Sighting red = sight(env, 1, options, rng, &at(1, 0));
    head = static_cast<std::uint8_t>((head + 1) % kSensingRing);
    ring[0][head] = blue;
    ring[1][head] = red;
}

void SensingState::writeSightings(double* out) const noexcept {
    for (int k = 0; k < 2; ++k) {
        for (int age = 0; age < kSensingAges; ++age) {
            const Sighting& s = at(k, age);
            for (int c = 0; c < 3; ++c) {
                out[c] = s.rho[c];
                out[3 + c] = s.rho_dot[c];
                out[6 + c] = s.burn[c];
            }
            out[9] = s.seen ? 1.0 : 0.0;
            out += kSightingValues;
        }
    }
}

SensingState SensingState::fromSightings(std::uint64_t rng, const double* rows) {
    SensingState s;
    s.rng = rng;
    s.head = 0;
    for (std::size_t k = 0; k < 2; ++k) {
        for (int age = 0; age < kSensingAges; ++age) {
            const double* row = rows + (k * kSensingAges + static_cast<std::size_t>(age)) * kSightingValues;
            if (row[9] != 0.0 && row[9] != 1.0) {
                throw std::invalid_argument("sensing: the seen value of sighting " + std::to_string(age) +
                                            " of agent " + std::to_string(k) + " must be 1.0 or 0.0");
            }
            Sighting& d = s.ring[k][static_cast<std::size_t>((kSensingRing - age) % kSensingRing)];
            d.rho = Vec3(row[0], row[1], row[2]);
            d.rho_dot = Vec3(row[3], row[4], row[5]);
            d.burn = Vec3(row[6], row[7], row[8]);
            d.seen = row[9] == 1.0;
        }
    }
    return s;
}

bool SensingState::operator==(const SensingState& other) const noexcept {
    if (rng != other.rng) {
        return false;
    }
    for (int k = 0; k < 2; ++k) {
        for (int age = 0; age < kSensingAges; ++age) {
            if (!sameSighting(at(k, age), other.at(k, age))) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace ryn
