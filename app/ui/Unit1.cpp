// TfrmMain: construction and layout of the window.
#include "ui/Unit1.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "FFEncode/FFEncode.h"
#include "FFLog/FFLog.h"
#include "core/FileNameText.h"
#include "core/GlobalUnit.h"
#include "core/RecordingController.h"
#include "ui/AddImageOptions.h"
#include "ui/AddTextOptions.h"
#include "ui/AddTimestampOptions.h"
#include "ui/AppIcon.h"
#include "ui/DocumentViewer.h"
#include "ui/FolderOpener.h"
#include "ui/GlobalHotKeys.h"
#include "ui/PortalShortcuts.h"
#include "ui/PathField.h"
#include "ui/RegionOutline.h"
#include "ui/WindowLoss.h"
#include "ui/directory.h"

namespace vexa::app {

namespace {

// The designed outer size of the window, frame included, and the height of the banner across its
// top.
constexpr int kOuterWidth = 433;
constexpr int kOuterHeight = 423;
constexpr int kBannerHeight = 36;

// Forwards the constructor arguments and sets the object name; eventFilter recognises the banner
// by its name "imgBanner".
template <typename T, typename... Args>
T* Named(const char* name, Args&&... args) {
  T* widget = new T(std::forward<Args>(args)...);
  widget->setObjectName(name);
  return widget;
}

QLabel* Label(const char* name, const QString& caption, QWidget* parent) {
  return Named<QLabel>(name, caption, parent);
}

QComboBox* DropDownList(const char* name, QWidget* parent) {
  auto* list = Named<QComboBox>(name, parent);
  list->setEditable(false);
  // The list is as wide as its longest entry, and never narrower than four characters.
  list->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  list->setMinimumContentsLength(4);
  return list;
}

QLineEdit* NumberField(const char* name, QWidget* parent) {
  auto* field = Named<QLineEdit>(name, parent);
  // Keys are filtered by the window; the validator also keeps pasted text
  // (context menu, middle click) to digits.
  field->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), field));
  return field;
}

QGroupBox* Group(const char* name, const QString& caption, QWidget* parent) {
  return Named<QGroupBox>(name, caption, parent);
}

// The narrowest width that shows the button's whole caption in its style,
// with a little air on either side.
int CaptionWidth(const QPushButton* button) {
  constexpr int kAir = 8;
  QStyleOptionButton option;
  option.initFrom(button);
  option.text = button->text();
  // The rect is wide enough for any caption; its height is kept at least 1 so the style gets a
  // non-empty rect before the first layout.
  option.rect = QRect(0, 0, 1000, std::max(button->height(), 1));
  const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
  // The difference between the option's rect and the contents rect is the style's own padding.
  const int padding = option.rect.width() - contents.width();
  // TextShowMnemonic makes the '&' count for nothing. For example, a 40 px caption plus 12 px of
  // padding plus 8 gives 60.
  return button->fontMetrics().size(Qt::TextShowMnemonic, button->text()).width() + padding + kAir;
}

void Compact(QLayout* layout, int spacing = 4) {
  // Margins are 6 px at the sides and 2 px at the top and bottom.
  layout->setContentsMargins(6, 2, 6, 2);
  layout->setSpacing(spacing);
}

}  // namespace

