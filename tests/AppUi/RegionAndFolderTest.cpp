// The region presets and the green outline, and the output folder chooser.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "AppUiSupport.h"
#include "core/FileNameText.h"
#include "core/RecordingController.h"
#include "ui/PathField.h"
#include "ui/RegionOutline.h"
#include "ui/directory.h"

namespace vexa::test {
namespace {

using TRegionTest = TMainWindowTest;

// The size of the primary screen, which the presets measure against.
QSize ScreenSize() { return QGuiApplication::primaryScreen()->geometry().size(); }

// The outline's ring: outer rectangle at (left, top), W + 2b by H + 2b, with
// the inner W x H rectangle at (b, b) cut out.
void ExpectOutline(int left, int top, int width, int height, int border) {
  // The outline is a window whose shape comes from its mask. For width 200, height 100 and border
  // 2, the geometry is 204x104. The points (0,0), (1,1), (203,103) and (202,52) lie on the ring,
  // while (2,2), (201,101) and (102,52) lie in the hole.
  QWidget* outline = app::CurrentRegionOutline();
  ASSERT_NE(outline, nullptr);
  EXPECT_TRUE(outline->isVisible());
  EXPECT_EQ(outline->geometry(), QRect(left, top, width + 2 * border, height + 2 * border));
  const QRegion mask = outline->mask();
  EXPECT_TRUE(mask.contains(QPoint(0, 0)));
  EXPECT_TRUE(mask.contains(QPoint(border - 1, border - 1)));
  EXPECT_TRUE(mask.contains(QPoint(width + 2 * border - 1, height + 2 * border - 1)));
  EXPECT_TRUE(mask.contains(QPoint(width + border, border + height / 2)));
  EXPECT_FALSE(mask.contains(QPoint(border, border)));
  EXPECT_FALSE(mask.contains(QPoint(width + border - 1, height + border - 1)));
  EXPECT_FALSE(mask.contains(QPoint(border + width / 2, border + height / 2)));
  const Qt::WindowFlags flags = outline->windowFlags();
  // Frameless, always on top and passing input through: the ring can sit over the recorded area
  // without taking clicks meant for it.
  EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowTransparentForInput));  // clicks pass through
  EXPECT_EQ(outline->windowType(), Qt::Tool);                   // no taskbar entry
  // The ring's colour comes from the palette's Window role.
  EXPECT_EQ(outline->palette().color(QPalette::Window), QColor(0, 128, 0));
}

// Preset 2 centres the region. On a 1920-wide screen the width is 1440, so Left = 960 - 720 = 240;
// Top is the screen's half-height minus 150. A preset draws a ring of border 1.
TEST_F(TRegionTest, CenterPresetCentresTheRegionOrPutsItAtZero) {
  ShowWindow();
  const QSize screen = ScreenSize();
  auto* width = Child<QLineEdit>("edtW");
  auto* height = Child<QLineEdit>("edtH");
  width->setText(QString::number(screen.width() - 480));
  height->setText("300");
  PickInList(Child<QComboBox>("cmbPreset"), 2);
  EXPECT_EQ(Child<QLineEdit>("edtLeft")->text().toInt(), screen.width() / 2 - (screen.width() - 480) / 2);
  EXPECT_EQ(Child<QLineEdit>("edtTop")->text().toInt(), screen.height() / 2 - 150);
  ExpectOutline(240, screen.height() / 2 - 150, screen.width() - 480, 300, 1);
  // Choosing a preset moves focus to Start and stores Left in the settings at once.
  EXPECT_TRUE(Child<QPushButton>("btnStart")->hasFocus());
  EXPECT_EQ(Ini().ReadString("settings", "left", ""), "240");
  // Wider than the screen: Left 0.
  width->setText(QString::number(screen.width() + 80));
  PickInList(Child<QComboBox>("cmbPreset"), 2);
  EXPECT_EQ(Child<QLineEdit>("edtLeft")->text(), "0");
}

