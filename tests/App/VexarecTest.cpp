// vexarec as a program: its recordings, signals, answers and usage errors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <string.h>

#include <cstdio>
#include <iterator>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QProcess>
#include <QTemporaryDir>

#include "App/AppTestSupport.h"
#include "App/RecordingTestSupport.h"
#include "FFEncode/EncoderTestSupport.h"
#include "GDICapture/CaptureTestSupport.h"
#include "core/FileNameText.h"
#include "core/IniFile.h"

using namespace vexa;
using namespace vexa::test;

namespace {

class VexarecTest : public testing::Test {
 protected:
  void SetUp() override {
    Out = Dir.filePath("out");
    Settings = Dir.filePath("s.ini");
  }
  // Starts vexarec with the test's settings file and output folder.
  void Start(QStringList AArgs, const QProcessEnvironment& AEnv = QProcessEnvironment::systemEnvironment()) {
    AArgs = QStringList{"--settings", Settings, "--output-dir", Out, "--region", "40,40,320x240"} + AArgs;
    Process.setProcessEnvironment(AEnv);
    Process.start(QStringLiteral(VEXAREC_PATH), AArgs);
    ASSERT_TRUE(Process.waitForStarted(10000));
  }
  // Waits for the first status line: the recording runs.
  bool WaitForRecording() {
    QByteArray out;
    for (int i = 0; i < 200 && !out.contains("Recorder Status: Frame number"); ++i) {
      Process.waitForReadyRead(100);
      out += Process.readAllStandardOutput();
    }
    Stdout += out;
    return out.contains("Recorder Status: Frame number");
  }
  int Finish(int AMs = 30000) {
    EXPECT_TRUE(Process.waitForFinished(AMs));
    Stdout += Process.readAllStandardOutput();
    Stderr = Process.readAllStandardError();
    return Process.exitStatus() == QProcess::NormalExit ? Process.exitCode() : -1;
  }
  QStringList Files() const { return QDir(Out).entryList(QDir::Files); }

  QTemporaryDir Dir;
  QString Out, Settings;
  QProcess Process;
  QByteArray Stdout, Stderr;
};

TEST_F(VexarecTest, SignalsLeaveAFinishedFile) {
  VEXA_REQUIRE_DISPLAY();
  if (HaveSound()) {
    ASSERT_TRUE(SharedPlayer().Ok());
  }
  // Every signal that would end the process: Ctrl+C, kill, the terminal
  // closed, Ctrl+Backslash, the user signals, a real-time signal.
  const int stopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGRTMIN + 3};
  for (int sig : stopSignals) {
    SCOPED_TRACE(strsignal(sig));
    Stdout.clear();
    Start({"--format", "mkv"});
    ASSERT_TRUE(WaitForRecording()) << Process.readAllStandardError().toStdString();
    QThread::msleep(600);
    ::kill(static_cast<pid_t>(Process.processId()), sig);
    EXPECT_EQ(Finish(), 0) << Stderr.toStdString();
    EXPECT_TRUE(Stdout.contains("vexarec: saved " + Out.toUtf8() + "/VexaScreenRecorder-320-240_(new"));
  }
  ASSERT_EQ(Files().size(), std::size(stopSignals));
  for (const QString& name : Files()) {
    const TReadBack back = ReadBack((Out + '/' + name).toStdString());
    EXPECT_TRUE(IsFinishedFile(back)) << name.toStdString();
    EXPECT_GE(back.VideoFrames, 5);
  }
  EXPECT_FALSE(QFile::exists(Settings)) << "one-off overrides never write the settings file";
}

