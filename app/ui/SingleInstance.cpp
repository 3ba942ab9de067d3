/*
 * Keeps one running copy per user and display. The constructor tries an exclusive, non-blocking
 * flock on a lock file in InstanceFolder(). The copy that gets it becomes primary, removes any
 * leftover socket file and listens on a local socket with the same base name. A copy that fails
 * the lock calls ActivateRunning, which sends the line "show" and waits for "shown". The primary
 * answers in Answer and emits activationRequested. The lock lasts as long as its file descriptor,
 * so destroying the object or ending the process frees it.
 */
#include "ui/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "FFLog/FFLog.h"

namespace vexa::app {

namespace {

// Both messages end in a newline so each side can wait for a whole line with canReadLine; readLine
// keeps the newline, so replies are compared with these strings exactly as written.
constexpr char kShow[] = "show\n";
constexpr char kShown[] = "shown\n";

// Letters, digits, '.', '-' and '_' of a display name; the rest as '_'.
QString FileNamePart(const QString& AText) {
  QString out;
  for (const QChar c : AText)
    out += (c.isLetterOrNumber() && c.unicode() < 128) || c == '.' || c == '-' || c == '_' ? c : QChar('_');
  return out;
}

}  // namespace

QString TSingleInstance::InstanceName() {
  // startsWith also matches platform names such as "wayland-egl".
  const bool wayland = QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
  QString display = qEnvironmentVariable(wayland ? "WAYLAND_DISPLAY" : "DISPLAY");
  // Fallbacks keep the name non-empty: all copies without a display variable share one lock and
  // socket.
  if (display.isEmpty()) display = wayland ? QStringLiteral("wayland-0") : QStringLiteral("none");
  // The user id keeps users apart when they share the temporary folder; uid 1000 on DISPLAY ":1"
  // gives a name ending in "-1000-_1".
  return QStringLiteral("vexa-screen-recorder-%1-%2").arg(getuid()).arg(FileNamePart(display));
}

QString TSingleInstance::InstanceFolder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  // A runtime folder that is named in the environment but does not exist falls back to the
  // temporary folder.
  if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) return runtime;
  return QDir::tempPath();
}

TSingleInstance::TSingleInstance(const QString& AName, QObject* parent) : QObject(parent), Name_(AName) {
  const QString lockPath = QDir(InstanceFolder()).filePath(Name_ + QStringLiteral(".lock"));
  // O_NOFOLLOW refuses a symbolic link at the lock path, O_CLOEXEC keeps the descriptor (and with
  // it the lock) out of programs this process starts, and 0600 keeps the file to its owner.
  LockFd_ = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (LockFd_ < 0) {
    // Without a lock the copies cannot tell of each other: this one runs.
    LogFmt(this, llWarning, "Cannot open %s (%s): a second copy of the recorder will not be noticed.",
           QFile::encodeName(lockPath).constData(), strerror(errno));
    Primary_ = true;
    return;
  }
  // LOCK_NB makes flock fail at once instead of blocking; Primary_ stays false and no server is
  // started.
  if (::flock(LockFd_, LOCK_EX | LOCK_NB) != 0) return;  // another copy holds it
  Primary_ = true;
  // A socket left by a copy that crashed is stale: the lock says no one listens.
  QLocalServer::removeServer(SocketPath());
  Server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&Server_, &QLocalServer::newConnection, this, &TSingleInstance::Answer);
  // A failed listen still leaves this copy primary; later copies then run out their timeout in
  // ActivateRunning.
  if (!Server_.listen(SocketPath()))
    LogFmt(this, llWarning, "Cannot listen on %s: %s", QFile::encodeName(SocketPath()).constData(),
           Server_.errorString().toUtf8().constData());
}

TSingleInstance::~TSingleInstance() {
  if (Server_.isListening()) Server_.close();
  // The server is closed before the lock goes, so a new copy never takes the lock while this one
  // still listens.
  if (LockFd_ >= 0) ::close(LockFd_);  // releases the lock
}

QString TSingleInstance::SocketPath() const {
  return QDir(InstanceFolder()).filePath(Name_ + QStringLiteral(".socket"));
}

void TSingleInstance::Answer() {
  // One newConnection signal can stand for several clients, so the loop takes every pending one.
  while (QLocalSocket* socket = Server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // readyRead may bring part of a line; returning leaves the bytes buffered until a later
      // readyRead completes it.
      if (!socket->canReadLine()) return;
      const QByteArray request = socket->readLine();
      if (request == kShow) {
        emit activationRequested();
        socket->write(kShown);
        socket->flush();
      }
      // Any other request gets no reply, so the asking copy's wait for a line fails.
      socket->disconnectFromServer();
    });
  }
}

bool TSingleInstance::ActivateRunning(int ATimeoutMs) {
  // A single deadline covers every attempt, including connecting, writing and reading.
  const QDeadlineTimer deadline(ATimeoutMs);
  // The first copy may hold the lock a moment before it listens.
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(SocketPath());
    // The clamp keeps each wait at least 1 ms, never 0 or negative, once the deadline is nearly
    // spent.
    if (socket.waitForConnected(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
      socket.write(kShow);
      if (!socket.waitForBytesWritten(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) return false;
      // The reply can arrive in pieces, so the loop waits until a whole line is there.
      while (!socket.canReadLine())
        if (!socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) return false;
      return socket.readLine() == kShown;
    }
    // A failed connection, for example when the first copy is not listening yet, is retried with a
    // fresh socket every 100 ms until the deadline.
    QThread::msleep(100);
  }
  return false;
}

}  // namespace vexa::app
