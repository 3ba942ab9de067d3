// TfrmMain: start-up, the settings handlers of every control, the tab loads,
// Default, the output folder and the picture chooser.
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDialog>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTabWidget>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <string>

#include "GDICapture/LayerShellRing.h"
#include "GDICapture/ScreenCastSnapshot.h"
#include "GDICapture/ScreenSource.h"
#include "core/GlobalUnit.h"
#include "core/LanguageFiles.h"
#include "core/OutputFolder.h"
#include "core/RecordingLines.h"
#include "core/RegionPreset.h"
#include "ui/DesktopMonitors.h"
#include "core/Settings.h"
#include "FFLog/FFLog.h"
#include "ui/LanguageLoader.h"
#include "ui/RegionOutline.h"
#include "ui/ScreenShotMain.h"
#include "ui/Unit1.h"
#include "ui/directory.h"

namespace vexa::app {

namespace {

// Turns each listed widget on or off together; used wherever a check box or the audio box governs
// the fields and buttons that depend on it.
void Enable(std::initializer_list<QWidget*> widgets, bool on) {
  for (QWidget* widget : widgets) widget->setEnabled(on);
}

// Selects `index` in `list` from code: no handler runs; an index outside the
// list leaves it without a selection.
void SelectIndex(QComboBox* list, int index) {
  // Every handler on the lists is connected to activated, which Qt emits only for a user's choice,
  // so setting the index here stores nothing. A stored index that no longer fits, such as 7 in a
  // five-entry list, or -1, leaves the list showing nothing rather than a wrong entry.
  list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
}

// The blocker keeps the clear and the new entries from emitting index-change signals while the
// list is rebuilt; any selection is set afterwards by the caller.
void Fill(QComboBox* list, const QStringList& entries) {
  const QSignalBlocker block(list);
  list->clear();
  list->addItems(entries);
}

// The snapshot's pixels, whatever their 32-bit layout, as a picture.
QImage SnapshotImage(const TScreenSnapshot& snapshot) {
  // Reads 4 bytes per pixel, row after row with no padding between rows, so Pixels must hold at
  // least Width × Height × 4 bytes. Alpha and padding bytes are dropped. For example, bytes
  // {10,20,30,0} give red 10, green 20, blue 30 in RGB0, but red 30, green 20, blue 10 in the
  // default branch.
  QImage image(snapshot.Width, snapshot.Height, QImage::Format_RGB32);
  const uint8_t* src = snapshot.Pixels.data();
  for (int y = 0; y < snapshot.Height; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < snapshot.Width; ++x, src += 4) {
      switch (snapshot.Format) {
        case AV_PIX_FMT_RGB0:
        case AV_PIX_FMT_RGBA: row[x] = qRgb(src[0], src[1], src[2]); break;
        case AV_PIX_FMT_0RGB:
        case AV_PIX_FMT_ARGB: row[x] = qRgb(src[1], src[2], src[3]); break;
        case AV_PIX_FMT_0BGR:
        case AV_PIX_FMT_ABGR: row[x] = qRgb(src[3], src[2], src[1]); break;
        default: row[x] = qRgb(src[2], src[1], src[0]); break;  // BGR0, BGRA
      }
    }
  }
  return image;
}

// QSize() is the invalid -1 × -1 size, returned when no primary screen exists; its width and
// height go on to the preset arithmetic unchanged.
QSize PrimaryScreenSize() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry().size() : QSize();
}

// The frame-rate list's index of the rate that Start records (settings
// framerate); the stored index when the text is not in the list.
int RecordedFrameRateIndex(const TIniFile& ini) {
  // The stored rate text wins over the stored index. If the text sits at position 4 of
  // FrameRates(), 4 is returned whatever the index key says. A text not in the list (indexOf gives
  // -1) falls back to the index key.
  const int index = static_cast<int>(FrameRates().indexOf(ReadSetting(ini, keys::FrameRate)));
  return index >= 0 ? index : ReadIntSetting(ini, keys::FrameRateIndex);
}

}  // namespace

// A new TIniFile on the current file name each call, so a file set by SetIniFileName applies to
// every later read and write.
TIniFile TfrmMain::Ini() const { return TIniFile(Global_->IniFileName()); }

QString TfrmMain::IniFileName() const { return Global_->IniFileName(); }

void TfrmMain::SetIniFileName(const QString& fileName) { Global_->SetIniFileName(fileName); }

// -1 while the format list has no selection; callers check the range before using it.
int TfrmMain::CurrentFormat() const { return cmbFormat->currentIndex(); }

