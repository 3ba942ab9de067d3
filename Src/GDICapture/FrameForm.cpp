#include "GDICapture/FrameForm.h"

#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace vexa {

namespace {

// Shared by every frame; the first flash shows entry 1 (blue).
std::atomic<unsigned char> gFlashIndex{1};

// Requests to hide the frames (HideCaptureFrames).
std::atomic<int> gHideRequests{0};

unsigned long AllocColour(Display* d, unsigned short r, unsigned short g, unsigned short b) {
  XColor c{};
  c.red = r;
  c.green = g;
  c.blue = b;
  c.flags = DoRed | DoGreen | DoBlue;
  if (XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c)) return c.pixel;
  return WhitePixel(d, DefaultScreen(d));
}

}  // namespace

TFlashThread::TFlashThread(TFrameForm& form) : Form_(form), Wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  Thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "vexa-frame");  // seen in top -H and debuggers
    using TClock = std::chrono::steady_clock;
    auto nextFlash = TClock::now() + kFlashPeriod;
    auto lastPass = TClock::now() - kFollowPeriod;
    // A lost display ends the ring's work; the grabber ends the capture.
    while (!Terminated_.load() && !Form_.Lost()) {
      // A busy screen (a window dragged about) wakes it at most once a pass.
      std::this_thread::sleep_until(lastPass + kFollowPeriod);
      const auto now = lastPass = TClock::now();
      if (now >= nextFlash) {
        Form_.Flash();
        nextFlash = std::max(nextFlash + kFlashPeriod, now);
      }
      Form_.Follow();
      // A region's ring only waits for the screen's news; a window's is
      // looked after every pass, as the window may move at any time.
      auto until = nextFlash;
      if (Form_.FollowsAWindow()) until = std::min(until, now + kFollowPeriod);
      Form_.WaitForEvents(until, Wake_);
    }
    Running_.store(false);
  });
}

TFlashThread::~TFlashThread() {
  Terminated_.store(true);
  if (Wake_ >= 0) {
    const uint64_t one = 1;
    if (write(Wake_, &one, sizeof one) < 0) {
      // Full or closed: the thread still ends within its wait.
    }
  }
  JoinCaptureThread(Thread_, Running_);
  if (Wake_ >= 0) close(Wake_);
}

TFrameForm::TFrameForm(TCaptureContext& c) : C_(c) {
  Display_ = OpenCaptureDisplay();
  if (!Display_) {
    C_.Log(llWarning, "Could not show the capture frame: no X display.\n");
    return;
  }
  Display* d = Display_.get();
  Colours_[0] = AllocColour(d, 0xffff, 0xffff, 0);  // yellow
  Colours_[1] = AllocColour(d, 0, 0, 0xffff);       // blue

  int x = 0, y = 0;
  if (!RegionOrigin(x, y)) {
    x = C_.OffsetX - kBorderWidth;
    y = C_.OffsetY - kBorderWidth;
  }
  const int width = C_.Width + 2 * kBorderWidth, height = C_.Height + 2 * kBorderWidth;

  TXErrorTrap trap(d);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = Colours_[0];
  attrs.border_pixel = 0;
  Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                           static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel | CWBorderPixel, &attrs);
  if (!w || trap.Error()) {
    C_.Log(llWarning, "Could not show the capture frame: X error %d.\n", trap.Error());
    return;
  }
  XStoreName(d, w, "Vexa capture frame");

  // Only the ring belongs to the window: the outer rectangle less the inner.
  const int b = kBorderWidth;
  XRectangle ring[4] = {
      {0, 0, static_cast<unsigned short>(width), static_cast<unsigned short>(b)},
      {0, static_cast<short>(height - b), static_cast<unsigned short>(width), static_cast<unsigned short>(b)},
      {0, static_cast<short>(b), static_cast<unsigned short>(b), static_cast<unsigned short>(height - 2 * b)},
      {static_cast<short>(width - b), static_cast<short>(b), static_cast<unsigned short>(b),
       static_cast<unsigned short>(height - 2 * b)},
  };
  XShapeCombineRectangles(d, w, ShapeBounding, 0, 0, ring, 4, ShapeSet, Unsorted);
  // Clicks pass through everywhere.
  XShapeCombineRectangles(d, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  // Told when any top-level window is mapped or restacked: the ring raises
  // itself then, not on every pass.
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XMapRaised(d, w);
  XSync(d, False);
  if (trap.Error()) {
    XDestroyWindow(d, w);
    XSync(d, False);
    C_.Log(llWarning, "Could not show the capture frame: X error %d.\n", trap.Error());
    return;
  }
  Window_ = w;
  Left_ = x;
  Top_ = y;
  LiveCaptureWindows().fetch_add(1);
  FlashThread_ = std::make_unique<TFlashThread>(*this);
}

