/*
 * Receives a screen cast from a PipeWire node over a connection fd handed in by the caller and
 * keeps its newest picture for the recorder. Connect starts a pw_thread_loop, and all callbacks
 * run on that thread. The stream offers every accepted 32-bit RGB layout, first as linear DMA-BUF
 * and then as shared memory. OnParamChanged records the agreed size and requests buffers and
 * header, cursor and damage metadata. OnProcess copies the newest buffer into Picture_ once
 * SetCrop has run, or into Pending_ before that. State shared with the caller's threads sits under
 * Lock_; Changed_ wakes the waiting methods, and the first failure message ends every wait. Slots_
 * and Kept_ let TakePicture give a timed slot the picture that arrived in it, even after a newer
 * one replaced it.
 */
#include "GDICapture/PipeWireStream.h"

#include <fcntl.h>
#include <linux/dma-buf.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

extern "C" {
#include <libavutil/time.h>
}

namespace vexa {

namespace {

// DRM's linear layout (drm_fourcc.h's DRM_FORMAT_MOD_LINEAR).
constexpr uint64_t kLinearModifier = 0;

struct TSpaLayout {
  uint32_t Spa;
  AVPixelFormat Av;
};

// Every layout here is four bytes a pixel. The first, BGRx, also becomes the default in the
// offered format choice.
const TSpaLayout kLayouts[] = {
    {SPA_VIDEO_FORMAT_BGRx, AV_PIX_FMT_BGR0}, {SPA_VIDEO_FORMAT_BGRA, AV_PIX_FMT_BGRA},
    {SPA_VIDEO_FORMAT_RGBx, AV_PIX_FMT_RGB0}, {SPA_VIDEO_FORMAT_RGBA, AV_PIX_FMT_RGBA},
    {SPA_VIDEO_FORMAT_xRGB, AV_PIX_FMT_0RGB}, {SPA_VIDEO_FORMAT_xBGR, AV_PIX_FMT_0BGR},
    {SPA_VIDEO_FORMAT_ARGB, AV_PIX_FMT_ARGB}, {SPA_VIDEO_FORMAT_ABGR, AV_PIX_FMT_ABGR},
};

// Room for the cursor struct, the bitmap header and a w x h image at 4 bytes a pixel; for 64x64
// that is the two structs plus 16,384 bytes.
constexpr size_t CursorMetaSize(int w, int h) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + static_cast<size_t>(w) * h * 4;
}

// Damage regions a buffer may carry.
constexpr int kDamageRegions = 16;

// The rectangles of a buffer's damage metadata. False when the buffer does
// not say what changed: no damage metadata, none listed, or every place
// taken (a compositor merges the regions beyond its last place into one,
// which some get wrong).
bool DamageOfBuffer(spa_buffer* buffer, std::vector<TDamageRect>& rects) {
  spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage);
  if (!meta) return false;
  // A zero-sized region ends the list. For example, two rectangles followed by an empty one give
  // true with both, while an empty first region gives false.
  for (auto* r = static_cast<spa_meta_region*>(spa_meta_first(meta)); spa_meta_check(r, meta); ++r) {
    if (r->region.size.width == 0 || r->region.size.height == 0) return !rects.empty();
    rects.push_back(TDamageRect{r->region.position.x, r->region.position.y, static_cast<int>(r->region.size.width),
                                static_cast<int>(r->region.size.height)});
  }
  return false;
}

