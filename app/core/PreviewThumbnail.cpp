/*
 * Builds a downscaled RGB32 image of a 24- or 32-bit bitmap. Each output pixel averages the 2x2
 * block of source pixels at that pixel's mapped centre.
 */
#include "core/PreviewThumbnail.h"

#include <algorithm>

#include "Base/Bitmap.h"

namespace vexa {

QImage PreviewThumbnail(const TBitmap& ABitmap, QSize ABox) {
  if (ABitmap.Empty() || ABox.isEmpty()) return {};
  const int bytes = ABitmap.Format() == TBitmapFormat::bf32bit   ? 4
                    : ABitmap.Format() == TBitmapFormat::bf24bit ? 3
                                                                 : 0;
  if (bytes == 0) return {};
  // The size fits ABox with the aspect kept and is never below 1x1; the next two lines keep it
  // from exceeding the source. For example, 1920x1080 into 160x160 gives 160x90.
  const QSize size = QSize(ABitmap.Width(), ABitmap.Height()).scaled(ABox, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
  const int w = std::min(size.width(), ABitmap.Width());
  const int h = std::min(size.height(), ABitmap.Height());
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    // The two source rows around the centre of this row.
    const int sy = std::min(ABitmap.Height() - 2, static_cast<int>((y + 0.5) * ABitmap.Height() / h));
    const uint8_t* row0 = ABitmap.ScanLine(std::max(0, sy));
    const uint8_t* row1 = ABitmap.ScanLine(std::max(0, std::min(ABitmap.Height() - 1, sy + 1)));
    auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      const int sx = std::max(0, std::min(ABitmap.Width() - 2, static_cast<int>((x + 0.5) * ABitmap.Width() / w)));
      const int sx1 = std::min(ABitmap.Width() - 1, sx + 1);
      const uint8_t* p[4] = {row0 + sx * bytes, row0 + sx1 * bytes, row1 + sx * bytes, row1 + sx1 * bytes};
      int b = 0, g = 0, r = 0;
      for (const uint8_t* q : p) {
        // Bytes are read as blue, green, red; the fourth byte of a 32-bit pixel is ignored.
        b += q[0];
        g += q[1];
        r += q[2];
      }
      out[x] = qRgb(r / 4, g / 4, b / 4);
    }
  }
  return image;
}

}  // namespace vexa
