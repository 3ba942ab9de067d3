// The headless Wayland desktop of the tests: the screen-cast portal hands over
// a PipeWire stream that carries exactly what a client draws, grim sees the
// same, the output chooser and restore tokens work, a virtual pointer shows a
// cursor, the stream ends when a part of the desktop goes away, and the
// pattern client's flash starts when its beep is heard.
#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "WaylandSupport/PatternPicture.h"
#include "WaylandSupport/PatternWindow.h"
#include "WaylandSupport/PortalScreenCast.h"
#include "WaylandSupport/VirtualPointer.h"
#include "WaylandSupport/WaylandDesktop.h"

namespace vexa::test {
namespace {

std::string ShotPath(const std::string& name) {
  const char* dir = std::getenv("VEXA_TEST_SHOTS");
  return std::string(dir ? dir : "/tmp") + "/vexa-wayland-" + name + ".png";
}

// Pixels of `image` whose window-relative picture differs from the pattern
// at `counter` (the window's top-left at (ox, oy) of the image).
long PatternMismatches(const TRgbImage& image, int ox, int oy, int width, int height, uint32_t counter,
                       std::string* first = nullptr) {
  long bad = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint32_t want = PatternPixel(x, y, width, counter, 0);
      const uint32_t got = image.At(ox + x, oy + y);
      if (got != want && bad++ == 0 && first) {
        char text[96];
        std::snprintf(text, sizeof text, "(%d,%d) is %06x, not %06x", x, y, got, want);
        *first = text;
      }
    }
  return bad;
}

int CounterOf(const TRgbImage& image, int ox, int oy) {
  return ReadPatternCounter([&](int x, int y) { return image.Luma(x, y); }, ox, oy);
}

struct TCast {
  TPortalSession Session;
  std::unique_ptr<TPipeWireFrames> Frames;

  bool Open(TCursorMode cursor = TCursorMode::Hidden) {
    if (!Session.Start(cursor)) return false;
    const int fd = Session.OpenPipeWireRemote();
    if (fd < 0) return false;
    Frames = std::make_unique<TPipeWireFrames>(fd, Session.Node());
    return Frames->Ok();
  }
};

int64_t WallMicros() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Records the test sink's monitor from its own thread and finds when a beep
// (a loud sample after silence) was heard, in wall-clock microseconds.
class TSinkListener {
 public:
  TSinkListener() {
    const char* sink = std::getenv("VEXA_TEST_SINK");
    if (!sink) return;
    const std::string monitor = std::string(sink) + ".monitor";
    pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = kRate * 2 / 100;  // 10 ms
    int error = 0;
    Stream_ = pa_simple_new(nullptr, "vexa-test-listener", PA_STREAM_RECORD, monitor.c_str(), "listen", &spec,
                            nullptr, &attr, &error);
    if (Stream_) Thread_ = std::thread([this] { Run(); });
  }
  ~TSinkListener() {
    Quit_ = true;
    if (Thread_.joinable()) Thread_.join();
    if (Stream_) pa_simple_free(Stream_);
  }
  bool Ok() const { return Stream_ != nullptr; }
  // Forgets what was heard so far.
  void Arm() {
    Onset_ = 0;
    Armed_ = true;
  }
  // The first onset after Arm(); -1 when none within `timeoutMs`.
  int64_t WaitOnset(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Onset_.load() > 0) return Onset_.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  static constexpr uint32_t kRate = 44100;

  void Run() {
    std::vector<int16_t> chunk(kRate / 100);
    int error = 0;
    while (!Quit_) {
      if (pa_simple_read(Stream_, chunk.data(), chunk.size() * sizeof(int16_t), &error) < 0) return;
      // The chunk's last sample was captured the record latency ago.
      const int64_t end = WallMicros() - static_cast<int64_t>(pa_simple_get_latency(Stream_, &error));
      if (!Armed_ || Onset_.load() > 0) continue;
      for (size_t i = 0; i < chunk.size(); ++i)
        if (std::abs(chunk[i]) > 3000) {
          Onset_ = end - static_cast<int64_t>((chunk.size() - i) * 1000000 / kRate);
          break;
        }
    }
  }

