// Recording a Wayland desktop, side by side in one run: the recorder
// (vexaenc with the recorder's lines and the portal screen source),
// GStreamer's pipewiresrc on a stream of the same portal, and wf-recorder
// (wlroots screencopy), of the same output showing the same moving picture
// (the pattern client, full screen, 30 frames a second, a process of its
// own). Same codec and quality in each pair: the recorder's mp4 line
// (MPEG-4 part 2, quantiser 6) beside GStreamer's avenc_mpeg4 at quantiser
// 6, and the recorder's mkv line (x264 superfast, 768k, quantiser 6) beside
// wf-recorder with the same encoder options (wf-recorder cannot encode
// MPEG-4 part 2: its microsecond time base is beyond that codec's limit).
// For every output size and recorder: frames due and written, the client's
// frames shown while the file ran and those in it (read back from its frame
// counter), and CPU per frame due of the recorder's process, of the
// compositor and of the portal back end.
//
//   scripts/test-env.sh scripts/wayland-env.sh build/release/bench/bench_WaylandRecording
//     [SECONDS] [SIZE...] [--quiet]    (10 s; 1280x720 and 1920x1080 by default)
//
// --quiet shows a quiet desktop instead (a terminal of a twentieth of the
// screen changes, the rest stands still, and the client damages only what
// changed) and compares, in the same run, the recorder copying only the
// changes the stream reports with the recorder copying whole pictures
// (-grab_changes 0), GStreamer beside them: CPU per frame of the recorder,
// the compositor and the portal, and the ratio of the two captures.
//
// A recorder that cannot run here is named with the reason, and the others
// are measured all the same.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "RecordingSupport.h"
#include "Support/MediaOpen.h"
#include "WaylandSupport/PatternPicture.h"
#include "WaylandSupport/PatternWindow.h"
#include "WaylandSupport/PortalScreenCast.h"
#include "WaylandSupport/WaylandDesktop.h"

#ifndef VEXAENC_PATH
#error "VEXAENC_PATH names vexaenc"
#endif

extern char** environ;

using namespace vexa::test;

namespace {

constexpr int kRate = 30;
constexpr double kQuantiser = 6;

struct TFileFigures {
  bool Opened = false;
  long Frames = 0;      // video frames in the file
  long Pictures = 0;    // distinct counters of the client
  long Span = 0;        // the client's frames from the first to the last one seen
  long Unreadable = 0;  // frames without a readable counter
};

// Decodes the file and reads the client's counter from every frame.
TFileFigures ReadRecording(const std::string& path) {
  TFileFigures f;
  TInputPtr in = OpenMediaInput(path);
  if (!in) return f;
  const int vi = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (vi < 0) return f;
  TCodecPtr dec = OpenDecoder(in->streams[vi]);
  if (!dec) return f;
  f.Opened = true;
  TPacketPtr pkt(av_packet_alloc());
  TFramePtr frame(av_frame_alloc());
  std::set<long> seen;
  auto receive = [&] {
    while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
      ++f.Frames;
      const uint8_t* y = frame->data[0];
      const int stride = frame->linesize[0];
      const int counter = ReadPatternCounter([&](int x, int yy) { return y[static_cast<ptrdiff_t>(yy) * stride + x]; },
                                             0, 0);
      if (counter < 0)
        ++f.Unreadable;
      else
        seen.insert(counter);
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == vi && avcodec_send_packet(dec.get(), pkt.get()) >= 0) receive();
    av_packet_unref(pkt.get());
  }
  avcodec_send_packet(dec.get(), nullptr);
  receive();
  f.Pictures = static_cast<long>(seen.size());
  if (!seen.empty()) f.Span = *seen.rbegin() - *seen.begin() + 1;
  return f;
}

double CpuOf(pid_t pid) {
  return pid > 0 ? vexabench::CpuSecondsOf(pid) : 0;
}

