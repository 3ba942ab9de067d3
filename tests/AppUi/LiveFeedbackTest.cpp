// Live feedback in the main window while it records: the preview shows the
// region as the screen has it, the level meter follows a tone and stays at
// its floor in silence, and the tray icon's state and menu follow Start,
// Pause, Resume and Stop. The panel appears only while it is wanted.
#include <QAction>
#include <QCheckBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>
#include <QElapsedTimer>

#include <algorithm>
#include <cmath>

#include "AppUiSupport.h"
#include "GDICapture/CaptureTestSupport.h"
#include "core/Settings.h"
#include "ui/LevelMeter.h"
#include "ui/LiveFeedback.h"
#include "ui/LivePreview.h"
#include "ui/TrayIcon.h"

namespace vexa::test {
namespace {

class TLiveFeedbackTest : public TMainWindowTest {
 protected:
  // The region 0,0 320x240 as mp4, with or without sound.
  app::TfrmMain& ShowRegionWindow(bool sound) {
    app::TfrmMain& window = ShowWindow();
    Child<QLineEdit>("edtLeft")->setText("0");
    Child<QLineEdit>("edtTop")->setText("0");
    Child<QLineEdit>("edtW")->setText("320");
    Child<QLineEdit>("edtH")->setText("240");
    auto* audio = Child<QCheckBox>("chk_audio");
    if (audio->isChecked() != sound) audio->click();
    return window;
  }
  bool WaitForState(TRecorderState state, int timeoutMs = 20000) {
    return QTest::qWaitFor([&] { return Window().State() == state; }, timeoutMs);
  }
  void Stop() {
    QTest::mouseClick(Child<QPushButton>("btnStop"), Qt::LeftButton);
    EXPECT_TRUE(WaitForState(rsIdle, 30000));
  }
  void SetBox(const char* name, bool on) {
    auto* box = Child<QCheckBox>(name);
    if (box->isChecked() != on) box->click();
  }
};

// Mean absolute difference per channel of two pictures of the same size.
double MeanDifference(const QImage& a, const QImage& b) {
  double sum = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
    }
  return sum / (3.0 * a.width() * a.height());
}

TEST_F(TLiveFeedbackTest, PanelIsShownOnlyWhileWantedAndTheBoxesAreStored) {
  app::TfrmMain& window = ShowWindow();
  // Fresh settings: preview and meter on, the panel below the status line.
  QWidget* panel = window.LiveFeedback().Panel();
  EXPECT_TRUE(panel->isVisible());
  const QSize withPanel = window.frameGeometry().size();
  Child<QTabWidget>("PageControl1")->setCurrentIndex(1);
  SetBox("chkLivePreview", false);
  SetBox("chkLevelMeter", false);
  EXPECT_FALSE(panel->isVisible());
  EXPECT_FALSE(ReadBoolSetting(Ini(), keys::LivePreview));
  EXPECT_FALSE(ReadBoolSetting(Ini(), keys::LevelMeter));
  // Without it the window has its designed size; with it, it is as wide and
  // taller by the panel.
  const QSize without = window.frameGeometry().size();
  EXPECT_EQ(without, QSize(433, 423));
  EXPECT_EQ(withPanel.width(), 433);
  EXPECT_GE(withPanel.height() - without.height(), app::TLivePreview::kHeight);
  // The meter alone: a slim panel.
  SetBox("chkLevelMeter", true);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_FALSE(window.LiveFeedback().Preview()->isVisible());
  EXPECT_TRUE(ReadBoolSetting(Ini(), keys::LevelMeter));
  EXPECT_GT(window.frameGeometry().height(), without.height());
  EXPECT_LT(window.frameGeometry().height(), withPanel.height());
  SetBox("chkLevelMeter", false);
  EXPECT_EQ(window.frameGeometry().size(), without);
}

TEST_F(TLiveFeedbackTest, TickingTheTrayIconWithoutATraySaysSoOnce) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the test display has a tray of its own";
  app::TfrmMain& window = ShowWindow();
  EXPECT_FALSE(window.Tray().Visible());
  // Wanted by default: not said at start-up, where nobody asked for it.
  EXPECT_EQ(window.StatusText(), QStringLiteral("Recorder Status:"));
  Child<QTabWidget>("PageControl1")->setCurrentIndex(1);
  SetBox("chkTrayIcon", false);
  SetBox("chkTrayIcon", true);
  EXPECT_EQ(window.StatusText(), QStringLiteral("This desktop has no system tray: the icon is not shown."));
  EXPECT_FALSE(window.Tray().Visible());
  EXPECT_TRUE(ReadBoolSetting(Ini(), keys::TrayIcon));
  window.SetStatusText(QStringLiteral("Recorder Status:"));
  SetBox("chkTrayIcon", false);
  SetBox("chkTrayIcon", true);
  EXPECT_EQ(window.StatusText(), QStringLiteral("Recorder Status:"));
}

