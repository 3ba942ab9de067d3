/*
 * Connects to the Wayland display, binds a seat and the wlroots virtual-pointer manager from the
 * registry, and creates one virtual pointer on that seat. MoveTo then sends absolute motion in
 * layout coordinates measured from sway's outputs. Construction stops at the first missing piece
 * and leaves the reason in Error_; Pointer_ then stays null, so MoveTo answers false.
 */
#include "WaylandSupport/VirtualPointer.h"

#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "WaylandSupport/WaylandDesktop.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace vexa::test {

namespace {
// The registry passes the TVirtualPointer given to wl_registry_add_listener back as `data`.
const wl_registry_listener kRegistryListener = {&TVirtualPointer::Global, &TVirtualPointer::GlobalRemove};
}

void TVirtualPointer::Global(void* data, wl_registry* registry, unsigned name, const char* interface, unsigned) {
  auto* self = static_cast<TVirtualPointer*>(data);
  // Only the first seat advertised is kept; each interface is bound at version 1.
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->Seat_)
    self->Seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
    self->Manager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
}

TVirtualPointer::TVirtualPointer() {
  Display_ = wl_display_connect(nullptr);
  if (!Display_) {
    Error_ = "cannot connect to the Wayland display";
    return;
  }
  Registry_ = wl_display_get_registry(Display_);
  wl_registry_add_listener(Registry_, &kRegistryListener, this);
  // The roundtrip makes the compositor announce every global and run Global before Manager_ is
  // checked.
  wl_display_roundtrip(Display_);
  if (!Manager_) {
    Error_ = "the compositor offers no virtual pointers (zwlr_virtual_pointer_manager_v1)";
    return;
  }
  // Seat_ may still be null here when no seat was advertised. The second roundtrip has the pointer
  // exist before the first MoveTo.
  Pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(Manager_, Seat_);
  wl_display_roundtrip(Display_);
}

TVirtualPointer::~TVirtualPointer() {
  if (Pointer_) zwlr_virtual_pointer_v1_destroy(Pointer_);
  if (Manager_) zwlr_virtual_pointer_manager_v1_destroy(Manager_);
  if (Seat_) wl_seat_destroy(Seat_);
  if (Registry_) wl_registry_destroy(Registry_);
  if (Display_) {
    // The roundtrip flushes the destroy requests before the connection closes.
    wl_display_roundtrip(Display_);
    wl_display_disconnect(Display_);
  }
}

bool TVirtualPointer::MoveTo(int x, int y) {
  if (!Pointer_) return false;
  // Absolute positions are fractions of the layout's bounding box.
  int right = 0, bottom = 0;
  // The bounding box spans all outputs: 1280x720 at 0,0 and 1024x768 at 1280,0 give right 2304 and
  // bottom 768.
  for (const TOutputInfo& o : SwayOutputs()) {
    right = std::max(right, o.Rect.X + o.Rect.Width);
    bottom = std::max(bottom, o.Rect.Y + o.Rect.Height);
  }
  // Points outside the box are refused, as is an empty layout.
  if (right <= 0 || bottom <= 0 || x < 0 || y < 0 || x >= right || y >= bottom) return false;
  // Event times advance 16 ms per move, so they keep rising from 0.
  Time_ += 16;
  zwlr_virtual_pointer_v1_motion_absolute(Pointer_, Time_, static_cast<unsigned>(x), static_cast<unsigned>(y),
                                          static_cast<unsigned>(right), static_cast<unsigned>(bottom));
  zwlr_virtual_pointer_v1_frame(Pointer_);
  // Waits until the compositor has processed the motion and frame.
  if (wl_display_roundtrip(Display_) < 0) return false;
  // The next output frame draws the cursor there.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  return true;
}

}  // namespace vexa::test
