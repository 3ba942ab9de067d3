// Screen capture against the test display: picture, rate, timestamps,
// cursor, windows, the queue and its limits.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <regex>
#include <string>

extern "C" {
#include <libavutil/time.h>
}

#include "CaptureTestSupport.h"
#include "GDICapture/CapturePause.h"

namespace vexa {
namespace {

using test::OfStream;
using test::PixelAt;
using test::TCaptureInput;
using test::TLogCapture;
using test::TTestWindow;

// The colour the test windows' border shows in the captured frames.
constexpr uint32_t kMagenta = TTestWindow::kMagenta;

class ScreenCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::HaveDisplay()) GTEST_SKIP() << "no DISPLAY (run under scripts/test-env.sh)";
    // A cursor drawn into a frame would change pixels the tests compare.
    test::MovePointer(0, 0);  // keep the cursor away from the pictures
  }
  // Opens a 32x32 capture of the screen's corner at 10 fps that is paused
  // while `paused` is, keeping or leaving out the paused time.
  static int OpenPausable(TCaptureInput& input, const TCapturePause& paused, const char* mode = "keep") {
    // Capture flags of 0; pause_pointer carries the handle under which the pause switch is
    // registered, and pause_mode chooses whether paused time stays in the timestamps.
    return input.Open("video=0", {{"video_size", "32x32"},
                                  {"framerate", "10"},
                                  {"capture_flags", "0"},
                                  {"pause_pointer", std::to_string(paused.Handle())},
                                  {"pause_mode", mode}});
  }
  TLogCapture Log;
};

// Sum of N over "We lost N frames" lines.
int LostFrames(const TLogCapture& log) {
  // Each "We lost" line must match the whole expected message; one that does not is reported and
  // adds nothing, as the match then has no groups.
  int lost = 0;
  const std::regex re("^We lost (\\d+) frames\\. It might be caused by paused or bad performance or frame rate is too "
                      "high\\.$");
  for (const std::string& line : log.LinesWith("We lost")) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, re)) << line;
    if (m.size() == 2) lost += std::stoi(m[1]);
  }
  return lost;
}

// A window showing a counter that a thread keeps increasing.
class TCounterWindow {
 public:
  // The counter is redrawn every 7 ms, about 143 times a second, faster than any rate these tests
  // capture at, so consecutive frames show different values.
  TCounterWindow(int x, int y) : Window_(x, y, 180, 40, 0x000080) {
    Window_.DrawCounter(0);
    Thread_ = std::thread([this] {
      int value = 0;
      while (!Quit_.load()) {
        // The value is masked to 0 to 255, so the drawn counter wraps after 255.
        Window_.DrawCounter(++value & 0xff);
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
      }
    });
  }
  // The thread is joined here, as a joinable std::thread that is destroyed ends the program.
  ~TCounterWindow() {
    Quit_.store(true);
    Thread_.join();
  }
  static constexpr int kWidth = 180, kHeight = 40;

 private:
  TTestWindow Window_;
  std::atomic<bool> Quit_{false};
  std::thread Thread_;
};

// Rate is the framerate option as written; Fps is its value, used for the expected counts and bit
// rate.
struct RateCase {
  const char* Name;
  const char* Rate;
  double Fps;
};

