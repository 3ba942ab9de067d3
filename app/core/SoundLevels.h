// The sound level of a recording, for a level meter: the engine's audio hook
// feeds every decoded block of samples (on the engine's thread); the window
// takes the loudest sample of each channel since it last looked (on its own
// thread). Levels are linear, 0 (silence) to 1 (full scale).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace vexa {

class TSoundLevels {
 public:
  static constexpr int kMaxChannels = 2;
  struct TPeaks {
    int Channels = 0;  // 0: no sound arrived since the last Take
    std::array<float, kMaxChannels> Peak{};
  };

  // One block as the audio hook hands it over: ASize bytes of the first
  // plane holding AChannels interleaved channels (planar formats: the first
  // channel only, ASize counting all planes).
  void Feed(const uint8_t* ASamples, int ASize, int AChannels, AVSampleFormat AFormat);
  // The peaks since the last call; resets them.
  TPeaks Take();

  // A level in decibels relative to full scale, at least AFloor.
  static float Decibels(float ALevel, float AFloor = -60.0f);

 private:
  std::mutex Lock_;
  TPeaks Peaks_;
};

}  // namespace vexa
