// What changed in a captured picture since the one before it: the screen
// source describes every picture it hands on, and the conversion after
// decoding uses it to convert only the changed parts into the picture it
// kept. The description travels as a packet's and then a frame's opaque_ref.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
}

namespace vexa {

struct TDamageRect {
  int X = 0, Y = 0, Width = 0, Height = 0;
  bool operator==(const TDamageRect& o) const {
    return X == o.X && Y == o.Y && Width == o.Width && Height == o.Height;
  }
  bool Empty() const { return Width <= 0 || Height <= 0; }
  bool Intersects(const TDamageRect& o) const {
    return !Empty() && !o.Empty() && X < o.X + o.Width && o.X < X + Width && Y < o.Y + o.Height &&
           o.Y < Y + Height;
  }
};

// The smallest rectangle holding all of `rects` (not empty).
TDamageRect BoundsOf(const std::vector<TDamageRect>& rects);

struct TPictureDamage {
  // Pictures of one source are numbered 1, 2, ... in the order they were
  // taken; the rectangles are relative to the picture numbered Serial - 1.
  uint64_t Serial = 0;
  // Whole: everything may have changed (the first picture, a moved source,
  // a picture taken in full). Otherwise only Rects changed; none = the same
  // picture again.
  bool Whole = true;
  std::vector<TDamageRect> Rects;
};

// A reference-counted buffer holding a copy of `damage`; nullptr when out of
// memory.
AVBufferRef* NewDamageBuffer(const TPictureDamage& damage);

// The description in a buffer made by NewDamageBuffer, or nullptr for any
// other buffer (or none).
const TPictureDamage* DamageOf(const AVBufferRef* buffer);

}  // namespace vexa
