// What the window's live preview costs: whole-screen recordings with the
// recorder's mp4 lines, in turn without and with the preview (the engine's
// preview pictures, at most every 100 ms, made into the window's thumbnail
// on the main thread, as the window does), under the same machine load.
// Prints the process CPU per frame of both, their ratio, and the preview's
// share of one processor (extra CPU seconds per second of recording).
//
//   VEXA_TEST_SCREEN=1920x1080x24 scripts/test-env.sh build/release/bench/bench_LivePreview
//     [SECONDS] [RATE] [--rounds N]        (8 s at 30 fps, 3 rounds by default)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <QImage>

#include "Base/Bitmap.h"
#include "Base/FrameMemory.h"
#include "Base/MainThread.h"
#include "FFEncode/FFEncode.h"
#include "FFLog/FFLog.h"
#include "GDICapture/CaptureFormat.h"
#include "RecordingSupport.h"
#include "core/PreviewThumbnail.h"

extern "C" {
#include <libavutil/time.h>
}

using namespace vexabench;

namespace {

struct TRun {
  bool Ok = false;
  std::string Error;
  double Cpu = 0;   // process CPU seconds from the start to the stop request
  double Wall = 0;  // seconds of the same span
  int Frames = 0;   // frames written
  int Previews = 0; // thumbnails made
};

TRun Record(const std::string& size, int rate, double seconds, bool preview) {
  TRun r;
  vexa::TFFEncoder encoder;
  if (!encoder.LoadLibraries("")) {
    r.Error = encoder.LastErrMsg();
    return r;
  }
  vexa::RegisterCaptureInput();
  bool ended = false;
  encoder.SetOnProgress([&](void*, vexa::PProgressInfo info) {
    if (info->FileIndex == -1) r.Frames = info->FrameNumber;
  });
  encoder.SetOnTerminate([&](void*, const vexa::TTerminateInfo& info) {
    if (info.TaskIndex == -1) ended = true;
    if (info.Exception) r.Error = info.ExceptionMsg;
  });
  if (preview) {
    encoder.SetOnPreviewBitmap([&](void*, const vexa::TPreviewInfo& info) {
      std::lock_guard<std::recursive_mutex> canvas(info.Bitmap->CanvasLock());
      const QImage thumbnail = vexa::PreviewThumbnail(*info.Bitmap, QSize(160, 90));
      if (!thumbnail.isNull()) ++r.Previews;
    });
    encoder.SetPreviewBitmap(true);
  }
  vexa::TInputOptions in;
  vexa::InitInputOptions(&in);
  in.FileOptions = RecorderInputLine(size, rate, false);
  const int task = encoder.AddTask("video=0", &in);
  if (task < 0) {
    r.Error = encoder.LastErrMsg();
    return r;
  }
  const std::string file = "/tmp/vexa-previewbench-" + std::to_string(getpid()) + ".mp4";
  vexa::TOutputOptions out;
  vexa::InitOutputOptions(&out);
  out.FileOptions = RecorderOutputLine(pfMp4, size, rate, false, true);
  if (encoder.SetOutput(task, file, &out) < 0) {
    r.Error = encoder.LastErrMsg();
    return r;
  }
  const double cpu0 = ProcessCpuSeconds();
  const int64_t started = av_gettime();
  encoder.StartTask(1);
  while (av_gettime() - started < static_cast<int64_t>(seconds * 1e6)) vexa::CheckSynchronize(20);
  r.Cpu = ProcessCpuSeconds() - cpu0;
  r.Wall = static_cast<double>(av_gettime() - started) / 1e6;
  encoder.Stop(true);
  while (!ended) vexa::CheckSynchronize(20);
  std::remove(file.c_str());
  r.Ok = r.Error.empty() && r.Frames > 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  vexa::KeepFrameMemory();
  double seconds = 8;
  int rate = 30;
  int rounds = 3;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      rounds = std::atoi(argv[++i]);
    else
      positional.emplace_back(argv[i]);
  }
  if (positional.size() > 0) seconds = std::atof(positional[0].c_str());
  if (positional.size() > 1) rate = std::atoi(positional[1].c_str());
  vexa::GetFFLogger().SetLogLevel(vexa::llError);

  TMovingPicture picture(rate);
  if (!picture.Ok()) {
    std::fprintf(stderr, "bench_LivePreview: no display to record (run it in scripts/test-env.sh)\n");
    return 1;
  }
  const std::string size = std::to_string(picture.Width()) + "x" + std::to_string(picture.Height());
  std::printf("Live preview cost: %s at %d fps, mp4, %d rounds of %.0f s (load %s)\n", size.c_str(), rate, rounds,
              seconds, LoadAverage().c_str());
  double cpuOff = 0, cpuOn = 0, wallOff = 0, wallOn = 0;
  int framesOff = 0, framesOn = 0, previews = 0;
  for (int round = 0; round < rounds; ++round) {
    // Turn about, so that neither kind always runs first.
    for (const bool preview : round % 2 ? std::vector<bool>{true, false} : std::vector<bool>{false, true}) {
      const TRun r = Record(size, rate, seconds, preview);
      if (!r.Ok) {
        std::fprintf(stderr, "bench_LivePreview: the recording failed: %s\n", r.Error.c_str());
        return 1;
      }
      std::printf("  round %d %-8s %5d frames, %.3f CPU s in %.2f s, %d previews\n", round + 1,
                  preview ? "preview" : "without", r.Frames, r.Cpu, r.Wall, r.Previews);
      (preview ? cpuOn : cpuOff) += r.Cpu;
      (preview ? wallOn : wallOff) += r.Wall;
      (preview ? framesOn : framesOff) += r.Frames;
      previews += r.Previews;
    }
  }
  const double perFrameOff = cpuOff / framesOff, perFrameOn = cpuOn / framesOn;
  std::printf("cpu_ms_per_frame_without %.3f\n", perFrameOff * 1e3);
  std::printf("cpu_ms_per_frame_preview %.3f\n", perFrameOn * 1e3);
  std::printf("ratio_preview %.3f\n", perFrameOn / perFrameOff);
  std::printf("previews_per_second %.1f\n", previews / wallOn);
  // Extra CPU per frame times frames per second: the share of one processor.
  std::printf("preview_share_of_one_processor %.2f%%\n", (perFrameOn - perFrameOff) * rate * 100.0);
  return 0;
}
