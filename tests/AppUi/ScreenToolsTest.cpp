// The window's screen tools: its control interface on the session bus
// (vexarec --start/--pause/--resume/--stop), the "Full Screen" preset of each
// RandR monitor, and region selection to the pixel at any scale factor
// (the HiDpi tests also run at QT_SCALE_FACTOR 1.5 and 2).
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <cmath>
#include <memory>

#include "AppUiSupport.h"
#include "FFEncode/EncoderTestSupport.h"
#include "UiTestSupport.h"
#include "core/ControlService.h"
#include "core/RecordingController.h"
#include "ui/RegionOutline.h"
#include "ui/ScreenShotMain.h"

namespace vexa::test {
namespace {

// Runs vexarec --COMMAND while the window's event loop goes on.
int Command(const char* ACommand, QByteArray* AErr = nullptr) {
  QProcess p;
  // VEXAREC_PATH is a compile-time path to the command-line client, given one --command argument.
  p.start(QStringLiteral(VEXAREC_PATH), {QString::fromLatin1(ACommand)});
  if (!p.waitForStarted(10000)) return -1;
  // Waiting with qWaitFor keeps this process's event loop running, so the window can answer the
  // client's bus call. A blocking wait would leave the client's request unanswered until the
  // timeout.
  if (!QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 60000)) return -1;
  // Its first line: what vexarec says (the toolkit may add its own notes).
  if (AErr) *AErr = p.readAllStandardError().split('\n').first() + '\n';
  // A crash or kill gives −1, otherwise the exit code: the tests expect 0 for a command carried
  // out and 1 for a refused one.
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

class TWindowControlTest : public TMainWindowTest {};

TEST_F(TWindowControlTest, EveryCommandActsAsItsButton) {
  app::TfrmMain& window = ShowWindow();
  // A null service means no session bus was reachable, and every command below would fail.
  ASSERT_NE(window.ControlService(), nullptr) << "the test environment has a private session bus";
  ASSERT_TRUE(window.ControlService()->OwnsName());
  // A 320 × 240 region at 0, 0, small enough to record quickly.
  Child<QLineEdit>("edtLeft")->setText("0");
  Child<QLineEdit>("edtTop")->setText("0");
  Child<QLineEdit>("edtW")->setText("320");
  Child<QLineEdit>("edtH")->setText("240");
  QByteArray err;
  // Pause and Stop while idle are refused with exit code 1. vexarec's first stderr line names the
  // reason.
  EXPECT_EQ(Command("--pause", &err), 1);
  EXPECT_EQ(err.toStdString(), "vexarec: Pause refused: the recorder is not recording\n");
  EXPECT_EQ(Command("--stop", &err), 1);

  ASSERT_EQ(Command("--start", &err), 0) << err.toStdString();
  EXPECT_EQ(window.State(), rsRecording);
  EXPECT_FALSE(Child<QPushButton>("btnStart")->isEnabled());
  // A second Start while recording is refused, not restarted.
  EXPECT_EQ(Command("--start", &err), 1);
  EXPECT_EQ(err.toStdString(), "vexarec: Start refused: the recorder is recording\n");
  // Records for half a second before pausing, so the finished file has content from both before
  // and after the pause.
  QTest::qWait(500);
  ASSERT_EQ(Command("--pause", &err), 0) << err.toStdString();
  EXPECT_EQ(window.State(), rsPaused);
  EXPECT_TRUE(Child<QPushButton>("btnResume")->isEnabled());
  EXPECT_EQ(Command("--pause", &err), 1);
  EXPECT_EQ(err.toStdString(), "vexarec: Pause refused: the recording is paused\n");
  ASSERT_EQ(Command("--resume", &err), 0) << err.toStdString();
  // After a resume the state is rsResumed, distinct from rsRecording.
  EXPECT_EQ(window.State(), rsResumed);
  QTest::qWait(500);
  ASSERT_EQ(Command("--stop", &err), 0) << err.toStdString();
  EXPECT_EQ(window.State(), rsIdle);
  const QString file = window.Controller().OutputFileName();
  // Stop through the bus finishes the file just as the Stop button does.
  EXPECT_TRUE(IsFinishedFile(ReadBack(file.toStdString()))) << file.toStdString();
}

// Two RandR monitors side by side on the test display, made with xrandr.
class TMonitorPresetTest : public TMainWindowTest {
 protected:
  void SetUp() override {
    TMainWindowTest::SetUp();
    // Without xrandr the monitors cannot be made. Made stays false, so TearDown deletes nothing.
    if (QStandardPaths::findExecutable("xrandr").isEmpty()) GTEST_SKIP() << "xrandr is not installed";
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const qreal ratio = QGuiApplication::primaryScreen()->devicePixelRatio();
    // The monitors are given in screen pixels, so the logical size is scaled by the device pixel
    // ratio.
    Width = qRound(screen.width() * ratio);
    Height = qRound(screen.height() * ratio);
    Half = Width / 2;
    // xrandr's monitor geometry reads width/mm x height/mm + x + y. The left half starts at 0, the
    // right half at Half.
    ASSERT_EQ(Xrandr({"--setmonitor", "VexaLeft", QStringLiteral("%1/170x%2/270+0+0").arg(Half).arg(Height), "screen"}), 0);
    ASSERT_EQ(Xrandr({"--setmonitor", "VexaRight",
                      QStringLiteral("%1/170x%2/270+%3+0").arg(Width - Half).arg(Height).arg(Half), "none"}),
              0);
    // Set only once both monitors exist, so TearDown removes them only then.
    Made = true;
  }
  void TearDown() override {
    if (Made) {
      Xrandr({"--delmonitor", "VexaLeft"});
      Xrandr({"--delmonitor", "VexaRight"});
    }
    TMainWindowTest::TearDown();
  }
  // Returns −1 on a crash, otherwise xrandr's exit code.
  static int Xrandr(const QStringList& AArgs) {
    QProcess p;
    p.start("xrandr", AArgs);
    p.waitForFinished(10000);
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  }
  // In the order left, top, width, height, matching the presets' expected values.
  QStringList Fields() {
    return {Child<QLineEdit>("edtLeft")->text(), Child<QLineEdit>("edtTop")->text(), Child<QLineEdit>("edtW")->text(),
            Child<QLineEdit>("edtH")->text()};
  }

