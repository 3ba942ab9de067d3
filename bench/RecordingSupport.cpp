#include "RecordingSupport.h"

#include <X11/Xlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/time.h>
}

#include "Base/MainThread.h"
#include "FFEncode/FFEncode.h"
#include "FFLog/FFLog.h"
#include "GDICapture/CaptureFormat.h"
#include "Recovery/FinishRecording.h"
#include "Recovery/WriteThrough.h"

namespace vexabench {

TSquare MovingSquare(long n, int width, int height) {
  const int box = height / 4;
  const int span = width - box;
  const int x = span > 0 ? static_cast<int>(n * 12 % (2 * span)) : 0;
  return TSquare{x < span ? x : 2 * span - x, (height - box) / 2, box,
                 0xe0c020 + static_cast<unsigned long>(n % 64)};
}

TFilledRect TQuietDesktop::Terminal() const { return {Width_ / 16, Height_ / 8, Width_ / 4, Height_ / 5, 0x101010}; }

std::vector<TFilledRect> TQuietDesktop::Still() const {
  std::vector<TFilledRect> rects{{0, 0, Width_, Height_, kMovingPictureBackground}};
  for (int i = 0; i < 6; ++i)
    rects.push_back({Width_ / 3 + i * Width_ / 14, Height_ / 4 + i * Height_ / 18, Width_ / 4, Height_ / 3,
                     0x808080 + 0x101010 * static_cast<unsigned long>(i)});
  return rects;
}

std::vector<TFilledRect> TQuietDesktop::NextTerminal() {
  const TFilledRect t = Terminal();
  std::vector<TFilledRect> rects{t};
  // Lines of character cells of 8 x 16, about half of them inked.
  const unsigned long ink = 0xd0d0d0 - static_cast<unsigned long>(Frame_ % 32);
  for (int y = t.Y + 2; y + 14 <= t.Y + t.H; y += 16)
    for (int x = t.X + 2; x + 7 <= t.X + t.W; x += 8) {
      Seed_ = Seed_ * 1103515245u + 12345u;
      if ((Seed_ >> 16) & 1)
        rects.push_back({x, y + static_cast<int>((Seed_ >> 20) % 4), 3 + static_cast<int>((Seed_ >> 24) % 4),
                         6 + static_cast<int>((Seed_ >> 26) % 6), ink});
    }
  ++Frame_;
  return rects;
}

namespace {

// The child's work: opens the display, tells the parent the screen's size
// through `ready` (two ints, or nothing when there is no display) and draws
// until it is killed.
[[noreturn]] void DrawMovingPicture(int fps, int ready, TScene scene) {
  Display* display = XOpenDisplay(nullptr);
  int size[2] = {0, 0};
  if (!display) {
    close(ready);
    _exit(1);
  }
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(display, screen);
  const Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(display, window);
  GC gc = XCreateGC(display, window, 0, nullptr);
  // Each picture is drawn off screen and shown by one copy, which the server
  // does between two grabs: a grab never sees half a picture.
  const Pixmap pixmap = XCreatePixmap(display, window, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                      static_cast<unsigned>(DefaultDepth(display, screen)));
  // The quiet desktop: still windows, and a terminal of a twentieth of the
  // screen whose text changes every frame.
  TQuietDesktop quiet(width, height);
  const TFilledRect term = quiet.Terminal();
  // Rectangles of one colour in a row go in one request.
  std::vector<XRectangle> batch;
  auto draw = [&](const std::vector<TFilledRect>& rects) {
    for (size_t i = 0; i < rects.size();) {
      batch.clear();
      size_t j = i;
      for (; j < rects.size() && rects[j].Colour == rects[i].Colour; ++j)
        batch.push_back(XRectangle{static_cast<short>(rects[j].X), static_cast<short>(rects[j].Y),
                                   static_cast<unsigned short>(rects[j].W), static_cast<unsigned short>(rects[j].H)});
      XSetForeground(display, gc, rects[i].Colour);
      XFillRectangles(display, pixmap, gc, batch.data(), static_cast<int>(batch.size()));
      i = j;
    }
  };
  if (scene == TScene::Quiet) {
    draw(quiet.Still());
    XCopyArea(display, pixmap, window, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0);
  }
  XSync(display, False);
  size[0] = width;
  size[1] = height;
  if (write(ready, size, sizeof size) != static_cast<ssize_t>(sizeof size)) _exit(1);
  close(ready);
  const auto period = std::chrono::microseconds(1000000 / fps);
  auto due = std::chrono::steady_clock::now();
  for (long frame = 0;; ++frame) {
    if (scene == TScene::Quiet) {
      draw(quiet.NextTerminal());
      XCopyArea(display, pixmap, window, gc, term.X, term.Y, static_cast<unsigned>(term.W),
                static_cast<unsigned>(term.H), term.X, term.Y);
    } else {
      const TSquare s = MovingSquare(frame, width, height);
      XSetForeground(display, gc, kMovingPictureBackground);
      XFillRectangle(display, pixmap, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
      XSetForeground(display, gc, s.Colour);
      XFillRectangle(display, pixmap, gc, s.X, s.Y, static_cast<unsigned>(s.Size), static_cast<unsigned>(s.Size));
      XCopyArea(display, pixmap, window, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0);
    }
    XSync(display, False);
    due += period;
    std::this_thread::sleep_until(due);
  }
}

}  // namespace

const char* SceneName(TScene scene) { return scene == TScene::Quiet ? "quiet desktop" : "moving picture"; }

TMovingPicture::TMovingPicture(int fps, TScene scene) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return;
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
    DrawMovingPicture(fps, pipeEnds[1], scene);
  }
  close(pipeEnds[1]);
  int size[2] = {0, 0};
  const bool ready = child > 0 && read(pipeEnds[0], size, sizeof size) == static_cast<ssize_t>(sizeof size);
  close(pipeEnds[0]);
  if (child > 0 && !ready) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return;
  }
  Child_ = child;
  Width_ = size[0];
  Height_ = size[1];
}

