/*
 * Reduces each audio block to the loudest sample of each channel and accumulates these peaks until
 * the window's Take collects and clears them. Feed merges under the mutex, so the hook thread and
 * the window thread can run at the same time.
 */
#include "core/SoundLevels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vexa {

namespace {

// memcpy reads each sample without assuming the buffer is aligned for Sample; channels at or past
// kMaxChannels are skipped.
template <typename Sample, typename ToLevel>
void PeaksOf(const uint8_t* ASamples, int ACount, int AChannels, TSoundLevels::TPeaks& APeaks, ToLevel AToLevel) {
  const int kept = std::min(AChannels, TSoundLevels::kMaxChannels);
  for (int i = 0; i < ACount; ++i) {
    Sample s;
    std::memcpy(&s, ASamples + static_cast<size_t>(i) * sizeof(Sample), sizeof(Sample));
    const int channel = i % AChannels;
    if (channel >= kept) continue;
    const float level = AToLevel(s);
    if (level > APeaks.Peak[static_cast<size_t>(channel)]) APeaks.Peak[static_cast<size_t>(channel)] = level;
  }
}

}  // namespace

void TSoundLevels::Feed(const uint8_t* ASamples, int ASize, int AChannels, AVSampleFormat AFormat) {
  if (!ASamples || ASize <= 0 || AChannels <= 0) return;
  const int bytes = av_get_bytes_per_sample(AFormat);
  if (bytes <= 0) return;
  // A planar block's first plane holds one channel.
  const bool planar = av_sample_fmt_is_planar(AFormat) != 0;
  const int channels = planar ? 1 : AChannels;
  // A planar block counts one plane: S16P stereo with ASize 4096 gives 2048 bytes, that is 1024
  // samples of one channel. Packed S16 stereo with the same size gives 2048 interleaved samples.
  const int count = (planar ? ASize / AChannels : ASize) / bytes;
  TPeaks block;
  block.Channels = std::min(channels, kMaxChannels);
  // Maps planar formats to their packed twin so that one case covers both; unknown formats return
  // before the shared peaks are touched.
  switch (av_get_packed_sample_fmt(AFormat)) {
    case AV_SAMPLE_FMT_U8:
      // U8 is centred on 128, and S16 is divided by 32768 so that -32768 reaches exactly 1.0; the
      // floating formats are clamped to 1.
      PeaksOf<uint8_t>(ASamples, count, channels, block, [](uint8_t s) { return std::abs(s - 128) / 128.0f; });
      break;
    case AV_SAMPLE_FMT_S16:
      PeaksOf<int16_t>(ASamples, count, channels, block, [](int16_t s) { return std::abs(int(s)) / 32768.0f; });
      break;
    case AV_SAMPLE_FMT_S32:
      PeaksOf<int32_t>(ASamples, count, channels, block,
                       [](int32_t s) { return static_cast<float>(std::fabs(double(s)) / 2147483648.0); });
      break;
    case AV_SAMPLE_FMT_FLT:
      PeaksOf<float>(ASamples, count, channels, block, [](float s) { return std::min(std::fabs(s), 1.0f); });
      break;
    case AV_SAMPLE_FMT_DBL:
      PeaksOf<double>(ASamples, count, channels, block,
                      [](double s) { return static_cast<float>(std::min(std::fabs(s), 1.0)); });
      break;
    default:
      return;
  }
  // The block is measured without the lock; only the merge takes it, keeping the highest peak and
  // channel count since the last Take.
  std::lock_guard<std::mutex> guard(Lock_);
  Peaks_.Channels = std::max(Peaks_.Channels, block.Channels);
  for (int c = 0; c < kMaxChannels; ++c)
    Peaks_.Peak[static_cast<size_t>(c)] = std::max(Peaks_.Peak[static_cast<size_t>(c)], block.Peak[static_cast<size_t>(c)]);
}

TSoundLevels::TPeaks TSoundLevels::Take() {
  std::lock_guard<std::mutex> guard(Lock_);
  const TPeaks peaks = Peaks_;
  Peaks_ = TPeaks{};
  return peaks;
}

float TSoundLevels::Decibels(float ALevel, float AFloor) {
  // Silence or negative input returns AFloor; 0.5 gives about -6.02 dB, and 0.0005 (about -66 dB)
  // is raised to the default -60.
  if (ALevel <= 0.0f) return AFloor;
  return std::max(AFloor, 20.0f * std::log10(ALevel));
}

}  // namespace vexa
