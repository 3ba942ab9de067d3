// The engine's own overhead: a raw BGRA source encoded through a whole task
// (demuxer, filter graph, encoder, muxer) with the recorder's mp4 and mkv
// video settings, beside the same encode done by hand in this process
// (swscale to yuv420p, the encoder, the muxer).
//
// Counters: fps (frames per wall-clock second), cpu_s_per_frame (process CPU
// time per frame, all threads), and for the engine runs overhead_ratio =
// engine CPU per frame / direct CPU per frame of the same case.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Base/FrameMemory.h"
#include "FFLoad/FFLoad.h"
#include "FFLog/FFLog.h"
#include "FFmpeg/FFmpeg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace vexa;

// Each iteration encodes all 24 frames, so the figures per frame divide by iterations × 24.
constexpr int kFrames = 24;
constexpr int kFps = 25;

// CLOCK_PROCESS_CPUTIME_ID counts every thread of the process, so the encoders' worker threads are
// included.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct TCase {
  int Width;
  int Height;
  bool Mkv;  // libx264 in Matroska; else MPEG-4 in MP4
};

// The pid in the name keeps the files of separate processes apart.
std::string TempName(const std::string& name) { return "/tmp/vexa-bench-" + std::to_string(getpid()) + "-" + name; }

// The source: kFrames BGRA frames with a moving pattern.
const std::vector<uint8_t>& Source(int w, int h) {
  // One entry per size, built on first use and kept for the process's life. The returned reference
  // stays valid because std::map nodes never move. At 1920x1080 the entry holds 1920 × 1080 × 4 ×
  // 24 = 199,065,600 bytes.
  static std::map<std::pair<int, int>, std::vector<uint8_t>> cache;
  auto& data = cache[{w, h}];
  if (data.empty()) {
    data.resize(static_cast<size_t>(w) * h * 4 * kFrames);
    for (int n = 0; n < kFrames; ++n)
      for (int y = 0; y < h; ++y) {
        // Frame n, row y starts at (n × h + y) × w × 4. For 1280x720, frame 1, row 0 starts at
        // 3,686,400.
        uint8_t* row = data.data() + (static_cast<size_t>(n) * h + y) * w * 4;
        for (int x = 0; x < w; ++x) {
          // B = x + 3n, G = y + n and R = (x ^ y) + 5n, each cut to 8 bits, so the pattern shifts
          // from frame to frame. Alpha is opaque.
          row[x * 4 + 0] = static_cast<uint8_t>(x + 3 * n);
          row[x * 4 + 1] = static_cast<uint8_t>(y + n);
          row[x * 4 + 2] = static_cast<uint8_t>((x ^ y) + 5 * n);
          row[x * 4 + 3] = 255;
        }
      }
  }
  return data;
}

std::string SourceFile(int w, int h) {
  const std::string path = TempName(std::to_string(w) + "x" + std::to_string(h) + ".bgra");
  static std::map<std::string, bool> written;
  // Each path is written once per process. A file that can't be opened throws, and Bench turns
  // that into a skipped benchmark.
  if (!written[path]) {
    const auto& data = Source(w, h);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    written[path] = true;
  }
  return path;
}

std::string Threads() {
  // Adds " -threads N" only when more than one processor is online; otherwise nothing is added and
  // the encoder chooses.
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 1 ? "  -threads " + std::to_string(n) : "";
}

// The video part of the recorder's output line for the format.
std::string OutputLine(const TCase& c) {
  // Both lines use 768k, quality 6 and -vsync 1, with sound and subtitles off. mkv uses libx264
  // with yuv420p; mp4 uses mpeg4.
  const std::string size = " -s " + std::to_string(c.Width) + "x" + std::to_string(c.Height);
  if (c.Mkv) return size + " -pix_fmt yuv420p  -c:v libx264  -an -sn -b:v 768k -qscale 6 " + Threads() + "   -vsync 1 ";
  return " -c:v mpeg4" + size + " -an -sn -b:v 768k -qscale 6 " + Threads() + "   -vsync 1 ";
}