pid_t PidOfPart(const std::string& part) {
  std::ifstream in(WaylandDir() + "/pid/" + part);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

struct TRun {
  std::string Recorder;
  std::string Codec;
  std::string Skipped;  // why it could not run
  double Wall = 0;      // from start to the stop request
  double Cpu = 0, SwayCpu = 0, PortalCpu = 0;
  TFileFigures File;
  double Bytes = 0;
};

// Runs `argv` for `seconds`, then SIGINT, and waits for it to finish its
// file. `keepFd` is passed on as descriptor 3.
TRun RunRecorder(const std::string& name, const std::vector<std::string>& argv, const std::string& file,
                 double seconds, int keepFd = -1) {
  TRun run;
  run.Recorder = name;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = file + ".log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (keepFd >= 0) posix_spawn_file_actions_adddup2(&actions, keepFd, 3);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t sway = PidOfPart("sway"), portal = PidOfPart("portal-backend");
  const double sway0 = CpuOf(sway), portal0 = CpuOf(portal);
  const auto start = std::chrono::steady_clock::now();
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    run.Skipped = std::string("cannot start ") + args[0] + ": " + std::strerror(spawned);
    return run;
  }
  int status = 0;
  rusage usage{};
  bool ended = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
    if (wait4(child, &status, WNOHANG, &usage) == child) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.SwayCpu = CpuOf(sway) - sway0;
  run.PortalCpu = CpuOf(portal) - portal0;
  if (!ended) {
    kill(child, SIGINT);
    for (int i = 0; i < 1500 && !ended; ++i) {
      if (wait4(child, &status, WNOHANG, &usage) == child) ended = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(child, SIGKILL);
      wait4(child, &status, 0, &usage);
    }
  }
  run.Cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  struct stat st {};
  if (stat(file.c_str(), &st) == 0) run.Bytes = static_cast<double>(st.st_size);
  run.File = ReadRecording(file);
  if (!run.File.Opened) {
    std::ifstream in(log);
    std::string line, lastLine;
    while (std::getline(in, line))
      if (!line.empty()) lastLine = line;
    run.Skipped = "no readable file (exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                  "): " + lastLine;
  }
  return run;
}

TRun RecordVexa(vexabench::TProfile profile, const std::string& size, const std::string& file, double seconds,
               bool wholeCopies = false) {
  const std::string input = " -f gdicapture  -capture_source portal -capture_offset 0,0 -capture_flags +client+cursor "
                            " -s " + size + " -r " + std::to_string(kRate) + (wholeCopies ? " -grab_changes 0" : "");
  TRun run = RunRecorder(std::string("vexa ") + vexabench::ProfileName(profile) + (wholeCopies ? " whole" : ""),
                         {VEXAENC_PATH, "video=0", input, file,
                          vexabench::RecorderOutputLine(profile, size, kRate, false, true)},
                         file, seconds);
  if (run.Skipped.find("Option not found") != std::string::npos)
    run.Skipped = "this build's capture has no portal screen source (capture_source): " + run.Skipped;
  return run;
}

TRun RecordGStreamer(const std::string& file, double seconds) {
  TPortalSession session;
  TRun run;
  run.Recorder = "gstreamer";
  if (!session.Start(TCursorMode::Embedded)) {
    run.Skipped = "portal: " + session.Error();
    return run;
  }
  const int fd = session.OpenPipeWireRemote();
  if (fd < 0) {
    run.Skipped = "portal: " + session.Error();
    return run;
  }
  // A constant 30 frames a second as the recorder writes them (videorate
  // repeats the newest picture), I420, MPEG-4 part 2 at quantiser 6.
  char quant[32];
  std::snprintf(quant, sizeof quant, "quantizer=%g", kQuantiser);
  run = RunRecorder("gstreamer",
                    {"gst-launch-1.0", "-q", "-e", "pipewiresrc", "fd=3", "path=" + std::to_string(session.Node()),
                     "do-timestamp=true", "keepalive-time=100", "!", "videorate", "!",
                     "video/x-raw,framerate=" + std::to_string(kRate) + "/1", "!", "videoconvert", "!",
                     "video/x-raw,format=I420", "!", "avenc_mpeg4", "pass=quant", quant, "bitrate=768000",
                     "threads=0", "!", "mp4mux", "!", "filesink", "location=" + file},
                    file, seconds, fd);
  close(fd);
  return run;
}

