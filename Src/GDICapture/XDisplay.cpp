/*
 * Tracks the Xlib connections opened for capture in one process-wide table keyed by Display*, so X
 * protocol errors on them are recorded instead of reaching the earlier handlers, and a broken
 * connection is flagged instead of ending the process. InstallTrapHandler installs TrapHandler and
 * IOHandler once. OpenCaptureDisplay registers each connection, TXErrorTrap objects count nested
 * traps in its entry, and the deleter removes the entry. Every read or write of the table takes
 * its mutex, and both handlers release it before calling an earlier handler.
 */
#include "GDICapture/XDisplay.h"

#include <X11/Xutil.h>

#include <unistd.h>

#include <mutex>
#include <unordered_map>
#include <vector>

namespace vexa {

namespace {

// One entry per registered connection; its fields are only read or changed while Traps().Lock is
// held.
struct TTrapEntry {
  int Depth = 0;  // active traps
  int First = 0;  // first error code while trapping
  int Last = 0;   // latest error code
  bool Lost = false;  // the connection is gone
};

struct TTrapState {
  std::mutex Lock;
  std::unordered_map<Display*, TTrapEntry> Displays;
  // The handlers installed before ours, still used for connections that have no entry in the
  // table.
  XErrorHandler Previous = nullptr;
  XIOErrorHandler PreviousIO = nullptr;
};

// A function-local static, built on first use and shared by every connection and thread.
TTrapState& Traps() {
  static TTrapState state;
  return state;
}

// Errors of a registered connection are recorded and swallowed (returns 0). Errors of other
// connections go to the earlier handler, or are ignored when there was none.
int TrapHandler(Display* d, XErrorEvent* e) {
  TTrapState& t = Traps();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard<std::mutex> guard(t.Lock);
    auto it = t.Displays.find(d);
    if (it != t.Displays.end()) {
      // Ours: never fatal; the first one of an active trap and the latest kept.
      if (it->second.Depth > 0 && it->second.First == 0) it->second.First = e->error_code;
      it->second.Last = e->error_code;
      return 0;
    }
    // The earlier handler is called after the lock is released, so a handler that calls back into
    // these functions does not block on the non-recursive mutex.
    previous = t.Previous;
  }
  return previous ? previous(d, e) : 0;
}

// Marks `d` lost when it is ours; false for other connections.
bool MarkLost(Display* d) {
  TTrapState& t = Traps();
  std::lock_guard<std::mutex> guard(t.Lock);
  auto it = t.Displays.find(d);
  if (it == t.Displays.end()) return false;
  it->second.Lost = true;
  return true;
}

// A lost connection of ours is not the end of the process: its owner makes
// no more calls on it (Xlib would wait forever in them) and ends what it
// does with it.
int IOHandler(Display* d) {
  if (MarkLost(d)) return 0;
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard<std::mutex> guard(Traps().Lock);
    previous = Traps().PreviousIO;
  }
  return previous ? previous(d) : 0;
}

// Set per connection by OpenCaptureDisplay; it only marks the connection and returns.
void IOExitHandler(Display* d, void*) { MarkLost(d); }

void InstallTrapHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // XInitThreads has to precede every other Xlib call for Xlib to be used from several threads;
    // call_once ties it to the first use.
    XInitThreads();
    // Xlib's handlers are process-wide. The ones replaced here are stored so that connections not
    // in the table keep their old behaviour.
    XErrorHandler previous = XSetErrorHandler(&TrapHandler);
    XIOErrorHandler previousIO = XSetIOErrorHandler(&IOHandler);
    std::lock_guard<std::mutex> guard(Traps().Lock);
    Traps().Previous = previous;
    Traps().PreviousIO = previousIO;
  });
}

}  // namespace

void TDisplayDeleter::operator()(Display* d) const {
  if (!d) return;
  if (DisplayLost(d)) {
    // Xlib takes no call on a lost connection (each would wait forever),
    // XCloseDisplay included: its socket is closed and the rest is kept.
    static std::mutex keptLock;
    static std::vector<Display*> kept;
    // Closing the socket frees the descriptor. The Display struct is never freed, and its pointer
    // stays in `kept` for the rest of the process.
    close(ConnectionNumber(d));
    std::lock_guard<std::mutex> guard(keptLock);
    kept.push_back(d);
  } else {
    XCloseDisplay(d);
  }
  // The entry is dropped in both branches, so the address no longer counts as ours.
  TTrapState& t = Traps();
  std::lock_guard<std::mutex> guard(t.Lock);
  t.Displays.erase(d);
}

TDisplayPtr OpenCaptureDisplay() {
  // The handlers and XInitThreads are in place before the first XOpenDisplay.
  InstallTrapHandler();
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  {
    TTrapState& t = Traps();
    std::lock_guard<std::mutex> guard(t.Lock);
    // Registered before any request is sent, so errors from the very first request on are
    // recorded.
    t.Displays[d] = TTrapEntry{};
  }
  // When the IO error handler returns, Xlib calls this per-connection exit handler instead of its
  // default one; IOExitHandler only marks the connection lost.
  XSetIOErrorExitHandler(d, &IOExitHandler, nullptr);
  return TDisplayPtr(d);
}

