// The picture of the Wayland pattern client (vexa_wlpattern), as a pure
// function of the pixel, the window size, the frame counter and the flash
// level, so that a test knows every pixel of every frame the client shows:
//
// - background: each pixel's own coordinates (red = x & 255, green = y & 255,
//   blue = the high nibbles of x and y), so any crop names its own offset;
// - a moving bar kPatternBarWidth wide over the whole height, 8 pixels
//   further right each frame, in the inverted background colours;
// - the frame counter: 16 cells of 24x24 pixels on a dark panel at (8, 8),
//   two rows of eight, bit 0 first, white for 1 and black for 0 (large
//   enough to read back from a lossy recording);
// - the flash square: 96x96 pixels at (width - 112, 16), black, fading to
//   white over kPatternFlashRampMs from a flash's start and white for
//   kPatternFlashHoldMs more.
#pragma once

#include <cstdint>
#include <functional>

namespace vexa::test {

constexpr int kPatternCounterBits = 16;
constexpr int kPatternCellSize = 24;
constexpr int kPatternCellPitch = 32;
constexpr int kPatternPanelX = 8, kPatternPanelY = 8;
constexpr int kPatternPanelWidth = 8 * kPatternCellPitch + 8;   // 264
constexpr int kPatternPanelHeight = 2 * kPatternCellPitch + 8;  // 72
constexpr uint32_t kPatternPanelColour = 0x404040;
constexpr int kPatternBarWidth = 48;
constexpr int kPatternFlashSize = 96;
constexpr int kPatternFlashRampMs = 200;
constexpr int kPatternFlashHoldMs = 300;
// The smallest window that holds the panel and the flash square side by side.
constexpr int kPatternMinWidth = kPatternPanelX + kPatternPanelWidth + 16 + kPatternFlashSize + 16;
constexpr int kPatternMinHeight = 16 + kPatternFlashSize + 8;

inline int PatternFlashX(int width) { return width - kPatternFlashSize - 16; }
constexpr int kPatternFlashY = 16;

// Top-left of cell `bit` of the counter, relative to the window.
inline void PatternCellOrigin(int bit, int& x, int& y) {
  x = kPatternPanelX + 8 + (bit % 8) * kPatternCellPitch;
  y = kPatternPanelY + 8 + (bit / 8) * kPatternCellPitch;
}

inline uint32_t PatternBackground(int x, int y) {
  return static_cast<uint32_t>(((x & 255) << 16) | ((y & 255) << 8) | (((x >> 8) & 15) << 4) | ((y >> 8) & 15));
}

inline int PatternBarLeft(uint32_t counter, int width) {
  const int span = width > kPatternBarWidth ? width - kPatternBarWidth : 1;
  return static_cast<int>((static_cast<uint64_t>(counter) * 8) % static_cast<uint64_t>(span));
}

// 0xRRGGBB of pixel (x, y) of a `width` x `height` window showing frame
// `counter` with the flash square at grey level `flash` (0..255).
inline uint32_t PatternPixel(int x, int y, int width, uint32_t counter, int flash) {
  const int fx = PatternFlashX(width);
  if (x >= fx && x < fx + kPatternFlashSize && y >= kPatternFlashY && y < kPatternFlashY + kPatternFlashSize)
    return static_cast<uint32_t>(flash) * 0x010101u;
  if (x >= kPatternPanelX && x < kPatternPanelX + kPatternPanelWidth && y >= kPatternPanelY &&
      y < kPatternPanelY + kPatternPanelHeight) {
    for (int bit = 0; bit < kPatternCounterBits; ++bit) {
      int cx, cy;
      PatternCellOrigin(bit, cx, cy);
      if (x >= cx && x < cx + kPatternCellSize && y >= cy && y < cy + kPatternCellSize)
        return (counter >> bit) & 1 ? 0xffffffu : 0x000000u;
    }
    return kPatternPanelColour;
  }
  const int bar = PatternBarLeft(counter, width);
  if (x >= bar && x < bar + kPatternBarWidth) return ~PatternBackground(x, y) & 0xffffffu;
  return PatternBackground(x, y);
}

// The flash square's grey level `sinceUs` microseconds after a flash started
// (negative: none yet).
inline int PatternFlashLevel(int64_t sinceUs) {
  if (sinceUs < 0 || sinceUs >= (kPatternFlashRampMs + kPatternFlashHoldMs) * 1000LL) return 0;
  const int64_t level = sinceUs * 255 / (kPatternFlashRampMs * 1000LL);
  return static_cast<int>(level > 255 ? 255 : level);
}

// Reads the counter from a picture through `luma(x, y)` (0..255, picture
// coordinates) when the window's top-left stands at (ox, oy): the mean of
// each cell's middle 12x12 pixels. -1 when a cell is neither clearly dark
// nor clearly light (no counter there, or a picture torn between frames).
inline int ReadPatternCounter(const std::function<int(int, int)>& luma, int ox, int oy) {
  int value = 0;
  for (int bit = 0; bit < kPatternCounterBits; ++bit) {
    int cx, cy;
    PatternCellOrigin(bit, cx, cy);
    int sum = 0;
    for (int y = 6; y < 18; ++y)
      for (int x = 6; x < 18; ++x) sum += luma(ox + cx + x, oy + cy + y);
    const int mean = sum / 144;
    if (mean > 180)
      value |= 1 << bit;
    else if (mean > 60)
      return -1;
  }
  return value;
}

}  // namespace vexa::test
