// The control interface on a private session bus: vexarec --start, --pause,
// --resume and --stop against a recording vexarec, with no recorder running,
// and with two recorders.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>

#include "App/RecordingTestSupport.h"
#include "FFEncode/EncoderTestSupport.h"
#include "GDICapture/CaptureTestSupport.h"
#include "Support/BareBus.h"

using namespace vexa::test;

namespace {

// Each test gets its own bare bus, temporary folder and output folder, and can run up to two
// recorders and one gdbus monitor.
class ControlInterfaceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Bus.Ok());
    Env = QProcessEnvironment::systemEnvironment();
    // Every vexarec started through Env gets the private bus's address, so its control interface
    // stays off the user's session bus.
    Env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(Bus.Address()));
    Out = Dir.filePath("out");
  }
  void TearDown() override {
    // Kills whatever is still running, so a failed assertion leaves no recorder or monitor behind
    // after the test.
    for (QProcess* p : {&First, &Second, &Monitor}) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
      }
    }
  }

  // Starts a recorder of 320x240 at 10 fps without sound into Out.
  void StartRecorder(QProcess& AProcess, const QString& ASettings, QStringList AExtra) {
    AProcess.setProcessEnvironment(Env);
    AProcess.start(QStringLiteral(VEXAREC_PATH),
                   QStringList{"--settings", Dir.filePath(ASettings), "--output-dir", Out, "--region", "40,40,320x240",
                               "--fps", "10", "--no-sound", "--format", "mkv"} +
                       AExtra);
    ASSERT_TRUE(AProcess.waitForStarted(10000));
  }
  // Reads AProcess's standard error until it holds AText.
  bool WaitForError(QProcess& AProcess, QByteArray& AErr, const char* AText) {
    // At most 200 waits of up to 100 ms, about 20 seconds; text is appended to AErr, so the caller
    // can look for later messages in the same buffer.
    for (int i = 0; i < 200 && !AErr.contains(AText); ++i) {
      AProcess.waitForReadyRead(100);
      AErr += AProcess.readAllStandardError();
    }
    return AErr.contains(AText);
  }
  bool WaitForOutput(QProcess& AProcess, QByteArray& AOut, const char* AText) {
    // The same wait as WaitForError, on standard output, where the recorder prints its frame
    // status.
    for (int i = 0; i < 200 && !AOut.contains(AText); ++i) {
      AProcess.waitForReadyRead(100);
      AOut += AProcess.readAllStandardOutput();
    }
    return AOut.contains(AText);
  }
  // vexarec --COMMAND: its exit status; its standard error in LastError.
  int Command(const char* ACommand) {
    QProcess p;
    p.setProcessEnvironment(Env);
    p.start(QStringLiteral(VEXAREC_PATH), {QString::fromLatin1(ACommand)});
    // A command that does not end within 60 seconds, or that crashes, gives -1, which never
    // matches an expected 0, 1 or 2.
    if (!p.waitForFinished(60000)) return -1;
    LastError = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  }
  // The state as the interface's State method answers it (gdbus).
  QString State() {
    QProcess p;
    // gdbus prints the reply as a tuple, so an idle recorder answers "('idle',)".
    p.start("gdbus", {"call", "--address", QString::fromStdString(Bus.Address()), "--dest", "org.vexa.ScreenRecorder",
                      "--object-path", "/org/vexa/ScreenRecorder", "--method", "org.vexa.ScreenRecorder.State"});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  }
  // Watches the interface's signals with gdbus.
  void StartMonitor() {
    Monitor.start("gdbus", {"monitor", "--address", QString::fromStdString(Bus.Address()), "--dest",
                            "org.vexa.ScreenRecorder", "--object-path", "/org/vexa/ScreenRecorder"});
    ASSERT_TRUE(Monitor.waitForStarted(5000));
  }
  QByteArray MonitorText() {
    // Output is kept in MonitorOut, so each call returns every signal seen since the monitor
    // started.
    Monitor.waitForReadyRead(200);
    MonitorOut += Monitor.readAllStandardOutput();
    return MonitorOut;
  }
  int Finish(QProcess& AProcess, QByteArray& AErr) {
    EXPECT_TRUE(AProcess.waitForFinished(30000));
    AErr += AProcess.readAllStandardError();
    return AProcess.exitStatus() == QProcess::NormalExit ? AProcess.exitCode() : -1;
  }

  TBareBus Bus;
  QProcessEnvironment Env;
  QTemporaryDir Dir;
  QString Out;
  QProcess First, Second, Monitor;
  QByteArray MonitorOut;
  QByteArray LastError;
};

