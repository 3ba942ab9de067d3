/*
 * Draws the ring over its own Wayland connection on a dedicated thread that runs Run. The
 * constructor blocks on TState's Ready condition until Run reports whether the surface stood;
 * after that only this thread touches Wayland objects. Run puts two ARGB buffers in one memfd pool
 * and places a layer surface on the overlay layer, offset by margins from the output that holds
 * the rectangle's corner. It then loops, polling the display and an eventfd. Flash, SetHidden and
 * the destructor change fields under Lock; SetHidden and the destructor also write the eventfd.
 * The loop reads these fields, swaps buffers through Present, and on quitting releases everything
 * in reverse order.
 */
#include "GDICapture/LayerShellRing.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <vector>

#include "wlr-layer-shell-unstable-v1-client-protocol.h"

namespace vexa {

namespace {

// This is both the flash period and the upper bound of the loop's poll timeout, so the loop wakes
// at least twice a second even with no events.
constexpr auto kFlashPeriod = std::chrono::milliseconds(500);

struct TOutput {
  wl_output* Output = nullptr;
  // Position comes from the output's geometry event and size from its current mode. Both stay zero
  // until those events arrive during Connect's second roundtrip.
  int X = 0, Y = 0, Width = 0, Height = 0;
};

}  // namespace

struct TLayerShellRing::TState {
  // Shared with the owner's thread.
  std::mutex Lock;
  std::condition_variable Ready;
  bool Started = false;
  bool Ok = false;
  std::string Error;
  bool Quit = false;
  bool Hidden = false;
  bool FlashOn = false;
  uint32_t FlashColours[2] = {0, 0};
  // Polled under Lock at each flash time; when empty, the ring flashes for as long as FlashOn is
  // set.
  std::function<bool()> Flashing;
  int Wake = -1;  // eventfd: the owner has news

  // The ring's thread only.
  wl_display* Display = nullptr;
  wl_registry* Registry = nullptr;
  wl_compositor* Compositor = nullptr;
  wl_shm* Shm = nullptr;
  zwlr_layer_shell_v1* Shell = nullptr;
  std::vector<TOutput> Outputs;
  wl_surface* Surface = nullptr;
  zwlr_layer_surface_v1* Layer = nullptr;
  wl_shm_pool* Pool = nullptr;
  wl_buffer* Buffers[2] = {nullptr, nullptr};  // the two colours
  uint8_t* Pixels = nullptr;
  size_t PoolBytes = 0;
  // Border is overwritten from the geometry before any painting.
  int Width = 0, Height = 0, Border = 2;
  bool Configured = false;
  bool Closed = false;
  // Present paints the other buffer, not the one last attached.
  int Shown = 0;  // the buffer attached
  uint32_t Colour = 0;  // of the ring as shown (unless hidden)

  ~TState() {
    if (Wake >= 0) close(Wake);
  }
  void Release();
  void Paint(int buffer, uint32_t colour, bool transparent = false);
  // Paints the buffer not on screen and shows it (fully transparent while
  // hidden: a layer surface keeps its place only while it has a buffer).
  void Present(uint32_t colour, bool hidden);
};

namespace {

void OnGeometry(void* data, wl_output* output, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*,
                const char*, int32_t) {
  // Matched by pointer, because every output shares one listener with the state as its data.
  for (TOutput& o : static_cast<TLayerShellRing::TState*>(data)->Outputs)
    if (o.Output == output) o.X = x, o.Y = y;
}
void OnMode(void* data, wl_output* output, uint32_t flags, int32_t width, int32_t height, int32_t) {
  // Only the current mode gives the output's size; other advertised modes are ignored.
  if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
  for (TOutput& o : static_cast<TLayerShellRing::TState*>(data)->Outputs)
    if (o.Output == output) o.Width = width, o.Height = height;
}
void OnOutputDone(void*, wl_output*) {}
void OnOutputScale(void*, wl_output*, int32_t) {}
void OnOutputName(void*, wl_output*, const char*) {}
// The name handler fills both the name and description slots; the bind below caps outputs at
// version 2, which sends neither event.
const wl_output_listener kOutputListener = {OnGeometry, OnMode, OnOutputDone, OnOutputScale, OnOutputName,
                                            OnOutputName};

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* s = static_cast<TLayerShellRing::TState*>(data);
  if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
    s->Compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 1));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    s->Shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0) {
    s->Shell = static_cast<zwlr_layer_shell_v1*>(wl_registry_bind(registry, name, &zwlr_layer_shell_v1_interface, 1));
  } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
    // Capped at version 2, which adds the done and scale events handled above.
    auto* output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 2u)));
    s->Outputs.push_back({output});
    wl_output_add_listener(output, &kOutputListener, s);
  }
}
void OnGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