// False for a connection with no entry in the table.
bool DisplayLost(Display* d) {
  TTrapState& t = Traps();
  std::lock_guard<std::mutex> guard(t.Lock);
  auto it = t.Displays.find(d);
  return it != t.Displays.end() && it->second.Lost;
}

TXErrorTrap::TXErrorTrap(Display* d) : Display_(d) {
  if (!DisplayLost(Display_)) XSync(Display_, False);  // errors of earlier requests are not ours
  TTrapState& t = Traps();
  std::lock_guard<std::mutex> guard(t.Lock);
  // operator[] adds an entry when the connection has none, so a trap on any Display* also makes
  // TrapHandler record that connection's errors.
  TTrapEntry& e = t.Displays[Display_];
  // Only the outermost trap resets First. A nested trap, such as the one in TopLevelWindow when it
  // is called from WindowRect, sees the errors since the outer trap began.
  if (e.Depth++ == 0) e.First = 0;
}

TXErrorTrap::~TXErrorTrap() {
  // Syncing before Depth drops makes errors of requests sent in this scope arrive while the trap
  // still counts.
  if (!DisplayLost(Display_)) XSync(Display_, False);
  TTrapState& t = Traps();
  std::lock_guard<std::mutex> guard(t.Lock);
  auto it = t.Displays.find(Display_);
  if (it != t.Displays.end() && it->second.Depth > 0) --it->second.Depth;
}

int TXErrorTrap::Error() {
  // A lost connection reports BadImplementation without any Xlib call.
  if (DisplayLost(Display_)) return BadImplementation;
  XSync(Display_, False);
  TTrapState& t = Traps();
  std::lock_guard<std::mutex> guard(t.Lock);
  auto it = t.Displays.find(Display_);
  // First stays set until the outermost trap ends and a new one starts, so repeated calls return
  // the same code.
  return it == t.Displays.end() ? 0 : it->second.First;
}

void ClearLastXError(Display* d) {
  TTrapState& t = Traps();
  std::lock_guard<std::mutex> guard(t.Lock);
  auto it = t.Displays.find(d);
  if (it != t.Displays.end()) it->second.Last = 0;
}

int LastXError(Display* d) {
  TTrapState& t = Traps();
  std::lock_guard<std::mutex> guard(t.Lock);
  auto it = t.Displays.find(d);
  return it == t.Displays.end() ? 0 : it->second.Last;
}

std::string XErrorText(Display* d, int code) {
  char buf[256] = {0};
  // The buffer is zeroed, so a buffer Xlib leaves untouched yields an empty string.
  XGetErrorText(d, code, buf, sizeof buf);
  return buf;
}

// Follows parent links with XQueryTree until the parent is the root or 0. For w under a frame F
// that is a child of the root, top becomes F; for a child of the root, top stays w; for the root
// itself the loop never runs.
int TopLevelWindow(Display* d, Window w, Window& top) {
  TXErrorTrap trap(d);
  const Window root = DefaultRootWindow(d);
  top = w;
  while (top != root) {
    Window r = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, top, &r, &parent, &children, &n)) {
      const int e = trap.Error();
      // A failed query with no recorded error still returns BadWindow, so a failure never reads as
      // 0.
      return e ? e : BadWindow;
    }
    // Only the parent is used; the child list Xlib allocated is freed at once.
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    top = parent;
  }
  return trap.Error();
}

int WindowRect(Display* d, Window w, bool client, TXRect& rect) {
  TXErrorTrap trap(d);
  const Window root = DefaultRootWindow(d);
  Window target = w;
  if (!client) {
    const int e = TopLevelWindow(d, w, target);
    if (e) return e;
  }
  Window r = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, target, &r, &x, &y, &width, &height, &border, &depth)) {
    const int e = trap.Error();
    return e ? e : BadDrawable;
  }
  Window child = 0;
  int rx = 0, ry = 0;
  // A window's (0,0) lies inside its border, so translating it to the root gives the inner origin
  // in root coordinates.
  if (!XTranslateCoordinates(d, target, root, 0, 0, &rx, &ry, &child)) {
    const int e = trap.Error();
    return e ? e : BadWindow;
  }
  if (client) {
    rect = TXRect{rx, ry, static_cast<int>(width), static_cast<int>(height)};
  } else {
    const int b = static_cast<int>(border);
    // The frame rectangle grows by the border on each side: origin (100,50), size 800x600 and
    // border 2 give {98,48,804,604}.
    rect = TXRect{rx - b, ry - b, static_cast<int>(width) + 2 * b, static_cast<int>(height) + 2 * b};
  }
  return trap.Error();
}

int BitsPerPixelOfDepth(Display* d, int depth) {
  int n = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(d, &n);
  int bpp = 0;
  for (int i = 0; i < n; ++i)
    if (formats[i].depth == depth) bpp = formats[i].bits_per_pixel;
  if (formats) XFree(formats);
  return bpp;
}

}  // namespace vexa
