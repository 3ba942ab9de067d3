// The recorder's main window: four tabs of settings, the six buttons, the
// status line, the menu, the hot keys and the region outline. Every control
// writes its settings key the moment it changes; the recording itself is
// driven by the recording controller, which this window serves as its user
// interface.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <type_traits>

#include "core/ControlService.h"
#include "core/IniFile.h"
#include "core/Monitors.h"
#include "core/RecorderHost.h"
#include "core/Settings.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTimer;
class QWidget;

namespace vexa {
class TFFEncoder;
class TFFLogger;
class TGlobalObject;
class TRecordingController;
}

namespace vexa::app {

class TDocumentViewer;
class TFolderOpener;
class TLiveFeedback;
class TTrayIcon;
class TGlobalHotKeys;
class TWindowLossWatch;
class TfmDirectory;

class TfrmMain : public QMainWindow, public TRecorderHost, public TControlTarget {
  Q_OBJECT

 public:
  explicit TfrmMain(QWidget* parent = nullptr);
  ~TfrmMain() override;

  // --- what other windows use (the region selection window, the dialogs) ---
  // Sets the texts of Left, Top, Width and Height (their handlers store them).
  void SetRegionFields(int left, int top, int width, int height);
  // Sets the inset flag and stores fullscreen = true: the next recordings
  // capture 2 pixels inside the region, until the region is typed in or
  // another preset is chosen (which clear it and store false).
  void SetInsetFlag();
  void ClearInsetFlag();
  bool InsetFlag() const { return InsetFlag_; }
  void SetStatusText(const QString& text) override;
  QString StatusText() const;
  // The Language menu, filled by the language support.
  QMenu* LanguageMenu() const { return LanguageMenu_; }
  const TMonitors& Monitors() const { return Monitors_; }
  // The output folder chooser (created with the window, reused).
  TfmDirectory& DirectoryChooser() const { return *Directory_; }

  // The dialogs behind the three Options buttons (text, timestamp, image),
  // shown modally and reused; the window takes them over.
  void SetOptionDialogs(QDialog* text, QDialog* timestamp, QDialog* image);
  // The document window of Help and the About tab (nullptr until used).
  TDocumentViewer* DocumentWindow() const { return Document_; }
  // The region selection window while it is open.
  QWidget* RegionWindow() const { return RegionWindow_.data(); }
  const TGlobalObject& Global() const { return *Global_; }

  // Opens folders with the desktop's file manager unless replaced (tests
  // record the requests instead); false when no program could open it. An
  // opener that returns nothing counts as succeeding.
  using TUrlOpener = std::function<bool(const QUrl&)>;
  template <typename Opener>
  void SetUrlOpener(Opener opener) {
    if constexpr (std::is_void_v<std::invoke_result_t<Opener, const QUrl&>>)
      UrlOpener_ = [opener](const QUrl& url) {
        opener(url);
        return true;
      };
    else
      UrlOpener_ = std::move(opener);
  }
  // Back to the desktop's file manager.
  void UseSystemOpener();

  // The default beep; counted so that tests can see refusals.
  void Beep() override;
  int BeepCount() const { return BeepCount_; }

  TRecorderState State() const { return State_; }

  // Shows the window in front of the others (a second start of the program
  // asks for this).
  void BringToFront();
  // The recording controller behind the buttons (tests read the file name
  // and the option lines of the last Start from it).
  TRecordingController& Controller() const { return *Controller_; }
  // The settings file this window reads and writes; another one may be set
  // before the window is first shown.
  QString IniFileName() const;
  void SetIniFileName(const QString& fileName);

  // TRecorderHost
  void ShowWarning(const QString& text) override;
  bool AskYesNo(const QString& text) override;
  void MinimizeApplication() override;
  void OpenFolder(const QString& folder) override;
  QString StartCaption() const override;
  void SetStartCaption(const QString& caption) override;
  void SetStartEnabled(bool enabled) override;
  void ApplyControlState(TRecorderState state) override;
  void AudioUnticked() override;
  void ProcessEvents() override;
  QString Text(const TMessageText& message) const override;
  QString RegionFieldCaption(TRegionField field) const override;
  void OutputFolderChanged(const QString& folder) override;
  void ProgressReported(const TProgressInfo& info) override;