  int Width = 0, Height = 0, Half = 0;
  bool Made = false;
};

TEST_F(TMonitorPresetTest, EachMonitorGetsAFullScreenPresetAfterTheFixedOnes) {
  app::TfrmMain& window = ShowWindow();
  QComboBox* presets = Child<QComboBox>("cmbPreset");
  // Three fixed presets come first, then one Full Screen preset per monitor, in the order xrandr
  // lists them.
  ASSERT_EQ(presets->count(), 5);
  EXPECT_EQ(presets->itemText(0), "Customize");
  EXPECT_EQ(presets->itemText(2), "Center");
  EXPECT_EQ(presets->itemText(3), QStringLiteral("Full Screen: VexaLeft (%1x%2 at 0,0)").arg(Half).arg(Height));
  EXPECT_EQ(presets->itemText(4),
            QStringLiteral("Full Screen: VexaRight (%1x%2 at %3,0)").arg(Width - Half).arg(Height).arg(Half));

  PickInList(presets, 4);
  // The right monitor's preset fills its position and size in screen pixels.
  EXPECT_EQ(Fields(), (QStringList{QString::number(Half), "0", QString::number(Width - Half), QString::number(Height)}));
  // The chosen index is stored as text in the settings file.
  EXPECT_EQ(Ini().ReadString("settings", "preset", ""), "4");
  EXPECT_TRUE(window.InsetFlag()) << "a monitor's Full Screen is recorded as Full Screen is";
  PickInList(presets, 3);
  EXPECT_EQ(Fields(), (QStringList{"0", "0", QString::number(Half), QString::number(Height)}));
  testing_ui::SaveScreenshot(&window, QStringLiteral("main-window-two-monitors"));

  // On X11 a region across both monitors is recorded.
  PickInList(presets, 0);
  // A 200 × 120 region straddling the boundary at Half, 100 pixels on each side.
  Child<QLineEdit>("edtLeft")->setText(QString::number(Half - 100));
  Child<QLineEdit>("edtTop")->setText("100");
  Child<QLineEdit>("edtW")->setText("200");
  Child<QLineEdit>("edtH")->setText("120");
  QTest::mouseClick(Child<QPushButton>("btnStart"), Qt::LeftButton);
  // Waits up to 20 s. On failure, the controller's start failure text is printed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.State() == rsRecording; }, 20000))
      << window.Controller().StartFailure().toStdString();
  QTest::qWait(800);
  QTest::mouseClick(Child<QPushButton>("btnStop"), Qt::LeftButton);
  const TReadBack back = ReadBack(window.Controller().OutputFileName().toStdString());
  EXPECT_TRUE(IsFinishedFile(back));
  // The recorded video keeps the requested size, although the region lies on two monitors.
  EXPECT_EQ(back.VideoWidth, 200);
  EXPECT_EQ(back.VideoHeight, 120);
}

// A window of solid colour at a known place: what the selection should find.
class TMarker : public QWidget {
 public:
  // A tool window shown without activating, so it does not take focus from the windows under test.
  explicit TMarker(QRect ALogical) : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setGeometry(ALogical);
  }
 protected:
  // Solid red, so every one of its pixels can be recognised in the picture.
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(255, 0, 0)); }
};