class CaptureRateTest : public ScreenCaptureTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(CaptureRateTest, PatternCountAndTimestamps) {
  const RateCase& rc = GetParam();
  TCounterWindow window(120, 90);
  TCaptureInput input;
  ASSERT_EQ(input.Open("video=0", {{"capture_offset", "120,90"},
                                   {"video_size", "180x40"},
                                   {"framerate", rc.Rate},
                                   {"capture_flags", "0"}}),
            0);
  // A 180x40 region of the counter window recorded as raw frames of 4 bytes per pixel.
  AVStream* st = input.Format()->streams[0];
  EXPECT_EQ(st->codecpar->codec_id, AV_CODEC_ID_RAWVIDEO);
  EXPECT_EQ(st->codecpar->width, 180);
  EXPECT_EQ(st->codecpar->height, 40);
  EXPECT_EQ(st->codecpar->format, AV_PIX_FMT_BGR0);  // depth 24: no transparency
  EXPECT_EQ(av_q2d(st->avg_frame_rate), rc.Fps);
  // A time base of 1/1000000 makes every pts a count of microseconds.
  EXPECT_EQ(st->time_base.den, 1000000);
  // Width x height x 4 bytes per frame, times the rate, times 8 bits: 180*40*4*15*8 = 3456000 at
  // 15 fps.
  EXPECT_EQ(st->codecpar->bit_rate, std::llrint(180 * 40 * 4 * rc.Fps * 8));

  constexpr int64_t kDuration = 2000000;
  const auto packets = input.ReadUntil(
      [](const std::vector<TPacketPtr>& p) { return p.back()->pts >= kDuration; }, 6000);
  ASSERT_FALSE(packets.empty());
  ASSERT_GE(packets.back()->pts, kDuration);

  int frames = 0, previousCounter = -1;
  int64_t previousPts = -1, skipped = 0;
  const double period = 1000000.0 / rc.Fps;
  for (const TPacketPtr& p : packets) {
    ASSERT_EQ(p->size, 180 * 40 * 4);
    EXPECT_EQ(p->stream_index, 0);
    EXPECT_GT(p->pts, previousPts);
    // A gap is rounded to whole periods and each period beyond the first counts as skipped: at 15
    // fps (66667 µs) a gap of 200000 µs rounds to 3 and adds 2.
    if (previousPts >= 0) skipped += std::max<int64_t>(std::llround((p->pts - previousPts) / period) - 1, 0);
    previousPts = p->pts;
    // Only frames before 2 s are counted, since the last packet read may lie at or beyond it.
    if (p->pts < kDuration) ++frames;
    // The window's border sits exactly on the frame's edges.
    EXPECT_EQ(PixelAt(p.get(), 180, 0, 0), kMagenta);
    EXPECT_EQ(PixelAt(p.get(), 180, 179, 39), kMagenta);
    EXPECT_NE(PixelAt(p.get(), 180, 1, 1), kMagenta);
    const int counter = test::ReadCounter(p.get(), 180, 0, 0);
    EXPECT_GE(counter, 0);
    // The counter wraps at 256; it only moves forward between frames.
    if (previousCounter >= 0 && counter >= 0 && counter < previousCounter) {
      // A drop of more than half the range is taken as the counter wrapping; a smaller drop would
      // mean an older picture came after a newer one.
      EXPECT_GT(previousCounter - counter, 128);
    }
    previousCounter = counter;
  }
  EXPECT_EQ(packets.front()->pts, 0);
  const int lost = LostFrames(Log);
  // Two seconds at the row's rate: 30 frames at 15 fps, about 59.94 at 30000/1001.
  const double expected = kDuration / period;
  EXPECT_NEAR(frames + lost, expected, 2.0) << "frames " << frames << ", lost " << lost;
  // Lost frames are exactly the gaps in the timestamps.
  EXPECT_NEAR(static_cast<double>(lost), static_cast<double>(skipped), 1.0);
  if (lost == 0) {
    EXPECT_NEAR(frames, expected, 2.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, CaptureRateTest,
                         ::testing::Values(RateCase{"Fps15", "15", 15.0}, RateCase{"Ntsc", "30000/1001", 30000.0 / 1001}),
                         [](const ::testing::TestParamInfo<RateCase>& i) { return std::string(i.param.Name); });

// The window starts at (300,200) and the capture at (290,190), so its border starts at (10,10) in
// the frame and its far corner at (300+180-1-290, 200+60-1-190) = (189,69).
TEST_F(ScreenCaptureTest, OffsetPlacesTheRectangle) {
  TTestWindow window(300, 200, 180, 60, 0x00ff00);
  window.DrawCounter(0x5a);
  TCaptureInput input;
  ASSERT_EQ(input.Open("video=0", {{"capture_offset", "290,190"}, {"video_size", "200x80"}, {"capture_flags", "0"}}),
            0);
  EXPECT_TRUE(Log.Has("ready for screen capturing 200x80x32 at (290,190)"));
  const auto packets = input.ReadUntil([](const std::vector<TPacketPtr>&) { return true; }, 3000);
  ASSERT_EQ(packets.size(), 1u);
  const AVPacket* f = packets[0].get();
  EXPECT_EQ(PixelAt(f, 200, 10, 10), kMagenta);
  EXPECT_EQ(PixelAt(f, 200, 189, 69), kMagenta);
  EXPECT_NE(PixelAt(f, 200, 9, 10), kMagenta);
  EXPECT_NE(PixelAt(f, 200, 190, 69), kMagenta);
  EXPECT_EQ(test::ReadCounter(f, 200, 10, 10), 0x5a);
}

// A 300x200 request that starts 100x50 before the screen's corner is cut down to those 100x50
// pixels.
TEST_F(ScreenCaptureTest, SizeClampedAtScreenEdge) {
  int sw = 0, sh = 0;
  test::ScreenSize(sw, sh);
  TTestWindow window(sw - 100, sh - 50, 100, 50, 0x00ff00);
  window.DrawCounter(1);
  TCaptureInput input;
  const std::string offset = std::to_string(sw - 100) + "," + std::to_string(sh - 50);
  ASSERT_EQ(input.Open("video=0", {{"capture_offset", offset}, {"video_size", "300x200"}, {"capture_flags", "0"}}),
            0);
  EXPECT_EQ(input.Format()->streams[0]->codecpar->width, 100);
  EXPECT_EQ(input.Format()->streams[0]->codecpar->height, 50);
  const auto packets = input.ReadUntil([](const std::vector<TPacketPtr>&) { return true; }, 3000);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0]->size, 100 * 50 * 4);
  EXPECT_EQ(PixelAt(packets[0].get(), 100, 0, 0), kMagenta);
  EXPECT_EQ(PixelAt(packets[0].get(), 100, 99, 49), kMagenta);
}

