/*
 * Converts packed 32-bit RGB pictures to planar YUV 4:2:0 with libyuv, into pooled buffers sized
 * for one picture size. Convert decides per picture, from its damage record, between a full
 * conversion and UpdateKept. UpdateKept converts only the changed rectangles into a kept result.
 * Two kept pictures alternate: when the newest is still referenced elsewhere, the older one is
 * brought up to date from the rectangles gathered in OlderDiffers_, or a copy of the newest is
 * made. A new picture size, a gap in serials or any failure drops the kept pictures.
 */
#include "FFUtils/YuvConverter.h"

#include "FFUtils/PictureDamage.h"

#include <libyuv/convert.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

namespace vexa {

namespace {

using TToI420 = int (*)(const uint8_t* src, int srcStride, uint8_t* y, int yStride, uint8_t* u, int uStride,
                        uint8_t* v, int vStride, int width, int height);

// libyuv names packed formats by their 32-bit value, little-endian: its
// "ARGB" is blue, green, red, alpha in memory (BGRA here). The fourth byte is
// never read for the colour, so the 0 formats share their alpha twin's code.
TToI420 ConverterFor(AVPixelFormat format) {
  switch (format) {
    case AV_PIX_FMT_BGRA:
    case AV_PIX_FMT_BGR0:
      return libyuv::ARGBToI420;
    case AV_PIX_FMT_RGBA:
    case AV_PIX_FMT_RGB0:
      return libyuv::ABGRToI420;
    case AV_PIX_FMT_ARGB:
    case AV_PIX_FMT_0RGB:
      return libyuv::BGRAToI420;
    case AV_PIX_FMT_ABGR:
    case AV_PIX_FMT_0BGR:
      return libyuv::RGBAToI420;
    default:
      return nullptr;
  }
}

// Every plane stride is a multiple of this, and the planes start on an address aligned to it.
constexpr int kAlign = 64;

// Example: 1920 stays 1920 and 1921 becomes 1984.
int Aligned(int n) { return (n + kAlign - 1) / kAlign * kAlign; }

struct TLayout {
  int LumaStride, ChromaStride;
  size_t LumaBytes, ChromaBytes;
  // The extra kAlign bytes let NewPicture move the planes' start to an aligned address inside the
  // buffer.
  size_t Total() const { return LumaBytes + 2 * ChromaBytes + kAlign; }
};

// Example: 1921x1081 gives luma stride 1984 over 1081 rows, and chroma stride Aligned(961) = 1024
// over 541 rows.
TLayout LayoutOf(int width, int height) {
  TLayout l;
  l.LumaStride = Aligned(width);
  l.ChromaStride = Aligned((width + 1) / 2);
  l.LumaBytes = static_cast<size_t>(l.LumaStride) * height;
  l.ChromaBytes = static_cast<size_t>(l.ChromaStride) * ((height + 1) / 2);
  return l;
}

}  // namespace

bool YuvConverterAccepts(AVPixelFormat format) { return ConverterFor(format) != nullptr; }

TYuvConverter::~TYuvConverter() = default;

// Takes a pool buffer and lays out Y, then U, then V inside it. dst gets src's properties but not
// its damage record.
int TYuvConverter::NewPicture(const AVFrame* src, AVFrame* dst) {
  const TLayout layout = LayoutOf(PoolWidth_, PoolHeight_);
  AVBufferRef* buffer = av_buffer_pool_get(Pool_.get());
  if (!buffer) return AVERROR(ENOMEM);
  const int ret = av_frame_copy_props(dst, src);
  if (ret < 0) {
    av_buffer_unref(&buffer);
    return ret;
  }
  av_buffer_unref(&dst->opaque_ref);  // the description is the source picture's
  // The planes start on aligned addresses inside the buffer.
  const uintptr_t base = reinterpret_cast<uintptr_t>(buffer->data);
  // Example: a buffer address 16 past a multiple of 64 moves the planes 48 bytes in; an aligned
  // one moves them 0.
  uint8_t* y = buffer->data + (kAlign - base % kAlign) % kAlign;
  dst->buf[0] = buffer;
  dst->data[0] = y;
  dst->data[1] = y + layout.LumaBytes;
  dst->data[2] = y + layout.LumaBytes + layout.ChromaBytes;
  dst->linesize[0] = layout.LumaStride;
  dst->linesize[1] = dst->linesize[2] = layout.ChromaStride;
  dst->extended_data = dst->data;
  dst->format = AV_PIX_FMT_YUV420P;
  dst->width = PoolWidth_;
  dst->height = PoolHeight_;
  return 0;
}

// Converts each rectangle separately, widened outward to even coordinates and clipped to the
// picture. Example: {3,5,4,2} becomes columns 2 to 8 and rows 4 to 8. Overlapping rectangles are
// converted twice.
int TYuvConverter::ConvertParts(const AVFrame* src, AVFrame* picture, const std::vector<TDamageRect>& rects) {
  const TToI420 convert = ConverterFor(static_cast<AVPixelFormat>(src->format));
  const int width = src->width, height = src->height;
  for (const TDamageRect& r : rects) {
    // Whole 2x2 blocks: a chroma sample stands for four pixels.
    const int x0 = std::max(r.X, 0) & ~1, y0 = std::max(r.Y, 0) & ~1;
    const int x1 = std::min((r.X + r.Width + 1) & ~1, width), y1 = std::min((r.Y + r.Height + 1) & ~1, height);
    if (x1 <= x0 || y1 <= y0) continue;
    // Four bytes per source pixel.
    const uint8_t* from = src->data[0] + static_cast<ptrdiff_t>(y0) * src->linesize[0] + x0 * 4;
    uint8_t* y = picture->data[0] + static_cast<ptrdiff_t>(y0) * picture->linesize[0] + x0;
    uint8_t* u = picture->data[1] + static_cast<ptrdiff_t>(y0 / 2) * picture->linesize[1] + x0 / 2;
    uint8_t* v = picture->data[2] + static_cast<ptrdiff_t>(y0 / 2) * picture->linesize[2] + x0 / 2;
    if (convert(from, src->linesize[0], y, picture->linesize[0], u, picture->linesize[1], v, picture->linesize[2],
                x1 - x0, y1 - y0) != 0)
      return AVERROR(EINVAL);
    ConvertedPixels_ += static_cast<int64_t>(x1 - x0) * (y1 - y0);
  }
  return 0;
}

// With no kept picture, the next Convert converts the picture in full.
void TYuvConverter::DropKept() {
  Kept_[0].reset();
  Kept_[1].reset();
  OlderValid_ = false;
  OlderDiffers_.clear();
}

// Both kept pictures must be of the current pool size. With no rectangles the picture is the same
// again: only the serial moves.
int TYuvConverter::UpdateKept(const AVFrame* src, const TPictureDamage& damage) {
  // More parts than this: the older picture is let go rather than followed.
  constexpr size_t kMaxOlderParts = 64;
  NewestSerial_ = damage.Serial;
  if (damage.Rects.empty()) return 0;
  AVFrame* newest = Kept_[Newest_].get();
  // No other reference holds the newest picture, so it is updated in place. The older picture now
  // lags it by these rectangles as well; past 64 of them it is no longer followed.
  if (av_buffer_is_writable(newest->buf[0])) {
    if (OlderValid_) OlderDiffers_.insert(OlderDiffers_.end(), damage.Rects.begin(), damage.Rects.end());
    if (OlderDiffers_.size() > kMaxOlderParts) OlderValid_ = false;
    return ConvertParts(src, newest, damage.Rects);
  }
  // An encoder or a queue still reads the newest picture.
  const int older = 1 - Newest_;
  // The older picture lags the newest by OlderDiffers_. Adding the new rectangles and converting
  // all of them from src brings it up to the current picture.
  if (OlderValid_ && Kept_[older] && av_buffer_is_writable(Kept_[older]->buf[0])) {
    OlderDiffers_.insert(OlderDiffers_.end(), damage.Rects.begin(), damage.Rects.end());
    const int ret = ConvertParts(src, Kept_[older].get(), OlderDiffers_);
    if (ret < 0) return ret;
  } else {
    // The older picture cannot be used, so a fresh buffer takes whole copies of the newest's three
    // planes and then the new rectangles.
    TFramePtr copy(av_frame_alloc());
    if (!copy) return AVERROR(ENOMEM);
    int ret = NewPicture(newest, copy.get());
    if (ret < 0) return ret;
    const TLayout layout = LayoutOf(PoolWidth_, PoolHeight_);
    std::memcpy(copy->data[0], newest->data[0], layout.LumaBytes);
    std::memcpy(copy->data[1], newest->data[1], layout.ChromaBytes);
    std::memcpy(copy->data[2], newest->data[2], layout.ChromaBytes);
    if ((ret = ConvertParts(src, copy.get(), damage.Rects)) < 0) return ret;
    Kept_[older] = std::move(copy);
  }
  // The updated picture becomes the newest; the previous newest now differs from it by exactly
  // damage.Rects.
  Newest_ = older;
  OlderValid_ = true;
  OlderDiffers_ = damage.Rects;
  return 0;
}

int TYuvConverter::Convert(const AVFrame* src, AVFrame* dst) {
  const TToI420 convert = ConverterFor(static_cast<AVPixelFormat>(src->format));
  const int width = src->width, height = src->height;
  // Rejects unknown formats, empty sizes, a missing first plane, and widths above INT_MAX / 4 -
  // kAlign.
  if (!convert || width <= 0 || height <= 0 || width > INT_MAX / 4 - kAlign || !src->data[0]) return AVERROR(EINVAL);
  // A new size drops the kept pictures and remakes the pool.
  if (!Pool_ || width != PoolWidth_ || height != PoolHeight_) {
    DropKept();
    Pool_.reset(av_buffer_pool_init(LayoutOf(width, height).Total(), nullptr));
    if (!Pool_) return AVERROR(ENOMEM);
    PoolWidth_ = width;
    PoolHeight_ = height;
  }

  const TPictureDamage* damage = DamageOf(src->opaque_ref);
  // Only the changes since the kept picture: the next of the same source,
  // same layout, not taken in full.
  if (damage && !damage->Whole && Kept_[Newest_] && damage->Serial == NewestSerial_ + 1 &&
      src->format == KeptFormat_) {
    // dst becomes a new reference to the kept picture, with src's properties but no damage record.
    // Any failure drops the kept state, so the next picture is converted in full.
    int ret = UpdateKept(src, *damage);
    if (ret >= 0) ret = av_frame_ref(dst, Kept_[Newest_].get());
    if (ret >= 0) ret = av_frame_copy_props(dst, src);
    if (ret < 0) {
      av_frame_unref(dst);
      DropKept();
      return ret;
    }
    av_buffer_unref(&dst->opaque_ref);
    return 0;
  }

  DropKept();
  int ret = NewPicture(src, dst);
  if (ret < 0) return ret;
  ret = convert(src->data[0], src->linesize[0], dst->data[0], dst->linesize[0], dst->data[1], dst->linesize[1],
                dst->data[2], dst->linesize[2], width, height);
  if (ret != 0) {
    av_frame_unref(dst);
    return AVERROR(EINVAL);
  }
  ConvertedPixels_ += static_cast<int64_t>(width) * height;
  // Only pictures that carry a damage record are kept. dst shares the kept buffer, so while dst
  // lives the next update takes the older-picture path. If keeping fails, the next picture is
  // converted whole.
  if (damage) {
    // Kept for the next picture's changes.
    Newest_ = 0;
    Kept_[0].reset(av_frame_alloc());
    if (Kept_[0] && av_frame_ref(Kept_[0].get(), dst) < 0) Kept_[0].reset();
    NewestSerial_ = damage->Serial;
    KeptFormat_ = src->format;
  }
  return 0;
}

}  // namespace vexa
