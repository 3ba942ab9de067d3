/*
 * Keeps every pause switch in a process-wide registry that maps handles to shared states, so the
 * capture can find a switch by the number in its option line. The owner pauses and resumes on the
 * av_gettime clock through TPauseState::Set, and the capture reads the closed and open pauses back
 * as cut intervals.
 */
#include "GDICapture/CapturePause.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>

extern "C" {
#include <libavutil/time.h>
}

namespace vexa {

void TPauseState::Set(bool paused, int64_t now) {
  std::lock_guard<std::mutex> guard(Lock_);
  if (paused == Paused_.load()) return;
  if (paused) {
    OpenSince_ = now;
  } else {
    // Clamping keeps a resume stamped before its pause from giving a negative length.
    Intervals_.emplace_back(OpenSince_, std::max(now, OpenSince_));
  }
  Paused_.store(paused, std::memory_order_release);
}

std::vector<std::pair<int64_t, int64_t>> TPauseState::Cuts(long double quantum) const {
  std::lock_guard<std::mutex> guard(Lock_);
  std::vector<std::pair<int64_t, int64_t>> cuts;
  cuts.reserve(Intervals_.size() + 1);
  int64_t previousEnd = INT64_MIN;
  for (const auto& i : Intervals_) {
    int64_t length = i.second - i.first;
    // For example, a quantum of 40000 and a pause of 50000 give ceil(1.25) = 2 quanta, so the cut
    // is 80000 long.
    if (quantum > 0) length = std::llround(std::ceil(static_cast<long double>(length) / quantum) * quantum);
    // A pause that begins within the lengthening of the one before follows it.
    const int64_t begin = std::max(i.first, previousEnd);
    cuts.emplace_back(begin, begin + length);
    previousEnd = begin + length;
  }
  // The open pause also starts no earlier than the end of the last lengthened cut.
  if (Paused_.load()) cuts.emplace_back(std::max(OpenSince_, previousEnd), INT64_MAX);
  return cuts;
}

namespace {

struct TRegistry {
  std::mutex Lock;
  std::map<int64_t, std::shared_ptr<TPauseState>> Switches;
  int64_t Next = 1;
};

TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

}  // namespace

TCapturePause::TCapturePause() : State_(std::make_shared<TPauseState>()) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  // Handles start at 1, so none is ever 0.
  Handle_ = r.Next++;
  r.Switches.emplace(Handle_, State_);
}

TCapturePause::~TCapturePause() {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  // A capture that already looked the handle up keeps its shared state alive.
  r.Switches.erase(Handle_);
}

void TCapturePause::Pause() { State_->Set(true, av_gettime()); }
void TCapturePause::Resume() { State_->Set(false, av_gettime()); }

void TCapturePause::Reset() {
  // A capture still holding the old state keeps it; the handle names the
  // new one from now on.
  auto fresh = std::make_shared<TPauseState>();
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  State_ = fresh;
  r.Switches[Handle_] = State_;
}

std::shared_ptr<const TPauseState> FindCapturePause(int64_t handle) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  const auto it = r.Switches.find(handle);
  return it == r.Switches.end() ? nullptr : it->second;
}

}  // namespace vexa
