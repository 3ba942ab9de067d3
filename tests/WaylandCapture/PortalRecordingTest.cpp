// Recording a Wayland desktop through the screen-cast portal: the pattern
// client's frames in the file, in order and at a constant rate; a crop at an
// offset pixel for pixel; a still screen; the cursor; the second output;
// picture and sound in step.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/time.h>
}

#include "FFEncode/EncoderTestSupport.h"
#include "FFEncode/FFEncode.h"
#include "GDICapture/CaptureFormat.h"
#include "GDICapture/CaptureTestSupport.h"
#include "Support/MediaFixtures.h"
#include "WaylandCapture/RecordedFile.h"
#include "WaylandSupport/PatternPicture.h"
#include "WaylandSupport/PatternWindow.h"
#include "WaylandSupport/PortalScreenCast.h"
#include "WaylandSupport/VirtualPointer.h"
#include "WaylandSupport/WaylandDesktop.h"

namespace vexa::test {
namespace {

int CounterIn(const TRgbImage& picture, int ox, int oy) {
  return ReadPatternCounter([&](int x, int y) { return picture.Luma(x, y); }, ox, oy);
}

class PortalRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXA_REQUIRE_WAYLAND();
    ResetOutputChoice();
    ASSERT_TRUE(Encoder.LoadLibraries("")) << Encoder.LastErrMsg();
    RegisterCaptureInput();
    Encoder.SetOnTerminate([this](void*, const TTerminateInfo& info) {
      if (info.TaskIndex >= 0)
        Result = info;
      else
        Ended = true;
    });
  }

  // Records `device` with `inputLine` into `path` for `ms` milliseconds
  // (`during` runs meanwhile, on this thread); false when it did not start.
  bool Record(const std::string& device, const std::string& inputLine, const std::string& path,
              const std::string& outputLine, int ms, const std::function<void()>& during = nullptr) {
    Ended = false;
    TInputOptions in;
    InitInputOptions(&in);
    in.FileOptions = inputLine;
    const int task = Encoder.AddTask(device, &in);
    if (task < 0) {
      ADD_FAILURE() << "AddTask: " << Encoder.LastErrMsg() << ": " << LastCaptureOpenFailure().Text;
      return false;
    }
    TOutputOptions out;
    InitOutputOptions(&out);
    out.FileOptions = outputLine;
    if (Encoder.SetOutput(task, path, &out) < 0) {
      ADD_FAILURE() << "SetOutput: " << Encoder.LastErrMsg();
      return false;
    }
    Encoder.StartTask(1);
    if (!Encoder.Working()) return false;
    const int64_t begin = av_gettime();
    if (during) during();
    const int64_t left = ms - (av_gettime() - begin) / 1000;
    if (left > 0) PumpFor(static_cast<int>(left));
    RecordedUs = av_gettime() - begin;
    Encoder.Stop(true);
    EXPECT_TRUE(PumpUntil([this] { return Ended; }, 20000));
    EndedUs = av_gettime() - begin;
    Encoder.ClearTasks();
    return true;
  }

  static std::string InputLine(int left, int top, int width, int height, const char* flags = "+client-cursor",
                               const char* rate = "30") {
    return " -f gdicapture  -capture_source portal -capture_offset " + std::to_string(left) + "," +
           std::to_string(top) + " -capture_flags " + flags + "  -s " + std::to_string(width) + "x" +
           std::to_string(height) + " -r " + rate + " ";
  }
  // Lossless, in the capture's own pixel layout.
  static std::string LosslessLine() { return " -c:v ffv1 -pix_fmt bgr0 -vsync 1 "; }

