// Recording from the main window: the buttons, the hot keys (pressed through
// XTest), the enabled states of each phase, the length limit, the output
// folder shown afterwards and the exit question.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "AppUiSupport.h"
#include "FFEncode/EncoderTestSupport.h"
#include "Support/LogRecorder.h"
#include "core/RecordingController.h"

// Xlib's macros (None, Bool) clash with Qt's names: included last.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vexa::test {
namespace {

// Adds helpers to the main-window fixture for the recording tests: the expected output names,
// waits on the recorder state, and checks of the buttons, the settings widgets and the finished
// file.
class TRecordingTest : public TMainWindowTest {
 protected:
  // Builds the expected path in AllUsersFolder for a 320x240 region. For example, suffix "new"
  // gives ".../VexaScreenRecorder-320-240_(new).mp4", and "new_1" is the name a second recording
  // of the same size and format gets. The 320x240 here is the size ExpectPlayable checks for.
  QString OutputFile(const QString& suffix) const {
    return AllUsersFolder() + "/VexaScreenRecorder-320-240_(" + suffix + ").mp4";
  }

  // qWaitFor keeps processing events while it polls, so the recorder can change state. It returns
  // false after timeoutMs (20 s unless given), which lets callers ASSERT on it and stop the test.
  bool WaitForState(TRecorderState state, int timeoutMs = 20000) {
    return QTest::qWaitFor([&] { return Window().State() == state; }, timeoutMs);
  }

  // The buttons' enabled states, in the order Start, Default, Pause, Resume, Stop, Exit.
  std::vector<bool> ButtonStates() {
    std::vector<bool> states;
    // The names are read in a fixed order so the result compares element by element with kIdle,
    // kRecording and kPaused.
    for (const char* name : {"btnStart", "btnDefault", "btnPause", "btnResume", "btnStop", "btnExit"})
      states.push_back(Child<QPushButton>(name)->isEnabled());
    return states;
  }

  void ExpectSettingsEnabled(bool on) {
    // Each region, format and audio widget must match `on`. The widget's name goes into the
    // failure message so a mismatch says which widget it was.
    for (const char* name : {"btnSelect", "btnShow", "btnClose", "btnBrowse", "edtLeft", "edtTop", "edtW", "edtH",
                             "cmbPreset", "cmbFormat", "cmbFrameRate", "cmbQuality", "chk_audio", "cmbSampleRate",
                             "rdoStereo", "rdoMono"})
      EXPECT_EQ(Window().findChild<QWidget*>(name)->isEnabled(), on) << name;
    // The folder field is disabled both idle and while recording, so it is checked apart from
    // `on`.
    EXPECT_FALSE(Child<QLineEdit>("edtDir")->isEnabled());
  }

