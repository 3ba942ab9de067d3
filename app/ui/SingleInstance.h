// One recorder per user and display. The first copy holds a lock file and
// listens on a local socket beside it (in $XDG_RUNTIME_DIR, else the
// temporary folder, the user's id in the name); a later copy asks it over
// the socket to bring its window to the front, and ends. No session bus is
// needed. The lock is the kernel's (flock), so a copy that crashed leaves
// none behind.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace vexa::app {

class TSingleInstance : public QObject {
  Q_OBJECT

 public:
  // AName: the base name of the lock file and the socket (InstanceName()
  // by default).
  explicit TSingleInstance(const QString& AName = InstanceName(), QObject* parent = nullptr);
  ~TSingleInstance() override;

  // True for the first copy: it holds the lock and listens.
  bool Primary() const { return Primary_; }
  // A later copy: asks the first to show its window. True when it answered
  // within ATimeoutMs.
  bool ActivateRunning(int ATimeoutMs = 5000);

  // "vexa-screen-recorder-<user id>-<display>" for the display the
  // application runs on.
  static QString InstanceName();
  // The folder of the lock file and the socket.
  static QString InstanceFolder();
  QString SocketPath() const;

 signals:
  // A later copy asked for the window.
  void activationRequested();

 private:
  void Answer();

  QString Name_;
  int LockFd_ = -1;
  bool Primary_ = false;
  QLocalServer Server_;
};

}  // namespace vexa::app
