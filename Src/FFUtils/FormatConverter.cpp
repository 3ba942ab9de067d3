// Conversion between decoded pictures and the engine's bitmap.
#include "FFUtils/FormatConverter.h"

#include <algorithm>
#include <cstring>

#include "Base/FFmpegException.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace vexa {

namespace {

// One row per bitmap depth. It pairs the bitmap format with the library pixel format that has the
// same bytes in memory. Only these five bit counts are accepted by SetBitsPixel.
struct TDepth {
  int Bits;
  TBitmapFormat Format;
  AVPixelFormat PixFmt;
};

// The 15- and 16-bit bitmaps keep red in the high bits, which the library
// names RGB555 / RGB565.
constexpr TDepth kDepths[] = {
    {8, TBitmapFormat::bf8bit, AV_PIX_FMT_BGR8},         {15, TBitmapFormat::bf15bit, AV_PIX_FMT_RGB555LE},
    {16, TBitmapFormat::bf16bit, AV_PIX_FMT_RGB565LE},   {24, TBitmapFormat::bf24bit, AV_PIX_FMT_BGR24},
    {32, TBitmapFormat::bf32bit, AV_PIX_FMT_BGRA},
};

// The scaler's SIMD writes packed pixels in blocks: a row whose width is not
// a multiple of 16 is written up to 32 bytes past its end, so the last row
// needs room behind it.
constexpr size_t kScalerTailPadding = 64;

// Returns nullptr for any other bit count. SetBitsPixel turns that into an exception before
// BitsPixel_ changes.
const TDepth* FindDepth(int bits) {
  for (const TDepth& d : kDepths)
    if (d.Bits == bits) return &d;
  return nullptr;
}

}  // namespace

// Reset dereferences FindDepth's result, so BitsPixel_ must already hold one of the kDepths bit
// counts here.
TFormatConverter::TFormatConverter() { Reset(); }

TFormatConverter::~TFormatConverter() {
  av_free(Buffer_);
  sws_freeContext(ToBitmap_);
  sws_freeContext(FromBitmap_);
}

// An unknown depth throws before anything changes. Setting the depth already in use keeps the
// current picture; any other depth resets the converter.
void TFormatConverter::SetBitsPixel(int ABitsPixel) {
  const TDepth* depth = FindDepth(ABitsPixel);
  if (!depth) {
    char text[64];
    snprintf(text, sizeof(text), "Invalid BitsPixel %d", ABitsPixel);
    throw FFmpegException(text);
  }
  if (ABitsPixel == BitsPixel_) return;
  BitsPixel_ = ABitsPixel;
  Reset();
}

// Forgets the current picture, so the copy methods and BitmapToFrame throw until the next
// successful FrameToBitmap. Then, under the canvas lock, it gives the bitmap the format of the
// depth.
void TFormatConverter::Reset() {
  const TDepth* depth = FindDepth(BitsPixel_);
  Description_ = TBitmapDescription{};
  Own_ = TAVPicture{};
  Caller_ = TAVPicture{};
  Current_ = nullptr;
  MediaPixFmt_ = depth->PixFmt;
  std::lock_guard<std::recursive_mutex> canvas(Bitmap_.CanvasLock());
  Bitmap_.SetFormat(depth->Format);
}

// BGR0 differs from BGRA only in its unused fourth byte, so a 32-bit bitmap can take such a
// picture without conversion.
bool TFormatConverter::SameLayout(int APixFmt) const {
  if (APixFmt == MediaPixFmt_) return true;
  return MediaPixFmt_ == AV_PIX_FMT_BGRA && APixFmt == AV_PIX_FMT_BGR0;
}

// Either converts the picture into Buffer_, or points at the caller's planes without copying. The
// caller's planes must then stay valid while they are current. Current_ names the picture in use
// and Description_ describes it; with ACopy its rows also go into the bitmap at once.
bool TFormatConverter::FrameToBitmap(const TAVPicture& APicture, int APixFmt, bool ACopy, int AHeight,
                                     int AWidth) {
  std::lock_guard<std::recursive_mutex> canvas(Bitmap_.CanvasLock());
  Bitmap_.SetSize(AWidth, AHeight);
  // Example: a 1920x1080 BGRA picture whose linesize equals the bitmap's row bytes for 1920 pixels
  // is used in place; the same picture 1919 pixels wide goes through the scaler.
  if (NeedsConversion(APicture, APixFmt, AHeight, AWidth)) {
    // Alignment 1 packs the rows, so a 1920x1080 BGRA picture needs 1920*4*1080 = 8294400 bytes.
    const int size = av_image_get_buffer_size(MediaPixFmt_, AWidth, AHeight, 1);
    if (size < 0) {
      Current_ = nullptr;
      LastError_ = "Cannot initialize the toRGB conversion context";
      return false;
    }
    // The buffer only grows; smaller pictures reuse it. kScalerTailPadding bytes are allocated
    // beyond the recorded size for the scaler's overrun.
    if (!Buffer_ || BufferSize_ < static_cast<size_t>(size)) {
      av_freep(&Buffer_);
      BufferSize_ = 0;
      Buffer_ = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size) + kScalerTailPadding));
      if (!Buffer_) {
        Current_ = nullptr;
        LastError_ = "Cannot allocate the conversion buffer";
        return false;
      }
      BufferSize_ = static_cast<size_t>(size);
    }
    Own_ = TAVPicture{};
    av_image_fill_arrays(Own_.Data, Own_.LineSize, Buffer_, MediaPixFmt_, AWidth, AHeight, 1);
    // The cached context is reused while sizes, formats and flags stay the same; otherwise it is
    // replaced.
    ToBitmap_ = sws_getCachedContext(ToBitmap_, AWidth, AHeight, static_cast<AVPixelFormat>(APixFmt), AWidth,
                                     AHeight, MediaPixFmt_, ScalerFlags_, nullptr, nullptr, nullptr);
    if (!ToBitmap_) {
      Current_ = nullptr;
      LastError_ = "Cannot initialize the toRGB conversion context";
      return false;
    }
    sws_scale(ToBitmap_, APicture.Data, APicture.LineSize, 0, AHeight, Own_.Data, Own_.LineSize);
    Current_ = &Own_;
  } else {
    Caller_ = APicture;
    Current_ = &Caller_;
  }
  // CurrentHeight_ bounds the row copies in both directions.
  CurrentHeight_ = AHeight;
  Description_.Type = 0;
  Description_.Width = AWidth;
  Description_.Height = AHeight;
  Description_.WidthBytes = Current_->LineSize[0];
  Description_.Planes = 1;
  Description_.BitsPixel = static_cast<uint16_t>(BitsPixel_);
  Description_.Bits = Current_->Data[0];
  if (ACopy) CopyToBitmap();
  return true;
}