TEST_F(TLiveFeedbackTest, PreviewShowsTheRegionAsTheScreenHasIt) {
  // Left half red, right half blue, and a white bar across the bottom, so
  // that a mirrored or shifted picture differs.
  TTestWindow red(0, 0, 160, 200, 0xd02020);
  TTestWindow blue(160, 0, 160, 200, 0x2040d0);
  TTestWindow white(0, 200, 320, 40, 0xffffff);
  red.Sync();
  blue.Sync();
  white.Sync();
  ShowRegionWindow(false);
  app::TLivePreview* preview = Window().LiveFeedback().Preview();
  EXPECT_TRUE(preview->Picture().isNull());
  QTest::mouseClick(Child<QPushButton>("btnStart"), Qt::LeftButton);
  ASSERT_TRUE(WaitForState(rsRecording));
  ASSERT_TRUE(QTest::qWaitFor([&] { return preview->PictureCount() >= 3; }, 10000));
  // At most every 100 ms: a second brings no more than about ten.
  const int before = preview->PictureCount();
  QTest::qWait(1000);
  EXPECT_LE(preview->PictureCount() - before, 11);
  const QImage picture = preview->Picture().convertToFormat(QImage::Format_RGB32);
  const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, 320, 240).toImage()
                            .scaled(picture.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_RGB32);
  testing_ui::SaveScreenshot(&Window(), QStringLiteral("live-preview-recording"));
  Stop();
  // 320x240 fits the 160x90 preview as 120x90.
  ASSERT_EQ(picture.size(), QSize(120, 90));
  EXPECT_LT(MeanDifference(picture, screen), 12.0);
  const QRgb left = picture.pixel(30, 30), right = picture.pixel(90, 30), bottom = picture.pixel(60, 84);
  EXPECT_GT(qRed(left), 150);
  EXPECT_LT(qBlue(left), 90);
  EXPECT_GT(qBlue(right), 150);
  EXPECT_LT(qRed(right), 90);
  EXPECT_GT(qGray(bottom), 200);
  // Idle again: nothing stale is shown.
  EXPECT_TRUE(preview->Picture().isNull());
}

TEST_F(TLiveFeedbackTest, MeterFollowsATestToneAndStaysStillInSilence) {
  TTonePlayer& player = SharedPlayer();
  ASSERT_TRUE(player.Ok());
  player.Silence();
  ShowRegionWindow(true);
  app::TLevelMeter* meter = Window().LiveFeedback().Meter();
  QTest::mouseClick(Child<QPushButton>("btnStart"), Qt::LeftButton);
  ASSERT_TRUE(WaitForState(rsRecording));

  // Silence: every look at the meter for two seconds finds it at its floor.
  int looks = 0;
  float loudest = app::TLevelMeter::kFloor;
  for (QElapsedTimer t; !t.isValid() || t.elapsed() < 2000;) {
    if (!t.isValid()) t.start();
    QTest::qWait(50);
    loudest = std::max({loudest, meter->Level(0), meter->Level(1)});
    ++looks;
  }
  EXPECT_GT(looks, 20);
  EXPECT_EQ(loudest, app::TLevelMeter::kFloor) << "the meter moved in silence";

  // A tone: both channels rise well above the floor.
  player.Tone(440);
  EXPECT_TRUE(QTest::qWaitFor([&] { return meter->Level(0) > -30.0f && meter->Level(1) > -30.0f; }, 10000))
      << "left " << meter->Level(0) << " dB, right " << meter->Level(1) << " dB";
  EXPECT_EQ(meter->Channels(), 2);
  testing_ui::SaveScreenshot(&Window(), QStringLiteral("level-meter-tone"));
  // Silence again: the bars fall back to the floor.
  player.Silence();
  EXPECT_TRUE(QTest::qWaitFor([&] { return meter->Level(0) == app::TLevelMeter::kFloor; }, 10000))
      << "still " << meter->Level(0) << " dB";
  Stop();
}

