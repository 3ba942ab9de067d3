// System-wide hot keys on a Wayland desktop through the GlobalShortcuts
// portal (org.freedesktop.portal.GlobalShortcuts of xdg-desktop-portal):
// a session with the recorder's four shortcuts, Alt+S/P/R/T as the preferred
// keys (the desktop may ask the user or let them choose others), and its
// Activated signal. Desktops without the portal interface get none.
#pragma once

#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace vexa::app {

class TPortalShortcuts : public QObject {
  Q_OBJECT

 public:
  // AOnKey gets the shortcut's id: "start", "pause", "resume" or "stop".
  explicit TPortalShortcuts(std::function<void(const QString&)> onKey, QObject* parent = nullptr);
  ~TPortalShortcuts() override;

  // Whether the session bus's desktop portal offers global shortcuts.
  static bool Offered();
  // Asks for the session and the shortcuts; the answers come later.
  void Bind();
  // Bound() once the desktop has confirmed the shortcuts; Error() when it
  // refused or failed.
  bool Bound() const { return Bound_; }
  const QString& Error() const { return Error_; }

 private Q_SLOTS:
  void SessionCreated(uint response, const QVariantMap& results);
  void ShortcutsBound(uint response, const QVariantMap& results);
  void Activated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp, const QVariantMap& options);

 private:
  // The request object the portal will answer on for `token`, with its
  // Response signal connected to `slot` before the call is made.
  QString WatchRequest(const QString& token, const char* slot);

  std::function<void(const QString&)> OnKey_;
  QString Session_;
  bool Bound_ = false;
  QString Error_;
};

}  // namespace vexa::app
