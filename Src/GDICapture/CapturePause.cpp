#include "GDICapture/CapturePause.h"

#include <algorithm>
#include <climits>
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
    Intervals_.emplace_back(OpenSince_, std::max(now, OpenSince_));
  }
  Paused_.store(paused, std::memory_order_release);
}

bool TPauseState::PausedAt(int64_t t) const {
  std::lock_guard<std::mutex> guard(Lock_);
  if (Paused_.load() && t >= OpenSince_) return true;
  for (const auto& i : Intervals_)
    if (t >= i.first && t < i.second) return true;
  return false;
}

int64_t TPauseState::PausedBetween(int64_t from, int64_t to) const {
  std::lock_guard<std::mutex> guard(Lock_);
  int64_t total = 0;
  auto add = [&](int64_t begin, int64_t end) {
    const int64_t b = std::max(begin, from), e = std::min(end, to);
    if (e > b) total += e - b;
  };
  for (const auto& i : Intervals_) add(i.first, i.second);
  if (Paused_.load()) add(OpenSince_, INT64_MAX);
  return total;
}

int64_t TPauseState::PauseEnd(int64_t t) const {
  std::lock_guard<std::mutex> guard(Lock_);
  if (Paused_.load() && t >= OpenSince_) return INT64_MAX;
  for (const auto& i : Intervals_)
    if (t >= i.first && t < i.second) return i.second;
  return t;
}

int64_t TPauseState::NextPause(int64_t t) const {
  std::lock_guard<std::mutex> guard(Lock_);
  int64_t next = INT64_MAX;
  for (const auto& i : Intervals_)
    if (i.first > t) next = std::min(next, i.first);
  if (Paused_.load() && OpenSince_ > t) next = std::min(next, OpenSince_);
  return next;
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
  Handle_ = r.Next++;
  r.Switches.emplace(Handle_, State_);
}

TCapturePause::~TCapturePause() {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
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