TfrmMain::TfrmMain(QWidget* parent) : QMainWindow(parent) {
  setObjectName("frmMain");
  // The window has a minimize button but no maximize button; its size is fixed later by
  // ApplyFixedOuterSize.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setWindowIcon(RecorderIcon());
  // The folder opener calls back into NoFolderProgram when it cannot open a folder.
  FolderOpener_ = new TFolderOpener([this](const QString& folder) { NoFolderProgram(folder); }, this);
  // This sets the opener that OpenUrl uses, before any menu entry or the banner can call it.
  UseSystemOpener();

  CreateSettingsObjects();
  BuildMenu();
  auto* central = Named<QWidget>("pnlMain", this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(4, 2, 4, 2);
  layout->setSpacing(2);
  layout->addWidget(BuildBanner());
  PageControl_ = Named<QTabWidget>("PageControl1", central);
  // Every tab's caption in full: the window widens rather than scroll or elide them.
  PageControl_->setUsesScrollButtons(false);
  PageControl_->setElideMode(Qt::ElideNone);
  // The four tabs are built first and then added in this order, which sets their indices.
  TabSheet1_ = BuildSettingsTab();
  TabSheet2_ = BuildCaptureTab();
  TabSheet3_ = BuildWatermarkTab();
  TabAbout_ = BuildAboutTab();
  PageControl_->addTab(TabSheet1_, "Settings");
  PageControl_->addTab(TabSheet2_, "Capture Settings");
  PageControl_->addTab(TabSheet3_, "Watermark");
  PageControl_->addTab(TabAbout_, "About");
  layout->addWidget(PageControl_, 1);
  layout->addWidget(BuildButtons());
  lblRecorderStatus = Label("lblRecorderStatus", "Recorder Status:", central);
  // Two lines: the progress line of a long recording is longer than the
  // window is wide, in every language.
  lblRecorderStatus->setWordWrap(true);
  lblRecorderStatus->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // A fixed height of two lines keeps the window from changing size when the status text wraps or
  // shrinks.
  lblRecorderStatus->setFixedHeight(2 * lblRecorderStatus->fontMetrics().lineSpacing());
  layout->addWidget(lblRecorderStatus);
  CreateLiveFeedback(central);
  setCentralWidget(central);

  Directory_ = std::make_unique<TfmDirectory>(this);
  // The overlay option dialogs live as long as the window; they read the
  // settings file the window names at the time.
  const auto settingsFile = [this] { return IniFileName(); };
  TextOptions_ = new TfrmAddTextOptions(settingsFile, this);
  TimestampOptions_ = new TfrmAddTimestampOptions(settingsFile, this);
  ImageOptions_ = new TfrmAddImageOptions(settingsFile, this);
  // Hotkey presses are passed to HotKeyPressed with their id.
  HotKeys_ = std::make_unique<TGlobalHotKeys>([this](int id) { HotKeyPressed(id); });
  StopTimer_ = new QTimer(this);
  StopTimer_->setObjectName("StopTimer");
  // The 5 ms timer is started only as the last step of the constructor, after all the connect
  // calls.
  StopTimer_->setInterval(5);

  ConnectHandlers();
  ConnectController();
  ConnectLiveFeedback();
  // This runs after every widget exists, because it measures all buttons and layouts of the
  // window.
  ApplyFixedOuterSize();
  // First placed in the centre of the desktop.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect desktop = screen->availableGeometry();
    // The window is centred using the designed size, since the real frame is not known before it
    // is shown.
    move(desktop.center() - QPoint(kOuterWidth / 2, kOuterHeight / 2));
  }
  StopTimer_->start();
}

TfrmMain::~TfrmMain() {
  // The timer is stopped before recording is shut down, so no tick runs during shutdown.
  StopTimer_->stop();
  ShutDownRecording();
  CloseRegionOutline();
}

void TfrmMain::BuildMenu() {
  QMenuBar* bar = menuBar();
  bar->setObjectName("MainMenu1");
  LanguageMenu_ = bar->addMenu("Language");
  LanguageMenu_->setObjectName("Language");
  LanguageMenu_->menuAction()->setObjectName("mnuLanguage");
  QAction* help = bar->addAction(" Help ");
  help->setObjectName("Help");
  connect(help, &QAction::triggered, this, [this] { ShowManual(); });
  HomePage_ = bar->addAction("HomePage");
  HomePage_->setObjectName("HomePage");
  // Hidden at first; its handler does nothing while ProductPageUrl() is empty.
  HomePage_->setVisible(false);
  connect(HomePage_, &QAction::triggered, this, [this] {
    if (!ProductPageUrl().isEmpty()) OpenUrl(QUrl(ProductPageUrl()));
  });
}