// An empty section means no per-format keys: WriteInFormatSection then writes nothing, and the
// format-dependent selections are skipped.
QString TfrmMain::CurrentFormatSection() const {
  const int format = CurrentFormat();
  if (format < 0 || format >= static_cast<int>(OutputFormats().size())) return {};
  return OutputFormats()[static_cast<size_t>(format)].Section;
}

// Handlers on activated and textEdited run only for the user. Those on textChanged and toggled
// also run when code sets the control, so loading a control from the settings writes the same
// value back.
void TfrmMain::ConnectHandlers() {
  // The preset and the inset flag are stored before the fields are filled, so the fields' own
  // writes come after.
  connect(cmbPreset, &QComboBox::activated, this, [this](int index) {
    PresetClicked(index);
    PresetSelected(index);
  });
  connect(btnSelect, &QPushButton::clicked, this, [this] { SelectRegionClicked(); });
  connect(btnShow, &QPushButton::clicked, this, [this] { ShowOutlineAtFields(2); });
  connect(btnClose, &QPushButton::clicked, this, [] { CloseRegionOutline(); });
  // Each change is stored as typed, even an incomplete or out-of-range number; ParseRegion checks
  // the values only when the outline is shown.
  connect(edtLeft, &QLineEdit::textChanged, this, [this](const QString& text) { WriteText(keys::Left, text); });
  connect(edtTop, &QLineEdit::textChanged, this, [this](const QString& text) { WriteText(keys::Top, text); });
  connect(edtW, &QLineEdit::textChanged, this, [this](const QString& text) { WriteText(keys::Width, text); });
  connect(edtH, &QLineEdit::textChanged, this, [this](const QString& text) { WriteText(keys::Height, text); });
  // Typed by the user (not set by a preset or the selection window).
  for (QLineEdit* field : {edtLeft, edtTop, edtW, edtH})
    connect(field, &QLineEdit::textEdited, this, [this] { RegionTyped(); });
  // Routes these six fields' events through this window's eventFilter, where key presses can be
  // refused.
  for (QLineEdit* field : {edtLeft, edtTop, edtW, edtH, edtLength, edtDelay}) field->installEventFilter(this);
  connect(cmbFormat, &QComboBox::activated, this, [this](int index) { FormatChanged(index); });
  connect(cmbFrameRate, &QComboBox::activated, this, [this] { FrameRateChanged(); });
  connect(cmbQuality, &QComboBox::activated, this, [this] { QualityChanged(); });
  connect(cmbSampleRate, &QComboBox::activated, this, [this] { SampleRateChanged(); });
  connect(chk_audio, &QCheckBox::toggled, this, [this](bool on) { AudioClicked(on); });
  // Switching between the two buttons emits toggled on both; only the one turning on stores, so a
  // switch writes the keys once.
  connect(rdoStereo, &QRadioButton::toggled, this, [this](bool on) {
    if (on) StereoOrMonoClicked(true);
  });
  connect(rdoMono, &QRadioButton::toggled, this, [this](bool on) {
    if (on) StereoOrMonoClicked(false);
  });
  connect(btnBrowse, &QPushButton::clicked, this, [this] { BrowseClicked(); });
  connect(btnOpen, &QPushButton::clicked, this, [this] { OpenClicked(); });
  connect(edtDir, &QLineEdit::textChanged, this, [this](const QString& text) { WriteText(keys::OutPutDir, text); });
  connect(btnDefault, &QPushButton::clicked, this, [this] { DefaultClicked(); });
  connect(chkMouse, &QCheckBox::toggled, this, [this](bool on) { WriteFlag(keys::NoMouse, on); });
  connect(chkHide, &QCheckBox::toggled, this, [this](bool on) { WriteFlag(keys::Hide, on); });
  // The delay and length fields are usable only while their box is ticked.
  connect(chkDelay, &QCheckBox::toggled, this, [this](bool on) {
    WriteFlag(keys::DelayOn, on);
    edtDelay->setEnabled(on);
  });
  connect(chkLength, &QCheckBox::toggled, this, [this](bool on) {
    WriteFlag(keys::LengthOn, on);
    edtLength->setEnabled(on);
  });
  connect(edtLength, &QLineEdit::textChanged, this, [this] { LengthOrDelayChanged(edtLength, keys::RecLength); });
  connect(edtDelay, &QLineEdit::textChanged, this, [this] { LengthOrDelayChanged(edtDelay, keys::Delay); });
  // Both tabs re-read their settings each time they are shown, so values changed elsewhere appear
  // there.
  connect(PageControl_, &QTabWidget::currentChanged, this, [this](int index) {
    if (PageControl_->widget(index) == TabSheet2_) LoadCaptureTab();
    if (PageControl_->widget(index) == TabSheet3_) LoadWatermarkTab();
  });
  connect(chkAddText, &QCheckBox::toggled, this, [this](bool on) {
    WriteFlag(keys::AddTextOn, on);
    Enable({edtAddText, btnAddTextOptions}, on);
  });
  connect(chkAddTimestamp, &QCheckBox::toggled, this, [this](bool on) {
    WriteFlag(keys::AddTimestampOn, on);
    Enable({edtTimestamp, btnAddTimeStamp}, on);
  });
  // The image path field itself stays as it is; only its chooser and options buttons follow the
  // box.
  connect(chkAddWatermark, &QCheckBox::toggled, this, [this](bool on) {
    WriteFlag(keys::AddWatermarkOn, on);
    Enable({btnImagePath, btnAddWatermarkOptions}, on);
  });
  connect(edtAddText, &QLineEdit::textChanged, this, [this](const QString& text) { WriteText(keys::AddText, text); });
  connect(edtTimestamp, &QLineEdit::textChanged, this,
          [this](const QString& text) { WriteText(keys::AddTimestamp, text); });
  connect(edtIamgepath, &QLineEdit::textChanged, this,
          [this](const QString& text) { WriteText(keys::ImagePath, text); });
  connect(btnImagePath, &QPushButton::clicked, this, [this] { ImagePathClicked(); });
  connect(btnAddTextOptions, &QPushButton::clicked, this, [this] { ShowOptionDialog(TextOptions_); });
  connect(btnAddTimeStamp, &QPushButton::clicked, this, [this] { ShowOptionDialog(TimestampOptions_); });
  connect(btnAddWatermarkOptions, &QPushButton::clicked, this, [this] { ShowOptionDialog(ImageOptions_); });
}

