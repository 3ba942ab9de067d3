/*
 * Holds the helpers shared by the screen sources: parsing the capture-source option, resolving
 * Auto by session, and compositing a premultiplied ARGB cursor into a frame. BlendCursor finds a
 * packed 8-bit RGB format's channel offsets through libavutil's pixel descriptors. For the two
 * 16-bit little-endian formats, it widens each pixel to 8 bits, blends it and packs it again.
 */
#include "GDICapture/ScreenSource.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace vexa {

namespace {

// Premultiplied "over" of one 8-bit channel.
inline uint8_t Over(unsigned src, unsigned dst, unsigned alpha) {
  // The source is premultiplied, so only the destination is scaled by 255 - alpha, rounded to
  // nearest, and the sum is clamped: src 128, dst 200, alpha 128 gives 128 + 25527 / 255 = 228.
  const unsigned v = src + (dst * (255 - alpha) + 127) / 255;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

// Byte offsets of red, green and blue in a pixel of a packed 8-bit-per-channel
// RGB format of 3 or 4 bytes; false for other formats.
bool PackedRgbOffsets(AVPixelFormat format, int& bytes, int& r, int& g, int& b) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  if (!d || !(d->flags & AV_PIX_FMT_FLAG_RGB) || (d->flags & (AV_PIX_FMT_FLAG_PLANAR | AV_PIX_FMT_FLAG_BE)) ||
      d->nb_components < 3)
    return false;
  for (int i = 0; i < 3; ++i)
    if (d->comp[i].depth != 8 || d->comp[i].shift != 0 || d->comp[i].plane != 0) return false;
  // For a packed format the step is the pixel's size; BGR0 has step 4, with red at offset 2, green
  // at 1 and blue at 0.
  bytes = d->comp[0].step;
  if ((bytes != 3 && bytes != 4) || d->comp[1].step != bytes || d->comp[2].step != bytes) return false;
  r = d->comp[0].offset;
  g = d->comp[1].offset;
  b = d->comp[2].offset;
  return true;
}

}  // namespace

TScreenSource::~TScreenSource() = default;

bool ParseCaptureSource(const std::string& text, TCaptureSourceKind& kind) {
  if (text == "auto") kind = TCaptureSourceKind::Auto;
  else if (text == "x11") kind = TCaptureSourceKind::X11;
  else if (text == "portal") kind = TCaptureSourceKind::Portal;
  else return false;
  return true;
}

bool WaylandSession() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (display && *display) || (type && std::strcmp(type, "wayland") == 0);
}

TCaptureSourceKind ResolveCaptureSource(TCaptureSourceKind kind) {
  if (kind != TCaptureSourceKind::Auto) return kind;
  return WaylandSession() ? TCaptureSourceKind::Portal : TCaptureSourceKind::X11;
}

void BlendCursor(uint8_t* frame, int rowBytes, int width, int height, AVPixelFormat format,
                 const unsigned long* argb, int cursorWidth, int cursorHeight, int x, int y) {
  int bytes = 0, ro = 0, go = 0, bo = 0;
  const bool packed = PackedRgbOffsets(format, bytes, ro, go, bo);
  const bool sixBits = format == AV_PIX_FMT_RGB565LE;
  if (!packed && !sixBits && format != AV_PIX_FMT_RGB555LE) return;
  // The source index subtracts the cursor's origin, so a cursor at x = -3 draws its fourth column
  // at frame column 0.
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + cursorWidth, width), y1 = std::min(y + cursorHeight, height);
  for (int fy = y0; fy < y1; ++fy) {
    uint8_t* row = frame + static_cast<size_t>(fy) * rowBytes;
    const unsigned long* src = argb + static_cast<size_t>(fy - y) * cursorWidth;
    for (int fx = x0; fx < x1; ++fx) {
      const unsigned long p = src[fx - x];
      const unsigned a = (p >> 24) & 0xff, r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      // A zero pixel would leave the frame unchanged anyway, since Over(0, d, 0) returns d.
      if (a == 0 && r == 0 && g == 0 && b == 0) continue;
      if (packed) {
        uint8_t* px = row + static_cast<size_t>(fx) * bytes;
        px[bo] = Over(b, px[bo], a);
        px[go] = Over(g, px[go], a);
        px[ro] = Over(r, px[ro], a);
        continue;
      }
      uint8_t* px = row + fx * 2;
      const unsigned v = px[0] | (px[1] << 8);
      const unsigned gBits = sixBits ? 6 : 5;
      const unsigned gMax = (1u << gBits) - 1;
      // Each field is widened to 8 bits (16 of 31 gives 131) and narrowed back after blending by
      // truncation. Red sits above the green bits, at bit 11 in RGB565 and at bit 10 in RGB555.
      const unsigned dr = ((v >> (5 + gBits)) & 31) * 255 / 31;
      const unsigned dg = ((v >> 5) & gMax) * 255 / gMax;
      const unsigned db = (v & 31) * 255 / 31;
      const unsigned nr = Over(r, dr, a) * 31 / 255, ng = Over(g, dg, a) * gMax / 255, nb = Over(b, db, a) * 31 / 255;
      const unsigned out = (nr << (5 + gBits)) | (ng << 5) | nb;
      px[0] = static_cast<uint8_t>(out & 0xff);
      px[1] = static_cast<uint8_t>(out >> 8);
    }
  }
}

}  // namespace vexa