  // A file counts as playable only if its container was finished and it holds 320x240 video with
  // at least one frame.
  void ExpectPlayable(const QString& file) {
    const TReadBack readBack = ReadBack(file.toStdString());
    EXPECT_TRUE(IsFinishedFile(readBack)) << file.toStdString();
    EXPECT_EQ(readBack.VideoWidth, 320);
    EXPECT_EQ(readBack.VideoHeight, 240);
    EXPECT_GT(readBack.VideoFrames, 0);
  }
};

// The expected button states, in ButtonStates' order: idle allows Start, Default and Exit;
// recording allows Pause and Stop; paused swaps Pause for Resume.
const std::vector<bool> kIdle{true, true, false, false, false, true};
const std::vector<bool> kRecording{false, false, true, false, true, false};
const std::vector<bool> kPaused{false, false, false, true, true, false};

TEST_F(TRecordingTest, ButtonsRecordPauseResumeAndStop) {
  ShowSmallRegion();
  EXPECT_EQ(ButtonStates(), kIdle);
  QTest::mouseClick(Child<QPushButton>("btnStart"), Qt::LeftButton);
  // Start is asynchronous, so the state is awaited instead of read at once. The ASSERT ends the
  // test if recording never begins.
  ASSERT_TRUE(WaitForState(rsRecording));
  EXPECT_EQ(Window().Controller().OutputFileName(), OutputFile("new"));
  EXPECT_EQ(ButtonStates(), kRecording);
  ExpectSettingsEnabled(false);
  // The status line switches to the frame counter only once progress reports arrive, so frames are
  // being encoded before Pause is pressed.
  EXPECT_TRUE(QTest::qWaitFor([&] { return Window().StatusText().startsWith("Recorder Status: Frame number: "); }));
  QTest::mouseClick(Child<QPushButton>("btnPause"), Qt::LeftButton);
  // Pause and Resume are checked straight after the click, without a wait on the state as Start
  // needs.
  EXPECT_EQ(ButtonStates(), kPaused);
  QTest::qWait(300);
  QTest::mouseClick(Child<QPushButton>("btnResume"), Qt::LeftButton);
  EXPECT_EQ(ButtonStates(), kRecording);
  QTest::qWait(800);
  QTest::mouseClick(Child<QPushButton>("btnStop"), Qt::LeftButton);
  EXPECT_EQ(ButtonStates(), kIdle);
  ExpectSettingsEnabled(true);
  // After the final terminate the output folder is shown.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !OpenedUrls.empty(); }));
  ASSERT_EQ(OpenedUrls.size(), 1u);
  EXPECT_EQ(OpenedUrls[0], QUrl::fromLocalFile(AllUsersFolder()));
  ExpectPlayable(OutputFile("new"));
}

TEST_F(TRecordingTest, TheStatusLineIsReadableWholeWhileRecordingInEnglishAndGerman) {
  // Runs both languages in one test body and rebuilds the fixture at the end of each pass.
  for (const char* language : {"english", "deutsch"}) {
    SCOPED_TRACE(language);
    app::TfrmMain& window = ShowSmallRegion();
    for (QAction* item : window.LanguageMenu()->actions())
      if (item->text() == language) item->trigger();
    auto* status = Child<QLabel>("lblRecorderStatus");
    const QString prefix = std::string(language) == "deutsch" ? "Status: Bild Nr.: " : "Recorder Status: Frame number: ";
    QTest::mouseClick(Child<QPushButton>("btnStart"), Qt::LeftButton);
    ASSERT_TRUE(WaitForState(rsRecording));
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().startsWith(prefix); }))
        << status->text().toStdString();
    // The line as a recording shows it now, and as a long one will.
    TProgressInfo longest;
    // These are worst-case values for the progress line. The duration is int64_t{99999} * 1000000
    // = 99,999,000,000, which is past the int range and so is computed in 64 bits; CurrentSize is
    // the largest 32-bit signed value.
    longest.FrameNumber = 9999999;
    longest.FPS = 30;
    longest.CurrentSize = 2147483647;
    longest.CurrentDuration = int64_t{99999} * 1000000;
    const QString template_ = window.Text(msg::ProgressStatus);
    // Checks three texts: the live status, the longest progress line built from the same template,
    // and the nothing-recorded message. Each must fit the label when word-wrapped.
    for (const QString& text : {status->text(), TRecordingController::ProgressText(template_, longest),
                                window.Text(msg::NothingRecorded)}) {
      SCOPED_TRACE(text.toStdString());
      const QRect room = status->contentsRect();
      const QRect needed =
          status->fontMetrics().boundingRect(room, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text);
      EXPECT_LE(needed.height(), room.height());
      EXPECT_LE(needed.width(), room.width());
    }
    // The label itself must lie wholly inside the window; otherwise text that fits the label could
    // still be cut off.
    EXPECT_TRUE(window.rect().contains(QRect(status->mapTo(&window, QPoint(0, 0)), status->size())));
    EXPECT_TRUE(status->wordWrap());
    const QString recording = status->text();
    // Swaps in the nothing-recorded text just for a screenshot, then puts the recording text back
    // before the second one.
    status->setText(window.Text(msg::NothingRecorded));
    testing_ui::SaveScreenshot(&window, QStringLiteral("main-nothing-recorded-") + language);
    status->setText(recording);
    QTest::qWait(1200);
    testing_ui::SaveScreenshot(&window, QStringLiteral("main-recording-status-") + language);
    QTest::mouseClick(Child<QPushButton>("btnStop"), Qt::LeftButton);
    ASSERT_TRUE(WaitForState(rsIdle));
    // A fresh window and settings for the next language, since both passes share one test.
    TearDown();
    SetUp();
  }
}

