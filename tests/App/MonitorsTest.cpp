// The monitors as the presets and the region checks see them.
#include <gtest/gtest.h>

#include "core/Monitors.h"

using namespace vexa;

namespace {

// Two monitors side by side, the right one lower and smaller; a gap below it.
const TMonitors kTwo = {{"DP-1", {0, 0, 1920, 1080}}, {"HDMI-1", {1920, 200, 1280, 720}}};

TEST(Monitors, PresetTextNamesTheMonitorItsSizeAndPosition) {
  EXPECT_EQ(MonitorPresetText(kTwo[1]), QStringLiteral("Full Screen: HDMI-1 (1280x720 at 1920,200)"));
  EXPECT_EQ(MonitorPresetText({"X", {-1280, -10, 1280, 1024}}), QStringLiteral("Full Screen: X (1280x1024 at -1280,-10)"));
}

TEST(Monitors, ThePointsMonitor) {
  const struct {
    int x, y, expected;
  } cases[] = {{0, 0, 0},       {1919, 1079, 0}, {1920, 200, 1}, {1920, 199, -1},
               {3199, 919, 1},  {3200, 500, -1}, {2000, 919, 1}, {2000, 920, -1}, {-1, 0, -1}};
  for (const auto& c : cases) EXPECT_EQ(MonitorAt(kTwo, c.x, c.y), c.expected) << c.x << "," << c.y;
}

TEST(Monitors, RegionsOverlappingMonitors) {
  const struct {
    TRegion region;
    int expected;
  } cases[] = {
      {{0, 0, 1920, 1080}, 1},      // exactly the first
      {{1900, 300, 40, 40}, 2},     // across the border
      {{1900, 100, 40, 40}, 1},     // across the border, above the second
      {{1920, 200, 1280, 720}, 1},  // exactly the second
      {{1919, 0, 1, 1}, 1},         // the last column of the first
      {{1920, 0, 100, 100}, 0},     // the gap above the second
      {{3200, 0, 10, 10}, 0},       // right of both
  };
  for (const auto& c : cases)
    EXPECT_EQ(MonitorsOverlapped(kTwo, c.region), c.expected)
        << c.region.Left << "," << c.region.Top << " " << c.region.Width << "x" << c.region.Height;
}

}  // namespace
