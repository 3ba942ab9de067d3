// Which picture of a stream each frame of a constant-rate schedule takes.
//
// A stream sends a picture when the screen changed, at about the
// recording's rate but not at its phase: a client drawing at the rate is
// shown at the screen's next refresh, so the time between two pictures
// swings between one and two refreshes, and the pictures' phase wanders.
// Each slot of the schedule takes the newest picture that arrived by its
// boundary, and the boundary sits half a period from the phase at which
// the pictures come (followed as they wander), so that a picture that came
// a little early or late still goes to its own slot. A picture that came
// after the boundary waits for the next slot even when the frame is taken
// late; the one before it is kept until then.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace vexa {

// Where times fall on the circle of a period: their mean phase after
// `origin` (-P/2 .. P/2) and how close together they are (the mean
// resultant length: 1 all at one phase, 0 spread evenly or none).
struct TMeanPhase {
  double Phase = 0;
  double Concentration = 0;
};
template <typename Iterator>
TMeanPhase MeanPhaseOf(Iterator begin, Iterator end, int64_t origin, int64_t periodUs) {
  const double toAngle = 2 * M_PI / static_cast<double>(periodUs);
  double sx = 0, sy = 0;
  size_t count = 0;
  for (Iterator it = begin; it != end; ++it, ++count) {
    const int64_t phase = ((*it - origin) % periodUs + periodUs) % periodUs;
    sx += std::cos(static_cast<double>(phase) * toAngle);
    sy += std::sin(static_cast<double>(phase) * toAngle);
  }
  TMeanPhase mean;
  if (count == 0) return mean;
  mean.Phase = std::atan2(sy, sx) / toAngle;
  mean.Concentration = std::hypot(sx, sy) / static_cast<double>(count);
  return mean;
}

class TSlotPictures {
 public:
  enum class TPick { Newest, Kept };

  // Slots `periodUs` apart. Before the first slot was taken the boundary
  // is not known: every picture replaces the one before.
  explicit TSlotPictures(int64_t periodUs);

  // Whether a picture arriving at `at` leaves the newest one to be kept
  // (asked before the newest is overwritten): it was not taken yet and the
  // new one came after the next slot's boundary, so the slot may need it.
  bool MustKeepNewest(int64_t at) const;
  // The stream: picture `serial` arrived at `at` and is the newest now; the
  // one before is kept when MustKeepNewest said so.
  void Arrive(uint64_t serial, int64_t at);

  // Pictures that arrive by this time belong to the slot due at `due`.
  int64_t BoundaryOf(int64_t due) const { return due + Shift_; }
  // How long the slot due at `due` waits for a picture when none came by
  // its boundary, before it repeats the last one.
  int64_t LateDeadlineOf(int64_t due) const;

  // Whether a picture that was not taken yet arrived (by `time`).
  bool HasUntaken() const;
  bool HasUntakenBy(int64_t time) const;

  // The picture for the slot with `boundary`: the newest that arrived by
  // it and was not taken; else the oldest not taken (a late one); else the
  // newest again (the screen stood still). Marks it taken. `serial` is
  // the picture's (0 before the first).
  TPick Take(int64_t boundary, uint64_t& serial);

  // After the frame of the slot due at `due` was taken: follows the phase
  // of the recent arrivals and announces the next slot's boundary.
  void SlotDone(int64_t due);

 private:
  struct TArrival {
    uint64_t Serial = 0;
    int64_t At = 0;
  };

  int64_t PeriodUs_;
  int64_t Shift_ = 0;                 // boundary - due
  int64_t NextBoundary_ = INT64_MAX;  // of the slot after the last taken one
  TArrival Newest_, Kept_;            // Serial 0: none
  uint64_t Taken_ = 0;                // serial of the picture taken last
  std::deque<int64_t> Arrivals_;      // the recent arrival times
};

}  // namespace vexa
