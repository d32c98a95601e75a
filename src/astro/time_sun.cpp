// Time scales and the low-precision geocentric solar position.
// Meeus, Astronomical Algorithms, Chapter 25 (Sun, low accuracy) and Eq. 22.2 (mean obliquity);
// Vallado, Fundamentals of Astrodynamics and Applications, Algorithm 29.
#include "astro/time_sun.h"

#include <cmath>
#include <cstdint>

namespace ryn {
namespace {

constexpr double DEG2RAD = PI / 180.0;
constexpr double JD_J2000 = 2451545.0;            // 2000-01-01 12:00:00 TT
constexpr double DAYS_PER_CENTURY = 36525.0;
constexpr double SUN_DISTANCE_SCALE_KM = 149598022.98163238;  // 1.000001018 AU of 149597870.691 km

inline double seconds_of(const TimePoint& tp) noexcept {
  return static_cast<double>(tp.time_since_epoch().count());
}

// Angle in degrees reduced to [0, 360).
inline double wrap_deg(double deg) noexcept {
  double a = std::fmod(deg, 360.0);
  if (a < 0.0) a += 360.0;
  return a;
}

}  // namespace

double JulianDay(const TimePoint& tp) noexcept {
  return seconds_of(tp) / SECONDS_PER_DAY + JD_UNIX_EPOCH;
}

double JulianDay_Modified(const TimePoint& tp) noexcept {
  return seconds_of(tp) / SECONDS_PER_DAY + JD_UNIX_EPOCH - MJD_OFFSET;
}

double UTC_TT(double days_utc) noexcept { return days_utc + TT_MINUS_UTC_DAYS; }

double TT_UTC(double days_tt) noexcept { return days_tt - TT_MINUS_UTC_DAYS; }

void MJD_UTC(double mjd, TimePoint& tp) noexcept {
  const double seconds = (mjd + MJD_OFFSET - JD_UNIX_EPOCH) * SECONDS_PER_DAY;
  // llround: nearest whole second, halves away from zero.
  tp = TimePoint(std::chrono::seconds(static_cast<std::int64_t>(std::llround(seconds))));
}

void solar_position(double jd, Vec3& s_km) noexcept {
  const double T = (jd - JD_J2000) / DAYS_PER_CENTURY;  // Julian centuries from J2000
  const double T2 = T * T;

  const double L0 = wrap_deg(280.46646 + 36000.76983 * T + 0.0003032 * T2);  // mean longitude
  const double M = wrap_deg(357.52911 + 35999.05029 * T - 0.0001537 * T2);   // mean anomaly
  const double M_rad = M * DEG2RAD;
  const double C = (1.914602 - 0.004817 * T - 0.000014 * T2) * std::sin(M_rad) +
                   (0.019993 - 0.000101 * T) * std::sin(2.0 * M_rad) +
                   0.000289 * std::sin(3.0 * M_rad);  // equation of the centre, deg

  const double lambda = L0 + C;  // true longitude, deg
  const double nu = M + C;       // true anomaly, deg
  const double e = 0.016708634 - 0.000042037 * T - 0.0000001267 * T2;
  const double R = SUN_DISTANCE_SCALE_KM * (1.0 - e * e) / (1.0 + e * std::cos(nu * DEG2RAD));
  const double eps =
      23.439291 - 0.0130042 * T - 0.000000164 * T2 + 0.000000504 * T2 * T;  // mean obliquity

  const double lam = lambda * DEG2RAD;
  const double ob = eps * DEG2RAD;
  const double sl = std::sin(lam);
  s_km = Vec3(R * std::cos(lam), R * sl * std::cos(ob), R * sl * std::sin(ob));
}

void solar_position(const TimePoint& tp, Vec3& s_km) noexcept {
  solar_position(JulianDay(tp), s_km);
}

}  // namespace ryn