// Status lines to a reader that has gone (vexarec | head -1) neither kill
// the recorder nor end its recording.
TEST_F(VexarecTest, ClosedStatusPipeLeavesTheRecordingRunning) {
  VEXA_REQUIRE_DISPLAY();
  const QString errors = Dir.filePath("err.txt");
  Process.start(QStringLiteral("/bin/sh"),
                {"-c", QStringLiteral("\"$0\" \"$@\" 2>\"%1\" | head -1").arg(errors), QStringLiteral(VEXAREC_PATH),
                 "--settings", Settings, "--output-dir", Out, "--region", "40,40,320x240", "--no-sound", "--length",
                 "2", "--format", "avi"});
  ASSERT_TRUE(Process.waitForStarted(10000));
  EXPECT_EQ(Finish(), 0);
  EXPECT_TRUE(Stdout.startsWith("Recorder Status: ")) << Stdout.toStdString();
  EXPECT_EQ(Stdout.count('\n'), 1);
  ASSERT_EQ(Files().size(), 1) << FileText(errors).toStdString();
  const TFileStreams streams = ProbeStreams(Out + '/' + Files()[0]);
  EXPECT_NEAR(streams.Video.End - streams.Video.Start, 2.0, 0.2) << FileText(errors).toStdString();
  EXPECT_TRUE(IsFinishedFile(ReadBack((Out + '/' + Files()[0]).toStdString())));
}

// A stop during the start delay ends it at once; nothing was recorded, no
// file is left and the status says so.
TEST_F(VexarecTest, StopDuringTheDelayRecordsNothing) {
  VEXA_REQUIRE_DISPLAY();
  TIniFile ini(Settings);
  ini.WriteBool("settings", "chkDelay", true);
  ini.WriteString("settings", "delay", "5");
  QElapsedTimer timer;
  timer.start();
  Start({"--no-sound"});
  QThread::msleep(700);
  ::kill(static_cast<pid_t>(Process.processId()), SIGINT);
  EXPECT_EQ(Finish(), 1) << Stderr.toStdString();
  EXPECT_LT(timer.elapsed(), 4000) << "the delay ran to its end";
  EXPECT_TRUE(Stderr.contains("vexarec: nothing was recorded")) << Stderr.toStdString();
  EXPECT_FALSE(Stdout.contains("saved"));
  EXPECT_TRUE(Files().isEmpty()) << Files().join(' ').toStdString();
}

// Recorders started together write files of their own, each one saved.
TEST_F(VexarecTest, RecordersStartedTogetherWriteTwoFiles) {
  VEXA_REQUIRE_DISPLAY();
  QProcess second;
  const QStringList args = {"--settings", Settings, "--output-dir", Out, "--region", "40,40,320x240",
                            "--no-sound", "--length", "1", "--format", "mkv"};
  Process.start(QStringLiteral(VEXAREC_PATH), args);
  second.start(QStringLiteral(VEXAREC_PATH), args);
  ASSERT_TRUE(Process.waitForStarted(10000));
  ASSERT_TRUE(second.waitForStarted(10000));
  EXPECT_EQ(Finish(), 0) << Stderr.toStdString();
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
  ASSERT_EQ(Files().size(), 2) << Files().join(' ').toStdString();
  for (const QString& name : Files()) {
    const TReadBack back = ReadBack((Out + '/' + name).toStdString());
    EXPECT_TRUE(IsFinishedFile(back)) << name.toStdString();
    EXPECT_GE(back.VideoFrames, 10) << name.toStdString();
  }
}

// What a message says without the prefix of the one who said it.
QString MessageText(QString ALine) {
  for (const char* prefix : {"[Quiet] ", "[Panic] ", "[Fatal] ", "[Error] ", "[Warning] ", "vexarec: ",
                             "the recording failed: ", "cannot start the recording: "})
    if (ALine.startsWith(QLatin1String(prefix))) ALine.remove(0, static_cast<int>(strlen(prefix)));
  return ALine;
}

