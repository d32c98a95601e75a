// Time scales (JD, MJD, UTC/TT) and the low-precision solar position.
// Solar model: Meeus, Astronomical Algorithms, Chapter 25 (low accuracy);
// also Vallado, Fundamentals of Astrodynamics, Algorithm 29.
#pragma once

#include <chrono>

#include "astro/types.h"

namespace ryn {

/// System-clock time point with whole-second resolution (seconds since 1970-01-01 UTC).
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

inline constexpr double JD_UNIX_EPOCH = 2440587.5;   // JD of 1970-01-01 00:00:00 UTC
inline constexpr double MJD_OFFSET = 2400000.5;      // JD - MJD
inline constexpr double SECONDS_PER_DAY = 86400.0;
inline constexpr double TT_MINUS_UTC_DAYS = 0.0008007407407407408;  // 69.184 s

double JulianDay(const TimePoint& tp) noexcept;
double JulianDay_Modified(const TimePoint& tp) noexcept;
double UTC_TT(double days_utc) noexcept;
double TT_UTC(double days_tt) noexcept;
/// tp = MJD converted to whole seconds since the Unix epoch, rounded half away from zero.
void MJD_UTC(double mjd, TimePoint& tp) noexcept;

/// Geocentric Sun position (km, mean equator and equinox of date) for a Julian Date.
void solar_position(double jd, Vec3& s_km) noexcept;
void solar_position(const TimePoint& tp, Vec3& s_km) noexcept;

}  // namespace ryn
