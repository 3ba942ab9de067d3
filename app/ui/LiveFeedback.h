// Live feedback of a recording in the window: a small preview of the region
// (the engine's preview pictures, at most every 100 ms) and a sound level
// meter (the engine's audio input hook), side by side on a panel below the
// status line. The panel is shown only while one of the two is wanted, so
// the window keeps its designed size for those who turn both off.
#pragma once

#include <QObject>

#include "core/RecorderHost.h"
#include "core/SoundLevels.h"

class QTimer;
class QWidget;

namespace vexa {
class TFFEncoder;
class TRecordingController;
}

namespace vexa::app {

class TLevelMeter;
class TLivePreview;

class TLiveFeedback : public QObject {
  Q_OBJECT

 public:
  // How often the meter looks at the sound.
  static constexpr int kMeterIntervalMs = 50;

  explicit TLiveFeedback(QWidget* panelParent);
  ~TLiveFeedback() override;

  // The encoder and controller of the window's recordings; the handlers are
  // removed again by Detach (before either goes away).
  void Attach(TFFEncoder& encoder, TRecordingController& controller);
  void Detach();

  void SetPreviewWanted(bool wanted);
  void SetMeterWanted(bool wanted);
  bool PreviewWanted() const { return PreviewWanted_; }
  bool MeterWanted() const { return MeterWanted_; }
  // The recorder's state: pictures and levels are cleared when it is idle.
  void SetState(TRecorderState state);

  QWidget* Panel() const { return Panel_; }
  TLivePreview* Preview() const { return Preview_; }
  TLevelMeter* Meter() const { return Meter_; }

 private:
  void UpdatePanel();
  void AttachPreview();
  void AttachMeter();

  QWidget* Panel_ = nullptr;
  TLivePreview* Preview_ = nullptr;
  TLevelMeter* Meter_ = nullptr;
  QTimer* MeterTimer_ = nullptr;
  TFFEncoder* Encoder_ = nullptr;
  TRecordingController* Controller_ = nullptr;
  TSoundLevels Levels_;
  TRecorderState State_ = rsIdle;
  bool PreviewWanted_ = false;
  bool MeterWanted_ = false;
};

}  // namespace vexa::app