  pa_simple* Stream_ = nullptr;
  std::atomic<bool> Quit_{false}, Armed_{false};
  std::atomic<int64_t> Onset_{0};
  std::thread Thread_;
};

class WaylandDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXA_REQUIRE_WAYLAND();
    ResetOutputChoice();
  }
};

TEST_F(WaylandDesktop, PortalOffersMonitorCastsWithAndWithoutCursor) {
  const TScreenCastInfo info = ReadScreenCastInfo();
  ASSERT_TRUE(info.Error.empty()) << info.Error;
  EXPECT_GE(info.Version, 4u);
  EXPECT_TRUE(info.SourceTypes & 1) << "source types " << info.SourceTypes;
  EXPECT_EQ(info.CursorModes & 3, 3u) << "cursor modes " << info.CursorModes;
}

TEST_F(WaylandDesktop, PortalStreamCarriesExactlyWhatTheClientDraws) {
  const std::vector<TOutputInfo> outputs = SwayOutputs();
  ASSERT_FALSE(outputs.empty());
  const TOutputInfo first = outputs.front();
  TPatternWindow window({first.Name});
  ASSERT_TRUE(window.Ok()) << window.Error();

  TCast cast;
  ASSERT_TRUE(cast.Open()) << cast.Session.Error() << (cast.Frames ? cast.Frames->Error() : "");
  EXPECT_EQ(cast.Session.StreamRect().X, first.Rect.X);
  EXPECT_EQ(cast.Session.StreamRect().Width, first.Rect.Width);
  EXPECT_EQ(cast.Session.StreamRect().Height, first.Rect.Height);
  ASSERT_TRUE(cast.Frames->WaitFrames(1, 5000)) << "no frame in 5 s: " << cast.Frames->Error();
  EXPECT_EQ(cast.Frames->Format(),
            "BGRx " + std::to_string(first.Rect.Width) + "x" + std::to_string(first.Rect.Height));

  // The counter moves on from frame to frame, and each frame is the pattern
  // of its counter to the last pixel.
  int previous = -1;
  for (int sample = 0; sample < 5; ++sample) {
    const long seen = cast.Frames->Frames();
    ASSERT_TRUE(cast.Frames->WaitFrames(seen + 3, 5000)) << "the stream stopped after " << seen << " frames";
    const TRgbImage frame = cast.Frames->Latest();
    ASSERT_EQ(frame.Width, first.Rect.Width);
    const int counter = CounterOf(frame, 0, 0);
    ASSERT_GE(counter, 0) << "no counter in frame " << sample;
    EXPECT_GT(counter, previous);
    std::string where;
    EXPECT_EQ(PatternMismatches(frame, 0, 0, frame.Width, frame.Height, static_cast<uint32_t>(counter), &where), 0)
        << "frame with counter " << counter << ": " << where;
    if (sample == 0) frame.SavePng(ShotPath("portal-frame"));
    previous = counter;
  }
}

TEST_F(WaylandDesktop, GrimShowsExactlyWhatTheClientDraws) {
  TPatternOptions options;
  options.X = 100;
  options.Y = 60;
  options.Width = 500;
  options.Height = 300;
  options.Still = true;
  TPatternWindow window(options);
  ASSERT_TRUE(window.Ok()) << window.Error();
  const TRgbImage shot = Screenshot();
  ASSERT_FALSE(shot.Empty());
  shot.SavePng(ShotPath("grim-window"));
  const int counter = CounterOf(shot, 100, 60);
  ASSERT_GE(counter, 0);
  EXPECT_EQ(counter, window.Counter());
  std::string where;
  EXPECT_EQ(PatternMismatches(shot, 100, 60, 500, 300, static_cast<uint32_t>(counter), &where), 0) << where;
  // A crop of the layout names its own offset through the background.
  const TRgbImage crop = ScreenshotRect({100 + 300, 60 + 200, 64, 48});
  ASSERT_EQ(crop.Width, 64);
  EXPECT_EQ(crop.At(0, 0), PatternPixel(300, 200, 500, static_cast<uint32_t>(counter), 0));
}

