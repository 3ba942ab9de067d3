// The output side of the loop: frames out of the filter graphs, video
// synchronisation, encoding of video, audio and subtitles, draining the
// encoders, and the video statistics file.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstring>

#include "ErrorText/ErrorText.h"
#include "FFLog/FFLog.h"
#include "FFmpeg/FFmpeg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersink.h>
#include <libavformat/avformat.h>
#include <libavutil/eval.h>
#include <libavutil/imgutils.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

namespace vexa {

namespace {

// Positions in ost->ForcedKfExprValues, the variable array for av_expr_eval in ForceKeyFrame.
// av_expr_eval reads variables by position, so these positions must match the name list the
// expression was parsed with.
enum { kVarN, kVarNForced, kVarPrevForcedN, kVarPrevForcedT, kVarT };

// Gives the picture-type letter for the statistics file. av_get_picture_type_char returns '?' for
// an unknown type, including AV_PICTURE_TYPE_NONE (0), and that is printed as 'I'.
char PictTypeLetter(int type) {
  const char c = av_get_picture_type_char(static_cast<AVPictureType>(type));
  return c == '?' ? 'I' : c;
}

}  // namespace

// Takes every frame already waiting in each encoded stream's buffersink and sends it to the audio
// or video output. AV_BUFFERSINK_FLAG_NO_REQUEST keeps the graph from being asked for new frames,
// so only frames from earlier filtering are handled. Returns 0, or AVERROR(ENOMEM) when the work
// frame cannot be allocated.
int TCustomFFmpeg::ReapFilters() {
  for (int i = FirstActiveStream; i <= LastActiveStream; ++i) {
    TOutputStream* ost = OutputStreams[i].get();
    if (!ost->Filter || !ost->Filter->Filter || !ost->EncodingNeeded) continue;
    TOutputFile* of = OutputFiles[ost->FileIndex].get();
    AVCodecContext* enc = EncoderContext(ost);
    if (!enc) continue;
    AVFilterContext* sink = ost->Filter->Filter;
    // The frame is allocated once per stream and reused. Each pass unrefs it, so its buffers go
    // back to the graph.
    if (!ost->FilteredFrame) {
      ost->FilteredFrame.reset(av_frame_alloc());
      if (!ost->FilteredFrame) return AVERROR(ENOMEM);
    }
    AVFrame* frame = ost->FilteredFrame.get();
    // EAGAIN means nothing is waiting and EOF means the sink has ended. Any other error only logs
    // a warning, and the loop moves on to the next stream.
    while (!ost->Finished) {
      const int ret = av_buffersink_get_frame_flags(sink, frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
      if (ret < 0) {
        Log(this, llWarning, ErrorText("Error in av_buffersink_get_buffer_ref()", ret));
        break;
      }
      if (frame->pts != AV_NOPTS_VALUE) {
        // Converts from the sink's time base to encoder ticks, then subtracts the output start
        // time. Example: pts 90000 in 1/90000, encoder 1/25 and StartTime 2,000,000 µs gives 25 −
        // 50 = −25.
        frame->pts = av_rescale_q(frame->pts, av_buffersink_get_time_base(sink), enc->time_base) -
                     av_rescale_q(of->StartTime, AV_TIME_BASE_Q, enc->time_base);
        // Frames before the start are dropped only when a start time is set. With StartTime 0, a
        // negative pts passes through.
        if (of->StartTime && frame->pts < 0) {
          av_frame_unref(frame);
          continue;
        }
      }
      switch (av_buffersink_get_type(sink)) {
        case AVMEDIA_TYPE_AUDIO:
          // An encoder without AV_CODEC_CAP_PARAM_CHANGE cannot take a channel count different
          // from its own. The frame is dropped, and the goto leaves the rest of this stream's
          // frames in the sink for this pass.
          if (!(enc->codec->capabilities & AV_CODEC_CAP_PARAM_CHANGE) &&
              frame->ch_layout.nb_channels != enc->ch_layout.nb_channels) {
            Log(this, llError,
                "Audio filter graph output is not normalized and encoder does not support parameter changes");
            av_frame_unref(frame);
            goto nextStream;
          }
          DoAudioOut(of, ost, frame);
          break;
        case AVMEDIA_TYPE_VIDEO:
          // The frame's sample aspect ratio replaces the encoder's, unless the stream set its own
          // aspect ratio (FrameAspectRatio > 0).
          if (ost->FrameAspectRatio <= 0 && frame->sample_aspect_ratio.num)
            enc->sample_aspect_ratio = frame->sample_aspect_ratio;
          DoVideoOut(of, ost, frame);
          break;
        default:
          av_frame_unref(frame);
          throw FFmpegException("Never occur");
      }
      av_frame_unref(frame);
    }
  nextStream:;
  }
  return 0;
}

// Reads AV_PKT_DATA_QUALITY_STATS. Bytes 0–3 hold the quality (little-endian), byte 4 the picture
// type and byte 5 the error count, and from byte 8 come 64-bit error values. At most four are
// read, and only those that fit: with size 24 and count 3, i=2 would need 32 bytes, so only two
// are read.
void TCustomFFmpeg::WritePacketStats(TOutputStream* ost, const AVPacket* pkt) {
  size_t size = 0;
  const uint8_t* sd = av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &size);
  if (!sd || size < 6) return;
  ost->Quality = static_cast<int>(AV_RL32(sd));
  ost->PictType = sd[4];
  const int errors = std::min<int>(sd[5], 4);
  for (int i = 0; i < errors && 8 + 8 * static_cast<size_t>(i) + 8 <= size; ++i) {
    ost->Error[i] = AV_RL64(sd + 8 + 8 * i);
    ost->ErrorSum[i] += ost->Error[i];
  }
}

// Returns a packet that shares the frame's buffer when a rawvideo encoder would only copy the
// picture, or nullptr otherwise. The caller owns the returned packet.
AVPacket* TCustomFFmpeg::RawPicturePacket(const AVCodecContext* AEncoder, const AVFrame* AFrame) {
  if (!AFrame || AEncoder->codec_id != AV_CODEC_ID_RAWVIDEO || AEncoder->codec_type != AVMEDIA_TYPE_VIDEO) return nullptr;
  const AVPixelFormat format = static_cast<AVPixelFormat>(AFrame->format);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  // One plane of whole bytes, rows back to back, in one buffer: exactly the
  // encoder's packed output (which changes "yuv2"-tagged YUYV422 bits).
  if (!desc || format == AV_PIX_FMT_YUYV422 || format != AEncoder->pix_fmt || AFrame->width != AEncoder->width ||
      AFrame->height != AEncoder->height || (desc->flags & (AV_PIX_FMT_FLAG_PLANAR | AV_PIX_FMT_FLAG_PAL |
                                                            AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL)) ||
      desc->nb_components < 1 || AFrame->buf[1] || !AFrame->buf[0] ||
      AFrame->linesize[0] != av_image_get_linesize(format, AFrame->width, 0))
    return nullptr;
  // With alignment 1 the size is the rows back to back. The data range must lie inside buf[0], so
  // the packet's reference covers every byte it points at.
  const int size = av_image_get_buffer_size(format, AFrame->width, AFrame->height, 1);
  const AVBufferRef* buf = AFrame->buf[0];
  if (size <= 0 || AFrame->data[0] < buf->data || AFrame->data[0] + size > buf->data + buf->size) return nullptr;
  TAVPacketPtr pkt(av_packet_alloc());
  // The packet holds its own reference, so it stays valid after the frame is unreffed.
  if (!pkt || !(pkt->buf = av_buffer_ref(AFrame->buf[0]))) return nullptr;
  pkt->data = AFrame->data[0];
  pkt->size = size;
  pkt->pts = pkt->dts = AFrame->pts;
  pkt->flags |= AV_PKT_FLAG_KEY;
  return pkt.release();
}

// Sends one frame, or nullptr to drain the encoder, and writes each packet that comes back.
// Returns the number of packets written or a negative error.
int TCustomFFmpeg::EncodeAndWrite(TOutputFile* of, TOutputStream* ost, AVFrame* frame) {
  AVCodecContext* enc = EncoderContext(ost);
  // Raw video needs no encoder when the frame is the packet already: the
  // picture (a whole screen, say) is not copied once more per frame.
  TAVPacketPtr raw(RawPicturePacket(enc, frame));
  int ret = raw ? 0 : avcodec_send_frame(enc, frame);
  if (ret == AVERROR_EOF) return 0;  // drained before
  if (ret < 0) return ret;
  TAVPacketPtr pkt(raw ? raw.release() : av_packet_alloc());
  if (!pkt) return AVERROR(ENOMEM);
  // A raw packet already has data, so the loop writes it once and leaves on the second pass
  // (written > 0).
  const bool passed = pkt->data != nullptr;
  int written = 0;
  for (;;) {
    if (!passed) {
      ret = avcodec_receive_packet(enc, pkt.get());
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
      if (ret < 0) return ret;
    } else if (written > 0) {
      break;
    }
    const bool video = enc->codec_type == AVMEDIA_TYPE_VIDEO;
    // Video from an encoder without AV_CODEC_CAP_DELAY that set no pts gets the stream's current
    // sync slot. Every video packet lasts at least one tick.
    if (video && pkt->pts == AV_NOPTS_VALUE && !(enc->codec->capabilities & AV_CODEC_CAP_DELAY))
      pkt->pts = ost->SyncOpts;
    if (video && pkt->duration <= 0) pkt->duration = 1;
    WritePacketStats(ost, pkt.get());
    // The statistics are read before the timestamps move from encoder ticks to the muxer stream's
    // time base.
    av_packet_rescale_ts(pkt.get(), enc->time_base, ost->Stream->time_base);
    // When Joined is set, each pts and dts is kept strictly above the last one written: a last pts
    // of 100 and a new pts of 100 gives 101. Only timestamps that are set are remembered.
    if (Joined) {
      if (pkt->pts != AV_NOPTS_VALUE && ost->LastWrittenPts != AV_NOPTS_VALUE && pkt->pts <= ost->LastWrittenPts)
        pkt->pts = ost->LastWrittenPts + 1;
      if (pkt->dts != AV_NOPTS_VALUE && ost->LastWrittenDts != AV_NOPTS_VALUE && pkt->dts <= ost->LastWrittenDts)
        pkt->dts = ost->LastWrittenDts + 1;
      if (pkt->pts != AV_NOPTS_VALUE) ost->LastWrittenPts = pkt->pts;
      if (pkt->dts != AV_NOPTS_VALUE) ost->LastWrittenDts = pkt->dts;
    }
    const int64_t size = pkt->size;
    if (video) {
      ost->LastFrameSize = size;
      VideoSize += size;
    } else {
      AudioSize += size;
    }
    WriteFrame(of, pkt.get(), ost);
    // Writes the encoder's two-pass statistics after each packet.
    if (ost->LogFile && enc->stats_out) fprintf(ost->LogFile.get(), "%s", enc->stats_out);
    written++;
  }
  return written;
}

// Decides, from pts in encoder ticks, whether this frame is forced to be a key frame. The time
// list comes first: reaching its next entry forces the frame and advances by one entry only. In
// that case the expression is not evaluated and n does not grow. Otherwise the expression runs,
// and n counts each frame it was evaluated for.
bool TCustomFFmpeg::ForceKeyFrame(TOutputStream* ost, AVCodecContext* enc, int64_t pts) {
  // With no pts, t is NaN for the expression.
  const double ptsTime = pts != AV_NOPTS_VALUE ? pts * av_q2d(enc->time_base) : NAN;
  bool force = false;
  if (ost->ForcedKfIndex < ost->ForcedKfPts.size() && pts != AV_NOPTS_VALUE &&
      pts >= ost->ForcedKfPts[ost->ForcedKfIndex]) {
    ost->ForcedKfIndex++;
    force = true;
  } else if (ost->ForcedKfExpr) {
    auto& v = ost->ForcedKfExprValues;
    v[kVarT] = ptsTime;
    const double res = av_expr_eval(ost->ForcedKfExpr.get(), v.data(), nullptr);
    LogFmt(this, llDebug, "force_key_frame: n:%f n_forced:%f prev_forced_n:%f t:%f prev_forced_t:%f -> res:%f",
           v[kVarN], v[kVarNForced], v[kVarPrevForcedN], v[kVarT], v[kVarPrevForcedT], res);
    if (res) {
      force = true;
      v[kVarPrevForcedN] = v[kVarN];
      v[kVarPrevForcedT] = v[kVarT];
      v[kVarNForced] += 1;
    }
    v[kVarN] += 1;
  }
  if (force) LogFmt(this, llDebug, "Forced keyframe at time %f", ptsTime);
  return force;
}

// Decides how many output slots the frame fills by comparing its pts with ost->SyncOpts, the next
// slot in encoder ticks. Zero means a drop, and more than one means duplicates. Each copy is then
// encoded, and SyncOpts moves on by one per copy.
void TCustomFFmpeg::DoVideoOut(TOutputFile* of, TOutputStream* ost, AVFrame* frame) {
  AVCodecContext* enc = EncoderContext(ost);
  AVFormatContext* oc = of->FormatContext;
  TInputStream* ist = ost->SourceIndex >= 0 ? InputStreams[ost->SourceIndex].get() : nullptr;

  double duration = 0;
  // One frame's length in encoder ticks, added to delta so the frame's end is compared. Example:
  // frame rate 25 and time base 1/25 give 1/(25 × 0.04) = 1.
  if (ist && ist->Stream->start_time != AV_NOPTS_VALUE && ist->SawFirstTs && ost->FrameRate.num)
    duration = 1 / (av_q2d(ost->FrameRate) * av_q2d(enc->time_base));

  // A value of −1 picks the mode from the muxer: variable fps with no timestamps gives 0, variable
  // fps alone gives 2, and anything else gives 1.
  int vsync = VideoSyncMethod;
  if (vsync == -1) {
    if ((oc->oformat->flags & AVFMT_VARIABLE_FPS) && (oc->oformat->flags & AVFMT_NOTIMESTAMPS))
      vsync = 0;
    else if (oc->oformat->flags & AVFMT_VARIABLE_FPS)
      vsync = 2;
    else
      vsync = 1;
  }

  if (vsync == 0 && ost->SyncInput)
    frame->pts = std::llround((ost->SyncInput->Pts - of->StartTime) / (AV_TIME_BASE * av_q2d(enc->time_base)));

  const double framePts = frame->pts == AV_NOPTS_VALUE ? static_cast<double>(ost->SyncOpts) : frame->pts;
  const double delta = framePts - static_cast<double>(ost->SyncOpts) + duration;
  int64_t n = 1;
  switch (vsync) {
    case 1:
      // Example: SyncOpts 10 and duration 1. A pts of 13 gives delta 4, so n is 4 (three
      // duplicates). A pts of 8 gives delta −1, so n stays 1. A delta of −1.5 drops the frame.
      if (delta < -1.1)
        n = 0;
      else if (delta > 1.1)
        n = std::llround(delta);
      break;
    case 2:
      // Mode 2 never duplicates. It drops at or below −0.6 and jumps the slot to the frame's pts
      // when the frame is more than 0.6 ahead.
      if (delta <= -0.6)
        n = 0;
      else if (delta > 0.6)
        ost->SyncOpts = std::llround(framePts);
      break;
    case 0:
    case 255:
      ost->SyncOpts = std::llround(framePts);
      break;
    default:
      throw FFmpegException("Never occur");
  }
  // The copies are capped by the frames left under MaxFrames. Once the limit is reached, n <= 0
  // and the frame counts as a drop.
  n = std::min<int64_t>(n, ost->MaxFrames - ost->FrameNumber);
  if (n <= 0) {
    DropCount++;
    DupDropChanged = true;
    Log(this, llVerbose, "*** drop!");
    return;
  }
  if (n > 1) {
    // A gap of more than 30 × DtsErrorThreshold copies drops the whole frame and counts it as a
    // drop.
    if (n > DtsErrorThreshold * 30) {
      LogFmt(this, llError, "%d frame duplication too large, skipping", static_cast<int>(n - 1));
      DropCount++;
      return;
    }
    DupCount += static_cast<int>(n - 1);
    DupDropChanged = true;
    LogFmt(this, llVerbose, "*** %d dup!", static_cast<int>(n - 1));
  }

  // Slots of a gap before the frame's own time repeat the previous picture
  // (a picture must not appear before it was taken), when that picture still
  // fits the encoder.
  const AVFrame* previous = ost->PreviousFrame.get();
  int64_t repeatPrevious = 0;
  // Example: SyncOpts 10, pts 13 and n 4 give repeatPrevious = clamp(3, 0, 3) = 3. Slots 10–12
  // repeat the previous picture, and slot 13 is the new frame.
  if (vsync == 1 && n > 1 && previous && previous->width == frame->width && previous->height == frame->height &&
      previous->format == frame->format)
    repeatPrevious = std::clamp<int64_t>(std::llround(framePts - static_cast<double>(ost->SyncOpts)), 0, n - 1);

  TAVFramePtr work(av_frame_alloc());
  if (!work) AbortWithError("Video encoding failed");
  for (int64_t i = 0; i < n && !StopNow(); ++i) {
    AVFrame* source = i < repeatPrevious ? ost->PreviousFrame.get() : frame;
    // The slot is written on the source before work references it, so work carries that pts.
    source->pts = ost->SyncOpts;
    // Leaving here also skips the PreviousFrame update and the statistics below.
    if (!CheckRecordingTime(ost)) return;
    const int hookFrameNumber = static_cast<int>(ost->FrameNumber + 1);
    // The hooks get a 1-based frame number and the pts in microseconds.
    const int64_t hookPts = av_rescale_q(source->pts, enc->time_base, AV_TIME_BASE_Q);

    av_frame_unref(work.get());
    if (av_frame_ref(work.get(), source) < 0) AbortWithError("Video encoding failed");
    if (enc->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)) {
      if (ost->TopFieldFirst >= 0) work->top_field_first = ost->TopFieldFirst;
    }
    work->quality = enc->global_quality;
    // Resetting the picture type keeps a type from filtering from carrying over, so only
    // ForceKeyFrame can make the frame a key frame.
    work->pict_type = AV_PICTURE_TYPE_NONE;
    if (ForceKeyFrame(ost, enc, work->pts)) work->pict_type = AV_PICTURE_TYPE_I;

    // Post-processing works on the copy before preview and encoding. Its result tells PreviewStep
    // whether a bitmap is ready.
    const bool bitmapReady = PostProcessVideoFrame(work.get(), enc, hookPts, hookFrameNumber);
    if (GetPreviewFlags() != 0) PreviewStep(work.get(), enc, bitmapReady, hookPts, hookFrameNumber);

    if (EncodeAndWrite(of, ost, work.get()) < 0) AbortWithError("Video encoding failed");
    ost->SyncOpts++;
    ost->FrameNumber++;
  }
  // Only mode 1 keeps a reference to this frame, to repeat it in the next call's gap. Its pts has
  // already been overwritten with the last slot used.
  if (vsync == 1) {
    if (!ost->PreviousFrame) ost->PreviousFrame.reset(av_frame_alloc());
    if (!ost->PreviousFrame) AbortWithError("Video encoding failed");
    av_frame_unref(ost->PreviousFrame.get());
    if (av_frame_ref(ost->PreviousFrame.get(), frame) < 0) AbortWithError("Video encoding failed");
  }
  // A statistics line needs a packet already written for this stream. With a delaying encoder,
  // that size belongs to an earlier frame.
  if (!VstatsFileName.empty() && ost->LastFrameSize) DoVideoStats(ost, ost->LastFrameSize);
}

