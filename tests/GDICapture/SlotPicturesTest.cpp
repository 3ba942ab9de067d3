// Which stream picture each slot of the grabber's schedule takes: a picture
// goes to the slot whose boundary it came by even when the frame is taken
// late, the boundary follows the pictures' phase, and a client drawing at
// the recording's rate on a screen of another refresh rate has every one of
// its pictures in the recording, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "GDICapture/PortalScreenSource.h"
#include "GDICapture/SlotPictures.h"

namespace vexa {
namespace {

constexpr int64_t kPeriod = 33333;  // 30 fps
constexpr int64_t kDue = 10000000;  // the first slot's due time

using TPick = TSlotPictures::TPick;

// Slots whose first boundary is the due time itself (the boundary follows
// the phase only from eight arrivals on).
TSlotPictures SlotsAfterOneFrame() {
  TSlotPictures slots(kPeriod);
  slots.Arrive(1, kDue - kPeriod - 5000);
  uint64_t serial = 0;
  slots.Take(INT64_MAX, serial);
  slots.SlotDone(kDue - kPeriod);
  return slots;
}

TEST(SlotPictures, EachSlotTakesThePictureThatCameByItsBoundary) {
  struct TCase {
    const char* Name;
    std::vector<int64_t> Arrivals;  // pictures 2, 3, ... against the slot's due time
    TPick Pick;
    uint64_t Serial;  // taken by the slot
    uint64_t Next;    // taken by the slot after, with no further picture
  };
  const std::vector<TCase> cases = {
      {"one picture in time", {-15000}, TPick::Newest, 2, 2},
      {"the next slot's picture came before the late grab", {-15000, 700}, TPick::Kept, 2, 3},
      {"two came by the boundary: the newer", {-25000, -5000}, TPick::Newest, 3, 3},
      {"none by the boundary: the late one", {4000}, TPick::Newest, 2, 2},
      {"none by the boundary, two late: the older", {4000, 9000}, TPick::Kept, 2, 3},
      {"none at all: the last again", {}, TPick::Newest, 1, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSlotPictures slots = SlotsAfterOneFrame();
    uint64_t serial = 1;
    bool kept = false;
    for (int64_t a : c.Arrivals) {
      kept = kept || slots.MustKeepNewest(kDue + a);
      slots.Arrive(++serial, kDue + a);
    }
    uint64_t taken = 0;
    EXPECT_EQ(slots.Take(slots.BoundaryOf(kDue), taken), c.Pick);
    EXPECT_EQ(taken, c.Serial);
    // A picture is kept only when the slot takes it.
    EXPECT_EQ(kept, c.Pick == TPick::Kept);
    slots.SlotDone(kDue);
    EXPECT_EQ(slots.Take(slots.BoundaryOf(kDue + kPeriod), taken), TPick::Newest);
    EXPECT_EQ(taken, c.Next);
  }
}

TEST(SlotPictures, NothingIsKeptBeforeTheFirstSlotOrForATakenPicture) {
  TSlotPictures slots(kPeriod);
  slots.Arrive(1, kDue - 40000);
  EXPECT_FALSE(slots.MustKeepNewest(kDue + 40000)) << "no boundary is known before the first slot";
  TSlotPictures taken = SlotsAfterOneFrame();
  EXPECT_FALSE(taken.MustKeepNewest(kDue + 1000)) << "the newest was taken already";
  taken.Arrive(2, kDue - 1000);
  EXPECT_FALSE(taken.MustKeepNewest(kDue - 500)) << "both came by the boundary";
  EXPECT_TRUE(taken.MustKeepNewest(kDue + 500));
}

// The grabber of PortalScreenSource over a stream with arrivals at given
// times: the first frame half a period from the first two pictures, then
// one frame a period, each taken `lateness` after its due time (waiting
// for its boundary and for a late picture as WaitForSlot does). Returns
// the serial (1-based arrival number) each frame took.
std::vector<uint64_t> TakenSerials(const std::vector<int64_t>& arrivals, const std::vector<int64_t>& lateness) {
  TSlotPictures slots(kPeriod);
  size_t next = 0;  // the next arrival to happen
  auto runUntil = [&](int64_t time) {
    for (; next < arrivals.size() && arrivals[next] <= time; ++next) slots.Arrive(next + 1, arrivals[next]);
  };
  const TSlotPhase phase = SlotPhaseOf({arrivals[0], arrivals[1]}, kPeriod);
  int64_t due = phase.Due;
  while (due < arrivals[1]) due += kPeriod;
  runUntil(due);
  std::vector<uint64_t> taken;
  uint64_t serial = 0;
  slots.Take(INT64_MAX, serial);
  slots.SlotDone(due);
  taken.push_back(serial);
  for (size_t k = 0; k < lateness.size() && due + 2 * kPeriod < arrivals.back(); ++k) {
    due += kPeriod;
    const int64_t boundary = slots.BoundaryOf(due);
    runUntil(std::max(due + lateness[k], boundary));
    if (!slots.HasUntakenBy(boundary) && !slots.HasUntaken() && next < arrivals.size() &&
        arrivals[next] <= slots.LateDeadlineOf(due))
      runUntil(arrivals[next]);
    slots.Take(boundary, serial);
    slots.SlotDone(due);
    taken.push_back(serial);
  }
  return taken;
}

// A client drawing at 30 fps, each picture shown at the screen's next
// refresh and delivered 2-4 ms after it (one in twenty 4 ms later still);
// a minute of frames, the grabber late by 0-3 ms and now and then by up to
// 15 ms; the recording starting at any point of the pictures' sweep over
// the refresh. Every picture is taken, once and in order, and the slots
// take one a period, with a few repeats at most; only the first frames,
// placed by two pictures that may have come a refresh apart, may miss one.
TEST(SlotPictures, AClientAtTheRecordingsRateOnAnyRefreshRateLosesNoPicture) {
  struct TCase {
    const char* Name;
    double RefreshHz;
  } cases[] = {{"60 Hz", 60.0}, {"59.94 Hz", 59.94}, {"a slow 56.3 Hz (a loaded headless compositor)", 56.34},
               {"75 Hz", 75.0}, {"144 Hz", 144.0}, {"90 Hz", 90.0}};
  constexpr int kStarts = 8;
  for (const TCase& c : cases) {
    for (int start = 0; start < kStarts; ++start) {
      SCOPED_TRACE(std::string(c.Name) + ", start " + std::to_string(start));
      std::mt19937 random(static_cast<unsigned>(start + 1));
      std::uniform_int_distribution<int64_t> delivery(2000, 4000), late(0, 3000), stall(0, 15000);
      const double refresh = 1e6 / c.RefreshHz;
      // The client's first picture at `start` eighths of a sweep.
      const double clientStart = 5e6 + start * (1e6 / 30) * 7 / kStarts;
      std::vector<int64_t> arrivals;
      for (int n = 0; n < 1800; ++n) {
        const double drawn = clientStart + n * (1e6 / 30) + 1000;
        const double shown = std::ceil(drawn / refresh) * refresh;
        arrivals.push_back(static_cast<int64_t>(shown) + delivery(random) + (n % 20 == 7 ? 4000 : 0));
      }
      std::sort(arrivals.begin(), arrivals.end());  // delivered in order
      std::vector<int64_t> lateness;
      for (int k = 0; k < 1800; ++k) lateness.push_back(k % 50 == 0 ? stall(random) : late(random));

      const std::vector<uint64_t> taken = TakenSerials(arrivals, lateness);
      int missingAtFirst = 0, missing = 0, repeats = 0, backwards = 0;
      for (size_t i = 1; i < taken.size(); ++i) {
        if (taken[i] < taken[i - 1]) ++backwards;
        if (taken[i] == taken[i - 1]) ++repeats;
        if (taken[i] > taken[i - 1] + 1) (i < 8 ? missingAtFirst : missing) += static_cast<int>(taken[i] - taken[i - 1] - 1);
      }
      EXPECT_EQ(backwards, 0);
      EXPECT_LE(missingAtFirst, 1);
      EXPECT_EQ(missing, 0);
      EXPECT_LE(repeats, 2);
      EXPECT_GE(taken.size(), 1790u);
    }
  }
}

// A screen changing twice a slot: each slot takes the newest picture that
// came by its boundary, so the frames never fall behind the screen.
TEST(SlotPictures, AFasterScreenIsTakenAtItsNewestWithoutFallingBehind) {
  std::vector<int64_t> arrivals;
  for (int n = 0; n < 600; ++n) arrivals.push_back(5000000 + n * kPeriod / 2 + (n % 3) * 1000);
  const std::vector<int64_t> lateness(290, 2000);
  const std::vector<uint64_t> taken = TakenSerials(arrivals, lateness);
  for (size_t i = 1; i < taken.size(); ++i) {
    EXPECT_GE(taken[i], taken[i - 1] + 1) << "frame " << i;
    EXPECT_LE(taken[i], taken[i - 1] + 3) << "frame " << i;
  }
  // Two pictures a frame from the first to the last: none fell behind.
  EXPECT_NEAR(static_cast<double>(taken.back() - taken.front()), 2.0 * static_cast<double>(taken.size() - 1), 2.0);
}

}  // namespace
}  // namespace vexa
