// On the headless sway desktop: the window's outline and the recording's
// flashing frame on the compositor's overlay layer (seen by grim, kept out
// of the recording), and the control interface driving a vexarec recording.
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdlib>

#include "AppUi/AppUiSupport.h"
#include "AppUi/UiTestSupport.h"
#include "WaylandCapture/RecordedFile.h"
#include "WaylandSupport/PatternPicture.h"
#include "WaylandSupport/PatternWindow.h"
#include "WaylandSupport/WaylandDesktop.h"
#include "ui/RegionOutline.h"

namespace vexa::test {
namespace {

bool Near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>(a >> shift & 255) - static_cast<int>(b >> shift & 255)) > tolerance) return false;
  return true;
}

constexpr uint32_t kYellow = 0xFFFF00, kBlue = 0x0000FF, kGreen = 0x008000;

// A still pattern full screen on the first output.
class TOverlayTest : public TMainWindowTest {
 protected:
  void SetUp() override {
    VEXA_REQUIRE_WAYLAND();
    TMainWindowTest::SetUp();
    ResetOutputChoice();
    const std::vector<TOutputInfo> outputs = SwayOutputs();
    ASSERT_FALSE(outputs.empty());
    Output = outputs.front();
    TPatternOptions options;
    options.FullscreenOutput = Output.Name;
    options.Still = true;
    Pattern = std::make_unique<TPatternWindow>(options);
    ASSERT_TRUE(Pattern->Ok()) << Pattern->Error();
    Out = Temp.filePath("out");
  }
  void TearDown() override {
    for (QProcess* p : {&Recorder}) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
      }
    }
    TMainWindowTest::TearDown();
  }

  // vexarec with a region of the output, recording mkv without sound.
  void StartRecorder(const QString& region, QStringList extra) {
    Recorder.start(QStringLiteral(VEXAREC_PATH),
                   QStringList{"--settings", Temp.filePath("rec.ini"), "--output-dir", Out, "--region", region,
                               "--format", "mkv", "--no-sound", "--fps", "15"} +
                       extra);
    ASSERT_TRUE(Recorder.waitForStarted(10000));
  }
  bool WaitFor(const char* text, bool stdErr = false) {
    QByteArray& seen = stdErr ? Err : OutText;
    for (int i = 0; i < 300 && !seen.contains(text); ++i) {
      Recorder.waitForReadyRead(100);
      OutText += Recorder.readAllStandardOutput();
      Err += Recorder.readAllStandardError();
      if (Recorder.state() == QProcess::NotRunning) break;
    }
    return seen.contains(text);
  }
  int Finish() {
    EXPECT_TRUE(Recorder.waitForFinished(30000));
    Err += Recorder.readAllStandardError();
    return Recorder.exitStatus() == QProcess::NormalExit ? Recorder.exitCode() : -1;
  }
  QString File() const {
    const QStringList files = QDir(Out).entryList(QDir::Files);
    return files.size() == 1 ? Out + '/' + files[0] : QString();
  }
  void SaveShot(const TRgbImage& shot, const char* name) {
    const QString dir = qEnvironmentVariable("VEXA_SCREENSHOT_DIR");
    if (!dir.isEmpty()) shot.SavePng((dir + '/' + name + ".png").toStdString());
  }

  QTemporaryDir Temp;
  QString Out;
  TOutputInfo Output;
  std::unique_ptr<TPatternWindow> Pattern;
  QProcess Recorder;
  QByteArray OutText, Err;
};

TEST_F(TOverlayTest, ShowRegionDrawsTheGreenOutlineOnTheOverlayLayer) {
  app::TfrmMain& window = ShowWindow();
  EXPECT_FALSE(window.StatusText().contains("overlay")) << "sway has the overlay layer";
  // Its portal has no global shortcuts: the status says how to bind the commands.
  EXPECT_TRUE(window.StatusText().startsWith("No system-wide hot keys here: bind \"vexarec --start\""))
      << window.StatusText().toStdString();
  Child<QLineEdit>("edtLeft")->setText("200");
  Child<QLineEdit>("edtTop")->setText("150");
  Child<QLineEdit>("edtW")->setText("320");
  Child<QLineEdit>("edtH")->setText("240");
  QTest::mouseClick(Child<QPushButton>("btnShow"), Qt::LeftButton);
  ASSERT_TRUE(app::RegionOutlineShown()) << window.StatusText().toStdString();
  QTest::qWait(300);
  const TRgbImage shot = ScreenshotOutput(Output.Name);
  ASSERT_FALSE(shot.Empty());
  SaveShot(shot, "outline-wayland");
  // The ring: two pixels from the outer top-left (200, 150), 324 x 244.
  for (const auto& [x, y] : {std::pair{200, 150}, {201, 300}, {522, 393}, {523, 150}, {300, 392}})
    EXPECT_EQ(shot.At(x, y), kGreen) << x << "," << y;
  // Outside and inside it, the pattern.
  for (const auto& [x, y] : {std::pair{199, 150}, {202, 152}, {521, 391}, {524, 300}, {300, 394}})
    EXPECT_EQ(shot.At(x, y), PatternBackground(x, y)) << x << "," << y;
  app::CloseRegionOutline();
  QTest::qWait(300);
  EXPECT_EQ(ScreenshotOutput(Output.Name).At(200, 150), PatternBackground(200, 150));
}