QWidget* TfrmMain::BuildBanner() {
  auto* banner = Named<QLabel>("imgBanner");
  banner->setFixedHeight(kBannerHeight);
  // As wide as the window, which may be wider than designed; drawn anew on resize.
  banner->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  // The first picture is 8 px narrower than the window: the central layout's 4 px left and right
  // margins.
  banner->setPixmap(RecorderBanner(kOuterWidth - 8, kBannerHeight));
  // The hand cursor appears only when there is a page to open; eventFilter handles the click.
  if (!ProductPageUrl().isEmpty()) banner->setCursor(Qt::PointingHandCursor);
  // The window watches the banner so eventFilter sees its resizes and clicks.
  banner->installEventFilter(this);
  return banner;
}

QWidget* TfrmMain::BuildSettingsTab() {
  auto* tab = Named<QWidget>("TabSheet1");
  auto* layout = new QVBoxLayout(tab);
  Compact(layout, 2);

  QGroupBox* region = Group("grpScreenRegion", "Screen Region", tab);
  auto* regionLayout = new QGridLayout(region);
  Compact(regionLayout, 3);
  auto* presetRow = new QHBoxLayout;
  presetRow->setSpacing(4);
  presetRow->addWidget(Label("lblPreset", "Preset:", region));
  cmbPreset = DropDownList("cmbPreset", region);
  presetRow->addWidget(cmbPreset);
  presetRow->addStretch(1);
  // The preset row spans the eight columns that the four label and field pairs use in row 1.
  regionLayout->addLayout(presetRow, 0, 0, 1, 8);
  auto* regionButtons = new QHBoxLayout;
  regionButtons->setSpacing(4);
  btnSelect = Named<QPushButton>("btnSelect", "Select Region", region);
  btnShow = Named<QPushButton>("btnShow", "Show Region", region);
  btnClose = Named<QPushButton>("btnClose", "Close Region", region);
  for (QPushButton* button : {btnSelect, btnShow, btnClose}) regionButtons->addWidget(button);
  // The region buttons go in row 2, below the fields.
  regionLayout->addLayout(regionButtons, 2, 0, 1, 8);
  edtLeft = NumberField("edtLeft", region);
  edtTop = NumberField("edtTop", region);
  edtW = NumberField("edtW", region);
  edtH = NumberField("edtH", region);
  // The default region is at 10,10 and 320 × 240.
  edtLeft->setText("10");
  edtTop->setText("10");
  edtW->setText("320");
  edtH->setText("240");
  const std::pair<const char*, const char*> labels[] = {
      {"lblLeft", "Left:"}, {"lblTop", "Top:"}, {"lblWidth", "Width:"}, {"lblHeight", "Height:"}};
  QLineEdit* fields[] = {edtLeft, edtTop, edtW, edtH};
  // Pointers to the members let the loop store each label it creates in lblLeft_, lblTop_,
  // lblWidth_ and lblHeight_.
  QLabel** fieldLabels[] = {&lblLeft_, &lblTop_, &lblWidth_, &lblHeight_};
  for (int i = 0; i < 4; ++i) {
    *fieldLabels[i] = Label(labels[i].first, labels[i].second, region);
    // Pair i takes columns 2i and 2i+1: Left uses 0/1, Top 2/3, Width 4/5 and Height 6/7.
    regionLayout->addWidget(*fieldLabels[i], 1, 2 * i);
    regionLayout->addWidget(fields[i], 1, 2 * i + 1);
  }
  layout->addWidget(region);

  QGroupBox* video = Group("grpVideoOption", "Video Option", tab);
  auto* videoLayout = new QGridLayout(video);
  Compact(videoLayout, 3);
  cmbFormat = DropDownList("cmbFormat", video);
  cmbFrameRate = DropDownList("cmbFrameRate", video);
  cmbQuality = DropDownList("cmbQuality", video);
  cmbBitRate = DropDownList("cmbBitRate", video);
  videoLayout->addWidget(Label("lblFormat", "Output format:", video), 0, 0);
  videoLayout->addWidget(cmbFormat, 0, 1);
  videoLayout->addWidget(Label("lblFrameRate", "FrameRate(FPS):", video), 0, 2);
  videoLayout->addWidget(cmbFrameRate, 0, 3);
  videoLayout->addWidget(Label("lblQuality", "Quality:", video), 1, 0);
  videoLayout->addWidget(cmbQuality, 1, 1, 1, 2);
  QLabel* bitRateLabel = Label("lblBitRate", "Video BitRate(kbps):", video);
  videoLayout->addWidget(bitRateLabel, 1, 2);
  videoLayout->addWidget(cmbBitRate, 1, 3);
  // The bit rate label and list are placed in the grid but start hidden.
  bitRateLabel->hide();
  cmbBitRate->hide();
  // The empty column 4 takes the spare width, so the controls stay to the left.
  videoLayout->setColumnStretch(4, 1);
  layout->addWidget(video);

  QGroupBox* audio = Group("grpAudioOption", "Audio Option", tab);
  auto* audioLayout = new QGridLayout(audio);
  Compact(audioLayout, 3);
  chk_audio = Named<QCheckBox>("chk_audio", "Record with audio", audio);
  cmbSampleRate = DropDownList("cmbSampleRate", audio);
  rdoStereo = Named<QRadioButton>("rdoStereo", "Stereo", audio);
  rdoMono = Named<QRadioButton>("rdoMono", "Mono", audio);
  audioLayout->addWidget(chk_audio, 0, 0, 1, 2);
  audioLayout->addWidget(Label("lblSampleRate", "Sample Rate(Hz):", audio), 0, 2);
  audioLayout->addWidget(cmbSampleRate, 0, 3);
  audioLayout->addWidget(Label("lblChannel", "Channel:", audio), 1, 0);
  audioLayout->addWidget(rdoStereo, 1, 1);
  audioLayout->addWidget(rdoMono, 1, 2);
  // The spare width again goes to the empty column 4.
  audioLayout->setColumnStretch(4, 1);
  layout->addWidget(audio);

  auto* dirRow = new QHBoxLayout;
  dirRow->setSpacing(4);
  dirRow->addWidget(Label("lblOutputDirectory", "Output Directory:", tab));
  edtDir = Named<TPathField>("edtDir", tab);
  // The output folder field starts disabled.
  edtDir->setEnabled(false);
  dirRow->addWidget(edtDir, 1);
  btnBrowse = Named<QPushButton>("btnBrowse", "Browse", tab);
  btnOpen = Named<QPushButton>("btnOpen", "Open", tab);
  dirRow->addWidget(btnBrowse);
  dirRow->addWidget(btnOpen);
  layout->addLayout(dirRow);
  layout->addStretch(1);
  return tab;
}

