/*
 * Copies a rectangle of the X screen into frame images that packets can borrow without a copy.
 * Open sets up the connection, rectangle, pixel format and images, and switches on DAMAGE only
 * when changes were asked for and the images are lendable and shared. Each frame then takes Grab,
 * DrawCursor, then LendFrame or CopyBits and TakeDamage, in that order. Without DAMAGE, GrabImage
 * copies the whole rectangle each time. With it, GrabChanges keeps the last frame in Kept_ and
 * reads only the reported parts into it; Cursor_, CursorDrawn_ and RedrawCursor_ carry the cursor
 * from the grab to DrawCursor.
 */
#include "GDICapture/X11ScreenSource.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "GDICapture/CaptureContext.h"

namespace vexa {

namespace {

// Parts beyond this many are copied as one rectangle around them all.
constexpr size_t kMaxParts = 24;

// The other clients wait while the frame is read: the frame is one moment
// of the screen, as a single copy of the whole rectangle is.
class TServerGrab {
 public:
  // The grab is taken on construction and released on destruction, so every return inside its
  // scope in GrabChanges ends it, the early return after a lost display included.
  explicit TServerGrab(Display* d) : Display_(d) { XGrabServer(d); }
  ~TServerGrab() {
    if (DisplayLost(Display_)) return;
    // Xlib buffers requests; the flush sends the ungrab at once so other clients are not held
    // until this connection's next request.
    XUngrabServer(Display_);
    XFlush(Display_);
  }
  TServerGrab(const TServerGrab&) = delete;
  TServerGrab& operator=(const TServerGrab&) = delete;

