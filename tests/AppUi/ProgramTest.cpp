// The recorder program itself, run as a person runs it: the captions its
// windows show, a second start, and the ends that come from outside (the
// window destroyed or its client killed, the display server gone), which
// must leave a finished recording and no process behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FFEncode/EncoderTestSupport.h"
#include "core/GlobalUnit.h"
#include "core/IniFile.h"
#include "ui/SingleInstance.h"

// Xlib's macros (None, Bool) clash with Qt's names: included last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vexa::test {
namespace {

// A top-level window of the display: its id, the process that made it and
// its caption as the desktop shows it (_NET_WM_NAME, else WM_NAME).
struct TTopWindow {
  // This is the window id as XQueryTree reports it. 0 marks a TTopWindow that no search found.
  unsigned long Id = 0;
  // Read from _NET_WM_PID, and 0 when a window does not set it, so such a window never matches a
  // started process.
  long Pid = 0;
  QString Caption;
  // True only when the map state is IsViewable.
  bool Viewable = false;
  int Stacking = 0;  // position among the root's children, bottom first
};

// Reads up to 4096 32-bit units of the named property without deleting it, and returns an empty
// array when the call fails or the property is absent. Format 8 data comes back as raw bytes. For
// format 32 only the first item is kept, as decimal text, because Xlib stores 32-bit items as
// longs and the caller converts the text with toLong.
QByteArray Property(Display* display, Window window, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  QByteArray bytes;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 4096, False, type, &actual, &format,
                         &count, &after, &data) == Success &&
      data) {
    bytes = QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(count * (format / 8)));
    if (format == 32) bytes = QByteArray::number(static_cast<qlonglong>(*reinterpret_cast<long*>(data)));
    // The data is freed only when Xlib allocated it, that is, on success.
    XFree(data);
  }
  return bytes;
}

// Opens a connection of its own on each call and takes a snapshot of the root window's direct
// children, in stacking order. An unreachable display gives an empty list. Callers poll this
// function, so each result reflects the display at that moment.
std::vector<TTopWindow> TopWindows(const QByteArray& displayName) {
  std::vector<TTopWindow> windows;
  Display* display = XOpenDisplay(displayName.constData());
  if (!display) return windows;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      TTopWindow w;
      w.Id = children[i];
      w.Stacking = static_cast<int>(i);
      w.Pid = Property(display, children[i], "_NET_WM_PID", XA_CARDINAL).toLong();
      QByteArray name = Property(display, children[i], "_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False));
      // Falls back to WM_NAME when no _NET_WM_NAME is set.
      if (name.isEmpty()) name = Property(display, children[i], "WM_NAME", XA_STRING);
      w.Caption = QString::fromUtf8(name);
      XWindowAttributes attributes;
      // Windows that are unmapped, or mapped under an unmapped parent, are still listed, but with
      // Viewable false, and WaitForWindow skips them.
      w.Viewable = XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable;
      windows.push_back(w);
    }
    XFree(children);
  }
  XCloseDisplay(display);
  return windows;
}

// Presses Alt+`letter` on the display through XTest.
void PressAlt(const QByteArray& displayName, const char* letter) {
  // Alt goes down before the letter and up after it, so the server sees the letter with Alt held.
  // XSync makes sure all four fake events reach the server before the connection closes.
  Display* display = XOpenDisplay(displayName.constData());
  // In a void helper, a failed ASSERT fails the test and returns at once, before the null display
  // is used.
  ASSERT_NE(display, nullptr);
  const KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
  const KeyCode key = XKeysymToKeycode(display, XStringToKeysym(letter));
  XTestFakeKeyEvent(display, alt, True, 0);
  XTestFakeKeyEvent(display, key, True, 0);
  XTestFakeKeyEvent(display, key, False, 0);
  XTestFakeKeyEvent(display, alt, False, 0);
  XSync(display, False);
  XCloseDisplay(display);
}

// Runs `act` with a connection to the display.
template <typename Act>
void WithDisplay(const QByteArray& displayName, Act act) {
  // XSync runs before closing so that every request act queued has reached the server.
  Display* display = XOpenDisplay(displayName.constData());
  ASSERT_NE(display, nullptr);
  act(display);
  XSync(display, False);
  XCloseDisplay(display);
}

