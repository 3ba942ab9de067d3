// The headless Wayland desktop of scripts/wayland-env.sh as the tests see it:
// whether it is there (and why not), the compositor's outputs and windows
// through swaymsg, screenshots with grim, the output chooser of the portal,
// and stopping or restarting one of its parts in the middle of a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::test {

// Empty inside scripts/wayland-env.sh with the desktop up; otherwise why the
// Wayland tests cannot run.
std::string WaylandSkipReason();

#define VEXA_REQUIRE_WAYLAND()                                                  \
  if (const std::string reason_ = ::vexa::test::WaylandSkipReason(); !reason_.empty()) \
  GTEST_SKIP() << reason_

// A picture in 0xRRGGBB pixels, top-down.
struct TRgbImage {
  int Width = 0, Height = 0;
  std::vector<uint32_t> Pixels;
  uint32_t At(int x, int y) const { return Pixels[static_cast<size_t>(y) * Width + x]; }
  // ITU-R BT.601 luma of a pixel (0..255).
  int Luma(int x, int y) const;
  bool Empty() const { return Pixels.empty(); }
  bool SavePng(const std::string& path) const;
};

struct TRect {
  int X = 0, Y = 0, Width = 0, Height = 0;
};

struct TOutputInfo {
  std::string Name;
  TRect Rect;  // in the layout, logical pixels
  bool Active = false;
};

// Runs a sway command (swaymsg); false with the compositor's error in
// `error` (when given) if it failed.
bool SwayCommand(const std::string& command, std::string* error = nullptr);
std::vector<TOutputInfo> SwayOutputs();
// The layout rectangle of the first window whose app_id is `appId`; false
// when there is none.
bool SwayWindowRect(const std::string& appId, TRect& rect);

// Adds a headless output of `width` x `height` right of the others and
// returns its name (empty on failure).
std::string AddOutput(int width, int height);
// Sets an output's mode and position.
bool ConfigureOutput(const std::string& name, int width, int height, int x, int y);

// A screenshot of the whole layout, of one output, or of a rectangle of the
// layout (grim); `cursor` draws the pointer in. Empty on failure, with
// grim's message in the test log.
TRgbImage Screenshot(bool cursor = false);
TRgbImage ScreenshotOutput(const std::string& output, bool cursor = false);
TRgbImage ScreenshotRect(const TRect& rect, bool cursor = false);

// Parts of the desktop that a test may stop and start again: "sway" (the
// portal back end comes back with it), "portal-backend"
// (xdg-desktop-portal-wlr), "portal" (xdg-desktop-portal), "pipewire".
bool StopPart(const std::string& part);
bool StartPart(const std::string& part);

// The portal's output chooser (the question the desktop asks the user):
// answer with this output from now on, or decline (an empty name); Reset
// answers with the first output again.
void ChooseOutput(const std::string& output);
void DeclineOutputChoice();
void ResetOutputChoice();
// How many times the chooser has been asked so far.
int OutputChoiceCount();

// The desktop's folder (logs/ has every part's log).
std::string WaylandDir();

}  // namespace vexa::test