// The recorder's own lines raise no warnings, and each failure is said once.
TEST_F(VexarecTest, EachErrorIsSaidOnce) {
  VEXA_REQUIRE_DISPLAY();
  TIniFile(Settings).WriteString("settings", "framerate", "15");
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  const QString runtime = Dir.filePath("runtime");
  ASSERT_TRUE(QDir().mkpath(runtime));
  QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  env.insert("XDG_RUNTIME_DIR", runtime);  // the toolkit's own notice about a missing one is not ours
  Process.setProcessEnvironment(env);
  Start({"--no-sound", "--length", "1"}, env);
  EXPECT_EQ(Finish(), 0) << Stderr.toStdString();
  EXPECT_FALSE(Stderr.contains("[Warning]")) << Stderr.toStdString();
  EXPECT_FALSE(Stderr.contains("[Error]")) << Stderr.toStdString();

  // A recording that fails as it runs: past the file-size limit.
  Process.start(QStringLiteral("/bin/sh"),
                {"-c", "ulimit -f 5000; exec \"$0\" \"$@\"", QStringLiteral(VEXAREC_PATH), "--settings", Settings,
                 "--output-dir", Out, "--region", "40,40,320x240", "--no-sound", "--length", "5", "--format", "avi"});
  ASSERT_TRUE(Process.waitForStarted(10000));
  EXPECT_EQ(Finish(), 1) << Stderr.toStdString();
  QStringList said;
  for (const QString& line : QString::fromLocal8Bit(Stderr).split('\n', Qt::SkipEmptyParts)) {
    if (line.startsWith(QLatin1String("vexarec: recording "))) continue;
    const QString text = MessageText(line);
    for (const QString& before : said)
      EXPECT_FALSE(before.contains(text) || text.contains(before)) << "said twice:\n" << Stderr.toStdString();
    said << text;
  }
  EXPECT_EQ(said.size(), 1) << Stderr.toStdString();

  // A start that fails: one line, naming the cause.
  env.insert("DISPLAY", ":1998");
  Start({"--no-sound"}, env);
  EXPECT_EQ(Finish(), 1);
  EXPECT_EQ(Stderr.count('\n'), 1) << Stderr.toStdString();
  EXPECT_TRUE(Stderr.startsWith("vexarec: cannot start the recording: ")) << Stderr.toStdString();
}

