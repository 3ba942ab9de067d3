// vexarec on a Wayland desktop: the desktop's permission kept in the
// settings file and passed on the next recording; a stored permission that
// the desktop no longer accepts; sharing that ends in the middle of a
// recording; a desktop without the portal, or a user who declines.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <string>

#include "Support/BareBus.h"
#include "WaylandCapture/RecordedFile.h"
#include "WaylandSupport/PatternWindow.h"
#include "WaylandSupport/WaylandDesktop.h"
#include "core/IniFile.h"

namespace vexa::test {
namespace {

// Fixture that runs the recorder at VEXAREC_PATH as a child process, with a new temporary settings
// file and output directory for each test.
class VexarecOnWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXA_REQUIRE_WAYLAND();
    // Called in both SetUp and TearDown, so each test starts from, and leaves behind, the same
    // output-choice state.
    ResetOutputChoice();
    ASSERT_TRUE(Dir.isValid());
    Out = Dir.filePath("out");
    Settings = Dir.filePath("vexascreenrecorder.ini");
  }
  void TearDown() override {
    // A recorder can still be running when an ASSERT ended the test early; it is killed, with up
    // to 5 s to exit.
    if (Process.state() != QProcess::NotRunning) {
      Process.kill();
      Process.waitForFinished(5000);
    }
    ResetOutputChoice();
  }

  void Start(const QStringList& extra = {}, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    // Cleared so each run's checks see only that run's output.
    Stdout.clear();
    Stderr.clear();
    Process.setProcessEnvironment(env);
    // The fixed arguments record the region 0,0 640x360 to mkv without sound; extra arguments such
    // as --length are appended after them.
    Process.start(QStringLiteral(VEXAREC_PATH), QStringList{"--settings", Settings, "--output-dir", Out, "--region",
                                                            "0,0,640x360", "--format", "mkv", "--no-sound"} +
                                                    extra);
    ASSERT_TRUE(Process.waitForStarted(10000));
  }
  // Polls stdout up to 300 times for 100 ms each, about 30 s, for the first frame-number status
  // line, and stops early if the process exits; stderr is left unread.
  bool WaitForRecording() {
    for (int i = 0; i < 300 && !Stdout.contains("Recorder Status: Frame number"); ++i) {
      Process.waitForReadyRead(100);
      Stdout += Process.readAllStandardOutput();
      if (Process.state() == QProcess::NotRunning) break;
    }
    return Stdout.contains("Recorder Status: Frame number");
  }
  // Returns the exit code only for a normal exit and -1 for a crash or kill, so a crash never
  // matches an expected 0 or 1; a timeout is recorded as a failure but output is still collected.
  int Finish(int ms = 30000) {
    EXPECT_TRUE(Process.waitForFinished(ms));
    Stdout += Process.readAllStandardOutput();
    Stderr += Process.readAllStandardError();
    return Process.exitStatus() == QProcess::NormalExit ? Process.exitCode() : -1;
  }
  // Records `seconds` with the settings file; the exit status.
  int RecordFor(int seconds) {
    Start({"--length", QString::number(seconds)});
    return Finish();
  }
  // Empty when the key is missing, as in a fresh settings file.
  QString Token() const { return TIniFile(Settings).ReadString("settings", "screencasttoken", QString()); }
  QStringList Files() const { return QDir(Out).entryList(QDir::Files); }

  QTemporaryDir Dir;
  QString Out, Settings;
  QProcess Process;
  QByteArray Stdout, Stderr;
};

TEST_F(VexarecOnWayland, PermissionIsKeptAfterTheFirstStartAndPassedOnTheSecond) {
  TPatternWindow window({SwayOutputs().front().Name});
  ASSERT_TRUE(window.Ok()) << window.Error();
  // Counts are compared with the value before the run, so asks from earlier runs do not matter.
  const int asked = OutputChoiceCount();
  ASSERT_EQ(RecordFor(2), 0) << Stderr.toStdString();
  EXPECT_EQ(OutputChoiceCount(), asked + 1) << "the desktop asks on the first recording";
  const QString first = Token();
  EXPECT_FALSE(first.isEmpty()) << "the permission is stored in settings/screencasttoken";

  ASSERT_EQ(RecordFor(2), 0) << Stderr.toStdString();
  EXPECT_EQ(OutputChoiceCount(), asked + 1) << "the stored permission was passed: the desktop did not ask again";
  EXPECT_FALSE(Token().isEmpty()) << "the permission the desktop handed out last is stored";
  // Both recordings share the output directory, one file each.
  EXPECT_EQ(Files().size(), 2);
}