// Each test runs the real program binary in its own temporary tree of program, settings file,
// output, home and runtime folders, so none of the user's own files are read or written.
class TProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Temp.isValid());
    DisplayName = qgetenv("DISPLAY");
    ASSERT_FALSE(DisplayName.isEmpty()) << "run under scripts/test-env.sh";
    // The program in a folder of its own, so that its settings file (beside
    // it) is the test's.
    const QString folder = Temp.filePath("bin");
    QDir().mkpath(folder);
    Program = folder + "/vexa-screen-recorder";
    // A hard link is tried first, and the binary is copied when linking fails, for example across
    // file systems.
    if (::link(VEXA_RECORDER_PATH, QFile::encodeName(Program).constData()) != 0) {
      ASSERT_TRUE(QFile::copy(VEXA_RECORDER_PATH, Program));
    }
    Output = Temp.filePath("out");
    QDir().mkpath(Output);
    QDir().mkpath(Temp.filePath("home/.config"));
    Runtime = Temp.filePath("runtime");
    QDir().mkpath(Runtime);
    // The XDG base directory specification requires XDG_RUNTIME_DIR to be accessible only by its
    // owner, mode 0700.
    QFile::setPermissions(Runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The settings file lies beside the program. firstrun false makes the program use these
    // values: a 320 by 240 region at the top left, recorded into the test's output folder.
    TIniFile ini(folder + "/vexascreenrecorder.ini");
    ini.WriteBool("settings", "firstrun", false);
    ini.WriteString("settings", "OutPutDir", Output);
    ini.WriteString("settings", "left", "0");
    ini.WriteString("settings", "top", "0");
    ini.WriteString("settings", "width", "320");
    ini.WriteString("settings", "height", "240");
  }

  // Kills every started process that is still running, waits up to five seconds for each, and
  // deletes all of them, so no recorder outlives its test.
  void TearDown() override {
    for (QProcess* process : Processes) {
      if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(5000);
      }
      delete process;
    }
  }

  // The display is a parameter so that the display-gone test can point the recorder at a server of
  // its own. HOME and the XDG folders point into the temporary tree, and QT_QPA_PLATFORM forces
  // the X11 platform plugin.
  QProcessEnvironment Environment(const QByteArray& displayName) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromUtf8(displayName));
    env.insert("HOME", Temp.filePath("home"));
    env.insert("XDG_CONFIG_HOME", Temp.filePath("home/.config"));
    env.insert("XDG_RUNTIME_DIR", Runtime);
    env.insert("QT_QPA_PLATFORM", "xcb");
    return env;
  }

  QProcess* Run(const QByteArray& displayName) {
    auto* process = new QProcess;
    // The process is registered for TearDown before it starts. A failed start is only an EXPECT,
    // so the caller still gets the process back.
    Processes.push_back(process);
    process->setProcessEnvironment(Environment(displayName));
    process->start(Program, {});
    EXPECT_TRUE(process->waitForStarted(10000));
    return process;
  }

  // The first viewable window of `process` whose caption `accept` takes.
  TTopWindow WaitForWindow(QProcess* process, const QByteArray& displayName,
                           const std::function<bool(const QString&)>& accept, int timeoutMs = 40000) {
    // Polls TopWindows until a viewable window owned by the process, matched by _NET_WM_PID, has a
    // caption that accept takes. On timeout it returns a TTopWindow with Id 0, which callers
    // check.
    TTopWindow found;
    (void)QTest::qWaitFor(
        [&] {
          for (const TTopWindow& w : TopWindows(displayName))
            if (w.Viewable && w.Pid == process->processId() && accept(w.Caption)) {
              found = w;
              return true;
            }
          return false;
        },
        timeoutMs);
    return found;
  }

  TTopWindow WaitForMainWindow(QProcess* process, const QByteArray& displayName) {
    return WaitForWindow(process, displayName,
                         [](const QString& caption) { return caption.startsWith("Vexa Screen Recorder free version"); });
  }

  // Starts a recording with the hot key; its file, once it has recorded
  // for two seconds.
  QString StartRecording(const QByteArray& displayName) {
    // The first file to appear in the output folder is taken as the recording, so the folder must
    // be empty beforehand. An empty string means no file appeared within 20 seconds. The extra two
    // seconds give the recording frames to finish with.
    PressAlt(displayName, "s");
    QString file;
    (void)QTest::qWaitFor(
        [&] {
          const QFileInfoList files = QDir(Output).entryInfoList(QDir::Files);
          if (files.isEmpty()) return false;
          file = files.first().absoluteFilePath();
          return true;
        },
        20000);
    QTest::qWait(2000);
    return file;
  }

  // The process ended by itself within the time, and left a finished file.
  void ExpectEndedWithAFinishedFile(QProcess* process, const QString& file) {
    // Waits up to 30 seconds for the process to end on its own, then reads the file back with the
    // encoder test helpers. It must be a finished file with more than 10 video frames, which two
    // seconds of recording should give.
    EXPECT_TRUE(process->waitForFinished(30000)) << "the recorder is still running";
    const TReadBack back = ReadBack(file.toStdString());
    EXPECT_TRUE(IsFinishedFile(back)) << file.toStdString() << ": " << QFileInfo(file).size() << " bytes";
    EXPECT_GT(back.VideoFrames, 10);
  }

  QTemporaryDir Temp;
  QByteArray DisplayName;
  QString Program, Output, Runtime;
  std::vector<QProcess*> Processes;
};

