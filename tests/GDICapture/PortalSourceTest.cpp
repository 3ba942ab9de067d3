// The Wayland screen source without a desktop: the region's crop of a shared
// monitor, the stream's pixel layouts, the cursor sent as metadata, the
// choice of the source, the permission's receivers, and the opens that must
// fail with a message naming the cause (a window, a bus without the portal,
// no bus at all).
#include <gtest/gtest.h>
#include <spa/param/video/raw.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "GDICapture/CaptureTestSupport.h"
#include "GDICapture/PipeWireStream.h"
#include "GDICapture/PortalScreenSource.h"
#include "GDICapture/ScreenCastPermission.h"
#include "GDICapture/ScreenSource.h"
#include "Support/BareBus.h"

namespace vexa::test {
namespace {

// Each row gives a region, the size of the picture the monitor's stream delivers, whether the
// region fits, and the crop expected in picture pixels. In the scaled row the picture is twice the
// monitor's 640x360, so the region at (10,20) of 320x180 becomes the crop (20,40) of 640x360; in
// the to-the-edges row a zero size reaches the monitor's edges, 1280-100 by 720-100.
TEST(PortalRegion, CropOfTheMonitorPicture) {
  struct TCase {
    const char* Name;
    TMonitorRegion Region;
    int PictureWidth, PictureHeight;
    bool Fits;
    TStreamRect Crop;
  } cases[] = {
      {"whole monitor", {0, 0, 0, 0, 0, 0, 1280, 720}, 1280, 720, true, {0, 0, 1280, 720}},
      {"region inside", {100, 50, 640, 480, 0, 0, 1280, 720}, 1280, 720, true, {100, 50, 640, 480}},
      {"to the edges", {100, 100, 0, 0, 0, 0, 1280, 720}, 1280, 720, true, {100, 100, 1180, 620}},
      {"second monitor", {1380, 100, 640, 480, 1280, 0, 1024, 768}, 1024, 768, true, {100, 100, 640, 480}},
      {"size from the picture", {0, 0, 800, 600, 0, 0, 0, 0}, 800, 600, true, {0, 0, 800, 600}},
      {"scaled monitor", {10, 20, 320, 180, 0, 0, 640, 360}, 1280, 720, true, {20, 40, 640, 360}},
      {"exactly the corner", {640, 240, 640, 480, 0, 0, 1280, 720}, 1280, 720, true, {640, 240, 640, 480}},
      {"too wide", {800, 0, 640, 480, 0, 0, 1280, 720}, 1280, 720, false, {}},
      {"too high", {0, 300, 640, 480, 0, 0, 1280, 720}, 1280, 720, false, {}},
      {"left of the monitor", {1200, 0, 640, 480, 1280, 0, 1024, 768}, 1024, 768, false, {}},
      {"negative offset", {-10, 0, 640, 480, 0, 0, 1280, 720}, 1280, 720, false, {}},
  };
  // The borderline rows: the corner row ends exactly at 640+640=1280 and fits, while the too-wide
  // row ends at 800+640=1440 and does not.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TStreamRect crop;
    std::string error;
    // The error text is printed when the result differs from the row, so a wrong refusal shows its
    // message.
    ASSERT_EQ(CropOfRegion(c.Region, c.PictureWidth, c.PictureHeight, crop, error), c.Fits) << error;
    if (c.Fits) {
      EXPECT_EQ(crop.X, c.Crop.X);
      EXPECT_EQ(crop.Y, c.Crop.Y);
      EXPECT_EQ(crop.Width, c.Crop.Width);
      EXPECT_EQ(crop.Height, c.Crop.Height);
      continue;
    }
    // The message names the region's size and the monitor's.
    const int monitorWidth = c.Region.MonitorWidth, monitorHeight = c.Region.MonitorHeight;
    // A refusal must name the region's size and the monitor's, each as width x height, and say
    // that it does not fit.
    EXPECT_NE(error.find(std::to_string(c.Region.Width) + "x" + std::to_string(c.Region.Height)), std::string::npos)
        << error;
    EXPECT_NE(error.find(std::to_string(monitorWidth) + "x" + std::to_string(monitorHeight)), std::string::npos)
        << error;
    EXPECT_NE(error.find("does not fit"), std::string::npos) << error;
  }
}

// Byte offsets of red, green and blue in a 4-byte pixel, read from the
// name of an SPA layout: "BGRx" has blue at 0, green at 1, red at 2.
void OffsetsFromName(const std::string& name, int& r, int& g, int& b) {
  // std::string::find gives the letter's index, which is its byte offset because each letter
  // stands for one byte: "xRGB" gives red 1, green 2, blue 3.
  r = static_cast<int>(name.find('R'));
  g = static_cast<int>(name.find('G'));
  b = static_cast<int>(name.find('B'));
}

// The schedule's phase for pictures of a screen changing at about the
// recording's rate: half a period from where they come, also when they
// straddle the period's edge, with their mean age at the slot.
TEST(PortalSchedule, SlotsGoHalfAPeriodFromThePictures) {
  // kPeriod is one period of about 30 fps in microseconds; kBase is any start time far from zero.
  constexpr int64_t kPeriod = 33333, kBase = 5000000;
  struct TCase {
    const char* Name;
    std::vector<int64_t> Offsets;  // arrival of picture i: kBase + i x kPeriod + offset
    int64_t DuePhase;               // expected slot phase against kBase, within 1 ms
    int64_t Lead;                   // expected mean age at the slot, within 1 ms
  };
  const std::vector<TCase> cases = {
      {"steady", {4000, 4000, 4000, 4000}, 4000 + kPeriod / 2, kPeriod / 2},
      {"a few milliseconds either way", {2000, 5000, 1000, 4000, 3000}, 3000 + kPeriod / 2, kPeriod / 2},
      {"around the period's edge", {-1000, 1000, -1000, 1000}, kPeriod / 2, kPeriod / 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<int64_t> arrivals;
    // Picture i arrives one period after picture i-1, moved by its row's offset.
    for (size_t i = 0; i < c.Offsets.size(); ++i) arrivals.push_back(kBase + static_cast<int64_t>(i) * kPeriod + c.Offsets[i]);
    const TSlotPhase phase = SlotPhaseOf(arrivals, kPeriod);
    ASSERT_TRUE(phase.Known);
    // Wraps the difference into the half-open range from -kPeriod/2 to kPeriod/2, so a slot one
    // whole period away counts as on time: a raw difference of 33000 gives (33000+33333+16666) mod
    // 33333 - 16666 = -333.
    const int64_t phaseError = ((phase.Due - kBase - c.DuePhase) % kPeriod + kPeriod + kPeriod / 2) % kPeriod - kPeriod / 2;
    EXPECT_LE(std::llabs(phaseError), 1000) << "slot phase " << (phase.Due - kBase) % kPeriod;
    EXPECT_NEAR(static_cast<double>(phase.Lead), static_cast<double>(c.Lead), 1000);
    // Every picture comes at least a quarter period from a slot.
    for (int64_t a : arrivals) {
      // d is the arrival's distance after the slot, modulo one period; min(d, kPeriod-d) is then
      // its distance to the nearest slot, which must be at least 8333 µs.
      const int64_t d = ((a - phase.Due) % kPeriod + kPeriod) % kPeriod;
      EXPECT_GE(std::min(d, kPeriod - d), kPeriod / 4) << "arrival " << a - kBase;
    }
  }
  // No arrivals or a single one gives no spacing to learn from, so the phase stays unknown.
  EXPECT_FALSE(SlotPhaseOf({}, kPeriod).Known);
  EXPECT_FALSE(SlotPhaseOf({kBase}, kPeriod).Known);
}

// Each accepted 32-bit layout must map to an FFmpeg pixel format whose red, green and blue
// components (comp 0, 1, 2) sit at the byte offsets the layout's name spells, four bytes apart.
TEST(PortalFormats, EveryThirtyTwoBitLayoutMapsToTheSameBytes) {
  struct TCase {
    uint32_t Spa;
    const char* Name;
  } cases[] = {{SPA_VIDEO_FORMAT_BGRx, "BGRx"}, {SPA_VIDEO_FORMAT_BGRA, "BGRA"}, {SPA_VIDEO_FORMAT_RGBx, "RGBx"},
               {SPA_VIDEO_FORMAT_RGBA, "RGBA"}, {SPA_VIDEO_FORMAT_xRGB, "xRGB"}, {SPA_VIDEO_FORMAT_xBGR, "xBGR"},
               {SPA_VIDEO_FORMAT_ARGB, "ARGB"}, {SPA_VIDEO_FORMAT_ABGR, "ABGR"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const AVPixelFormat format = PixelFormatOfSpaVideo(c.Spa);
    ASSERT_NE(format, AV_PIX_FMT_NONE);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    ASSERT_NE(d, nullptr);
    int r, g, b;
    OffsetsFromName(c.Name, r, g, b);
    EXPECT_EQ(d->comp[0].offset, r) << d->name;
    EXPECT_EQ(d->comp[1].offset, g) << d->name;
    EXPECT_EQ(d->comp[2].offset, b) << d->name;
    EXPECT_EQ(d->comp[0].step, 4) << d->name;
    // Each layout is listed once among the accepted formats, and the size check below makes this
    // table the whole list.
    EXPECT_EQ(std::count(AcceptedSpaVideoFormats().begin(), AcceptedSpaVideoFormats().end(), c.Spa), 1);
  }
  EXPECT_EQ(AcceptedSpaVideoFormats().size(), std::size(cases));
  // Formats not four bytes per pixel, and the unknown format, map to no pixel format.
  for (uint32_t other : {SPA_VIDEO_FORMAT_NV12, SPA_VIDEO_FORMAT_RGB, SPA_VIDEO_FORMAT_I420, SPA_VIDEO_FORMAT_UNKNOWN})
    EXPECT_EQ(PixelFormatOfSpaVideo(other), AV_PIX_FMT_NONE) << other;
}

// The red pixel has alpha 128, so premultiplied it becomes alpha 0x80 and red 255*128/255 = 0x80,
// giving 0x80800000; the opaque white pixel stays 0xffffffff.
TEST(PortalCursor, MetadataBitmapsBecomePremultipliedArgb) {
  // One half-transparent red pixel and one opaque white one, per layout.
  struct TCase {
    uint32_t Spa;
    uint8_t Pixels[8];
  } cases[] = {{SPA_VIDEO_FORMAT_RGBA, {255, 0, 0, 128, 255, 255, 255, 255}},
               {SPA_VIDEO_FORMAT_BGRA, {0, 0, 255, 128, 255, 255, 255, 255}},
               {SPA_VIDEO_FORMAT_ARGB, {128, 255, 0, 0, 255, 255, 255, 255}},
               {SPA_VIDEO_FORMAT_ABGR, {128, 0, 0, 255, 255, 255, 255, 255}}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Spa);
    std::vector<unsigned long> argb;
    // Two pixels wide, one high, with a stride of 8 bytes: exactly one row of two 4-byte pixels.
    ASSERT_TRUE(CursorBitmapToArgb(c.Spa, c.Pixels, 2, 1, 8, argb));
    ASSERT_EQ(argb.size(), 2u);
    EXPECT_EQ(argb[0], 0x80800000ul);
    EXPECT_EQ(argb[1], 0xfffffffful);
  }
  std::vector<unsigned long> argb;
  const uint8_t pixels[8] = {};
  EXPECT_FALSE(CursorBitmapToArgb(SPA_VIDEO_FORMAT_BGRx, pixels, 2, 1, 8, argb)) << "no alpha: not a cursor";
  // A stride of 4 bytes cannot hold two 4-byte pixels, so the bitmap is refused.
  EXPECT_FALSE(CursorBitmapToArgb(SPA_VIDEO_FORMAT_RGBA, pixels, 2, 1, 4, argb)) << "stride below the width";
}

TEST(PortalCursor, DrawnIntoEveryStreamLayout) {
  const unsigned long cursor[4] = {0xffff0000ul, 0xff00ff00ul, 0xff0000fful, 0};  // red, green, blue, clear
  for (uint32_t spa : AcceptedSpaVideoFormats()) {
    const AVPixelFormat format = PixelFormatOfSpaVideo(spa);
    SCOPED_TRACE(av_get_pix_fmt_name(format));
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    // A 4x4 frame, 16 bytes per row, filled with 0x10 so untouched bytes differ from both 0 and
    // 255.
    std::vector<uint8_t> frame(4 * 4 * 4, 0x10);
    // A 2x2 cursor whose hot spot lands at (1, 1); its clear pixel leaves the frame alone.
    BlendCursor(frame.data(), 16, 4, 4, format, cursor, 2, 2, 1, 1);
    // Reads component c of pixel (x, y) at its layout's byte offset, so one set of checks serves
    // every layout.
    auto channel = [&](int x, int y, int c) { return frame[static_cast<size_t>(y * 16 + x * 4 + d->comp[c].offset)]; };
    // The cursor's pixels, in row order, land at (1,1), (2,1), (1,2) and (2,2): red, green, blue
    // and the clear one.
    EXPECT_EQ(channel(1, 1, 0), 255);
    EXPECT_EQ(channel(1, 1, 1), 0);
    EXPECT_EQ(channel(2, 1, 1), 255);
    EXPECT_EQ(channel(2, 1, 0), 0);
    EXPECT_EQ(channel(1, 2, 2), 255);
    EXPECT_EQ(channel(2, 2, 0), 0x10) << "a clear cursor pixel";
    EXPECT_EQ(channel(0, 0, 0), 0x10) << "outside the cursor";
  }
}

// Sets an environment variable, or removes it when value is null, for the object's lifetime; the
// destructor puts back the earlier value, or removes the variable if it had none.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : Name_(name) {
    if (const char* old = std::getenv(name)) {
      Had_ = true;
      // Copied into a string, since the pointer from getenv may no longer hold the value after
      // setenv.
      Old_ = old;
    }
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (Had_)
      setenv(Name_.c_str(), Old_.c_str(), 1);
    else
      unsetenv(Name_.c_str());
  }