TEST_F(TRecordingTest, AfterDefaultEveryFormatRecordsWithSound) {
  // Sound capture needs a sound server; without PULSE_SERVER the test is skipped, not failed.
  if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) GTEST_SKIP() << "no sound server";
  ShowSmallRegion();
  for (const int format : {4, 6, 3}) {  // mkv, webm, wmv: fewer than three sample rates
    SCOPED_TRACE(format);
    PickInList(Child<QComboBox>("cmbFormat"), format);
    // Default is clicked after each format is picked and before Start, and the recording must then
    // hold audio samples.
    QTest::mouseClick(Child<QPushButton>("btnDefault"), Qt::LeftButton);
    QTest::mouseClick(Child<QPushButton>("btnStart"), Qt::LeftButton);
    // If recording never starts, the controller's start-failure text is printed.
    ASSERT_TRUE(WaitForState(rsRecording)) << Window().Controller().StartFailure().toStdString();
    QTest::qWait(1000);
    QTest::mouseClick(Child<QPushButton>("btnStop"), Qt::LeftButton);
    // OutputFile always builds an .mp4 name, so for other formats the name comes from the
    // controller.
    const TReadBack back = ReadBack(Window().Controller().OutputFileName().toStdString());
    EXPECT_TRUE(IsFinishedFile(back));
    EXPECT_GT(back.AudioSamples, 0);
  }
}

TEST_F(TRecordingTest, HotKeysRecordAndStopAndBeepWhenTheirButtonIsOff) {
  ShowSmallRegion();
  // The beep count is taken just before a refused key so that an increase of exactly one can be
  // awaited.
  int beeps = Window().BeepCount();
  PressAltKey('p');  // Pause while idle: only a beep
  EXPECT_TRUE(QTest::qWaitFor([&] { return Window().BeepCount() == beeps + 1; }));
  EXPECT_EQ(Window().State(), rsIdle);
  PressAltKey('s');
  ASSERT_TRUE(WaitForState(rsRecording));
  beeps = Window().BeepCount();
  PressAltKey('s');  // Start while recording: only a beep
  EXPECT_TRUE(QTest::qWaitFor([&] { return Window().BeepCount() == beeps + 1; }));
  EXPECT_EQ(Window().State(), rsRecording);
  PressAltKey('p');
  ASSERT_TRUE(WaitForState(rsPaused));
  PressAltKey('r');
  // Resume by hot key reaches rsResumed, which is a state of its own, not rsRecording.
  ASSERT_TRUE(WaitForState(rsResumed));
  QTest::qWait(800);
  PressAltKey('t');
  ASSERT_TRUE(WaitForState(rsIdle));
  EXPECT_EQ(ButtonStates(), kIdle);
  ExpectPlayable(OutputFile("new"));
  // The next recording of the same size and format gets the next name.
  PressAltKey('s');
  ASSERT_TRUE(WaitForState(rsRecording));
  // The "new" file from the first recording exists now, so the suffix gets "_1".
  EXPECT_EQ(Window().Controller().OutputFileName(), OutputFile("new_1"));
  QTest::qWait(500);
  PressAltKey('t');
  ASSERT_TRUE(WaitForState(rsIdle));
}

TEST_F(TRecordingTest, TheLengthLimitEndsARecordingByItself) {
  // The limit is written to the settings before the window is shown, so it is in force for this
  // recording.
  TIniFile ini = Ini();
  ini.WriteBool("settings", "chkLength", true);
  ini.WriteInteger("settings", "RecLength", 2);
  ShowSmallRegion();
  QTest::mouseClick(Child<QPushButton>("btnStart"), Qt::LeftButton);
  ASSERT_TRUE(WaitForState(rsRecording));
  // Waits up to 30 s, longer than the 20 s default, for the recorder to stop with no click or key.
  ASSERT_TRUE(WaitForState(rsIdle, 30000));
  EXPECT_EQ(ButtonStates(), kIdle);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !OpenedUrls.empty(); }));
  const TReadBack readBack = ReadBack(OutputFile("new").toStdString());
  EXPECT_TRUE(IsFinishedFile(readBack));
  // More than 15 frames shows the recording ran until the limit and did not end at once.
  EXPECT_GT(readBack.VideoFrames, 15);
}