// --- writing keys

void TfrmMain::WriteText(const TSettingKey& key, const QString& value) {
  // Failures are handed to ReportWriteFailure, which logs a reason only when it differs from the
  // last one logged.
  TIniFile ini = Ini();
  if (!WriteSetting(ini, key, value)) ReportWriteFailure(ini);
}

void TfrmMain::WriteFlag(const TSettingKey& key, bool value) {
  TIniFile ini = Ini();
  if (!WriteBoolSetting(ini, key, value)) ReportWriteFailure(ini);
}

// Does nothing while no format is selected, so per-format keys never go to an empty section.
void TfrmMain::WriteInFormatSection(const char* key, const QString& value) {
  const QString section = CurrentFormatSection();
  if (section.isEmpty()) return;
  TIniFile ini = Ini();
  if (!ini.WriteString(section, key, value)) ReportWriteFailure(ini);
}

void TfrmMain::ReportWriteFailure(const TIniFile& ini) {
  // Logged once per distinct reason: a read-only file would otherwise log on every keystroke.
  if (ini.LastError() == LastWriteError_) return;
  // Only a repeat of the last reason is suppressed: the failures A, A, B, A log A, B, A.
  LastWriteError_ = ini.LastError();
  LogFmt(this, llError, "Cannot write the settings file %s: %s", ini.FileName().toUtf8().constData(),
         ini.LastError().toUtf8().constData());
}

// --- start-up

