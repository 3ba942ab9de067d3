/*
 * Drives the region-selection window TfrmScreenShots with simulated mouse and key events, then
 * checks its state, its selection, its box and magnifier text, where the button panel sits, and
 * what it emits through regionAccepted. SetUp opens a fresh exposed window for each test. Tests
 * that need a second, independent selection call Open again. That replaces window_ and destroys
 * the earlier window, so each later QSignalSpy is made on the new one. Selections are window
 * coordinates with exclusive right and bottom. regionAccepted carries left, top, width and height.
 */
#include "ui/ScreenShotMain.h"

#include "AppUi/UiTestSupport.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

namespace vexa {
namespace {

using namespace testing_ui;

class ScreenShotMainTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  // Reassigning window_ destroys the previous window first, so spies and pointers taken from it
  // must not be used after a second Open.
  void Open() {
    window_ = std::make_unique<TfrmScreenShots>();
    // Later clicks, drags and grabs need a mapped window. A failed wait here only leaves this
    // helper, as gtest's fatal assertions do.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  // A selection drawn from one corner to the other, then released.
  void Select(QPoint from, QPoint to) { Drag(window_.get(), from, to); }

  // Requires exactly one emission and turns its arguments into ints: left, top, width, height.
  QList<int> Accepted(QSignalSpy& spy) {
    EXPECT_EQ(spy.count(), 1);
    // With no emission, an empty list makes the caller's comparison fail instead of reading
    // first() of an empty spy.
    if (spy.isEmpty()) return {};
    QList<int> values;
    for (const QVariant& v : spy.first()) values << v.toInt();
    return values;
  }

  std::unique_ptr<TfrmScreenShots> window_;
};

TEST_F(ScreenShotMainTest, CoversTheDesktopDimmedWithTheMagnifierAtFirst) {
  EXPECT_EQ(window_->geometry(), QGuiApplication::primaryScreen()->virtualGeometry());
  EXPECT_EQ(window_->Picture().size(), window_->size());
  EXPECT_EQ(window_->State(), TfrmScreenShots::ssNone);
  EXPECT_EQ(window_->cursor().shape(), Qt::CrossCursor);
  EXPECT_FALSE(window_->PanelVisible());
  Move(window_.get(), {400, 300});
  // With the pointer at (400, 300), the magnifier sits 15 right of it and 25 below it, 130 by 130
  // in size: x 415 to 545, y 325 to 455.
  EXPECT_EQ(window_->Magnifier(), (TRegionRect{415, 325, 545, 455}));
  EXPECT_EQ(window_->MagnifierLines().first(), QStringLiteral("Region: 0×0"));
  SaveScreenshot(window_.get(), QStringLiteral("region-0-nothing-selected"));
}

TEST_F(ScreenShotMainTest, AClickWithoutDragSelectsNothingAndOkWritesZeroSize) {
  QSignalSpy accepted(window_.get(), &TfrmScreenShots::regionAccepted);
  // Pressing alone starts drawing. Releasing at the same point still ends in ssSelected, with an
  // empty selection at the press point.
  Press(window_.get(), {300, 200});
  EXPECT_EQ(window_->State(), TfrmScreenShots::ssDrawing);
  Release(window_.get(), {300, 200});
  EXPECT_EQ(window_->State(), TfrmScreenShots::ssSelected);
  // The box says what Ok writes.
  EXPECT_EQ(window_->InfoLines().first(), QStringLiteral("Selected Region: 0×0"));
  window_->repaint();
  window_->Ok();
  // An empty selection is still accepted: the press point as position and 0 × 0 as size.
  EXPECT_EQ(Accepted(accepted), (QList<int>{300, 200, 0, 0}));
  EXPECT_FALSE(window_->isVisible());
}

TEST_F(ScreenShotMainTest, DraggingEitherWayGivesTheSameSelection) {
  // Dragged from bottom-right to top-left. The result is normalised so left < right and top <
  // bottom.
  Select({500, 400}, {200, 150});
  const TRegionRect backwards = window_->Selection();
  Open();
  Select({200, 150}, {500, 400});
  EXPECT_EQ(backwards, window_->Selection());
  EXPECT_EQ(backwards, (TRegionRect{200, 150, 500, 400}));
  // 500 − 200 = 300 and 400 − 150 = 250, the same width and height that Ok emits below.
  EXPECT_EQ(window_->InfoLines().first(), QStringLiteral("Selected Region: 300×250"));
  // The box and the fields agree on the size.
  QSignalSpy accepted(window_.get(), &TfrmScreenShots::regionAccepted);
  window_->repaint();
  window_->Ok();
  EXPECT_EQ(Accepted(accepted), (QList<int>{200, 150, 300, 250}));
}

TEST_F(ScreenShotMainTest, DrawingShowsTheSelectionBeforeTheButtonIsReleased) {
  Press(window_.get(), {200, 150});
  // Moving with the left button held keeps drawing, and the selection's far corner follows the
  // pointer.
  Move(window_.get(), {420, 330}, Qt::LeftButton);
  EXPECT_EQ(window_->State(), TfrmScreenShots::ssDrawing);
  EXPECT_EQ(window_->Selection(), (TRegionRect{200, 150, 420, 330}));
  EXPECT_EQ(window_->InfoLines()[1], QStringLiteral("Cursor Position: (X: 420, Y: 330)"));
  SaveScreenshot(window_.get(), QStringLiteral("region-1-drawing"));
  // The panel stays hidden while drawing. It shows only after release and a paint.
  EXPECT_FALSE(window_->PanelVisible());
  Release(window_.get(), {420, 330});
  window_->repaint();
  EXPECT_TRUE(window_->PanelVisible());
  // The panel's right edge is 6 inside the selection's right: 420 − 6 − 113 = 301. Its top is 6
  // below the bottom: 330 + 6 = 336.
  EXPECT_EQ(window_->PanelGeometry(), QRect(301, 336, 113, 28));
  // The box sits 6 in from the selection's left (200 + 6) and 64 above its top (150 − 64 = 86).
  EXPECT_EQ(window_->InfoBoxPosition(), QPoint(206, 86));
  SaveScreenshot(window_.get(), QStringLiteral("region-2-selected"));
}

TEST_F(ScreenShotMainTest, TheTopLeftHandleDraggedPastTheOtherCornerFlipsAndStaysTheSameHandle) {
  Select({100, 100}, {300, 200});
  window_->repaint();  // the handles are those of the last paint
  Move(window_.get(), {100, 100});
  EXPECT_EQ(window_->cursor().shape(), Qt::SizeFDiagCursor);
  Press(window_.get(), {100, 100});
  // The press at the old corner (100, 100) picks the top-left handle.
  EXPECT_EQ(window_->Hit(), rhTopLeft);
  Move(window_.get(), {400, 250}, Qt::LeftButton);
  window_->repaint();
  // Dragging past the opposite corner (300, 200) normalises the selection, so the fixed corner
  // becomes its top-left.
  EXPECT_EQ(window_->Selection(), (TRegionRect{300, 200, 400, 250}));
  Move(window_.get(), {350, 260}, Qt::LeftButton);
  // The hit stays rhTopLeft after the flip, so further moves keep moving the corner under the
  // pointer, now the bottom-right.
  EXPECT_EQ(window_->Hit(), rhTopLeft);
  EXPECT_EQ(window_->Selection(), (TRegionRect{300, 200, 350, 260}));
  Move(window_.get(), {120, 90}, Qt::LeftButton);
  // Moving back above and left of (300, 200) flips it again.
  EXPECT_EQ(window_->Selection(), (TRegionRect{120, 90, 300, 200}));
  Release(window_.get(), {120, 90});
  EXPECT_EQ(window_->State(), TfrmScreenShots::ssSelected);
}

TEST_F(ScreenShotMainTest, AnEdgeHandleMovesOnlyItsEdge) {
  Select({100, 100}, {300, 200});
  window_->repaint();
  // (300, 150) is the middle of the right edge of the 100..300 by 100..200 selection.
  Press(window_.get(), {300, 150});
  EXPECT_EQ(window_->Hit(), rhMiddleRight);
  Move(window_.get(), {500, 999}, Qt::LeftButton);
  Release(window_.get(), {500, 999});
  // Only the right edge follows. The pointer's y of 999 changes nothing.
  EXPECT_EQ(window_->Selection(), (TRegionRect{100, 100, 500, 200}));
}

TEST_F(ScreenShotMainTest, MovingAgainstTheWindowEdgesStopsAtTheEdges) {
  Select({100, 100}, {300, 200});
  window_->repaint();
  Move(window_.get(), {150, 150});
  EXPECT_EQ(window_->cursor().shape(), Qt::SizeAllCursor);
  Press(window_.get(), {150, 150});
  EXPECT_EQ(window_->Hit(), rhInside);
  Move(window_.get(), {170, 160}, Qt::LeftButton);
  // The move adds the pointer's offset (+20, +10) to both corners.
  EXPECT_EQ(window_->Selection(), (TRegionRect{120, 110, 320, 210}));
  Move(window_.get(), {-400, -300}, Qt::LeftButton);
  // Moved far off the top-left, the selection stops at 0, 0 and keeps its 200 × 100 size.
  EXPECT_EQ(window_->Selection(), (TRegionRect{0, 0, 200, 100}));
  const int w = window_->width(), h = window_->height();
  Move(window_.get(), {w + 500, h + 500}, Qt::LeftButton);
  EXPECT_EQ(window_->Selection(), (TRegionRect{w - 200, h - 100, w, h}));
  // Coming back moves the selection at once.
  Move(window_.get(), {w - 200 + 50 - 10, h - 100 + 50}, Qt::LeftButton);
  // The pointer keeps its grab offset of 50, 50 from the top-left even after the clamp. At x = w −
  // 160 the left is w − 210, so the right is w − 10.
  EXPECT_EQ(window_->Selection().right, w - 10);
  Release(window_.get(), {w - 160, h - 50});
}

TEST_F(ScreenShotMainTest, ASelectionOnTheWholeHeightGetsThePanelInsideBelowItsTop) {
  const int h = window_->height();
  // The selection spans x 600..800 and y 10..h, reaching the bottom of the window.
  Select({600, h}, {800, 10});
  window_->repaint();
  // Here the panel sits inside the selection: 6 below its top (10 + 6) and 6 in from its right
  // (800 − 113 − 6 = 681).
  EXPECT_EQ(window_->PanelGeometry().topLeft(), QPoint(800 - 113 - 6, 16));
  // The box goes 6 in from the left (606) and just below the panel: 16 + 28 + 6 = 50.
  EXPECT_EQ(window_->InfoBoxPosition(), QPoint(606, 16 + 28 + 6));
  SaveScreenshot(window_.get(), QStringLiteral("region-2-panel-inside"));
  Open();
  Select({600, h - 20}, {800, 300});
  window_->repaint();
  // With only 20 pixels left below, the panel is placed above the top: 300 − 28 − 6 = 266.
  EXPECT_EQ(window_->PanelGeometry().topLeft(), QPoint(681, 300 - 28 - 6));
  // The information box makes room for the panel above the selection.
  EXPECT_EQ(window_->InfoBoxPosition(), QPoint(606, 300 - 64 - 34));
}

TEST_F(ScreenShotMainTest, RightClickClearsTheSelectionAndWithNothingSelectedClosesTheWindow) {
  QSignalSpy accepted(window_.get(), &TfrmScreenShots::regionAccepted);
  // Watches the application's aboutToQuit, to show that closing the selection does not end the
  // program.
  QSignalSpy quit(QCoreApplication::instance(), &QCoreApplication::aboutToQuit);
  Select({100, 100}, {300, 200});
  window_->repaint();
  Press(window_.get(), {150, 150}, Qt::RightButton);
  Release(window_.get(), {150, 150}, Qt::RightButton);
  EXPECT_EQ(window_->State(), TfrmScreenShots::ssNone);
  EXPECT_TRUE(window_->Selection().IsEmpty());
  EXPECT_FALSE(window_->PanelVisible());
  EXPECT_EQ(window_->cursor().shape(), Qt::CrossCursor);
  EXPECT_TRUE(window_->isVisible());
  // Nothing selected: only the selection window closes, nothing is accepted
  // and the program goes on.
  Release(window_.get(), {150, 150}, Qt::RightButton);
  EXPECT_FALSE(window_->isVisible());
  EXPECT_EQ(accepted.count(), 0);
  // Gives a queued quit the chance to arrive before the count is checked.
  QTest::qWait(50);
  EXPECT_EQ(quit.count(), 0);
}

TEST_F(ScreenShotMainTest, EnterConfirmsASelectionAsOkDoes) {
  QSignalSpy accepted(window_.get(), &TfrmScreenShots::regionAccepted);
  // Nothing selected yet: Enter does nothing.
  QTest::keyClick(window_.get(), Qt::Key_Return);
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(accepted.count(), 0);
  Select({100, 120}, {340, 300});
  window_->repaint();
  QTest::keyClick(window_.get(), Qt::Key_Return);
  // The size is 340 − 100 = 240 by 300 − 120 = 180.
  EXPECT_EQ(Accepted(accepted), (QList<int>{100, 120, 240, 180}));
  EXPECT_FALSE(window_->isVisible());
  Open();
  QSignalSpy byKeypad(window_.get(), &TfrmScreenShots::regionAccepted);
  Select({10, 20}, {110, 220});
  window_->repaint();
  // Keypad Enter, with its KeypadModifier, confirms just as Return does.
  QTest::keyClick(window_.get(), Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(Accepted(byKeypad), (QList<int>{10, 20, 100, 200}));
}

TEST_F(ScreenShotMainTest, DoubleClickAndTheOkButtonAcceptAndCancelDoesNot) {
  QSignalSpy accepted(window_.get(), &TfrmScreenShots::regionAccepted);
  Select({100, 120}, {340, 300});
  window_->repaint();
  auto* cancel = window_->findChild<QToolButton*>(QStringLiteral("btnCancel"));
  auto* ok = window_->findChild<QToolButton*>(QStringLiteral("btnOk"));
  ASSERT_TRUE(cancel && ok);
  EXPECT_EQ(ok->text(), QStringLiteral("Ok"));
  EXPECT_EQ(ok->toolTip(), QStringLiteral("ok"));
  EXPECT_EQ(cancel->toolTip(), QStringLiteral("cancel"));
  // Two 55-wide buttons side by side with a 2-pixel margin fill the 113 × 28 panel.
  EXPECT_EQ(ok->geometry(), QRect(2, 2, 55, 25));
  EXPECT_EQ(cancel->geometry(), QRect(57, 2, 55, 25));
  QTest::mouseClick(cancel, Qt::LeftButton);
  EXPECT_FALSE(window_->isVisible());
  EXPECT_EQ(accepted.count(), 0);

  Open();
  QSignalSpy byButton(window_.get(), &TfrmScreenShots::regionAccepted);
  Select({100, 120}, {340, 300});
  window_->repaint();
  QTest::mouseClick(window_->findChild<QToolButton*>(QStringLiteral("btnOk")), Qt::LeftButton);
  EXPECT_EQ(Accepted(byButton), (QList<int>{100, 120, 240, 180}));

  Open();
  QSignalSpy byDoubleClick(window_.get(), &TfrmScreenShots::regionAccepted);
  Select({100, 120}, {340, 300});
  window_->repaint();
  // A double-click inside the selection accepts it as Ok does.
  SendMouse(window_.get(), QEvent::MouseButtonDblClick, {200, 200}, Qt::LeftButton, Qt::LeftButton);
  EXPECT_EQ(Accepted(byDoubleClick), (QList<int>{100, 120, 240, 180}));
  EXPECT_FALSE(window_->isVisible());
}

TEST(ScreenShotMainSnapshot, TheRgbLinesReadTheSnapshotUnderThePointer) {
  QWidget paint;
  // Frameless, on top and bypassing the window manager, so the colour lands exactly at the
  // geometry given.
  paint.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint);
  paint.setAutoFillBackground(true);
  QPalette pal = paint.palette();
  pal.setColor(QPalette::Window, QColor(12, 200, 34));
  paint.setPalette(pal);
  paint.setGeometry(600, 400, 200, 150);
  paint.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&paint));
  // Lets the colour reach the screen before the selection window takes its picture.
  QTest::qWait(200);

