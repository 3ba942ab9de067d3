// The window tests on the headless Wayland desktop: one QApplication on Qt's
// wayland platform. HOME and the configuration folder point into a
// temporary folder, so that no test touches the user's files.
#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QTemporaryDir home;
  if (!home.isValid()) return 2;
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
  qputenv("QT_QPA_PLATFORM", "wayland");
  ::testing::InitGoogleTest(&argc, argv);
  // Without the desktop there is no display to open: the tests skip.
  if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QApplication::setApplicationDisplayName("Vexa Screen Recorder");
  return RUN_ALL_TESTS();
}
