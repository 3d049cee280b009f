// The default window icon, drawn at start so the program carries no image file for it.
#pragma once

#include <cstdint>
#include <vector>

namespace quenda::appconfig {

inline constexpr int window_icon_size = 32;

// window_icon_size² RGBA pixels, rows top to bottom, not premultiplied: a plum rounded square
// with a light "Q", transparent outside the square's rounded corners.
std::vector<std::uint8_t> draw_window_icon();

}  // namespace quenda::appconfig