  // TControlTarget: the control interface's commands run as the buttons do.
  bool RunControlCommand(TControlCommand command, QString& whyNot) override;
  // The control interface (null when the session bus refused it).
  TControlService* ControlService() const { return Control_.get(); }

  // Live feedback: the preview and level meter panel, the tray icon.
  TLiveFeedback& LiveFeedback() const { return *LiveFeedback_; }
  TTrayIcon& Tray() const { return *Tray_; }

  // The language chosen in the Language menu (a file name without ".ini";
  // empty: the English design texts).
  QString CurrentLanguage() const { return CurrentLanguage_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // construction (Unit1.cpp)
  void BuildMenu();
  QWidget* BuildBanner();
  QWidget* BuildSettingsTab();
  QWidget* BuildCaptureTab();
  QWidget* BuildWatermarkTab();
  QWidget* BuildAboutTab();
  QWidget* BuildButtons();
  void ConnectHandlers();
  bool OpenUrl(const QUrl& url);
  void FitButtonsToCaptions();
  // No program could show the folder: said once with the folder's path.
  void NoFolderProgram(const QString& folder);
  // Help: the manual in the document window (a warning when it is missing).
  void ShowManual();
  void ShowDocument(const QString& file, const QString& title);
  void ApplyFixedOuterSize();
  QString HomePageUrl() const;
  QString ProductPageUrl() const;
  QString HelpPageUrl() const;

  // settings handlers (Unit1Handlers.cpp)
  TIniFile Ini() const;
  int CurrentFormat() const;
  QString CurrentFormatSection() const;
  void WriteText(const TSettingKey& key, const QString& value);
  void WriteFlag(const TSettingKey& key, bool value);
  void WriteInFormatSection(const char* key, const QString& value);
  void ReportWriteFailure(const TIniFile& ini);
  void StartUp();
  void FillSampleRates(int format);
  // The fixed presets, then "Full Screen" of each monitor; the selection kept.
  void FillPresets();
  void PresetClicked(int index);
  void PresetSelected(int index);
  // Shows the outline at the region fields; a field that is not a whole
  // number within its range shows no outline, and a warning when AWarn.
  bool ShowOutlineAtFields(int border, bool warn = true);
  void RegionTyped();
  void SelectRegionClicked();
  // A message of the language file's "Messages" section in the chosen
  // language (English when the file has none).
  void BuildLanguageMenu();
  void FormatChanged(int index);
  void StoreListChoice(const QComboBox* list, const char* formatIndexKey, const char* formatTextKey,
                       const TSettingKey& textKey, const TSettingKey& indexKey);
  void FrameRateChanged();
  void QualityChanged();
  void SampleRateChanged();
  void AudioClicked(bool on);
  void StereoOrMonoClicked(bool stereo);
  void LengthOrDelayChanged(QLineEdit* field, const TSettingKey& key);
  void LoadCaptureTab();
  void LoadWatermarkTab();
  void UpdateWatermarkControls();
  void DefaultClicked();
  void BrowseClicked();
  void OpenClicked();
  void ImagePathClicked();
  void ShowOptionDialog(QDialog* dialog);
  bool IsNumericField(QObject* object) const;
  bool FilterNumericKey(QKeyEvent* event);

  // live feedback (Unit1LiveFeedback.cpp)
  QWidget* BuildLiveFeedbackGroup(QWidget* tab);
  void CreateLiveFeedback(QWidget* central);
  void ConnectLiveFeedback();
  void LoadLiveFeedbackSettings();
  // Shows what the three boxes ask for; chosenNow: the user just ticked one.
  void ApplyLiveFeedbackChoice(bool chosenNow);
  void UpdateLiveFeedback();
  void TrayChosen(int action);

  // recording (Unit1Recording.cpp)
  void CreateSettingsObjects();
  void ConnectController();
  void CreateController();
  void ShutDownRecording();
  void RegisterHotKeys();
  void OfferControlService();
  void HotKeyPressed(int id);
  void StartClicked();
  void PauseClicked();
  void ResumeClicked();
  void StopClicked();
  // The window was destroyed from outside or the display went away: the
  // recording is finished and the program ends.
  void WindowLost();

  // controls, named as the language files and settings keys name them
  QTabWidget* PageControl_ = nullptr;
  QWidget* TabSheet1_ = nullptr;
  QWidget* TabSheet2_ = nullptr;
  QWidget* TabSheet3_ = nullptr;
  QWidget* TabAbout_ = nullptr;
  QComboBox* cmbPreset = nullptr;
  QPushButton* btnSelect = nullptr;
  QPushButton* btnShow = nullptr;
  QPushButton* btnClose = nullptr;
  QLineEdit* edtLeft = nullptr;
  QLineEdit* edtTop = nullptr;
  QLineEdit* edtW = nullptr;
  QLineEdit* edtH = nullptr;
  QLabel* lblLeft_ = nullptr;  // their labels name the fields in messages
  QLabel* lblTop_ = nullptr;
  QLabel* lblWidth_ = nullptr;
  QLabel* lblHeight_ = nullptr;
  QComboBox* cmbFormat = nullptr;
  QComboBox* cmbFrameRate = nullptr;
  QComboBox* cmbQuality = nullptr;
  QComboBox* cmbBitRate = nullptr;
  QCheckBox* chk_audio = nullptr;
  QComboBox* cmbSampleRate = nullptr;
  QRadioButton* rdoStereo = nullptr;
  QRadioButton* rdoMono = nullptr;
  QLineEdit* edtDir = nullptr;
  QPushButton* btnBrowse = nullptr;
  QPushButton* btnOpen = nullptr;
  QCheckBox* chkMouse = nullptr;
  QCheckBox* chkLength = nullptr;
  QLineEdit* edtLength = nullptr;
  QCheckBox* chkHide = nullptr;
  QCheckBox* chkDelay = nullptr;
  QLineEdit* edtDelay = nullptr;
  QCheckBox* chkAddText = nullptr;
  QLineEdit* edtAddText = nullptr;
  QPushButton* btnAddTextOptions = nullptr;
  QCheckBox* chkAddTimestamp = nullptr;
  QLineEdit* edtTimestamp = nullptr;
  QPushButton* btnAddTimeStamp = nullptr;
  QCheckBox* chkAddWatermark = nullptr;
  QLineEdit* edtIamgepath = nullptr;
  QPushButton* btnImagePath = nullptr;
  QPushButton* btnAddWatermarkOptions = nullptr;
  QPushButton* btnStart = nullptr;
  QPushButton* btnResume = nullptr;
  QPushButton* btnPause = nullptr;
  QPushButton* btnStop = nullptr;
  QPushButton* btnExit = nullptr;
  QPushButton* btnDefault = nullptr;
  QLabel* lblRecorderStatus = nullptr;
  QCheckBox* chkLivePreview = nullptr;
  QCheckBox* chkLevelMeter = nullptr;
  QCheckBox* chkTrayIcon = nullptr;
  TLiveFeedback* LiveFeedback_ = nullptr;
  TTrayIcon* Tray_ = nullptr;
  bool NoTraySaid_ = false;
  QMenu* LanguageMenu_ = nullptr;
  QAction* HomePage_ = nullptr;

  std::unique_ptr<TfmDirectory> Directory_;
  std::unique_ptr<TGlobalHotKeys> HotKeys_;
  std::unique_ptr<TWindowLossWatch> LossWatch_;
  QTimer* StopTimer_ = nullptr;
  QDialog* TextOptions_ = nullptr;
  QDialog* TimestampOptions_ = nullptr;
  QDialog* ImageOptions_ = nullptr;
  TDocumentViewer* Document_ = nullptr;
  TFolderOpener* FolderOpener_ = nullptr;
  QPointer<QWidget> RegionWindow_;
  TUrlOpener UrlOpener_;
  std::unique_ptr<TGlobalObject> Global_;
  std::unique_ptr<TFFLogger> Logger_;
  std::unique_ptr<TFFEncoder> Encoder_;
  std::unique_ptr<TRecordingController> Controller_;
  std::unique_ptr<TControlService> Control_;
  QString LastWriteError_;
  TRecorderState State_ = rsIdle;
  TMonitors Monitors_;  // those of the preset list, in its order
  QString CurrentLanguage_;
  bool FolderProgramMissingSaid_ = false;
  bool NoOverlaySaid_ = false;  // the status line said why no outline is shown
  bool InsetFlag_ = false;
  bool StartedUp_ = false;
  bool Exiting_ = false;
  int BeepCount_ = 0;
};

}  // namespace vexa::app
