// Region selection on Wayland: the frozen desktop is one frame of the
// monitor the screen-cast portal shares, shown full screen; a drag on it
// fills the window's region fields in the monitor's pixels.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <chrono>

#include "AppUi/AppUiSupport.h"
#include "AppUi/UiTestSupport.h"
#include "GDICapture/ScreenCastSnapshot.h"
#include "WaylandSupport/PatternWindow.h"
#include "WaylandSupport/WaylandDesktop.h"
#include "ui/ScreenShotMain.h"

namespace vexa::test {
namespace {

// Pixels of `a` that differ from `b` at the same place by more than a
// rounding step in any channel.
int Differences(const QImage& a, const TRgbImage& b) {
  int count = 0;
  for (int y = 0; y < b.Height; ++y)
    for (int x = 0; x < b.Width; ++x) {
      const QRgb p = a.pixel(x, y);
      const uint32_t q = b.At(x, y);
      if (std::abs(qRed(p) - static_cast<int>(q >> 16 & 255)) > 2 ||
          std::abs(qGreen(p) - static_cast<int>(q >> 8 & 255)) > 2 || std::abs(qBlue(p) - static_cast<int>(q & 255)) > 2)
        ++count;
    }
  return count;
}

class TWaylandRegionTest : public TMainWindowTest {
 protected:
  void SetUp() override {
    VEXA_REQUIRE_WAYLAND();
    TMainWindowTest::SetUp();
    const std::vector<TOutputInfo> outputs = SwayOutputs();
    ASSERT_FALSE(outputs.empty());
    Output = outputs.front();
    TPatternOptions options;
    options.FullscreenOutput = Output.Name;
    options.Still = true;
    Pattern = std::make_unique<TPatternWindow>(options);
    ASSERT_TRUE(Pattern->Ok()) << Pattern->Error();
  }

  TOutputInfo Output;
  std::unique_ptr<TPatternWindow> Pattern;
};

TEST_F(TWaylandRegionTest, TheSnapshotIsAFrameOfTheOutput) {
  TScreenSnapshot snapshot;
  std::string error;
  ASSERT_TRUE(TakeScreenCastSnapshot("", std::chrono::seconds(30), snapshot, error)) << error;
  EXPECT_FALSE(snapshot.RestoreToken.empty()) << "the permission is kept for the next time";
  const TRgbImage shot = ScreenshotOutput(Output.Name);
  ASSERT_FALSE(shot.Empty());
  ASSERT_EQ(snapshot.Width, shot.Width);
  ASSERT_EQ(snapshot.Height, shot.Height);
  QImage picture(snapshot.Width, snapshot.Height, QImage::Format_RGB32);
  for (int y = 0; y < snapshot.Height; ++y)
    for (int x = 0; x < snapshot.Width; ++x) {
      const uint8_t* p = &snapshot.Pixels[(static_cast<size_t>(y) * snapshot.Width + x) * 4];
      picture.setPixel(x, y, qRgb(p[2], p[1], p[0]));  // BGRx, as the desktop sends it
    }
  EXPECT_EQ(snapshot.Format, AV_PIX_FMT_BGR0);
  EXPECT_EQ(Differences(picture, shot), 0);
}

TEST_F(TWaylandRegionTest, SelectRegionShowsTheOutputAndADragFillsTheFields) {
  app::TfrmMain& window = ShowWindow();
  QTest::mouseClick(Child<QPushButton>("btnSelect"), Qt::LeftButton);
  auto* selection = qobject_cast<TfrmScreenShots*>(window.RegionWindow());
  ASSERT_NE(selection, nullptr) << "no selection window; status: " << window.StatusText().toStdString();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(selection));
  EXPECT_TRUE(QTest::qWaitFor([&] { return selection->isFullScreen(); }, 5000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return selection->size() == QSize(Output.Rect.Width, Output.Rect.Height); }, 5000))
      << selection->width() << "x" << selection->height();
  // The picture is the output as grim sees it.
  QTest::qWait(300);
  const QImage picture = selection->Picture();
  ASSERT_EQ(picture.width(), Output.Rect.Width);
  ASSERT_EQ(picture.height(), Output.Rect.Height);
  // Taken before the selection window covered the output: the pattern.
  Pattern.reset();
  // The settings keep the permission.
  EXPECT_FALSE(Ini().ReadString("settings", "screencasttoken", "").isEmpty());

  // The dimmed picture covers the output: grim sees it.
  const TRgbImage shown = ScreenshotOutput(Output.Name);
  ASSERT_FALSE(shown.Empty());
  const QRgb original = picture.pixel(400, 300);
  const uint32_t dimmed = shown.At(400, 300);
  EXPECT_NEAR(static_cast<int>(dimmed >> 16 & 255), qRed(original) * 150 / 255, 3);
  EXPECT_NEAR(static_cast<int>(dimmed & 255), qBlue(original) * 150 / 255, 3);

  testing_ui::Drag(selection, {100, 80}, {300, 200});
  EXPECT_EQ(selection->InfoLines().first(), QStringLiteral("Selected Region: 200×120"));
  selection->repaint();
  QTest::qWait(200);
  const TRgbImage selected = ScreenshotOutput(Output.Name);
  const QString shots = qEnvironmentVariable("VEXA_SCREENSHOT_DIR");
  if (!selected.Empty() && !shots.isEmpty()) selected.SavePng((shots + "/region-selection-wayland.png").toStdString());
  // Inside the selection the picture is undimmed.
  EXPECT_EQ(selected.At(200, 150) & 0xFFFFFF, picture.pixel(200, 150) & 0xFFFFFF);
  selection->Ok();
  EXPECT_EQ(Child<QLineEdit>("edtLeft")->text(), "100");
  EXPECT_EQ(Child<QLineEdit>("edtTop")->text(), "80");
  EXPECT_EQ(Child<QLineEdit>("edtW")->text(), "200");
  EXPECT_EQ(Child<QLineEdit>("edtH")->text(), "120");
  EXPECT_EQ(window.StatusText(), "Recorder Status: select region 200 x 120");
}

}  // namespace
}  // namespace vexa::test
