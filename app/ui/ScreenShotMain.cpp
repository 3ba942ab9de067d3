/*
 * A region picker covering the window: a frozen picture of the screens is shown dimmed, and the
 * user drags a selection that is drawn undimmed with blue handles. The selection can then be moved
 * or resized, and Ok emits it shifted by origin_. selection_ and picture_ are in device pixels,
 * and ratio_ (device pixels per logical pixel) converts between those and widget coordinates.
 * state_ goes from ssNone to ssDrawing on a left press, to ssSelected on release, and back to
 * ssNone on a right click.
 */
#include "ui/ScreenShotMain.h"

#include <QCursor>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QToolButton>

#include <cmath>

namespace vexa {

namespace {

// Dimming paints the picture at 150/255 opacity over black. Info boxes show it at 80/255 opacity
// over blue.
constexpr int kDimAlpha = 150;
constexpr int kBoxAlpha = 80;
const QColor kBlue(0, 0, 255);

QPoint ToQPoint(TRegionPoint p) { return {p.x, p.y}; }
TRegionPoint ToRegionPoint(QPoint p) { return {p.x(), p.y()}; }
// QRect's right and bottom are inclusive, hence the minus one: {0, 0, 10, 10} becomes a 10 by 10
// QRect at (0, 0).
QRect ToQRect(const TRegionRect& r) { return QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1)); }

Qt::CursorShape ShapeOf(TRegionCursor cursor) {
  switch (cursor) {
    case TRegionCursor::SizeNwSe: return Qt::SizeFDiagCursor;
    case TRegionCursor::SizeNs: return Qt::SizeVerCursor;
    case TRegionCursor::SizeNeSw: return Qt::SizeBDiagCursor;
    case TRegionCursor::SizeWe: return Qt::SizeHorCursor;
    case TRegionCursor::Move: return Qt::SizeAllCursor;
    // Shot falls through to the crosshair cursor, as does any value the switch does not list.
    case TRegionCursor::Shot: break;
  }
  return Qt::CrossCursor;
}

