// TfrmMain: the recording side: the controls' states, the hot keys, the
// controller's user interface, the stop timer and the exit.
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include "Base/MainThread.h"
#include "FFEncode/FFEncode.h"
#include "FFLog/FFLog.h"
#include "GDICapture/ScreenSource.h"
#include "core/FileNameText.h"
#include "core/GlobalUnit.h"
#include "core/LanguageFiles.h"
#include "core/RecordingController.h"
#include "ui/DesktopMonitors.h"
#include "ui/GlobalHotKeys.h"
#include "ui/LiveFeedback.h"
#include "ui/PortalShortcuts.h"
#include "ui/RegionOutline.h"
#include "ui/WindowLoss.h"
#include "ui/Unit1.h"

namespace vexa::app {

namespace {

// Hot key ids start at 1, so hkPause is 2, hkResume 3 and hkStop 4; the same ids come back as ints
// through HotKeyPressed.
enum THotKeyId { hkStart = 1, hkPause, hkResume, hkStop };

// One hot key: the id reported when it is pressed, the name and the letter handed together to
// HotKeys_->Register.
struct THotKey {
  THotKeyId Id;
  const char* Name;
  char Letter;
};

// RegisterHotKeys registers from this table, and HotKeyPressed ignores any id not listed here.
constexpr THotKey kHotKeys[] = {
    {hkStart, "VSRStarthotKey", 'S'},
    {hkPause, "VSRPausehotKey", 'P'},
    {hkResume, "VSRResumehotKey", 'R'},
    {hkStop, "VSRStophotKey", 'T'},
};

}  // namespace

// Until this runs Global_ is empty, and HomePageUrl, ProductPageUrl and HelpPageUrl return an
// empty string.
void TfrmMain::CreateSettingsObjects() { Global_ = std::make_unique<TGlobalObject>(); }

// Must run before CreateController, which dereferences the Encoder_ made here; the buttons and
// StopTimer_ must already exist.
void TfrmMain::ConnectController() {
  // The engine hands calls to the main thread through its queue; the event
  // loop runs them soon after they are queued.
  SetWakeMainThreadHook([] {
    // Checked on every wake because the engine may queue a call when no application object exists;
    // in that case nothing is posted.
    if (QCoreApplication* application = QCoreApplication::instance())
      QMetaObject::invokeMethod(application, [] { CheckSynchronize(0); }, Qt::QueuedConnection);
  });
  Logger_ = std::make_unique<TFFLogger>();
  Encoder_ = std::make_unique<TFFEncoder>();
  connect(btnStart, &QPushButton::clicked, this, [this] { StartClicked(); });
  connect(btnPause, &QPushButton::clicked, this, [this] { PauseClicked(); });
  connect(btnResume, &QPushButton::clicked, this, [this] { ResumeClicked(); });
  connect(btnStop, &QPushButton::clicked, this, [this] { StopClicked(); });
  connect(btnExit, &QPushButton::clicked, this, [this] { close(); });
  // A tick that arrives after ShutDownRecording has reset Controller_ does nothing.
  connect(StopTimer_, &QTimer::timeout, this, [this] {
    if (Controller_) Controller_->StopTimerTick();
  });
}

// Needs Encoder_ from ConnectController and LiveFeedback_ from CreateLiveFeedback, since both are
// dereferenced here.
void TfrmMain::CreateController() {
  // The settings file is fixed from here on.
  Controller_ = std::make_unique<TRecordingController>(*Encoder_, *this, Global_->IniFileName());
  LiveFeedback_->Attach(*Encoder_, *Controller_);
}

// The order undoes the creation: command sources go first, the live feedback detaches before the
// controller and encoder it is attached to are freed, and the encoder outlives the controller that
// holds a reference to it. The wake hook is cleared only once the engine is gone.
void TfrmMain::ShutDownRecording() {
  PortalShortcuts_.reset();
  // No command may reach a window going away; a waiting recorder takes the name.
  Control_.reset();
  LossWatch_.reset();
  if (LiveFeedback_) LiveFeedback_->Detach();
  // The controller detaches its handlers and stops a recording still running.
  Controller_.reset();
  Encoder_.reset();
  Logger_.reset();
  if (HotKeys_) HotKeys_->ReleaseAll();
  SetWakeMainThreadHook({});
  delete RegionWindow_.data();
}

void TfrmMain::StartClicked() {
  // The outline is for choosing the region: it must not appear in the recording.
  CloseRegionOutline();
  // Lets the outline's closing be handled before the capture starts.
  QCoreApplication::processEvents();
  TRecordControls controls;
  controls.Left = edtLeft->text();
  controls.Top = edtTop->text();
  controls.Width = edtW->text();
  controls.Height = edtH->text();
  controls.FormatIndex = cmbFormat->currentIndex();
  controls.RecordWithAudio = chk_audio->isChecked();
  controls.SampleRateText = cmbSampleRate->currentText();
  controls.Stereo = rdoStereo->isChecked();
  controls.QualityIndex = cmbQuality->currentIndex();
  // The desktop's screen-cast stream shows one monitor.
  TRegion region;
  // Receives the field that failed to parse. If parsing fails the monitor check is skipped and
  // Start still gets the raw texts.
  TRegionField bad = rfLeft;
  if (WaylandSession() && ParseRegion(controls, region, bad)) {
    // For example, a region lying across two monitors gives 2: the warning names 2 and no
    // recording starts.
    const int monitors = MonitorsOverlapped(DesktopMonitors(), region);
    if (monitors > 1) {
      ShowWarning(Text(msg::WaylandRegionSpansMonitors).arg(monitors));
      return;
    }
  }
  // The inset flag is handed over before every start, so a change between recordings takes effect.
  Controller_->SetInsetFlag(InsetFlag_);
  Controller_->Start(controls);
}

void TfrmMain::PauseClicked() { Controller_->Pause(); }

void TfrmMain::ResumeClicked() { Controller_->Resume(); }

void TfrmMain::StopClicked() { Controller_->Stop(); }

// Exiting_ makes this run only once, and it also lets closeEvent close without asking.
void TfrmMain::WindowLost() {
  if (Exiting_) return;
  Exiting_ = true;
  // The timer stops before Exit so that no tick reaches a controller that is shutting down.
  StopTimer_->stop();
  LogFmt(this, llWarning, "%s", TWindowLossWatch::DisplayConnectionBroken()
                                    ? "The connection to the display is lost: the recorder ends."
                                    : "The recorder's window was destroyed: the recorder ends.");
  // Detaches the handlers, stops a recording and waits until its file is finished.
  if (Controller_) Controller_->Exit();
  // With the display gone the toolkit ends the process itself; no request may
  // go to the broken connection before.
  if (TWindowLossWatch::DisplayConnectionBroken()) return;
  HotKeys_->ReleaseAll();
  CloseRegionOutline();
  // Exit code 1 marks an end that was not chosen by the user.
  QCoreApplication::exit(1);
}

void TfrmMain::BringToFront() {
  // A minimized window is restored first, because raising alone would leave it minimized; an open
  // modal dialog is raised last so it stays above the window.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
  if (QWidget* modal = QApplication::activeModalWidget()) {
    modal->raise();
    modal->activateWindow();
  }
}

// When Exiting_ is already set, the window closes without the question. Otherwise it follows the
// same order as WindowLost: timer, controller, hot keys, outline.
void TfrmMain::closeEvent(QCloseEvent* event) {
  if (!Exiting_) {
    QMessageBox box(QMessageBox::Question, "Warning", "Do you really want to exit?",
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName("ExitQuestion");
    const TRegionOutlineHidden hidden;
    if (box.exec() != QMessageBox::Yes) {
      // Ignoring the event keeps the window open and leaves every part running.
      event->ignore();
      return;
    }
    Exiting_ = true;
    StopTimer_->stop();
    if (Controller_) Controller_->Exit();
    HotKeys_->ReleaseAll();
    CloseRegionOutline();
  }
  event->accept();
}

QString TfrmMain::HomePageUrl() const { return Global_ ? Global_->HomePageUrl() : QString(); }
QString TfrmMain::ProductPageUrl() const { return Global_ ? Global_->ProductPageUrl() : QString(); }
QString TfrmMain::HelpPageUrl() const { return Global_ ? Global_->HelpPageUrl() : QString(); }

// Start-up runs only on the first show; later shows, such as after a restore from the tray, return
// early. The loss watch is set up only on the xcb platform.
void TfrmMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (StartedUp_) return;
  StartedUp_ = true;
  StartUp();
  OfferControlService();
  if (QGuiApplication::platformName() == QLatin1String("xcb"))
    LossWatch_ = std::make_unique<TWindowLossWatch>(this, [this] { WindowLost(); });
}

// --- the controls' states

void TfrmMain::ApplyControlState(TRecorderState state) {
  // Stored first, since the control interface and UpdateLiveFeedback read the new state.
  State_ = state;
  if (Control_) Control_->SetState(state);
  const std::pair<QPushButton*, TRecorderControl> buttons[] = {
      {btnStart, rcStart}, {btnDefault, rcDefault}, {btnPause, rcPause},
      {btnResume, rcResume}, {btnStop, rcStop},     {btnExit, rcExit}};
  for (const auto& [button, control] : buttons) button->setEnabled(ControlEnabled(control, state));
  // A single rule turns all the region, format and quality settings on or off together.
  const bool settings = ControlEnabled(rcSettings, state);
  for (QWidget* widget : std::initializer_list<QWidget*>{btnSelect, btnShow, btnClose, btnBrowse, edtLeft, edtTop,
                                                         edtW, edtH, cmbPreset, cmbFormat, cmbBitRate, cmbFrameRate,
                                                         cmbQuality, chk_audio})
    widget->setEnabled(settings);
  // The sound settings follow "Record with audio" whenever the settings are on.
  const bool sound = settings && chk_audio->isChecked();
  for (QWidget* widget : std::initializer_list<QWidget*>{cmbSampleRate, rdoStereo, rdoMono})
    widget->setEnabled(sound);
  edtDir->setEnabled(ControlEnabled(rcOutputFolderField, state));
  UpdateLiveFeedback();
}

// --- TRecorderHost

void TfrmMain::ShowWarning(const QString& text) {
  QMessageBox box(QMessageBox::Warning, "Warning", ReadableText(text), QMessageBox::Ok, this);
  box.setObjectName("WarningMessage");
  const TRegionOutlineHidden hidden;
  box.exec();
}

bool TfrmMain::AskYesNo(const QString& text) {
  QMessageBox box(QMessageBox::Question, "Warning", ReadableText(text), QMessageBox::Yes | QMessageBox::No, this);
  box.setObjectName("QuestionMessage");
  const TRegionOutlineHidden hidden;
  return box.exec() == QMessageBox::Yes;
}

void TfrmMain::MinimizeApplication() { showMinimized(); }

void TfrmMain::OpenFolder(const QString& folder) {
  if (!OpenUrl(QUrl::fromLocalFile(folder))) NoFolderProgram(folder);
}

QString TfrmMain::StartCaption() const { return btnStart->text(); }

void TfrmMain::SetStartCaption(const QString& caption) { btnStart->setText(caption); }

void TfrmMain::SetStartEnabled(bool enabled) { btnStart->setEnabled(enabled); }

void TfrmMain::AudioUnticked() { chk_audio->setChecked(false); }

void TfrmMain::ProcessEvents() { QApplication::processEvents(); }

// With no language chosen the English text is used. Otherwise the language file is opened on each
// call, and the message's key is looked up in its Messages section, with the English text as the
// fallback.
QString TfrmMain::Text(const TMessageText& message) const {
  const QString english = TRecorderHost::Text(message);
  if (CurrentLanguage_.isEmpty()) return english;
  const TLanguageFile file(LanguageFilePath(LanguageFolder(), CurrentLanguage_));
  return file.Value(QStringLiteral("Messages"), QLatin1String(message.Key), english);
}

QString TfrmMain::RegionFieldCaption(TRegionField field) const {
  // The field's label as the window shows it, in its language.
  const QLabel* labels[] = {lblLeft_, lblTop_, lblWidth_, lblHeight_};
  QString caption = labels[field] ? labels[field]->text().trimmed() : QString();
  while (caption.endsWith(QLatin1Char(':'))) caption.chop(1);
  return caption.isEmpty() ? TRecorderHost::RegionFieldCaption(field) : caption;
}

void TfrmMain::OutputFolderChanged(const QString& folder) { edtDir->setText(folder); }

void TfrmMain::ProgressReported(const TProgressInfo& info) {
  if (Control_) Control_->ReportProgress(info);
}

// --- the control interface

void TfrmMain::OfferControlService() {
  // Kept when registration succeeds, even if another recorder owns the name; when registration
  // fails, Control_ stays empty.
  auto service = std::make_unique<TControlService>(*this);
  if (!service->Register()) {
    LogFmt(this, llWarning, "No control interface on the session bus: %s", service->Error().toLocal8Bit().constData());
    return;
  }
  if (!service->OwnsName())
    LogFmt(this, llInfo, "Another recorder answers the control interface; this window answers when it ends.");
  service->SetState(State_);
  Control_ = std::move(service);
}

bool TfrmMain::RunControlCommand(TControlCommand command, QString& whyNot) {
  // The command's value indexes this array, so the commands must run start, pause, resume, stop
  // from zero.
  QPushButton* const buttons[] = {btnStart, btnPause, btnResume, btnStop};
  QPushButton* button = buttons[command];
  if (Exiting_ || !Controller_ || !button->isEnabled()) {
    // The reason is picked in this order: closing, idle, paused, start while recording, and busy
    // otherwise.
    whyNot = Exiting_                         ? QStringLiteral("the recorder is closing")
             : State_ == rsIdle               ? QStringLiteral("the recorder is not recording")
             : State_ == rsPaused             ? QStringLiteral("the recording is paused")
             : command == ccStart             ? QStringLiteral("the recorder is recording")
                                              : QStringLiteral("the recorder is busy");
    // A disabled Start while idle means a dialog is open or the delay is running.
    if (State_ == rsIdle && command == ccStart) whyNot = QStringLiteral("the recorder is busy (a dialog or the delay)");
    return false;
  }
  button->click();
  // The click runs the start at once, so a state still idle afterwards means the start failed. The
  // controller's own reason is used when it gives one.
  if (command == ccStart && State_ == rsIdle) {
    whyNot = Controller_->StartFailure().isEmpty() ? QStringLiteral("the recording did not start")
                                                   : Controller_->StartFailure();
    return false;
  }
  return true;
}

// --- hot keys

void TfrmMain::RegisterHotKeys() {
  for (const THotKey& key : kHotKeys) HotKeys_->Register(key.Id, key.Name, key.Letter);
}

// Maps the portal's shortcut names onto the hot key ids; an unknown name does nothing.
void TfrmMain::PortalShortcutPressed(const QString& id) {
  const std::pair<const char*, THotKeyId> ids[] = {{"start", hkStart}, {"pause", hkPause}, {"resume", hkResume},
                                                   {"stop", hkStop}};
  for (const auto& [name, key] : ids)
    if (id == QLatin1String(name)) HotKeyPressed(key);
}

void TfrmMain::HotKeyPressed(int id) {
  for (const THotKey& key : kHotKeys) {
    if (key.Id != id) continue;
    // Only listed ids reach this line, so the final fallback is hit only by hkStop.
    QPushButton* button = id == hkStart ? btnStart : id == hkPause ? btnPause : id == hkResume ? btnResume : btnStop;
    // A disabled action beeps instead of failing silently, just as the tray menu does.
    if (button->isEnabled())
      button->click();
    else
      Beep();
    return;
  }
}

}  // namespace vexa::app
