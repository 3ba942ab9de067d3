#include "GDICapture/ScreenThread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

extern "C" {
#include <libavutil/time.h>
}

#include "GDICapture/ScreenSource.h"

namespace vexa {

const int kDropThresholds[4] = {62, 75, 87, 100};

int64_t CaptureClock() { return av_gettime(); }

TScreenThread::TScreenThread(TCaptureContext& c) : Context_(c) {
  Thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "vexa-screen");  // seen in top -H and debuggers
    Execute();
    Running_.store(false);
  });
}

TScreenThread::~TScreenThread() {
  Terminate();
  WaitFor();
}

void TScreenThread::WaitFor() { JoinCaptureThread(Thread_, Running_); }

void StartSchedule(TCaptureContext& c, int64_t start) {
  c.ScheduleCounter =
      std::llrint(static_cast<long double>(start) * c.FrameRate.num / c.FrameRate.den) + 1000000;
}

TDueCheck CheckDueTime(TCaptureContext& c, int64_t now) {
  TDueCheck r;
  const long double perFrame = static_cast<long double>(c.FrameRate.den) / c.FrameRate.num;
  // counter x period is the due time in microseconds.
  r.WaitUs = std::llrint(static_cast<long double>(c.ScheduleCounter) * perFrame - static_cast<long double>(now));
  if (r.WaitUs > 0) return r;
  const int64_t periodUs = std::llrint(static_cast<double>(c.FrameRate.den) / c.FrameRate.num * 1000000.0);
  r.Skipped = periodUs > 0 ? -r.WaitUs / periodUs : 0;
  c.ScheduleCounter += (r.Skipped + 1) * 1000000;
  return r;
}

int64_t TakenSlotDueTime(const TCaptureContext& c) {
  return std::llrint(static_cast<long double>(c.ScheduleCounter - 1000000) * c.FrameRate.den / c.FrameRate.num);
}

int64_t ClaimCaptureSlot(TCaptureContext& c, int64_t capturedAt) {
  const long double perFrame = static_cast<long double>(c.FrameRate.den) / c.FrameRate.num;
  const long double slotDue = static_cast<long double>(c.ScheduleCounter - 1000000) * perFrame;
  const long double periodUs = perFrame * 1000000;
  const int64_t late = std::llrint((static_cast<long double>(capturedAt) - slotDue) / periodUs);
  if (late <= 0) return 0;
  c.ScheduleCounter += late * 1000000;
  return late;
}

int64_t NextGrabLead(int64_t previousLead, int64_t grabUs, int64_t periodUs) {
  const int64_t sample = std::clamp<int64_t>(grabUs, 0, periodUs / 4);
  return previousLead + (sample - previousLead) / 8;
}

int64_t GrabTimeInSlot(const TCaptureContext& c, int64_t grabEnd) {
  if (c.StartTime.load() == 0) return grabEnd;
  return std::max(grabEnd, TakenSlotDueTime(c));
}

static void LogLostFrames(TCaptureContext& c, int64_t lost) {
  c.Log(llInfo, "We lost %d frames. It might be caused by paused or bad performance or frame rate is too high.\n",
        static_cast<int>(lost));
}

void TScreenThread::WaitForDueTime() {
  TCaptureContext& c = Context_;
  for (;;) {
    const TDueCheck due = CheckDueTime(c, CaptureClock() + c.GrabLeadUs);
    if (due.WaitUs > 0) {
      // At most 10 ms at a time, so that a terminate request is seen soon.
      // The thread sleeps to the due time itself: polling the clock in a
      // yield loop for the last millisecond costs a processor's worth of
      // time slices for every frame.
      std::this_thread::sleep_for(std::chrono::microseconds(due.WaitUs < 10000 ? due.WaitUs : 10000));
      if (Terminated_.load() || c.Stopped.load()) return;
      continue;
    }
    if (due.Skipped > 0) LogLostFrames(c, due.Skipped);
    return;
  }
}