// Columns 0 to 4 of the frame lie left of the screen and read as black; column 5 is screen x 0,
// where the window's border is.
TEST_F(ScreenCaptureTest, NegativeOffsetReadsBlackOffScreen) {
  TTestWindow window(0, 0, 60, 40, 0x00ff00);
  window.DrawCounter(3);
  TCaptureInput input;
  ASSERT_EQ(input.Open("video=0", {{"capture_offset", "-5,0"}, {"video_size", "40x20"}, {"capture_flags", "0"}}), 0);
  const auto packets = input.ReadUntil([](const std::vector<TPacketPtr>&) { return true; }, 3000);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(PixelAt(packets[0].get(), 40, 0, 5), 0u);  // left of the screen
  EXPECT_EQ(PixelAt(packets[0].get(), 40, 5, 0), kMagenta);
}

// A frame window with a client window inside it, as a window manager makes.
struct FramedWindow {
  TTestWindow Frame{500, 300, 220, 180, 0x00ff00};
  TTestWindow Client{10, 30, 200, 140, 0x000080, Frame.Id()};
  FramedWindow() { Client.DrawCounter(0x81); }
};

// With +client the input records only the client area, 200x140, whose own border is at the frame's
// corner.
TEST_F(ScreenCaptureTest, WindowByIdClientArea) {
  FramedWindow w;
  TCaptureInput input;
  ASSERT_EQ(input.Open("video=" + std::to_string(w.Client.Id()), {{"capture_flags", "+client-showframe-cursor"}}), 0);
  EXPECT_EQ(input.Context().Width, 200);
  EXPECT_EQ(input.Context().Height, 140);
  const auto packets = input.ReadUntil([](const std::vector<TPacketPtr>&) { return true; }, 3000);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(PixelAt(packets[0].get(), 200, 0, 0), kMagenta);
  EXPECT_EQ(test::ReadCounter(packets[0].get(), 200, 0, 0), 0x81);
}

