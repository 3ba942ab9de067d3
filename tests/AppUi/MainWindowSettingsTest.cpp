// The main window's settings: the fresh start, every handler's key, what
// setting a control from code runs, the tab loads, the format restore and
// Default.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>
#include <QThread>

#include <functional>
#include <tuple>

#include "AppUiSupport.h"
#include "ui/DocumentViewer.h"
#include "core/GlobalUnit.h"
#include "core/Settings.h"

namespace vexa::test {
namespace {

using TSettingsTest = TMainWindowTest;

TEST_F(TSettingsTest, FreshStartShowsAndStoresTheDefaults) {
  app::TfrmMain& window = ShowWindow();
  EXPECT_EQ(Child<QLineEdit>("edtLeft")->text(), "10");
  EXPECT_EQ(Child<QLineEdit>("edtTop")->text(), "10");
  EXPECT_EQ(Child<QLineEdit>("edtW")->text(), "800");
  EXPECT_EQ(Child<QLineEdit>("edtH")->text(), "600");
  EXPECT_TRUE(Child<QCheckBox>("chk_audio")->isChecked());
  EXPECT_TRUE(Child<QRadioButton>("rdoStereo")->isChecked());
  EXPECT_EQ(Child<QComboBox>("cmbFormat")->currentText(), "mp4");
  EXPECT_EQ(Child<QComboBox>("cmbPreset")->currentText(), "Customize");
  // The rate shown is the rate a Start records.
  EXPECT_EQ(Child<QComboBox>("cmbFrameRate")->currentText(), "15");
  EXPECT_EQ(Child<QComboBox>("cmbQuality")->currentIndex(), 0);
  // The sample-rate list is filled per format: mp4, the format selected here, offers three rates,
  // whereas mkv offers two (see FormatChangeRestoresTheFormatsOwnSelections).
  EXPECT_EQ(Child<QComboBox>("cmbSampleRate")->count(), 3);
  EXPECT_EQ(Child<QComboBox>("cmbSampleRate")->currentText(), "44100");
  // The output folder defaults to AllUsersFolder(). The field is shown disabled, so it cannot be
  // typed into, and start-up creates the folder on disk.
  EXPECT_EQ(Child<QLineEdit>("edtDir")->text(), AllUsersFolder());
  EXPECT_FALSE(Child<QLineEdit>("edtDir")->isEnabled());
  EXPECT_TRUE(QDir(AllUsersFolder()).exists());
  EXPECT_EQ(Child<QLabel>("lblRecorderStatus")->text(), "Recorder Status:");
  EXPECT_EQ(Child<QTabWidget>("PageControl1")->currentWidget()->objectName(), "TabSheet1");
  EXPECT_TRUE(window.windowTitle().startsWith("Vexa Screen Recorder free version "));
  // Fresh settings show the live preview and the level meter below the
  // status line: as wide as designed, taller by their panel (without them
  // the designed 433 x 423, see LiveFeedbackTest).
  EXPECT_TRUE(Child<QWidget>("pnlLiveFeedback")->isVisible());
  EXPECT_EQ(window.frameGeometry().width(), 433);
  EXPECT_GT(window.frameGeometry().height(), 423);

  // The enabled states of the idle window.
  for (const char* on : {"btnStart", "btnDefault", "btnExit"}) EXPECT_TRUE(Child<QPushButton>(on)->isEnabled()) << on;
  // While idle, only Start, Default and Exit are usable. Pause, Resume and Stop stay disabled
  // until a recording runs.
  for (const char* off : {"btnPause", "btnResume", "btnStop"})
    EXPECT_FALSE(Child<QPushButton>(off)->isEnabled()) << off;

  // The file: what start-up writes back.
  const TIniFile ini = Ini();
  // The default of true makes a missing key fail, so start-up must store firstrun as false itself.
  // StartUpRestoresTheStoredSettings writes the same value before it starts the window.
  EXPECT_FALSE(ini.ReadBool("settings", "firstrun", true));
  EXPECT_EQ(ini.ReadString("settings", "OutPutDir", ""), AllUsersFolder());
  EXPECT_EQ(ini.ReadString("settings", "width", ""), "800");
  EXPECT_EQ(ini.ReadString("settings", "height", ""), "600");
  // Booleans are read as strings so that the stored form "1" or "0" itself is pinned, not just
  // anything ReadBool would accept.
  EXPECT_EQ(ini.ReadString("settings", "recordwithaudio", ""), "1");
  EXPECT_EQ(ini.ReadString("settings", "stereo", ""), "1");
  EXPECT_EQ(ini.ReadString("settings", "mono", ""), "0");
  // Nothing else is written at start-up.
  for (const char* key : {"format", "preset", "framerate", "quality", "chkMouse", "fullscreen"})
    EXPECT_FALSE(ini.ValueExists("settings", key)) << key;
}

TEST_F(TSettingsTest, EveryControlAndHintCarriesItsName) {
  ShowWindow();
  const std::pair<const char*, const char*> buttons[] = {
      {"btnStart", "&Start"}, {"btnResume", "&Resume"}, {"btnPause", "&Pause"},
      {"btnStop", "S&top"},   {"btnExit", "&Exit"},     {"btnDefault", "Default"}};
  // The ampersand marks the Alt accelerator letter, so Start answers Alt+S, Pause Alt+P and Stop
  // Alt+T, matching the tool tips checked below.
  for (const auto& [name, caption] : buttons) EXPECT_EQ(Child<QPushButton>(name)->text(), caption) << name;
  EXPECT_EQ(Child<QPushButton>("btnPause")->toolTip(),
            "Hotkey:press key Alt+p.Hold down the key 'Alt' and press 'P' .");
  EXPECT_EQ(Child<QPushButton>("btnStop")->toolTip(),
            "Hotkey:press key Alt+t.Hold down the key 'Alt' and press 'T' .");
  const QTabWidget* tabs = Child<QTabWidget>("PageControl1");
  // This is asserted rather than expected because the tabText calls below index up to 3.
  ASSERT_EQ(tabs->count(), 4);
  EXPECT_EQ(tabs->tabText(0), "Settings");
  EXPECT_EQ(tabs->tabText(1), "Capture Settings");
  EXPECT_EQ(tabs->tabText(2), "Watermark");
  EXPECT_EQ(tabs->tabText(3), "About");
  for (const char* name : {"grpScreenRegion", "grpVideoOption", "grpAudioOption", "grpAddText", "grpAddTimestamp",
                           "grpAddImageWatermark"})
    EXPECT_NE(Window().findChild<QWidget*>(name), nullptr) << name;
  // Hidden but present: the bit-rate list, the hide and delay options.
  for (const char* name : {"cmbBitRate", "chkHide", "chkDelay", "edtDelay"}) {
    // The ASSERT stops this case before isHidden is called on a null pointer for a missing widget.
    QWidget* widget = Window().findChild<QWidget*>(name);
    ASSERT_NE(widget, nullptr) << name;
    EXPECT_TRUE(widget->isHidden()) << name;
  }
  EXPECT_EQ(Child<QLineEdit>("edtTimestamp")->text(), "Recording ");
  // The image path field is disabled from the start. CaptureAndWatermarkHandlersStoreTheirKeys
  // fills it with setText, which also works on a disabled field.
  EXPECT_FALSE(Child<QLineEdit>("edtIamgepath")->isEnabled());
  QStringList menus;
  // Only visible menu entries count. " Help ", spaces included, is the exact text the next test
  // matches when it triggers the manual.
  for (QAction* action : Window().menuBar()->actions())
    if (action->isVisible()) menus << action->text();
  EXPECT_EQ(menus, QStringList({"Language", " Help "}));
}

// The Help menu and the About tab both show the same document viewer on local files. OpenedUrls is
// checked empty after each step, so neither the banner click, the menu nor the About buttons may
// open a URL.
TEST_F(TSettingsTest, HelpAndAboutShowTheManualVersionAndLicenceFromThisMachine) {
  app::TfrmMain& window = ShowWindow();
  // No link leads to a page that does not exist: none leads to the web.
  QTest::mouseClick(Child<QLabel>("imgBanner"), Qt::LeftButton);
  // Every label of the window is scanned, on all tabs, after the banner click.
  for (QLabel* label : window.findChildren<QLabel*>())
    EXPECT_FALSE(label->text().contains("http")) << label->objectName().toStdString();
  // A share button would be one whose object name begins with btnShare, and none may exist.
  EXPECT_TRUE(window.findChildren<QPushButton*>(QRegularExpression("^btnShare")).isEmpty());
  for (QAction* action : window.menuBar()->actions())
    if (action->text() == " Help ") action->trigger();
  // DocumentWindow returns the viewer the Help action opened. It is asserted non-null because the
  // rest of the test keeps using this pointer, even after the viewer is closed.
  app::TDocumentViewer* viewer = window.DocumentWindow();
  ASSERT_NE(viewer, nullptr);
  EXPECT_TRUE(QTest::qWaitForWindowExposed(viewer));
  EXPECT_EQ(viewer->windowTitle(), "Vexa Screen Recorder manual");
  // From the build folder: the source tree's manual.
  EXPECT_EQ(viewer->FileName(), QDir(VEXA_SOURCE_DIR).filePath("README.md"));
  // These content checks show that the file was actually loaded, not just named: the manual's
  // opening text and a command-line example from it.
  EXPECT_TRUE(viewer->PlainText().startsWith("Vexa Screen Recorder"));
  EXPECT_TRUE(viewer->PlainText().contains("vexarec --help"));
  EXPECT_TRUE(OpenedUrls.empty());
  testing_ui::SaveScreenshot(viewer, "help-manual");
  // The viewer is closed, not destroyed. The licence button below shows this same viewer again,
  // which is why isVisible is checked on the old pointer.
  viewer->close();

  // About: the project's version and its licence, whose text is on this machine.
  Child<QTabWidget>("PageControl1")->setCurrentWidget(Child<QWidget>("TabSheet4"));
  EXPECT_EQ(Child<QLabel>("lblVersion")->text(), "Version:");
  EXPECT_EQ(Child<QLabel>("lblVersionNumber")->text(), VEXA_EXPECTED_VERSION);
  EXPECT_EQ(Child<QLabel>("lblLicenceName")->text(),
            "GNU General Public License, version 3 or (at your option) any later version");
  EXPECT_EQ(Child<QLabel>("lblLicenceName")->toolTip(), "GPL-3.0-or-later");
  auto* licence = Child<QPushButton>("btnLicenceText");
  EXPECT_TRUE(licence->isVisible());
  // The click re-shows the viewer, now holding LICENSE from the source tree in place of the
  // manual.
  QTest::mouseClick(licence, Qt::LeftButton);
  EXPECT_TRUE(viewer->isVisible());
  EXPECT_EQ(viewer->windowTitle(), "Licence of Vexa Screen Recorder");
  EXPECT_EQ(viewer->FileName(), QDir(VEXA_SOURCE_DIR).filePath("LICENSE"));
  EXPECT_TRUE(viewer->PlainText().contains("GNU GENERAL PUBLIC LICENSE"));
  EXPECT_TRUE(viewer->PlainText().contains("Version 3"));
  // btnManual on the About tab switches the same viewer back to the manual, as the title check
  // shows.
  QTest::mouseClick(Child<QPushButton>("btnManual"), Qt::LeftButton);
  EXPECT_EQ(viewer->windowTitle(), "Vexa Screen Recorder manual");
  EXPECT_TRUE(OpenedUrls.empty());
}

// One user action and the key it stores at once.
struct THandlerCase {
  // Name labels a failing row in the test output.
  const char* Name;
  // Act is the user action and may be null. A row without one only checks a further key that the
  // previous row's action already stored.
  std::function<void(TSettingsTest&)> Act;
  const char* Section;
  const char* Key;
  const char* Value;
};

// Rows run in order on one window and build on each other. Typed keys are appended to the current
// text: Left "10" plus "5" gives "105", and Width "800" plus "0" gives "8000". The frame-rate and
// quality picks are mirrored into mp4settings because mp4 is still the format at that point.
// Format flv comes last because a format change reloads the lists from another section.
TEST_F(TSettingsTest, EveryHandlerStoresItsKeyAtOnce) {
  ShowWindow();
  const std::vector<THandlerCase> cases = {
      {"Left typed", [](TSettingsTest& t) { QTest::keyClicks(t.Child<QLineEdit>("edtLeft"), "5"); }, "settings",
       "left", "105"},
      {"Top typed", [](TSettingsTest& t) { QTest::keyClicks(t.Child<QLineEdit>("edtTop"), "7"); }, "settings", "top",
       "107"},
      {"Width typed", [](TSettingsTest& t) { QTest::keyClicks(t.Child<QLineEdit>("edtW"), "0"); }, "settings", "width",
       "8000"},
      {"Height typed", [](TSettingsTest& t) { QTest::keyClick(t.Child<QLineEdit>("edtH"), Qt::Key_1); }, "settings",
       "height", "6001"},
      {"Preset Center", [](TSettingsTest& t) { PickInList(t.Child<QComboBox>("cmbPreset"), 2); }, "settings",
       "preset", "2"},
      {"Frame rate 25", [](TSettingsTest& t) { PickInList(t.Child<QComboBox>("cmbFrameRate"), 8); }, "settings",
       "framerate", "25"},
      {"Frame rate index", nullptr, "settings", "framerateindex", "8"},
      {"Frame rate in mp4", nullptr, "mp4settings", "framerateindex", "8"},
      {"Frame rate text in mp4", nullptr, "mp4settings", "framerate", "25"},
      {"Quality 3", [](TSettingsTest& t) { PickInList(t.Child<QComboBox>("cmbQuality"), 3); }, "settings",
       "qualityindex", "3"},
      {"Quality text", nullptr, "settings", "quality", "3"},
      {"Quality in mp4", nullptr, "mp4settings", "qualityindex", "3"},
      {"Sample rate 22050", [](TSettingsTest& t) { PickInList(t.Child<QComboBox>("cmbSampleRate"), 2); },
       "mp4settings", "samplerate", "22050"},
      {"Sample rate index", nullptr, "mp4settings", "samplerateindex", "2"},
      {"Sample rate text", nullptr, "settings", "samplerate", "22050"},
      {"Mono", [](TSettingsTest& t) { QTest::mouseClick(t.Child<QRadioButton>("rdoMono"), Qt::LeftButton); },
       "settings", "mono", "1"},
      {"Mono clears stereo", nullptr, "settings", "stereo", "0"},
      {"Stereo", [](TSettingsTest& t) { QTest::mouseClick(t.Child<QRadioButton>("rdoStereo"), Qt::LeftButton); },
       "settings", "stereo", "1"},
      {"Audio off", [](TSettingsTest& t) { QTest::mouseClick(t.Child<QCheckBox>("chk_audio"), Qt::LeftButton); },
       "settings", "recordwithaudio", "0"},
      {"Format flv", [](TSettingsTest& t) { PickInList(t.Child<QComboBox>("cmbFormat"), 2); }, "settings", "format",
       "2"},
  };
  for (const THandlerCase& c : cases) {
    // The file is read straight after the action, so the handler must have written the key during
    // the action itself.
    if (c.Act) c.Act(*this);
    // With "<absent>" as the default, a missing key shows as that text in the failure rather than
    // as an empty string that could pass for an empty value.
    EXPECT_EQ(Ini().ReadString(c.Section, c.Key, "<absent>"), c.Value) << c.Name;
  }
  // The sound controls follow "Record with audio".
  EXPECT_FALSE(Child<QComboBox>("cmbSampleRate")->isEnabled());
  EXPECT_FALSE(Child<QRadioButton>("rdoMono")->isEnabled());
}

// Tab 1 holds the capture options and tab 2 the watermark ones. Each field stays disabled until
// its check box is clicked, and every change is read back from the file at once.
TEST_F(TSettingsTest, CaptureAndWatermarkHandlersStoreTheirKeys) {
  ShowWindow();
  auto* tabs = Child<QTabWidget>("PageControl1");
  tabs->setCurrentIndex(1);
  auto* length = Child<QLineEdit>("edtLength");
  // chkLength is unchecked at this point, so the length field starts disabled. A click enables the
  // field and stores chkLength.
  EXPECT_FALSE(length->isEnabled());
  QTest::mouseClick(Child<QCheckBox>("chkLength"), Qt::LeftButton);
  EXPECT_TRUE(Ini().ReadBool("settings", "chkLength", false));
  ASSERT_TRUE(length->isEnabled());
  // The field is empty here, so the typed digits give exactly "10".
  QTest::keyClicks(length, "10");
  EXPECT_EQ(Ini().ReadString("settings", "RecLength", ""), "10");
  QTest::mouseClick(Child<QCheckBox>("chkMouse"), Qt::LeftButton);
  EXPECT_EQ(Ini().ReadString("settings", "chkMouse", ""), "1");
  // The hidden options act through their keys when set.
  Child<QCheckBox>("chkDelay")->setChecked(true);
  EXPECT_EQ(Ini().ReadString("settings", "chkDelay", ""), "1");
  EXPECT_TRUE(Child<QLineEdit>("edtDelay")->isEnabled());
  Child<QLineEdit>("edtDelay")->setText("3");
  EXPECT_EQ(Ini().ReadString("settings", "delay", ""), "3");
  Child<QCheckBox>("chkHide")->setChecked(true);
  EXPECT_EQ(Ini().ReadString("settings", "chkHide", ""), "1");

  tabs->setCurrentIndex(2);
  auto* text = Child<QLineEdit>("edtAddText");
  EXPECT_FALSE(text->isEnabled());
  // Checking Add Text enables both the text field and its options button.
  QTest::mouseClick(Child<QCheckBox>("chkAddText"), Qt::LeftButton);
  EXPECT_TRUE(text->isEnabled());
  EXPECT_TRUE(Child<QPushButton>("btnAddTextOptions")->isEnabled());
  QTest::keyClicks(text, "Hi");
  EXPECT_EQ(Ini().ReadString("settings", "edtAddText", ""), "Hi");
  QTest::mouseClick(Child<QCheckBox>("chkAddTimestamp"), Qt::LeftButton);
  EXPECT_EQ(Ini().ReadString("settings", "chkAddTimestamp", ""), "1");
  QTest::keyClicks(Child<QLineEdit>("edtTimestamp"), "At ");
  EXPECT_EQ(Ini().ReadString("settings", "edtAddTimestamp", ""), "At ");
  QTest::mouseClick(Child<QCheckBox>("chkAddWatermark"), Qt::LeftButton);
  EXPECT_EQ(Ini().ReadString("settings", "chkAddWatermark", ""), "1");
  EXPECT_TRUE(Child<QPushButton>("btnImagePath")->isEnabled());
  EXPECT_TRUE(Child<QPushButton>("btnAddWatermarkOptions")->isEnabled());
  // The image path is stored under the imageoptions section, not settings. setText is used because
  // the field itself is disabled.
  Child<QLineEdit>("edtIamgepath")->setText("/tmp/logo.png");
  EXPECT_EQ(Ini().ReadString("imageoptions", "path", ""), "/tmp/logo.png");
}

TEST_F(TSettingsTest, SettingControlsFromCodeRunsOnlyTheirOwnHandlers) {
  ShowWindow();
  // IniText is the whole file as text, so a key written by any handler, in any section, makes the
  // comparisons below fail.
  const QString before = IniText();
  // Selecting list entries from code runs no handler.
  Child<QComboBox>("cmbFormat")->setCurrentIndex(4);
  Child<QComboBox>("cmbFrameRate")->setCurrentIndex(2);
  Child<QComboBox>("cmbQuality")->setCurrentIndex(9);
  Child<QComboBox>("cmbPreset")->setCurrentIndex(1);
  EXPECT_EQ(IniText(), before);
  // A check box set to the state it has already runs nothing either.
  Child<QCheckBox>("chk_audio")->setChecked(true);
  EXPECT_EQ(IniText(), before);
  // A state change runs the click handler, a text its change handler.
  Child<QCheckBox>("chk_audio")->setChecked(false);
  EXPECT_EQ(Ini().ReadString("settings", "recordwithaudio", ""), "0");
  EXPECT_FALSE(Child<QRadioButton>("rdoStereo")->isEnabled());
  // setText fires the text handler just as typing does, so the width is stored.
  Child<QLineEdit>("edtW")->setText("1024");
  EXPECT_EQ(Ini().ReadString("settings", "width", ""), "1024");
  // The earlier selections made from code have still left format and preset unwritten.
  EXPECT_FALSE(Ini().ValueExists("settings", "format"));
  EXPECT_FALSE(Ini().ValueExists("settings", "preset"));
}

// Keys are written before the window starts, and firstrun is set false as start-up itself leaves
// it. Format 5 is avi, so sample rate and quality come from avisettings: index 3 shows "11025" and
// index 7 shows "7". The frame rate comes from the settings section, where index 10 shows "30",
// and preset 2 shows "Center".
TEST_F(TSettingsTest, StartUpRestoresTheStoredSettings) {
  TIniFile ini = Ini();
  ini.WriteBool("settings", "firstrun", false);
  const QString output = TempPath("out");
  QDir().mkpath(output);
  ini.WriteString("settings", "OutPutDir", output);
  ini.WriteString("settings", "format", "5");
  ini.WriteString("avisettings", "samplerateindex", "3");
  ini.WriteString("avisettings", "qualityindex", "7");
  ini.WriteString("settings", "framerateindex", "10");
  ini.WriteString("settings", "framerate", "30");
  ini.WriteString("settings", "preset", "2");
  ini.WriteString("settings", "left", "1");
  ini.WriteString("settings", "width", "640");
  // With recordwithaudio false, chk_audio comes up unchecked and the sample-rate list disabled.
  ini.WriteBool("settings", "recordwithaudio", false);
  // Only stereo is written, as false. mono is never written, yet the mono button is found checked.
  ini.WriteBool("settings", "stereo", false);
  ShowWindow();
  EXPECT_EQ(Child<QComboBox>("cmbFormat")->currentText(), "avi");
  EXPECT_EQ(Child<QComboBox>("cmbSampleRate")->currentText(), "11025");
  EXPECT_EQ(Child<QComboBox>("cmbQuality")->currentText(), "7");
  EXPECT_EQ(Child<QComboBox>("cmbFrameRate")->currentText(), "30");
  EXPECT_EQ(Child<QComboBox>("cmbPreset")->currentText(), "Center");
  EXPECT_EQ(Child<QLineEdit>("edtLeft")->text(), "1");
  EXPECT_EQ(Child<QLineEdit>("edtW")->text(), "640");
  EXPECT_EQ(Child<QLineEdit>("edtDir")->text(), output);
  EXPECT_FALSE(Child<QCheckBox>("chk_audio")->isChecked());
  EXPECT_FALSE(Child<QComboBox>("cmbSampleRate")->isEnabled());
  EXPECT_TRUE(Child<QRadioButton>("rdoMono")->isChecked());
}

// mkvsettings is filled before start-up while mp4 remains the format, so its values only show once
// mkv is picked. mkv's list has two rates, and index 1 is "32000".
TEST_F(TSettingsTest, FormatChangeRestoresTheFormatsOwnSelections) {
  TIniFile ini = Ini();
  ini.WriteString("mkvsettings", "samplerateindex", "1");
  ini.WriteString("mkvsettings", "framerateindex", "9");
  ini.WriteString("mkvsettings", "qualityindex", "4");
  ShowWindow();
  PickInList(Child<QComboBox>("cmbFrameRate"), 3);  // settings/framerate = "15"
  // This is read before the format change, so it holds the rate the frame-rate pick stored, for
  // comparison with what the switch stores.
  const QString framerate = Ini().ReadString("settings", "framerate", "");
  PickInList(Child<QComboBox>("cmbFormat"), 4);
  EXPECT_EQ(Child<QComboBox>("cmbSampleRate")->count(), 2);
  EXPECT_EQ(Child<QComboBox>("cmbSampleRate")->currentText(), "32000");
  EXPECT_EQ(Child<QComboBox>("cmbFrameRate")->currentText(), "29.97");
  EXPECT_EQ(Child<QComboBox>("cmbQuality")->currentText(), "4");
  EXPECT_EQ(Ini().ReadString("settings", "format", ""), "4");
  // The frame rate shown is the one Start records.
  EXPECT_EQ(framerate, "15");
  // Switching to mkv also overwrites the shared settings framerate and framerateindex with mkv's
  // stored index 9, which shows "29.97".
  EXPECT_EQ(Ini().ReadString("settings", "framerate", ""), "29.97");
  EXPECT_EQ(Ini().ReadString("settings", "framerateindex", ""), "9");
  // A format whose section is empty selects the first entries, and keeps the
  // frame rate recorded so far.
  PickInList(Child<QComboBox>("cmbFormat"), 6);
  EXPECT_EQ(Child<QComboBox>("cmbSampleRate")->currentIndex(), 0);
  EXPECT_EQ(Child<QComboBox>("cmbFrameRate")->currentText(), "29.97");
  EXPECT_EQ(Child<QComboBox>("cmbQuality")->currentIndex(), 0);
  EXPECT_EQ(Ini().ReadString("settings", "framerate", ""), "29.97");
}

TEST_F(TSettingsTest, FormatOutOfRangeLeavesTheListsWithoutSelection) {
  // Index 42 lies past the end of the format list, so no format is selected and no sample rates
  // are loaded: the list stays empty with index -1.
  Ini().WriteString("settings", "format", "42");
  ShowWindow();
  EXPECT_EQ(Child<QComboBox>("cmbFormat")->currentIndex(), -1);
  EXPECT_EQ(Child<QComboBox>("cmbSampleRate")->count(), 0);
  EXPECT_EQ(Child<QComboBox>("cmbSampleRate")->currentIndex(), -1);
}

// Three options are first moved away from their defaults through setChecked, so their handlers
// store the changes. Default must then reset them along with the current format's (mp4) frame
// rate, quality and sample rate. The frame rate depends on the machine: with four or more threads
// it is "20" at index 5, otherwise "15" at index 3.
TEST_F(TSettingsTest, DefaultRunsItsNineSteps) {
  ShowWindow();
  Child<QCheckBox>("chkMouse")->setChecked(true);
  Child<QCheckBox>("chkAddText")->setChecked(true);
  Child<QCheckBox>("chk_audio")->setChecked(false);
  QTest::mouseClick(Child<QPushButton>("btnDefault"), Qt::LeftButton);
  const bool fourCores = QThread::idealThreadCount() >= 4;
  EXPECT_EQ(Child<QComboBox>("cmbFrameRate")->currentText(), fourCores ? "20" : "15");
  EXPECT_EQ(Ini().ReadString("settings", "framerate", ""), fourCores ? "20" : "15");
  EXPECT_EQ(Ini().ReadString("mp4settings", "framerateindex", ""), fourCores ? "5" : "3");
  // Quality index 6 is the entry labelled "6 (Recommend)", and that index is stored in
  // mp4settings.
  EXPECT_EQ(Child<QComboBox>("cmbQuality")->currentText(), "6 (Recommend)");
  EXPECT_EQ(Ini().ReadString("mp4settings", "qualityindex", ""), "6");
  EXPECT_EQ(Child<QComboBox>("cmbSampleRate")->currentText(), "22050");
  EXPECT_EQ(Ini().ReadString("mp4settings", "samplerate", ""), "22050");
  EXPECT_TRUE(Child<QCheckBox>("chk_audio")->isChecked());
  EXPECT_EQ(Ini().ReadString("settings", "recordwithaudio", ""), "1");
  EXPECT_TRUE(Child<QRadioButton>("rdoStereo")->isChecked());
  // Default clears chkMouse and chkAddText in the file and unchecks chkMouse on screen.
  for (const char* key : {"chkMouse", "chkAddText"}) EXPECT_EQ(Ini().ReadString("settings", key, ""), "0") << key;
  EXPECT_FALSE(Child<QCheckBox>("chkMouse")->isChecked());
}

// Default picks the format's third sample rate, index 2, or the last entry when the list is
// shorter. wmv's third is 44100; mkv and webm offer two rates, so both end on 32000; mp4's third
// is 22050 and swf's is 11025. Each pass switches format before Default, so the lists are checked
// after a reload.
TEST_F(TSettingsTest, DefaultLeavesEveryListWithASelectionOfTheFormat) {
  ShowWindow();
  // The third sample rate, or the last of a format that offers fewer.
  const std::tuple<int, const char*, const char*> formats[] = {
      {3, "wmvsettings", "44100"}, {4, "mkvsettings", "32000"}, {6, "webmsettings", "32000"},
      {0, "mp4settings", "22050"}, {1, "swfsettings", "11025"}};
  for (const auto& [format, section, rate] : formats) {
    SCOPED_TRACE(section);
    PickInList(Child<QComboBox>("cmbFormat"), format);
    QTest::mouseClick(Child<QPushButton>("btnDefault"), Qt::LeftButton);
    auto* rates = Child<QComboBox>("cmbSampleRate");
    EXPECT_EQ(rates->currentText(), rate);
    // The stored index is compared with the index shown rather than a fixed 2, because the shorter
    // lists end at index 1.
    EXPECT_EQ(Ini().ReadString(section, "samplerateindex", ""), QString::number(rates->currentIndex()));
    EXPECT_EQ(Ini().ReadString(section, "samplerate", ""), rate);
    // The sample rate is written both to the format's own section and to the shared settings
    // section.
    EXPECT_EQ(Ini().ReadString("settings", "samplerate", ""), rate);
    // Default must leave every list with a selection, whichever format was current.
    for (const char* list : {"cmbFrameRate", "cmbQuality", "cmbFormat"})
      EXPECT_GE(Child<QComboBox>(list)->currentIndex(), 0) << list;
  }
}

// Keys are written after the window is up, so only showing the capture tab can bring them onto the
// controls. Switching away, changing the file and switching back shows that the tab rereads them
// on every show, not just once.
TEST_F(TSettingsTest, CaptureTabLoadsItsKeysEachTimeItIsShown) {
  ShowWindow();
  TIniFile ini = Ini();
  ini.WriteBool("settings", "chkMouse", true);
  ini.WriteBool("settings", "chkLength", true);
  ini.WriteInteger("settings", "RecLength", 0);
  ini.WriteInteger("settings", "delay", 4);
  auto* tabs = Child<QTabWidget>("PageControl1");
  tabs->setCurrentIndex(1);
  EXPECT_TRUE(Child<QCheckBox>("chkMouse")->isChecked());
  EXPECT_TRUE(Child<QCheckBox>("chkLength")->isChecked());
  EXPECT_EQ(Child<QLineEdit>("edtLength")->text(), "");  // "0" reads as empty
  EXPECT_EQ(Child<QLineEdit>("edtDelay")->text(), "4");
  EXPECT_EQ(Ini().ReadString("settings", "RecLength", ""), "0");  // and nothing was stored
  // The test leaves the tab first so that selecting it again counts as a second show.
  tabs->setCurrentIndex(0);
  Ini().WriteInteger("settings", "RecLength", 30);
  Ini().WriteBool("settings", "chkMouse", false);
  tabs->setCurrentIndex(1);
  EXPECT_EQ(Child<QLineEdit>("edtLength")->text(), "30");
  EXPECT_FALSE(Child<QCheckBox>("chkMouse")->isChecked());
}

// chkAddTimestamp is never written, so it loads unchecked and its button stays disabled even
// though the timestamp text loads. chkAddText and chkAddWatermark are written true, which enables
// their field and the image button.
TEST_F(TSettingsTest, WatermarkTabLoadsItsKeysAndEnablesItsControls) {
  ShowWindow();
  TIniFile ini = Ini();
  ini.WriteBool("settings", "chkAddText", true);
  ini.WriteString("settings", "edtAddText", "Demo");
  ini.WriteString("settings", "edtAddTimestamp", "Now ");
  ini.WriteBool("settings", "chkAddWatermark", true);
  ini.WriteString("imageoptions", "path", "/srv/logo.png");
  Child<QTabWidget>("PageControl1")->setCurrentIndex(2);
  EXPECT_TRUE(Child<QCheckBox>("chkAddText")->isChecked());
  EXPECT_EQ(Child<QLineEdit>("edtAddText")->text(), "Demo");
  EXPECT_TRUE(Child<QLineEdit>("edtAddText")->isEnabled());
  EXPECT_EQ(Child<QLineEdit>("edtTimestamp")->text(), "Now ");
  EXPECT_FALSE(Child<QCheckBox>("chkAddTimestamp")->isChecked());
  EXPECT_FALSE(Child<QPushButton>("btnAddTimeStamp")->isEnabled());
  EXPECT_EQ(Child<QLineEdit>("edtIamgepath")->text(), "/srv/logo.png");
  EXPECT_TRUE(Child<QPushButton>("btnImagePath")->isEnabled());
}

TEST_F(TSettingsTest, NumericFieldsRefuseOnlyCharactersThatAreNotDigits) {
  ShowWindow();
  Child<QTabWidget>("PageControl1")->setCurrentIndex(1);
  // edtLength and edtDelay accept input only while their boxes are checked, so both boxes are
  // checked first. Each field then starts as "12" with the cursor at the end.
  Child<QCheckBox>("chkLength")->setChecked(true);
  Child<QCheckBox>("chkDelay")->setChecked(true);
  Child<QTabWidget>("PageControl1")->setCurrentIndex(0);
  for (const char* name : {"edtLeft", "edtTop", "edtW", "edtH", "edtDelay", "edtLength"}) {
    auto* field = Child<QLineEdit>(name);
    field->setText("12");
    field->setCursorPosition(2);
    const int beeps = Window().BeepCount();
    // Of "a3-b" only the 3 is accepted, giving "123", and each of the three refused characters
    // counts one beep.
    QTest::keyClicks(field, "a3-b");
    EXPECT_EQ(field->text(), "123") << name;
    EXPECT_EQ(Window().BeepCount(), beeps + 3) << name;
    // Editing keys and shortcuts work as in any field.
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(field->text(), "12") << name;
    // Ctrl+A selects everything, so the 7 replaces "12".
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_7);
    EXPECT_EQ(field->text(), "7") << name;
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    // Cut empties the field and leaves "7" on the clipboard. The first paste below restores "7",
    // then pasting "99" appends to give "799".
    QTest::keyClick(field, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(field->text(), "") << name;
    EXPECT_EQ(QApplication::clipboard()->text(), "7") << name;
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    QApplication::clipboard()->setText("99");
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(field->text(), "799") << name;
    // Pasted text that is not all digits is refused.
    QApplication::clipboard()->setText("4x");
    // "4x" is refused whole, not filtered down to "4", and it adds no beep, as the final count
    // shows.
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(field->text(), "799") << name;
    // Delete types no character and still deletes.
    field->setCursorPosition(0);
    QTest::keyClick(field, Qt::Key_Delete);
    EXPECT_EQ(field->text(), "99") << name;
    // The count still equals the three beeps from before, despite the refused paste and the Delete
    // key.
    EXPECT_EQ(Window().BeepCount(), beeps + 3) << name;
  }
}

TEST_F(TSettingsTest, ZeroInTheLengthFieldEmptiesItAndStoresNothing) {
  ShowWindow();
  // RecLength is written before the capture tab is shown, so the field loads "25". Clicking
  // chkLength then enables the field.
  Ini().WriteInteger("settings", "RecLength", 25);
  Child<QTabWidget>("PageControl1")->setCurrentIndex(1);
  QTest::mouseClick(Child<QCheckBox>("chkLength"), Qt::LeftButton);
  auto* length = Child<QLineEdit>("edtLength");
  // Selecting all makes the 0 replace "25" instead of being appended to it.
  length->selectAll();
  QTest::keyClick(length, Qt::Key_0);
  EXPECT_EQ(length->text(), "");
  // An empty field stores nothing, so the file still holds the 25 written before.
  EXPECT_EQ(Ini().ReadString("settings", "RecLength", ""), "25");
  // Typing into the emptied field stores 10 as normal.
  QTest::keyClicks(length, "10");
  EXPECT_EQ(Ini().ReadString("settings", "RecLength", ""), "10");
}

}  // namespace
}  // namespace vexa::test
