// A screen cast of the test desktop received the way a recorder receives it:
// the ScreenCast portal over D-Bus (GDBus) for a monitor, then a PipeWire
// stream of that node (libpipewire) whose frames are counted and the newest
// kept. Test code: it checks the desktop, and it stands beside the
// recorder's own source in the benches.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "WaylandSupport/WaylandDesktop.h"

namespace vexa::test {

// org.freedesktop.portal.ScreenCast's properties (0 when unreadable).
struct TScreenCastInfo {
  unsigned Version = 0;
  unsigned SourceTypes = 0;  // 1 monitor, 2 window, 4 virtual
  unsigned CursorModes = 0;  // 1 hidden, 2 embedded, 4 metadata
  std::string Error;
};
TScreenCastInfo ReadScreenCastInfo();

enum class TCursorMode : unsigned { Hidden = 1, Embedded = 2, Metadata = 4 };

// One portal session up to OpenPipeWireRemote.
class TPortalSession {
 public:
  TPortalSession();
  ~TPortalSession();  // closes the session
  TPortalSession(const TPortalSession&) = delete;
  TPortalSession& operator=(const TPortalSession&) = delete;

  // CreateSession, SelectSources (one monitor), Start. `persistMode` 0, 1
  // or 2; `restoreToken` empty for none. False with Error() on failure; a
  // request the user declined answers 1, other failures 2 (Response()).
  bool Start(TCursorMode cursor, unsigned persistMode = 0, const std::string& restoreToken = std::string());
  // After Start: the stream's node, position and size in the layout, and
  // the token to pass next time (empty unless persistMode was given).
  unsigned Node() const { return Node_; }
  TRect StreamRect() const { return StreamRect_; }
  const std::string& RestoreToken() const { return RestoreToken_; }
  unsigned Response() const { return Response_; }
  // A PipeWire remote for the stream (the caller owns the descriptor); -1
  // on failure.
  int OpenPipeWireRemote();
  const std::string& Error() const { return Error_; }

 private:
  struct TImpl;
  std::unique_ptr<TImpl> Impl_;
  unsigned Node_ = 0;
  TRect StreamRect_;
  std::string RestoreToken_;
  unsigned Response_ = 0;
  std::string Error_;
};

// The frames of a PipeWire node on a remote from OpenPipeWireRemote.
class TPipeWireFrames {
 public:
  // Takes ownership of `fd`.
  TPipeWireFrames(int fd, unsigned node);
  ~TPipeWireFrames();
  TPipeWireFrames(const TPipeWireFrames&) = delete;
  TPipeWireFrames& operator=(const TPipeWireFrames&) = delete;

  bool Ok() const;
  std::string Error() const;
  // Frames with a picture received so far.
  long Frames() const { return Frames_.load(); }
  // True once the stream ended (the node was removed, the remote gone).
  bool Ended() const { return Ended_.load(); }
  // The negotiated format, e.g. "BGRx 1280x720"; empty before.
  std::string Format() const;
  // The newest frame (empty before the first).
  TRgbImage Latest() const;
  // Waits up to `timeoutMs` until at least `count` frames arrived.
  bool WaitFrames(long count, int timeoutMs) const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> Impl_;
  std::atomic<long> Frames_{0};
  std::atomic<bool> Ended_{false};
  friend struct TPipeWireFramesAccess;
};

}  // namespace vexa::test
