// vexa_wlpattern: the Wayland pattern client of the tests and benches. One
// xdg-shell window drawn with wl_shm showing the picture of PatternPicture.h
// (coordinates, a moving bar, the frame counter, the flash square), redrawn
// at a fixed rate; on request a flash with a beep through PulseAudio whose
// first sample is heard when the flash starts.
//
//   vexa_wlpattern [--size WxH] [--fullscreen] [--app-id ID] [--fps N] [--still] [--quiet] [--sound]
//
// --quiet draws a quiet desktop instead of the moving bar: the picture stands
// still but for a terminal of a twentieth of it whose text changes every
// frame (and the counter and flash), and only those parts are damaged.
// Commands on standard input, one a line: "flash" (answers "flash T", T the
// flash's start in microseconds of the wall clock, the capture clock),
// "still" and "move" (stop and restart the animation), "status" (answers
// "status COUNTER SKIPPED W H": the counter shown, the ticks skipped because
// the compositor held every buffer, the size drawn), "shown" (answers "shown
// L1 L2 ...": for each flash whose first lit frame the compositor presented,
// the microseconds from drawing that frame to the compositor's frame event
// for it, sent once it has put the frame on the screen: the flash reached
// the screen that much after its beep was heard), "quit". It prints "ready W H" once the
// first frame is committed and "size W H" when the compositor resizes it.
// The counter goes up by one with every committed frame.
#include <fcntl.h>
#include <poll.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WaylandSupport/PatternPicture.h"
#include "presentation-time-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace {

using namespace vexa::test;

int64_t WallMicros() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "vexa_wlpattern: %s\n", what.c_str());
  std::exit(1);
}

struct TOptions {
  int Width = 640, Height = 480;
  bool Fullscreen = false;
  std::string AppId = "vexa-pattern";
  int Fps = 30;
  bool Still = false;
  bool Quiet = false;
  bool Sound = false;
};

bool ParseOptions(int argc, char** argv, TOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--size" && hasValue) {
      if (std::sscanf(argv[++i], "%dx%d", &o.Width, &o.Height) != 2) return false;
    } else if (a == "--fullscreen") {
      o.Fullscreen = true;
    } else if (a == "--app-id" && hasValue) {
      o.AppId = argv[++i];
    } else if (a == "--fps" && hasValue) {
      o.Fps = std::atoi(argv[++i]);
    } else if (a == "--still") {
      o.Still = true;
    } else if (a == "--quiet") {
      o.Quiet = true;
    } else if (a == "--sound") {
      o.Sound = true;
    } else {
      return false;
    }
  }
  return o.Width >= kPatternMinWidth && o.Height >= kPatternMinHeight && o.Fps > 0 && o.Fps <= 240;
}

// --- the beep --------------------------------------------------------------------

// Plays silence into the test sink from its own thread (so the sink's
// latency stays settled) and a beep on request, telling when its first
// sample is heard.
class TBeeper {
 public:
  TBeeper() {
    Thread_ = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> lock(Lock_);
    Changed_.wait_for(lock, std::chrono::seconds(5), [this] { return Ready_ || Failed_; });
  }
  ~TBeeper() {
    Quit_.store(true);
    Thread_.join();
  }
  bool Ok() const { return Ready_ && !Failed_; }

  // The wall-clock time at which the beep's first sample is heard.
  int64_t Beep() {
    std::unique_lock<std::mutex> lock(Lock_);
    Pending_ = true;
    Done_ = false;
    Changed_.wait_for(lock, std::chrono::seconds(2), [this] { return Done_ || Failed_; });
    return Done_ ? HeardAt_ : -1;
  }

 private:
  static constexpr int kRate = 44100;
  static constexpr double kHz = 880;
  static constexpr int kBeepMs = 150;