QWidget* TfrmMain::BuildCaptureTab() {
  auto* tab = Named<QWidget>("TabSheet2");
  auto* layout = new QGridLayout(tab);
  layout->setContentsMargins(12, 10, 12, 10);
  layout->setVerticalSpacing(8);
  chkMouse = Named<QCheckBox>("chkMouse", "Doesn't capture the mouse.", tab);
  layout->addWidget(chkMouse, 0, 0, 1, 3);
  chkLength = Named<QCheckBox>("chkLength", "Record length", tab);
  edtLength = NumberField("edtLength", tab);
  edtLength->setMaximumWidth(80);
  layout->addWidget(chkLength, 1, 0);
  layout->addWidget(edtLength, 1, 1);
  layout->addWidget(Label("lblLengthSeconds", "Seconds", tab), 1, 2);
  chkHide = Named<QCheckBox>("chkHide", "Start recording,hide this window.", tab);
  layout->addWidget(chkHide, 2, 0, 1, 3);
  chkDelay = Named<QCheckBox>("chkDelay", "Click Start, delay seconds to start recording.", tab);
  edtDelay = NumberField("edtDelay", tab);
  edtDelay->setMaximumWidth(80);
  QLabel* delaySeconds = Label("lblDelaySeconds", "Seconds", tab);
  layout->addWidget(chkDelay, 3, 0);
  layout->addWidget(edtDelay, 3, 1);
  layout->addWidget(delaySeconds, 3, 2);
  // Hidden options: they still act through their settings keys.
  for (QWidget* hidden : std::initializer_list<QWidget*>{chkHide, chkDelay, edtDelay, delaySeconds}) hidden->hide();
  // The live feedback group spans four columns in row 4; the stretch on row 5 keeps the rows above
  // at the top.
  layout->addWidget(BuildLiveFeedbackGroup(tab), 4, 0, 1, 4);
  layout->setColumnStretch(3, 1);
  layout->setRowStretch(5, 1);
  return tab;
}

