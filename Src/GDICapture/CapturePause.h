// The pause switch of a recording. The front end owns a TCapturePause and
// names it in the capture's option line by its handle (option
// "pause_pointer"); the capture looks the handle up when it opens, so a
// number in an option line can only ever name a switch this process
// registered. The switch keeps the paused intervals on the capture clock
// (av_gettime), so that the capture can leave the paused time out of both
// the picture and the sound at exactly the same instants.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vexa {

// The shared state of one switch: written by its owner, read by the capture.
class TPauseState {
 public:
  // Pauses or resumes at capture-clock time `now`; a repeated call does
  // nothing.
  void Set(bool paused, int64_t now);
  bool Paused() const { return Paused_.load(std::memory_order_acquire); }
  // The stretches of capture-clock time to leave out, [begin, end), in
  // order: each pause, lengthened to a whole number of `quantum` (a frame
  // period, so that the picture keeps its grid; 0: exactly the pause). A
  // pause still open runs to INT64_MAX.
  std::vector<std::pair<int64_t, int64_t>> Cuts(long double quantum) const;

 private:
  mutable std::mutex Lock_;
  std::atomic<bool> Paused_{false};
  int64_t OpenSince_ = 0;
  std::vector<std::pair<int64_t, int64_t>> Intervals_;  // closed pauses [begin, end)
};

class TCapturePause {
 public:
  // Registers a new switch (not paused) under a new handle until
  // destruction.
  TCapturePause();
  ~TCapturePause();
  TCapturePause(const TCapturePause&) = delete;
  TCapturePause& operator=(const TCapturePause&) = delete;

  // The handle for the option line (never 0).
  int64_t Handle() const { return Handle_; }
  void Pause();
  void Resume();
  bool Paused() const { return State_->Paused(); }
  // Forgets earlier pauses (a new recording).
  void Reset();

 private:
  int64_t Handle_;
  std::shared_ptr<TPauseState> State_;
};

// The switch registered under `handle`, or null.
std::shared_ptr<const TPauseState> FindCapturePause(int64_t handle);

}  // namespace vexa