  void Run() {
    pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.tlength = kRate * 4 * 30 / 1000;  // 30 ms ahead
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "vexa_wlpattern", PA_STREAM_PLAYBACK, std::getenv("VEXA_TEST_SINK"),
                                 "beep", &spec, nullptr, &attr, &error);
    if (!s) {
      std::fprintf(stderr, "vexa_wlpattern: no sound: %s\n", pa_strerror(error));
      std::lock_guard<std::mutex> guard(Lock_);
      Failed_ = true;
      Changed_.notify_all();
      return;
    }
    const int chunk = kRate / 100;  // 10 ms
    std::vector<int16_t> pcm(static_cast<size_t>(chunk) * 2);
    int64_t beepLeft = 0, beepDone = 0;
    const int64_t started = WallMicros();
    while (!Quit_.load()) {
      {
        std::lock_guard<std::mutex> guard(Lock_);
        if (Pending_) {
          Pending_ = false;
          HeardAt_ = WallMicros() + static_cast<int64_t>(pa_simple_get_latency(s, &error));
          Done_ = true;
          beepLeft = static_cast<int64_t>(kRate) * kBeepMs / 1000;
          beepDone = 0;
          Changed_.notify_all();
        }
      }
      for (int i = 0; i < chunk; ++i) {
        int16_t v = 0;
        if (beepLeft > 0) {
          v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * kHz * static_cast<double>(beepDone++) / kRate));
          --beepLeft;
        }
        pcm[2 * i] = pcm[2 * i + 1] = v;
      }
      if (pa_simple_write(s, pcm.data(), pcm.size() * sizeof(int16_t), &error) < 0) {
        std::fprintf(stderr, "vexa_wlpattern: sound stopped: %s\n", pa_strerror(error));
        break;
      }
      // Ready once the sink's latency has settled to what the stream asked.
      if (!Ready_ && (pa_simple_get_latency(s, &error) < 80000 || WallMicros() - started > 3000000)) {
        std::lock_guard<std::mutex> guard(Lock_);
        Ready_ = true;
        Changed_.notify_all();
      }
    }
    pa_simple_free(s);
    std::lock_guard<std::mutex> guard(Lock_);
    Failed_ = true;
    Changed_.notify_all();
  }

  std::mutex Lock_;
  std::condition_variable Changed_;
  bool Ready_ = false, Failed_ = false, Pending_ = false, Done_ = false;
  int64_t HeardAt_ = 0;
  std::atomic<bool> Quit_{false};
  std::thread Thread_;
};

// --- the window --------------------------------------------------------------------

struct TBuffer {
  wl_buffer* Buffer = nullptr;
  uint32_t* Pixels = nullptr;
  size_t Bytes = 0;
  bool Busy = false;
};

class TPatternWindow {
 public:
  explicit TPatternWindow(const TOptions& options) : Options_(options) {
    Width_ = options.Width;
    Height_ = options.Height;
  }
  ~TPatternWindow();

  void Connect();
  int Run();