TEST_F(TRegionTest, TheInsetOfFullScreenLastsUntilTheRegionIsTypedOrAnotherPresetChosen) {
  app::TfrmMain& window = ShowWindow();
  const QSize screen = ScreenSize();
  EXPECT_FALSE(window.InsetFlag());
  // Preset 1 (Full Screen) sets the inset flag and stores fullscreen=1 and preset=1, with the
  // region covering the whole screen.
  PickInList(Child<QComboBox>("cmbPreset"), 1);
  EXPECT_TRUE(window.InsetFlag());
  EXPECT_EQ(Ini().ReadString("settings", "fullscreen", ""), "1");
  EXPECT_EQ(Ini().ReadString("settings", "preset", ""), "1");
  EXPECT_EQ(Child<QLineEdit>("edtLeft")->text(), "0");
  EXPECT_EQ(Child<QLineEdit>("edtTop")->text(), "0");
  EXPECT_EQ(Child<QLineEdit>("edtW")->text(), QString::number(screen.width()));
  EXPECT_EQ(Child<QLineEdit>("edtH")->text(), QString::number(screen.height()));
  ExpectOutline(0, 0, screen.width(), screen.height(), 1);
  // Preset 0 clears both the stored fullscreen value and the flag.
  PickInList(Child<QComboBox>("cmbPreset"), 0);
  EXPECT_EQ(Ini().ReadString("settings", "preset", ""), "0");
  EXPECT_EQ(Ini().ReadString("settings", "fullscreen", ""), "0");
  EXPECT_FALSE(window.InsetFlag());
  // Full Screen again, then a region typed in: recorded as typed, unscaled.
  PickInList(Child<QComboBox>("cmbPreset"), 1);
  EXPECT_TRUE(window.InsetFlag());
  auto* width = Child<QLineEdit>("edtW");
  width->setFocus();
  // Focus is awaited so that keyClicks arrive as typing through the field's key handling; typing
  // into the width is what clears the inset flag.
  ASSERT_TRUE(QTest::qWaitFor([&] { return width->hasFocus(); }));
  width->selectAll();
  QTest::keyClicks(width, "640");
  EXPECT_FALSE(window.InsetFlag());
  EXPECT_EQ(Ini().ReadString("settings", "fullscreen", ""), "0");
  Child<QLineEdit>("edtH")->setText("480");
  QTest::mouseClick(Child<QPushButton>("btnStart"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.State() == rsRecording; }));
  // The command lines are copied while the recorder runs, before Stop.
  const TRecordingLines lines = window.Controller().Lines();
  QTest::qWait(300);
  QTest::mouseClick(Child<QPushButton>("btnStop"), Qt::LeftButton);
  // Offset 0,0 and 640x480 on both the input and output lines show the typed region is recorded as
  // typed, with no scaling and no inset.
  EXPECT_TRUE(lines.InputLine.contains(" -capture_offset 0,0 ")) << lines.InputLine.toStdString();
  EXPECT_TRUE(lines.InputLine.contains(" -s 640x480")) << lines.InputLine.toStdString();
  EXPECT_TRUE(lines.OutputLine.contains(" -s 640x480")) << lines.OutputLine.toStdString();
  // The stored flag is what the next start begins with.
  EXPECT_EQ(Ini().ReadString("settings", "fullscreen", ""), "0");
}

// Show Region draws a ring of border 2, against border 1 for a preset.
TEST_F(TRegionTest, ShowRegionDrawsARingOfTwoAndCloseRegionRemovesIt) {
  ShowWindow();
  Child<QLineEdit>("edtLeft")->setText("30");
  Child<QLineEdit>("edtTop")->setText("40");
  Child<QLineEdit>("edtW")->setText("200");
  Child<QLineEdit>("edtH")->setText("100");
  QTest::mouseClick(Child<QPushButton>("btnShow"), Qt::LeftButton);
  ExpectOutline(30, 40, 200, 100, 2);
  QWidget* first = app::CurrentRegionOutline();
  // QPointer becomes null when its widget is deleted, so replacement is detected without touching
  // a dangling pointer.
  QPointer<QWidget> firstGuard(first);
  // At most one outline: a new one replaces the old.
  QTest::mouseClick(Child<QPushButton>("btnShow"), Qt::LeftButton);
  EXPECT_TRUE(firstGuard.isNull());
  QTest::mouseClick(Child<QPushButton>("btnClose"), Qt::LeftButton);
  EXPECT_EQ(app::CurrentRegionOutline(), nullptr);
}

TEST_F(TRegionTest, LeavingARegionFieldShowsTheOutlineAndFocusesStart) {
  ShowWindow();
  auto* left = Child<QLineEdit>("edtLeft");
  left->setFocus();
  EXPECT_TRUE(QTest::qWaitFor([&] { return left->hasFocus(); }));
  // Appending 5 to the Left field makes 105; the other fields keep 10, 800 and 600, as the outline
  // check expects.
  QTest::keyClick(left, Qt::Key_5);  // 105
  QTest::keyClick(left, Qt::Key_Tab);
  EXPECT_TRUE(QTest::qWaitFor([&] { return app::CurrentRegionOutline() != nullptr; }));
  ExpectOutline(105, 10, 800, 600, 2);
  EXPECT_TRUE(QTest::qWaitFor([&] { return Child<QPushButton>("btnStart")->hasFocus(); }));
}

