/*
 * Builds the screen source's X images and lends them out as FFmpeg buffers. MakeImage backs each
 * image with either a System V shared-memory segment that the X server also attaches, or a zeroed
 * heap vector; both carry Padding_ spare bytes past the last row. CreateWorkingImage chooses once,
 * through Shared_, which kind every image of the set uses. Prepare and FreeImage then add lendable
 * images of that kind under Lock_. Lend wraps one in a buffer whose free callback, Return, clears
 * its Lent flag, and each lease holds a shared_ptr that keeps the set alive.
 */
#include "GDICapture/FrameImages.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "GDICapture/CaptureContext.h"
#include "GDICapture/XDisplay.h"

namespace vexa {

TFrameImages::TFrameImages(Display* display, Visual* visual, int depth, int width, int height, int padding)
    : Display_(display), Visual_(visual), Depth_(depth), Width_(width), Height_(height), Padding_(padding) {}

TFrameImages::~TFrameImages() {
  for (auto& image : Images_) FreeImageMemory(*image);
}

void TFrameImages::FreeImageMemory(TImage& image) {
  if (!image.Image) return;
  // Removes only this process's mapping; MakeImage already marked the segment for removal, so the
  // kernel deletes it once the server has detached as well.
  if (Shared_) shmdt(image.Shm.shmaddr);
  image.Image->data = nullptr;  // the pixels are not Xlib's to free
  XDestroyImage(image.Image);
  image.Image = nullptr;
  image.Pixels.clear();
  // Balances the fetch_add in MakeImage, so the process-wide count follows the images still alive.
  LiveCaptureImages().fetch_sub(1);
}

std::unique_ptr<TFrameImages::TImage> TFrameImages::MakeImage(bool shared) {
  auto image = std::make_unique<TImage>();
  Display* d = Display_;
  if (shared) {
    image->Shm.shmid = -1;
    XImage* x = XShmCreateImage(d, Visual_, static_cast<unsigned>(Depth_), ZPixmap, nullptr, &image->Shm,
                                static_cast<unsigned>(Width_), static_cast<unsigned>(Height_));
    if (!x) return nullptr;
    // Sized from Xlib's own row length, not from width times four. For example, 1920x1080 with
    // 7680 bytes a row and padding 64 needs 8,294,464 bytes.
    const size_t bytes = static_cast<size_t>(x->bytes_per_line) * Height_ + Padding_;
    image->Shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    // A failed shmget is folded into the (void*)-1 value that shmat returns on failure, so one
    // branch cleans up after either call.
    void* addr = image->Shm.shmid >= 0 ? shmat(image->Shm.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
    if (addr == reinterpret_cast<void*>(-1)) {
      if (image->Shm.shmid >= 0) shmctl(image->Shm.shmid, IPC_RMID, nullptr);
      XDestroyImage(x);
      return nullptr;
    }
    image->Shm.shmaddr = x->data = static_cast<char*>(addr);
    std::memset(addr, 0, bytes);  // the pages are made now, not at a frame's grab
    image->Shm.readOnly = False;
    // Any X error that the asynchronous attach raises is read back through the trap, so a server
    // that cannot map the segment makes only this image fail.
    TXErrorTrap trap(d);
    const Bool attached = XShmAttach(d, &image->Shm);
    const int error = trap.Error();
    shmctl(image->Shm.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    if (!attached || error) {
      shmdt(addr);
      x->data = nullptr;
      XDestroyImage(x);
      return nullptr;
    }
    image->Image = x;
  } else {
    XImage* x = XCreateImage(d, Visual_, static_cast<unsigned>(Depth_), ZPixmap, 0, nullptr,
                             static_cast<unsigned>(Width_), static_cast<unsigned>(Height_), BitsPerPixelOfDepth(d, Depth_) > 8 ? 32 : 8, 0);
    if (!x) return nullptr;
    try {
      image->Pixels.assign(static_cast<size_t>(x->bytes_per_line) * Height_ + Padding_, 0);
    } catch (const std::bad_alloc&) {
      XDestroyImage(x);
      return nullptr;
    }
    x->data = reinterpret_cast<char*>(image->Pixels.data());
    image->Image = x;
  }
  LiveCaptureImages().fetch_add(1);
  return image;
}

bool TFrameImages::CreateWorkingImage() {
  std::unique_ptr<TImage> image;
  // Shared memory is tried first. Shared_ then fixes the kind of every later image, because
  // Prepare and FreeImage call MakeImage(Shared_).
  if (XShmQueryExtension(Display_)) image = MakeImage(true);
  Shared_ = image != nullptr;
  Attached_ = Shared_;
  if (!image) image = MakeImage(false);
  if (!image) return false;
  // Pushed first, so it sits at index 0, which Lend and FreeImage never hand out. This must
  // therefore run before Prepare or FreeImage.
  std::lock_guard<std::mutex> guard(Lock_);
  Images_.push_back(std::move(image));
  return true;
}

void TFrameImages::Prepare(int count, Window root) {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(Lock_);
      // The count includes image 0. With count 3 the loop stops at four images: the working image
      // and three lendable ones.
      if (Images_.size() > static_cast<size_t>(std::min(count, kMaxLent))) break;
    }
    std::unique_ptr<TImage> image = MakeImage(Shared_);
    if (!image) break;  // made on demand later, or the working image serves
    std::lock_guard<std::mutex> guard(Lock_);
    Images_.push_back(std::move(image));
  }
  if (!Shared_) return;
  // A failed warm-up is harmless: the frame grabs report their own errors.
  TXErrorTrap trap(Display_);
  for (auto& image : Images_) XShmGetImage(Display_, root, image->Image, 0, 0, AllPlanes);
  // The result is read only to collect and clear errors from the warm-up grabs.
  trap.Error();
}

int TFrameImages::FreeImage() {
  {
    std::lock_guard<std::mutex> guard(Lock_);
    // Starts at 1 so the working image is never returned as free; the first lendable image that is
    // not lent wins.
    for (size_t i = 1; i < Images_.size(); ++i)
      if (!Images_[i]->Lent) return static_cast<int>(i);
    // Returns 0 once kMaxLent lendable images exist (nine images counting image 0), and in shared
    // mode after DetachFromServer.
    if (Images_.size() > kMaxLent || (Shared_ && !Attached_)) return 0;
  }
  // Made outside the lock: returns on other threads never wait for X.
  std::unique_ptr<TImage> image = MakeImage(Shared_);
  if (!image) return 0;
  std::lock_guard<std::mutex> guard(Lock_);
  Images_.push_back(std::move(image));
  // Read under the same lock as the push, so this is the new image's index even when another
  // thread appended between the two locks.
  return static_cast<int>(Images_.size() - 1);
}

AVBufferRef* TFrameImages::Lend(int index, int size) {
  if (index <= 0) return nullptr;
  TImage* image = nullptr;
  {
    std::lock_guard<std::mutex> guard(Lock_);
    image = Images_[static_cast<size_t>(index)].get();
    image->Lent = true;
  }
  // shared_from_this requires that the set is already owned by a shared_ptr.
  auto lease = std::make_unique<TLease>(TLease{shared_from_this(), index});
  AVBufferRef* buffer = av_buffer_create(reinterpret_cast<uint8_t*>(image->Image->data), static_cast<size_t>(size),
                                         &TFrameImages::Return, lease.get(), 0);
  if (!buffer) {
    std::lock_guard<std::mutex> guard(Lock_);
    image->Lent = false;
    return nullptr;
  }
  lease.release();  // owned by the buffer now; Return frees it
  return buffer;
}

void TFrameImages::Return(void* opaque, uint8_t* /*data*/) {
  // Declared before the guard, so the lock is released before the lease drops what may be the
  // set's last reference.
  std::unique_ptr<TLease> lease(static_cast<TLease*>(opaque));
  TFrameImages& owner = *lease->Owner;
  std::lock_guard<std::mutex> guard(owner.Lock_);
  owner.Images_[static_cast<size_t>(lease->Index)]->Lent = false;
}

void TFrameImages::DetachFromServer() {
  if (!Attached_) return;
  Attached_ = false;
  // A lost connection takes no more requests (they would wait forever).
  if (DisplayLost(Display_)) return;
  // Segment pointers are gathered under the lock but detached outside it, so Returns on other
  // threads never wait on X.
  std::vector<XShmSegmentInfo*> segments;
  {
    std::lock_guard<std::mutex> guard(Lock_);
    for (auto& image : Images_) segments.push_back(&image->Shm);
  }
  for (XShmSegmentInfo* shm : segments) XShmDetach(Display_, shm);
  // Waits until the server has handled every detach before the caller closes the display.
  XSync(Display_, False);
}

}  // namespace vexa
