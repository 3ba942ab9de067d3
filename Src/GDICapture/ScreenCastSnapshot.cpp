/*
 * Takes one picture of the first monitor that the screen-cast portal shares. A portal session
 * without cursor, started with the caller's restore token, grants a PipeWire node. A stream on
 * that node waits for its format, then for its first picture, which is copied whole into the
 * snapshot. The portal is declared before the stream, so it is destroyed after it.
 */
#include "GDICapture/ScreenCastSnapshot.h"

#include <cstring>
#include <memory>

#include "GDICapture/PipeWireStream.h"
#include "GDICapture/ScreenCastPortal.h"

extern "C" {
#include <libavutil/buffer.h>
}

namespace vexa {

namespace {

constexpr std::chrono::milliseconds kStreamTimeout{10000};
// A desktop sends a picture when the stream starts, then only on change.
constexpr std::chrono::milliseconds kFirstPictureTimeout{5000};

// Releases the reference that NewestPicture handed over, on every return path; av_buffer_unref
// clears only this local copy of the pointer.
struct TBufferUnref {
  void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};

}  // namespace

bool TakeScreenCastSnapshot(const std::string& restoreToken, std::chrono::milliseconds answerTimeout,
                            TScreenSnapshot& snapshot, std::string& error) {
  TScreenCastPortal portal;
  TScreenCastRequest request;
  request.Cursor = false;
  request.RestoreToken = restoreToken;
  TScreenCastGrant grant;
  if (!portal.Start(request, answerTimeout, grant, error)) return false;
  if (grant.Streams.empty()) {
    error = "The desktop shared no monitor";
    return false;
  }
  // The granted token is stored even when a later step fails.
  snapshot.RestoreToken = grant.RestoreToken;
  const TScreenCastStream& shared = grant.Streams.front();
  TPipeWireStream stream;
  int width = 0, height = 0;
  AVPixelFormat format = AV_PIX_FMT_NONE;
  if (!stream.Connect(portal.PipeWireFd(), shared.Node, error) ||
      !stream.WaitForFormat(kStreamTimeout, width, height, format, error))
    return false;
  stream.SetCrop({0, 0, width, height}, false);
  if (!stream.WaitForFirstPicture(kFirstPictureTimeout, error)) {
    // The stream's own failure, when it has one, replaces the timeout message.
    const std::string failure = stream.Failure();
    if (!failure.empty()) error = failure;
    return false;
  }
  const std::unique_ptr<AVBufferRef, TBufferUnref> picture(stream.NewestPicture());
  // Four bytes a pixel, counted in size_t: 1920 x 1080 gives 8294400 bytes.
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  if (!picture || picture->size < static_cast<size_t>(bytes)) {
    error = "The desktop's picture of the monitor is incomplete";
    return false;
  }
  snapshot.Width = width;
  snapshot.Height = height;
  snapshot.Format = format;
  snapshot.Pixels.assign(picture->data, picture->data + bytes);
  snapshot.MonitorX = shared.HasPosition ? shared.X : 0;
  snapshot.MonitorY = shared.HasPosition ? shared.Y : 0;
  return true;
}

}  // namespace vexa