void TfrmMain::StartUp() {
  // Lists are filled before their stored selections are applied, because SelectIndex on an empty
  // list gives no selection.
  CreateController();
  TIniFile ini = Ini();
  BuildLanguageMenu();
  PageControl_->setCurrentWidget(TabSheet1_);  // no tab load: the Settings tab has none

  FillPresets();
  // Presets follow the desktop: a moved or resized screen, a new one (which also gets its own
  // geometry connection) or a removed one rebuilds the list.
  for (QScreen* screen : QGuiApplication::screens())
    connect(screen, &QScreen::geometryChanged, this, [this] { FillPresets(); });
  connect(qGuiApp, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
    connect(screen, &QScreen::geometryChanged, this, [this] { FillPresets(); });
    FillPresets();
  });
  connect(qGuiApp, &QGuiApplication::screenRemoved, this, [this] { FillPresets(); });
  // Read once and used both here and again below.
  const int preset = ReadIntSetting(ini, keys::Preset);
  SelectIndex(cmbPreset, preset);
  QStringList formatNames;
  for (const TOutputFormat& format : OutputFormats()) formatNames << format.Name;
  Fill(cmbFormat, formatNames);
  const int format = ReadIntSetting(ini, keys::Format);
  SelectIndex(cmbFormat, format);
  Fill(cmbBitRate, VideoBitRates());
  Fill(cmbQuality, QualityLevels());

  // Only with a format section are the three stored per-format indices restored. Without one, bit
  // rate and quality start at their first entries and the sample-rate list stays empty.
  FillSampleRates(CurrentFormat());
  const QString section = CurrentFormatSection();
  if (!section.isEmpty()) {
    SelectIndex(cmbSampleRate, ini.ReadInteger(section, keys::format::SampleRateIndex, 0));
    SelectIndex(cmbBitRate, ini.ReadInteger(section, keys::format::BitRateIndex, 0));
    SelectIndex(cmbQuality, ini.ReadInteger(section, keys::format::QualityIndex, 0));
  } else {
    SelectIndex(cmbBitRate, 0);
    SelectIndex(cmbQuality, 0);
  }

  Fill(cmbFrameRate, FrameRates());
  // The list shows the rate that Start records.
  SelectIndex(cmbFrameRate, RecordedFrameRateIndex(ini));

  // Taken as stored; nothing is written back at start-up.
  InsetFlag_ = ReadBoolSetting(ini, keys::FullScreen);
  ApplyControlState(rsIdle);

  // The field is disabled, so the folder changes only through Browse, whose setText stores it
  // through the textChanged handler.
  edtDir->setText(ResolveOutputFolderAtStartup(ini, *this));
  edtDir->setEnabled(false);

  // The stored preset and format are selected once more here, after the steps above have run.
  SelectIndex(cmbPreset, preset);
  SelectIndex(cmbFormat, format);

  // Each setText fires textChanged, which writes the same value back to its key.
  edtLeft->setText(ReadSetting(ini, keys::Left));
  edtTop->setText(ReadSetting(ini, keys::Top));
  edtW->setText(ReadSetting(ini, keys::Width));
  edtH->setText(ReadSetting(ini, keys::Height));

  // setChecked emits toggled, and so runs AudioClicked, only when the state changes; the Enable
  // below covers a stored value equal to the box's current state.
  chk_audio->setChecked(ReadBoolSetting(ini, keys::RecordWithAudio));
  Enable({cmbSampleRate, rdoStereo, rdoMono}, chk_audio->isChecked());

  // Exactly one button ends up checked, and its toggled handler writes both Stereo and Mono.
  if (ReadBoolSetting(ini, keys::Stereo))
    rdoStereo->setChecked(true);
  else
    rdoMono->setChecked(true);

  LoadLiveFeedbackSettings();
  ApplyFixedOuterSize();
  RegisterHotKeys();
  if (WaylandSession()) {
    // What a Wayland desktop does not allow, said once.
    QString status = Text(msg::BindHotKeyCommands);
    std::string why;
    // When no layer is offered, Offered fills why, which goes to the log. NoOverlaySaid_ then
    // keeps the outline code from repeating this on the status line.
    if (!TLayerShellRing::Offered(why)) {
      LogFmt(this, llInfo, "No overlay layer: %s", why.c_str());
      status += QLatin1Char(' ') + Text(msg::NoOverlayLayer);
      NoOverlaySaid_ = true;
    }
    SetStatusText(status);
  }
  setWindowTitle(Global_->MainCaption());
}

// The selection is kept by position. With five fixed presets and two monitors, index 6 is the
// second monitor; after one monitor is removed the list has six entries, so SelectIndex gives -1.
void TfrmMain::FillPresets() {
  const int selected = cmbPreset->currentIndex();
  // Monitors_ must stay in the order of the monitor entries, because PresetSelected finds a
  // monitor by its position after the fixed presets.
  Monitors_ = DesktopMonitors();
  QStringList entries = RegionPresets();
  for (const TMonitor& monitor : Monitors_) entries << MonitorPresetText(monitor);
  Fill(cmbPreset, entries);
  SelectIndex(cmbPreset, selected);
}

void TfrmMain::FillSampleRates(int format) {
  const QSignalBlocker block(cmbSampleRate);
  cmbSampleRate->clear();
  if (format >= 0 && format < static_cast<int>(OutputFormats().size()))
    cmbSampleRate->addItems(OutputFormats()[static_cast<size_t>(format)].SampleRates);
  // Adding entries to an empty combo box selects the first one, so the index is reset to -1;
  // callers choose the stored index themselves.
  cmbSampleRate->setCurrentIndex(-1);
}

// --- region

