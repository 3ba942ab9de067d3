// What the window says when it cannot do what was asked: a Start that cannot
// record, an output folder that cannot be used, no program to show folders;
// one box each, in the window's language, never drawn over by the outline.
#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <string>

#include "AppUiSupport.h"
#include "FFEncode/EncoderTestSupport.h"
#include "Support/Folders.h"
#include "core/LanguageFiles.h"
#include "core/Messages.h"
#include "core/OutputFolder.h"
#include "core/RecordingController.h"
#include "ui/PathField.h"
#include "ui/RegionOutline.h"

// Xlib's macros (None, Bool) clash with Qt's names: included last.
#include <X11/Xlib.h>

namespace vexa::test {
namespace {

class TStartMessagesTest : public TMainWindowTest {
 protected:
  // Clicks Start; the boxes that opened (a warning answered with Ok, a
  // question with No), in the order they came.
  struct TBoxes {
    QStringList Warnings;
    QStringList Questions;
  };
  TBoxes ClickStart(QWidget* target = nullptr) {
    TMessageBoxAnswer second(QMessageBox::Ok, 1500);
    TMessageBoxAnswer first(QMessageBox::Ok, 20000);
    TMessageBoxAnswer question(QMessageBox::No, 20000);
    QTest::mouseClick(target ? target : Child<QPushButton>("btnStart"), Qt::LeftButton);
    QTest::qWait(300);  // a second box would come now
    TBoxes boxes;
    for (const TMessageBoxAnswer* answer : {&first, &second})
      if (answer->Answered()) {
        EXPECT_EQ(answer->Caption(), "Warning");
        boxes.Warnings << answer->Text();
      }
    if (question.Answered()) boxes.Questions << question.Text();
    return boxes;
  }

  void ChooseLanguage(const QString& caption) {
    for (QAction* item : Window().LanguageMenu()->actions())
      if (item->text() == caption) item->trigger();
    ASSERT_FALSE(Window().CurrentLanguage().isEmpty());
  }
};

TEST_F(TStartMessagesTest, AnOutputFolderThatCannotBeWrittenIsNamedWithTheSystemsReason) {
  const QString locked = QString::fromStdString(UnwritableFolder(TempPath("unwritable").toStdString()));
  const QString reason = QString::fromLocal8Bit(CreateFileError(locked.toStdString()).c_str());
  ASSERT_FALSE(reason.isEmpty()) << "the test needs a folder it cannot write";
  TIniFile ini = Ini();
  ini.WriteBool("settings", "firstrun", false);
  ini.WriteString("settings", "OutPutDir", locked);
  ShowSmallRegion();
  EXPECT_EQ(Child<QLineEdit>("edtDir")->text(), locked);
  const TBoxes boxes = ClickStart();
  EXPECT_EQ(boxes.Warnings, QStringList{QStringLiteral("Cannot write into the output folder %1: %2.").arg(locked, reason)});
  EXPECT_TRUE(boxes.Questions.isEmpty());
  EXPECT_EQ(Window().State(), rsIdle);
  EXPECT_TRUE(Child<QPushButton>("btnStart")->isEnabled());
}

TEST_F(TStartMessagesTest, ARegionOffTheScreenIsSaidAsSuchAndTheSoundStaysOn) {
  app::TfrmMain& window = ShowSmallRegion();
  const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
  Child<QLineEdit>("edtLeft")->setText(QString::number(screen.width() + 10));
  ASSERT_TRUE(Child<QCheckBox>("chk_audio")->isChecked());
  const QString before = IniText();
  const TBoxes boxes = ClickStart();
  EXPECT_TRUE(boxes.Questions.isEmpty()) << boxes.Questions.join('\n').toStdString();
  EXPECT_EQ(boxes.Warnings, QStringList{QStringLiteral("The region at %1,0 lies outside the screen, which is %2 x %3 "
                                                       "pixels.")
                                            .arg(screen.width() + 10)
                                            .arg(screen.width())
                                            .arg(screen.height())});
  EXPECT_TRUE(Child<QCheckBox>("chk_audio")->isChecked());
  EXPECT_EQ(IniText(), before) << "no setting changes";
  EXPECT_EQ(window.State(), rsIdle);
  EXPECT_TRUE(QDir(AllUsersFolder()).entryList(QDir::Files).isEmpty());
}

TEST_F(TStartMessagesTest, AFieldOutOfItsRangeGivesOneBoxNamingTheFieldInTheWindowsLanguage) {
  ShowSmallRegion();
  auto* width = Child<QLineEdit>("edtW");
  width->clear();
  // Start clicked while the empty field has the focus: one box only, and the
  // same on the next Start.
  width->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return width->hasFocus(); }));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const TBoxes boxes = ClickStart();
    EXPECT_EQ(boxes.Warnings, QStringList{"Width must be a whole number from 8 to 32767."});
    EXPECT_EQ(Window().State(), rsIdle);
  }
  // Show Region says the same.
  Child<QLineEdit>("edtH")->setText("0");
  width->setText("640");
  EXPECT_EQ(ClickStart(Child<QPushButton>("btnShow")).Warnings,
            QStringList{"Height must be a whole number from 8 to 32767."});
  EXPECT_EQ(app::CurrentRegionOutline(), nullptr);

  ChooseLanguage("deutsch");
  EXPECT_EQ(ClickStart().Warnings, QStringList{"Höhe muss eine ganze Zahl von 8 bis 32767 sein."});
}