QWidget* TfrmMain::BuildWatermarkTab() {
  auto* tab = Named<QWidget>("TabSheet3");
  auto* layout = new QVBoxLayout(tab);
  Compact(layout, 3);

  // A check box, a text field and its Options button in one row.
  const auto overlayGroup = [&](const char* groupName, const QString& caption, QCheckBox*& check,
                                const char* checkName, QLineEdit*& field, const char* fieldName,
                                QPushButton*& options, const char* optionsName) {
    QGroupBox* group = Group(groupName, caption, tab);
    auto* row = new QHBoxLayout(group);
    Compact(row);
    check = Named<QCheckBox>(checkName, caption, group);
    field = Named<QLineEdit>(fieldName, group);
    options = Named<QPushButton>(optionsName, "Options", group);
    row->addWidget(check);
    row->addWidget(field, 1);
    row->addWidget(options);
    layout->addWidget(group);
  };
  overlayGroup("grpAddText", "Add Text", chkAddText, "chkAddText", edtAddText, "edtAddText", btnAddTextOptions,
               "btnAddTextOptions");
  overlayGroup("grpAddTimestamp", "Add Timestamp", chkAddTimestamp, "chkAddTimestamp", edtTimestamp, "edtTimestamp",
               btnAddTimeStamp, "btnAddTimeStamp");
  // The timestamp text starts with this prefix.
  edtTimestamp->setText("Recording ");

  QGroupBox* image = Group("grpAddImageWatermark", "Add Image Watermark", tab);
  auto* imageLayout = new QGridLayout(image);
  Compact(imageLayout);
  chkAddWatermark = Named<QCheckBox>("chkAddWatermark", "Add Image Watermark", image);
  edtIamgepath = Named<QLineEdit>("edtIamgepath", image);
  // The path field can be neither typed in nor focused by the user.
  edtIamgepath->setReadOnly(true);
  edtIamgepath->setEnabled(false);
  btnImagePath = Named<QPushButton>("btnImagePath", "Browse", image);
  btnAddWatermarkOptions = Named<QPushButton>("btnAddWatermarkOptions", "Options", image);
  imageLayout->addWidget(chkAddWatermark, 0, 0, 1, 3);
  imageLayout->addWidget(Label("lblImagePath", "Image Path", image), 1, 0);
  imageLayout->addWidget(edtIamgepath, 1, 1);
  imageLayout->addWidget(btnImagePath, 1, 2);
  imageLayout->addWidget(btnAddWatermarkOptions, 1, 3);
  imageLayout->setColumnStretch(1, 1);
  layout->addWidget(image);
  layout->addStretch(1);
  return tab;
}