void TfrmMain::PresetClicked(int index) {
  // Stored as the entry's position. The full-screen preset and every monitor entry set the inset
  // flag, and every other fixed preset clears it.
  TIniFile ini = Ini();
  if (!WriteSetting(ini, keys::Preset, QString::number(index))) ReportWriteFailure(ini);
  if (index == rpFullScreen || index >= RegionPresets().size())
    SetInsetFlag();
  else
    ClearInsetFlag();
}

// Fields that a preset does not set keep their current text; the outline is then shown for
// whatever the four fields hold.
void TfrmMain::PresetSelected(int index) {
  Enable({edtLeft, edtTop, edtW, edtH}, true);
  // Monitor entries follow the fixed presets. With four fixed presets, index 5 gives monitor 1,
  // the second; indices below 4 give a negative number and fall through.
  const qsizetype monitor = index - RegionPresets().size();
  if (monitor >= 0 && monitor < static_cast<qsizetype>(Monitors_.size())) {
    const TRegion& g = Monitors_[static_cast<size_t>(monitor)].Geometry;
    SetRegionFields(g.Left, g.Top, g.Width, g.Height);
  } else if (index == rpFullScreen || index == rpCenter) {
    const QSize screen = PrimaryScreenSize();
    TPresetRegion current;
    // Center keeps the typed size and only computes the position, so an invalid width or height
    // warns and returns before the outline and focus change.
    if (index == rpCenter) {
      const std::pair<QLineEdit*, TRegionField> sizes[] = {{edtW, rfWidth}, {edtH, rfHeight}};
      for (const auto& [field, which] : sizes) {
        int& value = which == rfWidth ? current.Width : current.Height;
        if (!RegionFieldValue(field->text(), which, value)) {
          const TFieldRange range = RegionFieldRange(which);
          ShowWarning(Text(msg::FieldRange).arg(RegionFieldCaption(which)).arg(range.Min).arg(range.Max));
          return;
        }
      }
    }
    const TPresetRegion region = ApplyRegionPreset(index, current, screen.width(), screen.height());
    // Full screen sets all four fields; Center changes only Left and Top.
    if (index == rpFullScreen) {
      edtTop->setText(QString::number(region.Top));
      edtLeft->setText(QString::number(region.Left));
      edtW->setText(QString::number(region.Width));
      edtH->setText(QString::number(region.Height));
    } else {
      edtLeft->setText(QString::number(region.Left));
      edtTop->setText(QString::number(region.Top));
    }
  }
  // Border 1 here, while the Show button asks for 2; the border also decides whether a missing
  // overlay is said again.
  ShowOutlineAtFields(1);
  btnStart->setFocus(Qt::OtherFocusReason);
}

bool TfrmMain::ShowOutlineAtFields(int border, bool warn) {
  TRecordControls fields;
  fields.Left = edtLeft->text();
  fields.Top = edtTop->text();
  fields.Width = edtW->text();
  fields.Height = edtH->text();
  TRegion region;
  // Only read after a failure, when it names the field that ParseRegion reports in the warning.
  TRegionField bad = rfLeft;
  if (!ParseRegion(fields, region, bad)) {
    if (warn) {
      const TFieldRange range = RegionFieldRange(bad);
      ShowWarning(Text(msg::FieldRange).arg(RegionFieldCaption(bad)).arg(range.Min).arg(range.Max));
    }
    return false;
  }
  QString why;
  if (!ShowRegionOutline(region.Left, region.Top, region.Width, region.Height, border, &why)) {
    // A Wayland desktop without an overlay layer: said once, and again
    // whenever Show Region asks for the outline itself.
    LogFmt(this, llInfo, "No outline: %s", why.toUtf8().constData());
    // A preset's first failure sets the status and later ones stay silent, while each Show press
    // (border 2) sets it again.
    if (border == 2 || !NoOverlaySaid_) SetStatusText(Text(msg::NoOverlayLayer));
    NoOverlaySaid_ = true;
    return false;
  }
  return true;
}

// Connected to textEdited only, so values set by presets or the selection window keep the flag.
void TfrmMain::RegionTyped() {
  // A region typed in is recorded as it stands.
  if (InsetFlag_) ClearInsetFlag();
}

// Each setText fires textChanged, so all four keys are written; the inset flag is left as it is.
void TfrmMain::SetRegionFields(int left, int top, int width, int height) {
  edtLeft->setText(QString::number(left));
  edtTop->setText(QString::number(top));
  edtW->setText(QString::number(width));
  edtH->setText(QString::number(height));
}

// The key is written on every call, even when the flag already had this value.
void TfrmMain::SetInsetFlag() {
  InsetFlag_ = true;
  WriteFlag(keys::FullScreen, true);
}