// Without +client the recorded area is the top-level frame window, 220x180, so the client's corner
// appears at (10,30).
TEST_F(ScreenCaptureTest, WindowByIdWindowAreaIsTheTopLevelFrame) {
  FramedWindow w;
  TCaptureInput input;
  ASSERT_EQ(input.Open("video=" + std::to_string(w.Client.Id()), {{"capture_flags", "0"}}), 0);
  EXPECT_EQ(input.Context().Width, 220);
  EXPECT_EQ(input.Context().Height, 180);
  const auto packets = input.ReadUntil([](const std::vector<TPacketPtr>&) { return true; }, 3000);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(PixelAt(packets[0].get(), 220, 5, 5), 0x00ff00u);
  EXPECT_EQ(PixelAt(packets[0].get(), 220, 10, 30), kMagenta);
  EXPECT_EQ(test::ReadCounter(packets[0].get(), 220, 10, 30), 0x81);
}

TEST_F(ScreenCaptureTest, WindowCaptureFollowsTheWindowWithOffset) {
  TTestWindow window(100, 100, 180, 40, 0x000080);
  window.DrawCounter(7);
  TCaptureInput input;
  // Frame pixel (8,8) is window pixel (16,16), the spot checked for the counter's lowest bit.
  ASSERT_EQ(input.Open("video=" + std::to_string(window.Id()),
                       {{"capture_offset", "8,8"}, {"video_size", "16x16"}, {"capture_flags", "2"}}),
            0);
  auto first = input.ReadUntil([](const std::vector<TPacketPtr>&) { return true; }, 3000);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(PixelAt(first[0].get(), 16, 8, 8), TTestWindow::kWhite);  // bit 0 of 7
  window.Move(400, 250);
  window.DrawCounter(6);
  // Drops what was recorded around the move and redraw, so the next frame shows the window at its
  // new place with its new counter.
  input.ReadFor(200);
  auto later = input.ReadUntil([](const std::vector<TPacketPtr>&) { return true; }, 3000);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(PixelAt(later[0].get(), 16, 8, 8), TTestWindow::kGrey);  // bit 0 of 6
}

struct CursorCase {
  const char* Name;
  const char* Flags;
  bool Drawn;
};

class CursorTest : public ScreenCaptureTest, public ::testing::WithParamInterface<CursorCase> {};

TEST_P(CursorTest, DrawnOnlyWhenAsked) {
  TTestWindow window(300, 300, 100, 100, 0x000000);
  window.SetSolidCursor(0xff0000, 16, 4);
  // The cursor image starts at frame pixel (36,46) and ends at (51,61), 16 pixels on each side;
  // the checks just past each end must read the black window.
  test::MovePointer(340, 350);  // image from (336, 346)
  TCaptureInput input;
  ASSERT_EQ(input.Open("video=0", {{"capture_offset", "300,300"}, {"video_size", "100x100"},
                                   {"capture_flags", GetParam().Flags}}),
            0);
  const auto packets = input.ReadUntil([](const std::vector<TPacketPtr>&) { return true; }, 3000);
  ASSERT_EQ(packets.size(), 1u);
  const AVPacket* f = packets[0].get();
  if (GetParam().Drawn) {
    EXPECT_EQ(PixelAt(f, 100, 36, 46), 0xff0000u);
    EXPECT_EQ(PixelAt(f, 100, 51, 61), 0xff0000u);
    EXPECT_EQ(PixelAt(f, 100, 35, 46), 0u);
    EXPECT_EQ(PixelAt(f, 100, 52, 61), 0u);
  } else {
    // Without the cursor the whole area around where it would be stays the black of the window.
    for (int y = 40; y < 60; ++y)
      for (int x = 30; x < 56; ++x) ASSERT_EQ(PixelAt(f, 100, x, y), 0u) << x << "," << y;
  }
  // Neither case logs a "cursor info" line.
  EXPECT_TRUE(Log.LinesWith("cursor info").empty());
}

