// A video stream of a PipeWire node (the monitor the screen-cast portal
// shares), read through libpipewire-0.3 on a PipeWire thread loop. Each
// picture that arrives updates the kept, cropped picture at once (what its
// damage names), so the stream's own buffers go straight back to the
// compositor; the grabber takes a picture for each slot of its schedule
// (TSlotPictures: the one before a picture that came after the slot's
// boundary is kept until the slot takes it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/pixfmt.h>
}

#include "FFUtils/PictureDamage.h"
#include "GDICapture/CaptureContext.h"
#include "GDICapture/SlotPictures.h"
#include "GDICapture/StreamPicture.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_registry;
struct spa_buffer;
struct spa_pod;

namespace vexa {

// The engine's pixel format of a 32-bit SPA video layout (spa_video_format);
// AV_PIX_FMT_NONE for any other layout.
AVPixelFormat PixelFormatOfSpaVideo(uint32_t spaFormat);
// The SPA layouts the stream accepts, in the order offered.
const std::vector<uint32_t>& AcceptedSpaVideoFormats();

struct TStreamRect {
  int X = 0, Y = 0, Width = 0, Height = 0;
};

// The cursor as metadata mode sends it: position of its hot spot in the
// stream's picture, the hot spot, and the image as premultiplied ARGB.
struct TStreamCursor {
  bool Visible = false;
  int X = 0, Y = 0, HotX = 0, HotY = 0;
  int Width = 0, Height = 0;
  std::vector<unsigned long> Argb;
};

// Converts a cursor bitmap of an SPA layout (straight alpha, `stride` bytes
// per row) into premultiplied ARGB pixels; false for a layout without
// alpha handling here.
bool CursorBitmapToArgb(uint32_t spaFormat, const uint8_t* pixels, int width, int height, int stride,
                        std::vector<unsigned long>& argb);

class TPipeWireStream {
 public:
  TPipeWireStream();
  // Disconnects and stops the thread loop. Pictures lent out stay valid.
  ~TPipeWireStream();
  TPipeWireStream(const TPipeWireStream&) = delete;
  TPipeWireStream& operator=(const TPipeWireStream&) = delete;

  // Connects to the PipeWire remote `fd` (a duplicate is kept) and to the
  // node. False with `error`.
  bool Connect(int fd, uint32_t node, std::string& error);

  // Waits until the stream's format is fixed: its size and pixel format.
  bool WaitForFormat(std::chrono::milliseconds timeout, int& width, int& height, AVPixelFormat& format,
                     std::string& error);
  // The rectangle of the stream's picture that becomes the frame; pictures
  // that came before are cropped now. Call once, after WaitForFormat. With
  // `compare`, a buffer updates only the parts that its damage names and
  // that differ, and one that changes nothing is no new picture; without,
  // every buffer is a new picture, copied whole.
  void SetCrop(const TStreamRect& crop, bool compare);
  // Waits until a cropped picture is there.
  bool WaitForFirstPicture(std::chrono::milliseconds timeout, std::string& error);

  // The newest cropped picture (a new reference; rows of crop width x 4
  // bytes, then zeroed padding); nullptr before the first.
  AVBufferRef* NewestPicture();

  // The grabber's slots, `periodUs` apart (capture clock, av_gettime).
  // Call before the first TakePicture.
  void SetSlotPeriod(int64_t periodUs);
  // Pictures that arrive by this time belong to the slot due at `due`.
  int64_t SlotBoundary(int64_t due);
  // Waits until the boundary of the slot due at `due` and, when no picture
  // came by it, a little longer for a late one (or until the stream ends).
  void WaitForSlot(int64_t due);
  // The picture for a slot with `boundary` (TSlotPictures::Take): a new
  // reference as NewestPicture gives; `changes`: what changed since the
  // picture taken before.
  AVBufferRef* TakePicture(int64_t boundary, TPictureDamage* changes);
  // After the slot due at `due` took its picture.
  void SlotDone(int64_t due);

  // The serial of the newest picture; 0 before the first.
  uint64_t PictureSerial();
  // Waits up to `timeout` for a picture whose serial is above `serial`;
  // false when none came (or the stream ended).
  bool WaitForPictureAfter(uint64_t serial, std::chrono::microseconds timeout);
  // The cursor of the newest metadata.
  TStreamCursor Cursor();

  // The stream has ended (the node went away, the connection to PipeWire
  // was lost, the format changed): why, in words; empty while it runs.
  std::string Failure();

  // Called on the PipeWire thread.
  void OnStateChanged(int state, const char* error);
  void OnParamChanged(uint32_t id, const spa_pod* param);
  void OnProcess();
  void OnCoreError(uint32_t id, int res, const char* message);
  void OnGlobalRemoved(uint32_t id);

 private:
  void Fail(const std::string& why);
  void TakeCursor(spa_buffer* buffer);

  pw_thread_loop* Loop_ = nullptr;
  pw_context* Context_ = nullptr;
  pw_core* Core_ = nullptr;
  pw_stream* Stream_ = nullptr;
  pw_registry* Registry_ = nullptr;  // tells when the shared node goes away
  uint32_t Node_ = 0;
  struct TListeners;
  std::unique_ptr<TListeners> Listeners_;

  std::mutex Lock_;
  std::condition_variable Changed_;
  bool HaveFormat_ = false;
  int Width_ = 0, Height_ = 0;
  AVPixelFormat Format_ = AV_PIX_FMT_NONE;
  bool Streaming_ = false;
  bool CropSet_ = false;
  TStreamRect Crop_;
  std::vector<uint8_t> Pending_;  // the whole picture that came before the crop was set
  int PendingStride_ = 0;
  TStreamPicture Picture_;  // the newest picture, cropped
  uint64_t Serial_ = 0;
  TSlotPictures Slots_{1};
  AVBufferRef* Kept_ = nullptr;  // the picture before the newest, kept for its slot
  TPictureDamage KeptChanges_;   // what changed up to it since the picture taken before
  TStreamCursor Cursor_;
  std::string Failure_;
};

}  // namespace vexa
