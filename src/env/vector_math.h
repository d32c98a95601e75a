// Small fixed-order vector helpers of the environment.
//
// The environment's episode rules compare distances and delta-v magnitudes with thresholds,
// so the sums are written out in component order (x, y, z) instead of relying on whatever
// reduction order the matrix library picks for a 3-vector. That keeps the results identical
// across builds and instruction sets.
#pragma once

#include <cmath>

#include "astro/types.h"

namespace ryn::env_detail {

/// w . u summed as ((w0 u0 + w1 u1) + w2 u2).
inline double dot3(const Vec3& w, const Vec3& u) noexcept {
    return w[0] * u[0] + w[1] * u[1] + w[2] * u[2];
}

/// Euclidean norm sqrt(w0^2 + w1^2 + w2^2).
inline double norm3(const Vec3& w) noexcept {
    return std::sqrt(dot3(w, w));
}

/// The smaller of x and y: x when x < y, else y (so a NaN in x yields y).
inline double min_of(double x, double y) noexcept {
    return x < y ? x : y;
}

/// lo when x < lo, hi when hi < x, else x (a NaN stays NaN).
inline double clamp_to(double x, double lo, double hi) noexcept {
    if (x < lo) return lo;
    if (hi < x) return hi;
    return x;
}

}  // namespace ryn::env_detail
