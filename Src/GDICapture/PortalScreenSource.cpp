/*
 * Opens a screen-cast portal session, connects a PipeWire stream to the first node it shares, and
 * turns the requested desktop region into a crop of that stream's picture. Open must run first: it
 * asks for permission, passes on any restore token, waits for the stream's format, sets the slot
 * period and crop, and fills in the capture context's frame size and format. Each Grab then takes
 * one cropped picture per slot. The first Grab finds the slots' phase from picture arrivals, and
 * later ones wait for their slot's boundary. Before each grab, EndIfGone checks whether the portal
 * session or the stream has ended.
 */
#include "GDICapture/PortalScreenSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "GDICapture/CaptureContext.h"
#include "GDICapture/ScreenCastPermission.h"
#include "GDICapture/ScreenThread.h"
#include "GDICapture/SlotPictures.h"

namespace vexa {

namespace {

// The user may be asked which monitor to share.
constexpr std::chrono::milliseconds kAnswerTimeout{180000};
// Bounds the wait for the stream's format after Connect.
constexpr std::chrono::milliseconds kStreamTimeout{10000};
// Desktops that send a first picture at once do so within this.
constexpr std::chrono::milliseconds kFirstPictureWait{1500};
// New pictures watched before the first frame, to find their phase, for at
// most three periods or this long (a screen changing more slowly than the
// slots come needs no phase; one changing faster has shown it by then).
constexpr int kPhasePictures = 2;
// Used as the upper limit of a minimum: at 30 fps, three periods are 99999 µs, which is under
// this, so the watch lasts about 100 ms.
constexpr int64_t kPhaseWatchUs = 150000;

// Microseconds per frame, truncated: a frame rate of 30000/1001 gives 33366.
int64_t PeriodUs(const TCaptureContext& c) {
  return static_cast<int64_t>(1000000.0 * c.FrameRate.den / c.FrameRate.num);
}

std::string SizeAt(int w, int h, int x, int y) {
  return std::to_string(w) + "x" + std::to_string(h) + " at " + std::to_string(x) + "," + std::to_string(y);
}

}  // namespace

// With fewer than two arrivals or no positive period, r is returned as built, with Known not set
// here.
TSlotPhase SlotPhaseOf(const std::vector<int64_t>& arrivals, int64_t periodUs) {
  TSlotPhase r;
  if (arrivals.size() < 2 || periodUs <= 0) return r;
  // The slots go half a period from the arrivals' mean phase, as far as can
  // be from pictures early and late.
  const double mean = MeanPhaseOf(arrivals.begin(), arrivals.end(), arrivals.front(), periodUs).Phase;
  // due is an offset from the first arrival: with a mean phase of 5000 and a period of 33333,
  // slots fall at first arrival + 21666 + k·33333.
  const int64_t due = std::llround(mean) + periodUs / 2;
  r.Known = true;
  r.Due = arrivals.front() + due;
  // How long before its slot a slot's picture came, on average.
  int64_t sum = 0;
  // The double modulo keeps each lead in [0, period) when the arrival is past due. With due 21666,
  // offsets 0 and 38333 give 21666 and 16666, so Lead is 19166.
  for (int64_t a : arrivals) sum += (((due - (a - arrivals.front())) % periodUs) + periodUs) % periodUs;
  r.Lead = sum / static_cast<int64_t>(arrivals.size());
  return r;
}

bool CropOfRegion(const TMonitorRegion& r, int pictureWidth, int pictureHeight, TStreamRect& crop,
                  std::string& error) {
  // Without a size from the portal, the monitor is taken to be the picture's size; a width or
  // height of 0 reaches to the monitor's far edge.
  const int monitorWidth = r.MonitorWidth > 0 ? r.MonitorWidth : pictureWidth;
  const int monitorHeight = r.MonitorHeight > 0 ? r.MonitorHeight : pictureHeight;
  const int x = r.OffsetX - r.MonitorX, y = r.OffsetY - r.MonitorY;
  const int width = r.Width > 0 ? r.Width : monitorWidth - x;
  const int height = r.Height > 0 ? r.Height : monitorHeight - y;
  // Checked in desktop units, before any scaling.
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > monitorWidth || y + height > monitorHeight) {
    error = "The region " + SizeAt(width, height, r.OffsetX, r.OffsetY) + " does not fit the shared monitor, " +
            SizeAt(monitorWidth, monitorHeight, r.MonitorX, r.MonitorY);
    return false;
  }
  // A scaled monitor's picture has more pixels than its size on the desktop.
  const double sx = static_cast<double>(pictureWidth) / monitorWidth;
  const double sy = static_cast<double>(pictureHeight) / monitorHeight;
  crop.X = static_cast<int>(std::lround(x * sx));
  crop.Y = static_cast<int>(std::lround(y * sy));
  crop.Width = std::min(static_cast<int>(std::lround(width * sx)), pictureWidth - crop.X);
  crop.Height = std::min(static_cast<int>(std::lround(height * sy)), pictureHeight - crop.Y);
  // Catches a crop that rounding has made empty even though the region fit.
  if (crop.Width <= 0 || crop.Height <= 0) {
    error = "The region " + SizeAt(width, height, r.OffsetX, r.OffsetY) + " does not fit the shared monitor, " +
            SizeAt(monitorWidth, monitorHeight, r.MonitorX, r.MonitorY);
    return false;
  }
  return true;
}

