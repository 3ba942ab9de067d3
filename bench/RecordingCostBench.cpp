// What a recording costs beside its encoder: a whole-screen recording (video
// only) through the encoder component with the recorder's lines, and in the
// same run the same number of frames of the same kind of picture, already in
// yuv420p, through the encoder alone with the same settings. Prints the CPU per
// frame of both and their ratio, for the mp4 and the mkv profile.
//
//   VEXA_TEST_SCREEN=1920x1080x24 scripts/test-env.sh build/release/bench/bench_RecordingCost
//     [SECONDS] [RATE] [mp4] [mkv] [--plain] [--unsafe] [--rounds N] [--changes]   (the arguments
//     of the line above; N rounds of SECONDS each, 3 by default; --unsafe: without the crash-safe
//     options, write-through and finishing)
//
// With --changes it compares instead, in the same run, a capture that copies the whole region
// every frame with one that copies only what changed, on two scenes: the quiet desktop (a
// terminal-sized area changing, the rest still) and the moving picture. The CPU per frame of the
// recorder and of the X server (both are the user's cost) and their sum, as the ratio of the
// two captures; for the quiet desktop also the encoder alone on the same pictures (its floor).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include "Base/FrameMemory.h"
#include "FFUtils/YuvConverter.h"
#include "RecordingSupport.h"

using namespace vexabench;

