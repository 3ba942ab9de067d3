// The Wayland screen source of a capture input: a monitor that the desktop
// shares through the screen-cast portal, read as a PipeWire stream. The
// region is a crop of the monitor's picture at the capture offset, relative
// to the monitor's place on the desktop. The stream sends a picture when the
// screen changed; each frame of the grabber's schedule takes the picture of
// its slot (TSlotPictures).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GDICapture/PipeWireStream.h"
#include "GDICapture/ScreenCastPortal.h"
#include "GDICapture/ScreenSource.h"

namespace vexa {

// The region of a capture on a shared monitor. The offset is in desktop
// coordinates, the monitor at (monitorX, monitorY) with the portal's size
// (0 when the portal told none: the picture's). The picture may be larger
// than the portal's size (a scaled monitor): the region scales with it.
struct TMonitorRegion {
  int OffsetX = 0, OffsetY = 0;
  int Width = 0, Height = 0;  // 0: to the monitor's right or bottom edge
  int MonitorX = 0, MonitorY = 0, MonitorWidth = 0, MonitorHeight = 0;
};

// The crop of the picture (pictureWidth x pictureHeight) for `region`, with
// even sizes. False with `error` naming both sizes when the region does not
// fit the monitor.
// Where a constant-rate schedule should put its slots for pictures that
// arrived at `arrivals` (capture clock): half a period from their mean
// phase, so that pictures may come early or late by almost half a period
// and each slot still takes the one of its period.
struct TSlotPhase {
  bool Known = false;  // two arrivals at least
  int64_t Due = 0;     // a time a slot is due, on the capture clock
  int64_t Lead = 0;    // how long before its slot a slot's picture came, on average
};
TSlotPhase SlotPhaseOf(const std::vector<int64_t>& arrivals, int64_t periodUs);

bool CropOfRegion(const TMonitorRegion& region, int pictureWidth, int pictureHeight, TStreamRect& crop,
                  std::string& error);

class TPortalScreenSource : public TScreenSource {
 public:
  TPortalScreenSource();
  // Ends the stream and the screen-cast session.
  ~TPortalScreenSource() override;

  // Asks the portal for a monitor (with the restore token of the options, so
  // that the desktop need not ask again), connects its stream, and waits for
  // the first picture for a moment (a desktop that sends the picture only
  // when the screen changes may send none yet). A window (SourceWindow != 0)
  // is refused.
  int Open(TCaptureContext& c) override;
  bool Grab(TCaptureContext& c) override;
  bool CheckAlive(TCaptureContext& c) override;
  bool HasPicture() override;
  // The frames keep the grabber's schedule: each stands for the time its
  // picture came, on average, before its slot (the first, before its grab). (Stamped by
  // the grab's own time, a frame that waited for a late picture would look
  // late, and an output at a constant rate would repeat a frame for it.)
  int64_t PictureTime(const TCaptureContext& c, int64_t grabbedAt) override;
  bool TimedByGrab() const override { return false; }
  // Only for a cursor sent as metadata; an embedded cursor is in the picture.
  void DrawCursor(TCaptureContext& c) override;
  AVBufferRef* LendFrame() override;
  void CopyBits(uint8_t* dst) const override;
  AVBufferRef* TakeDamage() override;

  // What Open received (for the front end's messages and tests).
  const TScreenCastGrant& Grant() const { return Grant_; }

 private:
  // The end of the sharing, when it has ended: logged and recorded in `c`.
  bool EndIfGone(TCaptureContext& c);
  // A screen that changes at about the recording's rate sends its pictures
  // at about one phase of the period, give or take a refresh. Slots at that
  // phase would take some pictures twice and miss the next ones, so the
  // arrival of the first few pictures is watched, and the first frame (and
  // with it the schedule) is taken half a period from them (SlotPhaseOf);
  // from then on the stream's slot boundaries follow the pictures' phase.
  void WaitForFirstPhase(TCaptureContext& c);

  std::unique_ptr<TScreenCastPortal> Portal_;
  std::unique_ptr<TPipeWireStream> Stream_;
  TScreenCastGrant Grant_;
  std::mutex EndLock_;
  std::string PortalEnded_;  // set on the portal's thread
  TStreamRect Crop_;
  int RowBytes_ = 0, FrameBytes_ = 0;
  AVPixelFormat PixelFormat_ = AV_PIX_FMT_NONE;
  AVBufferRef* Current_ = nullptr;  // the frame of the last Grab
  bool DescribeChanges_ = false;    // the stream compares and keeps what changed
  uint64_t HandedSerial_ = 0;       // frames handed on
  TPictureDamage LastDamage_;       // of the frame of the last Grab
  int64_t Lead_ = 0;                // see PictureTime
};

}  // namespace vexa