void TCustomFFmpeg::DoAudioOut(TOutputFile* of, TOutputStream* ost, AVFrame* frame) {
  AVCodecContext* enc = EncoderContext(ost);
  if (!CheckRecordingTime(ost)) return;
  // Example: a pts of 44100 with 1024 samples sets the next slot to 45124.
  if (frame->pts == AV_NOPTS_VALUE || AudioSyncMethod < 0) frame->pts = ost->SyncOpts;
  ost->SyncOpts = frame->pts + frame->nb_samples;
  RunAudioHook(AudioOutputHook, frame, av_rescale_q(frame->pts, enc->time_base, AV_TIME_BASE_Q));
  if (EncodeAndWrite(of, ost, frame) < 0) AbortWithError("Audio encoding failed (avcodec_encode_audio2)");
}

// DVB subtitles are encoded twice: first with the rects, then with num_rects 0, timed at the end
// of the display, to clear it.
void TCustomFFmpeg::DoSubtitleOut(TOutputFile* of, TOutputStream* ost, TInputStream* /*ist*/, AVSubtitle* sub) {
  AVCodecContext* enc = EncoderContext(ost);
  if (sub->pts == AV_NOPTS_VALUE) {
    if (ExitOnError) AbortWithError("Subtitle packets must have a pts");
    Log(this, llError, "Subtitle packets must have a pts");
    return;
  }
  // The 1 MiB buffer is allocated on first use and kept for later subtitles.
  if (SubtitleBuffer.empty()) SubtitleBuffer.resize(1 << 20);
  const bool dvb = enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE;
  const int count = dvb ? 2 : 1;
  const int64_t pts = sub->pts - of->StartTime;
  const unsigned numRects = sub->num_rects;
  TAVPacketPtr pkt(av_packet_alloc());
  if (!pkt) AbortWithError("Subtitle encoding failed");
  for (int i = 0; i < count; ++i) {
    ost->SyncOpts = av_rescale_q(pts, AV_TIME_BASE_Q, enc->time_base);
    if (!CheckRecordingTime(ost)) break;
    // Folds the start offset into pts and makes the end relative. Example: pts 10 s, start 500 ms
    // and end 3000 ms give pts 10.5 s, end 2500 and start 0. The second pass sees start 0.
    sub->pts = pts + av_rescale_q(sub->start_display_time, AVRational{1, 1000}, AV_TIME_BASE_Q);
    sub->end_display_time -= sub->start_display_time;
    sub->start_display_time = 0;
    if (i == 1) sub->num_rects = 0;
    const int size = avcodec_encode_subtitle(enc, SubtitleBuffer.data(), static_cast<int>(SubtitleBuffer.size()), sub);
    if (i == 1) sub->num_rects = numRects;
    if (size < 0) AbortWithError("Subtitle encoding failed");
    av_packet_unref(pkt.get());
    if (av_new_packet(pkt.get(), size) < 0) AbortWithError("Subtitle encoding failed");
    memcpy(pkt->data, SubtitleBuffer.data(), size);
    pkt->pts = av_rescale_q(sub->pts, AV_TIME_BASE_Q, ost->Stream->time_base);
    pkt->duration = av_rescale_q(sub->end_display_time, AVRational{1, 1000}, ost->Stream->time_base);
    if (dvb) {
      // Because start is already 0, the first packet adds nothing. The second adds 90 per
      // millisecond of end time: an end of 2500 adds 225000.
      const int64_t add = i == 0 ? 90LL * sub->start_display_time : 90LL * sub->end_display_time;
      pkt->pts += add;
    }
    pkt->dts = pkt->pts;
    SubtitleSize += size;
    WriteFrame(of, pkt.get(), ost);
  }
}

