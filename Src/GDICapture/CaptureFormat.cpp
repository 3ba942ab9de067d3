/*
 * Registers the "gdicapture" input format and implements its life cycle. Reading the header parses
 * the device name ("video=...:audio=...") and the AVOption values stored in TCaptureOptions. It
 * then opens the screen source with its grabber thread, the frame around the region and the sound
 * input, and adds the video and audio streams timed in microseconds. If anything fails, everything
 * is released and the reason is left in a thread-local record. Each read takes the oldest queued
 * packet, waiting up to a second. After a stop or failure the producers are finished once and the
 * queue drained; then reads end with the failure code or end of file, and close frees the context.
 */
#include "GDICapture/CaptureFormat.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
}

#include "GDICapture/CaptureContext.h"
#include "GDICapture/CapturePause.h"
#include "GDICapture/FrameForm.h"
#include "GDICapture/LayerShellRing.h"
#include "GDICapture/PortalScreenSource.h"
#include "GDICapture/ScreenThread.h"
#include "GDICapture/WaveInput.h"
#include "GDICapture/X11ScreenSource.h"

namespace vexa {

namespace {

constexpr int kDec = AV_OPT_FLAG_DECODING_PARAM;
constexpr int kMaxDeviceSpec = 1024;  // what the library keeps of an input name
// This is how long a blocking read waits for the event before it returns EAGAIN.
constexpr auto kReadWait = std::chrono::milliseconds(1000);

#define VEXA_OPT(field) offsetof(TCaptureOptions, field)

// Each entry writes into TCaptureOptions at its offset. The CONST entries are the named values of
// the "capture_flags" and "pause_mode" units, and the default of capture_flags, 7, sets all three
// flags.
const AVOption kCaptureOptions[] = {
    {"video_size", "A string describing frame size, such as 640x480 or hd720.", VEXA_OPT(video_size),
     AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kDec, nullptr},
    {"framerate", "", VEXA_OPT(framerate), AV_OPT_TYPE_STRING, {.str = "ntsc"}, 0, 0, kDec, nullptr},
    {"capture_offset", "%d,%d: offset on x and y against the final source window", VEXA_OPT(capture_offset),
     AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kDec, nullptr},
    {"capture_flags", "", VEXA_OPT(capture_flags), AV_OPT_TYPE_FLAGS, {.i64 = 7}, INT_MIN, INT_MAX, kDec,
     "capture_flags"},
    {"showframe", "show frame", 0, AV_OPT_TYPE_CONST, {.i64 = cfShowFrame}, INT_MIN, INT_MAX, kDec,
     "capture_flags"},
    {"client", "capture client dc instead of window dc", 0, AV_OPT_TYPE_CONST, {.i64 = cfClient}, INT_MIN,
     INT_MAX, kDec, "capture_flags"},
    {"cursor", "capture cursor", 0, AV_OPT_TYPE_CONST, {.i64 = cfCursor}, INT_MIN, INT_MAX, kDec,
     "capture_flags"},
    {"sample_rate", "set audio sampling rate (in Hz)", VEXA_OPT(sample_rate), AV_OPT_TYPE_INT, {.i64 = 44100}, 0,
     INT_MAX, kDec, nullptr},
    {"channels", "set number of audio channels", VEXA_OPT(channels), AV_OPT_TYPE_INT, {.i64 = 2}, 0, INT_MAX, kDec,
     nullptr},
    {"sample_fmt", "set sample format", VEXA_OPT(sample_fmt), AV_OPT_TYPE_STRING, {.str = "s16"}, 0, 0, kDec,
     nullptr},
    {"wavebufsize", "waveIn buffer size", VEXA_OPT(wavebufsize), AV_OPT_TYPE_INT, {.i64 = 65536}, 0, INT_MAX,
     kDec, nullptr},
    // The handle of a pause switch the process registered (TCapturePause),
    // never an address.
    {"pause_pointer", "handle of the pause switch the program registered (0: none)", VEXA_OPT(pause_pointer),
     AV_OPT_TYPE_INT64, {.i64 = 0}, static_cast<double>(INT64_MIN), static_cast<double>(INT64_MAX), kDec, nullptr},
    {"pause_mode", "what a pause leaves in the recording", VEXA_OPT(pause_mode), AV_OPT_TYPE_INT, {.i64 = pmCut},
     pmCut, pmKeep, kDec, "pause_mode"},
    {"cut", "nothing: the recording goes on as if the pause had not happened", 0, AV_OPT_TYPE_CONST,
     {.i64 = pmCut}, pmCut, pmKeep, kDec, "pause_mode"},
    {"keep", "the paused time, as a still picture and silence", 0, AV_OPT_TYPE_CONST, {.i64 = pmKeep}, pmCut,
     pmKeep, kDec, "pause_mode"},
    {"capture_source", "screen source: auto (the screen-cast portal on Wayland, else X11), x11 or portal",
     VEXA_OPT(capture_source), AV_OPT_TYPE_STRING, {.str = "auto"}, 0, 0, kDec, nullptr},
    {"restore_token", "screen-cast permission of an earlier recording (portal)", VEXA_OPT(restore_token),
     AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kDec, nullptr},
    {"restore_token_receiver", "handle of the receiver of the new screen-cast permission (portal)",
     VEXA_OPT(restore_token_receiver), AV_OPT_TYPE_INT64, {.i64 = 0}, 0, static_cast<double>(INT64_MAX), kDec,
     nullptr},
    {"grab_changes", "copy only what changed on the screen since the last frame; 0 copies the whole region",
     VEXA_OPT(grab_changes), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, kDec, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef VEXA_OPT

// The class is filled field by field from a zero-initialised value, so every member not set here
// stays zero.
AVClass MakeCaptureClass() {
  AVClass c{};
  c.class_name = "ScreenCaptureFormat";
  c.item_name = av_default_item_name;
  c.option = kCaptureOptions;
  c.version = LIBAVUTIL_VERSION_INT;
  c.category = AV_CLASS_CATEGORY_DEVICE_INPUT;
  return c;
}
const AVClass kCaptureClass = MakeCaptureClass();

int CaptureReadHeader(AVFormatContext* s);
int CaptureReadPacket(AVFormatContext* s, AVPacket* pkt);
int CaptureReadClose(AVFormatContext* s);
void CaptureFinish(AVFormatContext* s);
std::string CaptureFailureText(AVFormatContext* s);
bool CaptureWaitForPacket(AVFormatContext* s, int64_t timeoutUs);

// The format is built once, by a lambda that runs immediately. AVFMT_NOFILE is set because the
// input opens devices, not a file.
const TProgramInputFormat kCaptureFormat = [] {
  TProgramInputFormat f;
  f.Name = "gdicapture";
  f.LongName = "GDI(Screen/Wave) capture";
  f.Flags = AVFMT_NOFILE;
  f.CaptureTimestamps = true;
  f.PrivClass = &kCaptureClass;
  f.PrivDataSize = sizeof(TCaptureOptions);
  f.ReadHeader = CaptureReadHeader;
  f.ReadPacket = CaptureReadPacket;
  f.ReadClose = CaptureReadClose;
  f.Finish = CaptureFinish;
  f.FailureText = CaptureFailureText;
  f.WaitForPacket = CaptureWaitForPacket;
  return f;
}();

TCaptureOptions* OptionsOf(AVFormatContext* s) { return static_cast<TCaptureOptions*>(s->priv_data); }

// A null option string reads as empty.
const char* Text(const char* s) { return s ? s : ""; }

// "x,y": base-10 integers, nothing else.
bool ParseOffset(const char* text, int& x, int& y) {
  // The x part must be non-empty and end exactly at the comma. For example, "10,-20" gives 10 and
  // -20, and "10,20px" fails; strtol skips leading spaces, so "10, 20" also passes.
  const char* comma = std::strchr(text, ',');
  if (!comma || comma == text) return false;
  errno = 0;
  char* end = nullptr;
  const long vx = std::strtol(text, &end, 10);
  if (end != comma || errno) return false;
  const char* ytext = comma + 1;
  if (!*ytext) return false;
  const long vy = std::strtol(ytext, &end, 10);
  if (*end || errno || end == ytext) return false;
  // Where long is wider than int, values outside the int range are rejected here.
  if (vx < INT_MIN || vx > INT_MAX || vy < INT_MIN || vy > INT_MAX) return false;
  x = static_cast<int>(vx);
  y = static_cast<int>(vy);
  return true;
}

int ParseVideoOptions(TCaptureContext& c, TCaptureOptions& o) {
  AVRational rate{0, 0};
  // Both a fraction such as "30000/1001" and a plain number such as "25" are accepted.
  if (av_parse_video_rate(&rate, Text(o.framerate)) < 0) {
    c.Log(llError, "Could not parse framerate \"%s\".\n", Text(o.framerate));
    return AVERROR(EINVAL);
  }
  // A zero numerator or denominator is refused here, because later code divides by FrameRate.den
  // when it computes the bit rate.
  if (rate.num == 0 || rate.den == 0) {
    c.Log(llError, "Invalid frame rate \"%s\".\n", Text(o.framerate));
    return AVERROR(EINVAL);
  }
  c.FrameRate = rate;
  // Without video_size, RequestedWidth and RequestedHeight stay 0.
  if (o.video_size && *o.video_size) {
    int w = 0, h = 0;
    if (av_parse_video_size(&w, &h, o.video_size) < 0) {
      c.Log(llError, "Could not parse video size \"%s\".\n", o.video_size);
      return AVERROR(EINVAL);
    }
    if (w <= 0 || h <= 0) {
      c.Log(llError, "Invalid frame size \"%s\".\n", o.video_size);
      return AVERROR(EINVAL);
    }
    c.RequestedWidth = w;
    c.RequestedHeight = h;
  }
  if (o.capture_offset && *o.capture_offset) {
    if (!ParseOffset(o.capture_offset, c.OffsetX, c.OffsetY)) {
      c.Log(llError, "Could not parse capture-offset \"%s\".\n", o.capture_offset);
      return AVERROR(EINVAL);
    }
  }
  TCaptureSourceKind kind = TCaptureSourceKind::Auto;
  if (!ParseCaptureSource(Text(o.capture_source), kind)) {
    c.Log(llError, "Invalid capture source \"%s\": it should be auto, x11 or portal.\n", Text(o.capture_source));
    return AVERROR(EINVAL);
  }
  // Auto is resolved to one concrete source here; only the portal result selects the portal
  // source.
  c.PortalSource = ResolveCaptureSource(kind) == TCaptureSourceKind::Portal;
  c.RestoreToken = Text(o.restore_token);
  c.RestoreTokenReceiver = o.restore_token_receiver;
  c.GrabChanges = o.grab_changes != 0;
  c.ShowFrame = (o.capture_flags & cfShowFrame) != 0;
  c.ClientArea = (o.capture_flags & cfClient) != 0;
  c.DrawCursor.store((o.capture_flags & cfCursor) != 0);
  return 0;
}

// Packets of both streams carry microseconds since the start time, the first
// at 0; they are complete as queued, so nothing is parsed or probed.
void TimeStreamInMicroseconds(AVFormatContext* s, AVStream* st) {
  // Timestamps are microseconds counted from the start, and pts_wrap_bits of 64 means they are
  // never treated as wrapping.
  st->time_base = AVRational{1, 1000000};
  st->pts_wrap_bits = 64;
  st->start_time = 0;
  s->flags |= AVFMT_FLAG_NOPARSE;
  s->probesize = 0;
}

int AddVideoStream(AVFormatContext* s, TCaptureContext& c) {
  AVStream* st = avformat_new_stream(s, nullptr);
  if (!st) return AVERROR(ENOMEM);
  st->id = 0;
  c.VideoStreamIndex = st->index;
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_RAWVIDEO;
  par->width = c.Width;
  par->height = c.Height;
  par->format = c.PixelFormat;
  par->bits_per_coded_sample = c.BitsPerPixel;
  // The raw video bit rate is the frame bytes times the frame rate times 8. For example, 8294400
  // bytes at 30 fps gives 1990656000 bit/s. The context's bit rate is the sum over both streams.
  par->bit_rate = std::llrint(static_cast<double>(c.FrameBytes) * c.FrameRate.num / c.FrameRate.den * 8.0);
  s->bit_rate += par->bit_rate;
  st->r_frame_rate = c.FrameRate;
  st->avg_frame_rate = c.FrameRate;
  TimeStreamInMicroseconds(s, st);
  return 0;
}

int OpenVideo(AVFormatContext* s, TCaptureContext& c, TCaptureOptions& o) {
  int ret = ParseVideoOptions(c, o);
  if (ret < 0) return ret;
  if (c.PortalSource)
    c.Screen = std::make_unique<TPortalScreenSource>();
  else
    c.Screen = std::make_unique<TX11ScreenSource>();
  // The grabber thread and the video stream are created only after the source's Open succeeded,
  // and AddVideoStream copies Width, Height, PixelFormat and FrameBytes from the context.
  ret = c.Screen->Open(c);
  if (ret < 0) return ret;
  c.ScreenThread = std::make_unique<TScreenThread>(c);
  ret = AddVideoStream(s, c);
  if (ret < 0) return ret;
  // On Wayland the ring is a surface of the compositor's overlay layer,
  // where the desktop offers one; the region is counted from the shared
  // monitor's place, as the compositor's layout counts it.
  if (c.ShowFrame && c.PortalSource) {
    TLayerRingGeometry ring;
    ring.X = c.OffsetX;
    ring.Y = c.OffsetY;
    ring.Width = c.Width;
    ring.Height = c.Height;
    ring.Border = TFrameForm::kBorderWidth;
    auto layer = std::make_unique<TLayerShellRing>(ring, 0xFFFF00);
    // The ring is kept only if its surface could be created. Otherwise the recording goes on
    // without a frame, and the reason is logged at info level rather than as an error.
    if (layer->Valid()) {
      layer->Flash(0x0000FF, 0xFFFF00, [&c] { return c.Started.load(); });
      c.LayerRing = std::move(layer);
    } else {
      c.Log(llInfo, "The frame around the region is not shown: %s.\n", layer->Error().c_str());
    }
  } else if (c.ShowFrame) {
    // When the portal is not the source, the frame is a TFrameForm instead.
    c.FrameForm = std::make_unique<TFrameForm>(c);
  }
  c.Log(llInfo, "ready for screen capturing %ix%ix%i at (%i,%i)\n", c.Width, c.Height, c.BitsPerPixel,
        c.OffsetX, c.OffsetY);
  return 0;
}

int ParseAudioOptions(TCaptureContext& c, TCaptureOptions& o) {
  // A missing or empty sample_fmt means s16. Only u8 and s16 are accepted, and each is paired with
  // its PCM codec.
  const char* name = o.sample_fmt && *o.sample_fmt ? o.sample_fmt : "s16";
  const AVSampleFormat fmt = av_get_sample_fmt(name);
  if (fmt == AV_SAMPLE_FMT_U8) {
    c.BitsPerSample = 8;
    c.SampleFormat = AV_SAMPLE_FMT_U8;
    c.AudioCodec = AV_CODEC_ID_PCM_U8;
  } else if (fmt == AV_SAMPLE_FMT_S16) {
    c.BitsPerSample = 16;
    c.SampleFormat = AV_SAMPLE_FMT_S16;
    c.AudioCodec = AV_CODEC_ID_PCM_S16LE;
  } else {
    c.Log(llError, "Invalid sample format: \"%s\", it should be u8 or s16\n", Text(o.sample_fmt));
    return AVERROR(EINVAL);
  }
  // A wavebufsize below 1 falls back to 65536 instead of failing the open.
  c.WaveBufSize = o.wavebufsize < 1 ? 65536 : o.wavebufsize;
  if (o.sample_rate <= 0) {
    c.Log(llError, "Invalid sample rate %d\n", o.sample_rate);
    return AVERROR(EINVAL);
  }
  if (o.channels <= 0) {
    c.Log(llError, "Invalid channels %d\n", o.channels);
    return AVERROR(EINVAL);
  }
  c.SampleRate = o.sample_rate;
  c.Channels = o.channels;
  return 0;
}

int AddAudioStream(AVFormatContext* s, TCaptureContext& c) {
  AVStream* st = avformat_new_stream(s, nullptr);
  if (!st) return AVERROR(ENOMEM);
  st->id = 1;
  c.AudioStreamIndex = st->index;
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = c.AudioCodec;
  // The channel layout is the default for the count; for example, 2 channels gives stereo.
  av_channel_layout_default(&par->ch_layout, c.Channels);
  par->sample_rate = c.SampleRate;
  // block_align is read from the opened wave input, which is why OpenAudio adds the stream only
  // after Open.
  par->block_align = c.Wave->Format().BlockAlign;
  par->format = c.SampleFormat;
  par->bits_per_coded_sample = c.BitsPerSample;
  // The PCM bit rate is rate times channels times bits: 44100 × 2 × 16 gives 1411200 bit/s.
  par->bit_rate = static_cast<int64_t>(c.SampleRate) * c.Channels * c.BitsPerSample;
  s->bit_rate += par->bit_rate;
  TimeStreamInMicroseconds(s, st);
  return 0;
}

int OpenAudio(AVFormatContext* s, TCaptureContext& c, TCaptureOptions& o) {
  int ret = ParseAudioOptions(c, o);
  if (ret < 0) return ret;
  c.Wave = std::make_unique<TWaveInput>(c);
  // Any failure of the sound input to open is reported as EIO.
  if (!c.Wave->Open()) return AVERROR(EIO);
  ret = AddAudioStream(s, c);
  if (ret < 0) return ret;
  c.Log(llInfo, "ready for wave recording...\n");
  return 0;
}

void LogObjectCounts(const TCaptureContext& c) {
  c.Log(llDebug, "Count of GDI objects: %d, Count of USER objects: %d\n", LiveCaptureImages().load(),
        LiveCaptureWindows().load());
}

// Stops every producer and frees the context; also the clean-up of a failed
// open.
void ReleaseCapture(TCaptureOptions& o) {
  // The context is taken back into a unique_ptr and the field cleared first. A second call, such
  // as close after a failed open, then does nothing, and the context is freed on return.
  std::unique_ptr<TCaptureContext> owner(o.Context);
  o.Context = nullptr;
  if (!owner) return;
  TCaptureContext& c = *owner;
  // The stop flag is set before any producer is torn down.
  c.Stopped.store(true);
  // The grabber goes before the screen source it reads from.
  c.ScreenThread.reset();
  c.Screen.reset();
  c.FrameForm.reset();
  c.LayerRing.reset();
  if (c.Wave) c.Wave->Close();
  c.Wave.reset();
  // Packets still queued are freed last, after every producer is gone, so nothing appends to a
  // cleared queue.
  c.Queue.Clear();
}

TCaptureOpenFailure& LastOpenFailure() {
  // The record is thread-local, so an opener reads back its own failure while other threads open
  // other inputs.
  thread_local TCaptureOpenFailure failure;
  return failure;
}

int CaptureReadHeader(AVFormatContext* s) {
  // The record is reset at the start of each open so that the failure of an earlier open is never
  // reported again.
  LastOpenFailure() = TCaptureOpenFailure();
  TCaptureOptions& o = *OptionsOf(s);
  auto owner = std::make_unique<TCaptureContext>();
  TCaptureContext& c = *owner;
  // From here on the options own the context, so every failure below is undone by ReleaseCapture.
  o.Context = owner.release();
  c.FormatContext = s;
  // Any pause_mode value other than keep counts as cut.
  c.PauseMode = o.pause_mode == pmKeep ? pmKeep : pmCut;
  const unsigned limit = s->max_picture_buffer;
  // The picture buffer limit is raised tenfold and saturates at UINT_MAX; for example, 1000000
  // becomes 10000000.
  s->max_picture_buffer = limit > UINT_MAX / 10 ? UINT_MAX : limit * 10;

  const TDeviceSpec spec = ParseDeviceSpec(Text(s->url));
  int ret = 0;
  if (!spec.Valid) {
    if (!spec.ConvertError.empty())
      c.Log(llError, "Failed to parse \"%s\": %s\n", Text(s->url), spec.ConvertError.c_str());
    c.Log(llError, "Invalid parameters, it should be \"video=hwnd:audio=device_id\"\n");
    ret = AVERROR(EINVAL);
  } else if (o.pause_pointer != 0 && !(c.Pause = FindCapturePause(o.pause_pointer))) {
    c.SetOpenFailure(false, "pause_pointer " + std::to_string(o.pause_pointer) +
                                " names no pause switch of this program (it takes the handle the program "
                                "registered, never a number of your own)");
    ret = AVERROR(EINVAL);
  } else {
    c.VideoEnabled = spec.VideoEnabled;
    c.SourceWindow = static_cast<unsigned long>(spec.Window);
    c.AudioEnabled = spec.AudioEnabled;
    c.WaveDevice = spec.WaveDevice;
  }
  if (ret >= 0 && c.VideoEnabled) ret = OpenVideo(s, c, o);
  // This records whether the failure came before the sound was opened, so the failure record can
  // tell the screen from the sound.
  const bool screenFailed = ret < 0;
  if (ret >= 0 && c.AudioEnabled) ret = OpenAudio(s, c, o);
  if (ret < 0) {
    // This is true only when video was enabled. A failure in parsing the spec or in pause_pointer
    // leaves VideoEnabled false, so it counts as a failure that was not on the screen.
    LastOpenFailure().Screen = screenFailed && c.VideoEnabled;
    LastOpenFailure().Text = c.OpenFailureText();
    ReleaseCapture(o);
  }
  return ret;
}

int StoppedResult(const TCaptureContext& c) {
  const int error = c.ErrorCode.load();
  // A recorded negative error is returned; otherwise the stop is an ordinary end of file.
  return error < 0 ? error : AVERROR_EOF;
}

// Ends the producers once (on the reader's thread): the grabber stops after
// its current frame, the sound input hands over the sound recorded up to now
// (its last, partly filled buffer included). Then nothing more is queued.
void FinishProducers(TCaptureContext& c) {
  // The exchange makes the body run once, whether it is reached from a read or from CaptureFinish.
  if (c.ProducersFinished.exchange(true)) return;
  // The end instant is taken once, before the grabber is stopped, and the sound input is finished
  // at that instant.
  const int64_t end = CaptureClock();
  if (c.ScreenThread) {
    c.ScreenThread->Terminate();
    // WaitFor returns once the grabber thread has ended, so no frame is queued after it.
    c.ScreenThread->WaitFor();
  }
  if (c.Wave) c.Wave->Finish(end);
  c.Stopped.store(true);
}

int CaptureReadPacket(AVFormatContext* s, AVPacket* pkt) {
  TCaptureContext* context = OptionsOf(s)->Context;
  if (!context) return AVERROR(EINVAL);
  TCaptureContext& c = *context;
  // The first read logs the counts of live X resources.
  if (!c.Started.exchange(true)) LogObjectCounts(c);
  for (;;) {
    // After a stop or a producer's failure, what was captured before it is
    // still handed over; then the read ends with the failure or the end.
    const bool stopped = c.Stopped.load();
    // The stop flag is read before the queue is looked at. Packets already queued are still handed
    // out one per call, and only an empty queue after a stop ends the reads.
    if (stopped) FinishProducers(c);
    bool timedOut = false;
    {
      auto lock = c.Queue.Lock();
      TPacketPtr packet = c.Queue.TakeOldest(lock);
      if (packet) {
        // The queue lock is released before the packet's data moves into `pkt`; the emptied packet
        // is freed when `packet` leaves scope.
        lock.unlock();
        av_packet_move_ref(pkt, packet.get());
        return pkt->size;
      }
      if (stopped) return StoppedResult(c);
      // In blocking mode the read waits up to a second for the event. A wake that brought no
      // packet goes round the loop, which checks the stop flag and the queue again.
      if (!(s->flags & AVFMT_FLAG_NONBLOCK)) timedOut = !c.Queue.WaitEvent(lock, kReadWait);
    }
    if (s->flags & AVFMT_FLAG_NONBLOCK) {
      c.Log(llDebug, "non-block, need read again\n");
      return AVERROR(EAGAIN);
    }
    if (timedOut) {
      c.Log(llDebug, "wait timeout, need read again\n");
      return AVERROR(EAGAIN);
    }
  }
}

void CaptureFinish(AVFormatContext* s) {
  if (TCaptureContext* c = OptionsOf(s)->Context) FinishProducers(*c);
}

std::string CaptureFailureText(AVFormatContext* s) {
  const TCaptureContext* c = OptionsOf(s)->Context;
  return c ? c->FailureText() : std::string();
}

bool CaptureWaitForPacket(AVFormatContext* s, int64_t timeoutUs) {
  TCaptureContext* c = OptionsOf(s)->Context;
  // With no context, or after a stop, it returns true at once, so the caller goes on to read and
  // gets the packets, the failure or the end.
  if (!c || c->Stopped.load()) return true;
  auto lock = c->Queue.Lock();
  return c->Queue.WaitForPacket(lock, std::chrono::microseconds(timeoutUs));
}

int CaptureReadClose(AVFormatContext* s) {
  TCaptureOptions& o = *OptionsOf(s);
  if (o.Context) LogObjectCounts(*o.Context);
  ReleaseCapture(o);
  return 0;
}

}  // namespace

// Accepts leading spaces, an optional sign, a "$" or "0x" hex prefix, then digits up to the end of
// the text. For example, "$FF" and "0xff" give 255 and "-12" gives -12, while "12 " fails on its
// trailing space.
bool TextToInteger(const std::string& text, long long minValue, long long maxValue, long long& value,
                   std::string& error) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  unsigned long long v = 0;
  bool digits = false, overflow = false;
  for (; i < text.size(); ++i) {
    const char ch = text[i];
    int d = -1;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (base == 16 && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (base == 16 && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    if (d < 0) break;
    digits = true;
    // The check comes before the multiply, so v*base+d never wraps. Digits are still scanned after
    // an overflow, so trailing characters are checked too.
    if (v > (ULLONG_MAX - d) / base) overflow = true;
    else v = v * base + d;
  }
  const bool ok = digits && !overflow && i == text.size() && v <= static_cast<unsigned long long>(LLONG_MAX);
  long long result = ok ? (negative ? -static_cast<long long>(v) : static_cast<long long>(v)) : 0;
  if (!ok || result < minValue || result > maxValue) {
    // Every failure, out of range included, gives the same message.
    error = "'" + text + "' is not a valid integer value";
    return false;
  }
  value = result;
  return true;
}

// Accepts "video=X:audio=Y", "audio=Y:video=X" or either part alone. For example,
// "video=0x1A:audio=2" gives window 26 and device 2; an empty video part gives window 0, and an
// empty audio part gives device -1.
TDeviceSpec ParseDeviceSpec(const std::string& fullSpec) {
  TDeviceSpec r;
  const std::string spec = fullSpec.substr(0, kMaxDeviceSpec);
  const bool videoFirst = spec.rfind("video=", 0) == 0;
  const bool audioFirst = spec.rfind("audio=", 0) == 0;
  if (!videoFirst && !audioFirst) return r;
  const std::string separator = videoFirst ? ":audio=" : ":video=";
  const size_t sep = spec.find(separator, 1);
  // 6 is the length of both "video=" and "audio=".
  std::string first = spec.substr(6, sep == std::string::npos ? std::string::npos : sep - 6);
  std::string second;
  const bool both = sep != std::string::npos;
  if (both) second = spec.substr(sep + separator.size());
  std::string videoText = videoFirst ? first : second;
  std::string audioText = videoFirst ? second : first;
  r.VideoEnabled = videoFirst || both;
  r.AudioEnabled = audioFirst || both;

  if (r.VideoEnabled) {
    if (videoText.empty()) videoText = "0";
    long long v = 0;
    // Window ids are limited to 32 bits. On a conversion error Valid stays false and ConvertError
    // holds the message.
    if (!TextToInteger(videoText, 0, 0xFFFFFFFFLL, v, r.ConvertError)) return r;
    r.Window = v;
  }
  if (r.AudioEnabled) {
    if (audioText.empty()) audioText = "-1";
    long long a = 0;
    if (!TextToInteger(audioText, INT_MIN, INT_MAX, a, r.ConvertError)) return r;
    r.WaveDevice = static_cast<int>(a);
  }
  r.Valid = true;
  return r;
}

// This returns a copy of the calling thread's record.
TCaptureOpenFailure LastCaptureOpenFailure() { return LastOpenFailure(); }

void RegisterCaptureInput() { RegisterProgramInputFormat(&kCaptureFormat); }

const TProgramInputFormat* CaptureInputFormat() { return &kCaptureFormat; }

}  // namespace vexa
