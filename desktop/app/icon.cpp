/*
 * Computes the icon from geometry instead of loading an image. For each pixel, draw_window_icon()
 * tests a grid of sample points against the square and the letter, then turns the counts into a
 * colour and an alpha. The shapes scale with the size passed to them.
 */
#include "app/icon.h"

#include <algorithm>
#include <cmath>

namespace quenda::appconfig {
namespace {

struct Point {
  double x, y;
};

// Inside the square with corners rounded to `radius`.
bool in_rounded_square(Point p, double size, double radius) {
  // How far the point lies beyond the inner edges, zero between them. At size 32 and radius 7.04,
  // the point (0.5, 0.5) gives 6.54 on both axes; 85.5 exceeds 49.6, so it is outside.
  const double dx = std::max({radius - p.x, 0.0, p.x - (size - radius)});
  const double dy = std::max({radius - p.y, 0.0, p.y - (size - radius)});
  return dx * dx + dy * dy <= radius * radius;
}

double distance_to_segment(Point p, Point a, Point b) {
  const double vx = b.x - a.x, vy = b.y - a.y;
  // Position of the nearest point along the segment, clamped to its ends. The ends must differ, or
  // this divides by zero.
  const double t = std::clamp(((p.x - a.x) * vx + (p.y - a.y) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * vx), p.y - (a.y + t * vy));
}

// The letter: a ring with a short tail towards the lower right.
bool in_letter(Point p, double size) {
  const Point centre{size * 0.47, size * 0.47};
  const double ring = std::hypot(p.x - centre.x, p.y - centre.y);
  const bool on_ring = ring >= size * 0.20 && ring <= size * 0.31;
  const bool on_tail =
      distance_to_segment(p, {size * 0.56, size * 0.56}, {size * 0.78, size * 0.78}) <= size * 0.055;
  return on_ring || on_tail;
}

}  // namespace

std::vector<std::uint8_t> draw_window_icon() {
  constexpr int size = window_icon_size;
  constexpr int samples = 4;  // per axis, for smooth edges at this small size
  constexpr std::uint8_t plum[] = {0x37, 0x11, 0x2f};
  constexpr std::uint8_t light[] = {0xf4, 0xe9, 0xf1};
  std::vector<std::uint8_t> pixels(size * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int covered = 0, letter = 0;
      for (int sy = 0; sy < samples; ++sy) {
        for (int sx = 0; sx < samples; ++sx) {
          // Centres of the sample cells: 0.125, 0.375, 0.625 and 0.875 within the pixel.
          const Point p{x + (sx + 0.5) / samples, y + (sy + 0.5) / samples};
          if (!in_rounded_square(p, size, size * 0.22)) continue;
          ++covered;
          if (in_letter(p, size)) ++letter;
        }
      }
      std::uint8_t* pixel = &pixels[(y * size + x) * 4];
      // Divides by the covered samples, not all 16, so edge pixels keep their full colour and only
      // alpha fades. With 8 covered and 4 in the letter, mix is 0.5 and alpha 127.
      const double mix = covered == 0 ? 0.0 : static_cast<double>(letter) / covered;
      for (int c = 0; c < 3; ++c) {
        pixel[c] = static_cast<std::uint8_t>(std::lround(plum[c] + (light[c] - plum[c]) * mix));
      }
      pixel[3] = static_cast<std::uint8_t>(covered * 255 / (samples * samples));
    }
  }
  return pixels;
}

}  // namespace quenda::appconfig
