// The grabber's frame schedule on synthetic clock values: due times, skipped
// (lost) frames, no drift.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "GDICapture/CapturePause.h"
#include "GDICapture/ScreenThread.h"

namespace vexa {
namespace {

constexpr int64_t kStart = 1700000000000000;  // a capture clock value

// Due time of the next frame in capture clock microseconds.
int64_t NextDue(const TCaptureContext& c) {
  return std::llrint(static_cast<long double>(c.ScheduleCounter) * c.FrameRate.den / c.FrameRate.num);
}

TEST(FrameSchedule, TheFrameAfterTheFirstIsDueOnePeriodLater) {
  struct TRate {
    AVRational Rate;
    double PeriodUs;
  };
  for (const TRate& r : {TRate{{15, 1}, 66666.667}, TRate{{30000, 1001}, 33366.667}, TRate{{2997, 100}, 33366.700}}) {
    TCaptureContext c;
    c.FrameRate = r.Rate;
    StartSchedule(c, kStart);
    EXPECT_NEAR(static_cast<double>(NextDue(c) - kStart), r.PeriodUs, 1.0) << r.Rate.num << "/" << r.Rate.den;
    // Not due right after the first frame: nothing to skip, nothing lost.
    const TDueCheck now = CheckDueTime(c, kStart + 1000);
    EXPECT_NEAR(static_cast<double>(now.WaitUs), r.PeriodUs - 1000, 1.0);
    EXPECT_EQ(now.Skipped, 0);
  }
}

struct DueCase {
  const char* Name;
  int64_t CheckUs;  // time of the check after the first frame
  int64_t Skipped;
};

class DueCheckTest : public ::testing::TestWithParam<DueCase> {};

TEST_P(DueCheckTest, SkipsTheFramesWhoseTimeHasGone) {
  const DueCase& d = GetParam();
  TCaptureContext c;
  c.FrameRate = AVRational{15, 1};
  StartSchedule(c, kStart);
  const int64_t counter = c.ScheduleCounter;

  const TDueCheck r = CheckDueTime(c, kStart + d.CheckUs);
  EXPECT_LE(r.WaitUs, 0);
  EXPECT_EQ(r.Skipped, d.Skipped);
  // The counter steps past the skipped frames and the one about to be taken.
  EXPECT_EQ(c.ScheduleCounter, counter + (d.Skipped + 1) * 1000000);
  EXPECT_NEAR(static_cast<double>(NextDue(c) - kStart), (d.Skipped + 2) * 1000000.0 / 15, 1.0);
}

// At 15 fps frame k (the first is 0) is due k x 66667 us after the start.
INSTANTIATE_TEST_SUITE_P(Cases, DueCheckTest,
                         ::testing::Values(DueCase{"OnTime", 66667, 0},
                                           DueCase{"SlowFirstFrameWithinAPeriod", 120000, 0},
                                           DueCase{"LateByAPeriodLosesOne", 140000, 1},
                                           DueCase{"LateByThreePeriodsLosesThree", 270000, 3}),
                         [](const ::testing::TestParamInfo<DueCase>& i) { return std::string(i.param.Name); });

struct ClaimCase {
  const char* Name;
  double GrabEndsPeriods;  // when the grab of frame 1 finished, in periods after its due time
  int64_t Lost;
};

class ClaimSlotTest : public ::testing::TestWithParam<ClaimCase> {};

// Frame 1 is due one period after the first frame; its grab ends late.
TEST_P(ClaimSlotTest, ALateGrabClaimsTheSlotNearestItsTime) {
  const ClaimCase& d = GetParam();
  TCaptureContext c;
  c.FrameRate = AVRational{15, 1};
  StartSchedule(c, kStart);
  const double periodUs = 1000000.0 / 15;
  const int64_t due = kStart + std::llrint(periodUs);
  ASSERT_EQ(CheckDueTime(c, due).Skipped, 0);
  const int64_t grabbed = due + std::llrint(d.GrabEndsPeriods * periodUs);
  EXPECT_EQ(ClaimCaptureSlot(c, grabbed), d.Lost);
  // The next frame is due in the slot after the claimed one, never in the past.
  EXPECT_NEAR(static_cast<double>(NextDue(c) - kStart), (d.Lost + 2) * periodUs, 1.0);
  EXPECT_GT(NextDue(c), grabbed);
  EXPECT_EQ(CheckDueTime(c, grabbed + 1000).Skipped, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClaimSlotTest,
                         ::testing::Values(ClaimCase{"InItsSlot", 0.05, 0}, ClaimCase{"LessThanHalfAPeriod", 0.45, 0},
                                           ClaimCase{"MoreThanHalfAPeriod", 0.55, 1},
                                           ClaimCase{"DisplayStoodStillASecond", 15.2, 15}),
                         [](const ::testing::TestParamInfo<ClaimCase>& i) { return std::string(i.param.Name); });

TEST(FrameSchedule, TheGrabLeadFollowsTheGrabsWithinAQuarterPeriod) {
  const int64_t period = 16667;  // 60 fps
  struct TCase {
    const char* Name;
    int64_t PictureAfterStart;  // every grab's
    int64_t Expected;
  } cases[] = {
      {"a grab of 2 ms", 2000, 2000},
      {"a grab longer than a quarter period", 9000, period / 4},
      {"grabs too short to measure", 0, 0},
  };
  for (const TCase& c : cases) {
    int64_t lead = 3000;
    for (int i = 0; i < 100; ++i) lead = NextGrabLead(lead, c.PictureAfterStart, period);
    EXPECT_NEAR(static_cast<double>(lead), static_cast<double>(c.Expected), 10.0) << c.Name;
  }
  // One grab held up for a whole period moves the lead by an eighth of the cap at most.
  EXPECT_LE(NextGrabLead(2000, 50000, period) - 2000, (period / 4 - 2000) / 8);
}

// The grabber thread's pass: wake the lead before the due time (late by the
// scheduler's delay), grab for `grabUs`, claim the slot of the grab's end.
int64_t LostOverTenSeconds(bool lead, int64_t grabUs) {
  TCaptureContext c;
  c.FrameRate = AVRational{60, 1};
  StartSchedule(c, kStart);
  const int64_t period = 16667;
  int64_t lost = 0;
  for (int k = 1; k <= 600; ++k) {
    const int64_t delay = (k * 373) % 3500;  // 0 to 3.5 ms
    const int64_t wake = NextDue(c) - c.GrabLeadUs + delay;
    lost += CheckDueTime(c, wake + c.GrabLeadUs).Skipped;
    lost += ClaimCaptureSlot(c, wake + grabUs);
    if (lead) c.GrabLeadUs = NextGrabLead(c.GrabLeadUs, grabUs, period);
  }
  return lost;
}

TEST(FrameSchedule, AGrabBegunItsLengthEarlyKeepsItsSlotWhenTheSchedulerIsLate) {
  // 6 ms grabs (a full 1080p screen on a busy X server) and wake-ups up to
  // 3.5 ms late: without the lead, every grab that ends more than half a
  // period (8.3 ms) after its due time takes the next slot.
  EXPECT_GT(LostOverTenSeconds(false, 6000), 50);
  EXPECT_EQ(LostOverTenSeconds(true, 6000), 0);
  EXPECT_EQ(LostOverTenSeconds(true, 1500), 0);
}

TEST(FrameSchedule, AGrabBegunAheadOfItsSlotStandsForTheSlotsDueTime) {
  TCaptureContext c;
  c.FrameRate = AVRational{15, 1};
  c.VideoEnabled = true;
  StartSchedule(c, kStart);
  c.StartTime.store(kStart);
  const int64_t due = NextDue(c);
  ASSERT_EQ(CheckDueTime(c, due - 4000).WaitUs, 4000);
  ASSERT_EQ(CheckDueTime(c, due).Skipped, 0);  // the slot is taken
  EXPECT_EQ(GrabTimeInSlot(c, due - 3000), due);
  EXPECT_EQ(GrabTimeInSlot(c, due + 2500), due + 2500);

  // A pause left out, rounded to whole periods, ends 2 ms before the slot: a
  // grab that ended 3 ms before it holds the screen after the pause and stands
  // for the slot, not for the paused time.
  auto pause = std::make_shared<TPauseState>();
  const int64_t period = 1000000 / 15;
  pause->Set(true, due - 2000 - 3 * period);
  pause->Set(false, due - 2000 - 3 * period + 2 * period + 100);  // rounded up to three periods
  c.Pause = pause;
  c.PauseMode = pmCut;
  ASSERT_TRUE(c.CutAt(due - 3000));
  EXPECT_FALSE(c.CutAt(GrabTimeInSlot(c, due - 3000)));
}

TEST(FrameSchedule, NtscGridAccumulatesNoError) {
  TCaptureContext c;
  c.FrameRate = AVRational{30000, 1001};
  StartSchedule(c, kStart);
  // One hour of frames, each checked exactly when due.
  const int64_t frames = 30000 * 3600 / 1001;
  for (int64_t k = 1; k <= frames; ++k) {
    const TDueCheck r = CheckDueTime(c, NextDue(c));
    ASSERT_LE(r.WaitUs, 0) << k;
    ASSERT_EQ(r.Skipped, 0) << k;
  }
  // The next frame is frames + 1, due at start + (frames + 1) x 1001/30000 s.
  const double exact = static_cast<double>(frames + 1) * 1001000000.0 / 30000.0;
  EXPECT_NEAR(static_cast<double>(NextDue(c) - kStart), exact, 1.0);
}

}  // namespace
}  // namespace vexa