TPortalScreenSource::TPortalScreenSource() = default;

TPortalScreenSource::~TPortalScreenSource() {
  av_buffer_unref(&Current_);
  // The stream goes before the session that shares it.
  Stream_.reset();
  Portal_.reset();
}

// Returns 0, or a negative AVERROR after SetOpenFailure. Window capture is refused before any
// portal request.
int TPortalScreenSource::Open(TCaptureContext& c) {
  if (c.SourceWindow != 0) {
    c.SetOpenFailure(true, "Window " + std::to_string(c.SourceWindow) +
                               " cannot be recorded on Wayland: the desktop shares whole monitors only (record "
                               "video=0 with a region of the screen instead)");
    return AVERROR(EINVAL);
  }
  Portal_ = std::make_unique<TScreenCastPortal>();
  // Can be called away from the grabbing thread; EndLock_ guards PortalEnded_ for EndIfGone.
  Portal_->SetOnEnded([this](const std::string& why) {
    std::lock_guard<std::mutex> guard(EndLock_);
    PortalEnded_ = why;
  });
  TScreenCastRequest request;
  request.Cursor = c.DrawCursor.load();
  request.RestoreToken = c.RestoreToken;
  std::string error;
  if (!Portal_->Start(request, kAnswerTimeout, Grant_, error)) {
    c.SetOpenFailure(true, error);
    return AVERROR(EIO);
  }
  if (Grant_.TokenRejected)
    c.Log(llInfo, "The desktop did not accept the stored screen-sharing permission and asked again.\n");
  // A token that cannot be delivered is only logged; opening goes on.
  if (!Grant_.RestoreToken.empty() && c.RestoreTokenReceiver != 0 &&
      !DeliverRestoreToken(c.RestoreTokenReceiver, Grant_.RestoreToken))
    c.Log(llWarning, "No receiver %lld for the screen-sharing permission; it is not kept.\n",
          static_cast<long long>(c.RestoreTokenReceiver));

  // Only the first stream of the grant is recorded.
  const TScreenCastStream& shared = Grant_.Streams.front();
  Stream_ = std::make_unique<TPipeWireStream>();
  int pictureWidth = 0, pictureHeight = 0;
  if (!Stream_->Connect(Portal_->PipeWireFd(), shared.Node, error) ||
      !Stream_->WaitForFormat(kStreamTimeout, pictureWidth, pictureHeight, PixelFormat_, error)) {
    c.SetOpenFailure(true, error);
    return AVERROR(EIO);
  }
  TMonitorRegion region;
  region.OffsetX = c.OffsetX;
  region.OffsetY = c.OffsetY;
  region.Width = c.RequestedWidth;
  region.Height = c.RequestedHeight;
  if (shared.HasPosition) {
    region.MonitorX = shared.X;
    region.MonitorY = shared.Y;
  }
  if (shared.HasSize) {
    region.MonitorWidth = shared.Width;
    region.MonitorHeight = shared.Height;
  }
  if (!CropOfRegion(region, pictureWidth, pictureHeight, Crop_, error)) {
    c.SetOpenFailure(true, error);
    return AVERROR(EINVAL);
  }
  // Both are set only after WaitForFormat, as SetCrop requires; the crop was just computed from
  // the format's size.
  Stream_->SetSlotPeriod(PeriodUs(c));
  Stream_->SetCrop(Crop_, c.GrabChanges);
  DescribeChanges_ = c.GrabChanges;
  // A timeout alone is not a failure: some desktops send nothing until the screen changes. Only a
  // stream Failure ends the open.
  if (!Stream_->WaitForFirstPicture(kFirstPictureWait, error)) {
    const std::string failure = Stream_->Failure();
    if (!failure.empty()) {
      c.SetOpenFailure(true, failure);
      return AVERROR(EIO);
    }
    c.Log(llInfo, "The desktop sends the screen's picture when it changes: the recording starts with the first "
                  "change.\n");
  }

  // Four bytes per pixel in rows of crop width, matching the stream's cropped pictures.
  RowBytes_ = Crop_.Width * 4;
  FrameBytes_ = RowBytes_ * Crop_.Height;
  c.Width = Crop_.Width;
  c.Height = Crop_.Height;
  c.BitsPerPixel = 32;
  c.PixelFormat = PixelFormat_;
  c.FrameBytes = FrameBytes_;
  // An embedded cursor is in the picture already; metadata is drawn here.
  if (Grant_.CursorMode != cmMetadata) {
    // Warns only if a cursor was wanted and the desktop gave neither mode. Clearing DrawCursor
    // stops any drawing later on.
    if (c.DrawCursor.load() && Grant_.CursorMode != cmEmbedded)
      c.Log(llWarning, "The desktop cannot show the cursor in a screen cast: it is not recorded.\n");
    c.DrawCursor.store(false);
  }
  c.Log(llDebug, "Sharing PipeWire node %u, picture %dx%d, crop %dx%d at %d,%d, cursor mode %u\n", shared.Node,
        pictureWidth, pictureHeight, Crop_.Width, Crop_.Height, Crop_.X, Crop_.Y, Grant_.CursorMode);
  return 0;
}

