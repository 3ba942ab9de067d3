// One picture of the monitor the screen-cast portal shares, taken through
// the same permission (restore token) as a recording: the frozen desktop of
// the region selection on Wayland.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace vexa {

struct TScreenSnapshot {
  int Width = 0, Height = 0;  // pixels of the monitor's stream
  AVPixelFormat Format = AV_PIX_FMT_NONE;  // a packed 32-bit layout
  std::vector<uint8_t> Pixels;            // rows of Width x 4 bytes, top to bottom
  // The monitor's place in the desktop's coordinates, as the portal says
  // (0, 0 when it does not): regions of a recording are counted from it.
  int MonitorX = 0, MonitorY = 0;
  // The permission the portal handed out (empty when none): kept for the
  // next snapshot or recording.
  std::string RestoreToken;
};

// Asks the portal for the monitor (the desktop may ask the user, unless
// `restoreToken` is still accepted), waits for its first picture and copies
// it. The calling thread may be a main thread that serves its queue of
// calls meanwhile. False with `error` naming the cause.
bool TakeScreenCastSnapshot(const std::string& restoreToken, std::chrono::milliseconds answerTimeout,
                            TScreenSnapshot& snapshot, std::string& error);

}  // namespace vexa
