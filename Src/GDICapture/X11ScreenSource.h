// The X11 screen source of a capture input: its own X connection, the
// capture rectangle (the whole screen or one window, at an offset), the frame
// images (MIT-SHM when the server has it, plain XGetImage otherwise) that
// packets borrow without a copy, and the cursor drawn into the frame.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <memory>

#include "GDICapture/CaptureContext.h"
#include "GDICapture/FrameImages.h"
#include "GDICapture/ScreenSource.h"
#include "GDICapture/XDisplay.h"

namespace vexa {

class TX11ScreenSource : public TScreenSource {
 public:
  TX11ScreenSource() = default;
  ~TX11ScreenSource() override;

  // The source of `c` is SourceWindow (0 = the root window) with ClientArea;
  // a requested size wider than the screen minus the offset is cut to the
  // screen's edge.
  int Open(TCaptureContext& c) override;
  // Copies the capture rectangle into a free frame image. Parts outside the
  // screen read as black. A lost display ends the capture with its own
  // message.
  bool Grab(TCaptureContext& c) override;
  // The pointer's cursor image (XFixes).
  void DrawCursor(TCaptureContext& c) override;
  // An image is lent while one is free and its rows are not padded.
  AVBufferRef* LendFrame() override;
  void CopyBits(uint8_t* dst) const override;

  // Copies the capture rectangle into a free frame image. Returns 0, or the
  // X error code (or errno).
  int GrabImage();

  int RowBytes() const { return RowBytes_; }
  bool UsesSharedMemory() const { return Images_ && Images_->Shared(); }
  Display* XDisplay() const { return Display_.get(); }
  // Root coordinates of the frame's top-left pixel at the last Grab.
  int OriginX() const { return OriginX_; }
  int OriginY() const { return OriginY_; }

 private:
  int CreateImages(TCaptureContext& c, Visual* visual, int depth);
  XImage* Image() const { return Images_->Image(Current_); }

  TDisplayPtr Display_;
  Window Root_ = 0;
  Window Source_ = 0;  // 0 = the whole screen
  bool Client_ = false;
  int OffsetX_ = 0, OffsetY_ = 0;
  int Width_ = 0, Height_ = 0, BytesPerPixel_ = 0, RowBytes_ = 0;
  int ScreenWidth_ = 0, ScreenHeight_ = 0;
  AVPixelFormat PixelFormat_ = AV_PIX_FMT_NONE;
  int OriginX_ = 0, OriginY_ = 0;

  std::shared_ptr<TFrameImages> Images_;
  int Current_ = 0;       // the image of the last Grab
  bool Lendable_ = false;  // rows without padding: an image is a packet's payload
  bool HasXFixes_ = false;
};

}  // namespace vexa