  // Frames are one period apart and as many as the recording lasted.
  void ExpectConstantRate(const TFileSummary& file, double fps) {
    ASSERT_GE(file.FrameTimes.size(), 2u);
    for (size_t i = 1; i < file.FrameTimes.size(); ++i)
      EXPECT_NEAR(file.FrameTimes[i] - file.FrameTimes[i - 1], 1.0 / fps, 0.002) << "frame " << i;
    // From the first frame to the stop: at most the start-up of the stream
    // (the portal's handshake ran before the task started) is missing.
    const double seconds = static_cast<double>(RecordedUs) / 1e6;
    EXPECT_NEAR(static_cast<double>(file.FrameTimes.size()), seconds * fps, fps * 0.35)
        << "recorded for " << seconds << " s";
  }

  TLogCapture Log;
  TFFEncoder Encoder;
  TTempDir Dir;
  TTerminateInfo Result;
  bool Ended = false;
  int64_t RecordedUs = 0;  // from the start to the stop
  int64_t EndedUs = 0;     // from the start to the end of the task
};

TEST_F(PortalRecording, EveryFrameOfA720pScreenAt30FpsInOrder) {
  const TOutputInfo output = SwayOutputs().front();
  ASSERT_EQ(output.Rect.Width, 1280);
  ASSERT_EQ(output.Rect.Height, 720);
  TPatternOptions options;
  options.FullscreenOutput = output.Name;
  options.Fps = 30;
  TPatternWindow window(options);
  ASSERT_TRUE(window.Ok()) << window.Error();
  const std::string path = Dir.Path("720p.mkv");
  // Written at half the size: the counter's cells stay readable, and the
  // encoder leaves the processors to the desktop and the capture.
  ASSERT_TRUE(Record("video=0", InputLine(0, 0, 1280, 720), path, " -c:v mpeg4 -qscale 3 -s 640x360 -vsync 1 ", 4000));
  EXPECT_FALSE(Result.Exception) << Result.ExceptionMsg;

  std::vector<int> counters;
  const TFileSummary file = ReadRecordedFile(path, [&](double, const TRgbImage& p) {
    counters.push_back(ReadPatternCounter([&](int x, int y) { return p.Luma(x / 2, y / 2); }, 0, 0));
  });
  ASSERT_TRUE(file.Opened && file.ReachedEnd);
  EXPECT_EQ(file.DecodeErrors, 0);
  ExpectConstantRate(file, 30);
  EXPECT_FALSE(Log.Has("frame dropped")) << "the capture dropped frames";
  // Each frame shows a whole picture of the client, never an older one than
  // the frame before, and none of the client's pictures that the desktop
  // showed is missing: the client draws at the recording's rate, but the
  // screen (60 Hz) shows some of its pictures a refresh late, and the
  // capture must take those too. (A picture the compositor never showed,
  // with a newer one drawn before its next frame on a stalled machine,
  // cannot be recorded.)
  const std::optional<std::vector<long>> discarded = window.Discarded();
  ASSERT_TRUE(discarded) << "the client did not say which pictures the compositor left out";
  const auto wasShown = [&](long counter) {
    return std::find(discarded->begin(), discarded->end(), counter) == discarded->end();
  };
  int unreadable = 0, backwards = 0, repeats = 0, missing = 0, neverShown = 0;
  for (size_t i = 0; i < counters.size(); ++i) {
    if (counters[i] < 0) {
      ++unreadable;
      continue;
    }
    if (i == 0 || counters[i - 1] < 0) continue;
    if (counters[i] < counters[i - 1]) ++backwards;
    if (counters[i] == counters[i - 1]) ++repeats;
    for (int c = counters[i - 1] + 1; c < counters[i]; ++c) ++(wasShown(c) ? missing : neverShown);
  }
  EXPECT_EQ(unreadable, 0);
  EXPECT_EQ(backwards, 0) << "frames out of order";
  EXPECT_LE(repeats, static_cast<int>(counters.size()) / 2) << "the picture stood still";
  EXPECT_EQ(missing, 0) << "client pictures missing from the file";
  std::printf("720p at 30 fps: %zu frames, %d repeated pictures, %d client frames missing, %d never shown by the "
              "compositor, client frames %d to %d\n",
              counters.size(), repeats, missing, neverShown, counters.front(), counters.back());
}