// At QT_SCALE_FACTOR 1, 1.5 and 2 (ctest runs this suite at each), the
// selection, the information box and Ok's region are screen pixels.
TEST(HiDpiRegionSelection, DraggingOverAWindowSelectsItsScreenPixels) {
  const qreal ratio = QGuiApplication::primaryScreen()->devicePixelRatio();
  const qreal wanted = qEnvironmentVariableIsSet("QT_SCALE_FACTOR") ? qgetenv("QT_SCALE_FACTOR").toDouble() : 1.0;
  // Shows that the scale factor of this run actually took effect, so the pixel checks below test
  // it.
  EXPECT_DOUBLE_EQ(ratio, wanted);
  // A marker whose logical corners fall on whole screen pixels.
  const QRect logical(100, 60, 200, 120);
  TMarker marker(logical);
  marker.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&marker));
  // Lets the marker reach the screen before the selection window takes its picture.
  QTest::qWait(200);

  // Made while the marker is shown, so its picture holds the marker.
  TfrmScreenShots selection;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&selection));
  EXPECT_DOUBLE_EQ(selection.Ratio(), ratio);
  // The window's logical size in screen pixels. At 1.5, a 1920-wide window is 2880 pixels.
  const QSize device(qRound(selection.width() * ratio), qRound(selection.height() * ratio));
  EXPECT_EQ(selection.Picture().size(), device) << "the picture has every screen pixel";
  // The marker in the picture: its screen pixels, not one more or less.
  const QRect expected(qRound(logical.x() * ratio), qRound(logical.y() * ratio), qRound(logical.width() * ratio),
                       qRound(logical.height() * ratio));
  const QImage& picture = selection.Picture();
  // Compares only RGB, ignoring alpha.
  auto red = [&](int x, int y) { return (picture.pixel(x, y) & 0xFFFFFFu) == 0xFF0000u; };
  // At 1.5 the marker covers x 150..449 and y 90..269. Its last pixels are red and the pixels just
  // past them are not.
  EXPECT_TRUE(red(expected.left(), expected.top()));
  EXPECT_TRUE(red(expected.right(), expected.bottom()));
  EXPECT_FALSE(red(expected.left() - 1, expected.top()));
  EXPECT_FALSE(red(expected.right() + 1, expected.bottom()));
  EXPECT_FALSE(red(expected.left(), expected.bottom() + 1));
  // The picture is already taken, so hiding the marker changes nothing in it.
  marker.hide();

  // Dragged in logical coordinates to the marker's exclusive bottom-right (300, 180).
  testing_ui::Drag(&selection, logical.topLeft(), logical.topLeft() + QPoint(logical.width(), logical.height()));
  const TRegionRect picked = selection.Selection();
  // The selection is in screen pixels with exclusive right and bottom: at 1.5, {150, 90, 450,
  // 270}.
  EXPECT_EQ(picked, (TRegionRect{expected.left(), expected.top(), expected.left() + expected.width(),
                                 expected.top() + expected.height()}));
  EXPECT_EQ(selection.InfoLines().first(),
            QStringLiteral("Selected Region: %1×%2").arg(expected.width()).arg(expected.height()));
  selection.repaint();
  const QString name = QStringLiteral("region-selection-scale-%1").arg(ratio);
  testing_ui::SaveScreenshot(&selection, name);
  QSignalSpy accepted(&selection, &TfrmScreenShots::regionAccepted);
  selection.Ok();
  ASSERT_EQ(accepted.count(), 1);
  // The accepted position is the selection's left and top, offset by the window's position.
  EXPECT_EQ(accepted.first().at(0).toInt(), expected.left() + selection.geometry().left());
  EXPECT_EQ(accepted.first().at(1).toInt(), expected.top() + selection.geometry().top());
  // Width and height are screen pixels, not logical ones.
  EXPECT_EQ(accepted.first().at(2).toInt(), expected.width());
  EXPECT_EQ(accepted.first().at(3).toInt(), expected.height());
}

