// The window in a Wayland session without a desktop behind it: the region
// selection names why it has no picture, the outline and the hot keys say
// what they need, in the chosen language.
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <cstdlib>

#include "AppUiSupport.h"
#include "UiTestSupport.h"
#include "core/LanguageFiles.h"
#include "ui/RegionOutline.h"

namespace vexa::test {
namespace {

// A Wayland session as the recorder tells one (the window itself stays on
// the test display).
class TWaylandSessionTest : public TMainWindowTest {
 protected:
  void SetUp() override {
    TMainWindowTest::SetUp();
    if (const char* old = std::getenv("WAYLAND_DISPLAY")) Old_ = old;
    setenv("WAYLAND_DISPLAY", "wayland-vexa-test", 1);
  }
  void TearDown() override {
    TMainWindowTest::TearDown();
    if (Old_.isEmpty())
      unsetenv("WAYLAND_DISPLAY");
    else
      setenv("WAYLAND_DISPLAY", Old_.constData(), 1);
  }
  QString Status() { return Child<QLabel>("lblRecorderStatus")->text(); }

 private:
  QByteArray Old_;
};

TEST_F(TWaylandSessionTest, ToolsTheDesktopCannotGiveSayWhy) {
  app::TfrmMain& window = ShowWindow();
  // Where no system-wide keys can be had, the status says how to bind the
  // control interface's commands instead; and, once, why no outline shows.
  const QString noOverlay =
      "No outline or frame around the region on this desktop: it offers no overlay layer (wlr-layer-shell; GNOME has "
      "none).";
  EXPECT_EQ(Status(), "No system-wide hot keys here: bind \"vexarec --start\", \"--pause\", \"--resume\" and "
                      "\"--stop\" to keys in the desktop's keyboard settings. " + noOverlay);
  {
    TMessageBoxAnswer answer(QMessageBox::Ok);
    QTest::mouseClick(Child<QPushButton>("btnSelect"), Qt::LeftButton);
    EXPECT_TRUE(answer.Answered());
    EXPECT_EQ(answer.Caption(), "Warning");
    // The test session's bus has no screen-cast portal to give the picture.
    EXPECT_TRUE(answer.Text().startsWith("The desktop gave no picture of the screen to select the region on: "))
        << answer.Text().toStdString();
    EXPECT_TRUE(answer.Text().contains("portal")) << answer.Text().toStdString();
    EXPECT_TRUE(answer.Text().endsWith(". Type the region in or choose a preset.")) << answer.Text().toStdString();
  }
  EXPECT_EQ(window.RegionWindow(), nullptr) << "no frozen desktop picture is shown";
  // Show Region asks for the outline itself: the status says why there is none.
  window.SetStatusText("Recorder Status:");
  QTest::mouseClick(Child<QPushButton>("btnShow"), Qt::LeftButton);
  EXPECT_EQ(Status(), noOverlay);
  EXPECT_FALSE(app::RegionOutlineShown());
  // A preset shows the outline where it can; here nothing more is said, and
  // the preset still sets the region.
  window.SetStatusText("Recorder Status:");
  PickInList(Child<QComboBox>("cmbPreset"), 2);
  EXPECT_EQ(Status(), "Recorder Status:");
  EXPECT_FALSE(app::RegionOutlineShown());
  EXPECT_EQ(Ini().ReadString("settings", "preset", ""), "2");
  testing_ui::SaveScreenshot(&window, QStringLiteral("main-window-wayland"));
}

TEST_F(TWaylandSessionTest, TheMessagesFollowTheChosenLanguage) {
  app::TfrmMain& window = ShowWindow();
  for (QAction* item : window.LanguageMenu()->actions())
    if (item->text() == QStringLiteral("deutsch")) item->trigger();
  const TLanguageFile german(LanguageFilePath(LanguageFolder(), QStringLiteral("German")));
  ASSERT_TRUE(german.IsLoaded());
  for (const char* key : {"WaylandNoScreenPicture", "NoOverlayLayer", "BindHotKeyCommands", "WaylandRegionSpansMonitors"})
    EXPECT_NE(german.Value("Messages", key, "<missing>"), "<missing>") << key;
  TMessageBoxAnswer answer(QMessageBox::Ok);
  QTest::mouseClick(Child<QPushButton>("btnSelect"), Qt::LeftButton);
  EXPECT_TRUE(answer.Answered());
  const QString german_ = german.Value("Messages", "WaylandNoScreenPicture", QString());
  EXPECT_TRUE(answer.Text().startsWith(german_.left(german_.indexOf("%1")))) << answer.Text().toStdString();
  EXPECT_TRUE(answer.Text().endsWith(german_.mid(german_.indexOf("%1") + 2))) << answer.Text().toStdString();
  testing_ui::SaveScreenshot(&window, QStringLiteral("main-window-wayland-german"));
}

}  // namespace
}  // namespace vexa::test
