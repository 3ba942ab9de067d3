/*
 * Decodes a recorded file with FFmpeg and summarises it. ReadRecordedFile opens the best video
 * stream and, if present, the best audio stream, feeds each packet to its decoder and drains the
 * frames through one shared lambda. Video frames add their times and, with a callback, are
 * converted to 0RGB32 with the top byte cleared. Audio adds channel 0 as floats. After the last
 * packet both decoders are flushed, and only then does FindBeeps scan the whole collected sound,
 * counted from the first audio frame's time.
 */
#include "WaylandCapture/RecordedFile.h"

#include <cmath>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "Support/MediaOpen.h"
#include "Support/MediaOwners.h"

namespace vexa::test {

namespace {

// Deleter that lets a unique_ptr free the scaling context.
struct TSwsFree {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

// Beep onsets: the first 5 ms window above a level after at least 150 ms
// below it.
std::vector<double> FindBeeps(const std::vector<float>& samples, int rate, double start) {
  std::vector<double> onsets;
  // 5 ms of samples, for example 220 at 44100 Hz; a trailing partial window is never examined.
  const int window = rate / 200;
  // Negative means no quiet run is pending, so sound at the very start of the file is never an
  // onset.
  double quietSince = -1;
  for (size_t i = 0; i + window <= samples.size(); i += window) {
    double peak = 0;
    for (size_t j = i; j < i + window; ++j) peak = std::max(peak, std::fabs(static_cast<double>(samples[j])));
    const double t = start + static_cast<double>(i) / rate;
    if (peak < 0.05) {
      if (quietSince < 0) quietSince = t;
      continue;
    }
    // Example: quiet from 1.00 s and a loud window at 1.20 s gives 0.20 ≥ 0.15, so an onset. Every
    // loud window resets quietSince, so a sustained beep yields one onset.
    if (quietSince >= 0 && t - quietSince >= 0.15) {
      // The first sample above the level within the window.
      size_t k = i;
      while (k < i + window && std::fabs(samples[k]) < 0.05f) ++k;
      // The time comes from the sample index, offset from the first audio frame's timestamp.
      onsets.push_back(start + static_cast<double>(k) / rate);
    }
    quietSince = -1;
  }
  return onsets;
}

}  // namespace

TFileSummary ReadRecordedFile(const std::string& path,
                              const std::function<void(double, const TRgbImage&)>& onFrame) {
  TFileSummary r;
  TInputPtr in = OpenMediaInput(path);
  if (!in) return r;
  const int vi = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int ai = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (vi < 0) return r;
  TCodecPtr video = OpenDecoder(in->streams[vi]);
  // Without an audio decoder HasAudio stays false and Beeps stays empty.
  TCodecPtr audio = ai >= 0 ? OpenDecoder(in->streams[ai]) : nullptr;
  if (!video) return r;
  r.Opened = true;
  r.HasAudio = audio != nullptr;
  r.Width = in->streams[vi]->codecpar->width;
  r.Height = in->streams[vi]->codecpar->height;
  std::unique_ptr<SwsContext, TSwsFree> sws;
  std::vector<float> samples;
  double audioStart = -1;
  int rate = 0;
  TPacketPtr pkt(av_packet_alloc());
  TFramePtr frame(av_frame_alloc());
  TRgbImage picture;

  auto receive = [&](AVCodecContext* ctx, const AVStream* st) {
    while (avcodec_receive_frame(ctx, frame.get()) >= 0) {
      // Frames without a timestamp get -1.
      const double t = frame->best_effort_timestamp == AV_NOPTS_VALUE
                           ? -1.0
                           : static_cast<double>(frame->best_effort_timestamp) * av_q2d(st->time_base);
      if (ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
        r.FrameTimes.push_back(t);
        if (onFrame) {
          // The context is reused while size and format stay the same. release() hands ownership
          // to the call and reset() takes back whichever context it returns.
          sws.reset(sws_getCachedContext(sws.release(), frame->width, frame->height,
                                         static_cast<AVPixelFormat>(frame->format), frame->width, frame->height,
                                         AV_PIX_FMT_0RGB32, SWS_POINT, nullptr, nullptr, nullptr));
          picture.Width = frame->width;
          picture.Height = frame->height;
          picture.Pixels.assign(static_cast<size_t>(frame->width) * frame->height, 0);
          uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(picture.Pixels.data())};
          const int stride[1] = {frame->width * 4};
          sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, dst, stride);
          // Clears the top byte so pixels compare as plain 0xRRGGBB values.
          for (uint32_t& p : picture.Pixels) p &= 0xffffff;
          onFrame(t, picture);
        }
      } else if (frame->format == AV_SAMPLE_FMT_FLTP || frame->format == AV_SAMPLE_FMT_FLT) {
        if (audioStart < 0) audioStart = t;
        rate = frame->sample_rate;
        const float* first = reinterpret_cast<const float*>(frame->extended_data[0]);
        // Packed audio interleaves channels, so stepping by the channel count reads channel 0. A
        // planar frame's first plane already is channel 0.
        const int step = frame->format == AV_SAMPLE_FMT_FLT ? frame->ch_layout.nb_channels : 1;
        for (int i = 0; i < frame->nb_samples; ++i) samples.push_back(first[i * step]);
      } else if (frame->format == AV_SAMPLE_FMT_S16 || frame->format == AV_SAMPLE_FMT_S16P) {
        if (audioStart < 0) audioStart = t;
        rate = frame->sample_rate;
        const int16_t* first = reinterpret_cast<const int16_t*>(frame->extended_data[0]);
        const int step = frame->format == AV_SAMPLE_FMT_S16 ? frame->ch_layout.nb_channels : 1;
        // Scales to about [-1, 1), matching the float path and the 0.05 level in FindBeeps.
        for (int i = 0; i < frame->nb_samples; ++i) samples.push_back(first[i * step] / 32768.0f);
      }
      av_frame_unref(frame.get());
    }
  };

  int ret;
  while ((ret = av_read_frame(in.get(), pkt.get())) >= 0) {
    AVCodecContext* ctx = pkt->stream_index == vi ? video.get() : pkt->stream_index == ai ? audio.get() : nullptr;
    if (ctx) {
      // A rejected packet is counted as an error, but the decoder is still drained.
      if (avcodec_send_packet(ctx, pkt.get()) < 0) ++r.DecodeErrors;
      receive(ctx, in->streams[pkt->stream_index]);
    }
    av_packet_unref(pkt.get());
  }
  // True only when reading stopped at end of file rather than on a read error.
  r.ReachedEnd = ret == AVERROR_EOF;
  // A null packet puts the decoder in drain mode, releasing frames it still holds.
  avcodec_send_packet(video.get(), nullptr);
  receive(video.get(), in->streams[vi]);
  if (audio) {
    avcodec_send_packet(audio.get(), nullptr);
    receive(audio.get(), in->streams[ai]);
    // rate is set only if some float or 16-bit frame was decoded; other sample formats yield no
    // beeps.
    if (rate > 0) r.Beeps = FindBeeps(samples, rate, audioStart);
  }
  return r;
}

}  // namespace vexa::test
