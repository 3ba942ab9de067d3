/*
 * Lists the desktop's monitors as names with rectangles. On the xcb platform it asks RandR for its
 * monitors; when that fails, or on any other platform, it takes each toolkit screen instead,
 * keeping its position but scaling its size by the screen's device pixel ratio.
 */
#include "ui/DesktopMonitors.h"

#include <QGuiApplication>
#include <QScreen>

// After Qt: the X headers define macros that Qt's names would collide with.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>

namespace vexa::app {

namespace {

struct TXFree {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};
struct TMonitorsFree {
  void operator()(XRRMonitorInfo* p) const {
    if (p) XRRFreeMonitors(p);
  }
};

bool RandRMonitors(TMonitors& AOut) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  Display* display = x11 ? x11->display() : nullptr;
  if (!display) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  // RandR monitors need protocol 1.5; the version is packed as major * 100 + minor, so 1.4 gives
  // 104 and is refused, while 1.5 gives 105.
  if (!XRRQueryExtension(display, &event, &error) || !XRRQueryVersion(display, &major, &minor) ||
      major * 100 + minor < 105)
    return false;
  int count = 0;
  const std::unique_ptr<XRRMonitorInfo, TMonitorsFree> monitors(
      XRRGetMonitors(display, DefaultRootWindow(display), True, &count));
  if (!monitors || count <= 0) return false;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors.get()[i];
    // A monitor without a name atom is named by its 1-based index, so the third one becomes "3".
    const std::unique_ptr<char, TXFree> name(m.name != None ? XGetAtomName(display, m.name) : nullptr);
    AOut.push_back({name ? QString::fromLocal8Bit(name.get()) : QStringLiteral("%1").arg(i + 1),
                    {m.x, m.y, m.width, m.height}});
  }
  return true;
}

}  // namespace

TMonitors DesktopMonitors() {
  TMonitors monitors;
  if (QGuiApplication::platformName() == QLatin1String("xcb") && RandRMonitors(monitors)) return monitors;
  monitors.clear();
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect g = screen->geometry();
    // For example, a 1280x720 screen at ratio 2 gives 2560x1440, while x and y stay in the
    // toolkit's coordinates.
    const qreal ratio = screen->devicePixelRatio();
    monitors.push_back({screen->name(),
                        {g.x(), g.y(), qRound(g.width() * ratio), qRound(g.height() * ratio)}});
  }
  return monitors;
}

}  // namespace vexa::app