  // Listeners of the Wayland objects.
  static void Global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  static void GlobalRemove(void*, wl_registry*, uint32_t) {}
  static void Ping(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
  static void SurfaceConfigure(void* data, xdg_surface* surface, uint32_t serial);
  static void ToplevelConfigure(void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array*);
  static void ToplevelClose(void* data, xdg_toplevel*) { static_cast<TPatternWindow*>(data)->Quit_ = true; }
  // Events of later versions than the one bound; never sent.
  static void ToplevelBounds(void*, xdg_toplevel*, int32_t, int32_t) {}
  static void ToplevelCapabilities(void*, xdg_toplevel*, wl_array*) {}
  static void Release(void* data, wl_buffer* buffer);
  static void FlashShown(void* data, wl_callback* callback, uint32_t milliseconds);
  static void SyncOutput(void*, struct wp_presentation_feedback*, wl_output*) {}
  static void Presented(void* data, struct wp_presentation_feedback* feedback, uint32_t, uint32_t, uint32_t, uint32_t,
                        uint32_t, uint32_t, uint32_t);
  static void Discarded(void* data, struct wp_presentation_feedback* feedback);

 private:

  // A picture whose presentation the compositor is to tell.
  struct TPictureFeedback {
    TPatternWindow* Window;
    uint32_t Counter;
    struct wp_presentation_feedback* Proxy;
  };
  void EndFeedback(TPictureFeedback* feedback);

  void MakeBuffers();
  void FreeBuffers();
  void Draw();
  int FlashLevelNow() const { return FlashStart_ < 0 ? 0 : PatternFlashLevel(WallMicros() - FlashStart_); }
  bool Command(const std::string& line);

  TOptions Options_;
  wl_display* Display_ = nullptr;
  wl_registry* Registry_ = nullptr;
  wl_compositor* Compositor_ = nullptr;
  wl_shm* Shm_ = nullptr;
  xdg_wm_base* WmBase_ = nullptr;
  wl_surface* Surface_ = nullptr;
  xdg_surface* XdgSurface_ = nullptr;
  xdg_toplevel* Toplevel_ = nullptr;
  int Width_, Height_;
  int PendingWidth_ = 0, PendingHeight_ = 0;
  bool Configured_ = false, Ready_ = false, Quit_ = false;
  bool AnnounceReady_ = false;  // said once the compositor has the first frame
  bool DamagedAll_ = false;     // quiet: the whole surface was damaged once
  bool Still_ = false;
  std::vector<TBuffer> Buffers_;
  std::vector<uint32_t> Background_;
  uint32_t Counter_ = 0;
  long Skipped_ = 0;
  int64_t FlashStart_ = -1;
  int DrawnFlash_ = 0;  // the flash square's level in the last frame
  // The first lit frame of the newest flash, until the compositor says it
  // is on the screen.
  wl_callback* FlashCallback_ = nullptr;
  int64_t FlashDrawnAt_ = 0;
  std::vector<int64_t> FlashLatencies_;
  std::unique_ptr<TBeeper> Beeper_;
  wp_presentation* Presentation_ = nullptr;
  std::vector<std::unique_ptr<TPictureFeedback>> Feedbacks_;
  // Pictures the compositor never showed (a newer one came before its
  // next frame).
  std::vector<uint32_t> Discarded_;
};

const wl_registry_listener kRegistryListener = {&TPatternWindow::Global, &TPatternWindow::GlobalRemove};
const xdg_wm_base_listener kWmBaseListener = {&TPatternWindow::Ping};
const xdg_surface_listener kSurfaceListener = {&TPatternWindow::SurfaceConfigure};
const xdg_toplevel_listener kToplevelListener = {&TPatternWindow::ToplevelConfigure, &TPatternWindow::ToplevelClose,
                                                 &TPatternWindow::ToplevelBounds, &TPatternWindow::ToplevelCapabilities};
const wl_buffer_listener kBufferListener = {&TPatternWindow::Release};
const wl_callback_listener kFlashShownListener = {&TPatternWindow::FlashShown};
const wp_presentation_feedback_listener kFeedbackListener = {&TPatternWindow::SyncOutput, &TPatternWindow::Presented,
                                                             &TPatternWindow::Discarded};

}  // namespace

// The listener tables above are declared before the class's statics are
// defined; the definitions follow.
void TPatternWindow::Global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                            uint32_t version) {
  auto* self = static_cast<TPatternWindow*>(data);
  if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
    self->Compositor_ =
        static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, std::min(version, 4u)));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    self->Shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
    self->WmBase_ = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(self->WmBase_, &kWmBaseListener, self);
  } else if (std::strcmp(interface, wp_presentation_interface.name) == 0) {
    self->Presentation_ = static_cast<wp_presentation*>(wl_registry_bind(registry, name, &wp_presentation_interface, 1));
  }
}

