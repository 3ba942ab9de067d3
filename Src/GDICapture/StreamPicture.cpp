/*
 * Keeps a cropped copy of the newest stream frame in a reference-counted libavutil buffer and
 * records which rectangles changed until the consumer takes them. Reset sets the crop geometry
 * that every offset in Update relies on. Update either copies the whole crop (first frame, or
 * comparison off) or compares only the damaged rows. It then writes just the differing row bands
 * into the buffer WritablePicture returns, which is a pooled copy whenever another holder shares
 * the kept one. AddChange gathers those bands until TakeChanges hands them out.
 */
#include "GDICapture/StreamPicture.h"

#include <algorithm>
#include <cstring>

namespace vexa {

namespace {

// More changed rectangles than this are described by their bounds.
constexpr size_t kMaxChanges = 16;

// The rows of `part` (first..last, inclusive) that differ between the
// picture and the stream's; first > last when none does.
struct TRowBand {
  // First 0 with Last -1 is the empty band; the first differing row sets both ends.
  int First = 0, Last = -1;
};

}  // namespace

TStreamPicture::~TStreamPicture() { av_buffer_unref(&Picture_); }

void TStreamPicture::Reset(int x, int y, int width, int height, bool compare) {
  av_buffer_unref(&Picture_);
  Pool_.reset();
  X_ = x;
  Y_ = y;
  Width_ = width;
  Height_ = height;
  Compare_ = compare;
  // The kept picture is dropped, so the next take reports the whole picture.
  ChangedWhole_ = true;
  Changes_.clear();
}

AVBufferRef* TStreamPicture::Ref() const { return Picture_ ? av_buffer_ref(Picture_) : nullptr; }

TPictureDamage TStreamPicture::TakeChanges() {
  TPictureDamage changes;
  changes.Whole = ChangedWhole_;
  if (!changes.Whole) changes.Rects = std::move(Changes_);
  Changes_.clear();
  // With no picture yet, the next take still reports Whole; once a picture exists, later changes
  // are collected as rectangles.
  ChangedWhole_ = Picture_ == nullptr;
  return changes;
}

TPictureDamage TStreamPicture::PeekChanges() const {
  TPictureDamage changes;
  changes.Whole = ChangedWhole_;
  if (!changes.Whole) changes.Rects = Changes_;
  return changes;
}

AVBufferRef* TStreamPicture::WritablePicture() {
  // Writing in place happens only when this is the sole reference; otherwise a holder of Ref()
  // would see the picture change under it.
  if (Picture_ && av_buffer_is_writable(Picture_)) return Picture_;
  const size_t size = static_cast<size_t>(Width_) * 4 * Height_;
  // The pool is made lazily for the current crop size plus FFmpeg's input padding, and Reset drops
  // it so a new size gets a new pool.
  if (!Pool_) Pool_.reset(av_buffer_pool_init(size + AV_INPUT_BUFFER_PADDING_SIZE, av_buffer_allocz));
  AVBufferRef* copy = Pool_ ? av_buffer_pool_get(Pool_.get()) : nullptr;
  if (copy && Picture_) std::memcpy(copy->data, Picture_->data, size);
  return copy;
}

void TStreamPicture::AddChange(const TDamageRect& r) {
  if (ChangedWhole_) return;
  Changes_.push_back(r);
  // Example: the 17th rectangle collapses the list into one bounding rectangle, so it never holds
  // more than 16.
  if (Changes_.size() > kMaxChanges) Changes_ = {BoundsOf(Changes_)};
}

TStreamPicture::TUpdate TStreamPicture::Update(const uint8_t* data, int stride,
                                               const std::vector<TDamageRect>* damage) {
  const size_t rowBytes = static_cast<size_t>(Width_) * 4;
  const uint8_t* source = data + static_cast<size_t>(Y_) * stride + static_cast<size_t>(X_) * 4;
  auto sourceRow = [&](int y, int x) { return source + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4; };

  if (!Picture_ || !Compare_) {
    AVBufferRef* picture = WritablePicture();
    if (!picture) return TUpdate::OutOfMemory;
    for (int y = 0; y < Height_; ++y) std::memcpy(picture->data + y * rowBytes, sourceRow(y, 0), rowBytes);
    if (picture != Picture_) {
      av_buffer_unref(&Picture_);
      Picture_ = picture;
    }
    ChangedWhole_ = true;
    Changes_.clear();
    return TUpdate::Changed;
  }

  // The parts to compare, in the picture's coordinates.
  std::vector<TDamageRect> parts;
  if (damage) {
    for (const TDamageRect& d : *damage) {
      // Damage is clipped to the crop and shifted into picture coordinates. Example: crop X 100,
      // width 200, damage X 50, width 100 gives a part at X 0, width 50.
      const int x0 = std::max(d.X, X_), y0 = std::max(d.Y, Y_);
      const int x1 = std::min(d.X + d.Width, X_ + Width_), y1 = std::min(d.Y + d.Height, Y_ + Height_);
      if (x1 > x0 && y1 > y0) parts.push_back(TDamageRect{x0 - X_, y0 - Y_, x1 - x0, y1 - y0});
    }
  } else {
    parts.push_back(TDamageRect{0, 0, Width_, Height_});
  }

  std::vector<TRowBand> bands(parts.size());
  bool changed = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const TDamageRect& p = parts[i];
    const size_t bytes = static_cast<size_t>(p.Width) * 4;
    // Only the first and last differing rows are kept, so matching rows between them are copied
    // too.
    for (int y = p.Y; y < p.Y + p.Height; ++y) {
      if (std::memcmp(Picture_->data + y * rowBytes + static_cast<size_t>(p.X) * 4, sourceRow(y, p.X), bytes) == 0)
        continue;
      if (bands[i].First > bands[i].Last) bands[i].First = y;
      bands[i].Last = y;
    }
    changed = changed || bands[i].First <= bands[i].Last;
  }
  // When every compared row matches, no buffer is taken and no change is recorded.
  if (!changed) return TUpdate::Same;

  AVBufferRef* picture = WritablePicture();
  if (!picture) return TUpdate::OutOfMemory;
  for (size_t i = 0; i < parts.size(); ++i) {
    const TDamageRect& p = parts[i];
    const TRowBand& band = bands[i];
    if (band.First > band.Last) continue;
    const size_t bytes = static_cast<size_t>(p.Width) * 4;
    for (int y = band.First; y <= band.Last; ++y)
      std::memcpy(picture->data + y * rowBytes + static_cast<size_t>(p.X) * 4, sourceRow(y, p.X), bytes);
    AddChange(TDamageRect{p.X, band.First, p.Width, band.Last - band.First + 1});
  }
  if (picture != Picture_) {
    av_buffer_unref(&Picture_);
    Picture_ = picture;
  }
  return TUpdate::Changed;
}

}  // namespace vexa
