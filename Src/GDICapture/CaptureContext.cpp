/*
 * Implements the state shared by a capture input's threads. Producer threads hand packets to the
 * reader through a mutex-guarded queue, which has a manual-reset event that the reader waits on.
 * The first fatal failure is recorded with its code and text, and the same call stops the capture.
 * Pause cuts are turned into recording time, and frame payloads come from a pooled allocator.
 * Helpers join capture threads from the main thread and keep counts of live X resources. Producers
 * call Append while holding Lock(), or call Fail; the reader calls TakeOldest and WaitEvent.
 */
#include "GDICapture/CaptureContext.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "Base/MainThread.h"
#include "GDICapture/CapturePause.h"
#include "GDICapture/FrameForm.h"
#include "GDICapture/LayerShellRing.h"
#include "GDICapture/ScreenSource.h"
#include "GDICapture/ScreenThread.h"
#include "GDICapture/WaveInput.h"

namespace vexa {

void TPacketQueue::Append(TPacketPtr packet, const TLock&) {
  // The byte count is kept in step with the deque: it is added here, subtracted in TakeOldest and
  // zeroed in Clear.
  BufferedBytes_ += packet->size;
  Packets_.push_back(std::move(packet));
  Signalled_ = true;
  Event_.notify_all();
}

TPacketPtr TPacketQueue::TakeOldest(const TLock&) {
  TPacketPtr packet;
  if (!Packets_.empty()) {
    packet = std::move(Packets_.front());
    Packets_.pop_front();
    BufferedBytes_ -= packet->size;
  }
  // The event is reset even when the queue was empty, so a Signal that brought no packet wakes the
  // reader only once.
  Signalled_ = false;
  return packet;
}

bool TPacketQueue::WaitEvent(TLock& held, std::chrono::microseconds timeout) {
  // wait_for with a predicate returns the predicate's value at exit, so an event set just as the
  // timeout runs out still counts as set.
  return Event_.wait_for(held, timeout, [this] { return Signalled_; });
}

bool TPacketQueue::WaitForPacket(TLock& held, std::chrono::microseconds timeout) {
  return Event_.wait_for(held, timeout, [this] { return Signalled_ || !Packets_.empty(); });
}

void TPacketQueue::Signal() {
  TLock guard(Mutex_);
  Signalled_ = true;
  Event_.notify_all();
}

void TPacketQueue::Clear() {
  // The packets are swapped out under the lock and freed only when `packets` leaves scope after
  // the lock is released, so freeing them does not hold up producers.
  std::deque<TPacketPtr> packets;
  {
    TLock guard(Mutex_);
    packets.swap(Packets_);
    BufferedBytes_ = 0;
    Signalled_ = false;
  }
}

std::size_t TPacketQueue::Count() {
  TLock guard(Mutex_);
  return Packets_.size();
}

TCaptureContext::TCaptureContext() = default;
TCaptureContext::~TCaptureContext() = default;

void TCaptureContext::Log(TLogLevel level, const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  // The first vsnprintf, with no buffer, only measures the text; the copy is needed because a
  // va_list can be walked only once. A negative result (a format error) leaves the text empty.
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  // The size of size()+1 leaves room for the terminator that vsnprintf writes; std::string keeps
  // that slot past its size.
  if (n > 0) std::vsnprintf(&text[0], text.size() + 1, fmt, args);
  va_end(args);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  vexa::Log(FormatContext, level, text);
}

bool TCaptureContext::Paused() const { return Pause && Pause->Paused(); }

std::vector<std::pair<int64_t, int64_t>> TCaptureContext::Cuts() const {
  if (!Pause || PauseMode != pmCut) return {};
  // This is the frame period in microseconds: at 30000/1001 fps it is 1001*1000000/30000, about
  // 33366.7. It is zero when there is no video.
  const long double period =
      VideoEnabled && FrameRate.num > 0 ? static_cast<long double>(FrameRate.den) * 1000000 / FrameRate.num : 0;
  return Pause->Cuts(period);
}

bool TCaptureContext::CutAt(int64_t t) const {
  // Cuts are half-open, so the start instant of a cut is left out and its end instant is kept.
  for (const auto& cut : Cuts())
    if (t >= cut.first && t < cut.second) return true;
  return false;
}

int64_t TCaptureContext::RecordedTime(int64_t t) const {
  const int64_t start = StartTime.load();
  int64_t recorded = t - start;
  for (const auto& cut : Cuts()) {
    // Each cut is clipped to [start, t] before it is subtracted. For example, with start 0, t 10 s
    // and a cut [4 s, 6 s], the result is 8 s; a cut that began before the start counts only from
    // the start.
    const int64_t b = std::max(cut.first, start), e = std::min(cut.second, t);
    if (e > b) recorded -= e - b;
  }
  return recorded;
}

void TCaptureContext::Fail(int errorCode, const std::string& why) {
  {
    std::lock_guard<std::mutex> guard(FailureLock_);
    int none = 0;
    // ErrorCode moves only from 0 to the first error, so later failures keep neither their code
    // nor their text. The lock keeps the text paired with that code for FailureText.
    if (ErrorCode.compare_exchange_strong(none, errorCode)) FailureText_ = why;
  }
  // The capture is stopped and the reader woken on every call, including a later failure.
  Stopped.store(true);
  Queue.Signal();
}

std::string TCaptureContext::FailureText() const {
  std::lock_guard<std::mutex> guard(FailureLock_);
  return FailureText_;
}

void TCaptureContext::SetOpenFailure(bool screen, const std::string& why) {
  Log(llError, "%s.\n", why.c_str());
  // Every reason is logged, but only the first one is kept.
  if (!OpenFailureText_.empty()) return;
  OpenFailedOnScreen_ = screen;
  OpenFailureText_ = why;
}

AVBufferRef* TCaptureContext::TakeFrameBuffer() {
  if (!FramePool) {
    // A size that is zero or less, or one that would overflow int once the padding is added, gives
    // null.
    if (FrameBytes <= 0 || FrameBytes > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return nullptr;
    // The pool is made on first use, and its buffer size is fixed then, so FrameBytes must be
    // final before the first call. av_buffer_allocz provides the zeroed padding.
    FramePool.reset(av_buffer_pool_init(static_cast<size_t>(FrameBytes) + AV_INPUT_BUFFER_PADDING_SIZE,
                                        av_buffer_allocz));
    if (!FramePool) return nullptr;
  }
  return av_buffer_pool_get(FramePool.get());
}

void JoinCaptureThread(std::thread& thread, const std::atomic<bool>& running) {
  if (!thread.joinable()) return;
  // On the main thread, the queued main-thread calls are served until the thread clears `running`,
  // so the join below cannot wait on a thread that is itself waiting for the main thread.
  if (IsMainThread()) {
    while (running.load()) CheckSynchronize(10);
  }
  thread.join();
}

std::atomic<int>& LiveCaptureImages() {
  // A function-local static is initialised once, on the first call, and C++ makes that
  // initialisation thread-safe.
  static std::atomic<int> count{0};
  return count;
}

std::atomic<int>& LiveCaptureWindows() {
  static std::atomic<int> count{0};
  return count;
}

}  // namespace vexa
