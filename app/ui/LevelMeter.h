// A sound level meter: one bar per channel from -60 dBFS to 0 dBFS, green,
// yellow from -18 dB and red from -6 dB, with a peak mark that holds for a
// moment. Each SetLevels shows the loudest sample since the one before; the
// bar falls back gently (20 dB a second) when the sound gets quieter.
#pragma once

#include <QElapsedTimer>
#include <QWidget>

#include <array>

#include "core/SoundLevels.h"

namespace vexa::app {

class TLevelMeter : public QWidget {
  Q_OBJECT

 public:
  static constexpr float kFloor = -60.0f;

  explicit TLevelMeter(QWidget* parent = nullptr);

  void SetLevels(const TSoundLevels::TPeaks& peaks);
  // Back to silence at once (a recording ended).
  void Reset();
  // The level a bar shows, in dBFS (kFloor for silence).
  float Level(int channel) const { return Shown_.at(static_cast<size_t>(channel)); }
  int Channels() const { return Channels_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::array<float, TSoundLevels::kMaxChannels> Shown_;
  std::array<float, TSoundLevels::kMaxChannels> Hold_;
  std::array<qint64, TSoundLevels::kMaxChannels> HoldSince_{};
  int Channels_ = 2;
  QElapsedTimer Clock_;
  qint64 Last_ = 0;
};

}  // namespace vexa::app
