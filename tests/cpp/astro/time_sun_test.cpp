// Time scales and the low-precision solar position.
#include "astro/time_sun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>

namespace ryn {
namespace {

constexpr double DEG = PI / 180.0;
constexpr double AU_KM = 149597870.691;

TimePoint at(std::int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

// Columns: seconds since 1970-01-01 00:00:00 UTC, JD, MJD.
struct JdCase {
  std::int64_t seconds;
  double jd, mjd;
};

class JulianDayTable : public ::testing::TestWithParam<JdCase> {};

TEST_P(JulianDayTable, ConvertsTimePoint) {
  const JdCase c = GetParam();
  EXPECT_DOUBLE_EQ(JulianDay(at(c.seconds)), c.jd);
  EXPECT_DOUBLE_EQ(JulianDay_Modified(at(c.seconds)), c.mjd);
}

INSTANTIATE_TEST_SUITE_P(
    Epochs, JulianDayTable,
    ::testing::Values(JdCase{0, 2440587.5, 40587.0},                // Unix epoch
                      JdCase{946728000, 2451545.0, 51544.5},        // J2000, 2000-01-01 12:00
                      JdCase{-86400, 2440586.5, 40586.0},           // 1969-12-31
                      JdCase{43200, 2440588.0, 40587.5}));

// Columns: MJD, expected seconds since the Unix epoch (nearest, halves away from zero).
// k/256 day is exact in binary and k * 337.5 s, so odd multiples of 3/256 day land exactly
// on a half second.
struct MjdCase {
  double mjd;
  std::int64_t seconds;
};

class MjdUtcTable : public ::testing::TestWithParam<MjdCase> {};

TEST_P(MjdUtcTable, RoundsToNearestSecond) {
  const MjdCase c = GetParam();
  TimePoint tp;
  MJD_UTC(c.mjd, tp);
  EXPECT_EQ(tp.time_since_epoch().count(), c.seconds) << "MJD " << c.mjd;
}

INSTANTIATE_TEST_SUITE_P(
    Rounding, MjdUtcTable,
    ::testing::Values(MjdCase{40587.5, 43200}, MjdCase{40586.0, -86400},
                      MjdCase{40588.0 - 0.25 / 86400.0, 86400},   // 0.25 s short: rounds up
                      MjdCase{40587.0 - 0.25 / 86400.0, 0},       // 0.25 s before the epoch
                      MjdCase{40587.0 - 0.75 / 86400.0, -1},
                      MjdCase{40587.0 + 3.0 / 256.0, 1013},       // +1012.5 s
                      MjdCase{40587.0 - 3.0 / 256.0, -1013}));    // -1012.5 s

TEST(TimeScales, TtIsUtcPlus69_184Seconds) {
  EXPECT_NEAR((UTC_TT(51544.5) - 51544.5) * SECONDS_PER_DAY, 69.184, 1e-6);
  for (const double d : {0.0, 51544.5, 2451545.0, -100.25}) {
    EXPECT_NEAR(TT_UTC(UTC_TT(d)), d, 1e-9) << d;
  }
}

// Meeus, Astronomical Algorithms, Example 25.a: 1992 October 13.0 TD (JD 2448908.5):
// true geometric longitude 199.90988 deg, radius vector 0.99766 AU, mean obliquity
// 23 deg 26' 24.83" = 23.44023 deg. Meeus carries rounded intermediate values, so the
// longitude is matched to one unit in its last digit.
TEST(SolarPosition, MeeusExample25a) {
  Vec3 s;
  solar_position(2448908.5, s);
  EXPECT_NEAR(s.norm() / AU_KM, 0.99766, 5e-6);
  // Undo the rotation by the obliquity about x: the ecliptic y component is
  // +-|(s_y, s_z)|, with the sign of s_y (0 < obliquity < 90 deg).
  const double y_ecl = std::copysign(std::hypot(s.y(), s.z()), s.y());
  double lambda = std::atan2(y_ecl, s.x()) / DEG;
  if (lambda < 0.0) lambda += 360.0;
  EXPECT_NEAR(lambda, 199.90988, 1e-5);
  EXPECT_NEAR(std::atan(s.z() / s.y()) / DEG, 23.44023, 5e-6);
}

TEST(SolarPosition, AtJ2000) {
  Vec3 s;
  solar_position(2451545.0, s);
  const double R = s.norm();
  EXPECT_NEAR(R / 1e6, 147.1, 0.05);
  EXPECT_NEAR(s.x() / R, 0.18, 0.005);
  EXPECT_NEAR(s.y() / R, -0.90, 0.005);

  // The time-point overload forms JD as JulianDay does.
  Vec3 s_tp;
  solar_position(at(946728000), s_tp);
  EXPECT_EQ(s_tp, s);
}

TEST(SolarPosition, DistanceFollowsTheSeasons) {
  // Perihelion 2024 January 3 (0.98331 AU), aphelion 2024 July 5 (1.01673 AU).
  Vec3 jan, jul;
  solar_position(at(1704240000), jan);  // 2024-01-03 00:00 UTC
  solar_position(at(1720137600), jul);  // 2024-07-05 00:00 UTC
  EXPECT_NEAR(jan.norm() / AU_KM, 0.9833, 5e-4);
  EXPECT_NEAR(jul.norm() / AU_KM, 1.0167, 5e-4);
}

}  // namespace
}  // namespace ryn