TFrameForm::~TFrameForm() {
  FlashThread_.reset();
  if (Window_) {
    // A lost connection takes no more requests: the window went with it.
    if (!Lost()) {
      XDestroyWindow(Display_.get(), Window_);
      XSync(Display_.get(), False);
    }
    Window_ = 0;
    LiveCaptureWindows().fetch_sub(1);
  }
}

bool TFrameForm::RegionOrigin(int& x, int& y) {
  x = C_.OffsetX - kBorderWidth;
  y = C_.OffsetY - kBorderWidth;
  if (!C_.SourceWindow) return true;
  TXRect r;
  if (WindowRect(Display_.get(), static_cast<Window>(C_.SourceWindow), C_.ClientArea, r)) return false;
  x += r.X;
  y += r.Y;
  return true;
}

void TFrameForm::SetColour(unsigned long pixel) {
  Display* d = Display_.get();
  XSetWindowBackground(d, Window_, pixel);
  XClearWindow(d, Window_);
}

bool TFrameForm::OthersRestacked() {
  Display* d = Display_.get();
  bool restacked = false;
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    switch (e.type) {
      case MapNotify:
        restacked |= e.xmap.window != Window_;
        break;
      case ConfigureNotify:
        restacked |= e.xconfigure.window != Window_;
        break;
      case CirculateNotify:
        restacked |= e.xcirculate.window != Window_;
        break;
      default:
        break;
    }
  }
  return restacked;
}

void TFrameForm::WaitForEvents(std::chrono::steady_clock::time_point until, int wake) {
  Display* d = Display_.get();
  if (Lost() || XQLength(d) > 0) return;  // events already read wait in Xlib's queue
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return;
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake, POLLIN, 0}};
  // Without a wake descriptor, waits in short steps to see the end in time.
  const int timeout = static_cast<int>(wake >= 0 ? left.count() : std::min<long>(left.count(), 10));
  poll(fds, wake >= 0 ? 2 : 1, timeout);
}

void HideCaptureFrames(bool AHide) { gHideRequests.fetch_add(AHide ? 1 : -1); }

bool TFrameForm::KeepHidden() {
  const bool hide = gHideRequests.load() > 0;
  if (hide != Hidden_) {
    Display* d = Display_.get();
    if (hide)
      XUnmapWindow(d, Window_);
    else
      XMapRaised(d, Window_);
    XFlush(d);
    Hidden_ = hide;
  }
  return hide;
}

void TFrameForm::Follow() {
  if (Lost() || Busy_.exchange(true)) return;
  Display* d = Display_.get();
  bool changed = OthersRestacked();
  if (KeepHidden()) {
    Busy_.store(false);
    return;
  }
  int x = 0, y = 0;
  if (RegionOrigin(x, y) && (x != Left_ || y != Top_)) {
    XMoveWindow(d, Window_, x, y);
    Left_ = x;
    Top_ = y;
    changed = true;
  }
  if (changed) {
    XRaiseWindow(d, Window_);
    XFlush(d);
  }
  Busy_.store(false);
}

void TFrameForm::Flash() {
  if (Lost()) return;
  Display* d = Display_.get();
  if (KeepHidden()) return;
  if (C_.Started.load()) {
    const unsigned char index = gFlashIndex.load();
    SetColour(Colours_[index & 1]);
    gFlashIndex.store(static_cast<unsigned char>(index ^ 1));
  }
  XRaiseWindow(d, Window_);
  XFlush(d);
}

}  // namespace vexa