TEST_F(WaylandDesktop, ChosenSecondOutputIsCastAndNotAskedAgainWithItsToken) {
  const std::string second = AddOutput(800, 600);
  ASSERT_FALSE(second.empty());
  TRect rect;
  for (const TOutputInfo& o : SwayOutputs())
    if (o.Name == second) rect = o.Rect;
  ASSERT_EQ(rect.Width, 800);
  TPatternWindow window({second});
  ASSERT_TRUE(window.Ok()) << window.Error();

  ChooseOutput(second);
  const int asked = OutputChoiceCount();
  std::string token;
  {
    TCast cast;
    ASSERT_TRUE(cast.Session.Start(TCursorMode::Hidden, 2)) << cast.Session.Error();
    EXPECT_EQ(OutputChoiceCount(), asked + 1);
    // xdg-desktop-portal-wlr 0.7 reports every stream at position 0,0.
    EXPECT_EQ(cast.Session.StreamRect().Width, 800);
    EXPECT_EQ(cast.Session.StreamRect().Height, 600);
    token = cast.Session.RestoreToken();
    EXPECT_FALSE(token.empty());
    const int fd = cast.Session.OpenPipeWireRemote();
    ASSERT_GE(fd, 0) << cast.Session.Error();
    cast.Frames = std::make_unique<TPipeWireFrames>(fd, cast.Session.Node());
    ASSERT_TRUE(cast.Frames->WaitFrames(2, 5000)) << cast.Frames->Error();
    const TRgbImage frame = cast.Frames->Latest();
    ASSERT_EQ(frame.Width, 800);
    EXPECT_GE(CounterOf(frame, 0, 0), 0);
  }
  // The desktop would ask for the first output now; the token answers for it.
  ResetOutputChoice();
  TCast again;
  ASSERT_TRUE(again.Session.Start(TCursorMode::Hidden, 2, token)) << again.Session.Error();
  EXPECT_EQ(OutputChoiceCount(), asked + 1);
  EXPECT_EQ(again.Session.StreamRect().Width, 800);
  EXPECT_TRUE(SwayCommand("output " + second + " disable"));
}

TEST_F(WaylandDesktop, DeclinedChoiceStartsNoStream) {
  DeclineOutputChoice();
  TPortalSession session;
  EXPECT_FALSE(session.Start(TCursorMode::Hidden));
  EXPECT_NE(session.Response(), 0u) << session.Error();
  EXPECT_EQ(session.Node(), 0u);
}

TEST_F(WaylandDesktop, VirtualPointerShowsTheCursorWhereItIs) {
  const TOutputInfo first = SwayOutputs().front();
  TPatternOptions options;
  options.FullscreenOutput = first.Name;
  options.Still = true;
  TPatternWindow window(options);
  ASSERT_TRUE(window.Ok()) << window.Error();
  TVirtualPointer pointer;
  ASSERT_TRUE(pointer.Ok()) << pointer.Error();
  ASSERT_TRUE(pointer.MoveTo(600, 400));
  const TRgbImage shot = Screenshot(true);
  ASSERT_FALSE(shot.Empty());
  shot.SavePng(ShotPath("cursor"));
  const uint32_t counter = static_cast<uint32_t>(CounterOf(shot, 0, 0));
  long near = 0;
  for (int y = 400; y < 416; ++y)
    for (int x = 600; x < 610; ++x) near += shot.At(x, y) != PatternPixel(x, y, first.Rect.Width, counter, 0);
  EXPECT_GT(near, 20) << "no cursor drawn at the pointer";
  // Away from the pointer the picture is the client's.
  EXPECT_EQ(PatternMismatches(shot, 0, 0, first.Rect.Width, 300, counter), 0);
}