INSTANTIATE_TEST_SUITE_P(Flags, CursorTest,
                         ::testing::Values(CursorCase{"WithCursor", "+cursor-showframe", true},
                                           CursorCase{"WithoutCursor", "+showframe-cursor", false}),
                         [](const ::testing::TestParamInfo<CursorCase>& i) { return std::string(i.param.Name); });

TEST_F(ScreenCaptureTest, CursorRelativeToCapturedClientWindow) {
  TTestWindow window(200, 150, 120, 90, 0x000000);
  window.SetSolidCursor(0x00ffff, 8, 2);
  // The capture offset is 8,8, so client (58,48) is frame (50,40); the image's last pixel is frame
  // (57,47) and (58,48) is past it.
  test::MovePointer(260, 200);  // image from (258, 198) = client (58, 48)
  TCaptureInput input;
  ASSERT_EQ(input.Open("video=" + std::to_string(window.Id()),
                       {{"capture_flags", "+client+cursor-showframe"}, {"capture_offset", "8,8"}}),
            0);
  const auto packets = input.ReadUntil([](const std::vector<TPacketPtr>&) { return true; }, 3000);
  ASSERT_EQ(packets.size(), 1u);
  const int w = input.Context().Width;
  EXPECT_EQ(PixelAt(packets[0].get(), w, 50, 40), 0x00ffffu);
  EXPECT_EQ(PixelAt(packets[0].get(), w, 57, 47), 0x00ffffu);
  EXPECT_EQ(PixelAt(packets[0].get(), w, 58, 48), 0u);
}

TEST_F(ScreenCaptureTest, NonBlockingReadOnEmptyQueueReturnsAtOnce) {
  TCapturePause paused;
  // Paused before the open, so no frame is ever queued.
  paused.Pause();  // nothing is ever queued
  TCaptureInput input;
  ASSERT_EQ(OpenPausable(input, paused), 0);
  input.Format()->flags |= AVFMT_FLAG_NONBLOCK;
  AVPacket* pkt = av_packet_alloc();
  const int64_t t0 = av_gettime();
  // -11 is AVERROR(EAGAIN) here: with AVFMT_FLAG_NONBLOCK an empty queue returns at once, logging
  // one line per read.
  EXPECT_EQ(input.Read(pkt), -11);
  EXPECT_EQ(input.Read(pkt), -11);
  EXPECT_LT(av_gettime() - t0, 500000);  // a blocking read would wait 1000 ms
  EXPECT_EQ(Log.LinesWith("non-block, need read again").size(), 2u);
  av_packet_free(&pkt);
}

TEST_F(ScreenCaptureTest, WaitForPacketEndsWhenAFrameIsQueuedOrTheCaptureStopped) {
  TCapturePause paused;
  paused.Pause();
  TCaptureInput input;
  ASSERT_EQ(OpenPausable(input, paused), 0);
  input.Format()->flags |= AVFMT_FLAG_NONBLOCK;
  const TProgramInputFormat* format = CaptureInputFormat();
  // WaitForPacket takes a timeout in microseconds and returns true once a packet is queued or the
  // capture has stopped.
  ASSERT_NE(format->WaitForPacket, nullptr);
  AVPacket* pkt = av_packet_alloc();
  EXPECT_EQ(input.Read(pkt), -11);  // starts the capture, which is paused
  EXPECT_FALSE(format->WaitForPacket(input.Format(), 50000)) << "nothing was queued";
  paused.Resume();
  EXPECT_TRUE(format->WaitForPacket(input.Format(), 2000000)) << "no frame within 2 s at 10 fps";
  EXPECT_EQ(input.Read(pkt), 0);
  EXPECT_EQ(pkt->size, input.Context().FrameBytes);
  av_packet_unref(pkt);
  paused.Pause();
  while (input.Read(pkt) == 0) av_packet_unref(pkt);  // empty again
  // Setting Stopped directly ends the wait without any frame being queued.
  input.Context().Stopped.store(true);
  EXPECT_TRUE(format->WaitForPacket(input.Format(), 2000000)) << "a stopped capture has its end to read";
  av_packet_free(&pkt);
}

