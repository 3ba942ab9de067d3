// The screen side of a capture input, one interface for every kind of screen:
// the X11 grabber (X11ScreenSource) and the screen-cast portal's PipeWire
// stream (PortalScreenSource). The grabber thread, the packet queue and the
// frame schedule are shared; a source only opens at a size, hands over the
// next frame, draws the cursor and closes (its destructor).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/pixfmt.h>
}

namespace vexa {

class TCaptureContext;

class TScreenSource {
 public:
  TScreenSource() = default;
  virtual ~TScreenSource();
  TScreenSource(const TScreenSource&) = delete;
  TScreenSource& operator=(const TScreenSource&) = delete;

  // Opens the source of `c` (SourceWindow, ClientArea, OffsetX/Y, the
  // requested size and the frame rate) and fills Width, Height,
  // BitsPerPixel, PixelFormat and FrameBytes. Failures are logged on `c`;
  // returns 0 or a negative code.
  virtual int Open(TCaptureContext& c) = 0;

  // Takes the next frame (called by the grabber thread at the frame rate).
  // False when the capture must end: the source has then logged why and
  // recorded the failure in `c` (c.Fail), unless `c` was stopped already.
  virtual bool Grab(TCaptureContext& c) = 0;

  // Called by the grabber thread while the capture is paused: false when
  // the source has ended meanwhile (logged and recorded as by Grab).
  virtual bool CheckAlive(TCaptureContext&) { return true; }

  // Whether there is a picture to grab yet. A source that is sent the
  // screen's picture only when it changes may have none at first; the
  // capture (and with it the recording's clock) starts with its first.
  virtual bool HasPicture() { return true; }

  // The moment (capture clock) that the frame of the last Grab, grabbed at
  // `grabbedAt`, stands for: its timestamp. Called once a frame.
  virtual int64_t PictureTime(const TCaptureContext&, int64_t grabbedAt) { return grabbedAt; }

  // Whether a frame is the screen at the time it is grabbed (PictureTime
  // returns `grabbedAt`): the grabber then begins each grab about a grab's
  // length before its due time. A source that keeps a schedule of its own
  // says false.
  virtual bool TimedByGrab() const { return true; }

  // Draws the pointer's cursor into the frame of the last Grab; any failure
  // clears c.DrawCursor and is logged unless `c` is stopped.
  virtual void DrawCursor(TCaptureContext& c) = 0;

  // The frame of the last Grab as a buffer of FrameBytes bytes (rows top to
  // bottom without padding, then AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes)
  // that a packet can own without a copy. nullptr when the frame cannot be
  // lent: then CopyBits writes it into a buffer of the caller's.
  virtual AVBufferRef* LendFrame() = 0;
  virtual void CopyBits(uint8_t* dst) const = 0;

  // What changed in the frame of the last Grab since the one before it, as
  // a buffer of NewDamageBuffer for the packet to carry; nullptr when the
  // source does not know (the frame counts as changed everywhere).
  virtual AVBufferRef* TakeDamage() { return nullptr; }
};

// Which source a capture input uses (private option "capture_source").
enum class TCaptureSourceKind { Auto, X11, Portal };

// "auto", "x11" or "portal"; false for any other text.
bool ParseCaptureSource(const std::string& text, TCaptureSourceKind& kind);

// Auto resolved for this session: the portal when the session is Wayland
// (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland), X11 otherwise.
TCaptureSourceKind ResolveCaptureSource(TCaptureSourceKind kind);

// Whether this process runs in a Wayland session (the rule of Auto).
bool WaylandSession();

// Composites a premultiplied ARGB image (one pixel per unsigned long, as
// XFixes delivers it) at (x, y) of a frame, clipped to the frame. Formats:
// every packed 32-bit RGB layout, BGR24, RGB565LE and RGB555LE.
void BlendCursor(uint8_t* frame, int rowBytes, int width, int height, AVPixelFormat format,
                 const unsigned long* argb, int cursorWidth, int cursorHeight, int x, int y);

}  // namespace vexa
