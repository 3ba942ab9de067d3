#include "ui/RegionOutline.h"

#include <QColor>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>
#include <QRegion>
#include <QVariant>
#include <QScreen>
#include <QWidget>

#include <memory>

#include "GDICapture/CaptureFormat.h"
#include "GDICapture/LayerShellRing.h"
#include "GDICapture/ScreenSource.h"

// After Qt: the X headers define macros that Qt's names would collide with.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace vexa::app {

namespace {

const QColor kOutlineColour(0, 128, 0);

QPointer<QWidget>& Current() {
  static QPointer<QWidget> outline;
  return outline;
}

// The outline on a Wayland desktop's overlay layer.
std::unique_ptr<TLayerShellRing>& CurrentLayer() {
  static std::unique_ptr<TLayerShellRing> ring;
  return ring;
}

// Boxes open now (TRegionOutlineHidden).
int& HiddenCount() {
  static int count = 0;
  return count;
}

// The ratio of device to logical pixels where the region starts, when it is
// not 1 and the outline is an X window: its geometry is then set in screen
// pixels, which logical coordinates cannot always express.
qreal ScaledX11Ratio(int left, int top) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return 1.0;
  const QScreen* screen = QGuiApplication::screenAt(QPoint(left, top));
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->devicePixelRatio() : 1.0;
}

// Places the outline's X window at (left, top) in screen pixels and shapes it
// into the ring.
void PlaceInScreenPixels(QWidget& outline, int left, int top, int width, int height, int border) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  Display* display = x11 ? x11->display() : nullptr;
  if (!display) return;
  const auto window = static_cast<Window>(outline.winId());
  const int outerWidth = width + 2 * border;
  const int outerHeight = height + 2 * border;
  XMoveResizeWindow(display, window, left, top, static_cast<unsigned>(outerWidth), static_cast<unsigned>(outerHeight));
  XRectangle ring[] = {
      {0, 0, static_cast<unsigned short>(outerWidth), static_cast<unsigned short>(border)},
      {0, static_cast<short>(border + height), static_cast<unsigned short>(outerWidth), static_cast<unsigned short>(border)},
      {0, static_cast<short>(border), static_cast<unsigned short>(border), static_cast<unsigned short>(height)},
      {static_cast<short>(border + width), static_cast<short>(border), static_cast<unsigned short>(border),
       static_cast<unsigned short>(height)},
  };
  XShapeCombineRectangles(display, window, ShapeBounding, 0, 0, ring, 4, ShapeSet, Unsorted);
  XFlush(display);
}

// Shows the outline; one in screen pixels is placed again, since showing
// may move it to where its logical geometry rounds.
void ShowOutline(QWidget& outline) {
  outline.show();
  const QVariant pixels = outline.property("screenPixels");
  if (pixels.isValid()) {
    const QList<QVariant> g = pixels.toList();
    PlaceInScreenPixels(outline, g[0].toInt(), g[1].toInt(), g[2].toInt(), g[3].toInt(), g[4].toInt());
  }
}

}  // namespace

void CloseRegionOutline() {
  CurrentLayer().reset();
  QPointer<QWidget>& current = Current();
  if (!current) return;
  std::unique_ptr<QWidget> old(current.data());
  current = nullptr;
  old->hide();
}

bool ShowRegionOutline(int left, int top, int width, int height, int border, QString* why) {
  CloseRegionOutline();
  if (WaylandSession()) {
    TLayerRingGeometry geometry;
    geometry.X = left + border;
    geometry.Y = top + border;
    geometry.Width = width;
    geometry.Height = height;
    geometry.Border = border;
    auto ring = std::make_unique<TLayerShellRing>(geometry, 0x008000);
    if (!ring->Valid()) {
      if (why) *why = QString::fromStdString(ring->Error());
      return false;
    }
    if (HiddenCount() > 0) ring->SetHidden(true);
    CurrentLayer() = std::move(ring);
    return true;
  }
  auto outline = std::make_unique<QWidget>(
      nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput |
                   Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus);
  outline->setObjectName("RegionOutline");
  outline->setAttribute(Qt::WA_ShowWithoutActivating);
  outline->setAutoFillBackground(true);
  QPalette palette = outline->palette();
  palette.setColor(QPalette::Window, kOutlineColour);
  outline->setPalette(palette);
  const int outerWidth = width + 2 * border;
  const int outerHeight = height + 2 * border;
  const qreal ratio = ScaledX11Ratio(left, top);
  if (ratio != 1.0) {
    // A screen's top-left is the same in both kinds of pixels.
    outline->setGeometry(left, top, qMax(1, qRound(outerWidth / ratio)), qMax(1, qRound(outerHeight / ratio)));
    outline->winId();
    outline->setProperty("screenPixels", QList<QVariant>{left, top, width, height, border});
    PlaceInScreenPixels(*outline, left, top, width, height, border);
    if (HiddenCount() == 0) ShowOutline(*outline);
    Current() = outline.release();
    return true;
  }
  outline->setGeometry(left, top, outerWidth, outerHeight);
  QRegion ring(0, 0, outerWidth, outerHeight);
  ring -= QRegion(border, border, width, height);
  outline->setMask(ring);
  if (HiddenCount() == 0) outline->show();
  Current() = outline.release();
  return true;
}

QWidget* CurrentRegionOutline() { return Current().data(); }

bool RegionOutlineShown() { return Current() || CurrentLayer(); }

TRegionOutlineHidden::TRegionOutlineHidden() {
  if (HiddenCount()++ == 0 && Current()) Current()->hide();
  if (HiddenCount() == 1 && CurrentLayer()) CurrentLayer()->SetHidden(true);
  // The capture's ring of a recording keeps itself on top: it hides too.
  HideCaptureFrames(true);
}

TRegionOutlineHidden::~TRegionOutlineHidden() {
  HideCaptureFrames(false);
  if (--HiddenCount() == 0 && Current()) ShowOutline(*Current());
  if (HiddenCount() == 0 && CurrentLayer()) CurrentLayer()->SetHidden(false);
}

}  // namespace vexa::app