void InitPipeWire() {
  // pw_init runs once per process, however many streams are made.
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// A mapping of a DMA-BUF that the stream did not map, with the reads
// bracketed by the buffer's sync calls.
class TDmaBufMap {
 public:
  // Maps from the fd's start through offset + size; Data_ then points at the offset within that
  // mapping.
  TDmaBufMap(int fd, size_t size, size_t offset) : Fd_(fd), Size_(size + offset) {
    void* p = mmap(nullptr, Size_, PROT_READ, MAP_SHARED, fd, 0);
    // On failure Base_ and Data_ stay null, so Data() is null and the destructor does nothing.
    if (p == MAP_FAILED) return;
    Base_ = static_cast<uint8_t*>(p);
    Data_ = Base_ + offset;
    // Brackets the CPU reads with a START sync here and a matching END sync in the destructor.
    Sync(DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ);
  }
  ~TDmaBufMap() {
    if (!Base_) return;
    Sync(DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ);
    munmap(Base_, Size_);
  }
  TDmaBufMap(const TDmaBufMap&) = delete;
  TDmaBufMap& operator=(const TDmaBufMap&) = delete;
  const uint8_t* Data() const { return Data_; }

 private:
  void Sync(uint64_t flags) {
    dma_buf_sync sync{};
    sync.flags = flags;
    // Retried only when a signal interrupts it; any other error is ignored.
    while (ioctl(Fd_, DMA_BUF_IOCTL_SYNC, &sync) < 0 && errno == EINTR) {
    }
  }
  int Fd_;
  size_t Size_;
  uint8_t* Base_ = nullptr;
  const uint8_t* Data_ = nullptr;
};

// An EnumFormat of every accepted layout, any size, any rate; with the
// linear DMA-BUF modifier or for shared memory.
const spa_pod* BuildEnumFormat(spa_pod_builder* b, bool linearDmaBuf) {
  spa_pod_frame object;
  spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_prop(b, SPA_FORMAT_mediaType, 0);
  spa_pod_builder_id(b, SPA_MEDIA_TYPE_video);
  spa_pod_builder_prop(b, SPA_FORMAT_mediaSubtype, 0);
  spa_pod_builder_id(b, SPA_MEDIA_SUBTYPE_raw);

  spa_pod_frame choice;
  spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Enum, 0);
  // An Enum choice lists its default first and then the alternatives, so the first format appears
  // twice.
  spa_pod_builder_id(b, AcceptedSpaVideoFormats().front());  // the default
  for (uint32_t f : AcceptedSpaVideoFormats()) spa_pod_builder_id(b, f);
  spa_pod_builder_pop(b, &choice);

  if (linearDmaBuf) {
    // Marked mandatory, so this object only matches a producer that agrees on the linear modifier;
    // otherwise the shared-memory object applies.
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
    spa_pod_builder_long(b, static_cast<int64_t>(kLinearModifier));
  }

  // Only the preferred value; any size from 1x1 to 16384x16384 is accepted.
  const spa_rectangle size{1920, 1080}, minSize{1, 1}, maxSize{16384, 16384};
  spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_size, 0);
  spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_rectangle(b, size.width, size.height);
  spa_pod_builder_rectangle(b, minSize.width, minSize.height);
  spa_pod_builder_rectangle(b, maxSize.width, maxSize.height);
  spa_pod_builder_pop(b, &choice);

  // Screen casts are of variable rate (0/1): a picture when the screen changed.
  spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_framerate, 0);
  spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
  // Default 0/1, minimum 0/1 and maximum 1000/1.
  spa_pod_builder_fraction(b, 0, 1);
  spa_pod_builder_fraction(b, 0, 1);
  spa_pod_builder_fraction(b, 1000, 1);
  spa_pod_builder_pop(b, &choice);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

}  // namespace

AVPixelFormat PixelFormatOfSpaVideo(uint32_t spaFormat) {
  for (const TSpaLayout& l : kLayouts)
    if (l.Spa == spaFormat) return l.Av;
  return AV_PIX_FMT_NONE;
}

const std::vector<uint32_t>& AcceptedSpaVideoFormats() {
  static const std::vector<uint32_t> formats = [] {
    std::vector<uint32_t> v;
    for (const TSpaLayout& l : kLayouts) v.push_back(l.Spa);
    return v;
  }();
  return formats;
}

bool CursorBitmapToArgb(uint32_t spaFormat, const uint8_t* pixels, int width, int height, int stride,
                        std::vector<unsigned long>& argb) {
  // Byte offsets of each channel in a pixel. Only the four layouts with alpha are accepted; a
  // stays -1 for the rest, which are refused.
  int r = 0, g = 0, b = 0, a = -1;
  switch (spaFormat) {
    case SPA_VIDEO_FORMAT_BGRA: b = 0, g = 1, r = 2, a = 3; break;
    case SPA_VIDEO_FORMAT_RGBA: r = 0, g = 1, b = 2, a = 3; break;
    case SPA_VIDEO_FORMAT_ARGB: a = 0, r = 1, g = 2, b = 3; break;
    case SPA_VIDEO_FORMAT_ABGR: a = 0, b = 1, g = 2, r = 3; break;
    default: return false;
  }
  // Rejects empty bitmaps and strides shorter than a row; width 32 needs a stride of at least 128.
  if (width <= 0 || height <= 0 || stride < width * 4) return false;
  argb.assign(static_cast<size_t>(width) * height, 0);
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = row + x * 4;
      const unsigned alpha = p[a];
      // Premultiplies each colour channel by alpha with rounding: 200 at alpha 128 gives
      // (25600+127)/255 = 100.
      auto pre = [alpha](unsigned v) { return (v * alpha + 127) / 255; };
      argb[static_cast<size_t>(y) * width + x] = (static_cast<unsigned long>(alpha) << 24) |
                                                 (static_cast<unsigned long>(pre(p[r])) << 16) |
                                                 (static_cast<unsigned long>(pre(p[g])) << 8) | pre(p[b]);
    }
  }
  return true;
}

