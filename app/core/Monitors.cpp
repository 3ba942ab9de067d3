/*
 * Builds the preset text for a monitor and answers two geometry questions: which monitor holds a
 * point, and how many monitors a region overlaps. Both treat rectangles as left/top inclusive and
 * right/bottom exclusive.
 */
#include "core/Monitors.h"

#include <algorithm>

namespace vexa {

QString MonitorPresetText(const TMonitor& AMonitor) {
  const TRegion& g = AMonitor.Geometry;
  return QStringLiteral("Full Screen: %1 (%2x%3 at %4,%5)")
      .arg(AMonitor.Name)
      .arg(g.Width)
      .arg(g.Height)
      .arg(g.Left)
      .arg(g.Top);
}

int MonitorAt(const TMonitors& AMonitors, int AX, int AY) {
  for (size_t i = 0; i < AMonitors.size(); ++i) {
    const TRegion& g = AMonitors[i].Geometry;
    // A point on a monitor's right or bottom edge does not belong to that monitor.
    if (AX >= g.Left && AX < g.Left + g.Width && AY >= g.Top && AY < g.Top + g.Height) return static_cast<int>(i);
  }
  return -1;
}

int MonitorsOverlapped(const TMonitors& AMonitors, const TRegion& ARegion) {
  int count = 0;
  for (const TMonitor& m : AMonitors) {
    const TRegion& g = m.Geometry;
    const int64_t left = std::max<int64_t>(g.Left, ARegion.Left);
    const int64_t top = std::max<int64_t>(g.Top, ARegion.Top);
    // Sums are taken in 64 bits so that large edges cannot wrap. Touching rectangles give right ==
    // left and are not counted: a monitor ending at x 1920 and a region starting there do not
    // overlap.
    const int64_t right = std::min<int64_t>(int64_t{g.Left} + g.Width, int64_t{ARegion.Left} + ARegion.Width);
    const int64_t bottom = std::min<int64_t>(int64_t{g.Top} + g.Height, int64_t{ARegion.Top} + ARegion.Height);
    if (right > left && bottom > top) ++count;
  }
  return count;
}

}  // namespace vexa
