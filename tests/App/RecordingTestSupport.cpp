/*
 * Decodes and probes media files for the recording tests through the FFmpeg libraries. DecodeVideo
 * opens the file, picks the best video stream and feeds its packets to a decoder. After each
 * packet and after the final flush, a shared drain step records each frame's time in seconds and
 * turns the frames the caller's predicate accepts into RGB32 images. ProbeStreams reads every
 * packet without decoding, widening a time span per stream, then takes codec names from the stream
 * headers. Near compares two colours channel by channel.
 */
#include "App/RecordingTestSupport.h"

#include <cstdlib>

#include "Support/MediaOpen.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace vexa::test {

// Opened stays false, and every list stays empty, when the file, a video stream or a decoder
// cannot be had; a file that opens but decodes nothing gives Opened true with zero frames.
TDecodedVideo DecodeVideo(const QString& APath, const std::function<bool(int)>& AKeep) {
  TDecodedVideo result;
  TInputPtr input = OpenMediaInput(APath.toStdString());
  if (!input) return result;
  const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return result;
  const AVStream* stream = input->streams[index];
  TCodecPtr decoder = OpenDecoder(stream);
  if (!decoder) return result;
  result.Opened = true;
  TPacketPtr packet(av_packet_alloc());
  TFramePtr frame(av_frame_alloc());
  // Takes every frame the decoder has ready. AKeep sees the count of frames decoded so far, a
  // 0-based index: the third frame calls AKeep(2) and, if kept, stores 2 in ImageIndexes.
  auto drain = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
      const int64_t pts = frame->best_effort_timestamp;
      // A frame without a timestamp counts as 0.0 s; otherwise pts 3000 in a 1/1000 time base
      // gives 3.0 s.
      result.Times.push_back(pts == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(pts) * av_q2d(stream->time_base));
      if (AKeep && AKeep(result.Frames)) {
        QImage image(frame->width, frame->height, QImage::Format_RGB32);
        // Same width and height in and out, so the context only converts the pixel format; BGRA
        // bytes in memory are the 0xAARRGGBB words of Format_RGB32 on a little-endian machine.
        SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                         frame->width, frame->height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr,
                                         nullptr);
        uint8_t* dst[4] = {image.bits(), nullptr, nullptr, nullptr};
        // The destination stride is the image's own bytes per line, because QImage rows can be
        // padded beyond width times four.
        const int dstStride[4] = {static_cast<int>(image.bytesPerLine()), 0, 0, 0};
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
        sws_freeContext(sws);
        result.Images.push_back(image);
        result.ImageIndexes.push_back(result.Frames);
      }
      // Counted for every decoded frame, kept or not, so Frames always equals the size of Times.
      ++result.Frames;
      av_frame_unref(frame.get());
    }
  };
  // Packets of other streams are not decoded but must still be unreferenced before the next read
  // reuses the packet.
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == index) {
      avcodec_send_packet(decoder.get(), packet.get());
      drain();
    }
    av_packet_unref(packet.get());
  }
  // A null packet puts the decoder into draining mode, so frames it still holds come out in this
  // last drain.
  avcodec_send_packet(decoder.get(), nullptr);
  drain();
  return result;
}

TFileStreams ProbeStreams(const QString& APath) {
  TFileStreams result;
  TInputPtr input = OpenMediaInput(APath.toStdString());
  if (!input) return result;
  // Set once the file opens, even if it turns out to have no packets.
  result.Opened = true;
  // seen marks spans with a first value; without it the zero Start of a fresh span would never
  // give way to a later, larger first time.
  std::vector<bool> seen;
  std::vector<TStreamSpan> spans;
  TPacketPtr packet(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    const size_t index = static_cast<size_t>(packet->stream_index);
    // Streams are sized by the packets met, so streams that appear while reading get a slot too.
    if (spans.size() <= index) {
      spans.resize(index + 1);
      seen.resize(index + 1, false);
    }
    const AVStream* st = input->streams[index];
    if (packet->pts != AV_NOPTS_VALUE) {
      const double start = static_cast<double>(packet->pts) * av_q2d(st->time_base);
      // Example: pts 90000 with duration 3000 in a 1/90000 time base spans 1.0 to about 1.033 s.
      const double end = static_cast<double>(packet->pts + packet->duration) * av_q2d(st->time_base);
      if (!seen[index] || start < spans[index].Start) spans[index].Start = start;
      if (!seen[index] || end > spans[index].End) spans[index].End = end;
      seen[index] = true;
    }
    av_packet_unref(packet.get());
  }
  result.StreamCount = static_cast<int>(input->nb_streams);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters* par = input->streams[i]->codecpar;
    // A stream with no timed packets keeps the 0..0 span but still gets its codec name.
    TStreamSpan span = i < spans.size() ? spans[i] : TStreamSpan();
    span.Codec = avcodec_get_name(par->codec_id);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->format >= 0)
      span.PixelFormat = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format));
    // With several streams of one type, the last one in the file is reported.
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) result.Video = span;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) result.Audio = span;
  }
  return result;
}

// Compares the bytes at shifts 0, 8 and 16 and ignores the top byte; 0x102030 against 0x182030
// differs by 8 in one channel, which passes the default tolerance 40.
bool Near(unsigned AColor, unsigned AExpected, int ATolerance) {
  for (int shift = 0; shift <= 16; shift += 8) {
    const int a = static_cast<int>((AColor >> shift) & 0xFF);
    const int b = static_cast<int>((AExpected >> shift) & 0xFF);
    if (std::abs(a - b) > ATolerance) return false;
  }
  return true;
}

}  // namespace vexa::test
