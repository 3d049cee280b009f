// Bytes that look like what a terminal session prints: prompts, coloured listings, build logs,
// progress lines redrawn with carriage returns, cursor control and non-ASCII text. Deterministic,
// so every transport under measurement carries the very same stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bench {

// `size` bytes of terminal output from a fixed seed.
std::vector<std::uint8_t> terminal_bytes(std::size_t size);

// 32-bit FNV-1a, continued from `hash`. The page computes the same over what it receives, so a
// lost, repeated, reordered or damaged byte shows up as a different value.
inline constexpr std::uint32_t kFnvStart = 2166136261u;
std::uint32_t fnv1a(std::span<const std::uint8_t> bytes, std::uint32_t hash = kFnvStart);

}  // namespace bench
