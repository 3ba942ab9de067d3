// The desktop's monitors as the region presets and the region checks see
// them: a name and a rectangle in screen pixels.
#pragma once

#include <QString>
#include <vector>

#include "core/RecordingLines.h"

namespace vexa {

struct TMonitor {
  QString Name;
  TRegion Geometry;
  bool operator==(const TMonitor& o) const {
    return Name == o.Name && Geometry.Left == o.Geometry.Left && Geometry.Top == o.Geometry.Top &&
           Geometry.Width == o.Geometry.Width && Geometry.Height == o.Geometry.Height;
  }
};

using TMonitors = std::vector<TMonitor>;

// The preset list's entry for a monitor: "Full Screen: NAME (WxH at X,Y)".
QString MonitorPresetText(const TMonitor& AMonitor);

// The index of the monitor that holds the point, -1 when none does.
int MonitorAt(const TMonitors& AMonitors, int AX, int AY);

// How many monitors the region overlaps (0 when it lies off every monitor).
int MonitorsOverlapped(const TMonitors& AMonitors, const TRegion& ARegion);

}  // namespace vexa