// The event tables and hooks are registered by address, so they live here for as long as the
// stream object does.
struct TPipeWireStream::TListeners {
  pw_core_events CoreEvents{};
  pw_stream_events StreamEvents{};
  pw_registry_events RegistryEvents{};
  spa_hook Core{};
  spa_hook Stream{};
  spa_hook Registry{};
};

namespace {

// These trampolines turn PipeWire's C callbacks, which receive this object as data, into member
// calls on the loop thread.
void StreamStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  static_cast<TPipeWireStream*>(data)->OnStateChanged(state, error);
}
void StreamParamChanged(void* data, uint32_t id, const spa_pod* param) {
  static_cast<TPipeWireStream*>(data)->OnParamChanged(id, param);
}
void StreamProcess(void* data) { static_cast<TPipeWireStream*>(data)->OnProcess(); }
void CoreError(void* data, uint32_t id, int, int res, const char* message) {
  static_cast<TPipeWireStream*>(data)->OnCoreError(id, res, message);
}
void GlobalRemoved(void* data, uint32_t id) { static_cast<TPipeWireStream*>(data)->OnGlobalRemoved(id); }

}  // namespace

TPipeWireStream::TPipeWireStream() : Listeners_(std::make_unique<TListeners>()) {
  InitPipeWire();
  Listeners_->CoreEvents.version = PW_VERSION_CORE_EVENTS;
  Listeners_->CoreEvents.error = CoreError;
  Listeners_->StreamEvents.version = PW_VERSION_STREAM_EVENTS;
  Listeners_->StreamEvents.state_changed = StreamStateChanged;
  Listeners_->StreamEvents.param_changed = StreamParamChanged;
  Listeners_->StreamEvents.process = StreamProcess;
  Listeners_->RegistryEvents.version = PW_VERSION_REGISTRY_EVENTS;
  Listeners_->RegistryEvents.global_remove = GlobalRemoved;
}

TPipeWireStream::~TPipeWireStream() {
  if (Loop_) {
    // Teardown runs under the loop lock, so no callback runs meanwhile. Failure_ is set first, so
    // any Fail raised by the teardown is dropped.
    pw_thread_loop_lock(Loop_);
    {
      std::lock_guard<std::mutex> guard(Lock_);
      if (Failure_.empty()) Failure_ = "closed";  // what the teardown reports is not a failure
    }
    if (Stream_) pw_stream_destroy(Stream_);
    if (Registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(Registry_));
    if (Core_) pw_core_disconnect(Core_);
    pw_thread_loop_unlock(Loop_);
    // Stopping the loop joins its thread before the context and the loop are destroyed.
    pw_thread_loop_stop(Loop_);
  }
  if (Context_) pw_context_destroy(Context_);
  if (Loop_) pw_thread_loop_destroy(Loop_);
  av_buffer_unref(&Kept_);
}

