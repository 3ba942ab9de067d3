/*
 * Checks how ApplyLanguage and FillLanguageMenu use language files written into a temporary
 * folder. The tests cover which widget kinds take a caption or a hint by object name, how a window
 * takes its title from its own name, that an absent file changes nothing, and how the language
 * menu is built and named. Each test writes its files through the fixture, builds a small widget
 * tree, applies a language to it and compares the texts.
 */
#include "ui/LanguageLoader.h"

#include "core/LanguageFiles.h"

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace vexa {
namespace {

// Creates a widget under its parent and names it, since the loader finds each key by the
// component's object name.
template <typename T>
T* Make(const char* name, QWidget* parent) {
  auto* w = new T(parent);
  w->setObjectName(QLatin1String(name));
  return w;
}

// A window with one component of every kind the language files reach, and
// some they do not.
struct TSampleWindow {
  // Declared first because members are initialised in declaration order, and the members below
  // take &window as their parent; the window then owns and deletes them.
  QWidget window;
  QLabel* label = Make<QLabel>("lblPreset", &window);
  QLabel* fixedLabel = Make<QLabel>("lblFixed", &window);
  QCheckBox* check = Make<QCheckBox>("chkMouse", &window);
  QRadioButton* radio = Make<QRadioButton>("rdoStereo", &window);
  QPushButton* button = Make<QPushButton>("btnStart", &window);
  QPushButton* untouched = Make<QPushButton>("btnExit", &window);
  QToolButton* toggle = Make<QToolButton>("SpeedButton1", &window);
  QLineEdit* edit = Make<QLineEdit>("edtLeft", &window);
  QGroupBox* group = Make<QGroupBox>("grpScreenRegion", &window);
  QTabWidget* tabs = Make<QTabWidget>("PageControl1", &window);
  // Created without a parent; addTab in the constructor moves it into the tab widget, which then
  // owns it.
  QWidget* page = Make<QWidget>("TabSheet1", nullptr);
  QMenu* menu = Make<QMenu>("Language", &window);
  // The leading and trailing spaces are kept on purpose: the file's quoted value checks that the
  // loader keeps them.
  QAction* help = new QAction(QStringLiteral(" Help "), &window);

  TSampleWindow() {
    label->setText(QStringLiteral("Preset:"));
    fixedLabel->setText(QStringLiteral("Short"));
    // A fixed width lets the test see that only a label without one is resized to its new text.
    fixedLabel->setFixedWidth(40);
    check->setText(QStringLiteral("Doesn't capture the mouse."));
    radio->setText(QStringLiteral("Stereo"));
    button->setText(QStringLiteral("&Start"));
    button->setToolTip(QStringLiteral("Hotkey"));
    untouched->setText(QStringLiteral("&Exit"));
    untouched->setToolTip(QStringLiteral("leave"));
    toggle->setText(QStringLiteral("x"));
    edit->setText(QStringLiteral("10"));
    group->setTitle(QStringLiteral("Screen Region"));
    tabs->addTab(page, QStringLiteral("Settings"));
    menu->setTitle(QStringLiteral("Language"));
    help->setObjectName(QStringLiteral("Help"));
  }
};

class LanguageLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  // LanguageFilePath maps a language name to its file in the folder; the file is flushed and
  // closed when QFile goes out of scope.
  void WriteLanguage(const QString& name, const QByteArray& text) {
    QFile file(LanguageFilePath(dir_.path(), name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }

  QTemporaryDir dir_;
};

TEST_F(LanguageLoaderTest, TranslatesEachKindByNameAndLeavesOthersAlone) {
  // Keys for the tool button and the line edit are present on purpose, to show that these kinds
  // ignore them; the [Messages] section must not affect the captions either.
  WriteLanguage("German",
                "[Translations]\n"
                "lblPreset.Caption=Vorgabe:\n"
                "lblFixed.Caption=Ein viel längerer Text\n"
                "chkMouse.Caption=Mauszeiger nicht aufnehmen.\n"
                "rdoStereo.Caption=Zweikanal\n"
                "btnStart.Caption=&Starten\n"
                "btnStart.Hint=Tastenkürzel Alt+S\n"
                "SpeedButton1.Caption=no\n"
                "edtLeft.Caption=no\n"
                "grpScreenRegion.Caption=Bildschirmbereich\n"
                "TabSheet1.Caption=Einstellungen\n"
                "Language.Caption=Sprache\n"
                "Help.Caption=\" Hilfe \"\n"
                "[Messages]\nM1=x\n");
  TSampleWindow w;
  ApplyLanguage(&w.window, dir_.path(), QStringLiteral("German"));
  EXPECT_EQ(w.label->text(), QStringLiteral("Vorgabe:"));
  // A label, check box or radio button also takes its new caption as its tooltip.
  EXPECT_EQ(w.label->toolTip(), QStringLiteral("Vorgabe:"));
  // The label without a fixed width is resized to exactly the advance of its new text.
  EXPECT_EQ(w.label->width(), QFontMetrics(w.label->font()).horizontalAdvance(QStringLiteral("Vorgabe:")));
  EXPECT_EQ(w.fixedLabel->text(), QStringLiteral("Ein viel längerer Text"));
  EXPECT_EQ(w.fixedLabel->width(), 40);
  EXPECT_EQ(w.check->text(), QStringLiteral("Mauszeiger nicht aufnehmen."));
  EXPECT_EQ(w.check->toolTip(), QStringLiteral("Mauszeiger nicht aufnehmen."));
  EXPECT_EQ(w.radio->text(), QStringLiteral("Zweikanal"));
  EXPECT_EQ(w.radio->toolTip(), QStringLiteral("Zweikanal"));
  EXPECT_EQ(w.button->text(), QStringLiteral("&Starten"));
  EXPECT_EQ(w.button->toolTip(), QStringLiteral("Tastenkürzel Alt+S"));
  // btnExit has no key in the file, so both its text and its tooltip stay as they were.
  EXPECT_EQ(w.untouched->text(), QStringLiteral("&Exit"));
  EXPECT_EQ(w.untouched->toolTip(), QStringLiteral("leave"));
  EXPECT_EQ(w.toggle->text(), QStringLiteral("x"));
  EXPECT_EQ(w.edit->text(), QStringLiteral("10"));
  EXPECT_EQ(w.group->title(), QStringLiteral("Bildschirmbereich"));
  EXPECT_EQ(w.tabs->tabText(0), QStringLiteral("Einstellungen"));
  EXPECT_EQ(w.menu->title(), QStringLiteral("Sprache"));
  // The surrounding quotes are removed, but the spaces inside them are kept.
  EXPECT_EQ(w.help->text(), QStringLiteral(" Hilfe "));
}

TEST_F(LanguageLoaderTest, TheWindowTakesItsTitleFromItsOwnName) {
  WriteLanguage("German", "[Translations]\nfrmAddTextOptions.Caption=Optionen für Text\n");
  QWidget named;
  named.setObjectName(QStringLiteral("frmAddTextOptions"));
  named.setWindowTitle(QStringLiteral("Add Text Options"));
  QWidget other;
  other.setObjectName(QStringLiteral("frmAddImageOptions"));
  other.setWindowTitle(QStringLiteral("Add Watermark Options"));
  QWidget unnamed;
  unnamed.setWindowTitle(QStringLiteral("Untitled"));
  // Each window's title is keyed by its own object name; a name with no key, or no name at all,
  // leaves the title as it is.
  for (QWidget* w : {&named, &other, &unnamed}) ApplyLanguage(w, dir_.path(), QStringLiteral("German"));
  EXPECT_EQ(named.windowTitle(), QStringLiteral("Optionen für Text"));
  EXPECT_EQ(other.windowTitle(), QStringLiteral("Add Watermark Options"));
  EXPECT_EQ(unnamed.windowTitle(), QStringLiteral("Untitled"));
}

TEST_F(LanguageLoaderTest, AVanishedFileLeavesEveryTextAsItIs) {
  TSampleWindow w;
  w.label->setToolTip(QStringLiteral("Preset:"));
  // No French file was written, so the file is absent and nothing changes.
  ApplyLanguage(&w.window, dir_.path(), QStringLiteral("French"));
  EXPECT_EQ(w.label->text(), QStringLiteral("Preset:"));
  EXPECT_EQ(w.button->text(), QStringLiteral("&Start"));
  EXPECT_EQ(w.button->toolTip(), QStringLiteral("Hotkey"));
  EXPECT_EQ(w.group->title(), QStringLiteral("Screen Region"));
  EXPECT_EQ(w.tabs->tabText(0), QStringLiteral("Settings"));
  EXPECT_EQ(w.menu->title(), QStringLiteral("Language"));
}

TEST_F(LanguageLoaderTest, TheMenuOffersKnownLanguagesInFileOrderWithTheirOwnNames) {
  QMenu menu;
  QStringList chosen;
  // The list holds an unknown name, a second "german" that differs only in case, and a name with
  // non-Latin letters; only three entries come out, in the order of the list.
  FillLanguageMenu(&menu, {"Vietnamese", "Klingon", "German", "german", "English", "中文简体"},
                   [&](const QString& name) { chosen << name; });
  QStringList captions;
  for (QAction* a : menu.actions()) captions << a->text();
  EXPECT_EQ(captions, (QStringList{"tiếng Việt", "deutsch", "english"}));
  menu.actions().first()->trigger();
  menu.actions().at(1)->trigger();
  // The callback receives the file's language name, not the caption shown in the menu.
  EXPECT_EQ(chosen, (QStringList{"Vietnamese", "German"}));

  QMenu empty;
  // A folder that does not exist and an empty folder both give a menu with no entries.
  FillLanguageMenu(&empty, ListLanguageFiles(dir_.filePath("missing")), [](const QString&) {});
  EXPECT_TRUE(empty.actions().isEmpty());
  FillLanguageMenu(&empty, ListLanguageFiles(dir_.path()), [](const QString&) {});
  EXPECT_TRUE(empty.actions().isEmpty());
}

TEST_F(LanguageLoaderTest, AFileWithTheBareCaptionKeyRenamesEveryLanguageItem) {
  // The bare ".Caption" key reaches every entry FillLanguageMenu made, while the menu named
  // Language keeps its title because this file has no Language.Caption.
  WriteLanguage("German", "[Translations]\n.Caption=Sprache wählen\n");
  WriteLanguage("English", "[Translations]\nLanguage.Caption=Language\n");
  QWidget window;
  auto* menu = new QMenu(QStringLiteral("Language"), &window);
  menu->setObjectName(QStringLiteral("Language"));
  QStringList chosen;
  FillLanguageMenu(menu, ListLanguageFiles(dir_.path()), [&](const QString& name) {
    chosen << name;
    ApplyLanguage(&window, dir_.path(), name);
  });
  // Two files in the folder give two entries.
  ASSERT_EQ(menu->actions().size(), 2);
  for (QAction* a : menu->actions())
    if (a->text() == QStringLiteral("deutsch")) a->trigger();
  EXPECT_EQ(chosen, QStringList{"German"});
  for (QAction* a : menu->actions()) EXPECT_EQ(a->text(), QStringLiteral("Sprache wählen"));
  EXPECT_EQ(menu->title(), QStringLiteral("Language"));
  // A caption that is no language's own name chooses nothing.
  menu->actions().first()->trigger();
  EXPECT_EQ(chosen, QStringList{"German"});
}

}  // namespace
}  // namespace vexa
