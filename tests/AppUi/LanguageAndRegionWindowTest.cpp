// The main window with the languages, the option dialogs and the region
// selection window it opens.
#include "AppUi/AppUiSupport.h"
#include "AppUi/UiTestSupport.h"
#include "core/LanguageFiles.h"
#include "ui/ScreenShotMain.h"

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace vexa {
namespace {

using TMainWindowLanguageTest = test::TMainWindowTest;

using testing_ui::TextOf;
using testing_ui::TranslatableComponents;

TEST_F(TMainWindowLanguageTest, TheShippedGermanTranslationRenamesAllFourWindows) {
  app::TfrmMain& window = ShowWindow();
  QStringList captions;
  // The language menu lists each language under its own name, in lowercase here.
  for (QAction* item : window.LanguageMenu()->actions()) captions << item->text();
  ASSERT_TRUE(captions.contains(QStringLiteral("deutsch"))) << captions.join(',').toStdString();
  ASSERT_TRUE(captions.contains(QStringLiteral("english")));

  const QString folder = LanguageFolder();
  // The expected texts are read from the shipped German file itself, so the test follows whatever
  // that file says.
  const TLanguageFile german(LanguageFilePath(folder, QStringLiteral("German")));
  ASSERT_TRUE(german.IsLoaded());
  QList<QWidget*> windows{&window};
  // The three option dialogs are children of the main window, found by object name; with it they
  // make up the four windows.
  for (const char* name : {"frmAddTextOptions", "frmAddTimestampOptions", "frmAddImageOptions"}) {
    auto* dialog = window.findChild<QDialog*>(QLatin1String(name));
    ASSERT_NE(dialog, nullptr) << name;
    windows << dialog;
  }
  // Triggering the entry captioned "deutsch" switches the language for all four windows at once.
  for (QAction* item : window.LanguageMenu()->actions())
    if (item->text() == QStringLiteral("deutsch")) item->trigger();

  int checked = 0;
  for (QWidget* w : windows) {
    for (QObject* o : TranslatableComponents(w)) {
      const QString key = o->objectName() + QStringLiteral(".Caption");
      // "<missing>" as the default separates a key that is absent from the file from one that
      // translates to an empty string.
      const QString wanted = german.Translation(key, QStringLiteral("<missing>"));
      EXPECT_NE(wanted, QStringLiteral("<missing>")) << key.toStdString();
      EXPECT_EQ(TextOf(o), wanted) << key.toStdString();
      ++checked;
    }
  }
  // More than 60 checks show the walk over TranslatableComponents really reached the windows'
  // components.
  EXPECT_GT(checked, 60);
  auto* start = window.findChild<QPushButton*>(QStringLiteral("btnStart"));
  ASSERT_NE(start, nullptr);
  // A tooltip comes from the ".Hint" key, not from ".Caption".
  EXPECT_EQ(start->toolTip(), german.Translation(QStringLiteral("btnStart.Hint"), QString()));
  auto* tabs = window.findChild<QTabWidget*>();
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs->tabText(0), QStringLiteral("Einstellungen"));
  // The new texts change the widths, so the layouts get a moment before the screenshot.
  QTest::qWait(50);  // the layouts take the new texts' sizes
  testing_ui::SaveScreenshot(&window, QStringLiteral("main-window-german"));
}

TEST_F(TMainWindowLanguageTest, OkInTheRegionWindowFillsTheMainWindowAndTheSettingsFile) {
  app::TfrmMain& window = ShowWindow();
  auto* select = window.findChild<QPushButton*>(QStringLiteral("btnSelect"));
  ASSERT_NE(select, nullptr);
  QTest::mouseClick(select, Qt::LeftButton);
  auto* region = qobject_cast<TfrmScreenShots*>(window.RegionWindow());
  ASSERT_NE(region, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(region));
  // Dragging from 120,80 to 440,320 marks a region at left 120, top 80, of 440−120 = 320 by 320−80
  // = 240 pixels.
  testing_ui::Drag(region, {120, 80}, {440, 320});
  region->repaint();
  // A double click inside the region confirms it and hides the region window.
  testing_ui::SendMouse(region, QEvent::MouseButtonDblClick, {200, 200}, Qt::LeftButton, Qt::LeftButton);
  EXPECT_FALSE(region->isVisible());
  EXPECT_EQ(window.findChild<QLineEdit*>(QStringLiteral("edtLeft"))->text(), QStringLiteral("120"));
  EXPECT_EQ(window.findChild<QLineEdit*>(QStringLiteral("edtTop"))->text(), QStringLiteral("80"));
  EXPECT_EQ(window.findChild<QLineEdit*>(QStringLiteral("edtW"))->text(), QStringLiteral("320"));
  EXPECT_EQ(window.findChild<QLineEdit*>(QStringLiteral("edtH"))->text(), QStringLiteral("240"));
  EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("lblRecorderStatus"))->text(),
            QStringLiteral("Recorder Status: select region 320 x 240"));
  // Read back from the file rather than the window, so this checks that the values were written
  // out straight away.
  const TIniFile ini = Ini();
  EXPECT_TRUE(ini.ReadBool(QStringLiteral("settings"), QStringLiteral("fullscreen"), false));
  EXPECT_EQ(ini.ReadString(QStringLiteral("settings"), QStringLiteral("left"), QString()), QStringLiteral("120"));
  EXPECT_EQ(ini.ReadString(QStringLiteral("settings"), QStringLiteral("width"), QString()), QStringLiteral("320"));
}

}  // namespace
}  // namespace vexa