TEST_F(VexarecOnWayland, APermissionTheDesktopRejectsFallsBackToAsking) {
  TPatternWindow window({SwayOutputs().front().Name});
  ASSERT_TRUE(window.Ok()) << window.Error();
  // Malformed, and well formed but never handed out.
  for (const char* stored : {"not-a-token-the-desktop-gave", "0b3b5bd6-4e55-4f53-9d5f-3c8a2b7e9a10"}) {
    SCOPED_TRACE(stored);
    // Emptied on each pass so Files() sees only this pass's recording.
    QDir(Out).removeRecursively();
    {
      // The scope ends ini before the recorder starts and reads the file.
      TIniFile ini(Settings);
      ASSERT_TRUE(ini.WriteString("settings", "screencasttoken", stored));
    }
    const int asked = OutputChoiceCount();
    ASSERT_EQ(RecordFor(2), 0) << Stderr.toStdString();
    EXPECT_EQ(OutputChoiceCount(), asked + 1) << "the desktop asked again";
    // The rejected value must be replaced by the one the desktop handed out this time.
    EXPECT_NE(Token(), QString::fromLatin1(stored));
    EXPECT_FALSE(Token().isEmpty());
    ASSERT_EQ(Files().size(), 1);
    const TFileSummary file = ReadRecordedFile((Out + "/" + Files().front()).toStdString());
    EXPECT_TRUE(file.Opened && file.ReachedEnd);
    // A 2 s recording must hold more than 20 frames.
    EXPECT_GT(file.FrameTimes.size(), 20u);
  }
}

TEST_F(VexarecOnWayland, SharingEndsMidRecordingWithAFinishedFileAndTheCause) {
  struct TCase {
    const char* Part;
    const char* Cause;
  } cases[] = {{"portal-backend", "PipeWire stream was removed"}, {"sway", "PipeWire stream was removed"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Part);
    QDir(Out).removeRecursively();
    // Held by pointer so the window can be closed before the part is restarted.
    std::unique_ptr<TPatternWindow> window = std::make_unique<TPatternWindow>(TPatternOptions{SwayOutputs().front().Name});
    ASSERT_TRUE(window->Ok()) << window->Error();
    Start();
    ASSERT_TRUE(WaitForRecording()) << Process.readAllStandardError().toStdString();
    // Lets at least 1.5 s be recorded before sharing ends.
    QThread::msleep(1500);
    ASSERT_TRUE(StopPart(c.Part));
    const int status = Finish(20000);
    window.reset();
    // Restarted before any check below, so a failed check still leaves the part running for the
    // next case.
    ASSERT_TRUE(StartPart(c.Part));
    // Exit code 1: the recorder ended on its own and reported failure.
    EXPECT_EQ(status, 1) << "the recording failed and says so";
    EXPECT_TRUE(Stderr.contains("the recording ends here")) << Stderr.toStdString();
    EXPECT_TRUE(Stderr.contains(c.Cause)) << Stderr.toStdString();
    ASSERT_EQ(Files().size(), 1) << Stderr.toStdString();
    const TFileSummary file = ReadRecordedFile((Out + "/" + Files().front()).toStdString());
    EXPECT_TRUE(file.Opened && file.ReachedEnd) << "the file is finished and plays";
    EXPECT_EQ(file.DecodeErrors, 0);
    // Recording for 1.5 s at least before the end, at the settings' 15 fps.
    EXPECT_GE(file.FrameTimes.size(), 21u) << "what was recorded before the end is kept";
  }
}

TEST_F(VexarecOnWayland, NoPortalOrADeclineLeavesAMessageAndNoFile) {
  // The recorder is given this bus's address in place of the session bus.
  TBareBus bus;
  ASSERT_TRUE(bus.Ok());
  QProcessEnvironment bare = QProcessEnvironment::systemEnvironment();
  bare.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus.Address()));
  Start({"--length", "2"}, bare);
  EXPECT_EQ(Finish(), 1);
  // The message must name xdg-desktop-portal.
  EXPECT_TRUE(Stderr.contains("xdg-desktop-portal")) << Stderr.toStdString();
  // --no-sound is passed, so the message must not mention sound.
  EXPECT_FALSE(Stderr.contains("sound")) << "nothing is asked about sound: " << Stderr.toStdString();
  EXPECT_TRUE(Files().isEmpty()) << Files().join(' ').toStdString();

  // The second run uses the normal environment, with the output choice declined.
  DeclineOutputChoice();
  Start({"--length", "2"});
  EXPECT_EQ(Finish(), 1);
  // Matches any word starting with "shar", such as share or sharing.
  EXPECT_TRUE(Stderr.contains("shar")) << Stderr.toStdString();
  EXPECT_TRUE(Files().isEmpty()) << Files().join(' ').toStdString();
  // The settings file is new for this test, so a decline leaves no token.
  EXPECT_TRUE(Token().isEmpty()) << "no permission was granted";
}

}  // namespace
}  // namespace vexa::test
