// SplitMix64 (Steele, Lea and Flood, "Fast splittable pseudorandom number generators", 2014): a
// 64-bit word advanced by the golden gamma and mixed on output, for the small per-environment
// streams that must not share anything with the episode engine.
#pragma once

#include <cstdint>

namespace ryn::splitmix {

inline constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;

/// SplitMix64's output function.
constexpr std::uint64_t mix64(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/// The first word of the stream of the environment seeded with `seed`, apart from every stream
/// of another `salt`.
constexpr std::uint64_t streamSeed(std::int32_t seed, std::uint64_t salt) noexcept {
    return mix64(static_cast<std::uint64_t>(static_cast<std::uint32_t>(seed)) ^ salt);
}

/// Uniform in [0, 1) with 53 random bits, advancing the word by one.
inline double unit(std::uint64_t& word) noexcept {
    word += kGoldenGamma;
    return static_cast<double>(mix64(word) >> 11) * 0x1.0p-53;
}

}  // namespace ryn::splitmix