TMovingPicture::~TMovingPicture() {
  if (Child_ <= 0) return;
  kill(Child_, SIGTERM);
  waitpid(Child_, nullptr, 0);
}

const char* ProfileName(TProfile p) {
  static const char* const names[] = {"mp4", "swf", "flv", "wmv", "mkv", "avi", "webm"};
  return names[p];
}

const char* ProfileExtension(TProfile p) {
  static const char* const extensions[] = {".mp4", ".swf", ".flv", ".wmv", ".mkv", ".avi", ".webm"};
  return extensions[p];
}

std::string RecorderInputLine(const std::string& size, int rate, bool audio) {
  std::string line = " -f gdicapture  -capture_offset 0,0 -capture_flags +showframe+client+cursor  -s " + size +
                     " -r " + std::to_string(rate);
  if (!GrabChanges()) line += " -grab_changes 0 ";
  if (audio) line += " -ar 44100 -ac 2 -sample_fmt s16 ";
  // The recorder's real-time buffer: half a second of pictures, at most
  // 256 MiB, where the libraries' default holds less (the capture format
  // takes the option ten times over; app/core/RecordingLines.cpp).
  int width = 0, height = 0;
  std::sscanf(size.c_str(), "%dx%d", &width, &height);
  const double bytes = std::min(4.0 * width * height * rate * 0.5, 256.0 * 1024 * 1024);
  const auto option = static_cast<long long>(std::ceil(bytes / 10));
  if (option > 3041280) line += " -rtbufsize " + std::to_string(option) + " ";
  return line;
}

namespace {
bool CrashSafeOn = true;
bool GrabChangesOn = true;
}

