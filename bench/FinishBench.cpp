// The time to finish a recording's fragmented MP4 as an ordinary one in
// place, for a recording of MINUTES (10 by default) at 30 fps with sound: the packets are written as the recorder's
// mp4 line writes them (fragments at every keyframe and every half second),
// with payloads of FRAME_KIB (20 by default: a 1080p screen at the
// recorder's quality) that nothing decodes.
//
//   build/release/bench/bench_Finish [MINUTES] [FRAME_KIB] [DIR]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "Recovery/FinishRecording.h"

namespace {

// Fractional seconds from `since` to now on the monotonic clock.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string LoadAverage() {
  char text[64] = {};
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (f) {
    if (!std::fgets(text, sizeof text, f)) text[0] = 0;
    std::fclose(f);
  }
  std::string s = text;
  // Keeps the first three fields, cut at the third space: "0.52 0.40 0.31 1/230 4242" gives "0.52
  // 0.40 0.31". An unread file gives an empty string.
  return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

// A fragmented MP4 of mpeg4 video and AAC sound; false with the reason.
bool WriteFragmented(const std::string& path, int minutes, int frameKib, std::string& error) {
  AVFormatContext* oc = nullptr;
  // The comma expression sets the reason and returns false.
  if (avformat_alloc_output_context2(&oc, nullptr, "mp4", path.c_str()) < 0) return error = "no mp4 muxer", false;
  AVStream* video = avformat_new_stream(oc, nullptr);
  video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  video->codecpar->codec_id = AV_CODEC_ID_MPEG4;
  video->codecpar->width = 1920;
  video->codecpar->height = 1080;
  video->time_base = AVRational{1, 15360};
  AVStream* audio = avformat_new_stream(oc, nullptr);
  audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  audio->codecpar->codec_id = AV_CODEC_ID_AAC;
  audio->codecpar->sample_rate = 44100;
  av_channel_layout_default(&audio->codecpar->ch_layout, 2);
  audio->codecpar->frame_size = 1024;
  audio->time_base = AVRational{1, 44100};
  AVDictionary* options = nullptr;
  // An empty moov up front, a fragment at each keyframe and moof offsets from the fragment itself.
  // frag_duration is in microseconds, so 500000 is half a second.
  av_dict_set(&options, "movflags", "+frag_keyframe+empty_moov+default_base_moof", 0);
  av_dict_set(&options, "frag_duration", "500000", 0);
  // The header is written only if the file opened.
  bool ok = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, &options) >= 0;
  av_dict_free(&options);
  AVPacket* pkt = av_packet_alloc();
  // 30 frames a second: 10 minutes give 18000 frames.
  const int64_t frames = static_cast<int64_t>(minutes) * 60 * 30;
  int64_t audioNext = 0;
  for (int64_t n = 0; ok && n < frames; ++n) {
    // The sound up to this picture, then the picture.
    const int64_t until = av_rescale(n + 1, 44100, 30);
    for (; ok && audioNext < until; audioNext += 1024) {
      // A fixed 370-byte payload for each 1024-sample packet.
      ok = av_new_packet(pkt, 370) >= 0;
      std::memset(pkt->data, static_cast<int>(audioNext & 0xff), 370);
      pkt->stream_index = 1;
      pkt->pts = pkt->dts = av_rescale_q(audioNext, AVRational{1, 44100}, audio->time_base);
      pkt->duration = av_rescale_q(1024, AVRational{1, 44100}, audio->time_base);
      pkt->flags = AV_PKT_FLAG_KEY;
      ok = ok && av_interleaved_write_frame(oc, pkt) >= 0;
    }
    // One keyframe a second at 30 fps, four times the size of other frames: 80 KiB against 20 KiB
    // by default.
    const bool key = n % 30 == 0;
    const int size = (key ? 4 : 1) * frameKib * 1024;
    ok = ok && av_new_packet(pkt, size) >= 0;
    if (!ok) break;
    std::memset(pkt->data, static_cast<int>(n & 0xff), static_cast<size_t>(size));
    pkt->stream_index = 0;
    // Rescaled into the stream's time base as read after the header was written, since writing the
    // header may change it.
    pkt->pts = pkt->dts = av_rescale_q(n, AVRational{1, 30}, video->time_base);
    pkt->duration = av_rescale_q(1, AVRational{1, 30}, video->time_base);
    pkt->flags = key ? AV_PKT_FLAG_KEY : 0;
    ok = av_interleaved_write_frame(oc, pkt) >= 0;
  }
  // The trailer is written only if every packet was written.
  ok = ok && av_write_trailer(oc) >= 0;
  av_packet_free(&pkt);
  avio_closep(&oc->pb);
  avformat_free_context(oc);
  if (!ok) error = "writing the fragmented file failed";
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
  const int frameKib = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::string dir = argc > 3 ? argv[3] : "/tmp";
  if (minutes <= 0 || frameKib <= 0) {
    std::fprintf(stderr, "usage: bench_Finish [MINUTES] [FRAME_KIB] [DIR]\n");
    return 2;
  }
  // The process id keeps concurrent runs from sharing a file.
  const std::string path = dir + "/bench-finish-" + std::to_string(getpid()) + ".mp4";
  std::string error;
  if (!WriteFragmented(path, minutes, frameKib, error)) {
    std::fprintf(stderr, "bench_Finish: %s\n", error.c_str());
    std::remove(path.c_str());
    return 1;
  }
  struct stat st {};
  stat(path.c_str(), &st);
  std::printf("fragmented MP4 of %d minutes at 30 fps with sound: %.0f MiB; load %s\n", minutes,
              static_cast<double>(st.st_size) / (1 << 20), LoadAverage().c_str());
  // Flushes the freshly written file first, so the timed finish does not also pay for writing it
  // back.
  sync();

  auto begin = std::chrono::steady_clock::now();
  const vexa::TFinishResult finished = vexa::FinishFragmentedMp4(path);
  // The timed span covers only the finishing step.
  const double finish = Seconds(begin);
  if (!finished.Ok) std::printf("finishing failed: %s\n", finished.Error.c_str());
  std::printf("finished as an ordinary MP4 in place: %.3f s (%lld pictures, %.0f s)\n", finish,
              static_cast<long long>(finished.VideoFrames), finished.Seconds);

  // The file is removed whether finishing succeeded or not.
  std::remove(path.c_str());
  return finished.Ok ? 0 : 1;
}