QWidget* TfrmMain::BuildAboutTab() {
  auto* tab = Named<QWidget>("TabSheet4");
  auto* layout = new QGridLayout(tab);
  layout->setContentsMargins(12, 10, 12, 10);
  layout->setVerticalSpacing(6);
  auto* icon = Named<QLabel>("imgIcon", tab);
  icon->setPixmap(RecorderIconPixmap(64));
  // The icon spans rows 0 to 2, beside the name, version and licence.
  layout->addWidget(icon, 0, 0, 3, 1, Qt::AlignTop);
  auto* name = Label("lblProductName", "Vexa Screen Recorder Free Version", tab);
  QFont bold = name->font();
  bold.setBold(true);
  // The product name is drawn bold, at 1.3 times the font's point size.
  bold.setPointSizeF(bold.pointSizeF() * 1.3);
  name->setFont(bold);
  name->setWordWrap(true);  // a long name in another language takes a second line
  layout->addWidget(name, 0, 1, 1, 2);
  layout->addWidget(Label("lblVersion", "Version:", tab), 1, 1);
  layout->addWidget(Label("lblVersionNumber", ProgramVersion(), tab), 1, 2);
  layout->addWidget(Label("lblLicence", "Licence:", tab), 2, 1, Qt::AlignTop);
  auto* licence = Label("lblLicenceName",
                        "GNU General Public License, version 3 or (at your option) any later version", tab);
  licence->setWordWrap(true);
  // The tooltip shows LicenceName.
  licence->setToolTip(LicenceName);
  layout->addWidget(licence, 2, 2);

  auto* buttons = new QHBoxLayout;
  auto* manual = Named<QPushButton>("btnManual", "Manual", tab);
  connect(manual, &QPushButton::clicked, this, [this] { ShowManual(); });
  buttons->addWidget(manual);
  // Only a licence text that is on this machine is offered.
  auto* licenceText = Named<QPushButton>("btnLicenceText", "Licence text", tab);
  licenceText->setVisible(!LicenceFile().isEmpty());
  connect(licenceText, &QPushButton::clicked, this, [this] { ShowDocument(LicenceFile(), Text(msg::LicenceTitle)); });
  buttons->addWidget(licenceText);
  buttons->addStretch(1);
  layout->addLayout(buttons, 3, 1, 1, 2);
  layout->setColumnStretch(2, 1);
  layout->setRowStretch(4, 1);
  return tab;
}

QWidget* TfrmMain::BuildButtons() {
  auto* row = Named<QWidget>("pnlButtons");
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  // Each caption's '&' marks its Alt key, as its tooltip says; Stop uses 't' because Start already
  // has 's'.
  btnStart = Named<QPushButton>("btnStart", "&Start", row);
  btnStart->setToolTip("Hotkey:press key Alt+s.Hold down the key 'Alt' and press 'S' .");
  btnPause = Named<QPushButton>("btnPause", "&Pause", row);
  btnPause->setToolTip("Hotkey:press key Alt+p.Hold down the key 'Alt' and press 'P' .");
  btnResume = Named<QPushButton>("btnResume", "&Resume", row);
  btnResume->setToolTip("Hotkey:press key Alt+r.Hold down the key 'Alt' and press 'R' .");
  btnStop = Named<QPushButton>("btnStop", "S&top", row);
  btnStop->setToolTip("Hotkey:press key Alt+t.Hold down the key 'Alt' and press 'T' .");
  btnDefault = Named<QPushButton>("btnDefault", "Default", row);
  btnExit = Named<QPushButton>("btnExit", "&Exit", row);
  for (QPushButton* button : {btnStart, btnPause, btnResume, btnStop, btnDefault, btnExit}) layout->addWidget(button);
  return row;
}

void TfrmMain::FitButtonsToCaptions() {
  // A button may give up its style's spare width, never part of its caption;
  // the six below the tabs keep an even look where their captions are short.
  const QList<QPushButton*> rowBelowTabs{btnStart, btnPause, btnResume, btnStop, btnDefault, btnExit};
  for (QPushButton* button : findChildren<QPushButton*>()) {
    if (button->window() != this) continue;  // the dialogs size themselves
    // The buttons in the row below the tabs get at least 60 px; every other button gets exactly
    // its caption width.
    const int least = rowBelowTabs.contains(button) ? 60 : 0;
    button->setMinimumWidth(std::max(least, CaptionWidth(button)));
  }
}