void OnConfigure(void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t, uint32_t) {
  // Acknowledged at once. The client already set the size, so the suggested width and height are
  // ignored.
  zwlr_layer_surface_v1_ack_configure(layer, serial);
  static_cast<TLayerShellRing::TState*>(data)->Configured = true;
}
// Set when the compositor removes the surface; the set-up wait and the main loop both end on it.
void OnClosed(void* data, zwlr_layer_surface_v1*) { static_cast<TLayerShellRing::TState*>(data)->Closed = true; }
const zwlr_layer_surface_v1_listener kLayerListener = {OnConfigure, OnClosed};

// Connects and lists the globals; false with the reason.
bool Connect(TLayerShellRing::TState& s, std::string& why) {
  s.Display = wl_display_connect(nullptr);
  if (!s.Display) {
    why = "there is no Wayland display to connect to";
    return false;
  }
  s.Registry = wl_display_get_registry(s.Display);
  wl_registry_add_listener(s.Registry, &kRegistryListener, &s);
  // The first roundtrip delivers the globals. The second delivers the events of objects bound
  // during the first, such as each output's geometry and mode.
  if (wl_display_roundtrip(s.Display) < 0 || wl_display_roundtrip(s.Display) < 0) {
    why = "the Wayland display does not answer";
    return false;
  }
  if (!s.Shell) {
    why = "the desktop offers no overlay layer (wlr-layer-shell)";
    return false;
  }
  if (!s.Compositor || !s.Shm) {
    why = "the desktop offers no shared-memory surfaces";
    return false;
  }
  return true;
}

}  // namespace

void TLayerShellRing::TState::Paint(int buffer, uint32_t colour, bool transparent) {
  // Buffer i starts i*Width*Height*4 bytes into the pool, matching the offsets passed to
  // wl_shm_pool_create_buffer.
  auto* px = reinterpret_cast<uint32_t*>(Pixels + static_cast<size_t>(buffer) * Width * Height * 4);
  // Forces full alpha onto the 0xRRGGBB colour, so 0x3366CC becomes 0xFF3366CC. Transparent mode
  // uses 0, and zero alpha in ARGB8888 shows nothing.
  const uint32_t ring = transparent ? 0u : 0xFF000000u | (colour & 0xFFFFFFu);
  for (int y = 0; y < Height; ++y)
    for (int x = 0; x < Width; ++x) {
      // For a 100x50 surface with Border 2, columns 2 to 97 and rows 2 to 47 are inside and stay
      // fully transparent.
      const bool inside = x >= Border && x < Width - Border && y >= Border && y < Height - Border;
      px[static_cast<size_t>(y) * Width + x] = inside ? 0u : ring;
    }
}

void TLayerShellRing::TState::Present(uint32_t colour, bool hidden) {
  const int buffer = 1 - Shown;
  // The colour is kept even while hidden, so unhiding repaints in the last colour.
  Colour = colour;
  Paint(buffer, colour, hidden);
  Shown = buffer;
  wl_surface_attach(Surface, Buffers[buffer], 0, 0);
  wl_surface_damage(Surface, 0, 0, Width, Height);
  wl_surface_commit(Surface);
  // Sent now rather than at the loop's next flush, which could be a whole flash period away.
  wl_display_flush(Display);
}

void TLayerShellRing::TState::Release() {
  // Children are destroyed before the globals and the connection. Each pointer is checked, so a
  // Release after set-up failed part way frees only what exists.
  for (wl_buffer*& b : Buffers)
    if (b) wl_buffer_destroy(b), b = nullptr;
  if (Pool) wl_shm_pool_destroy(Pool);
  if (Pixels) munmap(Pixels, PoolBytes);
  if (Layer) zwlr_layer_surface_v1_destroy(Layer);
  if (Surface) wl_surface_destroy(Surface);
  for (TOutput& o : Outputs) wl_output_destroy(o.Output);
  if (Shell) zwlr_layer_shell_v1_destroy(Shell);
  if (Shm) wl_shm_destroy(Shm);
  if (Compositor) wl_compositor_destroy(Compositor);
  if (Registry) wl_registry_destroy(Registry);
  if (Display) {
    wl_display_flush(Display);
    wl_display_disconnect(Display);
  }
  Display = nullptr;
}

bool TLayerShellRing::Offered(std::string& why) {
  // A throw-away state: it connects, checks the globals, and disconnects straight away.
  TState s;
  const bool ok = Connect(s, why);
  s.Release();
  return ok;
}

