#pragma once
// The region selection window: a dimmed snapshot of the desktop on which the
// user drags out the rectangle to record, resizes it by its eight handles or
// moves it, and confirms it with "Ok", Enter or a double click. Escape,
// "Cancel" and a right click with nothing selected close it.
//
// The selection, the picture and the pointer are in the screen's pixels
// (device pixels), whatever the scale factor, so that the information box,
// the region fields and the recording agree to the pixel; the information
// box, the magnifier and the button panel are laid out in the window's own
// (logical) coordinates, so they keep their size on a scaled screen.

#include "core/RegionGeometry.h"

#include <QImage>
#include <QPoint>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <array>

class QFrame;
class QToolButton;

namespace vexa {

class TfrmScreenShots : public QWidget {
  Q_OBJECT

 public:
  enum TSelectState : int { ssNone = 0, ssDrawing = 1, ssSelected = 2 };

  // Takes the snapshot and shows the window over `area` (logical
  // coordinates of the desktop; all screens at once when empty).
  explicit TfrmScreenShots(QWidget* parent = nullptr, const QRect& area = QRect());
  // Shows `picture` (a monitor's pixels, taken beforehand: on Wayland no
  // program reads the screen itself) full screen on `screen`; the accepted
  // region is counted from `origin`, the monitor's place on the desktop.
  TfrmScreenShots(const QImage& picture, QScreen* screen, QPoint origin);
  ~TfrmScreenShots() override;

  int State() const { return state_; }
  // In device pixels of the window.
  TRegionRect Selection() const { return selection_; }
  // Device pixels per logical pixel.
  qreal Ratio() const { return ratio_; }
  // What the left button went down on in the selected state.
  TRegionHit Hit() const { return hit_; }
  TRegionCursor CurrentCursor() const { return cursor_; }
  QRect PanelGeometry() const;
  bool PanelVisible() const;
  // The three lines of the information box and the two of the magnifier's
  // label, as they read for the last pointer position.
  QStringList InfoLines() const;
  QStringList MagnifierLines() const;
  QPoint InfoBoxPosition() const;
  TRegionRect Magnifier() const;
  const QImage& Picture() const { return picture_; }

 public slots:
  void Ok();
  void Cancel();

 signals:
  // The accepted region: left and top in screen pixels, width = right - left,
  // height = bottom - top.
  void regionAccepted(int left, int top, int width, int height);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Setup();
  void TakeSnapshot();
  void MakeDimmed();
  void BuildPanel();
  void PlacePanel();
  void SetRegionCursor(TRegionCursor cursor);
  void ClearSelection();
  // In device pixels.
  TRegionSize WindowSize() const { return {qRound(width() * ratio_), qRound(height() * ratio_)}; }
  TRegionSize LogicalWindowSize() const { return {width(), height()}; }
  QPoint ToDevice(QPointF logical) const { return {qRound(logical.x() * ratio_), qRound(logical.y() * ratio_)}; }
  QPointF ToLogical(QPoint device) const { return QPointF(device) / ratio_; }
  // The selection in logical coordinates, covering every pixel of it.
  TRegionRect LogicalSelection() const;
  QColor PixelAt(QPoint p) const;

  void DrawSelection(QPainter& painter);
  void DrawInfoBox(QPainter& painter);
  void DrawMagnifier(QPainter& painter);
  void KeepInFront();

  qreal ratio_ = 1.0;
  QPoint origin_;  // the desktop's coordinates of the picture's top-left
  QImage picture_;  // the desktop as it was when the window opened, device pixels
  QImage dimmed_;   // the same over black at alpha 150
  TRegionRect selection_;
  int state_ = ssNone;
  QPoint anchor_;
  std::array<TRegionRect, 8> handles_{};
  TRegionHit hit_ = rhOutside;
  TRegionCursor cursor_ = TRegionCursor::Shot;
  QPoint mouse_;  // last pointer position, device pixels of the window
  bool dragging_ = false;
  bool confined_ = false;
  TRegionRect confinement_;
  TRegionPoint startTopLeft_;
  TRegionPoint startBottomRight_;
  QFrame* panel_ = nullptr;
  QToolButton* btnOk_ = nullptr;
  QToolButton* btnCancel_ = nullptr;
  QTimer raiseTimer_;
};

}  // namespace vexa
