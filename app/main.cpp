// vexa-screen-recorder: the recorder's main window.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <csignal>
#include <cstdio>

#include "Base/FrameMemory.h"
#include "core/Messages.h"
#include "core/UnfinishedRecordings.h"
#include "ui/AppIcon.h"
#include "ui/SingleInstance.h"
#include "ui/Unit1.h"

int main(int argc, char* argv[]) {
  vexa::KeepFrameMemory();  // frame-sized blocks are reused, not faulted in afresh
  // Past a file-size limit a write fails (and the recording reports it)
  // instead of the signal ending the program with the file unfinished.
  std::signal(SIGXFSZ, SIG_IGN);
  QApplication application(argc, argv);
  QApplication::setApplicationName("vexa-screen-recorder");
  // No display name: the toolkit would append it to every window's caption.
  QApplication::setDesktopFileName("vexa-screen-recorder");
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
