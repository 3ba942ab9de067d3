// The handshake with the desktop's screen-cast portal
// (org.freedesktop.portal.ScreenCast of xdg-desktop-portal) through GDBus:
// CreateSession, SelectSources (one monitor, a cursor mode, permission kept
// until revoked), Start, OpenPipeWireRemote. Everything D-Bus runs on a
// thread of its own with its own GLib main context and its own connection to
// the session bus; that thread then watches the session until it is closed,
// by the desktop (sharing stopped) or by the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa {

// Cursor modes of the portal (bit values of AvailableCursorModes).
enum TCursorMode : uint32_t { cmHidden = 1, cmEmbedded = 2, cmMetadata = 4 };

// One stream that Start handed over: the PipeWire node of a monitor, with
// the monitor's place and size in the desktop's coordinates when the portal
// tells them.
struct TScreenCastStream {
  uint32_t Node = 0;
  bool HasPosition = false, HasSize = false;
  int X = 0, Y = 0, Width = 0, Height = 0;
};

struct TScreenCastRequest {
  bool Cursor = false;       // the cursor wanted in the picture
  std::string RestoreToken;  // the permission of an earlier Start; empty for none
};

struct TScreenCastGrant {
  std::vector<TScreenCastStream> Streams;
  uint32_t CursorMode = cmHidden;  // the mode asked for
  std::string RestoreToken;        // the new permission; empty when none was granted
  bool TokenRejected = false;      // the restore token given was not accepted (the user was asked)
};

class TScreenCastPortal {
 public:
  // Called on the portal's thread when the session ends while it is shared
  // (closed by the desktop, or the bus connection lost), with the cause.
  using TEndedCallback = std::function<void(const std::string& why)>;

  TScreenCastPortal();
  // Closes the session and ends the thread.
  ~TScreenCastPortal();
  TScreenCastPortal(const TScreenCastPortal&) = delete;
  TScreenCastPortal& operator=(const TScreenCastPortal&) = delete;

  // Runs the handshake and waits for it (a main thread meanwhile serves its
  // queue of calls). `answerTimeout` bounds each wait for the desktop's
  // answer (the user may be asked). True with `grant` filled and the
  // PipeWire remote's descriptor in PipeWireFd(); false with `error` in
  // words that name the cause.
  bool Start(const TScreenCastRequest& request, std::chrono::milliseconds answerTimeout, TScreenCastGrant& grant,
             std::string& error);

  // The descriptor of the PipeWire remote (owned by the portal object; dup
  // it to keep it). -1 before a successful Start.
  int PipeWireFd() const { return PipeWireFd_; }

  // Set before Start; called at most once.
  void SetOnEnded(TEndedCallback onEnded);

  // The portal thread's GLib state, and its report of the session's end.
  struct TGLib;
  void NotifyEnded(const std::string& why);

 private:
  void Run();
  // On the portal thread.
  bool Handshake(const TScreenCastRequest& request, TScreenCastGrant& grant, std::string& error);

  std::chrono::milliseconds AnswerTimeout_{0};
  int PipeWireFd_ = -1;
  std::mutex Lock_;
  std::condition_variable Changed_;
  bool HaveRequest_ = false, Done_ = false, Quit_ = false;
  const TScreenCastRequest* Request_ = nullptr;
  TScreenCastGrant* Grant_ = nullptr;
  std::string* Error_ = nullptr;
  bool Result_ = false;
  TEndedCallback OnEnded_;
  std::atomic<bool> Running_{true};
  TGLib* GLib_ = nullptr;  // the thread's own, while it runs
  std::thread Thread_;
};

}  // namespace vexa
