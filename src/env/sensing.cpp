// Imperfect sensing of the other satellite; the model is described in sensing.h.
#include "env/sensing.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Core>

#include "astro/lvlh.h"
#include "env/vector_math.h"
#include "env/veltrane.h"
#include "policies/splitmix64.h"

namespace ryn {

using env_detail::dot3;
using env_detail::norm3;

namespace {

using splitmix::kGoldenGamma;
using splitmix::mix64;
using splitmix::unit;

constexpr std::uint64_t kSensingSalt = 0x73656E73696E6731ull;  // "sensing1"

/// The 128 layers of equal area of the standard normal's ziggurat (Marsaglia and Tsang, "The
/// ziggurat method for generating random variables", J. Stat. Software 5(8), 2000): layer i spans
/// x in [0, x[i]] between heights f[i] and f[i + 1], f(x) = exp(-x^2 / 2); layer 0 is the base
/// strip, whose part beyond x[1] = r stands for the tail.
struct Ziggurat {
    static constexpr int kLayers = 128;
    static constexpr double kR = 3.442619855899;          // start of the tail
    static constexpr double kArea = 9.91256303526217e-3;  // area of every layer
    std::array<double, kLayers + 1> x{};
    std::array<double, kLayers + 1> f{};
    // The fast path's tables, indexed by a word's low 8 bits (layer, then sign): a 24-bit
    // position p lies under the curve for certain when p < inside[layer], and its value is then
    // p * step[bits] (x[layer] / 2^24 with the sign).
    std::array<std::uint32_t, kLayers> inside{};
    std::array<double, 2 * kLayers> step{};

