/*
 * Builds a hidden panel with a live preview and a level meter, and ties both to an encoder and a
 * recording controller through callbacks. Attach drops any previous encoder, then installs the
 * preview and audio hooks according to the wanted flags; SetPreviewWanted and SetMeterWanted
 * reinstall them at any time and set what is visible. Audio arrives on the engine's thread and
 * only feeds Levels_; a timer on the main thread hands the collected peaks to the meter each
 * interval, running only while the state is not idle.
 */
#include "ui/LiveFeedback.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "Base/Bitmap.h"
#include "FFEncode/FFEncode.h"
#include "core/PreviewThumbnail.h"
#include "core/RecordingController.h"
#include "ui/LevelMeter.h"
#include "ui/LivePreview.h"

namespace vexa::app {

TLiveFeedback::TLiveFeedback(QWidget* panelParent) : QObject(panelParent) {
  Panel_ = new QWidget(panelParent);
  Panel_->setObjectName("pnlLiveFeedback");
  auto* layout = new QHBoxLayout(Panel_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  Preview_ = new TLivePreview(Panel_);
  Preview_->setObjectName("imgLivePreview");
  Meter_ = new TLevelMeter(Panel_);
  Meter_->setObjectName("pbLevelMeter");
  layout->addWidget(Preview_, 0, Qt::AlignTop);
  layout->addWidget(Meter_, 1, Qt::AlignTop);
  Panel_->hide();
  MeterTimer_ = new QTimer(this);
  MeterTimer_->setObjectName("LevelMeterTimer");
  MeterTimer_->setInterval(kMeterIntervalMs);
  // Take yields the peaks since the previous tick, which is what the meter expects from each
  // SetLevels.
  connect(MeterTimer_, &QTimer::timeout, this, [this] { Meter_->SetLevels(Levels_.Take()); });
}

// Detaching clears the audio hook, whose lambda captures this, before the object goes.
TLiveFeedback::~TLiveFeedback() { Detach(); }

void TLiveFeedback::Attach(TFFEncoder& encoder, TRecordingController& controller) {
  Detach();
  Encoder_ = &encoder;
  Controller_ = &controller;
  AttachPreview();
  AttachMeter();
}

void TLiveFeedback::Detach() {
  // Controller_ is only ever set together with Encoder_, so without an encoder there is nothing to
  // undo.
  if (!Encoder_) return;
  Encoder_->SetPreviewBitmap(false);
  Encoder_->SetOnPreviewBitmap(nullptr);
  Encoder_->SetOnAudioInputHook(nullptr);
  if (Controller_) Controller_->SetAudioInputHook(false);
  Encoder_ = nullptr;
  Controller_ = nullptr;
}

void TLiveFeedback::AttachPreview() {
  if (!Encoder_) return;
  if (!PreviewWanted_) {
    Encoder_->SetPreviewBitmap(false);
    Encoder_->SetOnPreviewBitmap(nullptr);
    return;
  }
  // The engine hands the picture over on the main thread (its worker waits
  // meanwhile); elsewhere the small copy travels to it.
  QPointer<TLivePreview> preview = Preview_;
  Encoder_->SetOnPreviewBitmap([preview](void*, const TPreviewInfo& info) {
    if (!info.Bitmap) return;
    QImage picture;
    {
      // The canvas lock is held only while the small thumbnail is made, not while it is delivered.
      std::lock_guard<std::recursive_mutex> canvas(info.Bitmap->CanvasLock());
      picture = PreviewThumbnail(*info.Bitmap, QSize(TLivePreview::kWidth, TLivePreview::kHeight));
    }
    if (picture.isNull()) return;
    // AutoConnection runs the call directly on the preview's own thread and queues it from any
    // other.
    QMetaObject::invokeMethod(
        preview, [preview, picture] {
          if (preview) preview->SetPicture(picture);
        },
        Qt::AutoConnection);
  });
  Encoder_->SetPreviewBitmap(true);
}

void TLiveFeedback::AttachMeter() {
  if (!Encoder_) return;
  // The controller is told whether the audio hook is wanted before the hook is set or cleared.
  if (Controller_) Controller_->SetAudioInputHook(MeterWanted_);
  if (!MeterWanted_) {
    Encoder_->SetOnAudioInputHook(nullptr);
    return;
  }
  // On the engine's thread: only the peaks are kept.
  Encoder_->SetOnAudioInputHook([this](void*, int, int64_t, uint8_t* samples, int size, int, int channels,
                                       AVSampleFormat format) { Levels_.Feed(samples, size, channels, format); });
}

void TLiveFeedback::SetPreviewWanted(bool wanted) {
  PreviewWanted_ = wanted;
  AttachPreview();
  // Clearing on switch-off keeps a stale picture from reappearing when the preview is turned back
  // on.
  if (!wanted) Preview_->Clear();
  UpdatePanel();
}

void TLiveFeedback::SetMeterWanted(bool wanted) {
  MeterWanted_ = wanted;
  AttachMeter();
  UpdatePanel();
}

void TLiveFeedback::SetState(TRecorderState state) {
  State_ = state;
  if (state == rsIdle) {
    MeterTimer_->stop();
    // Peaks gathered before going idle are thrown away, so the next recording's first tick does
    // not show them.
    Levels_.Take();
    Meter_->Reset();
    Preview_->Clear();
  } else if (!MeterTimer_->isActive()) {
    MeterTimer_->start();
  }
}

void TLiveFeedback::UpdatePanel() {
  Preview_->setVisible(PreviewWanted_);
  Meter_->setVisible(MeterWanted_);
  // The panel takes no room when neither part is wanted.
  Panel_->setVisible(PreviewWanted_ || MeterWanted_);
}

}  // namespace vexa::app