// Compares the main window's caption with MainCaption, then asks the window to close as a window
// manager would, and expects the program to answer with a question box captioned "Warning".
TEST_F(TProgramTest, EveryWindowShowsItsOwnCaption) {
  QProcess* recorder = Run(DisplayName);
  const TTopWindow main = WaitForMainWindow(recorder, DisplayName);
  ASSERT_NE(main.Id, 0u) << "no window";
  EXPECT_EQ(main.Caption, TGlobalObject().MainCaption());
  // The exit question's caption, as the close box of the window asks it.
  WithDisplay(DisplayName, [&](Display* display) {
    // This builds an ICCCM WM_DELETE_WINDOW request: a 32-bit ClientMessage of type WM_PROTOCOLS,
    // with the protocol atom in the first item and a timestamp in the second.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = main.Id;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, main.Id, False, NoEventMask, &event);
  });
  const TTopWindow question = WaitForWindow(recorder, DisplayName, [](const QString& c) { return c.startsWith("Warning"); });
  EXPECT_EQ(question.Caption, "Warning");
}

// A full-screen window from another connection is raised over the running copy. A second start
// must then exit normally with code 0 and print its message. The running copy's window must rise
// above the cover within five seconds, and the first copy must keep running.
TEST_F(TProgramTest, ASecondStartBringsTheRunningWindowToTheFront) {
  QProcess* first = Run(DisplayName);
  const TTopWindow main = WaitForMainWindow(first, DisplayName);
  ASSERT_NE(main.Id, 0u);
  // Another window covers it.
  Display* cover = XOpenDisplay(DisplayName.constData());
  ASSERT_NE(cover, nullptr);
  Window window = XCreateSimpleWindow(cover, DefaultRootWindow(cover), 0, 0, 1280, 1024, 0, 0, 0);
  XMapRaised(cover, window);
  XSync(cover, False);
  const auto stackingOf = [&](unsigned long id) {
    for (const TTopWindow& w : TopWindows(DisplayName))
      if (w.Id == id) return w.Stacking;
    return -1;
  };
  // A larger Stacking is higher up, since XQueryTree lists children bottom first. This checks that
  // the cover really lies above the main window before the second start.
  ASSERT_GT(stackingOf(window), stackingOf(main.Id));

  QProcess* second = Run(DisplayName);
  EXPECT_TRUE(second->waitForFinished(15000));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_TRUE(second->readAllStandardError().contains("Vexa Screen Recorder is already running on this display."));
  EXPECT_TRUE(QTest::qWaitFor([&] { return stackingOf(main.Id) > stackingOf(window); }, 5000))
      << "the running window is not in front";
  EXPECT_EQ(first->state(), QProcess::Running);
  XDestroyWindow(cover, window);
  XCloseDisplay(cover);
}