    Ziggurat() noexcept {
        const auto density = [](double v) { return std::exp(-0.5 * v * v); };
        x[0] = kArea / density(kR);
        x[1] = kR;
        for (std::size_t i = 1; i + 1 < kLayers; ++i) {
            x[i + 1] = std::sqrt(-2.0 * std::log(kArea / x[i] + density(x[i])));
        }
        x[kLayers] = 0.0;
        for (std::size_t i = 0; i <= kLayers; ++i) {
            f[i] = density(x[i]);
        }
        for (std::size_t i = 0; i < kLayers; ++i) {
            // floor: a position at the boundary goes the slow way, which decides it exactly.
            inside[i] = static_cast<std::uint32_t>(std::floor(x[i + 1] / x[i] * 0x1.0p24));
            step[i] = x[i] * 0x1.0p-24;
            step[i + kLayers] = -step[i];
        }
    }
};

const Ziggurat kZiggurat;  // built at start-up, read-only after

/// The rare part of a draw from the 32-bit word w: its point lies beyond the inner rectangle of
/// its layer, in the tail or in the layer's wedge; a refused point takes a new word from `rng`.
[[gnu::noinline]] double normalBeyond(std::uint32_t w, std::uint64_t& rng) noexcept {
    const Ziggurat& z = kZiggurat;
    for (;;) {
        const std::size_t i = w & 127u;  // layer
        const bool negative = (w & 128u) != 0;
        const double x = static_cast<double>(w >> 8) * 0x1.0p-24 * z.x[i];  // [0, x[i])
        if (x < z.x[i + 1]) {
            return negative ? -x : x;  // under the curve for certain
        }
        if (i == 0) {
            // The tail beyond r (Marsaglia, "Generating a variable from the tail of the normal
            // distribution", Technometrics 6, 1964).
            double a;
            double b;
            do {
                a = -std::log(1.0 - unit(rng)) / Ziggurat::kR;
                b = -std::log(1.0 - unit(rng));
            } while (b + b < a * a);
            return negative ? -(Ziggurat::kR + a) : Ziggurat::kR + a;
        }
        if (z.f[i] + unit(rng) * (z.f[i + 1] - z.f[i]) < std::exp(-0.5 * x * x)) {
            return negative ? -x : x;  // in the layer's wedge, under the curve
        }
        rng += kGoldenGamma;  // refused: a new word
        w = static_cast<std::uint32_t>(mix64(rng));
    }
}

/// A standard normal draw from the 32-bit word w (7 bits of layer, 1 of sign, 24 of position
/// along the layer), or, when w's point is not under the curve for certain (about 1.2 % of
/// words), from further outputs of `rng`.
inline double normalFrom(std::uint32_t w, std::uint64_t& rng) noexcept {
    const std::uint32_t position = w >> 8;
    if (position < kZiggurat.inside[w & 127u]) [[likely]] {
        return static_cast<double>(position) * kZiggurat.step[w & 255u];  // the sign without a branch
    }
    return normalBeyond(w, rng);
}

/// Two standard normal draws, from the two halves of one output of `rng` (and more outputs for
/// the rare words that need them), the low half's first.
inline std::array<double, 2> normalPairOf(std::uint64_t& rng) noexcept {
    rng += kGoldenGamma;
    const std::uint64_t bits = mix64(rng);
    const double first = normalFrom(static_cast<std::uint32_t>(bits), rng);
    const double second = normalFrom(static_cast<std::uint32_t>(bits >> 32), rng);
    return {first, second};
}

/// Both observers' values side by side: lane k is observer k's (0 blue, 1 red), so that the two
/// sensings of a step share their instructions.
using Lanes = Eigen::Array2d;

/// The standard normal errors of one sensing.
struct SensingErrors {
    double range;
    double azimuth;
    double elevation;
    double rate;
};

/// One sensing's errors: range, azimuth, elevation, range rate, in this order.
SensingErrors drawErrors(std::uint64_t& rng) noexcept {
    const std::array<double, 2> a = normalPairOf(rng);
    const std::array<double, 2> b = normalPairOf(rng);
    return {a[0], a[1], b[0], b[1]};
}

/// sin and cos of |a| <= 0.1 rad (the errors of any sensor worth the name) by their Taylor
/// polynomials, to double precision (the next terms, a^11 / 11! and a^12 / 12!, are below 3e-18
/// of the values), in powers of a^2 grouped in pairs (Estrin's scheme: a shorter chain of
/// dependent operations than Horner's). T is double or Lanes: the same operations, lane by lane.
template <typename T>
void smallSinCos(const T& a, T& sin_a, T& cos_a) noexcept {
    const T a2 = a * a;
    const T a4 = a2 * a2;
    const T a8 = a4 * a4;
    sin_a = a * ((1.0 + a2 * (-1.0 / 6)) + a4 * ((1.0 / 120 + a2 * (-1.0 / 5040)) + a4 * (1.0 / 362880)));
    cos_a = (1.0 + a2 * (-0.5)) + a4 * (1.0 / 24 + a2 * (-1.0 / 720)) + a8 * (1.0 / 40320 + a2 * (-1.0 / 3628800));
}

/// sin and cos of both lanes' angles (rad): smallSinCos where |a| <= 0.1, the library's beyond
/// (and for NaN). Each lane's result depends on its own angle alone.
[[gnu::always_inline]] inline void sinCosLanes(const Lanes& a, Lanes& sin_a, Lanes& cos_a) noexcept {
    if (((a * a) <= 1e-2).all()) [[likely]] {
        smallSinCos(a, sin_a, cos_a);
        return;
    }
    for (Eigen::Index k = 0; k < 2; ++k) {
        if (a[k] * a[k] <= 1e-2) {
            smallSinCos(a[k], sin_a[k], cos_a[k]);
        } else {
            sin_a[k] = std::sin(a[k]);
            cos_a[k] = std::cos(a[k]);
        }
    }
}

/// Both observers' sensed relative states from their true ones (rho km, rho_dot km/s, each in
/// its observer's rotating LVLH frame) and their errors (standard normals, scaled here by the
/// sigmas of `o`). The true line of sight's azimuth and elevation are carried as cosines and
/// sines, so that the errors are added by the angle-sum formulas (no angle is formed; they are
/// lineOfSightOf's angles).
[[gnu::always_inline]] inline void sensePair(const std::array<Vec3, 2>& rho, const std::array<Vec3, 2>& rho_dot,
                                             const SensingOptions& o, const std::array<SensingErrors, 2>& n,
                                             std::array<Vec3, 2>& rho_out, std::array<Vec3, 2>& rho_dot_out) noexcept {
    const Lanes x(rho[0][0], rho[1][0]);
    const Lanes y(rho[0][1], rho[1][1]);
    const Lanes z(rho[0][2], rho[1][2]);
    const Lanes horizontal2 = x * x + y * y;           // km^2
    const Lanes range = (horizontal2 + z * z).sqrt();  // km
    const Lanes horizontal = horizontal2.sqrt();       // km
    Lanes cos_el;
    Lanes sin_el;
    Lanes cos_az;
    Lanes sin_az;
    if ((horizontal > 0.0).all()) [[likely]] {
        const Lanes per_product = (range * horizontal).inverse();  // 1/km^2: one division for both
        const Lanes per_range = horizontal * per_product;
        const Lanes per_horizontal = range * per_product;
        cos_el = horizontal * per_range;
        sin_el = z * per_range;
        cos_az = x * per_horizontal;
        sin_az = y * per_horizontal;
    } else {
        for (Eigen::Index k = 0; k < 2; ++k) {
            if (horizontal[k] > 0.0) {  // the same operations as above
                const double per_product = 1.0 / (range[k] * horizontal[k]);
                const double per_range = horizontal[k] * per_product;
                const double per_horizontal = range[k] * per_product;
                cos_el[k] = horizontal[k] * per_range;
                sin_el[k] = z[k] * per_range;
                cos_az[k] = x[k] * per_horizontal;
                sin_az[k] = y[k] * per_horizontal;
                continue;
            }
            // Along the normal the elevation is +-90 degrees and the azimuth 0 (atan2(0, 0));
            // coincident satellites (or a NaN state) have the radial axis.
            const bool apart = range[k] > 0.0;
            cos_el[k] = apart ? 0.0 : 1.0;
            sin_el[k] = apart ? (z[k] > 0.0 ? 1.0 : -1.0) : 0.0;
            cos_az[k] = 1.0;
            sin_az[k] = 0.0;
        }
    }

    const Lanes n_range(n[0].range, n[1].range);
    const Lanes n_azimuth(n[0].azimuth, n[1].azimuth);
    const Lanes n_elevation(n[0].elevation, n[1].elevation);
    const Lanes n_rate(n[0].rate, n[1].rate);
    const Lanes sensed_range = (range + o.range_sigma_km * n_range).max(0.0);  // km, not below 0
    Lanes sin_da;
    Lanes cos_da;
    Lanes sin_de;
    Lanes cos_de;
    sinCosLanes(o.angle_sigma_rad * n_azimuth, sin_da, cos_da);
    sinCosLanes(o.angle_sigma_rad * n_elevation, sin_de, cos_de);
    const Lanes cos_az2 = cos_az * cos_da - sin_az * sin_da;
    const Lanes sin_az2 = sin_az * cos_da + cos_az * sin_da;
    const Lanes cos_el2 = cos_el * cos_de - sin_el * sin_de;
    const Lanes sin_el2 = sin_el * cos_de + cos_el * sin_de;
    const Lanes ux2 = cos_el2 * cos_az2;  // the sensed line of sight, unit
    const Lanes uy2 = cos_el2 * sin_az2;
    const Lanes& uz2 = sin_el2;

    const Lanes vx(rho_dot[0][0], rho_dot[1][0]);
    const Lanes vy(rho_dot[0][1], rho_dot[1][1]);
    const Lanes vz(rho_dot[0][2], rho_dot[1][2]);
    const Lanes true_rate = (cos_el * cos_az) * vx + (cos_el * sin_az) * vy + sin_el * vz;  // km/s
    const Lanes rate = true_rate + o.range_rate_sigma_kms * n_rate;
    const Lanes along_sensed = ux2 * vx + uy2 * vy + uz2 * vz;  // km/s
    // The range rate along the sensed line of sight, the true velocity across it.
    const Lanes correction = rate - along_sensed;
    for (Eigen::Index k = 0; k < 2; ++k) {
        const auto i = static_cast<std::size_t>(k);
        rho_out[i] = Vec3(sensed_range[k] * ux2[k], sensed_range[k] * uy2[k], sensed_range[k] * uz2[k]);
        rho_dot_out[i] = Vec3(vx[k] + correction[k] * ux2[k], vy[k] + correction[k] * uy2[k],
                              vz[k] + correction[k] * uz2[k]);
    }
}

/// What both sides sense of each other in the environment's current state, written to `out`
/// (blue's then red's). `held`: each side's previous sighting, whose relative state an unseen
/// sighting keeps (null at an episode's start); not in `out`.
void senseBoth(const Veltrane& env, const SensingOptions& o, std::uint64_t& rng,
               const std::array<const Sighting*, 2>& held, std::array<Sighting, 2>& out) noexcept {
    const auto& sats = env.satStates();
    std::array<Vec3, 2> rho;      // km, each in its observer's LVLH axes
    std::array<Vec3, 2> rho_dot;  // km/s, each in its observer's rotating LVLH frame
    for (std::size_t k = 0; k < 2; ++k) {
        const SatState& own = sats[k];
        const SatState& other = sats[1 - k];
        RV_J20002LVLH(own.r_j2000, own.v_j2000, other.r_j2000, other.v_j2000, rho[k], rho_dot[k]);
    }
    if (o.noise) {
        const std::array<SensingErrors, 2> errors{drawErrors(rng), drawErrors(rng)};  // drawn in order
        std::array<Vec3, 2> sensed_rho;
        std::array<Vec3, 2> sensed_rho_dot;
        sensePair(rho, rho_dot, o, errors, sensed_rho, sensed_rho_dot);  // drawn whether seen or not
        for (std::size_t k = 0; k < 2; ++k) {
            out[k].rho = sensed_rho[k];
            out[k].rho_dot = sensed_rho_dot[k];
        }
    } else {
        for (std::size_t k = 0; k < 2; ++k) {
            out[k].rho = rho[k];
            out[k].rho_dot = rho_dot[k];
        }
    }
    for (std::size_t k = 0; k < 2; ++k) {
        Sighting& s = out[k];
        s.seen = !o.cutoff() || norm3(rho[k]) <= o.max_range_km;  // a NaN range is not seen
        if (!s.seen) {
            if (held[k] != nullptr) {
                s.rho = held[k]->rho;
                s.rho_dot = held[k]->rho_dot;
            }
            s.burn = Vec3::Zero();
            continue;
        }
        const SatState& own = sats[k];
        const SatState& other = sats[1 - k];
        Mat3 other_to_j2000;  // the other's LVLH axes now -> J2000
        Mat3 j2000_to_own;    // J2000 -> the observer's LVLH axes now
        DCM_LVLH_to_J2000(other.r_j2000, other.v_j2000, other_to_j2000);
        DCM_J2000_to_LVLH(own.r_j2000, own.v_j2000, j2000_to_own);
        s.burn = j2000_to_own * (other_to_j2000 * env.appliedDv()[1 - k]);
    }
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
    return splitmix::streamSeed(seed, kSensingSalt);
}

std::array<double, 2> normalPair(std::uint64_t& rng) noexcept {
    return normalPairOf(rng);
}

void sensedRelative(const Vec3& rho, const Vec3& rho_dot, const SensingOptions& o, std::uint64_t& rng,
                    Vec3& rho_out, Vec3& rho_dot_out) noexcept {
    const SensingErrors e = drawErrors(rng);
    std::array<Vec3, 2> sensed_rho;
    std::array<Vec3, 2> sensed_rho_dot;
    sensePair({rho, rho}, {rho_dot, rho_dot}, o, {e, e}, sensed_rho, sensed_rho_dot);  // lanes agree
    rho_out = sensed_rho[0];
    rho_dot_out = sensed_rho_dot[0];
}

SensingState SensingState::seeded(std::int32_t seed) noexcept {
    SensingState s;
    s.rng = sensingStreamSeed(seed);
    return s;
}

void SensingState::begin(const Veltrane& env, const SensingOptions& options) {
    std::array<Sighting, 2> first;
    senseBoth(env, options, rng, {nullptr, nullptr}, first);
    ring.assign(static_cast<std::size_t>(options.delay_steps) + 2, first);  // no allocation at the same size
    head = 0;
}

void SensingState::advance(const Veltrane& env, const SensingOptions& options) noexcept {
    const std::size_t next = head + 1u == ring.size() ? 0 : head + 1u;
    senseBoth(env, options, rng, {&at(0, 0), &at(1, 0)}, ring[next]);  // over the oldest, which no delay shows
    head = static_cast<std::uint8_t>(next);
}

void SensingState::writeSightings(double* out) const noexcept {
    for (int k = 0; k < 2; ++k) {
        for (int age = 0; age < kSensingAges; ++age) {
            const Sighting& s = at(k, std::min(age, static_cast<int>(ring.size()) - 2));  // oldest kept for older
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
    s.ring.resize(kSensingRing);
    for (std::size_t k = 0; k < 2; ++k) {
        for (int age = 0; age < kSensingAges; ++age) {
            const double* row = rows + (k * kSensingAges + static_cast<std::size_t>(age)) * kSightingValues;
            if (row[9] != 0.0 && row[9] != 1.0) {
                throw std::invalid_argument("sensing: the seen value of sighting " + std::to_string(age) +
                                            " of agent " + std::to_string(k) + " must be 1.0 or 0.0");
            }
            Sighting& d = s.ring[static_cast<std::size_t>((kSensingRing - age) % kSensingRing)][k];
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
    const int ages = static_cast<int>(std::min(ring.size(), other.ring.size())) - 1;
    for (int k = 0; k < 2; ++k) {
        for (int age = 0; age < ages; ++age) {
            if (!sameSighting(at(k, age), other.at(k, age))) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace ryn