void TPatternWindow::EndFeedback(TPictureFeedback* feedback) {
  wp_presentation_feedback_destroy(feedback->Proxy);
  Feedbacks_.erase(std::find_if(Feedbacks_.begin(), Feedbacks_.end(),
                                [feedback](const std::unique_ptr<TPictureFeedback>& f) { return f.get() == feedback; }));
}

void TPatternWindow::Presented(void* data, struct wp_presentation_feedback*, uint32_t, uint32_t, uint32_t, uint32_t,
                               uint32_t, uint32_t, uint32_t) {
  auto* feedback = static_cast<TPictureFeedback*>(data);
  feedback->Window->EndFeedback(feedback);
}

void TPatternWindow::Discarded(void* data, struct wp_presentation_feedback*) {
  auto* feedback = static_cast<TPictureFeedback*>(data);
  feedback->Window->Discarded_.push_back(feedback->Counter);
  feedback->Window->EndFeedback(feedback);
}

void TPatternWindow::FlashShown(void* data, wl_callback* callback, uint32_t milliseconds) {
  auto* self = static_cast<TPatternWindow*>(data);
  // The compositor's time of the frame, in milliseconds of its monotonic
  // clock as a rule; the time the event came where it is not.
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const int64_t nowMs = static_cast<int64_t>(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000;
  const int64_t sinceShown = (nowMs - static_cast<int64_t>(milliseconds)) & 0xffffffff;
  const int64_t shown = WallMicros() - (sinceShown < 1000 ? sinceShown * 1000 : 0);
  self->FlashLatencies_.push_back(shown - self->FlashDrawnAt_);
  wl_callback_destroy(callback);
  if (self->FlashCallback_ == callback) self->FlashCallback_ = nullptr;
}

void TPatternWindow::SurfaceConfigure(void* data, xdg_surface* surface, uint32_t serial) {
  auto* self = static_cast<TPatternWindow*>(data);
  xdg_surface_ack_configure(surface, serial);
  const int w = self->PendingWidth_ > 0 ? self->PendingWidth_ : self->Width_;
  const int h = self->PendingHeight_ > 0 ? self->PendingHeight_ : self->Height_;
  if (w != self->Width_ || h != self->Height_ || !self->Configured_) {
    const bool resized = self->Configured_ && (w != self->Width_ || h != self->Height_);
    self->Width_ = std::max(w, kPatternMinWidth);
    self->Height_ = std::max(h, kPatternMinHeight);
    self->MakeBuffers();
    if (resized && self->Ready_) Say("size %d %d", self->Width_, self->Height_);
  }
  self->Configured_ = true;
  self->Draw();
}

void TPatternWindow::ToplevelConfigure(void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array*) {
  auto* self = static_cast<TPatternWindow*>(data);
  self->PendingWidth_ = width;
  self->PendingHeight_ = height;
}

void TPatternWindow::Release(void* data, wl_buffer* buffer) {
  auto* self = static_cast<TPatternWindow*>(data);
  for (TBuffer& b : self->Buffers_)
    if (b.Buffer == buffer) b.Busy = false;
}

TPatternWindow::~TPatternWindow() {
  FreeBuffers();
  if (Toplevel_) xdg_toplevel_destroy(Toplevel_);
  if (XdgSurface_) xdg_surface_destroy(XdgSurface_);
  if (Surface_) wl_surface_destroy(Surface_);
  if (FlashCallback_) wl_callback_destroy(FlashCallback_);
  for (const auto& f : Feedbacks_) wp_presentation_feedback_destroy(f->Proxy);
  if (Presentation_) wp_presentation_destroy(Presentation_);
  if (WmBase_) xdg_wm_base_destroy(WmBase_);
  if (Shm_) wl_shm_destroy(Shm_);
  if (Compositor_) wl_compositor_destroy(Compositor_);
  if (Registry_) wl_registry_destroy(Registry_);
  if (Display_) wl_display_disconnect(Display_);
}

void TPatternWindow::Connect() {
  Display_ = wl_display_connect(nullptr);
  if (!Display_) Fail("cannot connect to the Wayland display (WAYLAND_DISPLAY)");
  Registry_ = wl_display_get_registry(Display_);
  wl_registry_add_listener(Registry_, &kRegistryListener, this);
  wl_display_roundtrip(Display_);
  if (!Compositor_ || !Shm_ || !WmBase_) Fail("the compositor lacks wl_compositor, wl_shm or xdg_wm_base");
  if (Options_.Sound) {
    Beeper_ = std::make_unique<TBeeper>();
    if (!Beeper_->Ok()) Fail("no sound server to beep on (PULSE_SERVER)");
  }
  Still_ = Options_.Still;
  Surface_ = wl_compositor_create_surface(Compositor_);
  XdgSurface_ = xdg_wm_base_get_xdg_surface(WmBase_, Surface_);
  xdg_surface_add_listener(XdgSurface_, &kSurfaceListener, this);
  Toplevel_ = xdg_surface_get_toplevel(XdgSurface_);
  xdg_toplevel_add_listener(Toplevel_, &kToplevelListener, this);
  xdg_toplevel_set_app_id(Toplevel_, Options_.AppId.c_str());
  xdg_toplevel_set_title(Toplevel_, Options_.AppId.c_str());
  if (Options_.Fullscreen) xdg_toplevel_set_fullscreen(Toplevel_, nullptr);
  wl_surface_commit(Surface_);
}

void TPatternWindow::FreeBuffers() {
  for (TBuffer& b : Buffers_) {
    if (b.Buffer) wl_buffer_destroy(b.Buffer);
    if (b.Pixels) munmap(b.Pixels, b.Bytes);
  }
  Buffers_.clear();
}

// Three buffers in one memfd pool: the compositor may hold two.
void TPatternWindow::MakeBuffers() {
  FreeBuffers();
  DamagedAll_ = false;
  const int stride = Width_ * 4;
  const size_t bytes = static_cast<size_t>(stride) * static_cast<size_t>(Height_);
  const int fd = memfd_create("vexa_wlpattern", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes * 3)) != 0) Fail(std::string("memfd: ") + std::strerror(errno));
  auto* base = static_cast<uint8_t*>(mmap(nullptr, bytes * 3, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (base == MAP_FAILED) Fail(std::string("mmap: ") + std::strerror(errno));
  wl_shm_pool* pool = wl_shm_create_pool(Shm_, fd, static_cast<int32_t>(bytes * 3));
  for (int i = 0; i < 3; ++i) {
    TBuffer b;
    b.Buffer = wl_shm_pool_create_buffer(pool, static_cast<int32_t>(bytes * i), Width_, Height_, stride,
                                         WL_SHM_FORMAT_XRGB8888);
    wl_buffer_add_listener(b.Buffer, &kBufferListener, this);
    b.Pixels = reinterpret_cast<uint32_t*>(base + bytes * i);
    b.Bytes = i == 0 ? bytes * 3 : 0;  // the first one unmaps the whole pool
    Buffers_.push_back(b);
  }
  wl_shm_pool_destroy(pool);
  close(fd);
  Background_.resize(static_cast<size_t>(Width_) * static_cast<size_t>(Height_));
  for (int y = 0; y < Height_; ++y)
    for (int x = 0; x < Width_; ++x) Background_[static_cast<size_t>(y) * Width_ + x] = PatternBackground(x, y);
}

// The next frame into a free buffer: the background, then the bar, the
// panel and the square (the regions of PatternPixel, in its order).
void TPatternWindow::Draw() {
  TBuffer* free = nullptr;
  for (TBuffer& b : Buffers_)
    if (!b.Busy) {
      free = &b;
      break;
    }
  if (!free) {
    ++Skipped_;
    return;
  }
  const uint32_t counter = Counter_;
  const int flash = FlashLevelNow();
  uint32_t* px = free->Pixels;
  std::memcpy(px, Background_.data(), Background_.size() * sizeof(uint32_t));
  auto fill = [&](int x0, int y0, int w, int h, uint32_t rgb) {
    for (int y = std::max(y0, 0); y < std::min(y0 + h, Height_); ++y)
      std::fill(px + static_cast<size_t>(y) * Width_ + std::max(x0, 0),
                px + static_cast<size_t>(y) * Width_ + std::min(x0 + w, Width_), rgb);
  };
  // The quiet desktop's terminal: a twentieth of the picture, lines of
  // 8 x 16 character cells of which about half are inked, new every frame.
  const int termX = Width_ / 16, termY = Height_ / 8, termW = Width_ / 4, termH = Height_ / 5;
  if (Options_.Quiet) {
    fill(termX, termY, termW, termH, 0x101010u);
    unsigned seed = counter * 2654435761u + 1;
    for (int y = termY + 2; y + 14 <= termY + termH; y += 16)
      for (int x = termX + 2; x + 7 <= termX + termW; x += 8) {
        seed = seed * 1103515245u + 12345u;
        if ((seed >> 16) & 1)
          fill(x, y + static_cast<int>((seed >> 20) % 4), 3 + static_cast<int>((seed >> 24) % 4),
               6 + static_cast<int>((seed >> 26) % 6), 0xd0d0d0u);
      }
  } else {
    const int bar = PatternBarLeft(counter, Width_);
    for (int y = 0; y < Height_; ++y)
      for (int x = bar; x < std::min(bar + kPatternBarWidth, Width_); ++x)
        px[static_cast<size_t>(y) * Width_ + x] = ~Background_[static_cast<size_t>(y) * Width_ + x] & 0xffffffu;
  }
  fill(kPatternPanelX, kPatternPanelY, kPatternPanelWidth, kPatternPanelHeight, kPatternPanelColour);
  for (int bit = 0; bit < kPatternCounterBits; ++bit) {
    int cx, cy;
    PatternCellOrigin(bit, cx, cy);
    fill(cx, cy, kPatternCellSize, kPatternCellSize, (counter >> bit) & 1 ? 0xffffffu : 0x000000u);
  }
  fill(PatternFlashX(Width_), kPatternFlashY, kPatternFlashSize, kPatternFlashSize,
       static_cast<uint32_t>(flash) * 0x010101u);

  wl_surface_attach(Surface_, free->Buffer, 0, 0);
  if (Options_.Quiet && DamagedAll_) {
    wl_surface_damage(Surface_, termX, termY, termW, termH);
    wl_surface_damage(Surface_, kPatternPanelX, kPatternPanelY, kPatternPanelWidth, kPatternPanelHeight);
    wl_surface_damage(Surface_, PatternFlashX(Width_), kPatternFlashY, kPatternFlashSize, kPatternFlashSize);
  } else {
    wl_surface_damage(Surface_, 0, 0, Width_, Height_);
    DamagedAll_ = true;
  }
  if (flash > 0 && DrawnFlash_ == 0) {
    // The flash reaches the screen with this frame.
    if (FlashCallback_) wl_callback_destroy(FlashCallback_);
    FlashCallback_ = wl_surface_frame(Surface_);
    wl_callback_add_listener(FlashCallback_, &kFlashShownListener, this);
    FlashDrawnAt_ = WallMicros();
  }
  if (Presentation_) {
    auto feedback = std::make_unique<TPictureFeedback>(TPictureFeedback{this, counter, nullptr});
    feedback->Proxy = wp_presentation_feedback(Presentation_, Surface_);
    wp_presentation_feedback_add_listener(feedback->Proxy, &kFeedbackListener, feedback.get());
    Feedbacks_.push_back(std::move(feedback));
  }
  wl_surface_commit(Surface_);
  free->Busy = true;
  DrawnFlash_ = flash;
  ++Counter_;
  if (!Ready_) {
    Ready_ = true;
    AnnounceReady_ = true;
  }
}

bool TPatternWindow::Command(const std::string& line) {
  if (line == "quit") return false;
  if (line == "still") {
    Still_ = true;
  } else if (line == "move") {
    Still_ = false;
  } else if (line == "status") {
    Say("status %u %ld %d %d", Counter_ == 0 ? 0 : Counter_ - 1, Skipped_, Width_, Height_);
  } else if (line == "flash") {
    // Without sound the flash starts 50 ms from now, in time for a frame.
    FlashStart_ = Beeper_ ? Beeper_->Beep() : WallMicros() + 50000;
    if (FlashStart_ < 0) Fail("the beep did not start");
    Say("flash %lld", static_cast<long long>(FlashStart_));
  } else if (line == "discarded") {
    std::string list = "discarded";
    for (uint32_t c : Discarded_) list += " " + std::to_string(c);
    Say("%s", list.c_str());
  } else if (line == "shown") {
    std::string list = "shown";
    for (int64_t l : FlashLatencies_) list += " " + std::to_string(l);
    Say("%s", list.c_str());
  } else {
    std::fprintf(stderr, "vexa_wlpattern: unknown command '%s'\n", line.c_str());
  }
  return true;
}

int TPatternWindow::Run() {
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  itimerspec period{};
  period.it_interval.tv_nsec = 1000000000L / Options_.Fps;
  period.it_value = period.it_interval;
  timerfd_settime(timer, 0, &period, nullptr);
  std::string input;
  bool stdinOpen = true;
  while (!Quit_) {
    while (wl_display_prepare_read(Display_) != 0) wl_display_dispatch_pending(Display_);
    wl_display_flush(Display_);
    pollfd fds[3] = {{wl_display_get_fd(Display_), POLLIN, 0}, {timer, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, stdinOpen ? 3 : 2, -1) < 0 && errno != EINTR) {
      wl_display_cancel_read(Display_);
      break;
    }
    if (fds[0].revents & POLLIN) {
      if (wl_display_read_events(Display_) < 0) Fail("lost the Wayland display");
    } else {
      wl_display_cancel_read(Display_);
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) Fail("lost the Wayland display");
    if (wl_display_dispatch_pending(Display_) < 0) Fail("lost the Wayland display");
    if (AnnounceReady_) {
      // After a round trip the compositor has handled the first frame: the
      // window exists for anyone who asks it.
      AnnounceReady_ = false;
      if (wl_display_roundtrip(Display_) < 0) Fail("lost the Wayland display");
      Say("ready %d %d", Width_, Height_);
    }
    if (fds[1].revents & POLLIN) {
      uint64_t ticks = 0;
      // A still picture changes only while the flash square does, and once
      // more when it has gone dark, however late this tick comes.
      if (read(timer, &ticks, sizeof ticks) > 0 && Configured_ &&
          (!Still_ || FlashLevelNow() != DrawnFlash_))
        Draw();
    }
    if (stdinOpen && (fds[2].revents & (POLLIN | POLLHUP))) {
      char chunk[256];
      const ssize_t n = read(0, chunk, sizeof chunk);
      if (n <= 0) {
        stdinOpen = false;  // keeps running until killed
      } else {
        input.append(chunk, static_cast<size_t>(n));
        size_t end;
        while ((end = input.find('\n')) != std::string::npos) {
          const std::string line = input.substr(0, end);
          input.erase(0, end + 1);
          if (!Command(line)) Quit_ = true;
        }
      }
    }
  }
  close(timer);
  return 0;
}

int main(int argc, char** argv) {
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: vexa_wlpattern [--size WxH] [--fullscreen] [--app-id ID] [--fps N] [--still] [--quiet] "
                 "[--sound]\n"
                 "       (the window is at least %dx%d)\n",
                 kPatternMinWidth, kPatternMinHeight);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  TPatternWindow window(options);
  window.Connect();
  return window.Run();
}
