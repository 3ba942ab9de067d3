// The newest picture of a screen-cast stream, cropped to the capture's
// rectangle. Each buffer the stream sends updates it: only the parts that the
// buffer's damage names are compared with the kept picture and copied where
// they differ, and a buffer that changes nothing (a compositor may send the
// same screen again) is no new picture. What changed is collected until the
// grabber takes the picture, for the conversion to convert only that.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
}

#include "FFUtils/PictureDamage.h"
#include "GDICapture/CaptureContext.h"

namespace vexa {

class TStreamPicture {
 public:
  enum class TUpdate { Changed, Same, OutOfMemory };

  TStreamPicture() = default;
  ~TStreamPicture();
  TStreamPicture(const TStreamPicture&) = delete;
  TStreamPicture& operator=(const TStreamPicture&) = delete;

  // Forgets the picture; the next one is cropped at (x, y), width x height
  // (4 bytes a pixel). With compare false every buffer is copied whole and
  // counts as changed everywhere.
  void Reset(int x, int y, int width, int height, bool compare);

  // Updates the picture from a whole stream picture at `data`, `stride`
  // bytes a row. `damage`: the rectangles of the stream picture that may
  // have changed since the buffer before; nullptr when the stream did not
  // say (everything is compared).
  TUpdate Update(const uint8_t* data, int stride, const std::vector<TDamageRect>* damage);

  bool Empty() const { return Picture_ == nullptr; }
  // A new reference to the picture (rows of width x 4 bytes, then zeroed
  // padding); nullptr before the first.
  AVBufferRef* Ref() const;
  // What changed since the last call (Whole until a picture was taken
  // once), and starts collecting anew.
  TPictureDamage TakeChanges();
  // What changed since the last TakeChanges, collecting on.
  TPictureDamage PeekChanges() const;

 private:
  // The picture to write the next update into: the kept one when nobody
  // else holds it, else a pooled copy of it. nullptr when out of memory.
  AVBufferRef* WritablePicture();
  void AddChange(const TDamageRect& r);

  int X_ = 0, Y_ = 0, Width_ = 0, Height_ = 0;
  bool Compare_ = true;
  TBufferPoolPtr Pool_;
  AVBufferRef* Picture_ = nullptr;
  bool ChangedWhole_ = true;
  std::vector<TDamageRect> Changes_;
};

}  // namespace vexa
