// The frame images of a screen source: X images over shared-memory segments
// (MIT-SHM) or over heap memory, which video packets borrow without a copy.
//
// Image 0 is the source's working image and is never lent. Images 1 and up
// are made on demand, at most kMaxLent of them: an image lent to a packet
// comes back when the packet's (and every frame's) last reference to it is
// dropped, on whatever thread that happens. The set lives until the source
// and every borrowed image are gone, so a packet may outlive its source.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
}

namespace vexa {

class TFrameImages : public std::enable_shared_from_this<TFrameImages> {
 public:
  static constexpr int kMaxLent = 8;

  // Images of `width` x `height` in the visual's layout; every image's
  // memory has `padding` zeroed bytes after its last row.
  TFrameImages(Display* display, Visual* visual, int depth, int width, int height, int padding);
  ~TFrameImages();
  TFrameImages(const TFrameImages&) = delete;
  TFrameImages& operator=(const TFrameImages&) = delete;

  // Makes image 0. Shared memory is used when the server offers it and the
  // segment attaches; otherwise every image of the set lives on the heap.
  // Returns false when not even a heap image could be made.
  bool CreateWorkingImage();

  bool Shared() const { return Shared_; }
  XImage* Image(int index) const { return Images_[static_cast<size_t>(index)]->Image; }

  // Makes lendable images until `count` exist (at most kMaxLent) and has
  // the server write each once (from `root`): the server maps a segment's
  // pages at its first write, which takes tens of milliseconds for a whole
  // screen, too long for a frame of a running recording.
  void Prepare(int count, Window root);

  // An image that is not lent (making one while fewer than kMaxLent exist),
  // or 0, the working image, when every lendable image is out.
  int FreeImage();

  // Lends image `index` (not 0) as a buffer of `size` bytes; nullptr when no
  // buffer reference could be made (the image stays free).
  AVBufferRef* Lend(int index, int size);

  // Tells the server to let go of every segment, while the display is still
  // open; images still lent stay valid in this process.
  void DetachFromServer();

 private:
  struct TImage {
    XImage* Image = nullptr;
    XShmSegmentInfo Shm{};
    std::vector<uint8_t> Pixels;  // the image's memory without MIT-SHM
    bool Lent = false;
  };
  struct TLease {
    std::shared_ptr<TFrameImages> Owner;
    int Index;
  };

  std::unique_ptr<TImage> MakeImage(bool shared);
  void FreeImageMemory(TImage& image);
  static void Return(void* opaque, uint8_t* data);

  Display* Display_;
  Visual* Visual_;
  int Depth_, Width_, Height_, Padding_;
  bool Shared_ = false;
  bool Attached_ = false;  // the server still maps the segments
  std::mutex Lock_;        // the Lent flags and the list
  std::vector<std::unique_ptr<TImage>> Images_;
};

}  // namespace vexa