TLayerShellRing::TLayerShellRing(const TLayerRingGeometry& geometry, uint32_t colour)
    : State_(std::make_unique<TState>()) {
  // Non-blocking, so the loop's drain read cannot stall. If eventfd fails, Wake stays -1 and poll
  // ignores it, so the loop wakes only at flash times.
  State_->Wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Thread_ = std::thread([this, geometry, colour] { Run(geometry, colour); });
  std::unique_lock<std::mutex> lock(State_->Lock);
  // Every exit path of Run before its loop calls ready(), so the constructor returns whether
  // set-up succeeded or failed.
  State_->Ready.wait(lock, [this] { return State_->Started; });
  Valid_ = State_->Ok;
  Error_ = State_->Error;
}

TLayerShellRing::~TLayerShellRing() {
  {
    std::lock_guard<std::mutex> guard(State_->Lock);
    // Set under Lock so the loop reads it together with the hidden state; the eventfd write then
    // wakes the poll instead of waiting for the next flash time.
    State_->Quit = true;
  }
  const uint64_t one = 1;
  if (State_->Wake >= 0) (void)!write(State_->Wake, &one, sizeof one);
  if (Thread_.joinable()) Thread_.join();
}

void TLayerShellRing::Flash(uint32_t first, uint32_t second, std::function<bool()> flashing) {
  std::lock_guard<std::mutex> guard(State_->Lock);
  State_->FlashColours[0] = first;
  State_->FlashColours[1] = second;
  State_->Flashing = std::move(flashing);
  // There is no wake-up here: the loop sees the flash when its poll times out at the next flash
  // time, at most half a second later.
  State_->FlashOn = true;
}

void TLayerShellRing::SetHidden(bool hidden) {
  {
    std::lock_guard<std::mutex> guard(State_->Lock);
    State_->Hidden = hidden;
  }
  const uint64_t one = 1;
  if (State_->Wake >= 0) (void)!write(State_->Wake, &one, sizeof one);
}