  TfrmScreenShots window;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Hidden before the RGB is read, so the colour can only come from the picture taken while it was
  // shown.
  paint.hide();
  // (700, 480) lies inside the coloured 600..800 by 400..550 area.
  Move(&window, {700, 480});
  EXPECT_EQ(window.MagnifierLines()[1], QStringLiteral("RGB: (12, 200, 34)"));
  SaveScreenshot(&window, QStringLiteral("region-0-magnifier-on-colour"));
  Drag(&window, {650, 450}, {710, 490});
  // The box's RGB line reads the pixel under the pointer, here (710, 490) inside the colour.
  EXPECT_EQ(window.InfoLines()[2], QStringLiteral("RGB: (12, 200, 34)"));
  // Off the colour at (100, 100), the RGB line changes.
  Move(&window, {100, 100});
  EXPECT_NE(window.InfoLines()[2], QStringLiteral("RGB: (12, 200, 34)"));
  // The selection is shown undimmed, the rest dimmed to 150 of 255.
  window.repaint();
  const QImage shown = window.grab().toImage();
  // (680, 470) is inside the 650..710 by 450..490 selection, so it is shown undimmed.
  EXPECT_EQ(QColor(shown.pixel(680, 470)), QColor(12, 200, 34));
  // (620, 420) is colour outside the selection. Each channel is scaled by 150/255 with integer
  // division: 12 → 7, 200 → 117, 34 → 20.
  EXPECT_EQ(QColor(shown.pixel(620, 420)), QColor(12 * 150 / 255, 200 * 150 / 255, 34 * 150 / 255));
}

}  // namespace
}  // namespace vexa