TEST_F(TOverlayTest, TheRecordingsFrameFlashesAroundTheRegionAndStaysOutOfTheFile) {
  StartRecorder("200,150,320x240", {});
  ASSERT_TRUE(WaitFor("Recorder Status: Frame number")) << Err.toStdString();
  QTest::qWait(300);
  // Pictures of the screen a quarter second apart until the ring (2 pixels
  // wide, just outside the region) has shown both flash colours; a busy
  // machine delays a screenshot or a flash, so two pictures alone may fall
  // into one colour.
  std::vector<uint32_t> seen;
  for (int i = 0; i < 8 && (seen.empty() || seen.back() == seen.front()); ++i) {
    const TRgbImage shot = ScreenshotOutput(Output.Name);
    ASSERT_FALSE(shot.Empty());
    if (i == 0) SaveShot(shot, "recording-frame-wayland");
    const uint32_t ring = shot.At(198, 148);
    EXPECT_TRUE(ring == kYellow || ring == kBlue) << std::hex << ring;
    for (const auto& [x, y] : {std::pair{199, 300}, {520, 300}, {521, 389}, {300, 149}, {300, 391}})
      EXPECT_EQ(shot.At(x, y), ring) << x << "," << y;
    for (const auto& [x, y] : {std::pair{197, 300}, {200, 300}, {519, 300}, {522, 300}, {300, 389}, {300, 392}})
      EXPECT_EQ(shot.At(x, y), PatternBackground(x, y)) << x << "," << y;
    seen.push_back(ring);
    QTest::qWait(250);
  }
  EXPECT_NE(seen.front(), seen.back()) << "the frame flashes";
  ::kill(static_cast<pid_t>(Recorder.processId()), SIGTERM);
  ASSERT_EQ(Finish(), 0) << Err.toStdString();

  // The recording is the pattern to its edges: no ring colour in it.
  int frames = 0, ringPixels = 0;
  const TFileSummary file = ReadRecordedFile(File().toStdString(), [&](double, const TRgbImage& p) {
    ++frames;
    for (int x = 0; x < p.Width; x += 4)
      for (int y : {0, 1, p.Height - 2, p.Height - 1})
        if (Near(p.At(x, y), kYellow, 60) || Near(p.At(x, y), kBlue, 60)) ++ringPixels;
    EXPECT_TRUE(Near(p.At(0, 0), PatternBackground(200, 150), 40)) << std::hex << p.At(0, 0);
    EXPECT_TRUE(Near(p.At(p.Width - 1, p.Height - 1), PatternBackground(519, 389), 40));
  });
  ASSERT_TRUE(file.Opened);
  EXPECT_EQ(file.Width, 320);
  EXPECT_GT(frames, 5);
  EXPECT_EQ(ringPixels, 0);
}

// vexarec waiting for Start; the control interface starts, pauses, resumes
// and stops it; the file shows the pause as a jump of the pattern's counter.
TEST_F(TOverlayTest, TheControlInterfaceDrivesAVexarecRecording) {
  Pattern.reset();
  TPatternOptions moving;
  moving.FullscreenOutput = Output.Name;
  Pattern = std::make_unique<TPatternWindow>(moving);
  ASSERT_TRUE(Pattern->Ok()) << Pattern->Error();
  StartRecorder("0,0,640x360", {"--wait"});
  ASSERT_TRUE(WaitFor("waiting for Start", true)) << Err.toStdString();
  auto command = [](const char* c) {
    QProcess p;
    p.start(QStringLiteral(VEXAREC_PATH), {QString::fromLatin1(c)});
    p.waitForFinished(60000);
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  };
  EXPECT_EQ(command("--pause"), 1);
  ASSERT_EQ(command("--start"), 0);
  ASSERT_TRUE(WaitFor("Recorder Status: Frame number")) << Err.toStdString();
  QTest::qWait(1500);
  ASSERT_EQ(command("--pause"), 0);
  QTest::qWait(2500);
  ASSERT_EQ(command("--resume"), 0);
  QTest::qWait(1500);
  ASSERT_EQ(command("--stop"), 0);
  ASSERT_EQ(Finish(), 0) << Err.toStdString();
  EXPECT_EQ(command("--stop"), 2);

  std::vector<int> counters;
  const TFileSummary file = ReadRecordedFile(File().toStdString(), [&](double, const TRgbImage& p) {
    counters.push_back(ReadPatternCounter([&](int x, int y) { return p.Luma(x, y); }, 0, 0));
  });
  ASSERT_TRUE(file.Opened);
  ASSERT_GT(counters.size(), 20u);
  // The client draws about 30 pictures a second: the pause skips more than
  // a second and a half of them, once.
  int jumps = 0, previous = -1;
  for (int c : counters) {
    if (c < 0) continue;
    if (previous >= 0 && c - previous > 45) ++jumps;
    previous = c;
  }
  EXPECT_EQ(jumps, 1);
}

}  // namespace
}  // namespace vexa::test
