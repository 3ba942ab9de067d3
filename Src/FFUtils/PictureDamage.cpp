/*
 * Carries a TPictureDamage through the library's reference-counted buffers. NewDamageBuffer copies
 * it into a heap record tagged with a fixed 64-bit value, then hands the record to
 * av_buffer_create with a deleter. DamageOf accepts a buffer only when its size equals the
 * record's and the tag matches. BoundsOf folds rectangles into their bounding box.
 */
#include "FFUtils/PictureDamage.h"

#include <algorithm>
#include <memory>
#include <new>

namespace vexa {

namespace {

// The buffer's bytes are this record; the tag tells it from other opaque data.
struct TDamageRecord {
  static constexpr uint64_t kTag = 0x45474d4144584556ull;  // "VEXDAMGE"
  uint64_t Tag = kTag;
  TPictureDamage Damage;
};

// Runs when the last reference to the buffer goes, deleting the record together with its
// rectangles.
void FreeRecord(void* /*opaque*/, uint8_t* data) { delete reinterpret_cast<TDamageRecord*>(data); }

}  // namespace

// rects must not be empty: front() is read first. Example: {0,0,10,10} and {20,5,4,4} give
// {0,0,24,10}.
TDamageRect BoundsOf(const std::vector<TDamageRect>& rects) {
  int x0 = rects.front().X, y0 = rects.front().Y, x1 = x0 + rects.front().Width, y1 = y0 + rects.front().Height;
  for (const TDamageRect& r : rects) {
    x0 = std::min(x0, r.X);
    y0 = std::min(y0, r.Y);
    x1 = std::max(x1, r.X + r.Width);
    y1 = std::max(y1, r.Y + r.Height);
  }
  return TDamageRect{x0, y0, x1 - x0, y1 - y0};
}

AVBufferRef* NewDamageBuffer(const TPictureDamage& damage) {
  std::unique_ptr<TDamageRecord> record(new (std::nothrow) TDamageRecord);
  if (!record) return nullptr;
  // Copying the rectangles may throw; the unique_ptr then frees the record.
  try {
    record->Damage = damage;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  AVBufferRef* buffer = av_buffer_create(reinterpret_cast<uint8_t*>(record.get()), sizeof(TDamageRecord),
                                         &FreeRecord, nullptr, AV_BUFFER_FLAG_READONLY);
  if (buffer) record.release();  // the buffer frees it
  return buffer;
}

const TPictureDamage* DamageOf(const AVBufferRef* buffer) {
  // Checking the size first means the tag is read only from buffers as large as a record.
  if (!buffer || buffer->size != sizeof(TDamageRecord)) return nullptr;
  const auto* record = reinterpret_cast<const TDamageRecord*>(buffer->data);
  return record->Tag == TDamageRecord::kTag ? &record->Damage : nullptr;
}

}  // namespace vexa