TRun RecordWfRecorder(const std::string& file, double seconds) {
  // The encoder options of the recorder's mkv line: -preset superfast,
  // -b:v 768k and -qscale 6 (the quality flag with 6 x FF_QP2LAMBDA).
  char quality[48];
  std::snprintf(quality, sizeof quality, "global_quality=%d", static_cast<int>(kQuantiser * FF_QP2LAMBDA));
  return RunRecorder("wf-recorder",
                     {"wf-recorder", "-o", "HEADLESS-1", "-c", "libx264", "-x", "yuv420p", "-p", "preset=superfast", "-p",
                      "b=768000", "-p", "flags=+qscale", "-p", quality, "-p",
                      "threads=" + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)), "-f", file},
                     file, seconds);
}

// Frames due: the recording's rate over the time from its start to the stop request.
double Due(const TRun& r) { return std::round(r.Wall * kRate); }
double CpuPerDueFrame(const TRun& r) { return Due(r) > 0 ? r.Cpu / Due(r) : 0; }

void PrintRun(const std::string& size, const TRun& r) {
  if (!r.Skipped.empty()) {
    std::printf("%-10s %-11s %-6s not measured: %s\n", size.c_str(), r.Recorder.c_str(), r.Codec.c_str(),
                r.Skipped.c_str());
    return;
  }
  const double perFrame = Due(r) > 0 ? 1000.0 / Due(r) : 0;
  std::printf("%-10s %-11s %-6s %5.0f %7ld %6ld %8ld %6ld %8.2f %8.2f %8.2f %6.1f\n", size.c_str(), r.Recorder.c_str(),
              r.Codec.c_str(), Due(r), r.File.Frames, r.File.Span, r.File.Pictures, r.File.Span - r.File.Pictures,
              r.Cpu * perFrame, r.SwayCpu * perFrame, r.PortalCpu * perFrame, r.Bytes / 1e6);
}

// The quiet desktop: the recorder copying the changes, the recorder copying
// whole pictures, and GStreamer.
void RecordQuietDesktop(const std::string& size, const std::string& base, double seconds) {
  TRun runs[] = {RecordVexa(vexabench::pfMp4, size, base + "-vexa.mp4", seconds),
                 RecordVexa(vexabench::pfMp4, size, base + "-vexa-whole.mp4", seconds, true),
                 RecordGStreamer(base + "-gstreamer.mp4", seconds)};
  for (TRun& r : runs) r.Codec = "mpeg4";
  for (const TRun& r : runs) PrintRun(size, r);
  if (runs[0].Skipped.empty() && runs[1].Skipped.empty() && Due(runs[0]) > 0 && Due(runs[1]) > 0) {
    auto all = [](const TRun& r) { return (r.Cpu + r.SwayCpu + r.PortalCpu) / Due(r); };
    std::printf("%-10s changes against whole pictures: recorder %.2f, recorder + sway + xdpw %.2f\n", size.c_str(),
                CpuPerDueFrame(runs[0]) / CpuPerDueFrame(runs[1]), all(runs[0]) / all(runs[1]));
  }
  if (runs[0].Skipped.empty() && runs[2].Skipped.empty() && CpuPerDueFrame(runs[2]) > 0)
    std::printf("%-10s vexa mp4 CPU per frame: %.2f x gstreamer's\n", size.c_str(),
                CpuPerDueFrame(runs[0]) / CpuPerDueFrame(runs[2]));
}

