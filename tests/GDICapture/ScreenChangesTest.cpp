// Grabbing only what changed on the screen: frame by frame against a grabber
// that copies the whole rectangle, on the test display, through drawing,
// windows moving and appearing, and the cursor moving and changing.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "CaptureTestSupport.h"
#include "FFUtils/PictureDamage.h"
#include "GDICapture/ScreenThread.h"

namespace vexa {
namespace {

using test::TCaptureInput;
using test::TTestWindow;

constexpr int kLeft = 20, kTop = 20, kWidth = 600, kHeight = 400;

// One pass of the input's grabber, run here, and the packet it queued.
::vexa::TPacketPtr TakeFrame(TCaptureInput& input) {
  TCaptureContext& c = input.Context();
  if (!TScreenThread::CaptureFrame(c)) return nullptr;
  auto lock = c.Queue.Lock();
  return c.Queue.TakeOldest(lock);
}

int Open(TCaptureInput& input, bool changes) {
  return input.Open("video=0", {{"capture_offset", std::to_string(kLeft) + "," + std::to_string(kTop)},
                                {"video_size", std::to_string(kWidth) + "x" + std::to_string(kHeight)},
                                {"framerate", "30"},
                                {"capture_flags", "+cursor-showframe"},
                                {"grab_changes", changes ? "1" : "0"}});
}

// The pixels in which two frames differ, each covered by a rectangle of
// the description? Returns the first one that is not, or an empty text.
std::string Uncovered(const AVPacket* before, const AVPacket* after, const TPictureDamage& damage) {
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const size_t at = (static_cast<size_t>(y) * kWidth + x) * 4;
      if (std::memcmp(before->data + at, after->data + at, 3) == 0) continue;
      bool covered = false;
      for (const TDamageRect& r : damage.Rects)
        covered = covered || (x >= r.X && x < r.X + r.Width && y >= r.Y && y < r.Y + r.Height);
      if (!covered) return std::to_string(x) + "," + std::to_string(y);
    }
  return {};
}

TEST(ScreenChanges, EveryFrameEqualsAWholeCopyAndNamesWhatChanged) {
  VEXA_REQUIRE_DISPLAY();
  test::MovePointer(0, 0);
  TTestWindow window(100, 80, 200, 120, 0x000080);
  window.SetSolidCursor(0xff0000, 16, 4);
  window.DrawCounter(1);
  std::unique_ptr<TTestWindow> other;

  TCaptureInput changes, whole;
  ASSERT_EQ(Open(changes, true), 0);
  ASSERT_EQ(Open(whole, false), 0);

  struct TStep {
    const char* Name;
    std::function<void()> Act;
    bool Unchanged;  // nothing on the screen changed
  };
  const std::vector<TStep> steps = {
      {"first frame", [] {}, false},
      {"nothing changed", [] {}, true},
      {"counter drawn", [&] { window.DrawCounter(77); }, false},
      {"pointer over the window", [] { test::MovePointer(180, 140); }, false},
      {"nothing changed under the cursor", [] {}, true},
      {"pointer moved", [] { test::MovePointer(190, 150); }, false},
      {"drawn under the cursor", [&] { window.Fill(0x308030); }, false},
      {"cursor changed", [&] { window.SetSolidCursor(0x00ffff, 10, 2); }, false},
      {"window moved", [&] { window.Move(240, 200); }, false},
      {"window appeared over it", [&] { other = std::make_unique<TTestWindow>(300, 250, 150, 90, 0xc0c000); }, false},
      {"pointer left the rectangle", [] { test::MovePointer(kLeft + kWidth + 50, 10); }, false},
      {"window closed", [&] { other.reset(); }, false},
      {"counter drawn at the edge", [&] {
         window.Move(kLeft + kWidth - 120, kTop + kHeight - 30);
         window.DrawCounter(200);
       }, false},
      {"nothing changed at last", [] {}, true},
  };

  ::vexa::TPacketPtr previous;  // held, as a queue or an encoder would
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    step.Act();
    window.Sync();
    if (other) other->Sync();
    ::vexa::TPacketPtr a = TakeFrame(changes);
    ::vexa::TPacketPtr b = TakeFrame(whole);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size, b->size);
    ASSERT_EQ(std::memcmp(a->data, b->data, static_cast<size_t>(a->size)), 0);

    const TPictureDamage* damage = DamageOf(a->opaque_ref);
    ASSERT_NE(damage, nullptr);
    EXPECT_EQ(DamageOf(b->opaque_ref), nullptr);
    if (!previous) {
      EXPECT_TRUE(damage->Whole);
    } else {
      ASSERT_FALSE(damage->Whole);
      EXPECT_EQ(Uncovered(previous.get(), a.get(), *damage), "");
      int64_t area = 0;
      for (const TDamageRect& r : damage->Rects) area += static_cast<int64_t>(r.Width) * r.Height;
      EXPECT_LT(area, int64_t{kWidth} * kHeight / 3);
      if (step.Unchanged) {
        EXPECT_TRUE(damage->Rects.empty());
        EXPECT_EQ(a->data, previous->data);  // the same picture, not a copy
      } else {
        EXPECT_FALSE(damage->Rects.empty());
        EXPECT_NE(a->data, previous->data);  // the held one stays as it was
      }
    }
    previous = std::move(a);
  }
  // The kept frame, still held, outlives the input.
  const std::vector<uint8_t> copy(previous->data, previous->data + previous->size);
  changes.Close();
  EXPECT_EQ(std::vector<uint8_t>(previous->data, previous->data + previous->size), copy);
  previous.reset();
  whole.Close();
  EXPECT_EQ(LiveCaptureImages().load(), 0);
}

}  // namespace
}  // namespace vexa
