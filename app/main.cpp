// vexa-screen-recorder: the recorder's main window.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "Base/FrameMemory.h"
#include "Base/ProgramVersion.h"
#include "core/Messages.h"
#include "core/UnfinishedRecordings.h"
#include "ui/AppIcon.h"
#include "ui/SingleInstance.h"
#include "ui/Unit1.h"

namespace {

const char* const Usage =
    "usage: vexa-screen-recorder [options]\n"
    "\n"
    "Opens the window of Vexa Screen Recorder. Every setting is kept in\n"
    "vexascreenrecorder.ini (beside the program when that folder is writable,\n"
    "else in ~/.config/vexa-screen-recorder). A second start on the same display\n"
    "brings the running window to the front.\n"
    "\n"
    "Options:\n"
    "  -h, --help             this text\n"
    "  --version              the version and licence\n"
    "\n"
    "The toolkit's own options also apply, e.g. -platform xcb or -display :0.\n"
    "Exit status: 0 when the window was closed (or a running one was brought to\n"
    "the front), 1 when a running window did not answer.\n";

// Options answered without a display; 0 to go on, else the exit status + 1.
int AnswerTextOptions(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(Usage, stdout);
      return 1;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::fputs(vexa::VersionText("vexa-screen-recorder").c_str(), stdout);
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (const int answered = AnswerTextOptions(argc, argv)) return answered - 1;
  vexa::KeepFrameMemory();  // frame-sized blocks are reused, not faulted in afresh
  // Past a file-size limit a write fails (and the recording reports it)
  // instead of the signal ending the program with the file unfinished.
  std::signal(SIGXFSZ, SIG_IGN);
  QApplication application(argc, argv);
  QApplication::setApplicationName("vexa-screen-recorder");
  // No display name: the toolkit would append it to every window's caption.
  QApplication::setDesktopFileName("org.vexa.ScreenRecorder");
  QApplication::setWindowIcon(vexa::app::RecorderIcon());

  // A second start on the same display brings the running window to the
  // front (its hot keys are taken, and both would record at once).
  vexa::app::TSingleInstance instance;
  if (!instance.Primary()) {
    const QString running = QString::fromUtf8(vexa::msg::AlreadyRunning.English);
    if (instance.ActivateRunning()) {
      std::fprintf(stderr, "vexa-screen-recorder: %s Its window is in front now.\n", running.toLocal8Bit().constData());
      return 0;
    }
    // The running copy did not answer (it may be busy): said on the terminal
    // and on the screen.
    std::fprintf(stderr, "vexa-screen-recorder: %s\n", running.toLocal8Bit().constData());
    QMessageBox box(QMessageBox::Warning, "Warning", running, QMessageBox::Ok);
    box.setObjectName("AlreadyRunningMessage");
    box.exec();
    return 1;
  }

  // The window creates the output folder chooser and the option dialogs with
  // itself; only the window is shown.
  vexa::app::TfrmMain window;
  QObject::connect(&instance, &vexa::app::TSingleInstance::activationRequested, &window,
                   [&window] { window.BringToFront(); });
  window.show();
  // Recordings that a recorder left unfinished (killed, crashed, the power
  // lost) are finished once the window is up, and it says so.
  QTimer::singleShot(0, &window, [&window] { vexa::ReportRecoveredRecordings(vexa::TIniFile(window.IniFileName()), window); });
  return QApplication::exec();
}