bool TScreenThread::CaptureFrame(TCaptureContext& c) {
  const int64_t grabStart = CaptureClock();
  if (!c.Screen->Grab(c)) return false;

  int64_t timestamp = 0;
  const int64_t now = CaptureClock();
  // The picture's own time: the grab's, or for a source that keeps the
  // schedule itself, its slot's.
  int64_t grabbedAt = now;
  if (c.Screen->TimedByGrab()) {
    const int64_t periodUs = std::llrint(static_cast<double>(c.FrameRate.den) / c.FrameRate.num * 1000000.0);
    c.GrabLeadUs = NextGrabLead(c.GrabLeadUs, now - grabStart, periodUs);
    grabbedAt = GrabTimeInSlot(c, now);
  }
  const int64_t pictureTime = c.Screen->PictureTime(c, grabbedAt);
  if (c.StartTime.load() == 0) {
    StartSchedule(c, now);
    c.StartTime.store(pictureTime);
    c.Log(llDebug, "First frame grabbed\n");
  } else {
    // A picture from the moment a pause began is left out with the pause.
    if (c.CutAt(pictureTime)) return true;
    timestamp = c.RecordedTime(pictureTime);
    if (const int64_t lost = ClaimCaptureSlot(c, pictureTime)) LogLostFrames(c, lost);
  }

  if (c.DrawCursor.load()) c.Screen->DrawCursor(c);

  // Messages are logged after the queue mutex is released: a logger that
  // waits for the main thread must never wait while holding it.
  int fullness = -1;
  int failure = 0;
  {
    auto lock = c.Queue.Lock();
    ++c.DropCounter;
    const int64_t limit = c.FormatContext->max_picture_buffer;
    const int64_t percent = limit > 0 ? c.Queue.BufferedBytes(lock) * 100 / limit : 0;
    if (percent >= kDropThresholds[c.DropCounter % 4]) {
      fullness = static_cast<int>(percent);
    } else {
      // The packet borrows the frame image itself; a copy only when the
      // image cannot be lent.
      TPacketPtr packet(av_packet_alloc());
      const bool lent = packet && (packet->buf = c.Screen->LendFrame()) != nullptr;
      if (!packet) {
        failure = 1;
      } else if (!lent && !(packet->buf = c.TakeFrameBuffer())) {
        failure = 2;
      } else {
        packet->data = packet->buf->data;
        packet->size = c.FrameBytes;
        packet->stream_index = c.VideoStreamIndex;
        packet->pts = timestamp;
        if (!lent) c.Screen->CopyBits(packet->data);
        packet->opaque_ref = c.Screen->TakeDamage();
        c.Queue.Append(std::move(packet), lock);
      }
    }
  }
  if (failure) c.Fail(AVERROR(ENOMEM));
  if (fullness >= 0) c.Log(llError, "real-time buffer %d%% full! frame dropped!\n", fullness);
  if (failure == 1) c.Log(llError, "av_mallocz() error\n");
  if (failure == 2) c.Log(llError, "av_new_packet() error\n");
  return failure == 0;
}

void TScreenThread::Execute() {
  const TLogWithoutWaiting neverWait;  // the grabber keeps its pace
  TCaptureContext& c = Context_;
  while (!c.Started.load() && !Terminated_.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  bool wasPaused = false;
  while (!Terminated_.load() && !c.Stopped.load()) {
    if (c.Paused()) {
      wasPaused = true;
      if (!c.Screen->CheckAlive(c)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (wasPaused) {
      wasPaused = false;
      // Paused time that is cut out lost no frames: the schedule goes on
      // at its next slot, on the grid of the frames before the pause.
      if (c.PauseMode == pmCut && c.StartTime.load() != 0) CheckDueTime(c, CaptureClock());
    }
    if (c.StartTime.load() != 0) {
      WaitForDueTime();
      if (Terminated_.load() || c.Stopped.load()) break;
    } else if (!c.Screen->HasPicture()) {
      if (!c.Screen->CheckAlive(c)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (!CaptureFrame(c)) break;
  }
}

}  // namespace vexa