bool TPipeWireStream::Connect(int fd, uint32_t node, std::string& error) {
  Loop_ = pw_thread_loop_new("vexa-pipewire", nullptr);
  if (!Loop_) {
    error = "Could not start a PipeWire thread loop";
    return false;
  }
  Context_ = pw_context_new(pw_thread_loop_get_loop(Loop_), nullptr, 0);
  if (!Context_) {
    error = "Could not make a PipeWire context";
    return false;
  }
  // The thread runs from here on, so each PipeWire call below is made under pw_thread_loop_lock.
  if (pw_thread_loop_start(Loop_) < 0) {
    error = "Could not start the PipeWire thread";
    return false;
  }
  // A duplicate at fd 3 or above with close-on-exec: the caller keeps its own fd, and PipeWire
  // takes over this one.
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) {
    error = std::string("Could not take over the PipeWire connection: ") + std::strerror(errno);
    return false;
  }
  pw_thread_loop_lock(Loop_);
  Core_ = pw_context_connect_fd(Context_, own, nullptr, 0);  // owns `own` from here
  if (!Core_) {
    // errno is saved before unlocking, which could change it.
    const int e = errno;
    pw_thread_loop_unlock(Loop_);
    error = std::string("Could not connect to PipeWire through the portal: ") + std::strerror(e);
    return false;
  }
  pw_core_add_listener(Core_, &Listeners_->Core, &Listeners_->CoreEvents, this);
  Node_ = node;
  // The registry serves only to learn when Node_'s global is removed; without it that notice is
  // lost.
  Registry_ = pw_core_get_registry(Core_, PW_VERSION_REGISTRY, 0);
  if (Registry_) pw_registry_add_listener(Registry_, &Listeners_->Registry, &Listeners_->RegistryEvents, this);
  Stream_ = pw_stream_new(Core_, "Vexa Screen Recorder",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                            PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!Stream_) {
    const int e = errno;
    pw_thread_loop_unlock(Loop_);
    error = std::string("Could not make a PipeWire stream: ") + std::strerror(e);
    return false;
  }
  pw_stream_add_listener(Stream_, &Listeners_->Stream, &Listeners_->StreamEvents, this);

  // Both EnumFormat objects are built into one stack buffer; the DMA-BUF one is listed first.
  uint8_t buffer[4096];
  spa_pod_builder b;
  spa_pod_builder_init(&b, buffer, sizeof buffer);
  const spa_pod* params[2];
  params[0] = BuildEnumFormat(&b, true);
  params[1] = BuildEnumFormat(&b, false);
  const int res = pw_stream_connect(
      Stream_, PW_DIRECTION_INPUT, node,
      // Linked to the shared node only: never moved to another one when it goes.
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                   PW_STREAM_FLAG_DONT_RECONNECT),
      params, 2);
  pw_thread_loop_unlock(Loop_);
  if (res < 0) {
    error = std::string("Could not connect to the shared monitor's PipeWire stream: ") + std::strerror(-res);
    return false;
  }
  return true;
}

bool TPipeWireStream::WaitForFormat(std::chrono::milliseconds timeout, int& width, int& height,
                                    AVPixelFormat& format, std::string& error) {
  std::unique_lock<std::mutex> lock(Lock_);
  // A failure is reported even when a format also arrived.
  Changed_.wait_for(lock, timeout, [this] { return HaveFormat_ || !Failure_.empty(); });
  if (!Failure_.empty()) {
    error = Failure_;
    return false;
  }
  if (!HaveFormat_) {
    error = "The shared monitor's PipeWire stream agreed on no picture format within " +
            std::to_string(timeout.count() / 1000) + " s";
    return false;
  }
  width = Width_;
  height = Height_;
  format = Format_;
  return true;
}

void TPipeWireStream::SetCrop(const TStreamRect& crop, bool compare) {
  std::lock_guard<std::mutex> guard(Lock_);
  Crop_ = crop;
  CropSet_ = true;
  // The picture is rebuilt for the crop and then fed the frame that arrived before any crop was
  // set, so the first picture does not wait for the next buffer.
  Picture_.Reset(crop.X, crop.Y, crop.Width, crop.Height, compare);
  if (!Pending_.empty() && Picture_.Update(Pending_.data(), PendingStride_, nullptr) == TStreamPicture::TUpdate::Changed)
    Slots_.Arrive(++Serial_, av_gettime());
  // Swapping with an empty vector frees Pending_'s memory. With CropSet_ now true, OnProcess
  // writes to Picture_ directly.
  std::vector<uint8_t>().swap(Pending_);
  Changed_.notify_all();
}

bool TPipeWireStream::WaitForFirstPicture(std::chrono::milliseconds timeout, std::string& error) {
  std::unique_lock<std::mutex> lock(Lock_);
  Changed_.wait_for(lock, timeout, [this] { return !Picture_.Empty() || !Failure_.empty(); });
  if (!Failure_.empty()) {
    error = Failure_;
    return false;
  }
  if (Picture_.Empty()) {
    error = "The shared monitor sent no picture within " + std::to_string(timeout.count() / 1000) + " s";
    return false;
  }
  return true;
}