TEST_F(ScreenCaptureTest, BlockingReadWaitsAtMostOneSecond) {
  TCapturePause paused;
  paused.Pause();
  TCaptureInput input;
  ASSERT_EQ(OpenPausable(input, paused), 0);
  AVPacket* pkt = av_packet_alloc();
  const int64_t t0 = av_gettime();
  EXPECT_EQ(input.Read(pkt), -11);
  const int64_t waited = av_gettime() - t0;
  // A blocking read of an empty queue gives up after about one second; the bounds leave room for a
  // loaded machine.
  EXPECT_GE(waited, 950000);
  EXPECT_LT(waited, 3000000);
  EXPECT_TRUE(Log.Has("wait timeout, need read again"));
  // The first read started the capture.
  EXPECT_EQ(Log.LinesWith("Count of GDI objects: ").size(), 1u);
  av_packet_free(&pkt);
}

TEST_F(ScreenCaptureTest, CloseStopsThreadsAndEmptiesTheQueue) {
  const int threads = test::ThreadCount();
  TCaptureInput input;
  // 50 fps for 64x64 with a frame, so opening alone adds threads and one live capture window.
  ASSERT_EQ(input.Open("video=0", {{"video_size", "64x64"}, {"framerate", "50"}, {"capture_flags", "+showframe"}}), 0);
  EXPECT_GT(test::ThreadCount(), threads);
  EXPECT_EQ(LiveCaptureWindows().load(), 1);
  input.Format()->flags |= AVFMT_FLAG_NONBLOCK;
  AVPacket* pkt = av_packet_alloc();
  input.Read(pkt);  // starts the producers
  av_packet_unref(pkt);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // 300 ms at 50 fps is about 15 frames; more than 5 still queued shows nothing was read.
  EXPECT_GT(input.Context().Queue.Count(), 5u);  // left unread
  input.Close();
  EXPECT_EQ(test::ThreadCount(), threads);
  EXPECT_EQ(LiveCaptureImages().load(), 0);
  EXPECT_EQ(LiveCaptureWindows().load(), 0);
  EXPECT_EQ(Log.LinesWith("Count of GDI objects: ").size(), 2u);  // first read and close
  av_packet_free(&pkt);
}

