#include "GDICapture/WaveInput.h"

#include "GDICapture/CapturePause.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

#include "GDICapture/ScreenThread.h"

namespace vexa {

namespace {

constexpr auto kServerTimeout = std::chrono::seconds(5);
constexpr int kFragmentMs = 10;  // delivery granularity of the record stream
constexpr int64_t kClockReportUs = 30000000;
// A source that has delivered nothing this long into the recording gets
// silence in its place until it does (a sound server usually delivers within
// 50 ms; a null sink re-tuning its latency can hold back a second or two).
constexpr int64_t kFirstSoundGraceUs = 1000000;
// The server sends latency reports a second and a half apart once a stream
// has run a while, and the first one may be from before the sink re-tuned
// its buffers for the recording (a quarter of a second off): for the first
// seconds of sound a fresh report is asked for this often.
constexpr int64_t kEarlyTimingSpanUs = 3000000;
constexpr int64_t kEarlyTimingEveryUs = 100000;

int64_t BytesToUsec(int64_t bytes, int bytesPerSec) {
  return bytesPerSec > 0 ? bytes * 1000000 / bytesPerSec : 0;
}

int64_t BytesOfUsec(int64_t us, int bytesPerSec) { return (us * bytesPerSec + 999999) / 1000000; }

// Packets of sound may touch within rounding; more is an overlap.
constexpr int64_t kOverlapToleranceUs = 200;

struct TSourceList {
  std::vector<std::string>* Names;
  bool Done = false;
};

void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* list = static_cast<TSourceList*>(data);
  if (eol) {
    list->Done = true;
    return;
  }
  if (info && info->name) list->Names->push_back(info->name);
}

// A mainloop and a connected context, for the source list.
class TPulseConnection {
 public:
  bool Connect(pa_mainloop* loop, pa_context** out) {
    pa_context* c = pa_context_new(pa_mainloop_get_api(loop), "Vexa Screen Recorder");
    if (!c) return false;
    *out = c;
    if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    return Iterate(loop, [c] {
             const pa_context_state_t st = pa_context_get_state(c);
             return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
           }) &&
           pa_context_get_state(c) == PA_CONTEXT_READY;
  }

  template <class TDone>
  static bool Iterate(pa_mainloop* loop, TDone done) {
    const auto deadline = std::chrono::steady_clock::now() + kServerTimeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (pa_mainloop_prepare(loop, 100000) < 0 || pa_mainloop_poll(loop) < 0 ||
          pa_mainloop_dispatch(loop) < 0)
        return false;
    }
    return true;
  }
};

bool ListSourcesOn(pa_mainloop* loop, pa_context* c, std::vector<std::string>& names) {
  TSourceList list{&names};
  pa_operation* op = pa_context_get_source_info_list(c, OnSourceInfo, &list);
  if (!op) return false;
  const bool ok = TPulseConnection::Iterate(loop, [&] { return list.Done; });
  pa_operation_unref(op);
  return ok;
}

}  // namespace

TWaveFormat MakeWaveFormat(int channels, int sampleRate, int bitsPerSample, int waveBufSize) {
  TWaveFormat f;
  f.Channels = channels;
  f.SamplesPerSec = sampleRate;
  f.BitsPerSample = bitsPerSample;
  f.BlockAlign = static_cast<uint16_t>(static_cast<int64_t>(channels) * bitsPerSample / 8);
  if (f.BlockAlign == 0) f.BlockAlign = 1;
  const int64_t avg = static_cast<int64_t>(sampleRate) * f.BlockAlign;
  f.AvgBytesPerSec = static_cast<int>(std::min<int64_t>(avg, INT32_MAX));
  f.BufferSize = waveBufSize - waveBufSize % f.BlockAlign;
  return f;
}

