// The X11 screen source of a capture input: its own X connection, the
// capture rectangle (the whole screen or one window, at an offset), the frame
// images (MIT-SHM when the server has it, plain XGetImage otherwise) that
// packets borrow without a copy, and the cursor drawn into the frame.
//
// With GrabChanges (and the DAMAGE extension, MIT-SHM and unpadded rows) the
// source keeps the last frame and copies only what the server reports as
// changed since the last grab into it, under a server grab so that the frame
// is one moment of the screen, as a whole copy is; the cursor's area is read
// again before the cursor is drawn anew. A frame that nothing changed is the
// kept one, handed on again without a copy.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <cstdint>
#include <memory>

#include "GDICapture/CaptureContext.h"
#include "GDICapture/FrameImages.h"
#include "GDICapture/ScreenSource.h"
#include "GDICapture/XDisplay.h"
#include "FFUtils/PictureDamage.h"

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
  AVBufferRef* TakeDamage() override;

  // Copies the capture rectangle into a free frame image. Returns 0, or the
  // X error code (or errno).
  // The region's top-left on the screen (the window source's place added);
  // an X error code when the window cannot be read.
  int RegionOrigin(Display* d, int& x, int& y) const;
  int GrabImage();

  // Copies what changed into the kept frame (or the whole rectangle into a
  // new one). Returns 0, or the X error code (or errno).
  int GrabChanges(bool drawCursor);

  // Whether frames are taken by their changes, and what the last grab read.
  bool GrabsChanges() const { return Damage_ != 0; }
  const TPictureDamage& LastDamage() const { return LastDamage_; }

  int RowBytes() const { return RowBytes_; }
  bool UsesSharedMemory() const { return Images_ && Images_->Shared(); }
  Display* XDisplay() const { return Display_.get(); }
  // Root coordinates of the frame's top-left pixel at the last Grab.
  int OriginX() const { return OriginX_; }
  int OriginY() const { return OriginY_; }

 private:
  int CreateImages(TCaptureContext& c, Visual* visual, int depth);
  XImage* Image() const { return Images_->Image(Current_); }
  void StartDamage(TCaptureContext& c);
  void DropKept();
  // The capture rectangle at (x, y) into image `index` in full.
  int ReadWhole(int index, int x, int y);
  // Part `r` (frame coordinates) of the rectangle at (x, y) into image `index`.
  int ReadPart(int index, int x, int y, const TDamageRect& r);
  // Makes the kept frame this source's alone before it changes; false when
  // no image is free for that.
  bool OwnKept();
  // The pointer's cursor for this grab (XFixes); its failure is kept for
  // DrawCursor to report.
  void FetchCursor();
  TDamageRect CursorRectOf(const XFixesCursorImage& cursor) const;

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

  // Grabbing the changes.
  struct TXFree {
    void operator()(void* p) const { if (p) XFree(p); }
  };
  using TCursorImagePtr = std::unique_ptr<XFixesCursorImage, TXFree>;
  Damage Damage_ = 0;
  XserverRegion Parts_ = 0;
  int DamageEventBase_ = 0;
  AVBufferRef* Kept_ = nullptr;  // the kept frame (image Current_ lent to it)
  uint64_t Serial_ = 0;
  TPictureDamage LastDamage_;
  TCursorImagePtr Cursor_;  // fetched by the last grab
  int CursorError_ = 0;     // its failure: the X error code
  bool CursorDrawn_ = false;    // the kept frame holds a cursor at CursorRect_
  bool RedrawCursor_ = false;   // DrawCursor draws it anew this time
  TDamageRect CursorRect_;
  unsigned long CursorSerial_ = 0;
};

}  // namespace vexa
