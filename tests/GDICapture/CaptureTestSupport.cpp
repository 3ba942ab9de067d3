/*
 * Helpers behind the capture tests. Environment checks decide whether display or sound tests may
 * run, and a wrapper opens, reads and closes the "gdicapture" input through the program's format
 * functions. X test windows draw through a back pixmap, while pointer, grab and screen queries
 * each use a short-lived connection of their own. A tone player's thread writes 10 ms PulseAudio
 * chunks while callers set pitch and length under a shared mutex. The captured packets are then
 * split by stream and decoded into pixels, counters, samples and a frequency to check what the
 * windows and the player produced.
 */
#include "CaptureTestSupport.h"

#include <X11/Xlib.h>

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <dirent.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/time.h>
}

#include "Base/ProgramFormats.h"

namespace vexa::test {

namespace {

// A variable set to the empty string counts as unset.
bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

bool HaveDisplay() {
  if (!EnvSet("DISPLAY")) return false;
  // One connection stays open for the whole run: an X server resets when its
  // last client leaves, and refuses connections while it does.
  static Display* const keeper = XOpenDisplay(nullptr);
  return keeper != nullptr;
}
// Only the variable is checked; no connection to the sound server is tried.
bool HaveSound() { return EnvSet("PULSE_SERVER"); }

// --- capture input --------------------------------------------------------

int TCaptureInput::Open(const std::string& url, const std::map<std::string, std::string>& options) {
  // Closing first lets an input be opened again without leaking the previous context.
  Close();
  AVDictionary* dict = nullptr;
  for (const auto& [k, v] : options) av_dict_set(&dict, k.c_str(), v.c_str(), 0);
  // The open takes the entries it recognises out of the dictionary; whatever is left is freed
  // right after, whether the open succeeded or not.
  const int ret = OpenProgramInput(&S_, CaptureInputFormat(), url, &dict);
  av_dict_free(&dict);
  return ret;
}

void TCaptureInput::Close() { CloseProgramInput(&S_, CaptureInputFormat()); }

TCaptureContext& TCaptureInput::Context() const {
  // Valid only after a successful Open, since the private data is read as TCaptureOptions through
  // S_.
  return *static_cast<TCaptureOptions*>(S_->priv_data)->Context;
}

int TCaptureInput::Read(AVPacket* pkt) { return ReadProgramInput(S_, CaptureInputFormat(), pkt); }

std::vector<::vexa::TPacketPtr> TCaptureInput::ReadUntil(
    const std::function<bool(const std::vector<::vexa::TPacketPtr>&)>& stop, int maxMs) {
  std::vector<::vexa::TPacketPtr> packets;
  // The deadline is in av_gettime microseconds, hence the factor of 1000 on milliseconds.
  const int64_t end = av_gettime() + static_cast<int64_t>(maxMs) * 1000;
  while (av_gettime() < end) {
    ::vexa::TPacketPtr pkt(av_packet_alloc());
    const int ret = Read(pkt.get());
    if (ret == AVERROR(EAGAIN)) {
      // EAGAIN is retried until the deadline. In nonblocking mode a 2 ms sleep keeps the loop from
      // spinning.
      if (S_->flags & AVFMT_FLAG_NONBLOCK) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    // Any other negative result, end of stream included, ends reading, and the packets read so far
    // are returned.
    if (ret < 0) break;
    packets.push_back(std::move(pkt));
    if (stop(packets)) break;
  }
  return packets;
}

std::vector<::vexa::TPacketPtr> TCaptureInput::ReadFor(int ms) {
  // The stop predicate never fires, so only the deadline ends the reading.
  return ReadUntil([](const std::vector<::vexa::TPacketPtr>&) { return false; }, ms);
}

std::vector<const AVPacket*> OfStream(const std::vector<::vexa::TPacketPtr>& packets, int index) {
  std::vector<const AVPacket*> out;
  for (const ::vexa::TPacketPtr& p : packets)
    if (p->stream_index == index) out.push_back(p.get());
  return out;
}

uint32_t PixelAt(const AVPacket* frame, int width, int x, int y) {
  // Rows are taken as unpadded: pixel (x, y) starts at byte (y × width + x) × 4.
  const uint8_t* p = frame->data + (static_cast<size_t>(y) * width + x) * 4;
  // The bytes are B, G, R, 0, so byte 2 lands in bits 16 to 23. For example, bytes 0x40 0x40 0x40
  // give 0x404040, kGrey.
  return (static_cast<uint32_t>(p[2]) << 16) | (p[1] << 8) | p[0];
}

// --- X test windows -------------------------------------------------------

TTestWindow::TTestWindow(int x, int y, int width, int height, uint32_t rgb, XWindowId parent)
    : Width_(width), Height_(height) {
  Display_ = XOpenDisplay(nullptr);
  if (!Display_) throw std::runtime_error("no X display");
  const int screen = DefaultScreen(Display_);
  XSetWindowAttributes attrs{};
  // The window manager will not move or decorate the window, so it lands exactly at (x, y).
  attrs.override_redirect = True;  // placed exactly where asked
  attrs.background_pixel = Pixel(rgb);
  Window_ = XCreateWindow(Display_, parent ? parent : RootWindow(Display_, screen), x, y, width, height, 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  // The back pixmap matches the window's size and the screen depth, so Present can copy it one to
  // one.
  Back_ = XCreatePixmap(Display_, Window_, width, height, DefaultDepth(Display_, screen));
  Gc_ = XCreateGC(Display_, Window_, 0, nullptr);
  XMapRaised(Display_, Window_);
  // Fill draws and presents, so the window already shows its colour when the constructor returns.
  Fill(rgb);
}

TTestWindow::~TTestWindow() {
  // Resources are released in reverse order of creation, and the window's own connection is closed
  // last.
  XFreeGC(Display_, Gc_);
  XFreePixmap(Display_, Back_);
  XDestroyWindow(Display_, Window_);
  XCloseDisplay(Display_);
}

unsigned long TTestWindow::Pixel(uint32_t rgb) {
  XColor c{};
  // An 8-bit channel times 257 fills the 16-bit X range: 0xff gives 0xffff and 0x40 gives 0x4040.
  // XAllocColor returns the pixel value the default colormap assigns.
  c.red = static_cast<unsigned short>(((rgb >> 16) & 0xff) * 257);
  c.green = static_cast<unsigned short>(((rgb >> 8) & 0xff) * 257);
  c.blue = static_cast<unsigned short>((rgb & 0xff) * 257);
  c.flags = DoRed | DoGreen | DoBlue;
  XAllocColor(Display_, DefaultColormap(Display_, DefaultScreen(Display_)), &c);
  return c.pixel;
}

void TTestWindow::Present() {
  // One XCopyArea moves the whole picture, so a capture never sees a half-drawn update. Sync
  // returns only after the server has processed it.
  XCopyArea(Display_, Back_, Window_, Gc_, 0, 0, Width_, Height_, 0, 0);
  Sync();
}

void TTestWindow::Fill(uint32_t rgb) {
  XSetForeground(Display_, Gc_, Pixel(rgb));
  XFillRectangle(Display_, Back_, Gc_, 0, 0, Width_, Height_);
  // The background is set too, so anything the server repaints from it matches the fill.
  XSetWindowBackground(Display_, Window_, Pixel(rgb));
  Present();
}

void TTestWindow::DrawCounter(int value) {
  XSetForeground(Display_, Gc_, Pixel(0x000080));
  XFillRectangle(Display_, Back_, Gc_, 0, 0, Width_, Height_);
  XSetForeground(Display_, Gc_, Pixel(kMagenta));
  XDrawRectangle(Display_, Back_, Gc_, 0, 0, Width_ - 1, Height_ - 1);
  // Bit i goes to the 16x16 block at x = 8 + 20i. The centre of that block, (16 + 20i, 16), is
  // where ReadCounter samples.
  for (int i = 0; i < 8; ++i) {
    XSetForeground(Display_, Gc_, Pixel((value >> i) & 1 ? kWhite : kGrey));
    XFillRectangle(Display_, Back_, Gc_, 8 + 20 * i, 8, 16, 16);
  }
  Present();
}

void TTestWindow::Move(int x, int y) {
  XMoveWindow(Display_, Window_, x, y);
  Sync();
}

void TTestWindow::SetSolidCursor(uint32_t rgb, int size, int hot) {
  // A depth-1 pixmap filled with 1 serves as both shape and mask, so the whole size × size square
  // shows the foreground colour.
  Pixmap bits = XCreatePixmap(Display_, Window_, size, size, 1);
  GC gc = XCreateGC(Display_, bits, 0, nullptr);
  XSetForeground(Display_, gc, 1);
  XFillRectangle(Display_, bits, gc, 0, 0, size, size);
  XColor fg{}, bg{};
  fg.red = static_cast<unsigned short>(((rgb >> 16) & 0xff) * 257);
  fg.green = static_cast<unsigned short>(((rgb >> 8) & 0xff) * 257);
  fg.blue = static_cast<unsigned short>((rgb & 0xff) * 257);
  Cursor cursor = XCreatePixmapCursor(Display_, bits, bits, &fg, &bg, hot, hot);
  XDefineCursor(Display_, Window_, cursor);
  // X keeps the cursor while the window still references it, so freeing our handle here does not
  // remove it.
  XFreeCursor(Display_, cursor);
  XFreeGC(Display_, gc);
  XFreePixmap(Display_, bits);
  Sync();
}

void TTestWindow::Sync() { XSync(Display_, False); }

int ReadCounter(const AVPacket* frame, int frameWidth, int ox, int oy) {
  int value = 0;
  for (int i = 0; i < 8; ++i) {
    const uint32_t p = PixelAt(frame, frameWidth, ox + 16 + 20 * i, oy + 16);
    // For example, white blocks 0 and 2 with grey elsewhere give 5. Any other colour, such as a
    // covered window, returns -1 at once.
    if (p == TTestWindow::kWhite)
      value |= 1 << i;
    else if (p != TTestWindow::kGrey)
      return -1;
  }
  return value;
}

void MovePointer(int x, int y) {
  Display* d = XOpenDisplay(nullptr);

  // Screen -1 means the current screen for XTest.
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
  // Polls at most 100 times, 5 ms apart, and then returns even if the pointer has not arrived.
  for (int i = 0; i < 100; ++i) {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    if (rx == x && ry == y) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  XCloseDisplay(d);
}

void StallDisplay(int ms) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  // The grab is taken on a separate connection, so the test's other connections stall until
  // XUngrabServer.
  XGrabServer(d);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  XUngrabServer(d);
  XSync(d, False);
  XCloseDisplay(d);
}

void ScreenSize(int& width, int& height) {
  Display* d = XOpenDisplay(nullptr);
  width = DisplayWidth(d, DefaultScreen(d));
  height = DisplayHeight(d, DefaultScreen(d));
  XCloseDisplay(d);
}

int ThreadCount() {
  DIR* dir = opendir("/proc/self/task");
  int n = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

// --- sound ------------------------------------------------------------------

TTonePlayer::TTonePlayer(int rate) : Rate_(rate) {
  // The constructor waits up to 300 × 10 ms = 3 s, until Run sets Ok_ or gives up by setting
  // Quit_.
  Thread_ = std::thread([this] { Run(); });
  // Wait until the stream plays (or failed).
  for (int i = 0; i < 300 && !Ok_.load() && !Quit_.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TTonePlayer::~TTonePlayer() {
  // Run sees Quit_ before its next chunk, and the join waits until it has freed the stream.
  Quit_.store(true);
  Changed_.notify_all();
  Thread_.join();
}

void TTonePlayer::Run() {
  pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(Rate_), 2};
  pa_buffer_attr attr;
  // Every field is set to all ones, which PulseAudio reads as its default. Only tlength is set:
  // Rate × 4 bytes per stereo s16 frame × 30 / 1000, e.g. 5292 bytes at 44100 Hz.
  std::memset(&attr, 0xff, sizeof attr);
  attr.tlength = static_cast<uint32_t>(Rate_ * 4 * 30 / 1000);  // 30 ms ahead
  // An unset variable passes null, which selects the server's default sink.
  const char* sink = std::getenv("VEXA_TEST_SINK");
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "vexa-test", PA_STREAM_PLAYBACK, sink, "tone", &spec, nullptr,
                               &attr, &error);
  if (!s) {
    // Setting Quit_ ends the constructor's wait early, with Ok() still false.
    Quit_.store(true);
    return;
  }
  // For example, 441 frames per chunk at 44100 Hz.
  const int chunk = Rate_ / 100;  // 10 ms
  std::vector<int16_t> pcm(static_cast<size_t>(chunk) * 2);
  double phase = 0;
  bool first = true;
  const int64_t started = av_gettime();
  while (!Quit_.load()) {
    double hz = 0;
    bool beep = false;
    {
      std::lock_guard<std::mutex> guard(Lock_);
      if (BeepPending_) {
        beep = true;
        BeepPending_ = false;
      }
      if (RemainingFrames_ != 0) hz = Hz_;
    }
    // A beep's first sample is in the chunk about to be written, heard after the current latency,
    // so BeepTime_ is now plus that latency in microseconds; BeepDone_ then releases Beep.
    if (beep) {
      const pa_usec_t latency = pa_simple_get_latency(s, &error);
      std::lock_guard<std::mutex> guard(Lock_);
      BeepTime_ = av_gettime() + static_cast<int64_t>(latency);
      BeepDone_ = true;
      Changed_.notify_all();
    }
    for (int i = 0; i < chunk; ++i) {
      int16_t v = 0;
      if (hz > 0) {
        // The phase carries across chunks, so the sine is continuous at chunk boundaries. Both
        // channels get the same value, at 12000 of 32767.
        v = static_cast<int16_t>(12000 * std::sin(phase));
        phase += 2 * M_PI * hz / Rate_;
      }
      pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    {
      std::lock_guard<std::mutex> guard(Lock_);
      // The count drops by whole chunks, so a beep lasts whole chunks. For example, 25 ms at 44100
      // Hz is 1102 frames, played as three chunks (1102, 661, 220 left), 30 ms in all. A negative
      // count is never lowered.
      if (RemainingFrames_ > 0) RemainingFrames_ = std::max<int64_t>(RemainingFrames_ - chunk, 0);
    }
    // The write blocks until the server has room, which paces the loop in real time. A failed
    // write ends playback.
    if (pa_simple_write(s, pcm.data(), pcm.size() * sizeof(int16_t), &error) < 0) break;
    // Ready once the sink's latency has settled to what the stream asked.
    if (first && (pa_simple_get_latency(s, &error) < 80000 || av_gettime() - started > 3000000)) {
      Ok_.store(true);
      first = false;
    }
  }
  pa_simple_free(s);
}

int64_t TTonePlayer::Beep(double hz, int ms) {
  std::unique_lock<std::mutex> lock(Lock_);
  Hz_ = hz;
  RemainingFrames_ = static_cast<int64_t>(Rate_) * ms / 1000;
  BeepPending_ = true;
  BeepDone_ = false;
  // Waits up to 2 s for Run to record the start time. On timeout it returns whatever BeepTime_
  // last held.
  Changed_.wait_for(lock, std::chrono::seconds(2), [this] { return BeepDone_; });
  return BeepTime_;
}

void TTonePlayer::Tone(double hz) {
  std::lock_guard<std::mutex> guard(Lock_);
  Hz_ = hz;
  // -1 marks an endless tone, since Run only lowers positive counts.
  RemainingFrames_ = -1;
}

void TTonePlayer::Silence() {
  std::lock_guard<std::mutex> guard(Lock_);
  // Zero silences from the next chunk and also ends a beep still playing.
  RemainingFrames_ = 0;
}

TTonePlayer& SharedPlayer() {
  // A function-local static: built on the first call and destroyed, with its thread joined, at
  // program exit.
  static TTonePlayer player;
  return player;
}

std::vector<int16_t> LeftChannel(const std::vector<const AVPacket*>& packets) {
  std::vector<int16_t> out;
  for (const AVPacket* p : packets) {
    const int16_t* s = reinterpret_cast<const int16_t*>(p->data);
    // Even indices are left samples. The bound keeps each pair's right sample inside the packet: 8
    // bytes are 4 samples, giving left samples 0 and 2.
    for (int i = 0; i + 1 < p->size / 2; i += 2) out.push_back(s[i]);
  }
  return out;
}

double MeasureFrequency(const std::vector<int16_t>& samples, int rate) {
  int loudest = 0;
  for (int16_t v : samples) loudest = std::max(loudest, std::abs(static_cast<int>(v)));
  std::vector<double> periods;
  double previous = -1;  // the last rising crossing, in samples
  int peak = 0;          // the loudest sample since it
  for (size_t i = 1; i < samples.size(); ++i) {
    peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
    // Only rising crossings count: the previous sample is negative and the current one is not.
    if (samples[i - 1] >= 0 || samples[i] < 0) continue;
    const double a = samples[i - 1], b = samples[i];
    // The crossing is interpolated linearly. For example, a = -100, b = 300 at i = 10 gives 9 +
    // 100/400 = 9.25.
    const double crossing = static_cast<double>(i - 1) + a / (a - b);
    // The first crossing only sets a start. Later periods are kept only if the cycle peaked at a
    // quarter of the loudest sample or more.
    if (previous >= 0 && peak * 4 >= loudest) periods.push_back(crossing - previous);
    previous = crossing;
    peak = 0;
  }
  if (periods.empty() || loudest == 0) return 0;
  // nth_element puts the median period in place (the upper one for an even count). For example, a
  // period of 100.227 samples at 44100 Hz gives about 440 Hz.
  std::nth_element(periods.begin(), periods.begin() + static_cast<ptrdiff_t>(periods.size() / 2), periods.end());
  return rate / periods[periods.size() / 2];
}

}  // namespace vexa::test
