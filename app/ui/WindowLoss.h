// Notices when the window is lost without being closed: destroyed by another
// X client (a window manager's force-quit), or the connection to the display
// broken (the X server ended, or a client killed the connection). The
// toolkit ends the process when its display connection breaks; the handler
// runs first, on the main thread, so that a recording is finished before.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QWidget>

#include <functional>

namespace vexa::app {

class TWindowLossWatch : public QObject, public QAbstractNativeEventFilter {
 public:
  // AOnLost runs once, on the main thread. Watches AWindow's X window (its
  // id taken now, so the window must exist natively).
  TWindowLossWatch(QWidget* AWindow, std::function<void()> AOnLost);
  ~TWindowLossWatch() override;
  TWindowLossWatch(const TWindowLossWatch&) = delete;
  TWindowLossWatch& operator=(const TWindowLossWatch&) = delete;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

  // Whether the toolkit's connection to the display is broken.
  static bool DisplayConnectionBroken();

 private:
  friend void WindowLossMessageHandler(QtMsgType, const QMessageLogContext&, const QString&);
  void Lost();

  unsigned long WindowId_ = 0;
  std::function<void()> OnLost_;
  bool Done_ = false;
};

}  // namespace vexa::app