// The moving picture: each of the recorder's profiles beside the other
// program with the same encoder.
void RecordMovingPicture(const std::string& size, const std::string& base, double seconds) {
  TRun runs[] = {RecordVexa(vexabench::pfMp4, size, base + "-vexa.mp4", seconds),
                 RecordGStreamer(base + "-gstreamer.mp4", seconds),
                 RecordVexa(vexabench::pfMkv, size, base + "-vexa.mkv", seconds),
                 RecordWfRecorder(base + "-wf-recorder.mkv", seconds)};
  runs[0].Codec = runs[1].Codec = "mpeg4";
  runs[2].Codec = runs[3].Codec = "x264";
  for (const TRun& r : runs) PrintRun(size, r);
  // The recorder against the other program with the same codec, CPU per
  // frame due (wf-recorder has no MPEG-4 part 2, GStreamer no libx264 of
  // the libraries: each pair shares its encoder).
  for (int i : {0, 2}) {
    if (!runs[i].Skipped.empty() || !runs[i + 1].Skipped.empty() || CpuPerDueFrame(runs[i + 1]) <= 0) continue;
    std::printf("%-10s %s CPU per frame: %.2f x %s's\n", size.c_str(), runs[i].Recorder.c_str(),
                CpuPerDueFrame(runs[i]) / CpuPerDueFrame(runs[i + 1]), runs[i + 1].Recorder.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  bool quiet = false;
  std::vector<std::string> sizes;
  for (int i = 1; i < argc; ++i) {
    int w = 0, h = 0;
    if (std::strcmp(argv[i], "--quiet") == 0)
      quiet = true;
    else if (std::sscanf(argv[i], "%dx%d", &w, &h) == 2 && w > 0 && h > 0)
      sizes.push_back(argv[i]);
    else
      seconds = std::atof(argv[i]);
  }
  if (sizes.empty()) sizes = {"1280x720", "1920x1080"};
  const std::string reason = WaylandSkipReason();
  if (!reason.empty() || seconds <= 0) {
    std::fprintf(stderr, "bench_WaylandRecording: %s\nusage: scripts/test-env.sh scripts/wayland-env.sh "
                         "bench_WaylandRecording [SECONDS] [WxH...] [--quiet]\n",
                 reason.empty() ? "SECONDS must be positive" : reason.c_str());
    return 2;
  }
  char dir[] = "/tmp/vexa-wlbench.XXXXXX";
  if (!mkdtemp(dir)) return 1;

  std::printf("Wayland recording, %s, %g s per recorder, %d fps\n",
              quiet ? "quiet desktop (a twentieth of the screen changes)" : "moving picture", seconds, kRate);
  std::printf("load average before: %s\n\n", vexabench::LoadAverage().c_str());
  std::printf("%-10s %-11s %-6s %5s %7s %6s %8s %6s %8s %8s %8s %6s\n", "size", "recorder", "codec", "due",
              "written", "shown", "pictures", "lost", "cpu ms", "sway ms", "xdpw ms", "MB");
  std::printf("%-10s %-11s %-6s %5s %7s %6s %8s %6s %8s %8s %8s %6s\n", "", "", "", "", "", "", "in file", "",
              "/frame", "/frame", "/frame", "");
  for (const std::string& size : sizes) {
    int w = 0, h = 0;
    std::sscanf(size.c_str(), "%dx%d", &w, &h);
    if (!ConfigureOutput("HEADLESS-1", w, h, 0, 0)) return 1;
    TPatternOptions options;
    options.FullscreenOutput = "HEADLESS-1";
    options.Fps = kRate;
    options.Quiet = quiet;
    TPatternWindow picture(options);
    if (!picture.Ok()) {
      std::fprintf(stderr, "bench_WaylandRecording: %s\n", picture.Error().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string base = std::string(dir) + "/" + size;
    if (quiet)
      RecordQuietDesktop(size, base, seconds);
    else
      RecordMovingPicture(size, base, seconds);
    std::printf("load average: %s\n", vexabench::LoadAverage().c_str());
  }
  std::printf("\ndue: 30 frames a second from the start to the stop request; written: frames in the file;\n"
              "shown: the frames the client showed from the first to the last one in the file; pictures: those\n"
              "in the file; lost: shown - pictures. CPU in milliseconds per frame due.\n");
  if (!std::getenv("VEXA_BENCH_KEEP")) {
    for (const std::string& size : sizes)
      for (const char* r : {"vexa.mp4", "vexa-whole.mp4", "gstreamer.mp4", "vexa.mkv", "wf-recorder.mkv"}) {
        const std::string f = std::string(dir) + "/" + size + "-" + r;
        std::remove(f.c_str());
        std::remove((f + ".log").c_str());
      }
    rmdir(dir);
  } else {
    std::printf("recordings kept in %s\n", dir);
  }
  return 0;
}