TEST_F(TStartMessagesTest, AnOutputFolderThatHasGoneFallsBackAndFieldSettingsAndFileAgree) {
  ShowSmallRegion();
  // The folder the field shows can no longer be made: a file is in its place.
  ASSERT_TRUE(QDir(AllUsersFolder()).removeRecursively());
  QFile blocker(AllUsersFolder());
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const QString fallback = QDir::homePath() + "/videoconverter";
  const TBoxes boxes = ClickStart();
  EXPECT_EQ(boxes.Warnings, QStringList{QStringLiteral("The output folder %1 cannot be created: %2. Recordings go into "
                                                       "%3 instead.")
                                            .arg(AllUsersFolder(), SystemErrorText(ENOTDIR), fallback)});
  ASSERT_TRUE(QTest::qWaitFor([&] { return Window().State() == rsRecording; }));
  EXPECT_EQ(Child<QLineEdit>("edtDir")->text(), fallback);
  EXPECT_EQ(Ini().ReadString("settings", "OutPutDir", ""), fallback);
  EXPECT_EQ(QFileInfo(Window().Controller().OutputFileName()).absolutePath(), fallback);
  QTest::qWait(600);
  QTest::mouseClick(Child<QPushButton>("btnStop"), Qt::LeftButton);
  EXPECT_TRUE(IsFinishedFile(ReadBack(Window().Controller().OutputFileName().toStdString())));
  // The folder shown afterwards is the same one.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !OpenedUrls.empty(); }));
  EXPECT_EQ(OpenedUrls.back(), QUrl::fromLocalFile(fallback));
}

TEST_F(TStartMessagesTest, TheFolderFieldShowsTheWholePath) {
  const QString deep = TempPath("a folder with a long name/Recordings of the weekly meeting/screen recordings 2024");
  ASSERT_TRUE(QDir().mkpath(deep));
  TIniFile ini = Ini();
  ini.WriteBool("settings", "firstrun", false);
  ini.WriteString("settings", "OutPutDir", deep);
  app::TfrmMain& window = ShowWindow();
  auto* field = Window().findChild<app::TPathField*>("edtDir");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->text(), deep);
  EXPECT_EQ(field->toolTip(), deep);
  EXPECT_FALSE(field->isEnabled());
  // Too long for the field: shortened in the middle, its start and the
  // folder's own name kept, and it fits.
  const QString shown = field->DisplayedText();
  EXPECT_NE(shown, deep);
  EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
  EXPECT_TRUE(shown.startsWith(deep.left(4))) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("2024")) << shown.toStdString();
  EXPECT_LE(field->fontMetrics().horizontalAdvance(shown), field->width());
  testing_ui::SaveScreenshot(&window, "main-folder-long-path");
  // A short path is shown whole.
  field->setText("/tmp");
  EXPECT_EQ(field->DisplayedText(), "/tmp");
  EXPECT_EQ(field->toolTip(), "/tmp");
}