// The portal's end reason wins over the stream's failure. The context is failed only while not
// already stopped, but true is returned either way.
bool TPortalScreenSource::EndIfGone(TCaptureContext& c) {
  std::string why;
  {
    std::lock_guard<std::mutex> guard(EndLock_);
    why = PortalEnded_;
  }
  if (why.empty()) why = Stream_->Failure();
  if (why.empty()) return false;
  if (!c.Stopped.load()) {
    c.Log(llError, "%s; the recording ends here.\n", why.c_str());
    c.Fail(AVERROR(EIO), why);
  }
  return true;
}

bool TPortalScreenSource::CheckAlive(TCaptureContext& c) { return !EndIfGone(c); }

bool TPortalScreenSource::HasPicture() { return Stream_->PictureSerial() != 0; }

bool TPortalScreenSource::Grab(TCaptureContext& c) {
  if (EndIfGone(c)) return false;
  // A StartTime of 0 marks the first frame, before the schedule exists.
  const bool first = c.StartTime.load() == 0;
  const int64_t due = first ? 0 : TakenSlotDueTime(c);
  if (first)
    WaitForFirstPhase(c);
  else
    Stream_->WaitForSlot(due);
  av_buffer_unref(&Current_);
  TPictureDamage changes;
  // The first frame takes the newest picture; it starts the schedule.
  Current_ = Stream_->TakePicture(first ? INT64_MAX : Stream_->SlotBoundary(due), &changes);
  // The first slot is done as of now on the capture clock, which anchors the schedule.
  Stream_->SlotDone(first ? CaptureClock() : due);
  LastDamage_ = std::move(changes);
  // Counts every grab, including one that finds no picture.
  LastDamage_.Serial = ++HandedSerial_;
  if (!Current_) {
    c.Fail(AVERROR(EIO), "The shared monitor's picture is missing");
    c.Log(llError, "The shared monitor's picture is missing.\n");
    return false;
  }
  return true;
}