TEST_F(PortalRecording, ACropAtAnOffsetHoldsExactlyThePatternsPixels) {
  const TOutputInfo output = SwayOutputs().front();
  TPatternOptions options;
  options.FullscreenOutput = output.Name;
  TPatternWindow window(options);
  ASSERT_TRUE(window.Ok()) << window.Error();
  constexpr int kLeft = 10, kTop = 6, kWidth = 640, kHeight = 480;
  const std::string path = Dir.Path("crop.mkv");
  ASSERT_TRUE(Record("video=0", InputLine(output.Rect.X + kLeft, output.Rect.Y + kTop, kWidth, kHeight), path,
                     LosslessLine(), 2500));
  EXPECT_FALSE(Result.Exception) << Result.ExceptionMsg;
  int frames = 0, wrong = 0;
  std::string first;
  const TFileSummary file = ReadRecordedFile(path, [&](double t, const TRgbImage& p) {
    ++frames;
    const int counter = CounterIn(p, -kLeft, -kTop);
    long bad = 0;
    for (int y = 0; y < p.Height && counter >= 0; ++y)
      for (int x = 0; x < p.Width; ++x)
        if (p.At(x, y) != PatternPixel(x + kLeft, y + kTop, output.Rect.Width, static_cast<uint32_t>(counter), 0) &&
            bad++ == 0 && first.empty())
          first = "frame at " + std::to_string(t) + " s, (" + std::to_string(x) + "," + std::to_string(y) + ")";
    if (counter < 0 || bad) ++wrong;
  });
  ASSERT_TRUE(file.Opened);
  EXPECT_EQ(file.Width, kWidth);
  EXPECT_EQ(file.Height, kHeight);
  EXPECT_GT(frames, 30);
  EXPECT_EQ(wrong, 0) << "first difference: " << first;
}

TEST_F(PortalRecording, AStillScreenStillFillsEveryFrame) {
  // The portal sends nothing while the screen stands still: the recording
  // starts with the one picture the client draws once it is up, and from
  // then on every frame repeats it.
  TPatternOptions options;
  options.FullscreenOutput = SwayOutputs().front().Name;
  options.Still = true;
  std::unique_ptr<TPatternWindow> window;
  int64_t shownAt = 0, begin = 0;
  const std::string path = Dir.Path("still.mkv");
  ASSERT_TRUE(Record("video=0", InputLine(0, 0, 640, 360), path, LosslessLine(), 3500, [&] {
    begin = av_gettime();
    window = std::make_unique<TPatternWindow>(options);
    shownAt = av_gettime();
  }));
  EXPECT_FALSE(Result.Exception) << Result.ExceptionMsg;
  ASSERT_TRUE(window->Ok()) << window->Error();
  const long shown = window->Counter();
  // The desktop's pictures while the window came up, then the client's.
  int before = 0, showing = 0, after = 0;
  const TFileSummary file = ReadRecordedFile(path, [&](double, const TRgbImage& p) {
    const bool client = CounterIn(p, 0, 0) == shown;
    if (client) ++showing;
    else if (showing == 0) ++before;
    else ++after;
  });
  ASSERT_TRUE(file.Opened && file.ReachedEnd);
  ASSERT_GE(file.FrameTimes.size(), 2u);
  for (size_t i = 1; i < file.FrameTimes.size(); ++i)
    EXPECT_NEAR(file.FrameTimes[i] - file.FrameTimes[i - 1], 1.0 / 30, 0.002) << "frame " << i;
  EXPECT_EQ(after, 0) << "once drawn, every frame repeats the one picture";
  // The picture stood from the moment the window was up (at the latest) to
  // the stop, and no frame is due before the recording started.
  const double still = static_cast<double>(RecordedUs - (shownAt - begin)) / 1e6;
  EXPECT_GE(showing, static_cast<int>(still * 30) - 3)
      << "the still picture for " << still << " s; " << Log.LinesWith("lost").size() << " losses, "
      << Log.LinesWith("dropped").size() << " drops";
  EXPECT_LE(static_cast<double>(file.FrameTimes.size()), static_cast<double>(EndedUs) / 1e6 * 30 + 3);
  std::printf("still screen: %d frames of the desktop coming up, %d of the still picture (%.2f s)\n", before,
              showing, still);
}

