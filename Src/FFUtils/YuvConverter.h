// The fast way from a captured picture to the encoders' usual format: a
// same-size conversion of 32-bit RGB pictures (BGRA and BGR0 above all, the
// screen's layouts) to yuv420p with the SIMD code of libyuv, into frames whose
// buffers come from a pool. BT.601 limited range, as swscale's default.
//
// Pictures that say what changed since the one before (a TPictureDamage as
// their opaque_ref) are converted only where they changed, into the picture
// kept from the last conversion; an unchanged one hands that picture on
// again. The result is the same as a whole conversion.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "FFUtils/PictureDamage.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace vexa {

// Whether TYuvConverter converts pictures of `format` to yuv420p.
bool YuvConverterAccepts(AVPixelFormat format);

class TYuvConverter {
 public:
  TYuvConverter() = default;
  ~TYuvConverter();
  TYuvConverter(const TYuvConverter&) = delete;
  TYuvConverter& operator=(const TYuvConverter&) = delete;

  // Makes `dst` (unreferenced) a yuv420p picture of src's size and
  // properties, converted from `src` (a format YuvConverterAccepts). The
  // picture's buffer is pooled: it returns to the converter when the last
  // reference goes, also after the converter is gone. 0, or a negative code
  // (AVERROR(EINVAL) for a format it does not take, AVERROR(ENOMEM)).
  int Convert(const AVFrame* src, AVFrame* dst);

  // Pixels converted so far (for measurements).
  int64_t ConvertedPixels() const { return ConvertedPixels_; }

 private:
  struct TFrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
  };

  using TFramePtr = std::unique_ptr<AVFrame, TFrameDeleter>;

  // A pooled yuv420p picture of the pool's size in `dst`, with src's
  // properties.
  int NewPicture(const AVFrame* src, AVFrame* dst);
  // Converts the parts `rects` of `src` into `picture`.
  int ConvertParts(const AVFrame* src, AVFrame* picture, const std::vector<TDamageRect>& rects);
  // Brings the newest kept picture up to `src`, which changed in damage's
  // rectangles: in place when nothing else reads it, else in the other kept
  // picture (bringing its older changes along), else in a copy.
  int UpdateKept(const AVFrame* src, const TPictureDamage& damage);
  void DropKept();

  struct TPoolDeleter {
    void operator()(AVBufferPool* p) const { av_buffer_pool_uninit(&p); }
  };
  std::unique_ptr<AVBufferPool, TPoolDeleter> Pool_;
  int PoolWidth_ = 0, PoolHeight_ = 0;
  // The last conversion's picture (the newest), while the pictures carry
  // damage, and the one before it: an encoder may still hold the newest,
  // and the older one is then updated instead of copying the newest.
  TFramePtr Kept_[2];
  int Newest_ = 0;
  uint64_t NewestSerial_ = 0;
  bool OlderValid_ = false;
  std::vector<TDamageRect> OlderDiffers_;  // where the older differs from the newest
  int KeptFormat_ = -1;
  int64_t ConvertedPixels_ = 0;
};

}  // namespace vexa