// Packets borrow the frame images: the images of packets still held are
// never grabbed into again, come back when the packets go, and stay valid
// after the input is closed.
TEST_F(ScreenCaptureTest, PacketsBorrowFrameImagesThatOutliveTheInput) {
  TCounterWindow window(120, 90);
  auto input = std::make_unique<TCaptureInput>();
  // Whole copies: every frame in an image of its own (a capture of the
  // changes hands an unchanged frame on again, ScreenChangesTest).
  ASSERT_EQ(input->Open("video=0", {{"capture_offset", "120,90"},
                                    {"video_size", "180x40"},
                                    {"framerate", "50"},
                                    {"capture_flags", "0"},
                                    {"grab_changes", "0"}}),
            0);
  // Four packets are kept for the rest of the test, so their images stay borrowed.
  auto held = input->ReadUntil([](const std::vector<TPacketPtr>& p) { return p.size() >= 4; }, 3000);
  ASSERT_GE(held.size(), 4u);
  std::vector<std::vector<uint8_t>> copies;
  for (const TPacketPtr& p : held) copies.emplace_back(p->data, p->data + p->size);
  // Consecutive held packets point at different memory, so each frame has an image of its own.
  for (size_t i = 1; i < held.size(); ++i) EXPECT_NE(held[i]->data, held[i - 1]->data);

  // While they are held, later frames go elsewhere.
  auto later = input->ReadFor(300);
  EXPECT_GT(later.size(), 5u);
  for (const TPacketPtr& p : later)
    for (const TPacketPtr& h : held) EXPECT_NE(p->data, h->data);
  for (size_t i = 0; i < held.size(); ++i)
    EXPECT_EQ(std::vector<uint8_t>(held[i]->data, held[i]->data + held[i]->size), copies[i]) << i;

  // Released images are grabbed into again.
  std::vector<const uint8_t*> released;
  for (const TPacketPtr& p : later) released.push_back(p->data);
  later.clear();
  auto again = input->ReadFor(200);
  ASSERT_FALSE(again.empty());
  // After the later packets are released, a new frame lands in one of the images they used.
  EXPECT_NE(std::find(released.begin(), released.end(), again.back()->data), released.end());
  again.clear();

  // The input closes with packets still held: their pictures stay intact.
  input.reset();
  // The held packets still own their images, so some stay live after the input has gone.
  EXPECT_GT(LiveCaptureImages().load(), 0);
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(std::vector<uint8_t>(held[i]->data, held[i]->data + held[i]->size), copies[i]) << i;
    EXPECT_GE(test::ReadCounter(held[i].get(), 180, 0, 0), 0);
  }
  held.clear();
  // Releasing the last held packets brings the live image count back to zero.
  EXPECT_EQ(LiveCaptureImages().load(), 0);
}

TEST_F(ScreenCaptureTest, PauseSkipsFramesAndTimestampsJump) {
  TCapturePause paused;
  TCaptureInput input;
  ASSERT_EQ(OpenPausable(input, paused), 0);
  std::thread pauser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    paused.Pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    paused.Resume();
  });
  const auto packets = input.ReadFor(3500);
  pauser.join();
  int64_t jump = 0;
  for (size_t i = 1; i < packets.size(); ++i) jump = std::max(jump, packets[i]->pts - packets[i - 1]->pts);
  // The pause lasts 2 s from 500 ms into the recording, so the largest gap between timestamps is
  // about 2 s.
  EXPECT_GE(jump, 1900000);
  EXPECT_LT(jump, 2300000);
  const auto lines = Log.LinesWith("We lost");
  ASSERT_GE(lines.size(), 1u);
  const int lost = LostFrames(Log);
  // 2 s paused at 10 fps is about 20 frames lost; the range allows for where the pause falls
  // between frames.
  EXPECT_GE(lost, 18);
  EXPECT_LE(lost, 21);
  // Resumed on the same grid: the frames after the pause stay one period apart.
  EXPECT_NEAR(static_cast<double>(packets.back()->pts - packets[packets.size() - 4]->pts), 300000.0, 60000.0);
}

// Left out, the pause leaves neither a gap in the timestamps nor lost
// frames: the frames before and after it are one period apart at most.
TEST_F(ScreenCaptureTest, PauseLeftOutKeepsTheTimestampsContinuous) {
  TCapturePause paused;
  TCaptureInput input;
  ASSERT_EQ(OpenPausable(input, paused, "cut"), 0);
  std::thread pauser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    paused.Pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    paused.Resume();
  });
  const auto packets = input.ReadFor(3000);
  pauser.join();
  ASSERT_GE(packets.size(), 12u);
  int64_t jump = 0;
  for (size_t i = 1; i < packets.size(); ++i) {
    EXPECT_GT(packets[i]->pts, packets[i - 1]->pts);
    jump = std::max(jump, packets[i]->pts - packets[i - 1]->pts);
  }
  EXPECT_LT(jump, 100000 + 30000) << "more than a period between two frames";
  // About 1.5 s of the 3 s were recorded, at 10 fps.
  EXPECT_NEAR(static_cast<double>(packets.back()->pts), 1.5e6, 0.4e6);
  EXPECT_EQ(LostFrames(Log), 0);
}

