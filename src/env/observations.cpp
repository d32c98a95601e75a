// Per-agent observation vectors.
//
// Layout of agent i's 12 numbers (j = the other agent):
//   0-2  r_i, km, J2000          3-5  v_i, km/s, J2000
//   6-8  position of j relative to i in i's LVLH axes (radial, in-track, normal), km
//   9    Sun phase angle: angle between i's outward radial and the direction from i to
//        the Sun, rad in [0, pi]
//   10-11 unused, written as 0
// Sun: low-precision model of Meeus, Astronomical Algorithms, Chapter 25.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "astro/lvlh.h"
#include "astro/time_sun.h"
#include "env/vector_math.h"
#include "env/veltrane.h"

namespace ryn {

using env_detail::clamp_to;
using env_detail::dot3;
using env_detail::norm3;

namespace {

/// The Sun's position (km) at `t_s` whole seconds after 1970-01-01 00:00:00 UTC, remembered per
/// thread. Environments stepped one after another (a batch, a vectorised loop) ask for the steps
/// of episodes on a common grid, a few hundred instants, and the model costs about as much as a
/// Kepler solve. The slot is t_s mod a prime, so the instants of up to that many consecutive
/// steps of any length never share a slot; a hit returns exactly what the model would.
const Vec3& sunAtUnixSecond(std::int64_t t_s) noexcept {
    struct Entry {
        std::int64_t t_s = 0;
        bool valid = false;
        Vec3 sun_km = Vec3::Zero();
    };
    constexpr std::int64_t kSlots = 1021;  // prime; about 40 kB per thread
    static thread_local std::array<Entry, static_cast<std::size_t>(kSlots)> memo;

    const std::int64_t r = t_s % kSlots;
    Entry& e = memo[static_cast<std::size_t>(r < 0 ? r + kSlots : r)];
    if (!e.valid || e.t_s != t_s) {
        solar_position(static_cast<double>(t_s) / SECONDS_PER_DAY + JD_UNIX_EPOCH, e.sun_km);
        e.t_s = t_s;
        e.valid = true;
    }
    return e.sun_km;
}

/// The Sun's position (km, geocentric, used as a J2000 vector) at the reference epoch (ms since
/// 1970-01-01 UTC) plus the whole seconds of simulated time, counted in whole seconds.
Vec3 sunPosition(double sim_time_s, std::int64_t reference_epoch_ms) noexcept {
    const double whole_s = std::trunc(sim_time_s);
    // Keep the integer path inside the range of a 64-bit millisecond count; beyond it (or for
    // a non-finite clock) the same conversion is made in floating point.
    constexpr double INTEGER_PATH_LIMIT_S = 9.0e15;
    if (std::fabs(whole_s) < INTEGER_PATH_LIMIT_S) {
        const std::int64_t t_ms = reference_epoch_ms + 1000 * static_cast<std::int64_t>(whole_s);
        return sunAtUnixSecond(t_ms / 1000);  // truncates toward zero
    }
    Vec3 sun_km;
    solar_position((static_cast<double>(reference_epoch_ms / 1000) + whole_s) / SECONDS_PER_DAY + JD_UNIX_EPOCH,
                   sun_km);
    return sun_km;
}

/// Angle between the outward radial at r_km and the direction from r_km to the Sun, rad in [0, pi].
double sunPhaseAngle(const Vec3& r_km, const Vec3& sun_km) noexcept {
    const Vec3 to_sun = sun_km - r_km;
    const double cos_phase = dot3(r_km, to_sun) / (norm3(r_km) * norm3(to_sun));
    return std::acos(clamp_to(cos_phase, -1.0, 1.0));
}

}  // namespace

void Veltrane::writeSunAngles(double* out) const noexcept {
    const Vec3 sun_km = sunPosition(sim_time, reference_epoch);
    out[0] = sunPhaseAngle(sat_states[0].r_j2000, sun_km);
    out[1] = sunPhaseAngle(sat_states[1].r_j2000, sun_km);
}

int Veltrane::getObsSize(int /*agent*/) const noexcept {
    return obs_size;
}

void Veltrane::getObservations(std::vector<Eigen::VectorXd>& obs) const {
    obs.resize(static_cast<std::size_t>(num_agents));
    for (Eigen::VectorXd& o : obs) {
        o.resize(obs_size);  // keeps the storage of a vector that already holds 12
    }
    writeObservations(obs[0].data(), obs[1].data());
}

void Veltrane::writeObservations(double* blue_out, double* red_out) const noexcept {
    const Vec3 sun_km = sunPosition(sim_time, reference_epoch);

    for (std::size_t i = 0; i < static_cast<std::size_t>(num_agents); ++i) {
        const SatState& own = sat_states[i];
        const SatState& other = sat_states[1 - i];
        Eigen::Map<Eigen::Matrix<double, obs_size, 1>> o(i == 0 ? blue_out : red_out);

        o.segment<3>(0) = own.r_j2000;
        o.segment<3>(3) = own.v_j2000;

        Vec3 rho;  // km, LVLH of agent i
        R_J20002LVLH(own.r_j2000, own.v_j2000, other.r_j2000, rho);
        o.segment<3>(6) = rho;

        o[9] = sunPhaseAngle(own.r_j2000, sun_km);

        o[10] = 0.0;
        o[11] = 0.0;
    }
}

}  // namespace ryn