AVBufferRef* TPipeWireStream::NewestPicture() {
  std::lock_guard<std::mutex> guard(Lock_);
  return Picture_.Ref();
}

void TPipeWireStream::SetSlotPeriod(int64_t periodUs) {
  std::lock_guard<std::mutex> guard(Lock_);
  // A new period restarts the slot bookkeeping, and a picture kept for an old slot is dropped.
  Slots_ = TSlotPictures(periodUs);
  av_buffer_unref(&Kept_);
}

int64_t TPipeWireStream::SlotBoundary(int64_t due) {
  std::lock_guard<std::mutex> guard(Lock_);
  return Slots_.BoundaryOf(due);
}

void TPipeWireStream::WaitForSlot(int64_t due) {
  std::unique_lock<std::mutex> lock(Lock_);
  const int64_t boundary = Slots_.BoundaryOf(due);
  const auto ended = [this] { return !Failure_.empty(); };
  // First sleeps until the slot's boundary, waking early only on failure. It returns if a picture
  // already waits for that boundary, and otherwise waits up to the late deadline for any untaken
  // one.
  if (const int64_t early = boundary - av_gettime(); early > 0)
    if (Changed_.wait_for(lock, std::chrono::microseconds(early), ended)) return;
  if (Slots_.HasUntakenBy(boundary)) return;
  if (const int64_t wait = Slots_.LateDeadlineOf(due) - av_gettime(); wait > 0)
    Changed_.wait_for(lock, std::chrono::microseconds(wait), [&] { return Slots_.HasUntaken() || ended(); });
}

AVBufferRef* TPipeWireStream::TakePicture(int64_t boundary, TPictureDamage* changes) {
  std::lock_guard<std::mutex> guard(Lock_);
  uint64_t taken = 0;
  AVBufferRef* picture = nullptr;
  // When the slot's own picture was kept, it is handed over with the changes collected up to it.
  // Otherwise the current picture is used and any kept one is dropped.
  if (Slots_.Take(boundary, taken) == TSlotPictures::TPick::Kept && Kept_) {
    // What changed after it stays collected for the newest: it is then
    // described against an older picture, which covers the change.
    picture = Kept_;
    Kept_ = nullptr;
    *changes = std::move(KeptChanges_);
  } else {
    av_buffer_unref(&Kept_);
    picture = Picture_.Ref();
    *changes = Picture_.TakeChanges();
  }
  return picture;
}

void TPipeWireStream::SlotDone(int64_t due) {
  std::lock_guard<std::mutex> guard(Lock_);
  Slots_.SlotDone(due);
}

uint64_t TPipeWireStream::PictureSerial() {
  std::lock_guard<std::mutex> guard(Lock_);
  return Serial_;
}

bool TPipeWireStream::WaitForPictureAfter(uint64_t serial, std::chrono::microseconds timeout) {
  std::unique_lock<std::mutex> lock(Lock_);
  // True only when a newer picture arrived and no failure occurred; a failure ends the wait early
  // and gives false.
  return Changed_.wait_for(lock, timeout, [&] { return Serial_ > serial || !Failure_.empty(); }) &&
         Failure_.empty();
}

TStreamCursor TPipeWireStream::Cursor() {
  std::lock_guard<std::mutex> guard(Lock_);
  return Cursor_;
}

std::string TPipeWireStream::Failure() {
  std::lock_guard<std::mutex> guard(Lock_);
  return Failure_;
}

void TPipeWireStream::Fail(const std::string& why) {
  std::lock_guard<std::mutex> guard(Lock_);
  // Only the first failure is kept; later messages are dropped.
  if (Failure_.empty()) Failure_ = why;
  Changed_.notify_all();
}

void TPipeWireStream::OnStateChanged(int state, const char* error) {
  if (state == PW_STREAM_STATE_ERROR) {
    Fail(std::string("The shared monitor's PipeWire stream failed: ") + (error ? error : "unknown error"));
  } else if (state == PW_STREAM_STATE_STREAMING) {
    std::lock_guard<std::mutex> guard(Lock_);
    Streaming_ = true;
  } else if (state == PW_STREAM_STATE_UNCONNECTED) {
    Fail("The shared monitor's PipeWire stream was closed (the portal's screen-cast backend or the compositor "
         "has gone away)");
  }
}

