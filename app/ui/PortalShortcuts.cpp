/*
 * Talks to the portal's GlobalShortcuts interface on the session bus in two asynchronous rounds.
 * Bind asks for a session. SessionCreated stores the session handle and asks for four shortcuts to
 * be bound. ShortcutsBound records the result in Bound_ or Error_. Each round's answer comes as a
 * Response signal on a request path that WatchRequest builds from the bus name and a fresh token,
 * and it connects that path before the call is sent.
 */
#include "ui/PortalShortcuts.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QList>
#include <QUuid>

namespace {

const char* const kPortal = "org.freedesktop.portal.Desktop";
const char* const kPortalPath = "/org/freedesktop/portal/desktop";
const char* const kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
const char* const kRequest = "org.freedesktop.portal.Request";

// One entry of BindShortcuts' list: (s id, a{sv} properties).
struct TShortcutEntry {
  QString Id;
  QVariantMap Properties;
};

// Marshals an entry as a D-Bus structure (sa{sv}), so a QList of entries goes out as the a(sa{sv})
// list that BindShortcuts expects.
QDBusArgument& operator<<(QDBusArgument& arg, const TShortcutEntry& entry) {
  arg.beginStructure();
  arg << entry.Id << entry.Properties;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, TShortcutEntry& entry) {
  arg.beginStructure();
  arg >> entry.Id >> entry.Properties;
  arg.endStructure();
  return arg;
}

// A token ends up as the last element of an object path, so it may hold only path-safe characters.
// The Id128 form is hex digits with no braces or dashes, cut to 16 here.
QString NewToken() { return QStringLiteral("vexa") + QUuid::createUuid().toString(QUuid::Id128).left(16); }

}  // namespace

Q_DECLARE_METATYPE(TShortcutEntry)

namespace vexa::app {

TPortalShortcuts::TPortalShortcuts(std::function<void(const QString&)> onKey, QObject* parent)
    : QObject(parent), OnKey_(std::move(onKey)) {
  // Both types must be registered before QVariant::fromValue(shortcuts) can be marshalled in
  // SessionCreated.
  qDBusRegisterMetaType<TShortcutEntry>();
  qDBusRegisterMetaType<QList<TShortcutEntry>>();
}

TPortalShortcuts::~TPortalShortcuts() {
  if (Session_.isEmpty()) return;
  // NoBlock sends Close without waiting, so destruction does not stall on the portal.
  QDBusConnection::sessionBus().call(
      QDBusMessage::createMethodCall(QLatin1String(kPortal), Session_, QStringLiteral("org.freedesktop.portal.Session"),
                                     QStringLiteral("Close")),
      QDBus::NoBlock);
}

bool TPortalShortcuts::Offered() {
  QDBusMessage get = QDBusMessage::createMethodCall(QLatin1String(kPortal), QLatin1String(kPortalPath),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << QLatin1String(kShortcuts) << QStringLiteral("version");
  // Any reply rather than an error means the interface exists. The call waits at most five
  // seconds.
  const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 5000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

QString TPortalShortcuts::WatchRequest(const QString& token, const char* slot) {
  // The unique bus name, for example ":1.42", becomes "1_42" in the request path: the leading
  // colon is dropped and the dots are replaced.
  QString sender = QDBusConnection::sessionBus().baseService().mid(1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
  QDBusConnection::sessionBus().connect(QLatin1String(kPortal), path, QLatin1String(kRequest),
                                        QStringLiteral("Response"), this, slot);
  return path;
}

void TPortalShortcuts::Bind() {
  const QString token = NewToken();
  WatchRequest(token, SLOT(SessionCreated(uint, QVariantMap)));
  QDBusMessage create = QDBusMessage::createMethodCall(QLatin1String(kPortal), QLatin1String(kPortalPath),
                                                       QLatin1String(kShortcuts), QStringLiteral("CreateSession"));
  // handle_token chooses the request path watched above. session_handle_token gets a token of its
  // own.
  create << QVariantMap{{QStringLiteral("handle_token"), token}, {QStringLiteral("session_handle_token"), NewToken()}};
  QDBusConnection::sessionBus().asyncCall(create);
}

void TPortalShortcuts::SessionCreated(uint response, const QVariantMap& results) {
  // With a refusal Session_ stays empty, so nothing is bound and the destructor sends no Close.
  if (response != 0) {
    Error_ = QStringLiteral("the desktop refused a shortcut session (answer %1)").arg(response);
    return;
  }
  Session_ = results.value(QStringLiteral("session_handle")).toString();
  // Connected before binding so that no press is missed. The slot filters out signals that belong
  // to other sessions.
  QDBusConnection::sessionBus().connect(QLatin1String(kPortal), QLatin1String(kPortalPath), QLatin1String(kShortcuts),
                                        QStringLiteral("Activated"), this,
                                        SLOT(Activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
  const struct {
    const char* Id;
    const char* Description;
    const char* Trigger;
  } keys[] = {{"start", "Start recording", "ALT+s"},
              {"pause", "Pause the recording", "ALT+p"},
              {"resume", "Resume the recording", "ALT+r"},
              {"stop", "Stop the recording", "ALT+t"}};
  QList<TShortcutEntry> shortcuts;
  for (const auto& key : keys)
    shortcuts.append({QLatin1String(key.Id),
                      {{QStringLiteral("description"), QLatin1String(key.Description)},
                       {QStringLiteral("preferred_trigger"), QLatin1String(key.Trigger)}}});
  const QString token = NewToken();
  WatchRequest(token, SLOT(ShortcutsBound(uint, QVariantMap)));
  QDBusMessage bind = QDBusMessage::createMethodCall(QLatin1String(kPortal), QLatin1String(kPortalPath),
                                                     QLatin1String(kShortcuts), QStringLiteral("BindShortcuts"));
  // The arguments follow BindShortcuts' signature: the session path, the entry list, the parent
  // window (empty here), and options carrying the request token.
  bind << QVariant::fromValue(QDBusObjectPath(Session_)) << QVariant::fromValue(shortcuts) << QString()
       << QVariantMap{{QStringLiteral("handle_token"), token}};
  QDBusConnection::sessionBus().asyncCall(bind);
}

void TPortalShortcuts::ShortcutsBound(uint response, const QVariantMap& results) {
  (void)results;
  // Any non-zero response leaves Bound_ false and puts the number into Error_.
  Bound_ = response == 0;
  if (!Bound_) Error_ = QStringLiteral("the desktop did not bind the shortcuts (answer %1)").arg(response);
}

void TPortalShortcuts::Activated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp,
                                 const QVariantMap& options) {
  (void)timestamp;
  (void)options;
  // A press from another session, or one with no callback set, is dropped.
  if (session.path() == Session_ && OnKey_) OnKey_(id);
}

}  // namespace vexa::app
