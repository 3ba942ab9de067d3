#include "GDICapture/SlotPictures.h"

#include <algorithm>
#include <cmath>
#include <deque>

namespace vexa {

namespace {

// The boundary follows the phase of the arrivals of the last ten seconds:
// a client on a screen whose refresh is a little off twice the rate
// (59.94 Hz) comes later by a little each picture and then a refresh
// earlier at once, and the boundary must stay clear of the whole sweep,
// not only of the last second of it.
constexpr size_t kMaxArrivals = 320;
constexpr int64_t kPhaseWindowUs = 10000000;
// Fewer arrivals than this have no phase yet; the last this many show a
// change of phase (a client that started anew): when their mean is more
// than a quarter period from the window's, the older ones are forgotten.
constexpr size_t kPhaseArrivals = 8;
// Arrivals spread more evenly than this over the period (the mean resultant
// length of their phases, 0 to 1) have no phase: a screen changing faster
// or more slowly than the slots come.
constexpr double kPhaseConcentration = 0.5;

// The phase of arrivals [from, to) after `due`, when they have one.
bool KnownPhase(std::deque<int64_t>::const_iterator from, std::deque<int64_t>::const_iterator to, int64_t due,
                int64_t period, double& phase) {
  const TMeanPhase mean = MeanPhaseOf(from, to, due, period);
  phase = mean.Phase;
  return static_cast<size_t>(to - from) >= kPhaseArrivals && mean.Concentration >= kPhaseConcentration;
}

}  // namespace

TSlotPictures::TSlotPictures(int64_t periodUs) : PeriodUs_(std::max<int64_t>(periodUs, 1)) {}

int64_t TSlotPictures::LateDeadlineOf(int64_t due) const { return BoundaryOf(due) + PeriodUs_ * 45 / 100; }

bool TSlotPictures::MustKeepNewest(int64_t at) const {
  return Newest_.Serial > Taken_ && at > NextBoundary_;
}

void TSlotPictures::Arrive(uint64_t serial, int64_t at) {
  if (MustKeepNewest(at)) Kept_ = Newest_;
  Newest_ = TArrival{serial, at};
  Arrivals_.push_back(at);
  while (Arrivals_.size() > kMaxArrivals || at - Arrivals_.front() > kPhaseWindowUs) Arrivals_.pop_front();
}

bool TSlotPictures::HasUntaken() const { return Newest_.Serial > Taken_; }

bool TSlotPictures::HasUntakenBy(int64_t time) const {
  return (Newest_.Serial > Taken_ && Newest_.At <= time) || (Kept_.Serial > Taken_ && Kept_.At <= time);
}

TSlotPictures::TPick TSlotPictures::Take(int64_t boundary, uint64_t& serial) {
  const bool newest = Newest_.Serial > Taken_;
  const bool kept = Kept_.Serial > Taken_;
  TPick pick = TPick::Newest;
  // The kept picture came before the newest: it is the slot's when the
  // newest came after the boundary, or the oldest untaken when both did.
  if (kept && !(newest && Newest_.At <= boundary)) pick = TPick::Kept;
  const TArrival taken = pick == TPick::Kept ? Kept_ : Newest_;
  Kept_ = TArrival{};
  Taken_ = std::max(Taken_, taken.Serial);
  serial = taken.Serial;
  return pick;
}

void TSlotPictures::SlotDone(int64_t due) {
  double phase = 0;
  bool known = KnownPhase(Arrivals_.begin(), Arrivals_.end(), due, PeriodUs_, phase);
  if (Arrivals_.size() > kPhaseArrivals) {
    double recent = 0;
    if (KnownPhase(Arrivals_.end() - kPhaseArrivals, Arrivals_.end(), due, PeriodUs_, recent)) {
      double apart = std::fabs(recent - phase);
      apart = std::min(apart, static_cast<double>(PeriodUs_) - apart);
      if (!known || apart > static_cast<double>(PeriodUs_) / 4) {
        Arrivals_.erase(Arrivals_.begin(), Arrivals_.end() - kPhaseArrivals);
        phase = recent;
        known = true;
      }
    }
  }
  if (known) {
    // The boundary goes half a period from the arrivals' mean phase, on
    // the side of them where it is: moving there it never passes them (a
    // slot would take two pictures and lose one). It moves a little per
    // slot and stays clear of the middle between two dues (it would have
    // to jump a whole period there).
    const auto alpha = static_cast<int64_t>(std::llround(phase));
    const int64_t limit = PeriodUs_ / 2 - PeriodUs_ / 8;
    const int64_t target = std::clamp(Shift_ >= alpha ? alpha + PeriodUs_ / 2 : alpha - PeriodUs_ / 2, -limit, limit);
    const int64_t step = PeriodUs_ / 32;
    Shift_ += std::clamp(target - Shift_, -step, step);
  }
  NextBoundary_ = due + PeriodUs_ + Shift_;
}

}  // namespace vexa