// A small XEmbed tray host on the test display.
class TTrayHost {
 public:
  TTrayHost() {
    const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
    if (trayer.isEmpty()) return;
    Process_.setProgram(trayer);
    Process_.setArguments({QStringLiteral("--edge"), QStringLiteral("bottom"), QStringLiteral("--align"),
                           QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                           QStringLiteral("--width"), QStringLiteral("120"), QStringLiteral("--height"),
                           QStringLiteral("24")});
    Process_.start();
    Started_ = Process_.waitForStarted(5000) &&
               QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000);
  }
  ~TTrayHost() {
    if (Process_.state() != QProcess::NotRunning) {
      Process_.terminate();
      if (!Process_.waitForFinished(5000)) Process_.kill();
      Process_.waitForFinished(5000);
    }
  }
  bool Started() const { return Started_; }

 private:
  QProcess Process_;
  bool Started_ = false;
};

TEST_F(TLiveFeedbackTest, TrayIconFollowsStartPauseResumeAndStop) {
  TTrayHost host;
  if (!host.Started()) GTEST_SKIP() << "no system tray host could be started (trayer is not installed or found no tray)";
  ShowRegionWindow(false);
  app::TTrayIcon& tray = Window().Tray();
  ASSERT_TRUE(QTest::qWaitFor([&] { return tray.Visible(); }, 5000));

  struct TStep {
    app::TTrayIcon::TAction Choose;  // taCount: none, the initial state
    TRecorderState Expected;
    const char* Tip;
    bool Start, Pause, Resume, Stop;  // menu entries enabled afterwards
  } steps[] = {
      {app::TTrayIcon::taCount, rsIdle, "Vexa Screen Recorder: ready", true, false, false, false},
      {app::TTrayIcon::taStart, rsRecording, "Vexa Screen Recorder: recording", false, true, false, true},
      {app::TTrayIcon::taPause, rsPaused, "Vexa Screen Recorder: paused", false, false, true, true},
      {app::TTrayIcon::taResume, rsRecording, "Vexa Screen Recorder: recording", false, true, false, true},
      {app::TTrayIcon::taStop, rsIdle, "Vexa Screen Recorder: ready", true, false, false, false},
  };
  for (const TStep& step : steps) {
    if (step.Choose != app::TTrayIcon::taCount) {
      ASSERT_TRUE(tray.Action(step.Choose)->isEnabled()) << step.Tip;
      tray.Action(step.Choose)->trigger();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return tray.State() == step.Expected; }, 30000)) << step.Tip;
    EXPECT_EQ(tray.ToolTip(), QString::fromUtf8(step.Tip));
    EXPECT_EQ(tray.Action(app::TTrayIcon::taStart)->isEnabled(), step.Start) << step.Tip;
    EXPECT_EQ(tray.Action(app::TTrayIcon::taPause)->isEnabled(), step.Pause) << step.Tip;
    EXPECT_EQ(tray.Action(app::TTrayIcon::taResume)->isEnabled(), step.Resume) << step.Tip;
    EXPECT_EQ(tray.Action(app::TTrayIcon::taStop)->isEnabled(), step.Stop) << step.Tip;
  }
  EXPECT_EQ(tray.Action(app::TTrayIcon::taStop)->text(), QStringLiteral("Stop"));
  // Unticked, the icon goes away.
  Child<QTabWidget>("PageControl1")->setCurrentIndex(1);
  SetBox("chkTrayIcon", false);
  EXPECT_FALSE(tray.Visible());
}

}  // namespace
}  // namespace vexa::test
