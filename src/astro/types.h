// Shared fixed-size value types and constants of the astrodynamics code.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>  // cross(): declared in Core, defined here

namespace ryn {

/// 3-vector of doubles: positions in km, velocities and delta-v in km/s.
using Vec3 = Eigen::Vector3d;
/// Classical element vector (a km, e, i rad, RAAN rad, argp rad, true anomaly rad).
using Vec6 = Eigen::Matrix<double, 6, 1>;
/// 3x3 direction cosine matrix.
using Mat3 = Eigen::Matrix3d;

/// Earth's gravitational parameter, km^3/s^2. The one value used by the whole system.
inline constexpr double MU_EARTH = 398600.4418;
/// sqrt(MU_EARTH), km^(3/2)/s.
inline constexpr double SQRT_MU_EARTH = 631.3481145928923;
/// 1 / sqrt(MU_EARTH), s/km^(3/2).
inline constexpr double INV_SQRT_MU_EARTH = 0.0015839122298556682;

inline constexpr double PI = 3.141592653589793;
inline constexpr double TWO_PI = 6.283185307179586;

}  // namespace ryn