// The test itself holds the instance lock, so the started copy finds the lock taken but nobody
// behind it to answer. It must show a Warning box and print the message rather than open a main
// window.
TEST_F(TProgramTest, ASecondStartThatGetsNoAnswerSaysThatOneRuns) {
  // The lock of a running copy that does not answer (no socket).
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  // The test process uses the same runtime folder as the program, so both agree on the lock path.
  // The previous value is restored at the end.
  qputenv("XDG_RUNTIME_DIR", Runtime.toUtf8());
  const QString lock = QDir(Runtime).filePath(app::TSingleInstance::InstanceName() + ".lock");
  const int fd = ::open(QFile::encodeName(lock).constData(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes the lock fail at once rather than wait if another holder exists.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  QProcess* second = Run(DisplayName);
  const TTopWindow box = WaitForWindow(second, DisplayName, [](const QString& c) { return c == "Warning"; });
  EXPECT_NE(box.Id, 0u) << "no message";
  // The box waits for an answer and would keep the process running, so the second copy is killed.
  second->kill();
  second->waitForFinished(5000);
  EXPECT_TRUE(second->readAllStandardError().contains("Vexa Screen Recorder is already running on this display."));
  // No first copy runs in this test, so any main-window caption on the display would have to come
  // from the second copy.
  for (const TTopWindow& w : TopWindows(DisplayName))
    EXPECT_FALSE(w.Caption.startsWith("Vexa Screen Recorder free version")) << "the second copy showed a window";
  ::close(fd);
  // isNull tells an unset variable apart from an empty one, so the variable is unset again only if
  // it was unset before.
  if (runtime.isNull())
    qunsetenv("XDG_RUNTIME_DIR");
  else
    qputenv("XDG_RUNTIME_DIR", runtime);
}

TEST_F(TProgramTest, TheWindowDestroyedFromOutsideFinishesTheRecordingAndEnds) {
  // The test runs twice: once with XKillClient, which ends the recorder's connection to the
  // server, and once with XDestroyWindow on its main window. The output folder is emptied at the
  // start of each pass so that StartRecording picks up that pass's file.
  for (const bool killClient : {true, false}) {
    SCOPED_TRACE(killClient ? "client killed (xkill)" : "window destroyed");
    QDir(Output).removeRecursively();
    QDir().mkpath(Output);
    QProcess* recorder = Run(DisplayName);
    const TTopWindow main = WaitForMainWindow(recorder, DisplayName);
    ASSERT_NE(main.Id, 0u);
    const QString file = StartRecording(DisplayName);
    // On failure, the message lists the output folder and the recorder's error output.
    ASSERT_FALSE(file.isEmpty()) << "no recording: " << QDir(Output).entryList().join(' ').toStdString() << " "
                                 << recorder->readAllStandardError().toStdString();
    WithDisplay(DisplayName, [&](Display* display) {
      if (killClient)
        XKillClient(display, main.Id);
      else
        XDestroyWindow(display, main.Id);
    });
    ExpectEndedWithAFinishedFile(recorder, file);
  }
}

// Starts a private Xvfb server, runs the recorder on it, starts a recording and then terminates
// the server under it. The recorder must still finish the file and exit.
TEST_F(TProgramTest, TheDisplayGoneFinishesTheRecordingAndEnds) {
  // A display of this test's own, ended under the recorder.
  int number = 150;
  // Display numbers from 150 upward are tried until one has neither a socket nor a lock file, so
  // no running server is reused.
  while (QFileInfo::exists(QString("/tmp/.X11-unix/X%1").arg(number)) ||
         QFileInfo::exists(QString("/tmp/.X%1-lock").arg(number)))
    ++number;
  const QByteArray displayName = ":" + QByteArray::number(number);
  QProcess server;
  // Ended on every way out of the test, so that it leaves no server behind.
  const std::unique_ptr<QProcess, void (*)(QProcess*)> serverGuard(&server, [](QProcess* p) {
    if (p->state() == QProcess::NotRunning) return;
    p->terminate();
    p->waitForFinished(10000);
  });
  // -noreset: without it the server resets when the readiness probe below
  // closes the last connection, and a recorder connecting then is refused.
  server.start("Xvfb",
               {QString::fromUtf8(displayName), "-screen", "0", "800x600x24", "-nolisten", "tcp", "-ac", "-noreset"});
  ASSERT_TRUE(server.waitForStarted(10000));
  // Polls until a connection succeeds, so the recorder is not started before the server accepts
  // clients.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        Display* display = XOpenDisplay(displayName.constData());
        if (display) XCloseDisplay(display);
        return display != nullptr;
      },
      10000));
  QProcess* recorder = Run(displayName);
  ASSERT_NE(WaitForMainWindow(recorder, displayName).Id, 0u)
      << "state " << recorder->state() << ": " << recorder->readAllStandardError().toStdString();
  const QString file = StartRecording(displayName);
  ASSERT_FALSE(file.isEmpty()) << "no recording";
  // Ends the display server while the recording runs.
  server.terminate();
  EXPECT_TRUE(server.waitForFinished(10000));
  ExpectEndedWithAFinishedFile(recorder, file);
}

}  // namespace
}  // namespace vexa::test