void TfrmMain::ClearInsetFlag() {
  InsetFlag_ = false;
  WriteFlag(keys::FullScreen, false);
}

// RegionWindow_ is a QPointer, so it is null once a previous window has closed itself, and the
// delete then does nothing.
void TfrmMain::SelectRegionClicked() {
  // A new selection window each time: it takes a fresh picture of the
  // desktop, on the monitor under the pointer.
  delete RegionWindow_.data();
  TfrmScreenShots* window = nullptr;
  if (WaylandSession()) {
    // No program reads a Wayland screen: the picture is one frame of the
    // monitor the screen-cast portal shares, under the recordings' permission.
    TIniFile ini = Ini();
    TScreenSnapshot snapshot;
    std::string error;
    // The stored restore token, trimmed, is handed over, and the wait for the portal is limited to
    // three minutes; the error text goes into the warning.
    if (!TakeScreenCastSnapshot(ReadSetting(ini, keys::ScreenCastToken).trimmed().toStdString(),
                                std::chrono::minutes(3), snapshot, error)) {
      ShowWarning(Text(msg::WaylandNoScreenPicture).arg(QString::fromStdString(error)));
      return;
    }
    // A returned token replaces the stored one; an empty one leaves the stored token in place.
    if (!snapshot.RestoreToken.empty() &&
        !WriteSetting(ini, keys::ScreenCastToken, QString::fromStdString(snapshot.RestoreToken)))
      ReportWriteFailure(ini);
    // The picture's monitor is matched by its top-left corner; when no screen matches, the primary
    // screen is used.
    QScreen* screen = QGuiApplication::primaryScreen();
    for (QScreen* candidate : QGuiApplication::screens())
      if (candidate->geometry().topLeft() == QPoint(snapshot.MonitorX, snapshot.MonitorY)) screen = candidate;
    window = new TfrmScreenShots(SnapshotImage(snapshot), screen, QPoint(snapshot.MonitorX, snapshot.MonitorY));
  } else {
    // The screen under the pointer, or an empty rectangle when the pointer is over no screen.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    window = new TfrmScreenShots(nullptr, screen ? screen->geometry() : QRect());
  }
  // Closing the window deletes it, which also clears RegionWindow_.
  window->setAttribute(Qt::WA_DeleteOnClose);
  RegionWindow_ = window;
  // An accepted region fills the fields (storing them), shows its size on the status line and sets
  // the inset flag.
  connect(window, &TfrmScreenShots::regionAccepted, this, [this](int left, int top, int width, int height) {
    SetRegionFields(left, top, width, height);
    SetStatusText(Text(msg::SelectedRegionStatus).arg(width).arg(height));
    SetInsetFlag();
  });
}

void TfrmMain::BuildLanguageMenu() {
  const QString folder = LanguageFolder();
  // Each choice is applied to the main window and to whichever option dialogs have already been
  // set; null ones are skipped.
  FillLanguageMenu(LanguageMenu_, ListLanguageFiles(folder), [this, folder](const QString& name) {
    CurrentLanguage_ = name;  // the recorder's messages follow the choice
    for (QWidget* window : std::initializer_list<QWidget*>{this, TextOptions_, TimestampOptions_, ImageOptions_})
      if (window) ApplyLanguage(window, folder, name);
    UseToolkitLanguage(name);
    UpdateLiveFeedback();  // the tray's tip and menu
    ApplyFixedOuterSize();
  });
}

// --- video and audio lists

void TfrmMain::FormatChanged(int index) {
  // The format is stored first, then the sample-rate list is rebuilt for it and the format's
  // stored selections are restored. Without a section the sample list stays empty and the other
  // lists keep their entries.
  TIniFile ini = Ini();
  if (!WriteSetting(ini, keys::Format, QString::number(index))) ReportWriteFailure(ini);
  FillSampleRates(index);
  const QString section = CurrentFormatSection();
  if (section.isEmpty()) return;
  SelectIndex(cmbSampleRate, ini.ReadInteger(section, keys::format::SampleRateIndex, 0));
  SelectIndex(cmbQuality, ini.ReadInteger(section, keys::format::QualityIndex, 0));
  SelectIndex(cmbBitRate, ini.ReadInteger(section, keys::format::BitRateIndex, 0));
  // The format's own frame rate, or the one recorded so far when the format
  // has none; what the list shows is what Start records.
  SelectIndex(cmbFrameRate, ini.ReadInteger(section, keys::format::FrameRateIndex, RecordedFrameRateIndex(ini)));
  // When the restored rate differs from the rate Start records, both the text and the index keys
  // are rewritten, so the list and the recording agree.
  if (cmbFrameRate->currentIndex() >= 0 && cmbFrameRate->currentText() != ReadSetting(ini, keys::FrameRate)) {
    WriteText(keys::FrameRate, cmbFrameRate->currentText());
    WriteText(keys::FrameRateIndex, QString::number(cmbFrameRate->currentIndex()));
  }
}