// Text drawn with its top-left corner at (x, y).
void DrawTextAt(QPainter& painter, int x, int y, const QString& text) {
  // The 1000 by 100 box only anchors the top-left alignment. A single line wider than 1000 pixels
  // would be clipped.
  painter.drawText(QRect(x, y, 1000, 100), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
}

QString RgbLine(const QColor& c) {
  return QStringLiteral("RGB: (%1, %2, %3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

}  // namespace

TfrmScreenShots::TfrmScreenShots(QWidget* parent, const QRect& area)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool) {
  Setup();
  // An empty area means the whole virtual desktop, the union of all the screens' geometries.
  setGeometry(area.isEmpty() ? QGuiApplication::primaryScreen()->virtualGeometry() : area);
  origin_ = geometry().topLeft();
  const QScreen* screen = QGuiApplication::screenAt(geometry().center());
  // A single ratio_ is taken from the screen under the window's centre, or from the primary
  // screen. Every screen of the window is then treated with that ratio.
  ratio_ = (screen ? screen : QGuiApplication::primaryScreen())->devicePixelRatio();

  // The snapshot is taken before show, so the picker itself is not in the grab.
  if (!isVisible()) {
    TakeSnapshot();
    show();
    activateWindow();
  }
}

TfrmScreenShots::TfrmScreenShots(const QImage& picture, QScreen* screen, QPoint origin)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {  // a Wayland desktop makes only toplevels full screen
  Setup();
  if (screen) {
    setScreen(screen);
    setGeometry(screen->geometry());
  }
  origin_ = origin;
  // The picture's pixels across the window's width.
  ratio_ = width() > 0 && !picture.isNull() ? static_cast<qreal>(picture.width()) / width() : 1.0;
  picture_ = picture.convertToFormat(QImage::Format_RGB32);
  // With a ratio of 1, drawImage treats each picture pixel as one unit, which the 1/ratio_ scale
  // in paintEvent maps onto the window.
  picture_.setDevicePixelRatio(1.0);
  MakeDimmed();
  showFullScreen();
  activateWindow();
}

void TfrmScreenShots::Setup() {
  setObjectName(QStringLiteral("frmScreenShots"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  SetRegionCursor(TRegionCursor::Shot);
  BuildPanel();

  // Every 200 ms, KeepInFront brings the window back to the front if it has lost activation.
  raiseTimer_.setInterval(200);
  connect(&raiseTimer_, &QTimer::timeout, this, &TfrmScreenShots::KeepInFront);
  raiseTimer_.start();
}

TfrmScreenShots::~TfrmScreenShots() = default;

void TfrmScreenShots::TakeSnapshot() {
  const QRect desktop = geometry();
  const TRegionSize size = WindowSize();
  picture_ = QImage(size.width, size.height, QImage::Format_RGB32);
  picture_.fill(Qt::black);
  QPainter painter(&picture_);
  for (QScreen* screen : QGuiApplication::screens()) {
    // A screen's top-left is the same in logical and device pixels; its
    // picture comes in device pixels and is copied one to one.
    QPixmap shot = screen->grabWindow(0);
    shot.setDevicePixelRatio(1.0);
    // Each grab is drawn at its screen's offset from the window's top-left. Areas that no screen
    // covers stay black from the fill.
    painter.drawPixmap(screen->geometry().topLeft() - desktop.topLeft(), shot);
  }
  painter.end();
  MakeDimmed();
}

void TfrmScreenShots::MakeDimmed() {
  dimmed_ = QImage(picture_.size(), QImage::Format_RGB32);
  dimmed_.fill(Qt::black);
  QPainter dim(&dimmed_);
  // Example: a channel value of 200 becomes about 200 × 150 / 255 ≈ 118 on the black ground.
  dim.setOpacity(kDimAlpha / 255.0);
  dim.drawImage(0, 0, picture_);
}

void TfrmScreenShots::BuildPanel() {
  panel_ = new QFrame(this);
  panel_->setObjectName(QStringLiteral("pnlButtons"));
  panel_->setFixedSize(kPanelWidth, kPanelHeight);
  panel_->setStyleSheet(
      QStringLiteral("QFrame#pnlButtons { border: 1px solid blue; background-color: palette(window); }"));

  QFont small = panel_->font();
  small.setPointSize(8);
  const auto makeButton = [&](const char* name, const QString& caption, const QString& hint, int x) {
    auto* button = new QToolButton(panel_);
    button->setObjectName(QLatin1String(name));
    button->setText(caption);
    button->setToolTip(hint);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(small);
    // Each button is 55 by 25, 2 pixels down: Ok at x 2 and Cancel right after it at x 57.
    button->setGeometry(x, 2, 55, 25);
    return button;
  };
  btnOk_ = makeButton("btnOk", QStringLiteral("Ok"), QStringLiteral("ok"), 2);
  btnCancel_ = makeButton("btnCancel", QStringLiteral("Cancel"), QStringLiteral("cancel"), 57);
  connect(btnOk_, &QToolButton::clicked, this, &TfrmScreenShots::Ok);
  connect(btnCancel_, &QToolButton::clicked, this, &TfrmScreenShots::Cancel);
  // The panel stays hidden until paintEvent places and shows it in the ssSelected state.
  panel_->hide();
}

QRect TfrmScreenShots::PanelGeometry() const { return panel_->geometry(); }

TRegionRect TfrmScreenShots::LogicalSelection() const {
  // Converts device pixels to logical ones, rounding outward so the logical rectangle covers the
  // whole selection. With ratio 1.5, {3, 3, 10, 10} gives {2, 2, 7, 7}.
  return {static_cast<int>(std::floor(selection_.left / ratio_)), static_cast<int>(std::floor(selection_.top / ratio_)),
          static_cast<int>(std::ceil(selection_.right / ratio_)),
          static_cast<int>(std::ceil(selection_.bottom / ratio_))};
}
bool TfrmScreenShots::PanelVisible() const { return !panel_->isHidden(); }

void TfrmScreenShots::PlacePanel() {
  // Called on every repaint while a selection exists, so the panel follows the selection as it
  // moves or resizes.
  panel_->move(ToQPoint(PanelPosition(LogicalSelection(), LogicalWindowSize())));
  panel_->show();
}

void TfrmScreenShots::SetRegionCursor(TRegionCursor cursor) {
  cursor_ = cursor;
  setCursor(ShapeOf(cursor));
}

void TfrmScreenShots::ClearSelection() {
  selection_ = {};
  handles_ = {};
}

QColor TfrmScreenShots::PixelAt(QPoint p) const {
  // A point outside the picture reads as black instead of being passed to pixel().
  return picture_.valid(p) ? QColor(picture_.pixel(p)) : QColor(Qt::black);
}

QStringList TfrmScreenShots::InfoLines() const {
  const QPoint global = origin_ + mouse_;
  // The size Ok gives the region fields.
  return {QStringLiteral("Selected Region: %1×%2").arg(selection_.Width()).arg(selection_.Height()),
          QStringLiteral("Cursor Position: (X: %1, Y: %2)").arg(global.x()).arg(global.y()),
          RgbLine(PixelAt(mouse_))};
}

QStringList TfrmScreenShots::MagnifierLines() const {
  // No window is ever highlighted, so the region line reads 0 by 0.
  return {QStringLiteral("%1: %2×%3").arg(QStringLiteral("Region")).arg(0).arg(0), RgbLine(PixelAt(mouse_))};
}

QPoint TfrmScreenShots::InfoBoxPosition() const {
  // The panel's geometry, with right and bottom as left plus width and top plus height, so the box
  // position can take the panel into account.
  const TRegionRect panel{panel_->x(), panel_->y(), panel_->x() + panel_->width(), panel_->y() + panel_->height()};
  return ToQPoint(vexa::InfoBoxPosition(LogicalSelection(), LogicalWindowSize(), PanelVisible(), panel));
}

TRegionRect TfrmScreenShots::Magnifier() const {
  // The magnifier is placed in logical pixels, from the pointer converted back out of device
  // pixels.
  return MagnifierRect(ToRegionPoint(ToLogical(mouse_).toPoint()), LogicalWindowSize());
}

void TfrmScreenShots::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The picture and the selection in device pixels.
  painter.save();
  // At 1/ratio_ scale, the device-pixel picture and selection fill the logical window exactly. The
  // restore below returns to logical units for the magnifier and the info box.
  painter.scale(1.0 / ratio_, 1.0 / ratio_);
  painter.drawImage(0, 0, dimmed_);
  if (state_ != ssNone) DrawSelection(painter);
  painter.restore();
  // Before any press the magnifier follows the pointer. Once a selection exists, the info box
  // takes its place.
  if (state_ == ssNone) {
    DrawMagnifier(painter);
    return;
  }
  // The panel goes first so that the box above the selection makes room for it.
  if (state_ == ssSelected) PlacePanel();
  DrawInfoBox(painter);
}

void TfrmScreenShots::DrawSelection(QPainter& painter) {
  const QRect inner = ToQRect(selection_);
  // The undimmed picture is copied only where the selection has area. An empty selection shows
  // just its outline and handles.
  if (!selection_.IsEmpty()) painter.drawImage(inner.topLeft(), picture_, inner);

  const TRegionRect outline = OutlineRect(selection_);
  painter.setPen(QPen(kBlue, 2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(QRect(QPoint(outline.left, outline.top), QPoint(outline.right, outline.bottom)).normalized());

  // handles_ is refreshed on each paint. The mouse handlers hit-test against the handles painted
  // last.
  handles_ = HandleRects(selection_);
  painter.setPen(Qt::NoPen);
  for (const TRegionRect& h : handles_) painter.fillRect(ToQRect(h), kBlue);
}

void TfrmScreenShots::DrawInfoBox(QPainter& painter) {
  const QRect box(InfoBoxPosition(), QSize(kInfoBoxWidth, kInfoBoxHeight));
  painter.fillRect(box, kBlue);
  painter.setOpacity(kBoxAlpha / 255.0);
  // The painter is unscaled here but picture_ is in device pixels, so the source is the box scaled
  // by ratio_. Example: a box at (10, 10) with ratio 2 reads from (20, 20).
  painter.drawImage(box, picture_, QRectF(QPointF(box.topLeft()) * ratio_, QSizeF(box.size()) * ratio_));
  painter.setOpacity(1.0);

  QFont bold = font();
  bold.setBold(true);
  bold.setPixelSize(12);
  painter.setFont(bold);
  painter.setPen(Qt::white);
  const QStringList lines = InfoLines();
  // Lines are 17 pixels apart, starting 3 pixels inside the box.
  for (int i = 0; i < lines.size(); ++i) DrawTextAt(painter, box.x() + 3, box.y() + 3 + 17 * i, lines[i]);
}

void TfrmScreenShots::DrawMagnifier(QPainter& painter) {
  const QRect box = ToQRect(Magnifier());
  const QRect zoom(box.topLeft(), QSize(box.width(), box.height() - kMagnifierLabelHeight));
  const QRect label(zoom.bottomLeft() + QPoint(0, 1), QSize(box.width(), kMagnifierLabelHeight));

  // 20 x 20 pixels around the pointer, stretched without smoothing.
  const QRect source(mouse_ - QPoint(10, 10), QSize(20, 20));
  // The source is 20 by 20 device pixels of picture_ around mouse_. The zoom box's size sets how
  // far they are stretched.
  painter.fillRect(zoom, Qt::black);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawImage(zoom, picture_, source);

  painter.setPen(QPen(kBlue, 4));
  // The crosshair is drawn at fixed offsets from the zoom box's corner, not from its measured
  // centre.
  painter.drawLine(zoom.left() + 4, zoom.top() + 52, zoom.right() + 1 - 4, zoom.top() + 52);
  painter.drawLine(zoom.left() + 67, zoom.top() + 4, zoom.left() + 67, zoom.bottom() + 1 - 4);
  painter.setPen(QPen(palette().color(QPalette::Button), 1));
  painter.drawRect(zoom.adjusted(0, 0, -1, -1));

  painter.fillRect(label, Qt::black);
  painter.setOpacity(kBoxAlpha / 255.0);
  painter.drawImage(label, picture_, QRectF(QPointF(label.topLeft()) * ratio_, QSizeF(label.size()) * ratio_));
  painter.setOpacity(1.0);
  QFont small = font();
  small.setPixelSize(11);
  painter.setFont(small);
  painter.setPen(Qt::white);
  const QStringList lines = MagnifierLines();
  // MagnifierLines always returns two lines, so both indexes exist.
  DrawTextAt(painter, label.x() + 3, label.y() + 2, lines[0]);
  DrawTextAt(painter, label.x() + 3, label.y() + 15, lines[1]);
}

void TfrmScreenShots::mousePressEvent(QMouseEvent* event) {
  const QPoint pos = ToDevice(event->position());
  mouse_ = pos;
  // Any press updates mouse_, but only the left button starts a drag.
  if (event->button() != Qt::LeftButton) return;
  dragging_ = true;
  // These are the selection's corners at press time. ResizeByHandle measures from them, not from
  // the selection as it changes.
  startTopLeft_ = {selection_.left, selection_.top};
  startBottomRight_ = {selection_.right, selection_.bottom};
  anchor_ = pos;
  if (state_ == ssSelected) {
    hit_ = HitTest(selection_, handles_, ToRegionPoint(pos));
    SetRegionCursor(CursorForHit(hit_));
    if (hit_ == rhInside) {
      // The confinement comes from the grab point, the selection and the window size, and
      // mouseMoveEvent holds the pointer inside it until release.
      confinement_ = MoveConfinement(ToRegionPoint(anchor_), selection_, WindowSize());
      confined_ = true;
    }
  } else {
    // Outside ssSelected, any left press starts a new zero-size selection at the pointer.
    selection_ = {pos.x(), pos.y(), pos.x(), pos.y()};
    state_ = ssDrawing;
  }
  update();
}

void TfrmScreenShots::mouseMoveEvent(QMouseEvent* event) {
  QPoint pos = ToDevice(event->position());
  if (confined_) {
    const QPoint inside = ToQPoint(ClampToConfinement(ToRegionPoint(pos), confinement_));
    if (inside != pos) {
      // The pointer stays where the selection can follow.
      QCursor::setPos(mapToGlobal(ToLogical(inside)).toPoint());
      pos = inside;
    }
  }
  mouse_ = pos;
  if (state_ == ssDrawing && dragging_) {
    selection_ = SpanRect(ToRegionPoint(anchor_), ToRegionPoint(pos));
  } else if (state_ == ssSelected && dragging_) {
    if (hit_ == rhInside) {
      // A move is incremental: each step adds the pointer's delta and resets the anchor, so width
      // and height stay the same.
      const QPoint delta = pos - anchor_;
      selection_ = {selection_.left + delta.x(), selection_.top + delta.y(), selection_.right + delta.x(),
                    selection_.bottom + delta.y()};
      anchor_ = pos;
    } else if (hit_ != rhOutside) {
      // A resize is recomputed from the press-time corners each time, so the result depends only
      // on the pointer's current position.
      selection_ = ResizeByHandle(hit_, startTopLeft_, startBottomRight_, ToRegionPoint(pos));
    }
  } else if (state_ == ssSelected) {
    // With no drag, only the cursor changes, to show what a press here would do.
    SetRegionCursor(CursorForHit(HitTest(selection_, handles_, ToRegionPoint(pos))));
  }
  update();
}

void TfrmScreenShots::mouseReleaseEvent(QMouseEvent* event) {
  mouse_ = ToDevice(event->position());
  if (event->button() == Qt::RightButton) {
    if (state_ == ssNone) {
      // Nothing selected: the right click leaves the selection window alone.
      Cancel();
      return;
    }
    // With a selection, a right click drops it and returns to picking.
    state_ = ssNone;
    panel_->hide();
    ClearSelection();
    SetRegionCursor(TRegionCursor::Shot);
    update();
    return;
  }
  if (event->button() != Qt::LeftButton) return;
  dragging_ = false;
  // Any left release enters ssSelected, even after a click without movement, which leaves a
  // zero-size selection.
  state_ = ssSelected;
  confined_ = false;
  update();
}

void TfrmScreenShots::mouseDoubleClickEvent(QMouseEvent* event) {
  // A left double click accepts the current selection in any state.
  if (event->button() == Qt::LeftButton) Ok();
}

void TfrmScreenShots::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    Cancel();
    return;
  }
  // Enter or Return accepts only a finished selection. Other keys go to the base class.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && state_ == ssSelected) {
    Ok();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TfrmScreenShots::Ok() {
  const QPoint origin = origin_;
  dragging_ = false;
  confined_ = false;
  hide();
  // Left and top are shifted by origin_. Width and height are the selection's own, the same
  // figures the info box shows.
  emit regionAccepted(selection_.left + origin.x(), selection_.top + origin.y(), selection_.Width(),
                      selection_.Height());
}

// Cancel only hides the window; it emits no signal.
void TfrmScreenShots::Cancel() {
  dragging_ = false;
  confined_ = false;
  hide();
}

void TfrmScreenShots::KeepInFront() {
  // When the picker is hidden or already active, the timer does nothing.
  if (isVisible() && !isActiveWindow()) {
    raise();
    activateWindow();
  }
}

}  // namespace vexa