// Filled by the direct runs and read by the engine runs of the same key. An engine run whose
// direct case hasn't run yet gets no overhead_ratio.
std::map<std::string, double> gDirectCpuPerFrame;

std::string Key(const TCase& c) {
  // For example, "1280x720mkv".
  return std::to_string(c.Width) + "x" + std::to_string(c.Height) + (c.Mkv ? "mkv" : "mp4");
}

void RunEngine(const TCase& c) {
  TCustomFFmpeg task;
  task.BuildOptionTable();
  TFileOptions o;
  // Options are freed and set up again between the opens, so the output gets a fresh set rather
  // than the input's. Any failure throws the engine's own text.
  task.InitFileOptions(o);
  const std::string in = " -f rawvideo -pix_fmt bgra -s " + std::to_string(c.Width) + "x" + std::to_string(c.Height) +
                         " -r " + std::to_string(kFps);
  if (task.OpenInputFile(o, in, SourceFile(c.Width, c.Height)) < 0) throw std::runtime_error(task.LastErrorText);
  task.FreeFileOptions(o);
  task.InitFileOptions(o);
  if (task.OpenOutputFile(o, OutputLine(c), false, TempName(c.Mkv ? "engine.mkv" : "engine.mp4")) < 0)
    throw std::runtime_error(task.LastErrorText);
  task.FreeFileOptions(o);
  task.Start(false);
  if (task.ExceptionRaised) throw std::runtime_error(task.ExceptionMsg);
}

// The same encode without the engine.
void RunDirect(const TCase& c) {
  const auto& data = Source(c.Width, c.Height);
  const std::string out = TempName(c.Mkv ? "direct.mkv" : "direct.mp4");
  AVFormatContext* oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, nullptr, out.c_str()) < 0) throw std::runtime_error("muxer");
  const AVCodec* codec = avcodec_find_encoder_by_name(c.Mkv ? "libx264" : "mpeg4");
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->width = c.Width;
  enc->height = c.Height;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = AVRational{1, kFps};
  enc->framerate = AVRational{kFps, 1};
  enc->bit_rate = 768000;
  // The fixed quantiser comes from the QSCALE flag together with global_quality 6 × FF_QP2LAMBDA,
  // matching "-qscale 6" in the engine's line.
  enc->flags |= AV_CODEC_FLAG_QSCALE;
  enc->global_quality = 6 * FF_QP2LAMBDA;
  // Codec headers go into the container when the muxer asks for them.
  if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "threads", "auto", 0);
  if (avcodec_open2(enc, codec, &opts) < 0) throw std::runtime_error("encoder");
  av_dict_free(&opts);
  AVStream* st = avformat_new_stream(oc, nullptr);
  avcodec_parameters_from_context(st->codecpar, enc);
  // avformat_write_header may change the stream's time base, which is why drain rescales every
  // packet.
  st->time_base = enc->time_base;
  avio_open(&oc->pb, out.c_str(), AVIO_FLAG_WRITE);
  if (avformat_write_header(oc, nullptr) < 0) throw std::runtime_error("header");

  SwsContext* sws = sws_getContext(c.Width, c.Height, AV_PIX_FMT_BGRA, c.Width, c.Height, AV_PIX_FMT_YUV420P,
                                   SWS_BICUBIC, nullptr, nullptr, nullptr);
  AVFrame* frame = av_frame_alloc();
  frame->width = c.Width;
  frame->height = c.Height;
  frame->format = AV_PIX_FMT_YUV420P;
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  // Pulls every packet that is ready, rescales it from 1/25 to the stream's time base and writes
  // it. It runs after each frame and after the flush.
  auto drain = [&] {
    while (avcodec_receive_packet(enc, pkt) == 0) {
      av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
      pkt->stream_index = 0;
      av_interleaved_write_frame(oc, pkt);
    }
  };
  const size_t frameBytes = static_cast<size_t>(c.Width) * c.Height * 4;
  for (int n = 0; n < kFrames; ++n) {
    // The encoder may still hold the previous frame's buffers; this gives the frame buffers it can
    // write into before sws_scale fills them.
    av_frame_make_writable(frame);
    const uint8_t* src[1] = {data.data() + frameBytes * n};
    const int srcStride[1] = {c.Width * 4};
    sws_scale(sws, src, srcStride, 0, c.Height, frame->data, frame->linesize);
    // pts counts in 1/25 s, so the 24 frames cover 0 to 0.92 s.
    frame->pts = n;
    avcodec_send_frame(enc, frame);
    drain();
  }
  // A null frame starts the flush, and drain collects the packets the encoder still holds.
  avcodec_send_frame(enc, nullptr);
  drain();
  av_write_trailer(oc);
  av_packet_free(&pkt);
  av_frame_free(&frame);
  sws_freeContext(sws);
  avcodec_free_context(&enc);
  avio_closep(&oc->pb);
  avformat_free_context(oc);
}