bool ListSources(std::vector<std::string>& names) {
  names.clear();
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return false;
  pa_context* c = nullptr;
  TPulseConnection connection;
  const bool ok = connection.Connect(loop, &c) && ListSourcesOn(loop, c, names);
  if (c) {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
  pa_mainloop_free(loop);
  return ok;
}

void TWaveInput::TContextDeleter::operator()(pa_context* c) const {
  pa_context_set_state_callback(c, nullptr, nullptr);
  pa_context_disconnect(c);
  pa_context_unref(c);
}

void TWaveInput::TStreamDeleter::operator()(pa_stream* s) const {
  pa_stream_set_state_callback(s, nullptr, nullptr);
  pa_stream_set_read_callback(s, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
  pa_stream_unref(s);
}

TWaveInput::TWaveInput(TCaptureContext& c) : C_(c) {}

TWaveInput::~TWaveInput() { Close(); }

template <class TDone>
bool TWaveInput::IterateUntil(TDone done) {
  return TPulseConnection::Iterate(Loop_.get(), done);
}

void TWaveInput::LogError(int paError) { C_.Log(llError, "%s\n", pa_strerror(paError)); }

bool TWaveInput::Open() {
  Loop_.reset(pa_mainloop_new());
  std::vector<std::string> sources;
  bool reachable = false;
  if (Loop_) {
    pa_context* c = nullptr;
    TPulseConnection connection;
    reachable = connection.Connect(Loop_.get(), &c);
    Context_.reset(c);
    reachable = reachable && ListSourcesOn(Loop_.get(), Context_.get(), sources);
  }
  if (!reachable || sources.empty()) {
    C_.Log(llError, "No wave audio recording devices found.\n");
    return false;
  }

  Format_ = MakeWaveFormat(C_.Channels, C_.SampleRate, C_.BitsPerSample, C_.WaveBufSize);
  try {
    for (auto& b : Buffers_) b.assign(static_cast<size_t>(std::max(Format_.BufferSize, 0)), 0);
  } catch (const std::bad_alloc&) {
    C_.Log(llError, "Error allocating wave buffer memory.\n");
    return false;
  }

  // Does the device accept the format?
  pa_sample_spec spec{};
  spec.format = C_.BitsPerSample == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE;
  spec.rate = static_cast<uint32_t>(C_.SampleRate);
  spec.channels = static_cast<uint8_t>(std::min(C_.Channels, 255));
  pa_channel_map map{};
  if (C_.Channels > static_cast<int>(PA_CHANNELS_MAX) || !pa_sample_spec_valid(&spec) || Format_.BufferSize <= 0 ||
      !pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT)) {
    LogError(PA_ERR_INVALID);
    return false;
  }
  if (C_.WaveDevice < -1 || C_.WaveDevice >= static_cast<int>(sources.size())) {
    LogError(PA_ERR_NOENTITY);
    return false;
  }
  const char* device = C_.WaveDevice < 0 ? nullptr : sources[C_.WaveDevice].c_str();

  Stream_.reset(pa_stream_new(Context_.get(), "Vexa capture", &spec, &map));
  if (!Stream_) {
    LogError(pa_context_errno(Context_.get()));
    return false;
  }
  pa_stream_set_state_callback(Stream_.get(), &TWaveInput::OnStreamState, this);
  pa_stream_set_read_callback(Stream_.get(), &TWaveInput::OnStreamRead, this);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // server defaults
  const int fragment = std::max(Format_.AvgBytesPerSec / 1000 * kFragmentMs, 1);
  attr.fragsize = static_cast<uint32_t>(
      std::max(std::min(fragment - fragment % Format_.BlockAlign, Format_.BufferSize), Format_.BlockAlign));
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_record(Stream_.get(), device, &attr, flags) < 0) {
    LogError(pa_context_errno(Context_.get()));
    return false;
  }
  pa_stream* s = Stream_.get();
  const bool settled = IterateUntil([s] {
    const pa_stream_state_t st = pa_stream_get_state(s);
    return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
  });
  if (!settled || pa_stream_get_state(s) != PA_STREAM_READY) {
    LogError(settled ? pa_context_errno(Context_.get()) : PA_ERR_TIMEOUT);
    return false;
  }

  // The four buffers start empty, the first one current.
  Current_ = 0;
  Filled_ = 0;
  Retimer_ = std::make_unique<TSoundRetimer>(C_.SampleRate, C_.Channels, C_.BitsPerSample);
  Running_.store(true);
  Thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "vexa-sound");  // seen in top -H and debuggers
    Execute();
    Running_.store(false);
    std::lock_guard<std::mutex> guard(FinishLock_);
    FinishChanged_.notify_all();
  });
  return true;
}