void TPortalScreenSource::WaitForFirstPhase(TCaptureContext& c) {
  const int64_t periodUs = PeriodUs(c);
  // This half-period lead stays in use when no phase is found.
  Lead_ = periodUs / 2;
  std::vector<int64_t> arrivals;
  uint64_t serial = Stream_->PictureSerial();
  const int64_t until = CaptureClock() + std::min((kPhasePictures + 1) * periodUs, kPhaseWatchUs);
  while (static_cast<int>(arrivals.size()) < kPhasePictures && !c.Stopped.load()) {
    const int64_t left = until - CaptureClock();
    // Stops on the deadline, or when no new picture comes in the time left.
    if (left <= 0 || !Stream_->WaitForPictureAfter(serial, std::chrono::microseconds(left))) break;
    arrivals.push_back(CaptureClock());
    serial = Stream_->PictureSerial();
  }
  const TSlotPhase phase = SlotPhaseOf(arrivals, periodUs);
  if (!phase.Known) return;
  Lead_ = phase.Lead;
  const int64_t now = CaptureClock();
  // How far now lies past the last slot time. Example: period 33333, Due 1000, now 50000 gives
  // into 15667, a sleep of 17666, waking at 1000 + 2·33333.
  const int64_t into = ((now - phase.Due) % periodUs + periodUs) % periodUs;
  std::this_thread::sleep_for(std::chrono::microseconds(into == 0 ? 0 : periodUs - into));
}

int64_t TPortalScreenSource::PictureTime(const TCaptureContext& c, int64_t grabbedAt) {
  // A frame's time is its slot's due time minus the average lead, near when its picture arrived.
  if (c.StartTime.load() != 0) return TakenSlotDueTime(c) - Lead_;
  return grabbedAt - Lead_;
}

void TPortalScreenSource::DrawCursor(TCaptureContext& c) {
  if (Grant_.CursorMode != cmMetadata || !Current_) return;
  const TStreamCursor cursor = Stream_->Cursor();
  if (!cursor.Visible || cursor.Argb.empty()) return;
  // The picture may be repeated in later frames: draw on a copy of its own.
  if (av_buffer_make_writable(&Current_) < 0) {
    c.DrawCursor.store(false);
    if (!c.Stopped.load()) c.Log(llError, "Could not draw the cursor: out of memory\n");
    return;
  }
  // The blended cursor changes pixels that the stream's damage does not name.
  LastDamage_.Whole = true;
  // The image is placed by its hot spot and shifted into crop coordinates.
  BlendCursor(Current_->data, RowBytes_, Crop_.Width, Crop_.Height, PixelFormat_, cursor.Argb.data(), cursor.Width,
              cursor.Height, cursor.X - cursor.HotX - Crop_.X, cursor.Y - cursor.HotY - Crop_.Y);
}

AVBufferRef* TPortalScreenSource::LendFrame() {
  // Ownership passes to the caller. Current_ becomes null, so CopyBits and DrawCursor then do
  // nothing.
  AVBufferRef* frame = Current_;
  Current_ = nullptr;
  return frame;
}

AVBufferRef* TPortalScreenSource::TakeDamage() {
  // A damage buffer exists only when changes are grabbed.
  return DescribeChanges_ ? NewDamageBuffer(LastDamage_) : nullptr;
}

void TPortalScreenSource::CopyBits(uint8_t* dst) const {
  // Copies exactly FrameBytes_, the crop's rows with no padding.
  if (Current_) std::memcpy(dst, Current_->data, static_cast<size_t>(FrameBytes_));
}

}  // namespace vexa