TEST_F(ControlInterfaceTest, NoRecorderRunning) {
  // With nobody holding the control interface's name, every command ends with status 2 and the
  // same message.
  for (const char* command : {"--start", "--pause", "--resume", "--stop"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Command(command), 2);
    EXPECT_TRUE(LastError.contains("vexarec: no recorder is running\n")) << LastError.toStdString();
  }
  // No session bus at all.
  Env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + Dir.filePath("no-bus"));
  // The address names a socket that does not exist, so the command finds no session bus at all and
  // still exits with 2.
  EXPECT_EQ(Command("--stop"), 2);
  EXPECT_TRUE(LastError.contains("vexarec: no recorder is running (there is no session bus")) << LastError.toStdString();
  EXPECT_EQ(Command("--stop"), 2);
}

// The counter of TTestWindow::DrawCounter in a decoded frame whose (0, 0) is
// the window's top-left; -1 when a block is unclear.
int CounterIn(const QImage& AFrame) {
  int value = 0;
  // Eight blocks 20 pixels apart, each read at row 16 and x = 16 + 20 i; a grey level above 170
  // sets bit i, one of 110 or less leaves it clear, and anything between makes the block unclear.
  // Example: bright blocks 0 and 2 only give 1 + 4 = 5.
  for (int i = 0; i < 8; ++i) {
    const int level = qGray(AFrame.pixel(8 + 20 * i + 8, 16));
    if (level > 170)
      value |= 1 << i;
    else if (level > 110)
      return -1;
  }
  return value;
}