void TWaveInput::Execute() {
  constexpr int kTickUs = 10000;
  pa_mainloop* loop = Loop_.get();
  while (!Quit_.load()) {
    if (pa_mainloop_prepare(loop, kTickUs) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
      break;
    Tick();
  }
}

void TWaveInput::Tick() {
  const int64_t now = CaptureClock();
  if (FinishRequested_.load()) {
    if (FinishDone_) return;
    const int64_t end = FinishAt_.load();
    if (FinishAsked_ == 0) FinishAsked_ = now;
    if (SilenceStandsIn(now)) FillSilence(end);
    // The server delivers in fragments: wait a little for the sound up to
    // the end, but never long.
    constexpr int64_t kMaxWait = 250000;
    if (ReceivedEnd() < end && now - FinishAsked_ < kMaxWait && !C_.Stopped.load()) return;
    // Nothing of the sound falls within the recording (none came, or the
    // first came too late to be placed before the end, as in a recording
    // shorter than the grace for the first sound): silence for all of it,
    // so that the file has its sound track, as a longer recording has.
    if (LastPts_ == INT64_MIN && BufferedStart() >= end)
      DeliverSilence(C_.StartTime.load(), end);
    else
      DeliverTail(end);
    std::lock_guard<std::mutex> guard(FinishLock_);
    FinishDone_ = true;
    FinishChanged_.notify_all();
    return;
  }
  if (!C_.Stopped.load() && SilenceStandsIn(now)) FillSilence(now);
}

bool TWaveInput::SilenceStandsIn(int64_t now) {
  if (Lost_) return true;
  if (SoundArrived_) return false;
  if (WaitingForSound_) return true;
  const int64_t start = C_.StartTime.load();
  if (!C_.Started.load() || start == 0 || C_.Paused() || now - start < kFirstSoundGraceUs) return false;
  WaitingForSound_ = true;
  SilenceFrom_ = start;
  C_.Log(llWarning, "No sound has arrived from the sound source yet: silence stands in for it until it does.\n");
  return true;
}

void TWaveInput::Finish(int64_t end) {
  if (!Thread_.joinable()) return;
  FinishAt_.store(end);
  FinishRequested_.store(true);
  pa_mainloop_wakeup(Loop_.get());
  std::unique_lock<std::mutex> lock(FinishLock_);
  FinishChanged_.wait_for(lock, std::chrono::seconds(2), [this] { return FinishDone_ || !Running_.load(); });
}

int64_t TWaveInput::ReceivedEnd() const {
  return Retimer_->Anchored() ? Retimer_->OutputTime(Retimer_->OutputFrames()) : INT64_MIN;
}

void TWaveInput::FillSilence(int64_t upTo) {
  // Nothing was received before: the silence starts at the loss, or at the
  // start of the recording.
  Retimer_->AddSilence(SilenceFrom_, upTo);
  FillBuffers();
}

int64_t TWaveInput::BufferedStart() const {
  if (Filled_ == 0 || !Retimer_->Anchored()) return INT64_MAX;
  return Retimer_->OutputTime(Retimer_->OutputFrames() - static_cast<int64_t>(Filled_) / Format_.BlockAlign);
}

void TWaveInput::DeliverSilence(int64_t from, int64_t to) {
  Filled_ = 0;
  if (from <= 0 || to <= from) return;
  const int64_t frameBytes = Format_.BlockAlign;
  std::vector<uint8_t>& buffer = Buffers_[Current_];
  std::fill(buffer.begin(), buffer.end(), C_.BitsPerSample == 8 ? 0x80 : 0);
  for (int64_t t = from; t < to;) {
    int64_t bytes = BytesOfUsec(to - t, Format_.AvgBytesPerSec);
    bytes = std::min<int64_t>(bytes - bytes % frameBytes, Format_.BufferSize);
    if (bytes <= 0) break;
    Deliver(t, static_cast<int>(bytes));
    t += BytesToUsec(bytes, Format_.AvgBytesPerSec);
  }
}

void TWaveInput::DeliverTail(int64_t end) {
  const int64_t first = BufferedStart();
  if (first == INT64_MAX) return;
  const int64_t frameBytes = Format_.BlockAlign;
  int64_t keep = (end - first) * Format_.AvgBytesPerSec / 1000000;
  keep = std::min<int64_t>(keep - keep % frameBytes, static_cast<int64_t>(Filled_));
  if (keep > 0) Deliver(first, static_cast<int>(keep));
  Filled_ = 0;
}

void TWaveInput::Close() {
  if (Thread_.joinable()) {
    Quit_.store(true);
    pa_mainloop_wakeup(Loop_.get());
    JoinCaptureThread(Thread_, Running_);
  }
  Stream_.reset();
  Context_.reset();
  Loop_.reset();
}

void TWaveInput::OnStreamState(pa_stream* s, void* self) {
  const TLogWithoutWaiting neverWait;  // the sound thread keeps its pace
  auto* w = static_cast<TWaveInput*>(self);
  const pa_stream_state_t st = pa_stream_get_state(s);
  if (w->C_.Stopped.load()) return;
  if (st == PA_STREAM_READY) {
    w->C_.Log(llInfo, "waveIn device opened.\n");
  } else if (!PA_STREAM_IS_GOOD(st) && w->Running_.load() && !w->Lost_) {
    // The server (or the source) went away while recording. The recording
    // goes on: silence stands in for the sound, so that the picture keeps
    // its sound track in step.
    w->Lost_ = true;
    w->SilenceFrom_ = CaptureClock();
    w->C_.Log(llWarning,
              "The sound server has gone away (%s): the recording goes on, with silence in place of the sound.\n",
              pa_strerror(pa_context_errno(w->Context_.get())));
  }
}

void TWaveInput::OnStreamRead(pa_stream*, size_t, void* self) {
  const TLogWithoutWaiting neverWait;  // the sound thread keeps its pace
  static_cast<TWaveInput*>(self)->ReadAvailable();
}

void TWaveInput::ReadAvailable() {
  pa_stream* s = Stream_.get();
  for (;;) {
    const void* data = nullptr;
    size_t n = 0;
    if (pa_stream_peek(s, &data, &n) < 0) {
      if (!C_.Stopped.load()) {
        LogError(pa_context_errno(Context_.get()));
        C_.Fail(AVERROR(EIO), pa_strerror(pa_context_errno(Context_.get())));
      }
      return;
    }
    if (n == 0) return;  // nothing readable
    if (C_.Stopped.load() || FinishDone_) {
      pa_stream_drop(s);
      continue;
    }
    const int64_t now = CaptureClock();
    if (FirstDataAt_ == 0) FirstDataAt_ = now;
    if (now >= NextTimingRequest_ && now - FirstDataAt_ < kEarlyTimingSpanUs) {
      NextTimingRequest_ = now + kEarlyTimingEveryUs;
      if (pa_operation* update = pa_stream_update_timing_info(s, nullptr, nullptr)) pa_operation_unref(update);
    }
    int64_t latency = 0;
    if (const pa_timing_info* t = pa_stream_get_timing_info(s)) {
      latency = static_cast<int64_t>(t->source_usec) + static_cast<int64_t>(t->transport_usec) -
                static_cast<int64_t>(t->sink_usec);
    }
    Consume(data, n, now, latency);
    if (pa_stream_drop(s) < 0 && !C_.Stopped.load()) {
      LogError(pa_context_errno(Context_.get()));
      C_.Fail(AVERROR(EIO), pa_strerror(pa_context_errno(Context_.get())));
      return;
    }
  }
}

void TWaveInput::Consume(const void* data, size_t n, int64_t now, int64_t latency) {
  // The sound goes through the retimer, which puts it on the capture clock.
  // The latency the server reports for the source is the time from
  // recording to arrival (for a monitor source the sink's latency counts
  // the other way: what it plays is heard that much later).
  if (!SoundArrived_ && WaitingForSound_) {
    C_.Log(llInfo, "The first sound has arrived from the sound source.\n");
    Retimer_->PlaceNextExactly();
  }
  SoundArrived_ = true;
  Retimer_->AllowJumps(LastPts_ == INT64_MIN);  // nothing of the output kept yet
  Retimer_->Add(static_cast<const uint8_t*>(data), n, now, latency);
  FillBuffers();
}

void TWaveInput::FillBuffers() {
  const size_t size = static_cast<size_t>(Format_.BufferSize);
  const size_t frameBytes = static_cast<size_t>(Format_.BlockAlign);
  for (;;) {
    const size_t got = Retimer_->Read(Buffers_[Current_].data() + Filled_, (size - Filled_) / frameBytes);
    if (got == 0) break;
    Filled_ += got * frameBytes;
    if (Filled_ < size) continue;
    const int64_t frames = static_cast<int64_t>(size / frameBytes);
    Deliver(Retimer_->OutputTime(Retimer_->OutputFrames() - frames));
    Filled_ = 0;
    Current_ = (Current_ + 1) % kBufferCount;  // hand the buffer back
  }
  const int64_t now = CaptureClock();
  if (now - LastClockReport_ >= kClockReportUs) {
    LastClockReport_ = now;
    C_.Log(llDebug, "wave clock %+.1f ppm against the capture clock, phase %+.2f ms\n",
           (Retimer_->RateRatio() - 1) * 1e6, Retimer_->PhaseErrorUs() / 1000);
  }
  if (Retimer_->HardSteps() != HardStepsLogged_) {
    HardStepsLogged_ = Retimer_->HardSteps();
    C_.Log(llWarning, "wave data %s by %.0f ms, stepped to the capture clock\n",
           Retimer_->PhaseErrorUs() > 0 ? "late" : "early", std::fabs(Retimer_->PhaseErrorUs()) / 1000);
  }
}

void TWaveInput::Deliver(int64_t firstTime, int size) {
  if (size < 0) size = Format_.BufferSize;
  if (size == 0) return;
  if (!C_.Started.load()) {
    C_.Log(llDebug, "not started, skip wave data %d bytes\n", size);
    return;
  }
  // Paused time that stays in the recording: the sound arriving during the
  // pause is discarded, the timestamps run on.
  if (C_.PauseMode == pmKeep && C_.Paused()) return;

  int64_t start = C_.StartTime.load();
  if (start == 0) {
    if (C_.VideoEnabled) return;  // sound waits for the first video frame
    start = firstTime;
    C_.StartTime.store(start);
  }
  const int64_t rate = Format_.AvgBytesPerSec;
  const int block = Format_.BlockAlign;
  // The first whole sample at or after capture-clock time `t`, as a byte
  // offset into the buffer.
  auto offsetAt = [&](int64_t t) -> int64_t {
    if (t <= firstTime) return 0;
    const int64_t bytes = ((t - firstTime) * rate + 999999) / 1000000;
    return (bytes + block - 1) / block * block;
  };
  // Samples recorded before the start time, and (when paused time is cut
  // out) those recorded while paused, are not part of the recording; what
  // is kept is queued in pieces between them, each piece timed on the
  // recording's clock.
  const std::vector<std::pair<int64_t, int64_t>> cuts = C_.Cuts();
  int64_t offset = 0;
  while (offset < size) {
    const int64_t t = firstTime + BytesToUsec(offset, Format_.AvgBytesPerSec);
    int64_t skipTo = t < start ? start : t;
    int64_t nextCut = INT64_MAX;
    for (const auto& cut : cuts) {
      if (t >= cut.first && t < cut.second) skipTo = std::max(skipTo, cut.second);
      if (cut.first > t) nextCut = std::min(nextCut, cut.first);
    }
    if (skipTo > t) {
      if (skipTo == INT64_MAX) return;
      offset = std::max<int64_t>(offsetAt(skipTo), offset + block);
      continue;
    }
    int64_t end = size;
    if (nextCut != INT64_MAX) end = std::min<int64_t>(end, std::max<int64_t>(offsetAt(nextCut), offset + block));
    end = std::min<int64_t>(end, size);
    if (!Queue(static_cast<int>(offset), static_cast<int>(end - offset), std::max<int64_t>(C_.RecordedTime(t), 0)))
      return;
    offset = end;
  }
}

bool TWaveInput::Queue(int offset, int bytes, int64_t timestamp) {
  // Sound stamped a little ahead of the clock can be queued just before a
  // pause begins; what comes after the pause then starts within it. Such
  // an overlap (beyond rounding) loses its first samples.
  const int block = Format_.BlockAlign;
  if (LastEnd_ != INT64_MIN && timestamp < LastEnd_ - kOverlapToleranceUs && block > 0) {
    const int64_t overlap = BytesOfUsec(LastEnd_ - timestamp, Format_.AvgBytesPerSec);
    const int64_t skip = (overlap + block - 1) / block * block;
    if (skip >= bytes) return true;
    offset += static_cast<int>(skip);
    bytes -= static_cast<int>(skip);
    timestamp += BytesToUsec(skip, Format_.AvgBytesPerSec);
  }
  if (timestamp <= LastPts_) timestamp = LastPts_ + 1;  // strictly increasing
  int failure = 0;
  {
    auto lock = C_.Queue.Lock();
    TPacketPtr packet(av_packet_alloc());
    if (!packet) {
      failure = 1;
    } else if (av_new_packet(packet.get(), bytes) < 0) {
      failure = 2;
    } else {
      packet->stream_index = C_.AudioStreamIndex;
      packet->pts = timestamp;
      std::memcpy(packet->data, Buffers_[Current_].data() + offset, static_cast<size_t>(bytes));
      C_.Queue.Append(std::move(packet), lock);
    }
  }
  if (failure) C_.Fail(AVERROR(ENOMEM));
  if (failure == 1) C_.Log(llError, "av_mallocz() error\n");
  if (failure == 2) C_.Log(llError, "av_new_packet() error\n");
  if (failure) return false;
  LastPts_ = timestamp;
  LastEnd_ = timestamp + BytesToUsec(bytes, Format_.AvgBytesPerSec);
  return true;
}

}  // namespace vexa
