// The recorder's icon in the desktop's system tray: its picture and tip show
// whether the recorder is idle, recording or paused, and its menu offers
// Start, Pause, Resume and Stop (enabled as the window's buttons are) and
// brings the window to the front. Shown only where the desktop has a tray.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

#include "core/RecorderHost.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace vexa::app {

class TTrayIcon : public QObject {
  Q_OBJECT

 public:
  enum TAction { taStart, taPause, taResume, taStop, taShowWindow, taCount };

  explicit TTrayIcon(QObject* parent = nullptr);
  ~TTrayIcon() override;

  // Whether the desktop offers a tray now.
  static bool TrayAvailable();
  // Shows or hides the icon; false when it was wanted but there is no tray.
  bool SetWanted(bool wanted);
  bool Visible() const;

  // The state the icon shows, its tip (the texts in the window's language).
  void SetState(TRecorderState state, const QString& tip);
  TRecorderState State() const { return State_; }
  QString ToolTip() const;
  // A menu entry: its caption (as the window's button reads, mnemonic
  // removed) and whether it can be chosen now.
  void SetAction(TAction action, const QString& caption, bool enabled);
  QAction* Action(TAction action) const;
  QMenu* Menu() const { return Menu_.get(); }

 signals:
  void triggered(TAction action);

 private:
  std::unique_ptr<QMenu> Menu_;
  QSystemTrayIcon* Icon_ = nullptr;
  QAction* Actions_[taCount] = {};
  TRecorderState State_ = rsIdle;
};

}  // namespace vexa::app