void TLayerShellRing::Run(const TLayerRingGeometry& geometry, uint32_t colour) {
  TState& s = *State_;
  std::string why;
  const auto ready = [&s](bool ok, const std::string& error) {
    std::lock_guard<std::mutex> guard(s.Lock);
    s.Started = true;
    s.Ok = ok;
    s.Error = error;
    s.Ready.notify_all();
  };
  // On every failure, Release runs before ready(), so the state is torn down by the time the
  // constructor reads the outcome.
  if (!Connect(s, why)) {
    s.Release();
    ready(false, why);
    return;
  }
  // The output that holds the rectangle's corner; margins count from it.
  TOutput* output = nullptr;
  // Picks the first output whose rectangle holds the top-left corner. For example, with outputs at
  // x 0 and x 1920, both 1920 wide, a corner at x 2000 picks the second, so originX is 1920.
  for (TOutput& o : s.Outputs)
    if (!output && geometry.X >= o.X && geometry.X < o.X + o.Width && geometry.Y >= o.Y && geometry.Y < o.Y + o.Height)
      output = &o;
  // Falls back to the first output. With no outputs, a null output lets the compositor choose, and
  // the origin is 0,0.
  if (!output && !s.Outputs.empty()) output = &s.Outputs.front();
  const int originX = output ? output->X : 0, originY = output ? output->Y : 0;

  s.Border = geometry.Border;
  // The surface is the rectangle plus a border on every side: 800x600 with Border 2 gives 804x604.
  s.Width = geometry.Width + 2 * geometry.Border;
  s.Height = geometry.Height + 2 * geometry.Border;
  // Two buffers at 4 bytes a pixel: 804*604*4*2 = 3,884,928 bytes.
  s.PoolBytes = static_cast<size_t>(s.Width) * s.Height * 4 * 2;
  const int fd = memfd_create("vexa-region-frame", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(s.PoolBytes)) != 0) {
    if (fd >= 0) close(fd);
    s.Release();
    ready(false, std::string("no memory for the frame's picture: ") + std::strerror(errno));
    return;
  }
  void* pixels = mmap(nullptr, s.PoolBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) {
    close(fd);
    s.Release();
    ready(false, std::string("no memory for the frame's picture: ") + std::strerror(errno));
    return;
  }
  s.Pixels = static_cast<uint8_t*>(pixels);
  s.Pool = wl_shm_create_pool(s.Shm, fd, static_cast<int32_t>(s.PoolBytes));
  // The pool request has already carried the fd to the compositor, so this copy can be closed; the
  // local mapping stays valid.
  close(fd);
  for (int i = 0; i < 2; ++i)
    s.Buffers[i] = wl_shm_pool_create_buffer(s.Pool, i * s.Width * s.Height * 4, s.Width, s.Height, s.Width * 4,
                                             WL_SHM_FORMAT_ARGB8888);
  // Starts at 1 so the first Present paints and attaches buffer 0.
  s.Shown = 1;

  s.Surface = wl_compositor_create_surface(s.Compositor);
  // Clicks pass through the whole surface.
  wl_region* none = wl_compositor_create_region(s.Compositor);
  wl_surface_set_input_region(s.Surface, none);
  wl_region_destroy(none);
  s.Layer = zwlr_layer_shell_v1_get_layer_surface(s.Shell, s.Surface, output ? output->Output : nullptr,
                                                  ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "vexa-region-frame");
  zwlr_layer_surface_v1_add_listener(s.Layer, &kLayerListener, &s);
  zwlr_layer_surface_v1_set_size(s.Layer, static_cast<uint32_t>(s.Width), static_cast<uint32_t>(s.Height));
  zwlr_layer_surface_v1_set_anchor(s.Layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT);
  // An exclusive zone of -1 reserves no space and keeps the surface from being shifted by other
  // surfaces' zones.
  zwlr_layer_surface_v1_set_exclusive_zone(s.Layer, -1);
  // Margins count from the chosen output's top-left corner, so the ring's inner edge lies on the
  // rectangle. A corner at (2000,100) with Border 2 on the output at x 1920 gives a left margin of
  // 78 and a top margin of 98.
  zwlr_layer_surface_v1_set_margin(s.Layer, geometry.Y - geometry.Border - originY, 0, 0,
                                   geometry.X - geometry.Border - originX);
  zwlr_layer_surface_v1_set_keyboard_interactivity(s.Layer, 0);
  // This first commit carries no buffer; the compositor must answer with configure before a buffer
  // may be attached.
  wl_surface_commit(s.Surface);
  // A dispatch error ends the wait with Configured still false, which falls into the failure
  // below.
  while (!s.Configured && !s.Closed)
    if (wl_display_dispatch(s.Display) < 0) break;
  if (!s.Configured) {
    s.Release();
    ready(false, "the desktop did not place the frame on its overlay layer");
    return;
  }
  s.Present(colour, false);
  // The roundtrip makes the first frame reach the compositor before the owner is told the ring
  // stands.
  wl_display_roundtrip(s.Display);
  ready(true, std::string());

  // Answers the compositor, follows hiding and flashes.
  auto nextFlash = std::chrono::steady_clock::now() + kFlashPeriod;
  int flashIndex = 0;
  bool hidden = false;
  for (;;) {
    while (wl_display_prepare_read(s.Display) != 0) wl_display_dispatch_pending(s.Display);
    wl_display_flush(s.Display);
    pollfd fds[2] = {{wl_display_get_fd(s.Display), POLLIN, 0}, {s.Wake, POLLIN, 0}};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextFlash - std::chrono::steady_clock::now());
    // Sleeps until a Wayland event, a wake from the owner, or the next flash time; a negative
    // remaining wait becomes 0.
    const int ready_ = poll(fds, 2, static_cast<int>(std::max<int64_t>(0, wait.count())));
    if (ready_ > 0 && (fds[0].revents & POLLIN)) {
      if (wl_display_read_events(s.Display) < 0) break;
      wl_display_dispatch_pending(s.Display);
    } else {
      // Each successful prepare_read has to be ended by either read_events or cancel_read.
      wl_display_cancel_read(s.Display);
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      (void)!read(s.Wake, &count, sizeof count);
    }
    bool quit = false, flash = false, nowHidden = false;
    uint32_t colours[2] = {0, 0};
    {
      std::lock_guard<std::mutex> guard(s.Lock);
      quit = s.Quit;
      nowHidden = s.Hidden;
      if (s.FlashOn && std::chrono::steady_clock::now() >= nextFlash) {
        // Flashing() runs under Lock on this thread. When it returns false, nothing is repainted
        // for this period.
        flash = !s.Flashing || s.Flashing();
        colours[0] = s.FlashColours[0];
        colours[1] = s.FlashColours[1];
      }
    }
    if (quit || s.Closed) break;
    // Advances from the scheduled time, not from now, so flashes keep their rhythm.
    if (std::chrono::steady_clock::now() >= nextFlash) nextFlash += kFlashPeriod;
    if (flash) {
      // While hidden, the flash paints transparent but still alternates, so the colour order
      // carries on once the ring is shown.
      s.Present(colours[flashIndex], nowHidden);
      flashIndex = 1 - flashIndex;
    } else if (nowHidden != hidden) {
      s.Present(s.Colour, nowHidden);
    }
    hidden = nowHidden;
  }
  s.Release();
}

}  // namespace vexa