void TPipeWireStream::OnCoreError(uint32_t id, int res, const char* message) {
  // Errors on other objects are ignored. -EPIPE means the socket to the server closed.
  if (id != PW_ID_CORE) return;
  if (res == -EPIPE)
    Fail("The connection to PipeWire was lost (the PipeWire server has gone away)");
  else
    Fail(std::string("PipeWire reported an error on the screen-cast stream: ") + (message ? message : "unknown") +
         " (" + std::strerror(-res) + ")");
}

void TPipeWireStream::OnGlobalRemoved(uint32_t id) {
  if (id == Node_)
    Fail("The shared monitor's PipeWire stream was removed (the portal's screen-cast back end or the compositor "
         "has gone away, or the monitor was unplugged)");
}

void TPipeWireStream::OnParamChanged(uint32_t id, const spa_pod* param) {
  // Only a Format parameter for raw video is handled; a null param carries no format.
  if (id != SPA_PARAM_Format || !param) return;
  uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
    return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) {
    Fail("The shared monitor's PipeWire stream has a picture format that cannot be read");
    return;
  }
  const AVPixelFormat format = PixelFormatOfSpaVideo(info.format);
  const int width = static_cast<int>(info.size.width), height = static_cast<int>(info.size.height);
  if (format == AV_PIX_FMT_NONE || width <= 0 || height <= 0) {
    Fail("The shared monitor's PipeWire stream offers no 32-bit RGB picture format");
    return;
  }
  // The modifier flag shows that the DMA-BUF object was chosen, and the buffer types requested
  // below follow it.
  const bool dmaBuf = (info.flags & SPA_VIDEO_FLAG_MODIFIER) != 0;
  {
    std::lock_guard<std::mutex> guard(Lock_);
    // A size change after the first format is treated as a failure rather than renegotiated.
    if (HaveFormat_ && (width != Width_ || height != Height_)) {
      if (Failure_.empty())
        Failure_ = "The shared monitor's picture changed its size from " + std::to_string(Width_) + "x" +
                   std::to_string(Height_) + " to " + std::to_string(width) + "x" + std::to_string(height) +
                   " (its mode was changed)";
      Changed_.notify_all();
      return;
    }
    HaveFormat_ = true;
    Width_ = width;
    Height_ = height;
    Format_ = format;
    Changed_.notify_all();
  }

  uint8_t buffer[1024];
  spa_pod_builder b;
  spa_pod_builder_init(&b, buffer, sizeof buffer);
  const spa_pod* params[4];
  // DMA-BUF alone for the modifier format; otherwise memfd or plain memory.
  const int dataTypes = dmaBuf ? (1 << SPA_DATA_DmaBuf) : ((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(dataTypes)));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
      SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(CursorMetaSize(64, 64), CursorMetaSize(1, 1), CursorMetaSize(256, 256))));
  params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
      SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * kDamageRegions, sizeof(spa_meta_region),
                               sizeof(spa_meta_region) * kDamageRegions)));
  pw_stream_update_params(Stream_, params, 4);
}

void TPipeWireStream::TakeCursor(spa_buffer* buffer) {
  auto* cursor = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
  if (!cursor) return;
  std::lock_guard<std::mutex> guard(Lock_);
  if (!spa_meta_cursor_is_valid(cursor)) {
    Cursor_.Visible = false;
    return;
  }
  Cursor_.Visible = true;
  Cursor_.X = cursor->position.x;
  Cursor_.Y = cursor->position.y;
  Cursor_.HotX = cursor->hotspot.x;
  Cursor_.HotY = cursor->hotspot.y;
  // An offset smaller than the cursor struct (such as 0) means this buffer carries no new bitmap,
  // so the image already in Cursor_ stays.
  if (cursor->bitmap_offset < sizeof(spa_meta_cursor)) return;  // the image is unchanged
  const auto* bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, const spa_meta_bitmap);
  if (bitmap->format == SPA_VIDEO_FORMAT_UNKNOWN) return;
  const auto* pixels = SPA_PTROFF(bitmap, bitmap->offset, const uint8_t);
  std::vector<unsigned long> argb;
  if (CursorBitmapToArgb(bitmap->format, pixels, static_cast<int>(bitmap->size.width),
                         static_cast<int>(bitmap->size.height), bitmap->stride, argb)) {
    Cursor_.Width = static_cast<int>(bitmap->size.width);
    Cursor_.Height = static_cast<int>(bitmap->size.height);
    Cursor_.Argb = std::move(argb);
  }
}