TEST_F(ControlInterfaceTest, EveryCallOnAWaitingRecorder) {
  VEXA_REQUIRE_DISPLAY();
  // A window under the region that counts tenths of seconds while the test runs.
  TTestWindow window(40, 40, 320, 240, TTestWindow::kGrey);
  // The counter is redrawn every 20 ms, so each frame at 10 fps sees a fresh tenth of a second.
  std::atomic<bool> counting{true};
  const auto begin = std::chrono::steady_clock::now();
  std::thread counter([&] {
    while (counting) {
      const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count() / 100;
      window.DrawCounter(static_cast<int>(tenths % 256));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Stops and joins the thread however the test leaves, including an ASSERT's early return;
  // destroying a joinable std::thread would call std::terminate.
  struct TJoin {
    std::atomic<bool>& Flag;
    std::thread& Thread;
    ~TJoin() {
      Flag = false;
      Thread.join();
    }
  } join{counting, counter};
  // The monitor starts before the recorder, so the first StateChanged signal is not missed.
  StartMonitor();
  QByteArray err, out;
  // With --wait the recorder stays idle until a Start call arrives.
  StartRecorder(First, "a.ini", {"--wait"});
  ASSERT_TRUE(WaitForError(First, err, "waiting for Start")) << err.toStdString();
  EXPECT_EQ(State(), QStringLiteral("('idle',)"));
  // Nothing to pause, resume or stop yet.
  EXPECT_EQ(Command("--pause"), 1);
  EXPECT_TRUE(LastError.contains("vexarec: Pause refused: the recorder is not recording\n")) << LastError.toStdString();
  EXPECT_EQ(Command("--stop"), 1);
  EXPECT_EQ(Command("--resume"), 1);
  // Refused calls must not create a file.
  EXPECT_TRUE(QDir(Out).entryList(QDir::Files).isEmpty());

  QElapsedTimer wall;
  wall.start();
  ASSERT_EQ(Command("--start"), 0) << LastError.toStdString();
  EXPECT_EQ(State(), QStringLiteral("('recording',)"));
  // Waiting for a frame status makes sure recording really began before the next calls.
  ASSERT_TRUE(WaitForOutput(First, out, "Recorder Status: Frame number"));
  // A recorder that has recorded once refuses a second Start.
  EXPECT_EQ(Command("--start"), 1);
  EXPECT_TRUE(LastError.contains("Start refused: this vexarec has already recorded")) << LastError.toStdString();
  EXPECT_EQ(Command("--resume"), 1);
  EXPECT_TRUE(LastError.contains("vexarec: Resume refused: the recorder is recording\n")) << LastError.toStdString();
  QThread::msleep(1000);

  ASSERT_EQ(Command("--pause"), 0) << LastError.toStdString();
  EXPECT_EQ(State(), QStringLiteral("('paused',)"));
  EXPECT_EQ(Command("--pause"), 1);
  EXPECT_TRUE(LastError.contains("vexarec: Pause refused: the recording is paused\n")) << LastError.toStdString();
  // The three-second pause should show in the file as a single jump of about 30 tenths.
  QThread::msleep(3000);
  ASSERT_EQ(Command("--resume"), 0) << LastError.toStdString();
  EXPECT_EQ(State(), QStringLiteral("('recording',)"));
  QThread::msleep(1000);
  ASSERT_EQ(Command("--stop"), 0) << LastError.toStdString();
  // Includes the pause; it is only printed when the jump check fails.
  const double seconds = wall.elapsed() / 1000.0;
  EXPECT_EQ(Finish(First, err), 0) << err.toStdString();
  // Once the recorder has ended, nobody answers, so the status is 2.
  EXPECT_EQ(Command("--stop"), 2) << "the recorder has ended";

  // The signals: every state in order, and progress while recording.
  QByteArray signals_ = MonitorText();
  const QList<QByteArray> states = {"StateChanged ('recording',)", "StateChanged ('paused',)",
                                    "StateChanged ('recording',)", "StateChanged ('idle',)"};
  // Each state is searched only after the previous match, so the two "recording" signals must be
  // two separate matches in order.
  qsizetype from = 0;
  for (const QByteArray& state : states) {
    const qsizetype at = signals_.indexOf(state, from);
    EXPECT_GE(at, 0) << state.toStdString() << " in\n" << signals_.toStdString();
    if (at >= 0) from = at + 1;
  }
  EXPECT_TRUE(signals_.contains("org.vexa.ScreenRecorder.Progress (")) << signals_.toStdString();

  // The file is finished and shows the pause: the counter under the region
  // goes on in steps of about a frame, except once, across the three
  // seconds of the pause.
  const QStringList files = QDir(Out).entryList(QDir::Files);
  ASSERT_EQ(files.size(), 1);
  const QString file = Out + '/' + files[0];
  EXPECT_TRUE(IsFinishedFile(ReadBack(file.toStdString())));
  // Every frame is decoded, since the accepting callback returns true for all of them.
  const TDecodedVideo video = DecodeVideo(file, [](int) { return true; });
  ASSERT_GE(video.Images.size(), 10u);
  // previous stays at -1 until a readable counter appears; unclear frames are skipped without
  // resetting it.
  int previous = -1, biggest = 0, jumps = 0;
  for (const QImage& frame : video.Images) {
    const int value = CounterIn(frame);
    if (value < 0) continue;
    if (previous >= 0 && value != previous) {
      // The modulo follows the counter's wrap at 256. Example: previous 250 and value 4 give (4 -
      // 250 + 256) % 256 = 10.
      const int step = (value - previous + 256) % 256;
      biggest = std::max(biggest, step);
      // At 10 fps neighbouring frames differ by about one tenth, so a step of 20 tenths or more
      // can only come from the pause.
      if (step >= 20) ++jumps;
    }
    previous = value;
  }
  EXPECT_EQ(jumps, 1) << "biggest step " << biggest << " tenths, recorded " << seconds << " s";
  // The pause lasts 3000 ms between the commands; 25 tenths leaves room for the time the commands
  // take.
  EXPECT_GE(biggest, 25);
}

// The first recorder to start holds the control name; the second keeps recording without it and
// takes the name over once the first ends.
TEST_F(ControlInterfaceTest, TwoRecordersAnswerInTurn) {
  VEXA_REQUIRE_DISPLAY();
  QByteArray err1, err2, out1, out2;
  StartRecorder(First, "a.ini", {});
  ASSERT_TRUE(WaitForOutput(First, out1, "Recorder Status: Frame number"));
  StartRecorder(Second, "b.ini", {});
  ASSERT_TRUE(WaitForOutput(Second, out2, "Recorder Status: Frame number"));
  // The second recorder reports that the name is taken but still records, as the frame status
  // above shows.
  ASSERT_TRUE(WaitForError(Second, err2, "another recorder answers the control interface")) << err2.toStdString();
  EXPECT_FALSE(err1.contains("another recorder"));

  // The first recorder holds the name: Stop ends it, the second goes on.
  ASSERT_EQ(Command("--stop"), 0) << LastError.toStdString();
  EXPECT_EQ(Finish(First, err1), 0) << err1.toStdString();
  // Stop reaches only the name's holder, so the second recorder must still be running.
  EXPECT_EQ(Second.state(), QProcess::Running);
  // Now the second answers.
  ASSERT_EQ(Command("--pause"), 0) << LastError.toStdString();
  EXPECT_EQ(State(), QStringLiteral("('paused',)"));
  ASSERT_EQ(Command("--stop"), 0) << LastError.toStdString();
  EXPECT_EQ(Finish(Second, err2), 0) << err2.toStdString();
  EXPECT_EQ(Command("--stop"), 2);
  const QStringList files = QDir(Out).entryList(QDir::Files);
  // One finished file from each recorder, each stopped through the interface.
  ASSERT_EQ(files.size(), 2);
  for (const QString& name : files) EXPECT_TRUE(IsFinishedFile(ReadBack((Out + '/' + name).toStdString()))) << name.toStdString();
}

}  // namespace
