// TfrmMain: live feedback of a recording: the preview and level meter panel
// below the status line, the tray icon, and their three check boxes on the
// Capture tab (stored at once, like every other setting).
#include <QCheckBox>
#include <QGroupBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "core/Messages.h"
#include "core/Settings.h"
#include "ui/LiveFeedback.h"
#include "ui/TrayIcon.h"
#include "ui/Unit1.h"

namespace vexa::app {

QWidget* TfrmMain::BuildLiveFeedbackGroup(QWidget* tab) {
  auto* group = new QGroupBox("While recording", tab);
  group->setObjectName("grpLiveFeedback");
  auto* layout = new QVBoxLayout(group);
  layout->setContentsMargins(6, 2, 6, 2);
  layout->setSpacing(2);
  chkLivePreview = new QCheckBox("Live preview of the region", group);
  chkLivePreview->setObjectName("chkLivePreview");
  chkLevelMeter = new QCheckBox("Sound level meter", group);
  chkLevelMeter->setObjectName("chkLevelMeter");
  chkTrayIcon = new QCheckBox("Icon in the system tray", group);
  chkTrayIcon->setObjectName("chkTrayIcon");
  for (QCheckBox* box : {chkLivePreview, chkLevelMeter, chkTrayIcon}) layout->addWidget(box);
  return group;
}

void TfrmMain::CreateLiveFeedback(QWidget* central) {
  LiveFeedback_ = new TLiveFeedback(central);
  central->layout()->addWidget(LiveFeedback_->Panel());
  Tray_ = new TTrayIcon(this);
}

void TfrmMain::ConnectLiveFeedback() {
  const std::pair<QCheckBox*, const TSettingKey*> boxes[] = {
      {chkLivePreview, &keys::LivePreview}, {chkLevelMeter, &keys::LevelMeter}, {chkTrayIcon, &keys::TrayIcon}};
  for (const auto& [box, key] : boxes) {
    connect(box, &QCheckBox::toggled, this, [this, key = key](bool on) {
      WriteFlag(*key, on);
      ApplyLiveFeedbackChoice(true);
    });
  }
  connect(Tray_, &TTrayIcon::triggered, this, [this](TTrayIcon::TAction action) { TrayChosen(action); });
}

void TfrmMain::LoadLiveFeedbackSettings() {
  const TIniFile ini = Ini();
  for (const auto& [box, key] : {std::pair{chkLivePreview, &keys::LivePreview}, std::pair{chkLevelMeter, &keys::LevelMeter},
                                 std::pair{chkTrayIcon, &keys::TrayIcon}}) {
    const QSignalBlocker block(box);
    box->setChecked(ReadBoolSetting(ini, *key));
  }
  ApplyLiveFeedbackChoice(false);
}

void TfrmMain::ApplyLiveFeedbackChoice(bool chosenNow) {
  const bool panelBefore = LiveFeedback_->Panel()->isVisibleTo(this);
  LiveFeedback_->SetPreviewWanted(chkLivePreview->isChecked());
  LiveFeedback_->SetMeterWanted(chkLevelMeter->isChecked());
  if (!Tray_->SetWanted(chkTrayIcon->isChecked()) && chosenNow && !NoTraySaid_) {
    // Said once when ticked, in the status line: a box would be too much
    // for an extra.
    NoTraySaid_ = true;
    SetStatusText(Text(msg::NoSystemTray));
  }
  UpdateLiveFeedback();
  // The panel takes room below the status line only while it is shown.
  if (StartedUp_ && panelBefore != LiveFeedback_->Panel()->isVisibleTo(this)) ApplyFixedOuterSize();
}

void TfrmMain::UpdateLiveFeedback() {
  if (!LiveFeedback_ || !Tray_) return;
  LiveFeedback_->SetState(State_);
  const TMessageText& tip = State_ == rsIdle ? msg::TrayIdle : State_ == rsPaused ? msg::TrayPaused : msg::TrayRecording;
  Tray_->SetState(State_, Text(tip));
  Tray_->SetAction(TTrayIcon::taStart, btnStart->text(), btnStart->isEnabled());
  Tray_->SetAction(TTrayIcon::taPause, btnPause->text(), btnPause->isEnabled());
  Tray_->SetAction(TTrayIcon::taResume, btnResume->text(), btnResume->isEnabled());
  Tray_->SetAction(TTrayIcon::taStop, btnStop->text(), btnStop->isEnabled());
  Tray_->SetAction(TTrayIcon::taShowWindow, Text(msg::TrayShowWindow), true);
}

void TfrmMain::TrayChosen(int action) {
  // The menu acts as the buttons do, refusals included.
  QPushButton* button = action == TTrayIcon::taStart    ? btnStart
                        : action == TTrayIcon::taPause  ? btnPause
                        : action == TTrayIcon::taResume ? btnResume
                        : action == TTrayIcon::taStop   ? btnStop
                                                        : nullptr;
  if (!button) {
    BringToFront();
    return;
  }
  if (button->isEnabled())
    button->click();
  else
    Beep();
}

}  // namespace vexa::app