// The green outline sits on the screen pixels it is given at any scale factor.
TEST(HiDpiRegionOutline, TheRingCoversTheScreenPixelsItIsGiven) {
  QScreen* screen = QGuiApplication::primaryScreen();
  const struct {
    int Left, Top, Width, Height, Border;
  } cases[] = {{101, 51, 200, 100, 2}, {300, 301, 77, 33, 1}};
  for (const auto& c : cases) {
    // Labels each failure with its case's Left.
    SCOPED_TRACE(c.Left);
    app::ShowRegionOutline(c.Left, c.Top, c.Width, c.Height, c.Border);
    QTest::qWait(300);
    // grabWindow(0) grabs the whole screen.
    const QImage shot = screen->grabWindow(0).toImage();
    // Closed before the next case, so the next shot holds only that case's outline.
    app::CloseRegionOutline();
    auto green = [&](int x, int y) { return (shot.pixel(x, y) & 0xFFFFFFu) == 0x008000u; };
    // The outline's outer top-left is (Left, Top); the region it shows lies
    // Border pixels inside.
    const int b = c.Border;
    // For the first case, outerRight = 101 + 200 + 4 = 305 and outerBottom = 51 + 100 + 4 = 155.
    const int outerRight = c.Left + c.Width + 2 * b, outerBottom = c.Top + c.Height + 2 * b;  // exclusive
    EXPECT_TRUE(green(c.Left, c.Top));
    EXPECT_TRUE(green(outerRight - 1, outerBottom - 1));
    // The last ring column on the left (102 in the first case), at half height.
    EXPECT_TRUE(green(c.Left + b - 1, c.Top + c.Height / 2));
    // The first ring column on the right (303 in the first case).
    EXPECT_TRUE(green(outerRight - b, c.Top + c.Height / 2));
    EXPECT_FALSE(green(c.Left - 1, c.Top)) << "one pixel further out";
    EXPECT_FALSE(green(outerRight, outerBottom - 1));
    // The region's first pixel, just inside the ring at (103, 53), stays clear.
    EXPECT_FALSE(green(c.Left + b, c.Top + b)) << "the region itself stays clear";
    // The region's last pixel, just inside the ring at (302, 152), stays clear.
    EXPECT_FALSE(green(outerRight - b - 1, outerBottom - b - 1));
  }
}

class HiDpiWindow : public TMainWindowTest {};

// The window and its dialogs at the scale factor: no clipped text; the
// pictures are kept for looking at.
TEST_F(HiDpiWindow, TheWindowLaysOutWithoutClippedTexts) {
  app::TfrmMain& window = ShowWindow();
  const qreal ratio = QGuiApplication::primaryScreen()->devicePixelRatio();
  // An empty list means no widget's text was found clipped at this scale factor.
  EXPECT_EQ(testing_ui::ClippedTexts(&window), QStringList());
  // The picture's name carries the ratio, so each scale factor's run keeps its own picture.
  testing_ui::SaveScreenshot(&window, QStringLiteral("main-window-scale-%1").arg(ratio));
}

}  // namespace
}  // namespace vexa::test