 private:
  std::string Name_, Old_;
  bool Had_ = false;
};

// With Auto, a non-empty WAYLAND_DISPLAY chooses the portal; failing that, XDG_SESSION_TYPE equal
// to wayland does; anything else, including tty or nothing, chooses X11. An empty WAYLAND_DISPLAY
// counts as unset.
TEST(CaptureSource, AutoFollowsTheSession) {
  struct TCase {
    const char* WaylandDisplay;
    const char* SessionType;
    TCaptureSourceKind Expected;
  } cases[] = {{nullptr, nullptr, TCaptureSourceKind::X11},
               {"wayland-0", nullptr, TCaptureSourceKind::Portal},
               {"", "x11", TCaptureSourceKind::X11},
               {nullptr, "wayland", TCaptureSourceKind::Portal},
               {nullptr, "tty", TCaptureSourceKind::X11}};
  for (const TCase& c : cases) {
    // Both guards die at the end of each pass, so every row starts again from the test's own
    // environment.
    ScopedEnv display("WAYLAND_DISPLAY", c.WaylandDisplay);
    ScopedEnv type("XDG_SESSION_TYPE", c.SessionType);
    SCOPED_TRACE(std::string(c.WaylandDisplay ? c.WaylandDisplay : "-") + " " + (c.SessionType ? c.SessionType : "-"));
    EXPECT_EQ(ResolveCaptureSource(TCaptureSourceKind::Auto), c.Expected);
    // An explicit choice is returned as it is, whatever the environment says.
    EXPECT_EQ(ResolveCaptureSource(TCaptureSourceKind::X11), TCaptureSourceKind::X11);
    EXPECT_EQ(ResolveCaptureSource(TCaptureSourceKind::Portal), TCaptureSourceKind::Portal);
  }
  TCaptureSourceKind kind = TCaptureSourceKind::X11;
  EXPECT_TRUE(ParseCaptureSource("portal", kind));
  EXPECT_EQ(kind, TCaptureSourceKind::Portal);
  EXPECT_TRUE(ParseCaptureSource("auto", kind));
  EXPECT_EQ(kind, TCaptureSourceKind::Auto);
  // Parsing is exact and case-sensitive: an empty name, a different word, upper case or a trailing
  // space are all refused.
  for (const char* bad : {"", "wayland", "X11", "portal "}) EXPECT_FALSE(ParseCaptureSource(bad, kind)) << bad;
}