TEST_F(TRecordingTest, ExitAsksAndYesFinishesTheRecording) {
  app::TfrmMain& window = ShowSmallRegion();
  {
    // Answers the next message box with No. Its scope closes before the recording so that the Yes
    // below is a separate answer.
    TMessageBoxAnswer answer(QMessageBox::No);
    QTest::mouseClick(Child<QPushButton>("btnExit"), Qt::LeftButton);
    EXPECT_TRUE(answer.Answered());
    EXPECT_EQ(answer.Caption(), "Warning");
    EXPECT_EQ(answer.Text(), "Do you really want to exit?");
  }
  EXPECT_TRUE(window.isVisible());
  QTest::mouseClick(Child<QPushButton>("btnStart"), Qt::LeftButton);
  ASSERT_TRUE(WaitForState(rsRecording));
  QTest::qWait(1000);
  // Exit is off while recording; the window's close box still asks.
  EXPECT_FALSE(Child<QPushButton>("btnExit")->isEnabled());
  TMessageBoxAnswer answer(QMessageBox::Yes);
  // close() returning true and the window hidden show that Yes let the close go through; the
  // recording must then be a finished file.
  EXPECT_TRUE(window.close());
  EXPECT_TRUE(answer.Answered());
  EXPECT_FALSE(window.isVisible());
  ExpectPlayable(OutputFile("new"));
  // The hot keys are released: another client can take Alt+S now.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // Static because the error handler is a captureless lambda turned into a function pointer, which
  // can reach only static state.
  static bool refused;
  refused = false;
  // X errors arrive asynchronously. XGrabKey fails with BadAccess when another client holds the
  // key, and the handler records that.
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent* error) -> int {
    if (error->error_code == BadAccess) refused = true;
    return 0;
  });
  const KeyCode key = XKeysymToKeycode(display, XK_s);
  XGrabKey(display, key, Mod1Mask, DefaultRootWindow(display), True, GrabModeAsync, GrabModeAsync);
  // XSync flushes the grab and delivers any error to the handler before the handler is removed.
  XSync(display, False);
  XUngrabKey(display, key, Mod1Mask, DefaultRootWindow(display));
  XSync(display, False);
  // Puts back the previous handler before the connection closes, so later X errors go where they
  // went before.
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  EXPECT_FALSE(refused);
}

TEST_F(TRecordingTest, AHotKeyHeldElsewhereIsLoggedOnceAndItsButtonStillWorks) {
  // A second X connection grabs Alt+T before the window registers its hot keys, so the window's
  // grab of the stop key is refused.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode key = XKeysymToKeycode(other, XK_t);
  XGrabKey(other, key, Mod1Mask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  Window();  // its logger first: the recorder listens to the window's logger
  TLogRecorder log(llWarning);
  ShowSmallRegion();
  // Exactly one warning says "already held", and it names the stop hot key.
  const auto held = log.MessagesWith("already held");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held[0].find("VSRStophotKey"), std::string::npos);
  // The other keys work, and Stop still works from its button.
  PressAltKey('s');
  ASSERT_TRUE(WaitForState(rsRecording));
  QTest::qWait(500);
  QTest::mouseClick(Child<QPushButton>("btnStop"), Qt::LeftButton);
  // Stop by button is checked at once, with no wait on the state.
  EXPECT_EQ(Window().State(), rsIdle);
  // Releases the grab so that Alt+T is free again once this test ends.
  XUngrabKey(other, key, Mod1Mask, DefaultRootWindow(other));
  XCloseDisplay(other);
}

}  // namespace
}  // namespace vexa::test