void SetCrashSafe(bool on) { CrashSafeOn = on; }
bool CrashSafe() { return CrashSafeOn; }
void SetGrabChanges(bool on) { GrabChangesOn = on; }
bool GrabChanges() { return GrabChangesOn; }

std::string RecorderOutputLine(TProfile p, const std::string& size, int rate, bool audio, bool realTime) {
  // The recorder's own table; mp4's sound encoder is the libraries' aac.
  static const char* const codecs[] = {"",
                                       " -c:a libmp3lame",
                                       " -c:a libmp3lame",
                                       " -c:v wmv2 -c:a wmav2",
                                       " -pix_fmt yuv420p  -c:v libx264 ",
                                       " -c:v rawvideo -pix_fmt bgr24",
                                       " -f webm  -c:v libvpx -pix_fmt yuv420p -c:a libvorbis"};
  // Live capture: encoder settings that keep up with the screen, by its
  // pixels a second (the recorder's rule, app/core/RecordingLines.cpp).
  int width = 0, height = 0;
  std::sscanf(size.c_str(), "%dx%d", &width, &height);
  const bool beyond1080p30 = static_cast<double>(width) * height * rate > 1920.0 * 1080 * 30 * 1.01;
  const char* const realTimeOptions[] = {
      "", "", "", "", beyond1080p30 ? " -preset ultrafast " : " -preset superfast ", "",
      beyond1080p30 ? " -deadline realtime -cpu-used -16 " : " -deadline realtime -cpu-used 16 "};
  long threads = sysconf(_SC_NPROCESSORS_ONLN);
  if (realTime && p == pfWebm) threads = 1;  // VP8's threads spin while they wait
  std::string line = p == pfMp4 ? " -c:v mpeg4 -c:a aac" : "";
  line += " -s " + size + codecs[p];
  if (realTime) line += realTimeOptions[p];
  // The recorder's crash-safe table (app/core/CrashSafeLines.cpp).
  static const char* const crashSafe[] = {
      " -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 500000 -flush_packets 1 ",
      " -flush_packets 1 ",
      " -flush_packets 1 ",
      " -flush_packets 1 ",
      " -cluster_time_limit 500 -flush_packets 1 ",
      " -flush_packets 1 ",
      " -lag-in-frames 0 -cluster_time_limit 500 -flush_packets 1 "};
  if (CrashSafeOn) line += (p == pfAvi ? std::string() : " -g " + std::to_string(rate)) + crashSafe[p];
  line += " -ac 2 ";
  if (audio) line += " -b:a 128k -ar 44100";
  line += " -sn -b:v 768k -qscale 6 ";
  if (threads > 1 || (realTime && p == pfWebm)) line += "  -threads " + std::to_string(threads);
  line += "   -async 1 -vsync 1 ";
  return line;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

namespace {

// The X server of $DISPLAY when it is an Xvfb of this session (started by
// scripts/test-env.sh): its pid, or 0.
int FindXvfb() {
  const char* display = std::getenv("DISPLAY");
  if (!display) return 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  int found = 0;
  while (dirent* e = readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = cmd.find('\0');
    const std::string program = cmd.substr(0, end);
    const std::string first = end == std::string::npos ? "" : cmd.substr(end + 1, cmd.find('\0', end + 1) - end - 1);
    if (program.size() >= 4 && program.compare(program.size() - 4, 4, "Xvfb") == 0 && first == display) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

// The name and the user + system CPU seconds of a /proc/.../stat file;
// false when it cannot be read.
bool ReadStat(const std::string& path, std::string& name, double& cpu) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  name = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::atof(f.c_str());
    if (i == 15) {
      stime = std::atof(f.c_str());
      break;
    }
  }
  cpu = (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return true;
}

// CPU seconds of this process's threads by name (threads of one name added up).
std::map<std::string, double> ThreadCpuSeconds() {
  std::map<std::string, double> byName;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return byName;
  while (dirent* e = readdir(tasks)) {
    std::string name;
    double cpu = 0;
    if (e->d_name[0] != '.' && ReadStat(std::string("/proc/self/task/") + e->d_name + "/stat", name, cpu))
      byName[name] += cpu;
  }
  closedir(tasks);
  return byName;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
  return 0;
}

// Starts a new peak of resident memory (VmHWM).
void ResetPeakMemory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

struct TLogFigures {
  std::mutex Lock;
  int64_t CaptureStart = 0;  // av_gettime of the first read of the input
  int64_t FirstFrame = 0;    // and of the first frame grabbed
  int Lost = 0;
  std::atomic<int64_t> StopAt{0};
  int GrabberDrops = 0;
  int Dup = 0, Drop = 0;
  std::string FinalLine;
};

}  // namespace

// User + system CPU seconds of a process.
double CpuSecondsOf(int pid) {
  std::string name;
  double cpu = 0;
  return ReadStat("/proc/" + std::to_string(pid) + "/stat", name, cpu) ? cpu : 0;
}

TRecordingFigures Record(TProfile p, const std::string& size, int rate, double seconds, bool audio, bool realTime) {
  TRecordingFigures r;
  TLogFigures figures;
  vexa::TFFLogger& logger = vexa::GetFFLogger();
  logger.SetTriggerEventInMainThread(false);
  logger.SetLogLevel(vexa::llDebug);
  const std::regex lost("We lost (\\d+) frames");
  const std::regex dupDrop("dup=(\\d+) drop=(\\d+)");
  logger.SetOnLog([&](const void*, uint32_t, vexa::TLogLevel level, const std::string& msg) {
    std::smatch m;
    std::lock_guard<std::mutex> guard(figures.Lock);
    if (figures.CaptureStart == 0 && msg.find("Count of GDI objects") != std::string::npos)
      figures.CaptureStart = av_gettime();
    if (figures.FirstFrame == 0 && msg.find("First frame grabbed") != std::string::npos)
      figures.FirstFrame = av_gettime();
    if (level > vexa::llInfo) return;
    const int64_t stop = figures.StopAt.load();
    const bool beforeStop = !stop || av_gettime() < stop;
    if (beforeStop && std::regex_search(msg, m, lost)) figures.Lost += std::stoi(m[1]);
    if (beforeStop && msg.find("frame dropped!") != std::string::npos) ++figures.GrabberDrops;
    if (msg.find("Lsize=") != std::string::npos) {
      figures.FinalLine = msg;
      if (std::regex_search(msg, m, dupDrop)) {
        figures.Dup = std::stoi(m[1]);
        figures.Drop = std::stoi(m[2]);
      }
    }
  });

  auto fail = [&](const std::string& text) {
    r.Failed = true;
    r.Error = text;
    logger.SetOnLog(nullptr);
    return r;
  };

  vexa::TFFEncoder encoder;
  if (!encoder.LoadLibraries("")) return fail(encoder.LastErrMsg());
  vexa::RegisterCaptureInput();
  int written = 0;
  bool ended = false;
  vexa::TTerminateInfo result;
  encoder.SetOnProgress([&](void*, vexa::PProgressInfo info) {
    if (info->FileIndex == -1) written = info->FrameNumber;
  });
  encoder.SetOnTerminate([&](void*, const vexa::TTerminateInfo& info) {
    if (info.TaskIndex >= 0)
      result = info;
    else
      ended = true;
  });

  ResetPeakMemory();
  const int64_t startPressed = av_gettime();
  vexa::TInputOptions in;
  vexa::InitInputOptions(&in);
  in.FileOptions = RecorderInputLine(size, rate, audio);
  const int task = encoder.AddTask(audio ? "video=0:audio=-1" : "video=0", &in);
  if (task < 0) return fail(encoder.LastErrMsg());
  char dir[] = "/tmp/vexa-bench.XXXXXX";
  if (!mkdtemp(dir)) return fail("no temporary folder");
  const std::string file = std::string(dir) + "/recording" + ProfileExtension(p);
  vexa::TOutputOptions out;
  vexa::InitOutputOptions(&out);
  out.FileOptions = RecorderOutputLine(p, size, rate, audio, realTime);
  if (encoder.SetOutput(task, file, &out) < 0) {
    rmdir(dir);
    return fail(encoder.LastErrMsg());
  }

  const int xvfb = FindXvfb();
  const double xCpu0 = xvfb ? CpuSecondsOf(xvfb) : 0;
  const double cpu0 = ProcessCpuSeconds();
  const std::map<std::string, double> threads0 = ThreadCpuSeconds();
  std::unique_ptr<vexa::TWriteThrough> writeThrough;
  if (CrashSafeOn) writeThrough = std::make_unique<vexa::TWriteThrough>(file, std::chrono::milliseconds(2000));
  encoder.StartTask(1);
  const int64_t started = av_gettime();
  const int64_t length = static_cast<int64_t>(seconds * 1e6);
  while (av_gettime() - started < length) {
    vexa::CheckSynchronize(20);
    if (!r.RssEarlyKb && av_gettime() - started >= length / 4) r.RssEarlyKb = StatusKb("VmRSS");
  }
  r.RssLateKb = StatusKb("VmRSS");
  r.CpuRecording = ProcessCpuSeconds() - cpu0;
  r.XCpuRecording = xvfb ? CpuSecondsOf(xvfb) - xCpu0 : 0;
  for (const auto& [name, cpu] : ThreadCpuSeconds()) {
    const auto before = threads0.find(name);
    r.ThreadCpu[name] = cpu - (before == threads0.end() ? 0.0 : before->second);
  }
  const int64_t stopAt = av_gettime();
  figures.StopAt.store(stopAt);
  encoder.Stop(true);
  while (!ended) vexa::CheckSynchronize(20);
  r.StopToClosed = static_cast<double>(av_gettime() - stopAt) / 1e6;
  if (writeThrough) {
    r.Syncs = writeThrough->Syncs();
    r.SyncSeconds = static_cast<double>(writeThrough->SyncTime().count()) / 1e6;
    writeThrough.reset();
    const int64_t finishing = av_gettime();
    const vexa::TFinishResult finished = vexa::FinishRecording(file, false);
    r.FinishSeconds = static_cast<double>(av_gettime() - finishing) / 1e6;
    if (!finished.Ok) {
      r.Failed = true;
      r.Error = finished.Error;
    }
  }
  r.Cpu = ProcessCpuSeconds() - cpu0;
  r.XCpu = xvfb ? CpuSecondsOf(xvfb) - xCpu0 : 0;
  r.Wall = static_cast<double>(av_gettime() - started) / 1e6;
  r.PeakKb = StatusKb("VmHWM");
  logger.SetOnLog(nullptr);

  std::lock_guard<std::mutex> guard(figures.Lock);
  r.Recorded = figures.CaptureStart ? static_cast<double>(stopAt - figures.CaptureStart) / 1e6 : 0;
  r.StartToFirstFrame = figures.FirstFrame ? static_cast<double>(figures.FirstFrame - startPressed) / 1e6 : 0;
  r.Due = r.Recorded * rate;
  r.Written = written;
  r.Lost = figures.Lost;
  r.GrabberDrops = figures.GrabberDrops;
  r.Drop = figures.Drop;
  r.Dup = figures.Dup;
  r.FinalLine = figures.FinalLine;
  if (result.Exception && !r.Failed) {
    r.Failed = true;
    r.Error = result.ExceptionMsg;
  }
  struct stat st {};
  if (stat(file.c_str(), &st) == 0) r.FileBytes = st.st_size;
  std::remove(file.c_str());
  rmdir(dir);
  return r;
}

}  // namespace vexabench