void TfrmMain::ApplyFixedOuterSize() {
  FitButtonsToCaptions();
  // Sizes from the texts as they are now, not as the layouts last saw them.
  for (QLayout* layout : findChildren<QLayout*>()) layout->invalidate();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  // The outer size includes the window manager's frame, known once shown.
  const QMargins frame(geometry().left() - frameGeometry().left(), geometry().top() - frameGeometry().top(),
                       frameGeometry().right() - geometry().right(),
                       frameGeometry().bottom() - geometry().bottom());
  const QSize designed(kOuterWidth - frame.left() - frame.right(), kOuterHeight - frame.top() - frame.bottom());
  // Larger where the texts of the chosen language, the desktop's font or its
  // frame need more: no control is squeezed below its text.
  setFixedSize(designed.expandedTo(minimumSizeHint()));
}

// The result is false when no opener is set or when the opener fails.
bool TfrmMain::OpenUrl(const QUrl& url) { return UrlOpener_ && UrlOpener_(url); }

void TfrmMain::UseSystemOpener() {
  UrlOpener_ = [this](const QUrl& url) {
    // Other URLs go to the desktop's handler. Local paths go to FolderOpener_, which reports
    // failure through NoFolderProgram, so true is returned at once.
    if (!url.isLocalFile()) return QDesktopServices::openUrl(url);
    FolderOpener_->Open(url.toLocalFile());  // a failure is said when it shows
    return true;
  };
}

void TfrmMain::NoFolderProgram(const QString& folder) {
  // Said once: the same would happen after every recording.
  if (FolderProgramMissingSaid_) return;
  FolderProgramMissingSaid_ = true;
  ShowWarning(Text(msg::NoFolderProgram).arg(folder));
}

void TfrmMain::ShowManual() {
  const QString manual = ManualFile();
  // With no manual found, the warning names README.md in the installed documentation folder.
  if (manual.isEmpty()) {
    ShowWarning(Text(msg::ManualMissing).arg(InstalledDocFolder() + QStringLiteral("/README.md")));
    return;
  }
  ShowDocument(manual, Text(msg::ManualTitle));
}

void TfrmMain::ShowDocument(const QString& file, const QString& title) {
  // The viewer is created on first use and reused after that.
  if (!Document_) Document_ = new TDocumentViewer(this);
  // A file that cannot be shown is reported with the ManualMissing text and its name.
  if (!Document_->ShowFile(file, title)) ShowWarning(Text(msg::ManualMissing).arg(file));
}

void TfrmMain::Beep() {
  // Every call is counted before the system beep.
  ++BeepCount_;
  QApplication::beep();
}

// The label holds the text after ReadableText, and StatusText returns that form.
void TfrmMain::SetStatusText(const QString& text) { lblRecorderStatus->setText(ReadableText(text)); }

QString TfrmMain::StatusText() const { return lblRecorderStatus->text(); }

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched->objectName() == "imgBanner" && event->type() == QEvent::Resize) {
    auto* banner = static_cast<QLabel*>(watched);
    // The pixmap is redrawn only when the width differs, so height-only resizes do not redraw it.
    if (banner->pixmap().width() != banner->width())
      banner->setPixmap(RecorderBanner(banner->width(), kBannerHeight));
  }
  if (watched->objectName() == "imgBanner" && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && !ProductPageUrl().isEmpty()) {
    OpenUrl(QUrl(ProductPageUrl()));
    // Returning true consumes the release.
    return true;
  }
  if (IsNumericField(watched) && event->type() == QEvent::KeyPress)
    return FilterNumericKey(static_cast<QKeyEvent*>(event));
  if (event->type() == QEvent::FocusOut && (watched == edtLeft || watched == edtTop || watched == edtW ||
                                            watched == edtH)) {
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    // Leaving the field for another control of this window, not the window.
    if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason && isActiveWindow()) {
      // The work is deferred to the event loop so the focus change under way finishes before focus
      // moves to btnStart.
      QTimer::singleShot(0, this, [this] {
        // Without a warning: the field is checked where it is used (Show
        // Region, Start), and a box here would follow every click away.
        ShowOutlineAtFields(2, false);
        btnStart->setFocus(Qt::OtherFocusReason);
      });
    }
  }
  // All other events go on to the base class.
  return QMainWindow::eventFilter(watched, event);
}

}  // namespace vexa::app
