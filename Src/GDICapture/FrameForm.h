// The region frame: a 2-pixel ring drawn just outside the captured rectangle
// as an override-redirect X window on its own connection (shaped with SHAPE,
// with an empty input shape so clicks pass through), kept on top. Its flash
// thread keeps it around the captured window every 10 ms, raises it when
// other windows were mapped or restacked and, once reading has started,
// switches it between blue and yellow every half second. A region's ring
// never moves: its thread sleeps until the server has news or the next
// flash is due. While the front end hides the frames (HideCaptureFrames),
// the ring is unmapped.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "GDICapture/CaptureContext.h"
#include "GDICapture/XDisplay.h"

namespace vexa {

class TFrameForm;

class TFlashThread {
 public:
  static constexpr std::chrono::milliseconds kFollowPeriod{10};
  static constexpr std::chrono::milliseconds kFlashPeriod{500};

  explicit TFlashThread(TFrameForm& form);
  ~TFlashThread();  // terminate and wait
  TFlashThread(const TFlashThread&) = delete;
  TFlashThread& operator=(const TFlashThread&) = delete;

 private:
  TFrameForm& Form_;
  int Wake_;  // eventfd that ends the thread's wait at destruction; -1 when none
  std::atomic<bool> Terminated_{false};
  std::atomic<bool> Running_{true};
  std::thread Thread_;
};

class TFrameForm {
 public:
  static constexpr int kBorderWidth = 2;

  // Creates and shows the ring for the capture of `c` (its window, flags,
  // offset and captured size); starts the flash thread. Throws nothing;
  // Valid() tells whether the window exists.
  explicit TFrameForm(TCaptureContext& c);
  // Stops the flash thread, destroys the window and closes its connection.
  ~TFrameForm();
  TFrameForm(const TFrameForm&) = delete;
  TFrameForm& operator=(const TFrameForm&) = delete;

  bool Valid() const { return Window_ != 0; }
  // The connection of the ring is lost (the display server has gone).
  bool Lost() const { return DisplayLost(Display_.get()); }
  Window XWindow() const { return Window_; }
  // Whether the ring surrounds a window (which may move) rather than a fixed
  // region of the screen.
  bool FollowsAWindow() const { return C_.SourceWindow != 0; }

  // Keeps the ring around the region (moves it when the region moved) and
  // on top (raises it when another top-level window was mapped or
  // restacked since the last pass).
  void Follow();
  // Once the capture has started: the next colour of the shared flash index;
  // raises the ring in any case.
  void Flash();
  // Waits until `until`, or less: until the server sends an event or `wake`
  // (a descriptor, -1 for none) becomes readable.
  void WaitForEvents(std::chrono::steady_clock::time_point until, int wake);

 private:
  // Unmaps the ring while the front end hides the frames and maps it again
  // afterwards; true while it is hidden.
  bool KeepHidden();
  // Screen coordinates of the ring's top-left corner.
  bool RegionOrigin(int& x, int& y);
  void SetColour(unsigned long pixel);
  // Reads the pending events of the ring's connection: whether a top-level
  // window other than the ring was mapped, moved or restacked.
  bool OthersRestacked();

  TCaptureContext& C_;
  TDisplayPtr Display_;
  Window Window_ = 0;
  int Left_ = 0, Top_ = 0;
  bool Hidden_ = false;
  unsigned long Colours_[2] = {0, 0};  // yellow, blue
  std::atomic<bool> Busy_{false};
  std::unique_ptr<TFlashThread> FlashThread_;
};

}  // namespace vexa
