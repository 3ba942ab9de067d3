#include "GDICapture/X11ScreenSource.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "GDICapture/CaptureContext.h"

namespace vexa {

TX11ScreenSource::~TX11ScreenSource() {
  // Images still lent to packets stay valid until those are freed.
  if (Images_) Images_->DetachFromServer();
}

int TX11ScreenSource::CreateImages(TCaptureContext& c, Visual* visual, int depth) {
  Images_ = std::make_shared<TFrameImages>(Display_.get(), visual, depth, Width_, Height_,
                                           AV_INPUT_BUFFER_PADDING_SIZE);
  if (!Images_->CreateWorkingImage()) {
    Images_.reset();
    c.Log(llError, "CreateCompatibleBitmap() error %li\n", static_cast<long>(ENOMEM));
    return AVERROR(EIO);
  }
  if (!Images_->Shared()) c.Log(llDebug, "MIT-SHM not usable, copying with XGetImage\n");
  Current_ = 0;
  return 0;
}

int TX11ScreenSource::Open(TCaptureContext& c) {
  Source_ = static_cast<Window>(c.SourceWindow);
  Client_ = c.ClientArea;
  OffsetX_ = c.OffsetX;
  OffsetY_ = c.OffsetY;

  Display_ = OpenCaptureDisplay();
  if (!Display_) {
    c.Log(llError, "Could not get window DC: GetDC() or GetWindowDC() error %li.\n",
          static_cast<long>(errno ? errno : ECONNREFUSED));
    return AVERROR(EIO);
  }
  Display* d = Display_.get();
  Root_ = DefaultRootWindow(d);
  if (Source_ == Root_) Source_ = 0;

  TXRect windowRect;
  if (Source_) {
    int error = 0;
    {
      TXErrorTrap trap(d);
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(d, Source_, &attrs)) error = trap.Error() ? trap.Error() : BadWindow;
    }
    if (!error) error = WindowRect(d, Source_, Client_, windowRect);
    if (error) {
      c.Log(llError, "Could not get window DC: GetDC() or GetWindowDC() error %li.\n",
            static_cast<long>(error));
      return AVERROR(EIO);
    }
  }

  const int screen = DefaultScreen(d);
  ScreenWidth_ = DisplayWidth(d, screen);
  ScreenHeight_ = DisplayHeight(d, screen);

  int width = Source_ ? windowRect.Width : ScreenWidth_;
  int height = Source_ ? windowRect.Height : ScreenHeight_;
  if (c.RequestedWidth > 0) width = c.RequestedWidth;
  if (c.RequestedHeight > 0) height = c.RequestedHeight;
  if (OffsetX_ + width > ScreenWidth_) width = ScreenWidth_ - OffsetX_;
  if (OffsetY_ + height > ScreenHeight_) height = ScreenHeight_ - OffsetY_;

  const int depth = DefaultDepth(d, screen);
  const int bpp = BitsPerPixelOfDepth(d, depth);
  // A frame needs at least one pixel; whole bytes per pixel.
  if (width <= 0 || height <= 0 || bpp <= 0 || bpp % 8 != 0) {
    c.Log(llError, "Invalid properties, aborting.\n");
    return AVERROR(EIO);
  }
  Width_ = width;
  Height_ = height;
  c.Width = width;
  c.Height = height;
  c.BitsPerPixel = bpp;

  const int ret = CreateImages(c, DefaultVisual(d, screen), depth);
  if (ret < 0) return ret;

  BytesPerPixel_ = bpp / 8;
  RowBytes_ = Width_ * BytesPerPixel_;
  Lendable_ = Image()->bytes_per_line == RowBytes_;
  // As many images as a recording keeps lent in steady state.
  if (Lendable_) Images_->Prepare(3, Root_);
  c.Log(llDebug, "Using Bitmap type %li, size %lix%lix%i, %i planes of width %li bytes\n", 0L,
        static_cast<long>(Width_), static_cast<long>(Height_), bpp, 1, static_cast<long>(RowBytes_));

  if (bpp == 32) {
    // Depth 24 in 32 bits: the fourth byte is padding, not transparency.
    PixelFormat_ = depth == 32 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR0;
  } else if (bpp == 24) {
    PixelFormat_ = AV_PIX_FMT_BGR24;
  } else if (bpp == 16 && depth == 16) {
    PixelFormat_ = AV_PIX_FMT_RGB565LE;
  } else if (bpp == 16 && depth == 15) {
    PixelFormat_ = AV_PIX_FMT_RGB555LE;
  } else {
    c.Log(llError, "image depth %i not supported ... aborting\n", bpp);
    return AVERROR(EIO);
  }
  c.PixelFormat = PixelFormat_;
  c.FrameBytes = RowBytes_ * Height_;