TEST_F(PortalRecording, CursorEmbeddedWithTheFlagAndHiddenWithout) {
  const TOutputInfo output = SwayOutputs().front();
  TPatternOptions options;
  options.FullscreenOutput = output.Name;
  options.Still = true;
  TPatternWindow window(options);
  ASSERT_TRUE(window.Ok()) << window.Error();
  TVirtualPointer pointer;
  ASSERT_TRUE(pointer.Ok()) << pointer.Error();
  ASSERT_TRUE(pointer.MoveTo(600, 400));
  const long counter = window.Counter();
  ASSERT_GE(counter, 0);

  struct TCase {
    const char* Flags;
    const char* Mode;
  } cases[] = {{"+client+cursor", "cursor mode 2"}, {"+client-cursor", "cursor mode 1"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Flags);
    Log.Clear();
    const std::string path = Dir.Path(std::string("cursor") + c.Flags + ".mkv");
    ASSERT_TRUE(Record("video=0", InputLine(500, 300, 320, 240, c.Flags) + " -loglevel debug ", path, LosslessLine(), 1200));
    // The desktop is asked for the cursor in the picture, or for none.
    EXPECT_TRUE(Log.Has(c.Mode));
    long near = 0, away = 0;
    ReadRecordedFile(path, [&](double, const TRgbImage& p) {
      for (int y = 100; y < 116; ++y)
        for (int x = 100; x < 110; ++x)
          near += p.At(x, y) != PatternPixel(x + 500, y + 300, output.Rect.Width, static_cast<uint32_t>(counter), 0);
      for (int y = 180; y < 240; ++y)
        for (int x = 200; x < 320; ++x)
          away += p.At(x, y) != PatternPixel(x + 500, y + 300, output.Rect.Width, static_cast<uint32_t>(counter), 0);
    });
    EXPECT_EQ(away, 0) << "the picture away from the pointer is the client's";
    // The headless compositor draws its cursor into the output itself, so
    // it shows in hidden mode too; with the flag it must be there.
    if (std::string(c.Flags) == "+client+cursor") {
      EXPECT_GT(near, 20) << "no cursor at the pointer";
    }
  }
}