// An empty width gives a warning that names the field and its range, and no outline is drawn.
TEST_F(TRegionTest, AnEmptyRegionFieldIsNamedWithItsRangeAndGivesNoOutline) {
  ShowWindow();
  Child<QLineEdit>("edtW")->setText("");
  TMessageBoxAnswer answer(QMessageBox::Ok);
  QTest::mouseClick(Child<QPushButton>("btnShow"), Qt::LeftButton);
  EXPECT_TRUE(answer.Answered());
  EXPECT_EQ(answer.Caption(), "Warning");
  EXPECT_EQ(answer.Text(), "Width must be a whole number from 8 to 32767.");
  EXPECT_EQ(app::CurrentRegionOutline(), nullptr);
}

// --- the output folder chooser

using TFolderTest = TMainWindowTest;

// Runs `act` on the chooser once it is showing, then returns.
void WhenChooserShows(app::TfmDirectory& chooser, std::function<void(app::TfmDirectory&)> act) {
  // The Browse click returns only after the chooser closes, as the checks after each click rely
  // on. So `act` runs from a 20 ms timer, parented to the chooser, that polls until the dialog is
  // visible.
  auto* timer = new QTimer(&chooser);
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, &chooser, [timer, &chooser, act] {
    if (!chooser.isVisible()) return;
    // Stopped and deleted before `act` runs, so `act` runs just once even if it spins an event
    // loop.
    timer->stop();
    timer->deleteLater();
    act(chooser);
  });
  timer->start();
}

QPushButton* ChooserButton(app::TfmDirectory& chooser, const char* name) {
  return chooser.findChild<QPushButton*>(name);
}

// Of the first five tree entries, only the first enables OK; a real folder selected by path then
// enables it too.
TEST_F(TFolderTest, ChooserRefusesTheCollectionsAndTakesAFolder) {
  ShowWindow();
  const QString target = QDir::homePath() + "/Recordings/Today";
  ASSERT_TRUE(QDir().mkpath(target));
  app::TfmDirectory& chooser = Window().DirectoryChooser();
  bool checked = false;
  WhenChooserShows(chooser, [&](app::TfmDirectory& dialog) {
    EXPECT_EQ(dialog.windowTitle(), "Browse");
    EXPECT_EQ(dialog.size(), QSize(322, 351));
    auto* tree = dialog.findChild<QTreeWidget*>("stview_selectdir");
    ASSERT_NE(tree, nullptr);
    ASSERT_GE(tree->topLevelItemCount(), 5);
    for (int index = 0; index < 5; ++index) {
      QTreeWidgetItem* item = tree->topLevelItem(index);
      tree->scrollToItem(item);
      QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(item).center());
      EXPECT_EQ(dialog.OkEnabled(), index == 0 || index > 4) << index;
    }
    ASSERT_TRUE(dialog.SelectFolder(target));
    EXPECT_TRUE(dialog.OkEnabled());
    checked = true;
    QTest::mouseClick(ChooserButton(dialog, "btnOk"), Qt::LeftButton);
  });
  QTest::mouseClick(Child<QPushButton>("btnBrowse"), Qt::LeftButton);
  EXPECT_TRUE(checked);
  EXPECT_EQ(chooser.ChosenFolder(), target);
  EXPECT_EQ(Child<QLineEdit>("edtDir")->text(), target);
  // OK puts the folder in both the field and the OutPutDir setting.
  EXPECT_EQ(Ini().ReadString("settings", "OutPutDir", ""), target);

  // The same folder again changes nothing.
  const QString before = IniText();
  WhenChooserShows(chooser, [&](app::TfmDirectory& dialog) {
    ASSERT_TRUE(dialog.SelectFolder(target));
    QTest::mouseClick(ChooserButton(dialog, "btnOk"), Qt::LeftButton);
  });
  QTest::mouseClick(Child<QPushButton>("btnBrowse"), Qt::LeftButton);
  EXPECT_EQ(IniText(), before);

  // Cancel leaves no chosen folder and the field as it was.
  WhenChooserShows(chooser, [&](app::TfmDirectory& dialog) {
    ASSERT_TRUE(dialog.SelectFolder(QDir::homePath()));
    QTest::mouseClick(ChooserButton(dialog, "btnCancel"), Qt::LeftButton);
  });
  QTest::mouseClick(Child<QPushButton>("btnBrowse"), Qt::LeftButton);
  EXPECT_EQ(chooser.ChosenFolder(), "");
  EXPECT_EQ(Child<QLineEdit>("edtDir")->text(), target);
}

