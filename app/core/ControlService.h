// The recorder's control interface on the session bus: Start, Pause, Resume
// and Stop, the state and the progress, for hot keys bound in the desktop's
// own settings and for scripts. The window and vexarec each offer it while
// they run; the first to start answers under the well-known name, a later
// one waits in the bus's queue and takes the name over when the first ends.
#pragma once

#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <cstdint>

#include "core/RecorderHost.h"

namespace vexa {

struct TProgressInfo;

// The bus name, object path and interface.
extern const char* const ControlServiceName;
extern const char* const ControlObjectPath;
extern const char* const ControlInterfaceName;

enum TControlCommand { ccStart, ccPause, ccResume, ccStop };

// The command's method name ("Start", ...).
QString ControlCommandName(TControlCommand ACommand);
// "idle", "recording" or "paused".
QString ControlStateName(TRecorderState AState);

// What a front end does with a command. Called on the main thread, outside
// the bus's dispatch, so it may show windows and wait.
class TControlTarget {
 public:
  virtual ~TControlTarget() = default;
  // Runs ACommand; false with AWhyNot (the user's words) when the recorder
  // cannot do it now or it failed.
  virtual bool RunControlCommand(TControlCommand ACommand, QString& AWhyNot) = 0;
};

class TControlService : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.vexa.ScreenRecorder")

 public:
  explicit TControlService(TControlTarget& ATarget, QObject* AParent = nullptr);
  // Leaves the bus name (so a waiting recorder takes it over at once).
  ~TControlService() override;
  TControlService(const TControlService&) = delete;
  TControlService& operator=(const TControlService&) = delete;

  // Puts the object on the session bus and asks for the name. False with
  // Error() when there is no session bus or the bus refused.
  bool Register();
  const QString& Error() const { return Error_; }
  // False while another recorder holds the name (this one is queued).
  bool OwnsName() const;

  // The front end reports the recorder's state and progress.
  void SetState(TRecorderState AState);
  void ReportProgress(const TProgressInfo& AInfo);
  TRecorderState CurrentState() const { return State_; }

 public Q_SLOTS:
  Q_SCRIPTABLE void Start();
  Q_SCRIPTABLE void Pause();
  Q_SCRIPTABLE void Resume();
  Q_SCRIPTABLE void Stop();
  // "idle", "recording" or "paused".
  Q_SCRIPTABLE QString State() const;

 Q_SIGNALS:
  Q_SCRIPTABLE void StateChanged(const QString& state);
  // Frame number, frames per second, bytes written, seconds recorded.
  Q_SCRIPTABLE void Progress(int frame, int fps, qlonglong size, qlonglong seconds);

 private:
  void Run(TControlCommand ACommand);

  TControlTarget& Target_;
  TRecorderState State_ = rsIdle;
  bool Registered_ = false;
  bool ObjectRegistered_ = false;
  QString Error_;
};

// The result of sending a command to a running recorder.
enum TControlReply {
  crDone,        // the recorder did it
  crRefused,     // the recorder could not (AMessage says why)
  crNoRecorder,  // none runs (or no session bus)
};

// Sends ACommand to the recorder that holds the name; waits for its answer.
TControlReply SendControlCommand(TControlCommand ACommand, QString& AMessage);

}  // namespace vexa
