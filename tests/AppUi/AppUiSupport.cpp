/*
 * Implements the helpers of the window tests: choosing a combo box entry through its open popup,
 * answering the next modal message box from a polling timer, faking Alt+letter through XTest, and
 * the main-window fixture. The fixture points ALLUSERSPROFILE into its temporary folder in SetUp
 * and restores the old value in TearDown. It creates the window lazily on the fixture's settings
 * file, and it collects the URLs the window asks to open in OpenedUrls instead of opening them.
 */
#include "AppUiSupport.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "ui/LanguageLoader.h"
#include "ui/RegionOutline.h"

namespace vexa::test {

void PickInList(QComboBox* list, int index) {
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(list->isEnabled()) << list->objectName().toStdString();
  list->showPopup();
  QAbstractItemView* view = list->view();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window()));
  // The row is looked up under the combo's model column and the view's root index, so it is the
  // same cell the combo displays.
  const QModelIndex item = view->model()->index(index, list->modelColumn(), view->rootIndex());
  ASSERT_TRUE(item.isValid()) << "entry " << index << " of " << list->objectName().toStdString();
  // Walk to the entry in the open list and take it with Enter (a click right
  // after the list opens may be taken for the end of the opening click).
  view->setCurrentIndex(item);
  QTest::keyClick(view, Qt::Key_Return);
  // The popup window hides once Enter takes the entry; waiting for that keeps the next step from
  // running while the popup still holds focus.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !view->window()->isVisible(); }));
  EXPECT_EQ(list->currentIndex(), index) << list->objectName().toStdString();
}

TMessageBoxAnswer::TMessageBoxAnswer(QMessageBox::StandardButton button, int timeoutMs) {
  // The timer is parented to qApp, not to this object, so it can outlive the answer object; it
  // deletes itself when it answers, times out or sees the cancel flag.
  auto* timer = new QTimer(qApp);
  timer->setInterval(20);
  // The count is in 20 ms ticks: 20000 ms gives 1000 ticks, after which the timer deletes itself
  // without answering.
  auto remaining = std::make_shared<int>(timeoutMs / 20);
  // The lambda captures copies of the shared pointers, so the flags and strings it writes stay
  // alive even after the answer object is gone.
  auto answered = Answered_;
  auto cancelled = Cancelled_;
  auto caption = Caption_;
  auto text = Text_;
  QObject::connect(timer, &QTimer::timeout, timer, [=] {
    if (*cancelled || --*remaining < 0) {
      timer->deleteLater();
      return;
    }
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // A missing box, or one without the wanted button, is not an answer; the timer keeps polling
    // until the count runs out.
    if (!box || !box->isVisible()) return;
    QAbstractButton* target = box->button(button);
    if (!target) return;
    *caption = box->windowTitle();
    *text = box->text();
    *answered = true;
    // Stopped before the click, so that no later tick can answer a second box that the click's
    // handlers may open.
    timer->stop();
    timer->deleteLater();
    target->click();
  });
  timer->start();
}

// Only raises the shared flag; the timer sees it on its next tick and deletes itself.
TMessageBoxAnswer::~TMessageBoxAnswer() { *Cancelled_ = true; }

void PressAltKey(char letter) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
  // XStringToKeysym takes the keysym name, which for a letter is the lowercase letter; 'S' becomes
  // "s", so no Shift is pressed.
  const char name[2] = {static_cast<char>(std::tolower(letter)), 0};
  const KeyCode key = XKeysymToKeycode(display, XStringToKeysym(name));
  ASSERT_NE(alt, 0);
  ASSERT_NE(key, 0);
  XTestFakeKeyEvent(display, alt, True, 0);
  XTestFakeKeyEvent(display, key, True, 0);
  XTestFakeKeyEvent(display, key, False, 0);
  XTestFakeKeyEvent(display, alt, False, 0);
  // Flushes the four events to the server before the connection is closed.
  XSync(display, False);
  XCloseDisplay(display);
}

void TMainWindowTest::SetUp() {
  ASSERT_TRUE(Temp_.isValid());
  // qgetenv gives a null QByteArray when the variable is unset; TearDown uses that to tell unset
  // from empty.
  OldAllUsers_ = qgetenv("ALLUSERSPROFILE");
  qputenv("ALLUSERSPROFILE", Temp_.filePath("allusers").toUtf8());
}

void TMainWindowTest::TearDown() {
  // Dismiss whatever modal box a failed test left open, then close without asking.
  Window_.reset();
  // Runs after the window is gone, so nothing can reopen the outline.
  app::CloseRegionOutline();
  UseToolkitLanguage(QStringLiteral("English"));  // a language chosen by the test ends with it
  if (OldAllUsers_.isNull())
    qunsetenv("ALLUSERSPROFILE");
  else
    qputenv("ALLUSERSPROFILE", OldAllUsers_);
}

app::TfrmMain& TMainWindowTest::Window() {
  if (!Window_) {
    Window_ = std::make_unique<app::TfrmMain>();
    Window_->SetIniFileName(IniPath());
    // The lambda captures this, so the window must not outlive the fixture; TearDown resets it
    // first.
    Window_->SetUrlOpener([this](const QUrl& url) { OpenedUrls.push_back(url); });
  }
  return *Window_;
}

app::TfrmMain& TMainWindowTest::ShowSmallRegion() {
  app::TfrmMain& window = ShowWindow();
  Child<QLineEdit>("edtLeft")->setText("0");
  Child<QLineEdit>("edtTop")->setText("0");
  Child<QLineEdit>("edtW")->setText("320");
  Child<QLineEdit>("edtH")->setText("240");
  return window;
}

app::TfrmMain& TMainWindowTest::ShowWindow() {
  app::TfrmMain& window = Window();
  // Only the first call shows and waits; later calls return the window at once.
  if (!window.isVisible()) {
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    QTest::qWait(20);
  }
  return window;
}

QString TMainWindowTest::IniText() const {
  QFile file(IniPath());
  // A missing or unreadable file gives an empty string rather than a failure.
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  return QString::fromUtf8(file.readAll());
}

}  // namespace vexa::test