  int eventBase = 0, errorBase = 0;
  HasXFixes_ = XFixesQueryExtension(d, &eventBase, &errorBase);
  OriginX_ = OffsetX_;
  OriginY_ = OffsetY_;
  return 0;
}

bool TX11ScreenSource::Grab(TCaptureContext& c) {
  const int error = GrabImage();
  if (!error) return true;
  if (c.Stopped.load()) return false;
  Display* d = Display_.get();
  if (DisplayLost(d)) {
    // The end of the picture: what was captured so far is kept.
    const std::string why = "Lost the connection to the X display \"" + std::string(DisplayString(d)) +
                            "\": the display server has gone away";
    c.Log(llError, "%s; the recording ends here.\n", why.c_str());
    c.Fail(AVERROR(EIO), why);
    return false;
  }
  c.Fail(AVERROR(EIO), "Failed to capture image");
  c.Log(llError, "Failed to capture image: BitBlt() error %li\n", static_cast<long>(error));
  return false;
}

int TX11ScreenSource::GrabImage() {
  Display* d = Display_.get();
  if (DisplayLost(d)) return BadImplementation;
  int x = OffsetX_, y = OffsetY_;
  if (Source_) {
    TXRect r;
    const int error = WindowRect(d, Source_, Client_, r);
    if (error) return error;
    x += r.X;
    y += r.Y;
  }
  OriginX_ = x;
  OriginY_ = y;
  Current_ = Lendable_ ? Images_->FreeImage() : 0;
  XImage* image = Image();

  const bool inside = x >= 0 && y >= 0 && x + Width_ <= ScreenWidth_ && y + Height_ <= ScreenHeight_;
  ClearLastXError(d);
  if (inside && Images_->Shared()) {
    if (!XShmGetImage(d, Root_, image, x, y, AllPlanes)) {
      const int error = LastXError(d);
      return error ? error : BadMatch;
    }
    return 0;
  }
  // Only the part on the screen can be read; the rest stays black.
  const int left = std::max(x, 0), top = std::max(y, 0);
  const int right = std::min(x + Width_, ScreenWidth_), bottom = std::min(y + Height_, ScreenHeight_);
  if (!inside) {
    for (int row = 0; row < Height_; ++row)
      std::memset(image->data + static_cast<size_t>(row) * image->bytes_per_line, 0, RowBytes_);
  }
  if (right <= left || bottom <= top) return 0;
  if (!XGetSubImage(d, Root_, left, top, right - left, bottom - top, AllPlanes, ZPixmap, image,
                    left - x, top - y)) {
    const int error = LastXError(d);
    return error ? error : BadMatch;
  }
  return 0;
}

void TX11ScreenSource::DrawCursor(TCaptureContext& c) {
  Display* d = Display_.get();
  if (DisplayLost(d)) return;  // the next grab ends the capture
  ClearLastXError(d);
  XFixesCursorImage* cursor = HasXFixes_ ? XFixesGetCursorImage(d) : nullptr;
  if (!cursor) {
    c.DrawCursor.store(false);
    if (DisplayLost(d)) return;  // the next grab ends the capture
    c.Log(llError, "Couldn not get cursor info: GetCursorInfo() error %li\n",
          static_cast<long>(HasXFixes_ ? LastXError(d) : BadImplementation));
    return;
  }
  if (cursor->width > 0 && cursor->height > 0) {
    // Pointer minus hot spot, in frame coordinates.
    const int x = cursor->x - cursor->xhot - OriginX_;
    const int y = cursor->y - cursor->yhot - OriginY_;
    BlendCursor(reinterpret_cast<uint8_t*>(Image()->data), Image()->bytes_per_line, Width_, Height_,
                PixelFormat_, cursor->pixels, cursor->width, cursor->height, x, y);
  }
  XFree(cursor);
}

AVBufferRef* TX11ScreenSource::LendFrame() {
  if (Current_ <= 0) return nullptr;
  AVBufferRef* buffer = Images_->Lend(Current_, RowBytes_ * Height_);
  if (buffer) Current_ = 0;  // lent once
  return buffer;
}

void TX11ScreenSource::CopyBits(uint8_t* dst) const {
  const XImage* image = Image();
  const uint8_t* src = reinterpret_cast<const uint8_t*>(image->data);
  if (image->bytes_per_line == RowBytes_) {
    std::memcpy(dst, src, static_cast<size_t>(RowBytes_) * Height_);
    return;
  }
  for (int row = 0; row < Height_; ++row)
    std::memcpy(dst + static_cast<size_t>(row) * RowBytes_,
                src + static_cast<size_t>(row) * image->bytes_per_line, RowBytes_);
}

}  // namespace vexa