TEST_F(PortalRecording, TheSecondOutputWhenTheDesktopSharesIt) {
  const std::string second = AddOutput(1024, 768);
  ASSERT_FALSE(second.empty());
  TRect rect;
  for (const TOutputInfo& o : SwayOutputs())
    if (o.Name == second) rect = o.Rect;
  ASSERT_GT(rect.X, 0) << "the second output stands right of the first";
  ChooseOutput(second);
  TPatternOptions options;
  options.FullscreenOutput = second;
  TPatternWindow window(options);
  ASSERT_TRUE(window.Ok()) << window.Error();
  // The region is in the coordinates of the monitor's position as the
  // portal reports it (xdg-desktop-portal-wlr says 0,0 for every output).
  TRect reported;
  {
    TPortalSession probe;
    ASSERT_TRUE(probe.Start(TCursorMode::Hidden)) << probe.Error();
    reported = probe.StreamRect();
  }
  ASSERT_EQ(reported.Width, 1024);
  ASSERT_EQ(reported.Height, 768);
  constexpr int kLeft = 8, kTop = 4;  // the counter's cells stay inside
  const std::string path = Dir.Path("second.mkv");
  ASSERT_TRUE(Record("video=0", InputLine(reported.X + kLeft, reported.Y + kTop, 640, 480), path, LosslessLine(), 1500));
  EXPECT_FALSE(Result.Exception) << Result.ExceptionMsg;
  int frames = 0, wrong = 0;
  ReadRecordedFile(path, [&](double, const TRgbImage& p) {
    ++frames;
    const int counter = CounterIn(p, -kLeft, -kTop);
    long bad = counter < 0;
    for (int y = 0; y < p.Height && !bad; ++y)
      for (int x = 0; x < p.Width; ++x)
        bad += p.At(x, y) != PatternPixel(x + kLeft, y + kTop, rect.Width, static_cast<uint32_t>(counter), 0);
    if (bad && wrong++ == 0) p.SavePng("/tmp/vexa-wayland-second-output-wrong.png");
  });
  EXPECT_GT(frames, 20);
  EXPECT_EQ(wrong, 0) << "frames that are not the second output's picture at the region";

  // A region larger than the shared monitor is refused, naming both sizes.
  TInputOptions in;
  InitInputOptions(&in);
  in.FileOptions = InputLine(reported.X + 100, reported.Y, 1280, 720);
  EXPECT_LT(Encoder.AddTask("video=0", &in), 0);
  EXPECT_NE(LastCaptureOpenFailure().Text.find("1280x720 at " + std::to_string(reported.X + 100) + "," +
                                               std::to_string(reported.Y) + " does not fit the shared monitor, 1024x768"),
            std::string::npos)
      << LastCaptureOpenFailure().Text;
  ResetOutputChoice();
}