// The option line names a pause switch by the handle the program registered;
// any other number is refused when the input opens, never read as an address.
TEST_F(ScreenCaptureTest, UnknownPauseHandleIsRefused) {
  TCapturePause registered;
  // An arbitrary number, one near the registered handle, and a negative one are all refused.
  for (const std::string& value : {std::string("1234"), std::to_string(registered.Handle() + 1000), std::string("-7")}) {
    SCOPED_TRACE(value);
    TCaptureInput input;
    EXPECT_EQ(input.Open("video=0", {{"video_size", "32x32"}, {"pause_pointer", value}}), AVERROR(EINVAL));
    EXPECT_FALSE(Log.LinesWith("pause_pointer " + value + " names no pause switch of this program").empty());
  }
  TCaptureInput input;
  // The registered handle itself opens normally.
  EXPECT_EQ(input.Open("video=0", {{"video_size", "32x32"}, {"pause_pointer", std::to_string(registered.Handle())}}),
            0);
}

TEST_F(ScreenCaptureTest, FullQueueDropsInTheThresholdPattern) {
  // 40000-byte frames against 200000 bytes (rtbufsize x 10): five frames fill it.
  TCaptureInput input;
  ASSERT_EQ(input.Open("video=0", {{"video_size", "100x100"},
                                   {"framerate", "25"},
                                   {"capture_flags", "0"},
                                   {"rtbufsize", "20000"}}),
            0);
  // max_picture_buffer is ten times rtbufsize: 20000 x 10 = 200000 bytes, five 100x100x4 frames of
  // 40000 bytes.
  EXPECT_EQ(input.Format()->max_picture_buffer, 200000u);
  input.Format()->flags |= AVFMT_FLAG_NONBLOCK;
  AVPacket* pkt = av_packet_alloc();
  // The first read starts the capture; nothing is read afterwards, so the queue only fills.
  EXPECT_EQ(input.Read(pkt), -11);  // starts the capture, takes nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // Frames 1-4 meet 0, 20, 40, 60 % against 75, 87, 100, 62: kept. Frame 5
  // meets 80 % against 75: dropped; frame 6 80 % against 87: kept; from then
  // on the queue is 100 % full and every frame drops.
  EXPECT_EQ(input.Context().Queue.Count(), 5u);
  // The first drop comes at 80% and the later ones at 100%, in that order.
  const auto drops = Log.LinesWith("frame dropped!");
  ASSERT_GE(drops.size(), 3u);
  EXPECT_EQ(drops[0], "real-time buffer 80% full! frame dropped!");
  EXPECT_EQ(drops[1], "real-time buffer 100% full! frame dropped!");
  EXPECT_EQ(drops[2], "real-time buffer 100% full! frame dropped!");
  av_packet_free(&pkt);
}

TEST_F(ScreenCaptureTest, VanishedWindowEndsTheInputWithIoError) {
  auto window = std::make_unique<TTestWindow>(50, 50, 64, 64, 0x00ff00);
  TCaptureInput input;
  ASSERT_EQ(input.Open("video=" + std::to_string(window->Id()), {{"capture_flags", "+client"}, {"framerate", "20"}}),
            0);
  ASSERT_FALSE(input.ReadUntil([](const std::vector<TPacketPtr>&) { return true; }, 3000).empty());
  window.reset();
  int ret = 0;
  AVPacket* pkt = av_packet_alloc();
  // Reads up to 50 times, skipping EAGAIN, until the input reports a real error.
  for (int i = 0; i < 50; ++i) {
    ret = input.Read(pkt);
    av_packet_unref(pkt);
    if (ret < 0 && ret != AVERROR(EAGAIN)) break;
  }
  av_packet_free(&pkt);
  EXPECT_EQ(ret, AVERROR(EIO));
  const auto lines = Log.LinesWith("Failed to capture image: BitBlt() error ");
  // The failed grab is logged once, not once per read.
  ASSERT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace vexa
