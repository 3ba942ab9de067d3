// Reading back what a Wayland recording wrote: every video frame as a
// picture of 0xRRGGBB pixels with its time, and the onsets of beeps in the
// sound.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "WaylandSupport/WaylandDesktop.h"

namespace vexa::test {

struct TFileSummary {
  bool Opened = false;
  bool ReachedEnd = false;
  int DecodeErrors = 0;
  int Width = 0, Height = 0;
  std::vector<double> FrameTimes;  // seconds
  std::vector<double> Beeps;       // onsets in seconds; empty without sound
  bool HasAudio = false;
};

// Decodes the whole file; `onFrame` sees each video frame (time in seconds,
// the picture) while it is decoded.
TFileSummary ReadRecordedFile(const std::string& path,
                              const std::function<void(double time, const TRgbImage& picture)>& onFrame = nullptr);

}  // namespace vexa::test
