// A small picture of a recording's frame for the window's live preview.
#pragma once

#include <QImage>
#include <QSize>

namespace vexa {

class TBitmap;

// The bitmap scaled down to fit ABox (keeping its aspect), each pixel the
// mean of the 2x2 source pixels nearest its centre: cheap enough for a
// full-HD frame ten times a second. 32- and 24-bit bitmaps; a null image for
// other layouts or an empty bitmap. The caller holds the bitmap's canvas lock.
QImage PreviewThumbnail(const TBitmap& ABitmap, QSize ABox);

}  // namespace vexa
