// Every way the open of a capture input can fail: its log line and its code,
// and nothing left behind.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include "CaptureTestSupport.h"

#include <X11/Xlib.h>

namespace vexa {
namespace {

using test::TCaptureInput;
using test::TLogCapture;

// One failing open: Url and Options go to Open, which must return exactly Code; Lines must all
// appear in the captured log in the listed order, though other lines may sit between them;
// NeedsSound rows are skipped where no sound server is reachable; Name becomes the instance's
// name.
struct FailRow {
  const char* Name;
  const char* Url;
  std::map<std::string, std::string> Options;
  std::vector<std::string> Lines;  // in this order
  int Code;
  bool NeedsSound;
};

class OpenFailureTest : public ::testing::TestWithParam<FailRow> {};

// Each row's open must fail and leave nothing behind: no format context, no extra threads, and no
// capture images or capture windows still counted as live.
TEST_P(OpenFailureTest, LogsAndReturns) {
  VEXA_REQUIRE_DISPLAY();
  const FailRow& r = GetParam();
  if (r.NeedsSound) VEXA_REQUIRE_SOUND();
  // Counted before the open so that any thread the failed open started and did not stop shows up
  // as a difference at the end.
  const int threads = test::ThreadCount();
  TLogCapture log;
  TCaptureInput input;
  EXPECT_EQ(input.Open(r.Url, r.Options), r.Code);
  EXPECT_EQ(input.Format(), nullptr);
  const std::vector<std::string> lines = log.Lines();
  // at only moves forward, so each wanted line is searched for from the previous match onward;
  // this checks the order without requiring the lines to be adjacent.
  size_t at = 0;
  for (const std::string& want : r.Lines) {
    while (at < lines.size() && lines[at] != want) ++at;
    // Once a wanted line is missing, at stays at the end of the log, so every later wanted line is
    // reported as missing too, each with the whole log printed.
    EXPECT_LT(at, lines.size()) << "missing or out of order: " << want << "\nlog: " << ::testing::PrintToString(lines);
  }
  EXPECT_EQ(test::ThreadCount(), threads);  // the clean-up stopped everything
  // Both counters must be back at zero, so whatever the open made before failing has been
  // released.
  EXPECT_EQ(LiveCaptureImages().load(), 0);
  EXPECT_EQ(LiveCaptureWindows().load(), 0);
}

// The usage line logged for any URL that does not parse; where a number fails to parse, the
// specific message comes first and this line follows it.
const char* kInvalid = "Invalid parameters, it should be \"video=hwnd:audio=device_id\"";

// Malformed URLs and option values return AVERROR(EINVAL); failures met while reaching the screen,
// the window or the sound source return AVERROR(EIO). The last argument names each instance after
// its row's Name.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailureTest,
    ::testing::Values(
        FailRow{"CapitalV", "Video=0", {}, {kInvalid}, AVERROR(EINVAL), false},
        FailRow{"NoPrefix", "0", {}, {kInvalid}, AVERROR(EINVAL), false},
        FailRow{"VideoNotANumber",
                "video=abc",
                {},
                {"Failed to parse \"video=abc\": 'abc' is not a valid integer value", kInvalid},
                AVERROR(EINVAL),
                false},
        FailRow{"AudioNotANumber",
                "video=0:audio=one",
                {},
                {"Failed to parse \"video=0:audio=one\": 'one' is not a valid integer value", kInvalid},
                AVERROR(EINVAL),
                false},
        FailRow{"FrameRateText", "video=0", {{"framerate", "abc"}}, {"Could not parse framerate \"abc\"."},
                AVERROR(EINVAL), false},
        FailRow{"FrameRateZero", "video=0", {{"framerate", "0/1"}}, {"Could not parse framerate \"0/1\"."},
                AVERROR(EINVAL), false},
        FailRow{"SizeText", "video=0", {{"video_size", "big"}}, {"Could not parse video size \"big\"."},
                AVERROR(EINVAL), false},
        FailRow{"SizeNegative", "video=0", {{"video_size", "-5x10"}},
                {"Could not parse video size \"-5x10\"."}, AVERROR(EINVAL), false},
        FailRow{"OffsetWithoutComma", "video=0", {{"capture_offset", "10"}},
                {"Could not parse capture-offset \"10\"."}, AVERROR(EINVAL), false},
        FailRow{"OffsetTrailing", "video=0", {{"capture_offset", "10,20x"}},
                {"Could not parse capture-offset \"10,20x\"."}, AVERROR(EINVAL), false},
        FailRow{"OffsetNoX", "video=0", {{"capture_offset", ",20"}}, {"Could not parse capture-offset \",20\"."},
                AVERROR(EINVAL), false},
        FailRow{"OffsetOffScreen", "video=0", {{"capture_offset", "100000,0"}}, {"Invalid properties, aborting."},
                AVERROR(EIO), false},
        FailRow{"NoSuchWindow", "video=4194303", {}, {"Could not get window DC: GetDC() or GetWindowDC() error 3."},
                AVERROR(EIO), false},
        FailRow{"SampleFormatFloat", "audio=-1", {{"sample_fmt", "flt"}},
                {"Invalid sample format: \"flt\", it should be u8 or s16"}, AVERROR(EINVAL), false},
        FailRow{"SampleRateZero", "audio=-1", {{"sample_rate", "0"}}, {"Invalid sample rate 0"}, AVERROR(EINVAL),
                false},
        FailRow{"ChannelsZero", "audio=-1", {{"channels", "0"}}, {"Invalid channels 0"}, AVERROR(EINVAL), false},
        FailRow{"NoSuchSource", "audio=99", {}, {"No such entity"}, AVERROR(EIO), true},
        FailRow{"SourceBelowDefault", "audio=-2", {}, {"No such entity"}, AVERROR(EIO), true},
        FailRow{"TooManyChannels", "audio=-1", {{"channels", "300"}}, {"Invalid argument"}, AVERROR(EIO), true},
        // The video half fails first and the sound source is never opened.
        FailRow{"VideoFailsBeforeAudio", "video=0:audio=99", {{"framerate", "abc"}},
                {"Could not parse framerate \"abc\"."}, AVERROR(EINVAL), false}),
    [](const ::testing::TestParamInfo<FailRow>& i) { return std::string(i.param.Name); });

// The video half opened (with its region frame), then the sound source
// failed: everything made so far is released.
TEST(OpenFailure, VideoReadyLineThenAudioFailure) {
  VEXA_REQUIRE_DISPLAY();
  VEXA_REQUIRE_SOUND();
  TLogCapture log;
  TCaptureInput input;
  // video=0 with a 64x48 region at (3,4) and a frame is valid, so the video half opens; audio=99
  // then fails, and the open returns AVERROR(EIO).
  EXPECT_EQ(input.Open("video=0:audio=99", {{"video_size", "64x48"}, {"capture_offset", "3,4"}, {"capture_flags", "+showframe"}}),
            AVERROR(EIO));
  // Both counters are at zero after the failure, so the frame window and the images the video half
  // made have been released.
  EXPECT_EQ(LiveCaptureImages().load(), 0);
  EXPECT_EQ(LiveCaptureWindows().load(), 0);
  // The video half's ready line proves it had opened before the sound source failed.
  EXPECT_TRUE(log.Has("ready for screen capturing 64x48x32 at (3,4)"));
  EXPECT_TRUE(log.Has("No such entity"));
  EXPECT_FALSE(log.Has("ready for wave recording"));
}

TEST(OpenFailure, NoSoundServer) {
  VEXA_REQUIRE_DISPLAY();
  // The old value is copied at once, because the pointer getenv returns may no longer hold it
  // after setenv.
  const char* saved = std::getenv("PULSE_SERVER");
  const std::string keep = saved ? saved : "";
  // PULSE_SERVER is the PulseAudio client's server address; a socket path that does not exist
  // leaves the open with no sound server to reach.
  setenv("PULSE_SERVER", "unix:/nonexistent/vexa-no-server", 1);
  TLogCapture log;
  TCaptureInput input;
  const int ret = input.Open("video=0:audio=-1", {});
  // Restored right after the open, before any expectation, so later tests see the environment they
  // started with.
  if (saved) setenv("PULSE_SERVER", keep.c_str(), 1); else unsetenv("PULSE_SERVER");
  EXPECT_EQ(ret, AVERROR(EIO));
  EXPECT_TRUE(log.Has("No wave audio recording devices found."));
}

// A screen depth without a pixel format: an 8-bit Xvfb of our own.
TEST(OpenFailure, UnsupportedDepth) {
  VEXA_REQUIRE_DISPLAY();
  if (system("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "no Xvfb";
  int number = 0;
  // Picks the first display number from 171 to 199 with neither a lock file nor a socket; number
  // stays 0 when all are taken, since 0 is never tried.
  for (int n = 171; n < 200 && !number; ++n) {
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
    if (access(lock.c_str(), F_OK) != 0 && access(sock.c_str(), F_OK) != 0) number = n;
  }
  ASSERT_NE(number, 0);
  const std::string display = ":" + std::to_string(number);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // In the child: run Xvfb on that display with one 320x240 screen of depth 8.
  if (pid == 0) {
    // -noreset: a reset after the readiness probe would refuse the capture.
    execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "320x240x8", "-nolisten", "tcp", "-ac", "-noreset",
           static_cast<char*>(nullptr));
    // Reached only if exec failed; _exit leaves without running the test process's exit handlers
    // in the child.
    _exit(127);
  }
  const std::string saved = std::getenv("DISPLAY");
  // The probing connection stays open: a server whose last client leaves
  // resets and refuses connections meanwhile.
  Display* probe = nullptr;
  // Polls every 50 ms, up to 100 times (about 5 s), until the new server accepts a connection.
  for (int i = 0; i < 100 && !probe; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    probe = XOpenDisplay(display.c_str());
  }
  const bool up = probe != nullptr;
  int ret = 0;
  std::vector<std::string> lines;
  if (up) {
    // The capture opens its own connection from DISPLAY, so pointing DISPLAY at the private server
    // makes it read the 8-bit screen.
    setenv("DISPLAY", display.c_str(), 1);
    TLogCapture log;
    TCaptureInput input;
    ret = input.Open("video=0", {});
    lines = log.LinesWith("not supported");
    // DISPLAY goes back before the probe closes, so no later test sees the private display.
    setenv("DISPLAY", saved.c_str(), 1);
    XCloseDisplay(probe);
  }
  // The server is stopped and reaped before any assertion, so a failed assertion still leaves no
  // Xvfb running.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(up) << "private Xvfb did not start";
  EXPECT_EQ(ret, AVERROR(EIO));
  // Exactly one "not supported" line: the depth is refused once.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "image depth 8 not supported ... aborting");
}

}  // namespace
}  // namespace vexa
