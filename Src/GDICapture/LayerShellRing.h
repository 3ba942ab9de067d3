// A ring around a rectangle of a Wayland desktop, drawn as a surface on the
// compositor's overlay layer (the wlr-layer-shell protocol of sway, KDE
// Plasma, Hyprland and the other wlroots desktops). Its input region is
// empty, so clicks reach the windows below; only the ring's pixels are
// opaque. It has its own connection to the compositor and its own thread,
// which answers the compositor and, when asked, flashes the ring between
// two colours every half second.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vexa {

struct TLayerRingGeometry {
  // The rectangle inside the ring, in the desktop's layout coordinates.
  int X = 0, Y = 0, Width = 0, Height = 0;
  int Border = 2;
};

class TLayerShellRing {
 public:
  // Shows the ring in `colour` (0xRRGGBB). Valid() tells whether it stands;
  // otherwise Error() says why, in words.
  TLayerShellRing(const TLayerRingGeometry& geometry, uint32_t colour);
  // Removes the ring, closes the connection and ends the thread.
  ~TLayerShellRing();
  TLayerShellRing(const TLayerShellRing&) = delete;
  TLayerShellRing& operator=(const TLayerShellRing&) = delete;

  bool Valid() const { return Valid_; }
  const std::string& Error() const { return Error_; }

  // From now on, every half second while `flashing()` is true, the ring
  // shows the other of `first` and `second` (first, then second, ...).
  void Flash(uint32_t first, uint32_t second, std::function<bool()> flashing);
  // Takes the ring off the screen, or puts it back.
  void SetHidden(bool hidden);

  // Whether this session's compositor offers the overlay layer; false with
  // the reason (no Wayland display, or no wlr-layer-shell).
  static bool Offered(std::string& why);

  struct TState;

 private:
  void Run(const TLayerRingGeometry& geometry, uint32_t colour);

  std::unique_ptr<TState> State_;
  bool Valid_ = false;
  std::string Error_;
  std::thread Thread_;
};

}  // namespace vexa