// Every receiver gets a nonzero handle of its own, and a token delivered to that handle reaches
// only that receiver's callback.
TEST(RestoreTokens, TheReceiverOfAHandleGetsTheToken) {
  std::vector<std::string> first, second;
  int64_t gone = 0;
  {
    TRestoreTokenReceiver a([&](const std::string& t) { first.push_back(t); });
    TRestoreTokenReceiver b([&](const std::string& t) { second.push_back(t); });
    EXPECT_NE(a.Handle(), 0);
    EXPECT_NE(a.Handle(), b.Handle());
    EXPECT_TRUE(DeliverRestoreToken(b.Handle(), "token-b"));
    EXPECT_TRUE(DeliverRestoreToken(a.Handle(), "token-a"));
    gone = a.Handle();
  }
  EXPECT_EQ(first, std::vector<std::string>{"token-a"});
  EXPECT_EQ(second, std::vector<std::string>{"token-b"});
  // Once the receiver is destroyed its handle no longer delivers, and handle 0 never names a
  // receiver.
  EXPECT_FALSE(DeliverRestoreToken(gone, "late")) << "a receiver that has gone gets nothing";
  EXPECT_FALSE(DeliverRestoreToken(0, "none"));
  EXPECT_EQ(first.size(), 1u);
}

TEST(PortalOpen, FailuresNameTheirCause) {
  // A private bus on which no portal is registered.
  TBareBus bus;
  ASSERT_TRUE(bus.Ok()) << "dbus-daemon could not be started";
  struct TCase {
    const char* Name;
    std::string Url;
    std::string Bus;
    const char* Expected;
  } cases[] = {
      {"a window", "video=4242", bus.Address(), "Window 4242 cannot be recorded on Wayland"},
      {"no portal on the bus", "video=0", bus.Address(), "xdg-desktop-portal"},
      {"no bus", "video=0", "unix:path=/nonexistent/vexa-bus", "Could not connect to the session D-Bus"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case points the session bus address at the private bus, or at a socket that does not
    // exist.
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.Bus.c_str());
    TLogCapture log;
    TCaptureInput input;
    EXPECT_LT(input.Open(c.Url, {{"capture_source", "portal"}, {"framerate", "30"}}), 0);
    // Besides the negative return, the open records why it failed; each cause must be reported as
    // a screen failure whose text names it.
    const TCaptureOpenFailure failure = LastCaptureOpenFailure();
    EXPECT_TRUE(failure.Screen);
    EXPECT_NE(failure.Text.find(c.Expected), std::string::npos) << failure.Text;
    EXPECT_TRUE(log.Has(c.Expected)) << "the cause is logged";
  }
}

TEST(PortalOpen, AnUnknownSourceIsRefused) {
  TLogCapture log;
  TCaptureInput input;
  // An unknown capture_source is refused when the input opens, with AVERROR(EINVAL) and a message
  // listing the accepted names.
  EXPECT_EQ(input.Open("video=0", {{"capture_source", "wayland"}}), AVERROR(EINVAL));
  EXPECT_TRUE(log.Has("Invalid capture source \"wayland\": it should be auto, x11 or portal.")) << log.Lines().size();
}

}  // namespace
}  // namespace vexa::test
