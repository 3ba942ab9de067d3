// A pointer of the compositor's seat driven by the test (the wlroots
// virtual-pointer protocol): a headless compositor shows no cursor until a
// pointer exists and moves.
#pragma once

#include <string>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_virtual_pointer_v1;

namespace vexa::test {

class TVirtualPointer {
 public:
  TVirtualPointer();
  ~TVirtualPointer();
  TVirtualPointer(const TVirtualPointer&) = delete;
  TVirtualPointer& operator=(const TVirtualPointer&) = delete;

  bool Ok() const { return Error_.empty(); }
  const std::string& Error() const { return Error_; }

  // Moves the pointer to (x, y) of the whole layout and waits until the
  // compositor has it.
  bool MoveTo(int x, int y);

  // The registry's listener.
  static void Global(void* data, wl_registry* registry, unsigned name, const char* interface, unsigned version);
  static void GlobalRemove(void*, wl_registry*, unsigned) {}

 private:

  wl_display* Display_ = nullptr;
  wl_registry* Registry_ = nullptr;
  wl_seat* Seat_ = nullptr;
  zwlr_virtual_pointer_manager_v1* Manager_ = nullptr;
  zwlr_virtual_pointer_v1* Pointer_ = nullptr;
  std::string Error_;
  unsigned Time_ = 0;
};

}  // namespace vexa::test