void Report(benchmark::State& state, double cpu, double wall, const TCase& c, bool engine) {
  // For example, 10 iterations make 240 frames. With 12 s of CPU and 6 s of wall time, that gives
  // 0.05 s per frame and 40 fps.
  const double frames = static_cast<double>(state.iterations()) * kFrames;
  const double cpuPerFrame = cpu / frames;
  state.counters["fps"] = frames / wall;
  state.counters["cpu_s_per_frame"] = cpuPerFrame;
  if (engine) {
    const auto it = gDirectCpuPerFrame.find(Key(c));
    if (it != gDirectCpuPerFrame.end() && it->second > 0) state.counters["overhead_ratio"] = cpuPerFrame / it->second;
  } else {
    gDirectCpuPerFrame[Key(c)] = cpuPerFrame;
  }
}

void Bench(benchmark::State& state, TCase c, bool engine) {
  // Runs once per process. A failed load therefore skips every benchmark with the same error.
  static const bool loaded = [] {
    avdevice_register_all();
    GetFFLogger().SetLogLevel(llError);
    return FFLoader().LoadLibs(EncoderLibs);
  }();
  if (!loaded) {
    state.SkipWithError("media libraries not loaded");
    return;
  }
  try {
    // Written before the timed loop, so writing the file is not measured.
    SourceFile(c.Width, c.Height);
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
      // Only the run itself is timed; each iteration adds its CPU and wall times to the totals.
      const double cpu0 = CpuSeconds();
      timespec w0{}, w1{};
      clock_gettime(CLOCK_MONOTONIC, &w0);
      if (engine)
        RunEngine(c);
      else
        RunDirect(c);
      clock_gettime(CLOCK_MONOTONIC, &w1);
      cpu += CpuSeconds() - cpu0;
      wall += (w1.tv_sec - w0.tv_sec) + (w1.tv_nsec - w0.tv_nsec) / 1e9;
    }
    Report(state, cpu, wall, c, engine);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void RegisterAll() {
  // Direct is registered before Engine for each case, so in the default order the direct figure
  // exists when the engine run reports.
  for (const TCase c : {TCase{1280, 720, false}, TCase{1280, 720, true}, TCase{1920, 1080, false},
                        TCase{1920, 1080, true}}) {
    const std::string name = std::to_string(c.Width) + "x" + std::to_string(c.Height) + (c.Mkv ? "/mkv" : "/mp4");
    // UseRealTime makes wall time decide the iteration count, with at least 2 s per benchmark.
    benchmark::RegisterBenchmark(("Direct/" + name).c_str(), Bench, c, false)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
    benchmark::RegisterBenchmark(("Engine/" + name).c_str(), Bench, c, true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  vexa::KeepFrameMemory();  // frame-sized blocks are reused, not faulted in afresh
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Removes the names that TempName made in this process, after every benchmark has finished.
  for (const char* name : {"1280x720.bgra", "1920x1080.bgra", "engine.mkv", "engine.mp4", "direct.mkv", "direct.mp4"})
    std::remove(TempName(name).c_str());
  return 0;
}
