// Several monitors on the Wayland desktop: a "Full Screen" preset for each,
// and a typed region across two of them refused with the reason (the
// desktop shares one monitor per recording).
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "AppUi/AppUiSupport.h"
#include "WaylandSupport/WaylandDesktop.h"

namespace vexa::test {
namespace {

// Starts from a desktop with one output and adds a 1024x768 one to its right for each test.
class TWaylandMonitorsTest : public TMainWindowTest {
 protected:
  void SetUp() override {
    VEXA_REQUIRE_WAYLAND();
    TMainWindowTest::SetUp();
    const std::vector<TOutputInfo> outputs = SwayOutputs();
    // Exactly one output must exist at first, so the added one is the second.
    ASSERT_EQ(outputs.size(), 1u);
    First = outputs.front();
    Second = AddOutput(1024, 768);
    ASSERT_FALSE(Second.empty());
    // The toolkit learns of the new screen.
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::screens().size() == 2; }, 5000));
  }
  // Disables the added output after each test; nothing is sent when SetUp failed before adding
  // one.
  void TearDown() override {
    if (!Second.empty()) SwayCommand("output " + Second + " disable");
    TMainWindowTest::TearDown();
  }

  TOutputInfo First;
  std::string Second;
};

TEST_F(TWaylandMonitorsTest, EachMonitorHasAPresetAndARegionAcrossTwoIsRefused) {
  app::TfrmMain& window = ShowWindow();
  QComboBox* presets = Child<QComboBox>("cmbPreset");
  // Five presets: items 3 and 4 are the two monitors' "Full Screen" entries.
  ASSERT_EQ(presets->count(), 5);
  // x is where the second output begins: with First 1280 wide at 0, x is 1280.
  const int x = First.Rect.X + First.Rect.Width;
  EXPECT_EQ(presets->itemText(3), QStringLiteral("Full Screen: %1 (%2x%3 at 0,0)")
                                      .arg(QString::fromStdString(First.Name))
                                      .arg(First.Rect.Width)
                                      .arg(First.Rect.Height));
  EXPECT_EQ(presets->itemText(4),
            QStringLiteral("Full Screen: %1 (1024x768 at %2,0)").arg(QString::fromStdString(Second)).arg(x));
  PickInList(presets, 4);
  EXPECT_EQ(Child<QLineEdit>("edtLeft")->text(), QString::number(x));
  EXPECT_EQ(Child<QLineEdit>("edtW")->text(), "1024");
  EXPECT_EQ(Child<QLineEdit>("edtH")->text(), "768");

  // Preset 0, then a typed region from x-100 to x+100, 1180 to 1380 for x = 1280, which crosses
  // the boundary between the monitors.
  PickInList(presets, 0);
  Child<QLineEdit>("edtLeft")->setText(QString::number(x - 100));
  Child<QLineEdit>("edtTop")->setText("100");
  Child<QLineEdit>("edtW")->setText("200");
  Child<QLineEdit>("edtH")->setText("100");
  // Set up before the click, because the refusal box appears during it; afterwards the test reads
  // whether it was answered and its text.
  TMessageBoxAnswer answer(QMessageBox::Ok);
  QTest::mouseClick(Child<QPushButton>("btnStart"), Qt::LeftButton);
  EXPECT_TRUE(answer.Answered());
  EXPECT_EQ(answer.Text(), "The region lies on 2 monitors. On Wayland a recording shows one monitor: choose a region "
                           "within one monitor, for example with a monitor's \"Full Screen\" preset.");
  // The refused start leaves the window idle.
  EXPECT_EQ(window.State(), rsIdle);
}

}  // namespace
}  // namespace vexa::test