namespace {

struct TFrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using TFramePtr = std::unique_ptr<AVFrame, TFrameDeleter>;

// BT.601 limited range, as the conversion of the recording gives.
void Yuv(unsigned long rgb, uint8_t& y, uint8_t& u, uint8_t& v) {
  const int r = static_cast<int>((rgb >> 16) & 0xff), g = static_cast<int>((rgb >> 8) & 0xff),
            b = static_cast<int>(rgb & 0xff);
  y = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
  u = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
  v = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

void Fill(AVFrame* f, int plane, int x, int y, int w, int h, uint8_t value) {
  for (int row = y; row < y + h; ++row) std::memset(f->data[plane] + row * f->linesize[plane] + x, value, w);
}

// Frame n of the moving picture in yuv420p.
TFramePtr MovingFrame(long n, int width, int height) {
  TFramePtr f(av_frame_alloc());
  f->format = AV_PIX_FMT_YUV420P;
  f->width = width;
  f->height = height;
  if (av_frame_get_buffer(f.get(), 0) < 0) throw std::runtime_error("out of memory");
  uint8_t y, u, v;
  Yuv(kMovingPictureBackground, y, u, v);
  Fill(f.get(), 0, 0, 0, width, height, y);
  Fill(f.get(), 1, 0, 0, width / 2, height / 2, u);
  Fill(f.get(), 2, 0, 0, width / 2, height / 2, v);
  const TSquare s = MovingSquare(n, width, height);
  Yuv(s.Colour, y, u, v);
  Fill(f.get(), 0, s.X, s.Y, s.Size, s.Size, y);
  Fill(f.get(), 1, s.X / 2, s.Y / 2, s.Size / 2, s.Size / 2, u);
  Fill(f.get(), 2, s.X / 2, s.Y / 2, s.Size / 2, s.Size / 2, v);
  return f;
}

// The quiet desktop's first `count` pictures, in yuv420p or (with `bgr0`)
// as the screen gives them.
std::vector<TFramePtr> QuietFrames(int count, int width, int height, bool bgr0) {
  TQuietDesktop desktop(width, height);
  TFramePtr canvas(av_frame_alloc());
  canvas->format = bgr0 ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_YUV420P;
  canvas->width = width;
  canvas->height = height;
  if (av_frame_get_buffer(canvas.get(), 0) < 0) throw std::runtime_error("out of memory");
  auto draw = [&](const std::vector<TFilledRect>& rects) {
    for (const TFilledRect& r : rects) {
      const int x0 = std::max(r.X, 0), y0 = std::max(r.Y, 0);
      const int x1 = std::min(r.X + r.W, width), y1 = std::min(r.Y + r.H, height);
      if (x1 <= x0 || y1 <= y0) continue;
      if (bgr0) {
        for (int row = y0; row < y1; ++row) {
          uint8_t* px = canvas->data[0] + row * canvas->linesize[0] + 4 * x0;
          for (int i = x0; i < x1; ++i, px += 4) {
            px[0] = static_cast<uint8_t>(r.Colour & 0xff);
            px[1] = static_cast<uint8_t>((r.Colour >> 8) & 0xff);
            px[2] = static_cast<uint8_t>((r.Colour >> 16) & 0xff);
            px[3] = 0;
          }
        }
        continue;
      }
      uint8_t y, u, v;
      Yuv(r.Colour, y, u, v);
      Fill(canvas.get(), 0, x0, y0, x1 - x0, y1 - y0, y);
      Fill(canvas.get(), 1, x0 / 2, y0 / 2, (x1 + 1) / 2 - x0 / 2, (y1 + 1) / 2 - y0 / 2, u);
      Fill(canvas.get(), 2, x0 / 2, y0 / 2, (x1 + 1) / 2 - x0 / 2, (y1 + 1) / 2 - y0 / 2, v);
    }
  };
  draw(desktop.Still());
  std::vector<TFramePtr> frames;
  for (int n = 0; n < count; ++n) {
    draw(desktop.NextTerminal());
    TFramePtr f(av_frame_clone(canvas.get()));
    if (!f || av_frame_make_writable(f.get()) < 0) throw std::runtime_error("out of memory");
    frames.push_back(std::move(f));
  }
  return frames;
}

// Frame n of the moving picture as the screen gives it, in BGR0.
TFramePtr MovingFrameBgr0(long n, int width, int height) {
  TFramePtr f(av_frame_alloc());
  f->format = AV_PIX_FMT_BGR0;
  f->width = width;
  f->height = height;
  if (av_frame_get_buffer(f.get(), 0) < 0) throw std::runtime_error("out of memory");
  auto fill = [&](int x, int y, int w, int h, unsigned long rgb) {
    for (int row = y; row < y + h; ++row) {
      uint8_t* px = f->data[0] + row * f->linesize[0] + 4 * x;
      for (int i = 0; i < w; ++i, px += 4) {
        px[0] = static_cast<uint8_t>(rgb & 0xff);
        px[1] = static_cast<uint8_t>((rgb >> 8) & 0xff);
        px[2] = static_cast<uint8_t>((rgb >> 16) & 0xff);
        px[3] = 0;
      }
    }
  };
  fill(0, 0, width, height, kMovingPictureBackground);
  const TSquare s = MovingSquare(n, width, height);
  fill(s.X, s.Y, s.Size, s.Size, s.Colour);
  return f;
}

// The video settings of the profile's line, given to the encoder directly:
// CPU seconds for `frames` frames of the moving picture. With `convert`,
// every picture starts as the screen's BGR0 and is converted the way the
// recording converts it (the least a recorder must do besides encoding).
double EncodeAlone(TProfile p, int width, int height, int rate, int frames, bool realTime, bool convert,
                   TScene scene = TScene::Moving, bool paced = false) {
  const AVCodec* codec = avcodec_find_encoder_by_name(p == pfMkv ? "libx264" : "mpeg4");
  if (!codec) throw std::runtime_error("no encoder");
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->width = width;
  enc->height = height;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = AVRational{1, rate};
  enc->framerate = AVRational{rate, 1};
  enc->sample_aspect_ratio = AVRational{1, 1};
  enc->bit_rate = 768000;
  enc->flags |= AV_CODEC_FLAG_QSCALE | AV_CODEC_FLAG_GLOBAL_HEADER;  // -qscale 6; mp4 and mkv want global headers
  enc->global_quality = 6 * FF_QP2LAMBDA;
  AVDictionary* opts = nullptr;
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus > 1) av_dict_set_int(&opts, "threads", cpus, 0);
  // The same text as the line's, parsed the same way.
  const std::string line = RecorderOutputLine(p, "2x2", rate, false, realTime);
  for (const char* key : {"preset", "tune", "deadline", "cpu-used", "g"}) {
    const std::string option = std::string(" -") + key + " ";
    const size_t at = line.find(option);
    if (at == std::string::npos) continue;
    const size_t start = at + option.size();
    av_dict_set(&opts, key, line.substr(start, line.find(' ', start) - start).c_str(), 0);
  }
  if (avcodec_open2(enc, codec, &opts) < 0) throw std::runtime_error("cannot open the encoder");
  av_dict_free(&opts);

  // The pictures are made before the clock starts: one cycle of the square,
  // or two of the quiet desktop's ink colours.
  std::vector<TFramePtr> pictures;
  if (scene == TScene::Quiet) {
    pictures = QuietFrames(std::min(frames, 64), width, height, convert);
  } else {
    for (int n = 0; n < std::min(frames, 2 * (width - height / 4) / 12); ++n)
      pictures.push_back(convert ? MovingFrameBgr0(n, width, height) : MovingFrame(n, width, height));
  }
  const int distinct = static_cast<int>(pictures.size());
  vexa::TYuvConverter converter;
  TFramePtr converted(av_frame_alloc());

  AVPacket* pkt = av_packet_alloc();
  const double cpu0 = ProcessCpuSeconds();
  auto drain = [&] {
    while (avcodec_receive_packet(enc, pkt) == 0) av_packet_unref(pkt);
  };
  auto due = std::chrono::steady_clock::now();
  for (int n = 0; n < frames; ++n) {
    if (paced) {
      // One picture a period, as a recording gives them: the encoder waits
      // between pictures instead of running them back to back.
      due += std::chrono::microseconds(1000000 / rate);
      std::this_thread::sleep_until(due);
    }
    AVFrame* f = pictures[static_cast<size_t>(n % distinct)].get();
    if (convert) {
      av_frame_unref(converted.get());
      if (converter.Convert(f, converted.get()) < 0) throw std::runtime_error("conversion failed");
      f = converted.get();
    }
    f->pts = n;
    f->quality = enc->global_quality;
    f->pict_type = AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(enc, f) < 0) throw std::runtime_error("encoding failed");
    drain();
  }
  avcodec_send_frame(enc, nullptr);
  drain();
  const double cpu = ProcessCpuSeconds() - cpu0;
  av_packet_free(&pkt);
  avcodec_free_context(&enc);
  return cpu;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void PrintTimes(const TRecordingFigures& r) {
  std::printf("  start to the first frame %.0f ms; stop to the file closed %.0f ms\n", 1000 * r.StartToFirstFrame,
              1000 * r.StopToClosed);
}

// Whole copies against copies of the changes, on both scenes.
int CompareChanges(TProfile p, int rate, double seconds, int rounds, bool realTime) {
  int failures = 0;
  for (TScene scene : {TScene::Quiet, TScene::Moving}) {
    TMovingPicture picture(rate, scene);
    if (!picture.Ok()) {
      std::fprintf(stderr, "bench_RecordingCost: cannot open the display\n");
      return 1;
    }
    const std::string size = std::to_string(picture.Width() / 2 * 2) + "x" + std::to_string(picture.Height() / 2 * 2);
    std::printf("%s, %s at %d fps, %s, rounds of %.0f s: whole copies against copies of the changes\n",
                SceneName(scene), size.c_str(), rate, ProfileName(p), seconds);
    std::vector<double> ratios, recorderRatios, changesCpu;
    for (int round = 1; round <= rounds; ++round) {
      double total[2] = {0, 0}, recorder[2] = {0, 0};
      bool ok = true;
      for (int changes = 0; changes < 2 && ok; ++changes) {
        SetGrabChanges(changes != 0);
        const TRecordingFigures r = Record(p, size, rate, seconds, false, realTime);
        if (r.Failed || r.Written <= 0) {
          std::printf("  the recording failed: %s\n", r.Error.c_str());
          ok = false;
          ++failures;
          break;
        }
        recorder[changes] = r.CpuRecording / r.Written;
        const double x = r.XCpuRecording / r.Written;
        total[changes] = recorder[changes] + x;
        std::printf("  round %d, %-8s %d frames (%.0f due, %d lost, %d dropped by the grabber, %d by the output): "
                    "recorder %.2f ms CPU per frame, X server %.2f ms, together %.2f ms; load %s\n",
                    round, changes ? "changes:" : "whole:", r.Written, r.Due, r.Lost, r.GrabberDrops, r.Drop,
                    1000 * recorder[changes], 1000 * x, 1000 * total[changes], LoadAverage().c_str());
        std::printf("  by thread, ms CPU per frame:");
        for (const auto& [name, cpu] : r.ThreadCpu) std::printf(" %s %.2f", name.c_str(), 1000 * cpu / r.Written);
        std::printf("\n");
        PrintTimes(r);
        std::fflush(stdout);
      }
      SetGrabChanges(true);
      if (!ok) break;
      ratios.push_back(total[1] / total[0]);
      recorderRatios.push_back(recorder[1] / recorder[0]);
      changesCpu.push_back(recorder[1]);
      std::printf("  round %d: changes against whole, recorder + X server %.2f (recorder alone %.2f)\n", round,
                  ratios.back(), recorderRatios.back());
    }
    if (!ratios.empty())
      std::printf("%s: median of %zu rounds: changes against whole copies, recorder + X server %.2f, recorder "
                  "alone %.2f\n",
                  SceneName(scene), ratios.size(), Median(ratios), Median(recorderRatios));
    if (scene == TScene::Quiet && !changesCpu.empty()) {
      // The encoder's own share: the same pictures through the encoder alone
      // with the line's settings, already in yuv420p and converted from the
      // screen's BGR0 the way the recording converts them.
      const int frames = static_cast<int>(seconds * rate);
      const int w = picture.Width() / 2 * 2, h = picture.Height() / 2 * 2;
      const double alone = EncodeAlone(p, w, h, rate, frames, realTime, false, TScene::Quiet) / frames;
      const double converted = EncodeAlone(p, w, h, rate, frames, realTime, true, TScene::Quiet) / frames;
      // Fed at the recording's pace the same encoder costs more per picture
      // (its caches and the processor go cold while it waits): that is the
      // floor a recording meets.
      const double paced = EncodeAlone(p, w, h, rate, frames, realTime, false, TScene::Quiet, true) / frames;
      std::printf("%s: the encoder alone on its pictures %.2f ms CPU per frame back to back (converted from BGR0 "
                  "first: %.2f ms), %.2f ms at %d pictures a second; the recorder copying the changes %.2f ms "
                  "(median): %.2f x the encoder back to back, %.2f x at the pace\n",
                  SceneName(scene), 1000 * alone, 1000 * converted, 1000 * paced, rate, 1000 * Median(changesCpu),
                  Median(changesCpu) / alone, Median(changesCpu) / paced);
    }
    std::fflush(stdout);
  }
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  vexa::KeepFrameMemory();  // frame-sized blocks are reused, not faulted in afresh
  double seconds = 20;
  int rate = 30;
  bool realTime = true;
  std::vector<TProfile> profiles;
  int rounds = 3;
  int number = 0;
  bool changes = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--changes")) {
      changes = true;
    } else if (!std::strcmp(argv[i], "--unsafe")) {
      SetCrashSafe(false);
    } else if (!std::strcmp(argv[i], "--plain")) {
      realTime = false;
    } else if (!std::strcmp(argv[i], "mp4")) {
      profiles.push_back(pfMp4);
    } else if (!std::strcmp(argv[i], "mkv")) {
      profiles.push_back(pfMkv);
    } else if (number++ == 0) {
      seconds = std::atof(argv[i]);
    } else {
      rate = std::atoi(argv[i]);
    }
  }
  if (profiles.empty()) profiles = {pfMp4, pfMkv};
  if (!std::getenv("DISPLAY") || seconds <= 0 || rate <= 0 || rounds <= 0) {
    std::fprintf(stderr,
                 "usage (under scripts/test-env.sh or on a desktop): bench_RecordingCost [SECONDS] [RATE] "
                 "[mp4] [mkv] [--plain] [--unsafe] [--rounds N] [--changes]\n");
    return 2;
  }
  if (changes) {
    std::printf("load %s\n", LoadAverage().c_str());
    return CompareChanges(profiles.front(), rate, seconds, rounds, realTime);
  }
  TMovingPicture picture(rate);
  if (!picture.Ok()) {
    std::fprintf(stderr, "bench_RecordingCost: cannot open the display\n");
    return 1;
  }
  const int width = picture.Width() / 2 * 2, height = picture.Height() / 2 * 2;
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::printf("recording cost against the encoder alone: %s at %d fps, %d rounds of %.0f s, video only, %ld processors, %s%s lines\n",
              size.c_str(), rate, rounds, seconds, sysconf(_SC_NPROCESSORS_ONLN), realTime ? "real-time" : "plain",
              CrashSafe() ? ", crash-safe" : "");
  int failures = 0;
  for (TProfile p : profiles) {
    // Rounds of recorder, encoder alone and conversion + encoder, one after
    // the other: a neighbour's burst on a shared machine spoils one round,
    // and the median of the rounds' ratios sees through it.
    std::vector<double> ratios, floorRatios;
    for (int round = 1; round <= rounds; ++round) {
      const TRecordingFigures r = Record(p, size, rate, seconds, false, realTime);
      if (r.Failed || r.Written <= 0) {
        std::printf("%s: the recording failed: %s\n", ProfileName(p), r.Error.c_str());
        ++failures;
        break;
      }
      const double recorder = r.Cpu / r.Written;
      try {
        const double alone = EncodeAlone(p, width, height, rate, r.Written, realTime, false) / r.Written;
        const double floor = EncodeAlone(p, width, height, rate, r.Written, realTime, true) / r.Written;
        ratios.push_back(recorder / alone);
        floorRatios.push_back(recorder / floor);
        std::printf("%s, round %d: %d frames (%.0f due, %d lost, %d dropped by the grabber, %d by the output); "
                    "recorder %.2f ms CPU per frame, encoder alone %.2f ms, ratio %.2f; X server %.0f%% of a "
                    "processor; load %s\n",
                    ProfileName(p), round, r.Written, r.Due, r.Lost, r.GrabberDrops, r.Drop, 1000 * recorder,
                    1000 * alone, recorder / alone, 100.0 * r.XCpu / r.Wall, LoadAverage().c_str());
        std::printf("  conversion from the screen's BGR0 + encoder alone %.2f ms; recorder against that %.2f\n",
                    1000 * floor, recorder / floor);
        std::printf("  file %.2f MiB (%.1f KiB per frame)", static_cast<double>(r.FileBytes) / (1 << 20),
                    static_cast<double>(r.FileBytes) / 1024 / r.Written);
        if (CrashSafe())
          std::printf("; written through to the disk %d times, %.0f ms on its own thread; finished in %.0f ms",
                      r.Syncs, 1000 * r.SyncSeconds, 1000 * r.FinishSeconds);
        std::printf("\n");
        std::printf("  by thread, ms CPU per frame:");
        for (const auto& [name, cpu] : r.ThreadCpu) std::printf(" %s %.2f", name.c_str(), 1000 * cpu / r.Written);
        std::printf("\n");
        PrintTimes(r);
      } catch (const std::exception& e) {
        std::printf("%s: the encoder alone failed: %s\n", ProfileName(p), e.what());
        ++failures;
        break;
      }
      std::fflush(stdout);
    }
    if (!ratios.empty())
      std::printf("%s: median of %zu rounds: ratio %.2f, recorder against conversion + encoder %.2f\n",
                  ProfileName(p), ratios.size(), Median(ratios), Median(floorRatios));
    std::fflush(stdout);
  }
  return failures ? 1 : 0;
}