// A folder of programs for PATH, with an xdg-open that finds no program for
// folders (as on a machine without a file manager), or none at all.
QString ProgramFolder(const QString& base, bool withOpener) {
  const QString folder = base + (withOpener ? "/bin-opener" : "/bin-empty");
  QDir().mkpath(folder);
  if (withOpener) {
    QFile opener(folder + "/xdg-open");
    opener.open(QIODevice::WriteOnly);
    opener.write("#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
    opener.close();
    opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  return folder;
}

TEST_F(TStartMessagesTest, WithoutAProgramToShowFoldersTheFolderIsNamedOnce) {
  for (const bool withOpener : {false, true}) {
    SCOPED_TRACE(withOpener ? "an opener that fails" : "no opener");
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", ProgramFolder(TempPath(""), withOpener).toUtf8());
    app::TfrmMain& window = ShowWindow();
    window.UseSystemOpener();
    {
      TMessageBoxAnswer answer(QMessageBox::Ok);
      QTest::mouseClick(Child<QPushButton>("btnOpen"), Qt::LeftButton);
      EXPECT_TRUE(QTest::qWaitFor([&] { return answer.Answered(); }, 10000));
      EXPECT_EQ(answer.Text(), QStringLiteral("No program to show folders was found. Your recordings are in %1")
                                   .arg(AllUsersFolder()));
    }
    {
      TMessageBoxAnswer answer(QMessageBox::Ok, 3000);
      QTest::mouseClick(Child<QPushButton>("btnOpen"), Qt::LeftButton);
      QTest::qWait(2000);
      EXPECT_FALSE(answer.Answered()) << "said once";
    }
    qputenv("PATH", path);
    TearDown();
    SetUp();
  }
}

TEST_F(TStartMessagesTest, MessageBoxesStayAboveTheOutline) {
  const QString locked = QString::fromStdString(UnwritableFolder(TempPath("unwritable").toStdString()));
  TIniFile ini = Ini();
  ini.WriteBool("settings", "firstrun", false);
  ini.WriteString("settings", "OutPutDir", locked);
  app::TfrmMain& window = ShowWindow();
  // The outline across the middle of the window, where boxes open.
  const QRect frame = window.frameGeometry();
  auto* left = Child<QLineEdit>("edtLeft");
  Child<QLineEdit>("edtTop")->setText(QString::number(frame.top() + 20));
  Child<QLineEdit>("edtW")->setText(QString::number(frame.width() / 2));
  Child<QLineEdit>("edtH")->setText(QString::number(frame.height() - 40));
  left->setText(QString::number(frame.left() + frame.width() / 4));
  QTest::mouseClick(Child<QPushButton>("btnShow"), Qt::LeftButton);
  ASSERT_NE(app::CurrentRegionOutline(), nullptr);
  // Start while the focus is in a region field: leaving it shows the
  // outline again, while the box is open.
  left->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return left->hasFocus(); }));
  int boxes = 0;
  int greenInBox = -1;
  bool outlineVisible = true;
  auto* timer = new QTimer(&window);
  QObject::connect(timer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || !box->button(QMessageBox::Ok)) return;
    timer->stop();
    ++boxes;
    QTest::qWait(300);  // the field's focus-out has been handled meanwhile
    outlineVisible = app::CurrentRegionOutline() && app::CurrentRegionOutline()->isVisible();
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const QRect area = box->frameGeometry() & shot.rect();
    greenInBox = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x)
        if ((shot.pixel(x, y) & 0xFFFFFF) == 0x008000) ++greenInBox;
    shot.copy(area.adjusted(-40, -40, 40, 40)).save(qEnvironmentVariable("VEXA_SCREENSHOT_DIR").isEmpty()
                                                         ? QString()
                                                         : qEnvironmentVariable("VEXA_SCREENSHOT_DIR") +
                                                               "/box-over-outline.png");
    box->button(QMessageBox::Ok)->click();
    timer->start();
  });
  timer->start(50);
  QTest::mouseClick(Child<QPushButton>("btnStart"), Qt::LeftButton);
  QTest::qWait(300);
  timer->stop();
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(greenInBox, 0);
  EXPECT_FALSE(outlineVisible);
  // Afterwards the outline shows again.
  ASSERT_NE(app::CurrentRegionOutline(), nullptr);
  EXPECT_TRUE(QTest::qWaitFor([] { return app::CurrentRegionOutline()->isVisible(); }));
}