// Odd widths or heights always convert, as does a row stride other than the bitmap's row size for
// this width.
bool TFormatConverter::NeedsConversion(const TAVPicture& APicture, int APixFmt, int AHeight, int AWidth) const {
  return !SameLayout(APixFmt) || (AWidth & 1) || (AHeight & 1) ||
         TBitmap::RowBytesFor(Bitmap_.Format(), AWidth) != APicture.LineSize[0];
}

void TFormatConverter::SetBitmapPixels(uint8_t* APixels) {
  std::lock_guard<std::recursive_mutex> canvas(Bitmap_.CanvasLock());
  Bitmap_.UsePixels(APixels);
}

// Fails when no FrameToBitmap has succeeded since the last Reset or failed conversion.
void TFormatConverter::RequireCurrent(const char* AOperation) const {
  if (!Current_) throw FFmpegException(std::string(AOperation) + " without a current picture");
}

void TFormatConverter::CopyToBitmap() {
  RequireCurrent("CopyToBitmap");
  std::lock_guard<std::recursive_mutex> canvas(Bitmap_.CanvasLock());
  // Copies the smaller row count and the smaller row length. A smaller bitmap gets a cropped copy;
  // a larger one keeps its extra pixels.
  const int rows = std::min(CurrentHeight_, Bitmap_.Height());
  const size_t bytes = static_cast<size_t>(std::min(Current_->LineSize[0], Bitmap_.RowBytes()));
  for (int y = 0; y < rows; ++y)
    memcpy(Bitmap_.ScanLine(y), Current_->Data[0] + static_cast<ptrdiff_t>(y) * Current_->LineSize[0], bytes);
}

void TFormatConverter::CopyFromBitmap() {
  RequireCurrent("CopyFromBitmap");
  // Writes the bitmap back into the current picture, which is Own_ or the caller's planes in
  // place.
  CopyFromBitmap(*Current_);
}

void TFormatConverter::CopyFromBitmap(const TAVPicture& ADest) {
  RequireCurrent("CopyFromBitmap");
  std::lock_guard<std::recursive_mutex> canvas(Bitmap_.CanvasLock());
  const int rows = std::min(CurrentHeight_, Bitmap_.Height());
  const size_t bytes = static_cast<size_t>(std::min(ADest.LineSize[0], Bitmap_.RowBytes()));
  // The destination is the bitmap's own memory with the same stride, so the rows would be copied
  // onto themselves.
  if (ADest.Data[0] == Bitmap_.Bits() && ADest.LineSize[0] == Bitmap_.RowBytes()) return;  // the rows are there
  for (int y = 0; y < rows; ++y)
    memcpy(ADest.Data[0] + static_cast<ptrdiff_t>(y) * ADest.LineSize[0], Bitmap_.ScanLine(y), bytes);
}

// Converts from the current picture, not from the bitmap. Changes drawn into the bitmap reach
// ADest only after CopyFromBitmap.
bool TFormatConverter::BitmapToFrame(const TAVPicture& ADest, int APixFmt, int AHeight, int AWidth) {
  RequireCurrent("BitmapToFrame");
  FromBitmap_ = sws_getCachedContext(FromBitmap_, AWidth, AHeight, MediaPixFmt_, AWidth, AHeight,
                                     static_cast<AVPixelFormat>(APixFmt), ScalerFlags_, nullptr, nullptr, nullptr);
  if (!FromBitmap_) {
    LastError_ = "Cannot initialize the fromRGB conversion context";
    return false;
  }
  sws_scale(FromBitmap_, Current_->Data, Current_->LineSize, 0, AHeight, ADest.Data, ADest.LineSize);
  return true;
}

}  // namespace vexa
