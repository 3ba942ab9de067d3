// Recordings from a sound source that delivers nothing at first: silence
// stands in from the start of the recording, so the file always has a sound
// track that covers the picture, and sound that comes late keeps its place
// beside the picture.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

extern "C" {
#include <libavutil/time.h>
}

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
constexpr double kToneHz = 210.7;
constexpr const char* kWaiting = "No sound has arrived from the sound source yet";

class LateSoundRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveDisplay() || !HaveSound()) GTEST_SKIP() << "needs DISPLAY and PULSE_SERVER (scripts/test-env.sh)";
    ASSERT_TRUE(Encoder.LoadLibraries("")) << Encoder.LastErrMsg();
    RegisterCaptureInput();
    Encoder.SetOnTerminate([this](void*, const TTerminateInfo& info) {
      if (info.TaskIndex >= 0) Result = info;
      else Ended = true;
    });
  }

  // Starts a recording of the flash square with the recorder's mp4 line and
  // sound from source `device`.
  void Start(int device) {
    TInputOptions in;
    InitInputOptions(&in);
    in.FileOptions = SyncRecordingInputLine(kLeft, kTop, kWidth, kHeight);
    const int task = Encoder.AddTask("video=0:audio=" + std::to_string(device), &in);
    ASSERT_EQ(task, 0) << Encoder.LastErrMsg();
    TOutputOptions out;
    InitOutputOptions(&out);
    out.FileOptions = SyncRecordingOutputLine(kWidth, kHeight);
    ASSERT_GE(Encoder.SetOutput(task, File, &out), 0) << Encoder.LastErrMsg();
    Encoder.StartTask(1);
    ASSERT_TRUE(Encoder.Working());
  }

  void StopAt(int64_t end) {
    PumpFor(static_cast<int>(std::max<int64_t>(end - av_gettime(), 0) / 1000));
    Encoder.Stop(true);
    ASSERT_TRUE(PumpUntil([this] { return Ended; }, 20000));
    EXPECT_FALSE(Result.Exception) << Result.ExceptionMsg;
  }

  TLogCapture Log;
  TFFEncoder Encoder;
  TTempDir Dir;
  std::string File = Dir.Path("late.mp4");
  TTerminateInfo Result;
  bool Ended = false;
};

// Also a recording shorter than the wait for the first sound: it gets its
// silent track at the end.
TEST_F(LateSoundRecordingTest, SourceThatNeverDeliversGivesASilentTrackUnderThePicture) {
  // The source's first frame lies far beyond the recording: it stays mute.
  TSkewedSource source(0, 44100, av_gettime() + 3600 * 1000000LL);
  ASSERT_TRUE(source.Ok()) << "the pipe source did not load";
  const int device = source.DeviceNumber();
  ASSERT_GE(device, 0) << "the pipe source is not listed";
  TFlashSquare square(kLeft + kSquareX, kTop + kSquareY, kSquareSize);
  MovePointer(1, 1);

  for (const int64_t length : {3500000LL, 700000LL}) {
    SCOPED_TRACE(length);
    File = Dir.Path("late-" + std::to_string(length) + ".mp4");
    Encoder.ClearTasks();
    Ended = false;
    const size_t waitingBefore = Log.LinesWith(kWaiting).size();
    const int64_t started = av_gettime();
    Start(device);
    StopAt(started + length);

    const TSyncMarks marks = ReadSyncMarks(File, kSquareX, kSquareY, kSquareSize, kToneHz);
    ASSERT_TRUE(marks.Opened) << "no picture and sound in " << File;
    EXPECT_EQ(marks.DecodeErrors, 0);
    EXPECT_GT(marks.VideoEnd, (length - 500000) / 1e6);
    EXPECT_NEAR(marks.AudioStart, 0.0, 0.05);
    EXPECT_NEAR(marks.AudioEnd, marks.VideoEnd, 0.3);
    EXPECT_TRUE(marks.Beeps.empty());
    // Said once, when the recording waits long enough to notice.
    EXPECT_EQ(Log.LinesWith(kWaiting).size() - waitingBefore, length > 1000000 ? 1u : 0u);
  }
}

TEST_F(LateSoundRecordingTest, SoundThatComesLateKeepsItsPlaceBesideThePicture) {
  // The source starts delivering two seconds into the recording; its beeps
  // come with flashes of the square at the same moments.
  const int64_t started = av_gettime();
  TSkewedSource source(0, 44100, started + 2000000);
  ASSERT_TRUE(source.Ok()) << "the pipe source did not load";
  const int device = source.DeviceNumber();
  ASSERT_GE(device, 0) << "the pipe source is not listed";
  TFlashSquare square(kLeft + kSquareX, kTop + kSquareY, kSquareSize);
  MovePointer(1, 1);
  Start(device);
  source.Tone(kToneHz);
  for (const int64_t at : {started + 3500000, started + 6000000}) {
    // One flash and one beep are pending at a time: each is asked for once
    // the one before has played.
    PumpFor(static_cast<int>(std::max<int64_t>(at - 1000000 - av_gettime(), 0) / 1000));
    source.BeepAt(at, 1000, 150);
    square.FlashAt(at);
  }
  StopAt(started + 8000000);

  const TSyncMarks marks = ReadSyncMarks(File, kSquareX, kSquareY, kSquareSize, kToneHz);
  ASSERT_TRUE(marks.Opened) << "no picture and sound in " << File;
  EXPECT_EQ(marks.DecodeErrors, 0);
  EXPECT_NEAR(marks.AudioStart, 0.0, 0.05) << "silence stands in before the first sound";
  EXPECT_NEAR(marks.AudioEnd, marks.VideoEnd, 0.3);
  ASSERT_EQ(marks.Flashes.size(), 2u);
  const std::vector<double> offsets = BeepAfterFlash(marks);
  // Sound out of place moves both beeps alike; a busy machine may grab or
  // draw one flash late (the picture's timing), by up to 50 ms.
  int inPlace = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    ASSERT_FALSE(std::isnan(offsets[i])) << "no beep with the flash at " << marks.Flashes[i] << " s";
    EXPECT_LT(std::fabs(offsets[i]), 0.050) << "beep - flash at " << marks.Flashes[i] << " s";
    if (std::fabs(offsets[i]) < 0.015) ++inPlace;
  }
  EXPECT_GE(inPlace, 1) << "beep - flash: " << offsets[0] * 1000 << " ms, " << offsets[1] * 1000 << " ms";
  // Once there, the tone goes on without a gap.
  EXPECT_EQ(marks.ToneGaps, 0);
  EXPECT_EQ(Log.LinesWith(kWaiting).size(), 1u);
  EXPECT_TRUE(Log.Has("The first sound has arrived"));
}

}  // namespace
}  // namespace vexa::test