// Whether the capture's ring is shown above the window `above`: the stacking
// order of the root's children, bottom to top.
bool CaptureRingAbove(unsigned long above) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  int ring = -1, box = -1;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      XWindowAttributes attributes;
      if (XFetchName(display, children[i], &name) && name && std::string(name) == "Vexa capture frame" &&
          XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
        ring = static_cast<int>(i);
      if (name) XFree(name);
      if (children[i] == above) box = static_cast<int>(i);
    }
    XFree(children);
  }
  XCloseDisplay(display);
  return ring >= 0 && ring > box;
}

TEST_F(TStartMessagesTest, TheRecordingsRingStaysUnderTheExitQuestion) {
  app::TfrmMain& window = ShowWindow();
  // A region across the middle of the window, where the question opens.
  const QRect frame = window.frameGeometry();
  Child<QLineEdit>("edtLeft")->setText(QString::number(frame.left() + frame.width() / 4));
  Child<QLineEdit>("edtTop")->setText(QString::number(frame.top() + 20));
  Child<QLineEdit>("edtW")->setText(QString::number(frame.width() / 2 / 2 * 2));
  Child<QLineEdit>("edtH")->setText(QString::number((frame.height() - 40) / 2 * 2));
  QTest::mouseClick(Child<QPushButton>("btnStart"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.State() == rsRecording; }));
  QTest::qWait(700);  // the ring flashes
  int checks = 0;
  bool ringAbove = false;
  auto* timer = new QTimer(&window);
  QObject::connect(timer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    // Over a second and more, through the ring's flashes.
    ringAbove |= CaptureRingAbove(box->winId());
    if (++checks < 30) return;
    timer->stop();
    box->button(QMessageBox::No)->click();
  });
  timer->start(50);
  EXPECT_FALSE(window.close());
  EXPECT_EQ(checks, 30);
  EXPECT_FALSE(ringAbove);
  EXPECT_EQ(window.State(), rsRecording);
  // Once the question is answered the ring shows again, above the windows.
  EXPECT_TRUE(QTest::qWaitFor([&] { return CaptureRingAbove(window.winId()); }, 3000));
  QTest::mouseClick(Child<QPushButton>("btnStop"), Qt::LeftButton);
}

TEST_F(TStartMessagesTest, EveryMessageHasItsEnglishAndGermanText) {
  const TLanguageFile english(LanguageFilePath(VEXA_SOURCE_LANGUAGE_DIR, "English"));
  const TLanguageFile german(LanguageFilePath(VEXA_SOURCE_LANGUAGE_DIR, "German"));
  const QRegularExpression placeholder("%\\d");
  for (const TMessageText* message : msg::AllMessages) {
    SCOPED_TRACE(message->Key);
    const QString expected = QString::fromUtf8(message->English);
    EXPECT_EQ(english.Value("Messages", message->Key, "<missing>"), expected);
    const QString translated = german.Value("Messages", message->Key, "<missing>");
    EXPECT_NE(translated, "<missing>");
    EXPECT_NE(translated, expected);
    QStringList wanted, found;
    for (const auto& m : placeholder.globalMatch(expected)) wanted << m.captured();
    for (const auto& m : placeholder.globalMatch(translated)) found << m.captured();
    wanted.sort();
    found.sort();
    EXPECT_EQ(found, wanted) << translated.toStdString();
  }
  // And the window uses them.
  ShowWindow();
  ChooseLanguage("deutsch");
  EXPECT_EQ(Window().Text(msg::AlreadyRunning), "Vexa Screen Recorder läuft auf dieser Anzeige bereits.");
  ChooseLanguage("english");
  EXPECT_EQ(Window().Text(msg::AlreadyRunning), QString::fromUtf8(msg::AlreadyRunning.English));
}

}  // namespace
}  // namespace vexa::test