TEST_F(PortalRecording, PictureAndSoundInStepOverAMinute) {
  TPatternOptions options;
  options.FullscreenOutput = SwayOutputs().front().Name;
  options.Sound = true;
  TPatternWindow window(options);
  ASSERT_TRUE(window.Ok()) << window.Error();
  const int seconds = std::getenv("VEXA_WAYLAND_SYNC_SECONDS") ? std::atoi(std::getenv("VEXA_WAYLAND_SYNC_SECONDS")) : 60;
  const std::string path = Dir.Path("sync.mp4");
  std::vector<int64_t> flashes;
  // The region holds the flash square of the client's full-screen picture.
  constexpr int kLeft = 960, kWidth = 320, kHeight = 240;
  const std::string input = InputLine(kLeft, 0, kWidth, kHeight, "+client-cursor") + " -ar 44100 -ac 2 -sample_fmt s16 ";
  ASSERT_TRUE(Record("video=0:audio=-1", input, path,
                     " -c:v mpeg4 -c:a aac -s 320x240 -ac 2  -b:a 128k -ar 44100 -sn -b:v 2000k -qscale 3 "
                     "  -async 1 -vsync 1 ",
                     seconds * 1000, [&] {
                       PumpFor(1500);
                       for (int i = 0; i < seconds / 3 - 1; ++i) {
                         flashes.push_back(window.Flash());
                         PumpFor(3000);
                       }
                     }));
  EXPECT_FALSE(Result.Exception) << Result.ExceptionMsg;

  // The flash square fades in over kPatternFlashRampMs: the first frame that
  // shows it tells its start to a millisecond.
  const int fx = PatternFlashX(1280) - kLeft, fy = kPatternFlashY;
  std::vector<double> starts;
  std::string lateFlashes;  // first seen at full brightness: grabbed more than the ramp late
  bool lit = false;
  const TFileSummary file = ReadRecordedFile(path, [&](double t, const TRgbImage& p) {
    if (fx + kPatternFlashSize > p.Width) return;
    int sum = 0;
    for (int y = fy + 40; y < fy + 56; ++y)
      for (int x = fx + 40; x < fx + 56; ++x) sum += p.Luma(x, y);
    const int level = sum / 256;
    if (!lit && level > 12) {
      if (level < 240)
        starts.push_back(t - level / 255.0 * kPatternFlashRampMs / 1000.0);
      else
        lateFlashes += " " + std::to_string(t);
    }
    lit = level > 12;
  });
  ASSERT_TRUE(file.Opened && file.HasAudio);
  // A flash whose first frame came more than the ramp late (a machine too
  // busy to grab) tells no start; one such is allowed, as a beep lost.
  ASSERT_GE(file.Beeps.size() + 1, flashes.size()) << "beeps heard";
  int failedFlashes = 0;
  for (int64_t f : flashes) failedFlashes += f < 0;
  ASSERT_GE(starts.size() + 1, flashes.size())
      << "flashes seen; first seen at full brightness at" << lateFlashes << "; " << failedFlashes
      << " flashes the client could not start";
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // The client's beep is heard at the flash's start, but its picture
  // reaches the screen only when the compositor presents it: the screen
  // itself shows the flash that much after the beep. The recording must
  // keep what the screen showed in step with what was heard.
  std::vector<double> lags;
  for (int64_t l : window.FlashLatencies())
    if (l >= 0 && l < 200000) lags.push_back(static_cast<double>(l) / 1e6);
  ASSERT_GE(lags.size() + 2, flashes.size()) << "flashes whose presentation the compositor told";
  const double screenLag = median(lags);
  std::vector<double> offsets;  // beep minus flash in the file, less the screen's own
  std::vector<double> times;    // where in the file
  for (double flash : starts) {
    double best = 1;
    for (double beep : file.Beeps)
      if (std::fabs(beep - flash) < std::fabs(best)) best = beep - flash;
    if (std::fabs(best) < 0.5) {
      offsets.push_back(best + screenLag);
      times.push_back(flash);
    }
  }
  ASSERT_GE(offsets.size() + 2, flashes.size());
  std::string all = " (the screen showed each flash " + std::to_string(std::lround(screenLag * 1000)) +
                    " ms after its beep)";
  for (double o : offsets) all += " " + std::to_string(static_cast<int>(std::lround(o * 1000)));
  // In step: the typical offset (a single flash is placed to a frame, a
  // period at 30 fps, by the constant rate) within 30 ms, at the start as
  // at the end (the least-squares line through the offsets, which a frame's
  // rounding moves far less than it moves a few flashes), and no flash
  // further off than 30 ms and half a period but for a few grabbed late by
  // a busy machine.
  EXPECT_LE(std::fabs(median(offsets)), 0.030) << "beep minus flash, ms:" << all;
  double meanT = 0, meanO = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    meanT += times[i] / static_cast<double>(offsets.size());
    meanO += offsets[i] / static_cast<double>(offsets.size());
  }
  double sTT = 0, sTO = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    sTT += (times[i] - meanT) * (times[i] - meanT);
    sTO += (times[i] - meanT) * (offsets[i] - meanO);
  }
  const double slope = sTT > 0 ? sTO / sTT : 0;
  const double atStart = meanO + slope * (times.front() - meanT), atEnd = meanO + slope * (times.back() - meanT);
  EXPECT_LE(std::fabs(atStart), 0.030) << "offset at the start, by the line; beep minus flash, ms:" << all;
  EXPECT_LE(std::fabs(atEnd), 0.030) << "offset at the end, by the line; beep minus flash, ms:" << all;
  int outside = 0;
  for (double o : offsets) outside += std::fabs(o) > 0.030 + 0.5 / 30;
  EXPECT_LE(outside, std::max(1, static_cast<int>(offsets.size()) / 10)) << "beep minus flash, ms:" << all;
  std::printf("beep minus flash over %d s, ms:%s; by the line %.1f ms at the start, %.1f ms at the end\n", seconds,
              all.c_str(), atStart * 1000, atEnd * 1000);
}

}  // namespace
}  // namespace vexa::test
