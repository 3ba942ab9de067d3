// Recordings with sound from a source whose clock runs fast or slow against
// the capture clock (a pipe source fed at a skewed rate), with the
// recorder's lines: every beep stays with its flash from start to end, and
// the sound is continuous (a steady tone keeps its phase, never drops out).
//
// The suite runs 1 % skews for 25 s, which show a drift as fast as 0.1 %
// would in four minutes. VEXA_SKEW_SOAK_SECONDS=N also runs N seconds at
// +-0.1 %.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/time.h>
}

#include "Base/MainThread.h"
#include "EncoderTestSupport.h"
#include "FFEncode/FFEncode.h"
#include "GDICapture/CaptureFormat.h"
#include "GDICapture/CaptureTestSupport.h"
#include "SyncProbe.h"
#include "Support/MediaFixtures.h"

namespace vexa::test {
namespace {

constexpr int kLeft = 100, kTop = 80, kWidth = 320, kHeight = 240;
constexpr int kSquareX = 128, kSquareY = 88, kSquareSize = 64;  // frame coordinates
constexpr double kToneHz = 210.7;  // no whole number of periods in any likely jump
constexpr int kFlashEveryMs = 2500;

struct SkewCase {
  const char* Name;
  double Skew;
  int Seconds;  // 0: VEXA_SKEW_SOAK_SECONDS, skipped when unset
};

class SkewedSoundRecordingTest : public ::testing::TestWithParam<SkewCase> {
 protected:
  void SetUp() override {
    if (!HaveDisplay() || !HaveSound()) GTEST_SKIP() << "needs DISPLAY and PULSE_SERVER (scripts/test-env.sh)";
    Seconds = GetParam().Seconds;
    if (Seconds == 0) {
      const char* soak = std::getenv("VEXA_SKEW_SOAK_SECONDS");
      if (!soak || std::atoi(soak) <= 0) GTEST_SKIP() << "set VEXA_SKEW_SOAK_SECONDS to run";
      Seconds = std::atoi(soak);
    }
    ASSERT_TRUE(Encoder.LoadLibraries("")) << Encoder.LastErrMsg();
    RegisterCaptureInput();
    Encoder.SetOnTerminate([this](void*, const TTerminateInfo& info) {
      if (info.TaskIndex >= 0) Result = info;
      else Ended = true;
    });
  }