void TPipeWireStream::OnProcess() {
  // Only the newest of the buffers that are waiting is read.
  pw_buffer* newest = nullptr;
  // Drains every queued buffer and requeues all but the last unread; with three waiting, the first
  // two go straight back.
  while (pw_buffer* next = pw_stream_dequeue_buffer(Stream_)) {
    if (newest) pw_stream_queue_buffer(Stream_, newest);
    newest = next;
  }
  if (!newest) return;
  spa_buffer* buffer = newest->buffer;
  TakeCursor(buffer);

  const auto* header = static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
  const bool corrupted = header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED);
  std::vector<TDamageRect> damage;
  const bool damageKnown = DamageOfBuffer(buffer, damage);
  spa_data* d = buffer->n_datas > 0 ? &buffer->datas[0] : nullptr;
  // A buffer with no data plane, an empty chunk or a corrupted flag is skipped. Its cursor has
  // already been taken, and the buffer is still requeued below.
  if (!corrupted && d && d->chunk && d->chunk->size > 0 && !(d->chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
    std::unique_ptr<TDmaBufMap> map;
    const uint8_t* base = static_cast<const uint8_t*>(d->data);
    // MAP_BUFFERS maps ordinary memory; a DMA-BUF left unmapped is mapped here only until this
    // block ends.
    if (!base && d->type == SPA_DATA_DmaBuf) {
      map = std::make_unique<TDmaBufMap>(static_cast<int>(d->fd), d->maxsize, d->mapoffset);
      base = map->Data();
    }
    std::lock_guard<std::mutex> guard(Lock_);
    const int rowBytes = Width_ * 4;
    const int stride = d->chunk->stride > 0 ? d->chunk->stride : rowBytes;
    // Bytes the copy reads: offset + stride*(Height-1) + one row. For 1920x1080 with stride 7680
    // and offset 0 that is 7680*1079 + 7680 = 8,294,400.
    const uint64_t need = static_cast<uint64_t>(d->chunk->offset) + static_cast<uint64_t>(stride) * (Height_ - 1) + rowBytes;
    // A frame that fails any of these checks is dropped without an error.
    if (base && HaveFormat_ && stride >= rowBytes && need <= d->maxsize) {
      const uint8_t* data = base + d->chunk->offset;
      if (CropSet_) {
        // The newest picture, when its slot must still take it, is kept
        // before this one overwrites it.
        const int64_t now = av_gettime();
        AVBufferRef* before = nullptr;
        TPictureDamage beforeChanges;
        // The reference and its changes are taken before Update can replace the picture that a
        // pending slot still needs.
        if (Slots_.MustKeepNewest(now)) {
          before = Picture_.Ref();
          beforeChanges = Picture_.PeekChanges();
        }
        const TStreamPicture::TUpdate update = Picture_.Update(data, stride, damageKnown ? &damage : nullptr);
        // Kept only when the new picture differs; if it is the same, the current picture still
        // serves that slot.
        if (update == TStreamPicture::TUpdate::Changed && before) {
          av_buffer_unref(&Kept_);
          Kept_ = before;
          KeptChanges_ = std::move(beforeChanges);
        } else {
          av_buffer_unref(&before);
        }
        switch (update) {
          case TStreamPicture::TUpdate::Changed:
            // Serial_ counts changed pictures for PictureSerial and WaitForPictureAfter.
            ++Serial_;
            Slots_.Arrive(Serial_, now);
            Changed_.notify_all();
            break;
          case TStreamPicture::TUpdate::Same:
            break;
          case TStreamPicture::TUpdate::OutOfMemory:
            if (Failure_.empty()) Failure_ = "Out of memory for the shared monitor's picture";
            Changed_.notify_all();
            break;
        }
      } else {
        // Before SetCrop, the whole raw frame is held so SetCrop can build the first picture from
        // it; each newer frame overwrites it.
        Pending_.resize(static_cast<size_t>(stride) * Height_);
        std::memcpy(Pending_.data(), data, static_cast<size_t>(stride) * (Height_ - 1) + rowBytes);
        PendingStride_ = stride;
      }
    }
  }
  // Requeued in every case, including skipped frames. Any DMA-BUF mapping was already undone when
  // its block ended.
  pw_stream_queue_buffer(Stream_, newest);
}

}  // namespace vexa
