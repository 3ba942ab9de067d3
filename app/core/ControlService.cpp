/*
 * Exposes the recorder on the session bus and also sends it commands from another process. A bus
 * call to Start, Pause, Resume or Stop gets a delayed reply. Run defers the command to the event
 * loop and hands it to the TControlTarget. It then answers with success or a Refused error.
 * Register must succeed before the object can be reached, and the destructor undoes only what
 * Register got. SendControlCommand is the client side: it checks that the name has an owner, then
 * calls the method and waits.
 */
#include "core/ControlService.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>
#include <QPointer>
#include <QTimer>

#include "FFEncode/FFEncode.h"

namespace vexa {

const char* const ControlServiceName = "org.vexa.ScreenRecorder";
const char* const ControlObjectPath = "/org/vexa/ScreenRecorder";
const char* const ControlInterfaceName = "org.vexa.ScreenRecorder";

namespace {

// The error name of each reply to a command the target declined; it carries the target's AWhyNot
// text.
const char* const RefusedError = "org.vexa.ScreenRecorder.Error.Refused";

// A command may wait for a question the window asks, or for a recording's
// file to be finished.
constexpr int CommandTimeoutMs = 10 * 60 * 1000;

}  // namespace

QString ControlCommandName(TControlCommand ACommand) {
  switch (ACommand) {
    case ccStart: return QStringLiteral("Start");
    case ccPause: return QStringLiteral("Pause");
    case ccResume: return QStringLiteral("Resume");
    case ccStop: return QStringLiteral("Stop");
  }
  return {};
}

// rsRecording and rsResumed both read as "recording".
QString ControlStateName(TRecorderState AState) {
  switch (AState) {
    case rsIdle: return QStringLiteral("idle");
    case rsPaused: return QStringLiteral("paused");
    case rsRecording:
    case rsResumed: return QStringLiteral("recording");
  }
  return {};
}

TControlService::TControlService(TControlTarget& ATarget, QObject* AParent) : QObject(AParent), Target_(ATarget) {}

TControlService::~TControlService() {
  // Nothing to undo when Register never got as far as the object.
  if (!Registered_ && !ObjectRegistered_) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (ObjectRegistered_) bus.unregisterObject(QLatin1String(ControlObjectPath));
  // A blocking call: replies sent before it have left by the time it returns.
  if (Registered_ && bus.interface()) bus.interface()->unregisterService(QLatin1String(ControlServiceName));
}

bool TControlService::Register() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    Error_ = QStringLiteral("no session bus: ") + bus.lastError().message();
    return false;
  }
  // Only the Q_SCRIPTABLE slots and signals are exported.
  if (!bus.registerObject(QLatin1String(ControlObjectPath), this,
                          QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals)) {
    Error_ = QStringLiteral("the session bus refused the object: ") + bus.lastError().message();
    return false;
  }
  ObjectRegistered_ = true;
  // Queued behind a recorder that holds the name; never taken from it.
  const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus.interface()->registerService(
      QLatin1String(ControlServiceName), QDBusConnectionInterface::QueueService,
      QDBusConnectionInterface::DontAllowReplacement);
  // Being queued counts as success; only an invalid reply or ServiceNotRegistered fails.
  if (!reply.isValid() || reply.value() == QDBusConnectionInterface::ServiceNotRegistered) {
    Error_ = QStringLiteral("the session bus refused the name %1: %2")
                 .arg(QLatin1String(ControlServiceName), reply.error().message());
    return false;
  }
  Registered_ = true;
  return true;
}

bool TControlService::OwnsName() const {
  if (!Registered_) return false;
  QDBusConnection bus = QDBusConnection::sessionBus();
  const QDBusReply<QString> owner = bus.interface()->serviceOwner(QLatin1String(ControlServiceName));
  // Compares the name's owner with this connection's unique name; a failed query reads as not
  // owning the name.
  return owner.isValid() && owner.value() == bus.baseService();
}

void TControlService::SetState(TRecorderState AState) {
  // Compared by name, so a change from rsRecording to rsResumed emits nothing.
  const bool changed = ControlStateName(AState) != ControlStateName(State_);
  State_ = AState;
  if (changed) emit StateChanged(ControlStateName(AState));
}

void TControlService::ReportProgress(const TProgressInfo& AInfo) {
  // CurrentDuration is divided by 1000000 and truncated, so 2500000 gives 2.
  emit Progress(AInfo.FrameNumber, AInfo.FPS, static_cast<qlonglong>(AInfo.CurrentSize),
                static_cast<qlonglong>(AInfo.CurrentDuration / 1000000));
}

void TControlService::Start() { Run(ccStart); }
void TControlService::Pause() { Run(ccPause); }
void TControlService::Resume() { Run(ccResume); }
void TControlService::Stop() { Run(ccStop); }

QString TControlService::State() const { return ControlStateName(State_); }

void TControlService::Run(TControlCommand ACommand) {
  // Answered once the command has run, outside the bus's dispatch: Start may
  // ask a question or count down its delay, Stop waits for the file.
  setDelayedReply(true);
  // The request and its connection are taken now, while the call is being dispatched, because the
  // deferred reply needs them later.
  const QDBusMessage request = message();
  QDBusConnection bus = connection();
  QPointer<TControlService> self(this);
  // A zero timeout runs the lambda on a later pass of the event loop, after this slot has
  // returned.
  QTimer::singleShot(0, this, [self, request, bus, ACommand]() mutable {
    // The lambda returns without replying if the service is gone by then.
    if (!self) return;
    QString whyNot;
    const bool done = self->Target_.RunControlCommand(ACommand, whyNot);
    bus.send(done ? request.createReply() : request.createErrorReply(QLatin1String(RefusedError), whyNot));
  });
}

// AMessage is cleared first and stays empty on crDone.
TControlReply SendControlCommand(TControlCommand ACommand, QString& AMessage) {
  AMessage.clear();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    AMessage = QStringLiteral("no recorder is running (there is no session bus: %1)").arg(bus.lastError().message());
    return crNoRecorder;
  }
  // Asked of the bus directly: the connection's interface object would
  // also follow every name's owner for the short life of this call.
  QDBusMessage hasOwner = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
  hasOwner << QLatin1String(ControlServiceName);
  const QDBusReply<bool> registered = bus.call(hasOwner);
  // An invalid reply is treated the same as a name with no owner.
  if (!registered.isValid() || !registered.value()) {
    AMessage = QStringLiteral("no recorder is running");
    return crNoRecorder;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(ControlServiceName), QLatin1String(ControlObjectPath),
                                                     QLatin1String(ControlInterfaceName), ControlCommandName(ACommand));
  // Blocks for up to CommandTimeoutMs while the recorder answers its delayed reply.
  const QDBusMessage reply = bus.call(call, QDBus::Block, CommandTimeoutMs);
  if (reply.type() == QDBusMessage::ReplyMessage) return crDone;
  const QString name = reply.errorName();
  // The recorder ended between the look-up and the call.
  if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
      name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
    AMessage = QStringLiteral("no recorder is running");
    return crNoRecorder;
  }
  // Any other error, including a timeout, counts as refused. Its message is used, or its name when
  // the message is empty.
  AMessage = reply.errorMessage().isEmpty() ? name : reply.errorMessage();
  return crRefused;
}

}  // namespace vexa