TEST_F(WaylandDesktop, StoppedPortalStaysAwayUntilStarted) {
  ASSERT_TRUE(StopPart("portal"));
  // A call does not bring it back.
  const TScreenCastInfo gone = ReadScreenCastInfo();
  EXPECT_FALSE(gone.Error.empty());
  EXPECT_EQ(gone.Version, 0u);
  TPortalSession session;
  EXPECT_FALSE(session.Start(TCursorMode::Hidden));
  ASSERT_TRUE(StartPart("portal"));
  EXPECT_GE(ReadScreenCastInfo().Version, 4u);
}

// A part of the desktop that goes away ends the stream; once it is back,
// casting works again.
class WaylandDesktopPart : public WaylandDesktop, public ::testing::WithParamInterface<const char*> {};

TEST_P(WaylandDesktopPart, StreamEndsWhenItStopsAndCastsAgainAfterItsRestart) {
  {
    TPatternWindow window({SwayOutputs().front().Name});
    ASSERT_TRUE(window.Ok()) << window.Error();
    TCast cast;
    ASSERT_TRUE(cast.Open()) << cast.Session.Error();
    ASSERT_TRUE(cast.Frames->WaitFrames(2, 5000)) << cast.Frames->Error();
    ASSERT_TRUE(StopPart(GetParam()));
    for (int i = 0; i < 100 && !cast.Frames->Ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(cast.Frames->Ended()) << "the stream went on without " << GetParam();
  }
  ASSERT_TRUE(StartPart(GetParam()));
  ASSERT_FALSE(SwayOutputs().empty());
  TPatternWindow window({SwayOutputs().front().Name});
  ASSERT_TRUE(window.Ok()) << window.Error();
  TCast cast;
  ASSERT_TRUE(cast.Open()) << cast.Session.Error();
  ASSERT_TRUE(cast.Frames->WaitFrames(2, 5000)) << cast.Frames->Error();
  EXPECT_GE(CounterOf(cast.Frames->Latest(), 0, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Parts, WaylandDesktopPart, ::testing::Values("portal-backend", "sway"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "sway" ? std::string("Compositor")
                                                                    : std::string("PortalBackend");
                         });

TEST_F(WaylandDesktop, FlashStartsWhenItsBeepIsHeard) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no PULSE_SERVER (run under scripts/test-env.sh)";
  // One listener for the program, as for the X11 tests' player: a null sink
  // re-tunes its latency whenever a stream comes or goes.
  static TSinkListener listener;
  ASSERT_TRUE(listener.Ok()) << "cannot record the test sink's monitor";
  TPatternOptions options;
  options.Width = 480;
  options.Height = 240;
  options.Still = true;
  options.Sound = true;
  TPatternWindow window(options);
  ASSERT_TRUE(window.Ok()) << window.Error();
  const TRect square{PatternFlashX(480) + 16, kPatternFlashY + 16, 64, 64};
  auto level = [&] {
    const TRgbImage shot = ScreenshotRect(square);
    return shot.Empty() ? -1 : shot.Luma(32, 32);
  };
  EXPECT_EQ(level(), 0);

  // Five flashes: the median of beep - flash, so one beep held up by a busy
  // machine (in the client or in the listener) does not decide.
  std::vector<double> offsets;
  for (int i = 0; i < 5; ++i) {
    listener.Arm();
    const int64_t flash = window.Flash();
    ASSERT_GT(flash, 0);
    const int64_t heard = listener.WaitOnset(2000);
    ASSERT_GT(heard, 0) << "no beep in the test sink";
    offsets.push_back(static_cast<double>(heard - flash) / 1000.0);
    if (i == 0) {
      // The square lights up and goes dark again.
      int brightest = 0;
      for (int n = 0; n < 40 && brightest < 255; ++n) brightest = std::max(brightest, level());
      EXPECT_EQ(brightest, 255);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPatternFlashRampMs + kPatternFlashHoldMs + 200));
    EXPECT_EQ(level(), 0);
  }
  std::vector<double> sorted = offsets;
  std::sort(sorted.begin(), sorted.end());
  std::string all;
  for (double o : offsets) all += std::to_string(static_cast<int>(std::lround(o))) + " ";
  EXPECT_NEAR(sorted[2], 0.0, 20.0) << "beep against flash, ms: " << all;
}

}  // namespace
}  // namespace vexa::test
