#include "ui/FolderOpener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <QDesktopServices>
#include <QFile>
#include <QStandardPaths>
#include <QUrl>

#include "core/FileNameText.h"

extern char** environ;

namespace vexa::app {

namespace {

// The opener is watched closely at first (a failure shows at once), then
// rarely: some openers run as long as the program they started.
constexpr int kFastPolls = 100;
constexpr int kFastMs = 100;
constexpr int kSlowMs = 2000;

}  // namespace

TFolderOpener::TFolderOpener(TFailure AOnFailure, QObject* parent)
    : QObject(parent), OnFailure_(std::move(AOnFailure)) {
  connect(&Timer_, &QTimer::timeout, this, &TFolderOpener::Poll);
}

TFolderOpener::~TFolderOpener() {
  // A finished opener is collected; one still running goes on by itself.
  if (Child_ > 0) ::waitpid(Child_, nullptr, WNOHANG);
}

void TFolderOpener::Open(const QString& AFolder) {
  const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (opener.isEmpty()) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(AFolder)) && OnFailure_) OnFailure_(AFolder);
    return;
  }
  if (Child_ > 0) Poll();  // the previous one, if it has ended
  const QByteArray program = QFile::encodeName(opener);
  const QByteArray folder = FileNameBytes(AFolder);
  char* const argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(folder.constData()), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: the file manager it starts outlives the recorder.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = -1;
  const int error = posix_spawn(&child, program.constData(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    if (OnFailure_) OnFailure_(AFolder);
    return;
  }
  Child_ = child;
  Folder_ = AFolder;
  Polls_ = 0;
  Timer_.start(kFastMs);
}

void TFolderOpener::Poll() {
  if (Child_ <= 0) {
    Timer_.stop();
    return;
  }
  int status = 0;
  const pid_t done = ::waitpid(Child_, &status, WNOHANG);
  if (done == 0) {
    if (++Polls_ == kFastPolls) Timer_.start(kSlowMs);
    return;
  }
  Child_ = -1;
  Timer_.stop();
  const bool failed = done < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  if (failed && OnFailure_) OnFailure_(Folder_);
}

}  // namespace vexa::app