// Writes the per-format index and text (skipped when no format is selected) and the general text
// and index. With no selection it writes "-1" and an empty text.
void TfrmMain::StoreListChoice(const QComboBox* list, const char* formatIndexKey, const char* formatTextKey,
                               const TSettingKey& textKey, const TSettingKey& indexKey) {
  const QString index = QString::number(list->currentIndex());
  const QString text = list->currentText();
  WriteInFormatSection(formatIndexKey, index);
  WriteInFormatSection(formatTextKey, text);
  WriteText(textKey, text);
  WriteText(indexKey, index);
}

void TfrmMain::FrameRateChanged() {
  StoreListChoice(cmbFrameRate, keys::format::FrameRateIndex, keys::format::FrameRate, keys::FrameRate,
                  keys::FrameRateIndex);
}

void TfrmMain::QualityChanged() {
  StoreListChoice(cmbQuality, keys::format::QualityIndex, keys::format::Quality, keys::Quality, keys::QualityIndex);
}

// The general settings get only the rate text; the index is kept per format.
void TfrmMain::SampleRateChanged() {
  WriteInFormatSection(keys::format::SampleRateIndex, QString::number(cmbSampleRate->currentIndex()));
  WriteInFormatSection(keys::format::SampleRate, cmbSampleRate->currentText());
  WriteText(keys::SampleRate, cmbSampleRate->currentText());
}

void TfrmMain::AudioClicked(bool on) {
  WriteFlag(keys::RecordWithAudio, on);
  Enable({cmbSampleRate, rdoStereo, rdoMono}, on);
}

// Both keys are written, always opposite to each other.
void TfrmMain::StereoOrMonoClicked(bool stereo) {
  WriteFlag(keys::Stereo, stereo);
  WriteFlag(keys::Mono, !stereo);
}

// --- numeric fields

bool TfrmMain::IsNumericField(QObject* object) const {
  return object == edtLeft || object == edtTop || object == edtW || object == edtH || object == edtLength ||
         object == edtDelay;
}

// Returning true consumes the key. Typing "a" beeps and is refused. Backspace passes because its
// text is not printable, and Ctrl+V passes because of its modifier.
bool TfrmMain::FilterNumericKey(QKeyEvent* event) {
  // Only a character that would make the field hold more than digits is
  // refused. Editing and focus keys, and shortcuts (select all, cut, copy,
  // paste, undo) pass; pasted text is kept to digits by the validator.
  if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  for (const QChar c : event->text())
    if (c.isPrint() && (c < '0' || c > '9')) {
      Beep();
      return true;
    }
  return false;
}

// Only a positive whole number is stored. "15" stores 15, while an empty, non-numeric or negative
// text stores nothing, so the key keeps its last positive value.
void TfrmMain::LengthOrDelayChanged(QLineEdit* field, const TSettingKey& key) {
  if (field->text() == "0") {
    field->clear();  // runs this handler again with the empty text
    return;
  }
  bool ok = false;
  const int value = field->text().toInt(&ok);
  if (ok && value > 0) {
    TIniFile ini = Ini();
    if (!WriteIntSetting(ini, key, value)) ReportWriteFailure(ini);
  }
}

// --- tab loads

void TfrmMain::LoadCaptureTab() {
  TIniFile ini = Ini();
  // setChecked emits toggled only on a change, which then writes the same value back and sets the
  // field's enabled state.
  chkMouse->setChecked(ReadBoolSetting(ini, keys::NoMouse));
  chkHide->setChecked(ReadBoolSetting(ini, keys::Hide));
  chkDelay->setChecked(ReadBoolSetting(ini, keys::DelayOn));
  chkLength->setChecked(ReadBoolSetting(ini, keys::LengthOn));
  edtLength->setEnabled(chkLength->isChecked());
  edtDelay->setEnabled(chkDelay->isChecked());
  // A missing key gives "0", which the textChanged handler clears to an empty field without
  // storing anything.
  edtLength->setText(ini.ReadString(keys::RecLength.Section, keys::RecLength.Name, "0"));
  edtDelay->setText(ini.ReadString(keys::Delay.Section, keys::Delay.Name, "0"));
  // The live feedback boxes live on this tab and are re-read with it.
  LoadLiveFeedbackSettings();
}