// Drains each stream once; Flushed is set even when the stream is skipped. Skipped are unencoded
// or closed streams, audio with frame_size <= 1 and any other media. Sending nullptr starts
// draining, and a later send returns EOF, which counts as success.
void TCustomFFmpeg::FlushEncoders() {
  for (int i = FirstActiveStream; i <= LastActiveStream; ++i) {
    TOutputStream* ost = OutputStreams[i].get();
    if (ost->Flushed) continue;
    ost->Flushed = true;
    if (!ost->EncodingNeeded) continue;
    AVCodecContext* enc = EncoderContext(ost);
    if (!enc || !avcodec_is_open(enc)) continue;
    if (enc->codec_type == AVMEDIA_TYPE_AUDIO && enc->frame_size <= 1) continue;
    if (enc->codec_type != AVMEDIA_TYPE_VIDEO && enc->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    TOutputFile* of = OutputFiles[ost->FileIndex].get();
    // The statistics line is written only when draining changed LastFrameSize.
    const int64_t before = ost->LastFrameSize;
    if (EncodeAndWrite(of, ost, nullptr) < 0)
      AbortWithError("%s encoding failed", enc->codec_type == AVMEDIA_TYPE_VIDEO ? "Video" : "Audio");
    if (enc->codec_type == AVMEDIA_TYPE_VIDEO && !VstatsFileName.empty() && ost->LastFrameSize != before)
      DoVideoStats(ost, ost->LastFrameSize);
  }
}

void TCustomFFmpeg::DoVideoStats(TOutputStream* ost, int64_t AFrameSize) {
  // The file is opened on first use in "w" mode, so an existing file is emptied.
  if (!VStatsFile_) {
    FILE* f = fopen(VstatsFileName.c_str(), "w");
    if (!f) AbortWithError("fopen fail: %s", VstatsFileName.c_str());
    VStatsFile_.reset(f);
  }
  AVCodecContext* enc = EncoderContext(ost);
  if (!enc || enc->codec_type != AVMEDIA_TYPE_VIDEO) return;
  FILE* f = VStatsFile_.get();
  // Quality is a lambda value; dividing by FF_QP2LAMBDA gives the quantiser. A negative value
  // prints 0.
  const double quality = ost->Quality >= 0 ? ost->Quality / static_cast<double>(FF_QP2LAMBDA) : 0.0;
  fprintf(f, "frame= %5d q= %2.1f ", static_cast<int>(ost->Stream->nb_frames), quality);
  if (enc->flags & AV_CODEC_FLAG_PSNR) {
    const double err = static_cast<double>(ost->Error[0]);
    // PSNR is computed from Error[0] over width × height × 255². A zero error prints 99.99.
    const double denom = static_cast<double>(enc->width) * enc->height * 255.0 * 255.0;
    fprintf(f, "PSNR= %6.2f ", err > 0 ? -10.0 * log10(err / denom) : 99.99);
  }
  fprintf(f, "f_size= %6d ", static_cast<int>(AFrameSize));
  // The time comes from EndPts and is at least 0.01 s, so the average rate never divides by zero.
  int64_t position = ost->EndPts != AV_NOPTS_VALUE ? ost->EndPts : 0;
  double t = av_rescale_q(position, ost->Stream->time_base, enc->time_base) * av_q2d(enc->time_base);
  if (t < 0.01) t = 0.01;
  // The frame's bits per encoder tick, in kbit/s. Example: 5000 bytes at 1/25 gives 5000 × 8 × 25
  // / 1000 = 1000.
  const double bitrate = AFrameSize * 8 / av_q2d(enc->time_base) / 1000.0;
  const double avgBitrate = static_cast<double>(VideoSize) * 8 / t / 1000.0;
  fprintf(f, "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ", VideoSize / 1024.0, t, bitrate,
          avgBitrate);
  fprintf(f, "type= %c\n", PictTypeLetter(ost->PictType));
}

}  // namespace vexa