TEST_F(TFolderTest, ChooserRefusesAFolderOnADisc) {
  ShowWindow();
  const QString disc = QDir::homePath() + "/disc";
  ASSERT_TRUE(QDir().mkpath(disc));
  app::TfmDirectory& chooser = Window().DirectoryChooser();
  // The test cannot mount a disc: the chooser is told this folder is on one.
  chooser.SetOpticalDiscTest([disc](const std::string& path) { return QString::fromStdString(path) == disc; });
  bool stayedOpen = false;
  WhenChooserShows(chooser, [&](app::TfmDirectory& dialog) {
    ASSERT_TRUE(dialog.SelectFolder(disc));
    TMessageBoxAnswer answer(QMessageBox::Ok);
    QTest::mouseClick(ChooserButton(dialog, "btnOk"), Qt::LeftButton);
    EXPECT_TRUE(answer.Answered());
    EXPECT_EQ(answer.Text(), "Output folder cannot be located in CD-ROM.Please select another folder.");
    EXPECT_EQ(answer.Caption(), "Vexa Screen Recorder");
    // After the refusal the dialog stays open with no folder chosen, and the home folder is then
    // accepted.
    stayedOpen = dialog.isVisible();
    EXPECT_EQ(dialog.ChosenFolder(), "");
    ASSERT_TRUE(dialog.SelectFolder(QDir::homePath()));
    QTest::mouseClick(ChooserButton(dialog, "btnOk"), Qt::LeftButton);
  });
  QTest::mouseClick(Child<QPushButton>("btnBrowse"), Qt::LeftButton);
  EXPECT_TRUE(stayedOpen);
  EXPECT_EQ(Child<QLineEdit>("edtDir")->text(), QDir::homePath());
}

// A folder named in Latin-1 (bytes that are not UTF-8) is listed, chosen,
// stored and opened under its own bytes; the field shows it readably.
TEST_F(TFolderTest, FolderNamedInBytesThatAreNotUtf8IsChosenUnderItsOwnName) {
  ShowWindow();
  // The folder is made with POSIX mkdir from the raw bytes, since a QString path would be
  // re-encoded.
  const QByteArray bytes = QFile::encodeName(QDir::homePath()) + "/caf\xe9";
  ASSERT_EQ(::mkdir(bytes.constData(), 0755), 0);
  // TextFromBytes gives the QString form the chooser uses; an invalid byte shows as U+FFFD in the
  // tree, the field and the tooltip.
  const QString target = TextFromBytes(bytes);
  app::TfmDirectory& chooser = Window().DirectoryChooser();
  QString listedAs;
  WhenChooserShows(chooser, [&](app::TfmDirectory& dialog) {
    ASSERT_TRUE(dialog.SelectFolder(target));
    auto* tree = dialog.findChild<QTreeWidget*>("stview_selectdir");
    listedAs = tree->currentItem()->text(0);
    EXPECT_FALSE(tree->currentItem()->icon(0).isNull()) << "listed without the folder icon";
    testing_ui::SaveScreenshot(&dialog, QStringLiteral("chooser-not-utf8"));
    QTest::mouseClick(ChooserButton(dialog, "btnOk"), Qt::LeftButton);
  });
  QTest::mouseClick(Child<QPushButton>("btnBrowse"), Qt::LeftButton);
  EXPECT_EQ(listedAs, QStringLiteral("caf\uFFFD"));
  // Mapping back to bytes must give the original bytes, not the U+FFFD text shown.
  EXPECT_EQ(BytesFromText(chooser.ChosenFolder()), bytes);
  auto* field = Child<app::TPathField>("edtDir");
  EXPECT_TRUE(field->DisplayedText().endsWith(QStringLiteral("/caf\uFFFD"))) << field->DisplayedText().toStdString();
  EXPECT_EQ(field->toolTip(), QDir::homePath() + QStringLiteral("/caf\uFFFD"));
  testing_ui::SaveScreenshot(&Window(), QStringLiteral("folder-not-utf8"));
  QFile ini(IniPath());
  ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
  // The settings file stores the raw bytes, matched against a whole OutPutDir line.
  EXPECT_TRUE(ini.readAll().contains("\nOutPutDir=" + bytes + "\n"));

  // Open turns the stored folder into a URL whose local file maps back to the same bytes.
  QTest::mouseClick(Child<QPushButton>("btnOpen"), Qt::LeftButton);
  ASSERT_EQ(OpenedUrls.size(), 1u);
  EXPECT_EQ(BytesFromText(OpenedUrls[0].toLocalFile()), bytes);
  ::rmdir(bytes.constData());
}

// With no folder chosen, Open shows AllUsersFolder.
TEST_F(TFolderTest, OpenShowsTheStoredFolderInTheFileBrowser) {
  ShowWindow();
  QTest::mouseClick(Child<QPushButton>("btnOpen"), Qt::LeftButton);
  ASSERT_EQ(OpenedUrls.size(), 1u);
  EXPECT_EQ(OpenedUrls[0], QUrl::fromLocalFile(AllUsersFolder()));
}

}  // namespace
}  // namespace vexa::test