 private:
  Display* Display_;
};

}  // namespace

// The DAMAGE objects live on the server and are destroyed only while the connection still works;
// DropKept first releases this source's own reference to the kept frame.
TX11ScreenSource::~TX11ScreenSource() {
  DropKept();
  Display* d = Display_.get();
  if (Damage_ && d && !DisplayLost(d)) {
    XDamageDestroy(d, Damage_);
    XFixesDestroyRegion(d, Parts_);
  }
  // Images still lent to packets stay valid until those are freed.
  if (Images_) Images_->DetachFromServer();
}

void TX11ScreenSource::StartDamage(TCaptureContext& c) {
  Display* d = Display_.get();
  int eventBase = 0, errorBase = 0, major = 0, minor = 0, fixesMajor = 0, fixesMinor = 0;
  // Change copying needs XFixes 2 or later and DAMAGE; if any is missing, Damage_ stays 0 and Grab
  // takes the whole-copy path.
  if (!HasXFixes_ || !XFixesQueryVersion(d, &fixesMajor, &fixesMinor) || fixesMajor < 2 ||
      !XDamageQueryExtension(d, &eventBase, &errorBase) || !XDamageQueryVersion(d, &major, &minor)) {
    c.Log(llDebug, "No DAMAGE extension: the whole region is copied every frame\n");
    return;
  }
  TXErrorTrap trap(d);
  // With XDamageReportNonEmpty the server keeps adding changed areas to one region, which
  // GrabChanges takes and empties at each grab.
  const Damage damage = XDamageCreate(d, Root_, XDamageReportNonEmpty);
  const XserverRegion parts = XFixesCreateRegion(d, nullptr, 0);
  // If the trap reports an error for either request, neither id is kept, so Damage_ stays 0.
  if (trap.Error()) {
    c.Log(llDebug, "DAMAGE refused: the whole region is copied every frame\n");
    return;
  }
  Damage_ = damage;
  Parts_ = parts;
  // Used after each grab to drain the DamageNotify events.
  DamageEventBase_ = eventBase;
  c.Log(llDebug, "Copying only what changed on the screen (DAMAGE)\n");
}

void TX11ScreenSource::DropKept() {
  // Clears Kept_, also when it was already null, and forgets the cursor drawn into it, so the next
  // GrabChanges copies the whole rectangle.
  av_buffer_unref(&Kept_);
  CursorDrawn_ = false;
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
  // Index 0 is the working image; LendFrame never lends it.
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
  // The root window counts as no window, so it is captured as the screen without any window
  // rectangle lookups.
  if (Source_ == Root_) Source_ = 0;

  TXRect windowRect;
  if (Source_) {
    int error = 0;
    {
      TXErrorTrap trap(d);
      XWindowAttributes attrs;
      // The window must exist; when the call fails without a trapped code, BadWindow stands for
      // the error.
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
  // Example: screen 1920x1080, offset (100, 50), no requested size: the width is cut to 1820 and
  // the height to 1030, ending at the screen's edge. A negative offset cuts nothing here.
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
  // A packet's payload is RowBytes_ x Height_ packed bytes, so images can be lent only when their
  // rows carry no padding.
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
  // The packed size, without any row padding of the image.
  c.FrameBytes = RowBytes_ * Height_;

  int eventBase = 0, errorBase = 0;
  // Set before StartDamage, which depends on it, and before any cursor fetch.
  HasXFixes_ = XFixesQueryExtension(d, &eventBase, &errorBase);
  OriginX_ = OffsetX_;
  OriginY_ = OffsetY_;
  // The kept frame is a lent image and parts are read with XShmGetImage, so both conditions are
  // needed besides the request.
  if (c.GrabChanges && Lendable_ && Images_->Shared()) StartDamage(c);
  return 0;
}

bool TX11ScreenSource::Grab(TCaptureContext& c) {
  // On the changes path the cursor is fetched during the grab, when c.DrawCursor is set.
  const int error = Damage_ ? GrabChanges(c.DrawCursor.load()) : GrabImage();
  if (!error) return true;
  // A failure after the stop was set ends the grab without a report.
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

int TX11ScreenSource::RegionOrigin(Display* d, int& x, int& y) const {
  x = OffsetX_;
  y = OffsetY_;
  // For a window source the window's place is looked up at every grab, so a moved window is
  // followed. Example: offset (10, 20) and window at (300, 200) give (310, 220).
  if (!Source_) return 0;
  TXRect r;
  const int error = WindowRect(d, Source_, Client_, r);
  if (error) return error;
  x += r.X;
  y += r.Y;
  return 0;
}

int TX11ScreenSource::GrabImage() {
  Display* d = Display_.get();
  if (DisplayLost(d)) return BadImplementation;
  int x = 0, y = 0;
  if (const int error = RegionOrigin(d, x, y)) return error;
  OriginX_ = x;
  OriginY_ = y;
  // Only lendable images rotate; otherwise every copy goes into the working image.
  Current_ = Lendable_ ? Images_->FreeImage() : 0;
  XImage* image = Image();

  const bool inside = x >= 0 && y >= 0 && x + Width_ <= ScreenWidth_ && y + Height_ <= ScreenHeight_;
  ClearLastXError(d);
  // The shared-memory read takes the whole image size from the root, so it is used only when the
  // rectangle lies fully on the screen.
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
    // The image is reused, so without this the parts off the screen would keep an older frame's
    // pixels.
    for (int row = 0; row < Height_; ++row)
      std::memset(image->data + static_cast<size_t>(row) * image->bytes_per_line, 0, RowBytes_);
  }
  // Entirely off the screen: a black frame, with no error.
  if (right <= left || bottom <= top) return 0;
  // Example: x = -100, width 800, screen 1920: left 0, right 700, so 700 columns are read and
  // placed from column 100 of the image.
  if (!XGetSubImage(d, Root_, left, top, right - left, bottom - top, AllPlanes, ZPixmap, image,
                    left - x, top - y)) {
    const int error = LastXError(d);
    return error ? error : BadMatch;
  }
  return 0;
}

int TX11ScreenSource::ReadWhole(int index, int x, int y) {
  Display* d = Display_.get();
  ClearLastXError(d);
  if (XShmGetImage(d, Root_, Images_->Image(index), x, y, AllPlanes)) return 0;
  const int error = LastXError(d);
  return error ? error : BadMatch;
}

int TX11ScreenSource::ReadPart(int index, int x, int y, const TDamageRect& r) {
  Display* d = Display_.get();
  XImage* target = Images_->Image(index);
  ClearLastXError(d);
  // The server writes the part's rows one after the other: whole rows go
  // straight to their place, other parts through the working image.
  const bool wholeRows = r.X == 0 && r.Width == Width_;
  XImage* via = wholeRows ? target : Images_->Image(0);
  // Only the image header is copied; the shared segment info goes along, and XShmGetImage writes
  // at the offset of data within that segment.
  XImage part = *via;
  part.width = r.Width;
  part.height = r.Height;
  part.bytes_per_line = r.Width * BytesPerPixel_;
  // With whole rows the part's packed rows equal the frame's rows, so the server writes them
  // straight into rows r.Y onward of the target.
  if (wholeRows) part.data = target->data + static_cast<size_t>(r.Y) * RowBytes_;
  if (!XShmGetImage(d, Root_, &part, x + r.X, y + r.Y, AllPlanes)) {
    const int error = LastXError(d);
    return error ? error : BadMatch;
  }
  if (wholeRows) return 0;
  const size_t rowBytes = static_cast<size_t>(r.Width) * BytesPerPixel_;
  // Example: r = {10, 5, 20, 3} at 4 bytes per pixel gives three rows of 80 bytes, placed into
  // rows 5 to 7 of the target from byte 40.
  for (int row = 0; row < r.Height; ++row)
    std::memcpy(target->data + static_cast<size_t>(r.Y + row) * RowBytes_ + static_cast<size_t>(r.X) * BytesPerPixel_,
                via->data + row * rowBytes, rowBytes);
  return 0;
}

bool TX11ScreenSource::OwnKept() {
  // Writable means no packet holds a reference to the kept frame besides Kept_, so it can be
  // changed in place.
  if (av_buffer_is_writable(Kept_)) return true;
  // A packet still carries the kept frame: continue on a copy of it.
  const int index = Images_->FreeImage();
  // No free image: the caller falls back to a whole copy.
  if (index <= 0) return false;
  // Current_ is the kept frame's image, so the copy starts out equal to it.
  std::memcpy(Images_->Image(index)->data, Images_->Image(Current_)->data, static_cast<size_t>(RowBytes_) * Height_);
  AVBufferRef* lent = Images_->Lend(index, RowBytes_ * Height_);
  if (!lent) return false;
  av_buffer_unref(&Kept_);
  Kept_ = lent;
  Current_ = index;
  return true;
}

TDamageRect TX11ScreenSource::CursorRectOf(const XFixesCursorImage& cursor) const {
  // Example: pointer (500, 300), hot spot (2, 3), origin (100, 100) give a top-left of (398, 197);
  // the rectangle is then clipped to the frame, empty when nothing of the cursor lies in it.
  const int x = cursor.x - cursor.xhot - OriginX_, y = cursor.y - cursor.yhot - OriginY_;
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + static_cast<int>(cursor.width), Width_);
  const int y1 = std::min(y + static_cast<int>(cursor.height), Height_);
  return x1 > x0 && y1 > y0 ? TDamageRect{x0, y0, x1 - x0, y1 - y0} : TDamageRect{};
}

void TX11ScreenSource::FetchCursor() {
  Display* d = Display_.get();
  CursorError_ = 0;
  ClearLastXError(d);
  Cursor_.reset(HasXFixes_ ? XFixesGetCursorImage(d) : nullptr);
  if (!Cursor_) {
    const int error = HasXFixes_ ? LastXError(d) : BadImplementation;
    // BadImplementation stands in when XFixes is missing or no error code was recorded.
    CursorError_ = error ? error : BadImplementation;
  }
}

int TX11ScreenSource::GrabChanges(bool drawCursor) {
  Display* d = Display_.get();
  if (DisplayLost(d)) return BadImplementation;
  int x = 0, y = 0;
  if (const int error = RegionOrigin(d, x, y)) return error;
  // The kept frame shows the old place, so a moved origin forces a whole copy.
  const bool moved = x != OriginX_ || y != OriginY_;
  OriginX_ = x;
  OriginY_ = y;
  RedrawCursor_ = false;
  Cursor_.reset();
  CursorError_ = 0;
  ++Serial_;
  LastDamage_ = TPictureDamage{};
  LastDamage_.Serial = Serial_;
  const bool inside = x >= 0 && y >= 0 && x + Width_ <= ScreenWidth_ && y + Height_ <= ScreenHeight_;
  if (!inside) {
    // Partly off the screen: copied whole, as without DAMAGE.
    DropKept();
    const int error = GrabImage();
    if (!error && drawCursor) FetchCursor();
    // The fresh copy has no cursor, so DrawCursor draws it whenever one was fetched.
    RedrawCursor_ = Cursor_ != nullptr;
    return error;
  }
  if (drawCursor) FetchCursor();
  if (DisplayLost(d)) return BadImplementation;

  bool whole = !Kept_ || moved;
  std::vector<TDamageRect> read;     // parts to copy from the screen
  std::vector<TDamageRect> changed;  // parts that differ from the last frame
  int error = 0;
  {
    const TServerGrab grab(d);
    // Moves all damage gathered so far into Parts_ and empties it, under the grab so that no
    // change falls between fetching the parts and reading them.
    XDamageSubtract(d, Damage_, None, Parts_);
    int count = 0;
    XRectangle* parts = XFixesFetchRegion(d, Parts_, &count);
    if (DisplayLost(d)) return BadImplementation;
    for (int i = 0; parts && i < count; ++i) {
      // Example: damage {0, 0, 200, 100} with origin (150, 50) and width 640 clips to root x 150
      // to 200 and y 50 to 100, read as {0, 0, 50, 50}.
      const int x0 = std::max<int>(parts[i].x, x), y0 = std::max<int>(parts[i].y, y);
      const int x1 = std::min<int>(parts[i].x + parts[i].width, x + Width_);
      const int y1 = std::min<int>(parts[i].y + parts[i].height, y + Height_);
      if (x1 > x0 && y1 > y0) read.push_back(TDamageRect{x0 - x, y0 - y, x1 - x0, y1 - y0});
    }
    if (parts) XFree(parts);

    // The cursor is drawn anew when it changed, moved, or what lies under
    // it changed; the old one's area is read again first.
    const TDamageRect cursorRect = Cursor_ ? CursorRectOf(*Cursor_) : TDamageRect{};
    // Changed when the cursor appeared or vanished, or when its clipped place or its serial
    // differs from the one drawn.
    const bool cursorChanged = (Cursor_ != nullptr) != CursorDrawn_ ||
                               (Cursor_ && (!(cursorRect == CursorRect_) || Cursor_->cursor_serial != CursorSerial_));
    bool underCursor = false;
    for (const TDamageRect& r : read) underCursor = underCursor || (CursorDrawn_ && r.Intersects(CursorRect_));
    const bool restoreCursor = CursorDrawn_ && (cursorChanged || underCursor);
    // Reading the old cursor area from the screen again replaces the cursor's pixels in the kept
    // frame.
    if (restoreCursor && !CursorRect_.Empty()) read.push_back(CursorRect_);
    // Beyond kMaxParts the parts become one bounding rectangle, which may also cover pixels that
    // did not change.
    if (read.size() > kMaxParts) read = {BoundsOf(read)};
    int64_t area = 0;
    for (const TDamageRect& r : read) area += static_cast<int64_t>(r.Width) * r.Height;
    // Most of the rectangle: one copy of all of it costs less.
    if (area * 5 > static_cast<int64_t>(Width_) * Height_ * 3) whole = true;
    RedrawCursor_ = Cursor_ && (whole || cursorChanged || underCursor);
    // Whatever changes the kept frame, a part read or the cursor drawn.
    if (!whole && (!read.empty() || RedrawCursor_) && !OwnKept()) whole = true;
    // A whole copy holds no cursor, so it is drawn whenever one was fetched.
    RedrawCursor_ = RedrawCursor_ || (whole && Cursor_);
    changed = read;
    // The packet's changed parts include where the new cursor is drawn.
    if (RedrawCursor_ && !cursorRect.Empty()) changed.push_back(cursorRect);

    if (whole) {
      DropKept();
      Current_ = Images_->FreeImage();
      error = ReadWhole(Current_, x, y);
      // A working-image copy (index 0) leaves Kept_ null, so the next grab copies whole again.
      if (!error && Current_ > 0) Kept_ = Images_->Lend(Current_, RowBytes_ * Height_);
    } else {
      for (const TDamageRect& r : read)
        if ((error = ReadPart(Current_, x, y, r)) != 0) break;
      // The old area was read again, so no cursor is left in the kept frame until DrawCursor draws
      // the new one.
      if (restoreCursor) CursorDrawn_ = false;
    }
  }
  if (DisplayLost(d)) return BadImplementation;
  XEvent event;
  // The notifications are only drained; the parts come from the region, not from the events.
  while (XCheckTypedEvent(d, DamageEventBase_ + XDamageNotify, &event)) {
  }
  if (error) {
    DropKept();
    return error;
  }
  // Without a kept frame the picture has no previous one to differ from, so it is reported whole.
  LastDamage_.Whole = whole || !Kept_;
  if (!LastDamage_.Whole) LastDamage_.Rects = std::move(changed);
  return 0;
}

void TX11ScreenSource::DrawCursor(TCaptureContext& c) {
  Display* d = Display_.get();
  if (Damage_) {
    // The cursor was fetched by the grab.
    if (!Cursor_ && !CursorError_) return;  // not asked for at the grab
    if (!Cursor_) {
      // After a failed fetch the cursor is no longer drawn in any later frame.
      c.DrawCursor.store(false);
      if (DisplayLost(d)) return;  // the next grab ends the capture
      c.Log(llError, "Couldn not get cursor info: GetCursorInfo() error %li\n", static_cast<long>(CursorError_));
      return;
    }
    if (!RedrawCursor_) return;  // the kept frame shows it already
    if (Cursor_->width > 0 && Cursor_->height > 0) {
      const int x = Cursor_->x - Cursor_->xhot - OriginX_;
      const int y = Cursor_->y - Cursor_->yhot - OriginY_;
      BlendCursor(reinterpret_cast<uint8_t*>(Image()->data), Image()->bytes_per_line, Width_, Height_, PixelFormat_,
                  Cursor_->pixels, Cursor_->width, Cursor_->height, x, y);
    }
    // Without a kept frame the next grab copies whole anyway, so the drawn cursor need not be
    // tracked.
    CursorDrawn_ = Kept_ != nullptr;
    CursorRect_ = CursorRectOf(*Cursor_);
    CursorSerial_ = Cursor_->cursor_serial;
    return;
  }
  if (DisplayLost(d)) return;  // the next grab ends the capture
  ClearLastXError(d);
  // Without DAMAGE the cursor is fetched here at every frame and freed after drawing.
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
  // Each packet gets its own reference, so the kept frame stays valid while packets hold it, and
  // OwnKept copies it before any change.
  if (Kept_) return av_buffer_ref(Kept_);  // the kept frame, shared
  if (Current_ <= 0) return nullptr;
  AVBufferRef* buffer = Images_->Lend(Current_, RowBytes_ * Height_);
  // Cleared so that the same image is never lent twice; the next grab picks a free one.
  if (buffer) Current_ = 0;  // lent once
  return buffer;
}

AVBufferRef* TX11ScreenSource::TakeDamage() {
  // Without DAMAGE there is no change record; every frame is whole.
  return Damage_ ? NewDamageBuffer(LastDamage_) : nullptr;
}

void TX11ScreenSource::CopyBits(uint8_t* dst) const {
  const XImage* image = Image();
  const uint8_t* src = reinterpret_cast<const uint8_t*>(image->data);
  // Unpadded rows allow one copy; otherwise each row drops the image's padding.
  if (image->bytes_per_line == RowBytes_) {
    std::memcpy(dst, src, static_cast<size_t>(RowBytes_) * Height_);
    return;
  }
  for (int row = 0; row < Height_; ++row)
    std::memcpy(dst + static_cast<size_t>(row) * RowBytes_,
                src + static_cast<size_t>(row) * image->bytes_per_line, RowBytes_);
}

}  // namespace vexa
