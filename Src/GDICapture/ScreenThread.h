// The producer of the video packets of a capture input: once the reader has
// started, it grabs the capture rectangle at the frame rate, draws the cursor
// into it and queues it as one raw-video packet.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "GDICapture/CaptureContext.h"

namespace vexa {

class TScreenThread {
 public:
  // Starts the thread at once; it idles until c.Started.
  explicit TScreenThread(TCaptureContext& c);
  // Terminates and waits.
  ~TScreenThread();
  TScreenThread(const TScreenThread&) = delete;
  TScreenThread& operator=(const TScreenThread&) = delete;

  void Terminate() { Terminated_.store(true); }
  void WaitFor();
  bool Running() const { return Running_.load(); }

  // One pass after the wait: grab, stamp, cursor, queue. Returns false when
  // the thread must end (a fatal failure, recorded in the context).
  static bool CaptureFrame(TCaptureContext& c);

 private:
  void Execute();
  // Waits for the next due time and skips lost frames.
  void WaitForDueTime();

  TCaptureContext& Context_;
  std::atomic<bool> Terminated_{false};
  std::atomic<bool> Running_{true};
  std::thread Thread_;
};

// The grabber's schedule: c.ScheduleCounter x den / num is the due time of
// the next frame in microseconds of the capture clock, one frame adding
// exactly 1000000.
//
// The first frame, taken at `start`, sets the counter to the frame after it,
// due one period later. (Due at once, that frame would be a second picture
// of the first one's moment, and an output at a constant rate, which gives
// every frame the next place, would then show the whole picture one frame
// late against the sound.)
void StartSchedule(TCaptureContext& c, int64_t start);

struct TDueCheck {
  int64_t WaitUs = 0;   // > 0: the next frame is not due for this long
  int64_t Skipped = 0;  // due or late: frames whose time had gone (lost)
};

// At `now`: when the next frame is due or late, skips the frames whose time
// has gone and steps the counter past the frame about to be taken.
TDueCheck CheckDueTime(TCaptureContext& c, int64_t now);

// After a frame taken at `capturedAt` for the slot CheckDueTime stepped past:
// a frame whose grab finished late (a display that stood still) holds the
// picture of its capture time, so it claims the slot nearest to that time.
// The slots before it are lost and the counter moves past the claimed one;
// otherwise a second frame would be taken at once for an already passed slot,
// and an output at a constant rate would show everything after it one frame
// late. Returns the number of lost slots (0 for a frame taken in its slot).
int64_t ClaimCaptureSlot(TCaptureContext& c, int64_t capturedAt);

// The due time (microseconds of the capture clock) of the slot that the
// frame being taken is for: the one CheckDueTime stepped past last.
int64_t TakenSlotDueTime(const TCaptureContext& c);

// How long before its due time the next grab begins, after a grab that took
// `grabUs`, for a source whose pictures are timed by the end of their grab:
// an average over about eight grabs, from 0 to a quarter of the period. The
// grab then ends about on its slot's due time rather than a grab's length
// after it, so a grab held up by less than half a period still stands for
// its own slot.
int64_t NextGrabLead(int64_t previousLead, int64_t grabUs, int64_t periodUs);

// The time a grab that ended at `grabEnd` stands for: a grab begun ahead of
// its slot (the lead) ended at the slot's due time at the earliest, so the
// picture never counts as taken before its slot (nor inside the rounding of a
// pause that ended just before the slot). The first frame: `grabEnd`.
int64_t GrabTimeInSlot(const TCaptureContext& c, int64_t grabEnd);

// Drop thresholds in percent of max_picture_buffer, used in turn.
extern const int kDropThresholds[4];

// The microsecond clock of the capture (av_gettime).
int64_t CaptureClock();

}  // namespace vexa