// One-off flags never write the settings file, whatever it is (here on a
// read-only file system), and leave no copy of it anywhere, however the run
// ends. The first status line names the settings used.
TEST_F(VexarecTest, OneOffFlagsLeaveTheSettingsAndNoCopies) {
  VEXA_REQUIRE_DISPLAY();
  const QString readOnly = Dir.filePath("ro");
  ASSERT_TRUE(QDir().mkpath(readOnly));
  const std::string mountPoint = QFile::encodeName(readOnly).toStdString();
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a file system";
  struct TUnmount {
    std::string Path;
    ~TUnmount() { umount2(Path.c_str(), MNT_DETACH); }
  } unmount{mountPoint};
  Settings = readOnly + "/vexascreenrecorder.ini";
  TIniFile(Settings).WriteString("settings", "framerate", "15");
  const QByteArray before = FileText(Settings).toUtf8();
  ASSERT_EQ(mount("tmpfs", mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

  const QString tmp = Dir.filePath("tmp");
  ASSERT_TRUE(QDir().mkpath(tmp));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TMPDIR", tmp);
  const QString runtime = Dir.filePath("runtime");  // the toolkit's, not ours
  ASSERT_TRUE(QDir().mkpath(runtime));
  QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  env.insert("XDG_RUNTIME_DIR", runtime);
  Start({"--no-sound", "--fps", "10", "--length", "1", "--format", "avi"}, env);
  EXPECT_EQ(Finish(), 0) << Stderr.toStdString();
  EXPECT_TRUE(Stderr.contains("with the settings of " + Settings.toUtf8() + " (read-only)")) << Stderr.toStdString();
  ASSERT_EQ(Files().size(), 1);
  EXPECT_NEAR(ProbeStreams(Out + '/' + Files()[0]).Video.End, 1.0, 0.2);
  EXPECT_EQ(FileText(Settings).toUtf8(), before);

  // Killed outright while recording: nothing of it stays in the temporary folder.
  Start({"--no-sound", "--fps", "10"}, env);
  ASSERT_TRUE(WaitForRecording());
  Process.kill();
  Process.waitForFinished(10000);
  EXPECT_TRUE(QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
      << QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(' ').toStdString();
}

// A --settings file that is not there is named, not passed over in silence.
TEST_F(VexarecTest, MissingSettingsFileIsNamed) {
  VEXA_REQUIRE_DISPLAY();
  Start({"--no-sound", "--length", "1"});
  EXPECT_EQ(Finish(), 0) << Stderr.toStdString();
  EXPECT_TRUE(Stderr.contains("vexarec: the settings file " + Settings.toUtf8() +
                              " does not exist: recording with the default settings"))
      << Stderr.toStdString();
  EXPECT_TRUE(Stderr.contains("with the default settings (Ctrl+C stops)")) << Stderr.toStdString();
}

TEST_F(VexarecTest, LengthLimitFromTheCommandLineAndSave) {
  VEXA_REQUIRE_DISPLAY();
  Start({"--length", "1", "--fps", "10", "--no-sound", "--format", "avi", "--save"});
  EXPECT_EQ(Finish(), 0) << Stderr.toStdString();
  ASSERT_EQ(Files().size(), 1);
  const TFileStreams streams = ProbeStreams(Out + '/' + Files()[0]);
  EXPECT_EQ(streams.Video.Codec, "rawvideo");
  EXPECT_TRUE(streams.Audio.Codec.empty());
  // The file is as long as the limit, within one frame.
  EXPECT_NEAR(streams.Video.End - streams.Video.Start, 1.0, 1.0 / 10 + 0.001);
  // --save stored what the window's controls would have.
  TIniFile ini(Settings);
  EXPECT_EQ(ini.ReadString("settings", "RecLength", ""), QStringLiteral("1"));
  EXPECT_EQ(ini.ReadString("settings", "chkLength", ""), QStringLiteral("1"));
  EXPECT_EQ(ini.ReadString("settings", "framerate", ""), QStringLiteral("10"));
  EXPECT_EQ(ini.ReadString("settings", "format", ""), QStringLiteral("5"));
  EXPECT_EQ(ini.ReadString("settings", "recordwithaudio", ""), QStringLiteral("0"));
  EXPECT_EQ(ini.ReadString("settings", "width", ""), QStringLiteral("320"));
  EXPECT_EQ(ini.ReadString("settings", "OutPutDir", ""), Out);
}

TEST_F(VexarecTest, MissingSoundServerAsksOrAnswersByFlag) {
  VEXA_REQUIRE_DISPLAY();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("PULSE_SERVER", "unix:/nonexistent/pulse");
  // No terminal to ask on, no flag: the answer is no.
  Start({"--sound"}, env);
  EXPECT_EQ(Finish(), 1);
  EXPECT_TRUE(Stderr.contains("No audio capture device fund.Audio can't been record!")) << Stderr.toStdString();
  EXPECT_TRUE(Stderr.contains("--no-sound-answer yes"));
  EXPECT_TRUE(Files().isEmpty());

  Start({"--sound", "--length", "1", "--no-sound-answer", "yes"}, env);
  EXPECT_EQ(Finish(), 0) << Stderr.toStdString();
  ASSERT_EQ(Files().size(), 1);
  const TFileStreams streams = ProbeStreams(Out + '/' + Files()[0]);
  EXPECT_EQ(streams.Video.Codec, "mpeg4");
  EXPECT_EQ(streams.StreamCount, 1);
}

TEST_F(VexarecTest, AStartFailureIsNamedOnceAndNotTakenForTheSound) {
  VEXA_REQUIRE_DISPLAY();
  // A settings file with a region of zero width (the window stores what is typed).
  TIniFile ini(Settings);
  ini.WriteString("settings", "width", "0");
  ini.WriteString("settings", "height", "240");
  const QByteArray before = FileText(Settings).toUtf8();
  Process.start(QStringLiteral(VEXAREC_PATH), {"--settings", Settings, "--output-dir", Out, "--sound"});
  ASSERT_TRUE(Process.waitForStarted(10000));
  EXPECT_EQ(Finish(), 1);
  EXPECT_FALSE(Stderr.contains("No audio capture device")) << Stderr.toStdString();
  EXPECT_FALSE(Stderr.contains("no sound device")) << Stderr.toStdString();
  EXPECT_EQ(Stderr.count("vexarec: "), 1) << Stderr.toStdString();
  EXPECT_TRUE(Stderr.contains("vexarec: cannot start the recording: Width must be a whole number from 8 to 32767.\n"))
      << Stderr.toStdString();
  EXPECT_EQ(FileText(Settings).toUtf8(), before);
  EXPECT_TRUE(Files().isEmpty());

  // No display to record.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", ":1998");
  Start({"--sound"}, env);
  EXPECT_EQ(Finish(), 1);
  EXPECT_FALSE(Stderr.contains("No audio capture device")) << Stderr.toStdString();
  EXPECT_TRUE(Stderr.contains("vexarec: cannot start the recording: The screen cannot be recorded: the display \":1998\" "
                              "cannot be opened ("))
      << Stderr.toStdString();
  EXPECT_TRUE(Files().isEmpty());
}

// A folder name that is not UTF-8 (Latin-1 bytes) is the folder recorded
// into, under its own bytes, and the saved line names it so; a settings
// file so named is the one used.
TEST_F(VexarecTest, OutputFolderNameThatIsNotUtf8IsKept) {
  VEXA_REQUIRE_DISPLAY();
  const QByteArray folder = QFile::encodeName(Dir.path()) + "/caf\xe9";
  // The settings file's name is not UTF-8 either.
  const QByteArray settings = QFile::encodeName(Dir.path()) + "/r\xe9glages.ini";
  {
    FILE* file = std::fopen(settings.constData(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("[settings]\n", file);
    std::fclose(file);
  }
  Process.start(QStringLiteral("/bin/sh"),
                {"-c", "exec \"$0\" --settings \"$1/r$(printf '\\351')glages.ini\" --no-sound --length 1 --format mkv "
                       "--region 40,40,320x240 --output-dir \"$1/caf$(printf '\\351')\"",
                 QStringLiteral(VEXAREC_PATH), Dir.path()});
  ASSERT_TRUE(Process.waitForStarted());
  EXPECT_EQ(Finish(), 0) << Stderr.toStdString();
  EXPECT_TRUE(Stderr.contains(" with the settings of " + settings + " (Ctrl+C stops)")) << Stderr.toStdString();
  ::unlink(settings.constData());
  const QByteArray file = folder + "/VexaScreenRecorder-320-240_(new).mkv";
  EXPECT_TRUE(Stdout.contains("vexarec: saved " + file + " (")) << Stdout.toStdString();
  struct stat info {};
  ASSERT_EQ(::stat(file.constData(), &info), 0) << "no file in the folder of the name given";
  EXPECT_TRUE(IsFinishedFile(ReadBack(file.toStdString())));
  // No other folder was made for it.
  QStringList folders;
  for (const QString& name : FolderEntryNames(Dir.path()))
    if (IsFolder(Dir.path() + '/' + name)) folders << name;
  EXPECT_EQ(folders, QStringList{TextFromBytes(QByteArray("caf\xe9"))});
  RemoveFolderOfBytes(folder);
}

TEST_F(VexarecTest, UsageErrorsExitTwo) {
  const QStringList bad[] = {{"--bogus"},          {"--format", "mov"},   {"--fps", "31"},
                             {"--length", "-3"},   {"--length"},          {"--region", "10,10,0x0"},
                             {"--region", "a,b,cxd"}, {"--no-sound-answer", "maybe"}, {"extra"}};
  for (const QStringList& args : bad) {
    Process.start(QStringLiteral(VEXAREC_PATH), args);
    ASSERT_TRUE(Process.waitForStarted());
    EXPECT_EQ(Finish(), 2) << args.join(' ').toStdString();
    EXPECT_TRUE(Stderr.startsWith("vexarec: ")) << Stderr.toStdString();
    EXPECT_TRUE(Stderr.contains("(see --help)")) << Stderr.toStdString();
  }
  Process.start(QStringLiteral(VEXAREC_PATH), {"--help"});
  EXPECT_EQ(Finish(), 0);
  EXPECT_TRUE(Stdout.contains("usage: vexarec [options]"));
  EXPECT_TRUE(Stdout.contains("--no-sound-answer"));
}

}  // namespace