void TfrmMain::LoadWatermarkTab() {
  TIniFile ini = Ini();
  chkAddText->setChecked(ReadBoolSetting(ini, keys::AddTextOn));
  edtAddText->setText(ReadSetting(ini, keys::AddText));
  edtTimestamp->setText(ReadSetting(ini, keys::AddTimestamp));
  chkAddTimestamp->setChecked(ReadBoolSetting(ini, keys::AddTimestampOn));
  chkAddWatermark->setChecked(ReadBoolSetting(ini, keys::AddWatermarkOn));
  edtIamgepath->setText(ReadSetting(ini, keys::ImagePath));
  // Needed for boxes whose state did not change, since no toggled signal then sets their
  // dependants.
  Enable({edtAddText, btnAddTextOptions}, chkAddText->isChecked());
  Enable({edtTimestamp, btnAddTimeStamp}, chkAddTimestamp->isChecked());
  Enable({btnImagePath, btnAddWatermarkOptions}, chkAddWatermark->isChecked());
}

// --- Default

void TfrmMain::DefaultClicked() {
  // Index 5 with four or more hardware threads, otherwise 3; none of these SelectIndex calls
  // stores anything.
  SelectIndex(cmbFrameRate, QThread::idealThreadCount() >= 4 ? 5 : 3);
  SelectIndex(cmbBitRate, 0);
  // Runs AudioClicked, storing the flag and enabling the audio controls, only when the box was
  // off.
  chk_audio->setChecked(true);
  // The third rate, or the last of a format that offers fewer: every list
  // keeps a selection the format can record.
  const int sampleRate = std::min(2, cmbSampleRate->count() - 1);
  SelectIndex(cmbSampleRate, sampleRate);
  rdoStereo->setChecked(true);
  SelectIndex(cmbQuality, 6);
  SelectIndex(cmbSampleRate, sampleRate);
  // SelectIndex runs no handler, so frame rate, quality and sample rate are stored explicitly
  // here.
  FrameRateChanged();
  QualityChanged();
  SampleRateChanged();
  // Only boxes that were ticked emit toggled and store false; the rest already hold false.
  for (QCheckBox* box : {chkMouse, chkHide, chkDelay, chkLength, chkAddText, chkAddTimestamp, chkAddWatermark})
    box->setChecked(false);
}

// --- output folder

void TfrmMain::BrowseClicked() {
  // Runs the chooser modally. An empty or unchanged choice stores nothing; otherwise the key is
  // written, and setText writes it again through textChanged.
  Directory_->exec();
  const QString chosen = Directory_->ChosenFolder();
  if (chosen.isEmpty() || chosen == edtDir->text()) return;
  WriteText(keys::OutPutDir, chosen);
  edtDir->setText(chosen);
}

void TfrmMain::OpenClicked() {
  TIniFile ini = Ini();
  const QString folder = OutputFolderForOpen(ini, *this);
  // Opens only when a folder was resolved and the field holds more than two characters.
  if (!folder.isEmpty() && edtDir->text().size() > 2) OpenFolder(folder);
}

// --- watermark picture and option dialogs

void TfrmMain::ImagePathClicked() {
  // Starts in the current picture's folder and accepts one existing PNG file, using Qt's own
  // dialog.
  QFileDialog dialog(this, "Open", QFileInfo(edtIamgepath->text()).absolutePath(),
                     "All (*.png);;Portable Network Graphics (*.png)");
  dialog.setObjectName("OpenPictureDialog");
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setSizeGripEnabled(true);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  // setText fires textChanged, which stores the path under ImagePath.
  edtIamgepath->setText(dialog.selectedFiles().constFirst());
}

void TfrmMain::ShowOptionDialog(QDialog* dialog) {
  // A button whose dialog was never set does nothing.
  if (dialog) dialog->exec();
}

void TfrmMain::SetOptionDialogs(QDialog* text, QDialog* timestamp, QDialog* image) {
  const std::pair<QDialog**, QDialog*> replacements[] = {
      {&TextOptions_, text}, {&TimestampOptions_, timestamp}, {&ImageOptions_, image}};
  for (const auto& [current, replacement] : replacements) {
    // A null argument or the dialog already held leaves its slot alone, so the held dialog is
    // never deleted while still in use.
    if (!replacement || replacement == *current) continue;
    delete *current;
    // The window takes over the new dialog; the Dialog flag keeps it a separate window instead of
    // a child widget.
    replacement->setParent(this, replacement->windowFlags() | Qt::Dialog);
    *current = replacement;
  }
}

}  // namespace vexa::app
