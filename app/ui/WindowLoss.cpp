/*
 * Calls a callback once, on the main thread, when the watched X window is destroyed or the display
 * connection breaks. The constructor records the window id and hooks in twice: as a native event
 * filter that catches the window's DestroyNotify, and as the process message handler that checks
 * the connection whenever the main thread logs something. Only the most recently constructed watch
 * is reachable from that handler. Done_ keeps both paths from calling Lost() again.
 */
#include "ui/WindowLoss.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>
#include <QTimer>

#include <xcb/xcb.h>

namespace vexa::app {

namespace {

// The watch the message handler consults: set by each constructor, and cleared only by that same
// watch's destructor.
TWindowLossWatch* ActiveWatch = nullptr;
// Handler that was in place before the constructor; every message is still passed to it, and the
// destructor puts it back.
QtMessageHandler PreviousHandler = nullptr;

}  // namespace

// The toolkit says why it ends before it ends the process after a broken
// display connection; any message on the main thread is a chance to look.
void WindowLossMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  TWindowLossWatch* watch = ActiveWatch;
  if (watch && !watch->Done_ && QCoreApplication::instance() &&
      QThread::currentThread() == QCoreApplication::instance()->thread() &&
      TWindowLossWatch::DisplayConnectionBroken())
    watch->Lost();
  if (PreviousHandler) PreviousHandler(type, context, text);
}

TWindowLossWatch::TWindowLossWatch(QWidget* AWindow, std::function<void()> AOnLost)
    : WindowId_(AWindow ? AWindow->winId() : 0), OnLost_(std::move(AOnLost)) {
  QCoreApplication::instance()->installNativeEventFilter(this);
  ActiveWatch = this;
  PreviousHandler = qInstallMessageHandler(WindowLossMessageHandler);
}

TWindowLossWatch::~TWindowLossWatch() {
  if (ActiveWatch == this) {
    ActiveWatch = nullptr;
    qInstallMessageHandler(PreviousHandler);
    PreviousHandler = nullptr;
  }
  if (QCoreApplication* application = QCoreApplication::instance()) application->removeNativeEventFilter(this);
}

bool TWindowLossWatch::DisplayConnectionBroken() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 && x11->connection() && xcb_connection_has_error(x11->connection()) != 0;
}

bool TWindowLossWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  // Returning false on every path lets Qt go on delivering each event normally; the filter only
  // observes.
  if (Done_ || eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The high bit marks an event sent by another client, so it is masked before comparing the type.
  if ((event->response_type & ~0x80) != XCB_DESTROY_NOTIFY) return false;
  const auto* destroyed = static_cast<const xcb_destroy_notify_event_t*>(message);
  // WindowId_ is 0 when no window was given, so nothing matches then.
  if (WindowId_ == 0 || destroyed->window != WindowId_) return false;
  // Not inside the toolkit's event delivery: the handler waits for a recording.
  QTimer::singleShot(0, this, [this] {
    if (!Done_) Lost();
  });
  return false;
}

void TWindowLossWatch::Lost() {
  // Set before the callback, so a message logged from inside OnLost_ cannot run it a second time.
  Done_ = true;
  if (OnLost_) OnLost_();
}

}  // namespace vexa::app