  int Seconds = 0;
  TLogCapture Log;
  TFFEncoder Encoder;
  TTempDir Dir;
  TTerminateInfo Result;
  bool Ended = false;
};

TEST_P(SkewedSoundRecordingTest, BeepsStayWithTheirFlashes) {
  TSkewedSource source(GetParam().Skew);
  ASSERT_TRUE(source.Ok()) << "the pipe source did not load";
  const int device = source.DeviceNumber();
  ASSERT_GE(device, 0) << "the pipe source is not listed";
  source.Tone(kToneHz);
  TTestWindow background(kLeft - 20, kTop - 20, kWidth + 40, kHeight + 40, 0x606060);
  TFlashSquare square(kLeft + kSquareX, kTop + kSquareY, kSquareSize);
  MovePointer(1, 1);
  const std::string out = Dir.Path("skewed.mp4");

  TInputOptions in;
  InitInputOptions(&in);
  in.FileOptions = SyncRecordingInputLine(kLeft, kTop, kWidth, kHeight);
  const int task = Encoder.AddTask("video=0:audio=" + std::to_string(device), &in);
  ASSERT_EQ(task, 0) << Encoder.LastErrMsg();
  TOutputOptions outOptions;
  InitOutputOptions(&outOptions);
  outOptions.FileOptions = SyncRecordingOutputLine(kWidth, kHeight);
  ASSERT_GE(Encoder.SetOutput(task, out, &outOptions), 0) << Encoder.LastErrMsg();

  Encoder.StartTask(1);
  ASSERT_TRUE(Encoder.Working());
  // A flash and a beep, both at the same moment of the capture clock, every
  // 2.5 s from the third second on (a source 1 % off takes two seconds to
  // be measured).
  const int64_t started = av_gettime();
  const int64_t end = started + Seconds * 1000000LL;
  for (int64_t at = started + 3000000; at < end - 1500000; at += kFlashEveryMs * 1000LL) {
    source.BeepAt(at, 1000, 150);
    square.FlashAt(at);
    // The next beep is asked for well before it is due, so that a busy
    // machine does not make it late.
    PumpFor(static_cast<int>(std::max<int64_t>(at + kFlashEveryMs * 1000LL - 500000 - av_gettime(), 0) / 1000));
  }
  PumpFor(static_cast<int>(std::max<int64_t>(end - av_gettime(), 0) / 1000));
  Encoder.Stop(true);
  ASSERT_TRUE(PumpUntil([this] { return Ended; }, 20000));
  EXPECT_FALSE(Result.Exception) << Result.ExceptionMsg;

  const TSyncMarks marks = ReadSyncMarks(out, kSquareX, kSquareY, kSquareSize, kToneHz);
  ASSERT_TRUE(marks.Opened);
  EXPECT_EQ(marks.DecodeErrors, 0);
  const int expected = (Seconds * 1000 - 4500) / kFlashEveryMs;
  ASSERT_GE(static_cast<int>(marks.Flashes.size()), expected) << "flashes in the file";
  const std::vector<double> offsets = BeepAfterFlash(marks);
  std::ostringstream all;
  for (size_t i = 0; i < offsets.size(); ++i)
    all << " " << std::lround(marks.Flashes[i]) << "s:" << std::lround(offsets[i] * 10000) / 10.0 << "ms";
  RecordProperty("BeepMinusFlash", all.str());
  std::printf("beep - flash:%s\n", all.str().c_str());
  // Every beep within 15 ms of its flash. A busy machine may grab or draw a
  // single flash late (the picture's timing, not the sound's): such a
  // flash may miss by up to 50 ms when its neighbours are in place, once
  // in five. Sound that drifts moves every offset after it, and sound can
  // move only slowly, so it cannot hide there.
  int outliers = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    ASSERT_FALSE(std::isnan(offsets[i])) << "no beep with the flash at " << marks.Flashes[i] << " s";
    EXPECT_LT(std::fabs(offsets[i]), 0.050) << "beep - flash at " << marks.Flashes[i] << " s";
    if (std::fabs(offsets[i]) <= 0.015) continue;
    ++outliers;
    const bool before = i == 0 || std::fabs(offsets[i - 1]) <= 0.015;
    const bool after = i + 1 == offsets.size() || std::fabs(offsets[i + 1]) <= 0.015;
    EXPECT_TRUE(before && after) << "beep - flash at " << marks.Flashes[i] << " s: " << offsets[i] * 1000 << " ms";
  }
  EXPECT_LE(outliers, std::max<int>(2, static_cast<int>(offsets.size()) / 5));
  // Continuous: the tone's phase moves on smoothly and it never drops out.
  // A jump of 0.4 ms would move it by 0.5 rad; the largest change of pitch
  // the correction makes (0.5 % on top of the skew) changes its advance per
  // window by less than 0.3 rad.
  EXPECT_GE(marks.WorstPhaseJump, 0.0) << "the tone was not found";
  EXPECT_LT(marks.WorstPhaseJump, 0.5) << "radians";
  EXPECT_EQ(marks.ToneGaps, 0);
  // Sound covers the picture.
  EXPECT_NEAR(marks.AudioEnd, marks.VideoEnd, 0.5);
  const auto clock = Log.LinesWith("stepped to the capture clock");
  EXPECT_TRUE(clock.empty()) << clock.front();
}

INSTANTIATE_TEST_SUITE_P(Skews, SkewedSoundRecordingTest,
                         ::testing::Values(SkewCase{"Fast1Percent", 0.01, 25}, SkewCase{"Slow1Percent", -0.01, 25},
                                           SkewCase{"SoakFast01Percent", 0.001, 0},
                                           SkewCase{"SoakSlow01Percent", -0.001, 0}),
                         [](const ::testing::TestParamInfo<SkewCase>& i) { return std::string(i.param.Name); });

}  // namespace
}  // namespace vexa::test
