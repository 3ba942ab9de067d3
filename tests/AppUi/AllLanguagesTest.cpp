// The shipped language files and the windows in each of them: every text
// German translates is there in every language, the hot keys keep their
// meaning, the menu names each language in its own words, and every tab and
// option dialog shows its texts whole. With VEXA_SCREENSHOT_DIR set, the
// pictures of every tab and dialog in every language are saved there.
#include "AppUi/AppUiSupport.h"
#include "AppUi/UiTestSupport.h"
#include "core/LanguageFiles.h"
#include "ui/LanguageLoader.h"

#include <QAction>
#include <QCoreApplication>
#include <QDialog>
#include <QFont>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontDialog>
#include <QLabel>
#include <QLibraryInfo>
#include <QMenu>
#include <QPushButton>
#include <QSet>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace vexa {
namespace {

// The tests read the language files from the source tree. The window test at 755 instead reads the
// folder the window itself loads from.
const QString kSourceFolder = QStringLiteral(VEXA_SOURCE_LANGUAGE_DIR);

// KnownLanguages hands back an array and its count. Each entry's fileName is a language name
// without ".ini", such as "German", taken as Latin-1.
QStringList KnownFileNames() {
  int count = 0;
  const TKnownLanguage* known = KnownLanguages(&count);
  QStringList names;
  for (int i = 0; i < count; ++i) names << QString::fromLatin1(known[i].fileName);
  return names;
}

// Shipped loads a language file from the source folder. IsLoaded tells whether the file was found.
TLanguageFile Shipped(const QString& name) { return TLanguageFile(LanguageFilePath(kSourceFolder, name)); }

// The accelerator letter of a caption ("De&tener" -> 't', "开始(&S)" -> 's'),
// or 0 when it has none; more than one is an error the test reports.
QChar Accelerator(const QString& caption, int* count) {
  // A "&&" pair stands for a literal ampersand and is stepped over. A trailing '&' is never read,
  // since i + 1 must stay inside the caption. With several accelerators the last one wins, and
  // count records all of them. Example: "A&&B&c" skips the pair at index 1, finds 'c' after index
  // 4, and gives 'c' with a count of 1.
  QChar letter;
  *count = 0;
  for (qsizetype i = 0; i + 1 < caption.size(); ++i) {
    if (caption[i] != QLatin1Char('&')) continue;
    if (caption[i + 1] == QLatin1Char('&')) {
      ++i;
      continue;
    }
    // The letter is lowered, so "&S" and "&s" both compare equal to the lowercase hot keys below.
    letter = caption[i + 1].toLower();
    ++*count;
  }
  return letter;
}

TEST(ShippedLanguages, EveryLanguageHasEveryKeyOfGermanWithAText) {
  const TLanguageFile german = Shipped(QStringLiteral("German"));
  ASSERT_TRUE(german.IsLoaded()) << kSourceFolder.toStdString();
  // German's keys are the reference list that every language must cover.
  const QStringList keys = german.Keys(QStringLiteral("Translations"));
  ASSERT_FALSE(keys.isEmpty());
  for (const QString& name : KnownFileNames()) {
    const TLanguageFile file = Shipped(name);
    ASSERT_TRUE(file.IsLoaded()) << name.toStdString() << ".ini is not in " << kSourceFolder.toStdString();
    QStringList missing;
    for (const QString& key : keys)
      if (file.Translation(key, QString()).trimmed().isEmpty()) missing << key;
    EXPECT_TRUE(missing.isEmpty()) << name.toStdString() << " lacks " << missing.join(QStringLiteral(", ")).toStdString();
    // For Messages only the presence of each key is checked, ignoring case, and not its text.
    for (const QString& key : german.Keys(QStringLiteral("Messages")))
      EXPECT_TRUE(file.Keys(QStringLiteral("Messages")).contains(key, Qt::CaseInsensitive))
          << name.toStdString() << " lacks Messages/" << key.toStdString();
  }
}

TEST(ShippedLanguages, EveryLanguageSaysItsOwnWordsAndNotTheEnglishOnes) {
  // Words the languages share with English as software writes them.
  const QSet<QString> shared{QStringLiteral("Video"),   QStringLiteral("Audio"),    QStringLiteral("Mono"),
                             QStringLiteral("Stereo"),  QStringLiteral("Position"), QStringLiteral("Options"),
                             QStringLiteral("&Pause"),  QStringLiteral("S&top"),    QStringLiteral("Status:"),
                             QStringLiteral("Open"),    QStringLiteral("&Start"),   QStringLiteral("Version:"),
                             QStringLiteral("Manual")};
  const TLanguageFile english = Shipped(QStringLiteral("English"));
  ASSERT_TRUE(english.IsLoaded());
  // The keys come from German, as in the test above, so English's own extras play no part.
  const QStringList keys = Shipped(QStringLiteral("German")).Keys(QStringLiteral("Translations"));
  for (const QString& name : KnownFileNames()) {
    if (name == QStringLiteral("English")) continue;
    const TLanguageFile file = Shipped(name);
    QStringList untranslated;
    for (const QString& key : keys) {
      const QString text = file.Translation(key, QString());
      // A text counts as untranslated when it equals the English one and is not among the shared
      // words. Example: "Open" may stay as it is, but an English "Save" in French would be
      // reported.
      if (text == english.Translation(key, QString()) && !shared.contains(text)) untranslated << key;
    }
    EXPECT_TRUE(untranslated.isEmpty()) << name.toStdString() << " keeps the English "
                                        << untranslated.join(QStringLiteral(", ")).toStdString();
  }
}

TEST(ShippedLanguages, TheRecordingButtonsKeepTheirHotKeysAndDistinctAccelerators) {
  struct TButton {
    const char* name;
    QChar hotKey;  // the system-wide key with Alt; 0 for none
  };
  const TButton buttons[] = {{"btnStart", QLatin1Char('s')}, {"btnPause", QLatin1Char('p')},
                             {"btnResume", QLatin1Char('r')}, {"btnStop", QLatin1Char('t')},
                             {"btnExit", QChar()}};
  // Alt with these letters belongs to the Start, Pause, Resume and Stop hot keys.
  const QString hotKeyLetters = QStringLiteral("sprt");
  for (const QString& name : KnownFileNames()) {
    const TLanguageFile file = Shipped(name);
    QSet<QChar> used;
    for (const TButton& button : buttons) {
      const QString key = QLatin1String(button.name);
      const QString caption = file.Translation(key + QStringLiteral(".Caption"), QString());
      int count = 0;
      const QChar letter = Accelerator(caption, &count);
      const std::string where = name.toStdString() + " " + caption.toStdString();
      EXPECT_EQ(count, 1) << where;
      // A caption with no accelerator inserts the null QChar. A second such caption would fail
      // here as well as on the count.
      EXPECT_FALSE(used.contains(letter)) << where << ": the accelerator of another button";
      used.insert(letter);
      // Alt with S, P, R or T belongs to its recording action everywhere.
      if (hotKeyLetters.contains(letter)) {
        // btnExit has no hot key, so any of the four letters on it fails this check.
        EXPECT_EQ(letter, button.hotKey) << where;
      }
      // Only buttons that have a hot key must name it in their hint. The check ignores case
      // because hotKey is lowercase while a hint may write "Alt+S".
      if (!button.hotKey.isNull()) {
        const QString hint = file.Translation(key + QStringLiteral(".Hint"), QString());
        EXPECT_TRUE(hint.contains(QStringLiteral("Alt+") + button.hotKey, Qt::CaseInsensitive))
            << name.toStdString() << " " << hint.toStdString();
      }
    }
  }
}

using TAllLanguagesWindowTest = test::TMainWindowTest;

QList<QDialog*> OptionDialogs(QWidget& window) {
  QList<QDialog*> dialogs;
  // Dialogs that are not found are left out. The window test requires all three of them.
  for (const char* name : {"frmAddTextOptions", "frmAddTimestampOptions", "frmAddImageOptions"})
    if (auto* dialog = window.findChild<QDialog*>(QLatin1String(name))) dialogs << dialog;
  return dialogs;
}

TEST_F(TAllLanguagesWindowTest, TheMenuNamesElevenLanguagesInTheirOwnWords) {
  app::TfrmMain& window = ShowWindow();
  QStringList captions;
  for (QAction* item : window.LanguageMenu()->actions()) captions << item->text();
  // Both lists are sorted, so the order of the menu does not matter, only its captions.
  captions.sort();
  QStringList wanted{QStringLiteral("中文简体"),   QStringLiteral("中文繁體"), QStringLiteral("english"),
                     QStringLiteral("français"), QStringLiteral("deutsch"),  QStringLiteral("日本語"),
                     QStringLiteral("português"), QStringLiteral("русский"), QStringLiteral("español"),
                     QStringLiteral("tiếng Việt"), QStringLiteral("afrikaans")};
  wanted.sort();
  EXPECT_EQ(captions, wanted);
}

// Chooses the language in the menu, as a user does, and lets the layouts
// take the new texts' sizes.
void Choose(app::TfrmMain& window, const QString& name) {
  bool chosen = false;
  for (QAction* item : window.LanguageMenu()->actions()) {
    // The menu item is matched by its caption for the language, so this goes through the same
    // action a user clicks.
    if (item->text() == LanguageCaption(name)) {
      item->trigger();
      chosen = true;
    }
  }
  ASSERT_TRUE(chosen) << name.toStdString();
  // The short wait lets pending events run, so the layouts resize to the new texts before anything
  // is measured.
  QTest::qWait(50);
}

TEST_F(TAllLanguagesWindowTest, QtsOwnDialogsSpeakTheChosenLanguageWhereQtHasItAndEnglishElsewhere) {
  app::TfrmMain& window = ShowWindow();
  const QString translations = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  ASSERT_TRUE(QFileInfo::exists(translations + QStringLiteral("/qtbase_de.qm")))
      << "Qt's translations are not installed in " << translations.toStdString();
  const QString english = QStringLiteral("&Font");
  // The lambda asks the current translators each time it is called. It therefore shows whatever
  // language is installed at that moment.
  const auto shown = [] { return QCoreApplication::translate("QFontDialog", "&Font"); };
  // German first, so that a language Qt lacks must undo it.
  QStringList order{QStringLiteral("German")};
  order << KnownFileNames();
  int translated = 0;
  for (const QString& name : order) {
    Choose(window, name);
    const QString locale = LanguageLocale(name);
    // Qt's texts are expected to be translated only for a non-English locale whose
    // qtbase_<locale>.qm file is installed.
    const bool qtHasIt = locale != QStringLiteral("en") &&
                         QFileInfo::exists(translations + QStringLiteral("/qtbase_%1.qm").arg(locale));
    if (qtHasIt) {
      EXPECT_NE(shown(), english) << name.toStdString();
      ++translated;
    } else {
      EXPECT_EQ(shown(), english) << name.toStdString();
    }
  }
  EXPECT_GE(translated, 8);  // all but English, Vietnamese and Afrikaans, with the German twice

  // The font dialog behind "Font" has taken the language already.
  Choose(window, QStringLiteral("German"));
  // FontDialog1 already exists with the window. Its labels must be translated before it is ever
  // shown.
  auto* fontDialog = window.findChild<QFontDialog*>(QStringLiteral("FontDialog1"));
  ASSERT_NE(fontDialog, nullptr);
  QStringList labels;
  for (QLabel* label : fontDialog->findChildren<QLabel*>()) labels << label->text();
  EXPECT_TRUE(labels.contains(shown())) << labels.join(QStringLiteral(" | ")).toStdString();
  fontDialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(fontDialog));
  testing_ui::SaveScreenshot(fontDialog, QStringLiteral("German-FontDialog1"));
  fontDialog->hide();
  // English is chosen again, so the window is left as it was at the start.
  Choose(window, QStringLiteral("English"));
}

// Scripts beyond the Latin one that a language's texts are written in.
QFontDatabase::WritingSystem ScriptOf(const QString& name) {
  // Every language not listed here is written in the Latin script only.
  if (name == QStringLiteral("Chinese-Simplified")) return QFontDatabase::SimplifiedChinese;
  if (name == QStringLiteral("Chinese-Traditional")) return QFontDatabase::TraditionalChinese;
  if (name == QStringLiteral("Japanese")) return QFontDatabase::Japanese;
  if (name == QStringLiteral("Russian")) return QFontDatabase::Cyrillic;
  if (name == QStringLiteral("Vietnamese")) return QFontDatabase::Vietnamese;
  return QFontDatabase::Latin;
}

TEST_F(TAllLanguagesWindowTest, EveryTabAndOptionDialogShowsEveryLanguageWhole) {
  // Without a font for a script its texts are drawn as empty boxes, which
  // no size check can tell from letters.
  for (const QString& name : KnownFileNames())
    ASSERT_FALSE(QFontDatabase::families(ScriptOf(name)).isEmpty())
        << "no font for " << name.toStdString() << " (scripts/setup-deps.sh installs one)";

  app::TfrmMain& window = ShowWindow();
  auto* tabs = Child<QTabWidget>("PageControl1");
  ASSERT_NE(tabs, nullptr);
  const QList<QDialog*> dialogs = OptionDialogs(window);
  ASSERT_EQ(dialogs.size(), 3);
  // The names follow the tab order and serve only in messages and picture names. The check that
  // there are exactly 4 tabs keeps tabNames[index] in range.
  const char* tabNames[] = {"settings", "capture", "watermark", "about"};
  ASSERT_EQ(tabs->count(), 4);

  for (const QString& name : KnownFileNames()) {
    SCOPED_TRACE(name.toStdString());
    Choose(window, name);
    // The file is read from the folder the window loads from, so the expected texts are exactly
    // those the window used.
    const TLanguageFile file(LanguageFilePath(LanguageFolder(), name));
    ASSERT_TRUE(file.IsLoaded());
    // Every caption is the language's.
    QList<QWidget*> windows{&window};
    for (QDialog* dialog : dialogs) windows << dialog;
    for (QWidget* w : windows) {
      for (QObject* o : testing_ui::TranslatableComponents(w)) {
        const QString key = o->objectName() + QStringLiteral(".Caption");
        // The "<no text>" default makes a caption that is missing from the file fail the check,
        // unless the widget happens to show that same text.
        EXPECT_EQ(testing_ui::TextOf(o), file.Translation(key, QStringLiteral("<no text>"))) << key.toStdString();
      }
    }
    for (QDialog* dialog : dialogs)
      EXPECT_EQ(dialog->windowTitle(), file.Translation(dialog->objectName() + QStringLiteral(".Caption"), {}));
    // A tab's text is looked up by the object name of its page widget, not by its index.
    for (int index = 0; index < tabs->count(); ++index) {
      EXPECT_EQ(tabs->tabText(index),
                file.Translation(tabs->widget(index)->objectName() + QStringLiteral(".Caption"), {}));
    }

    // ...and shown whole on every tab and in every dialog.
    for (int index = 0; index < tabs->count(); ++index) {
      tabs->setCurrentIndex(index);
      // After a tab switch, a short wait lets its page lay out before clipped texts are looked
      // for.
      QTest::qWait(30);
      const QStringList clipped = testing_ui::ClippedTexts(&window);
      EXPECT_TRUE(clipped.isEmpty()) << tabNames[index] << ":\n  "
                                     << clipped.join(QStringLiteral("\n  ")).toStdString();
      testing_ui::SaveScreenshot(&window, name + QStringLiteral("-") + QLatin1String(tabNames[index]));
    }
    for (QDialog* dialog : dialogs) {
      dialog->show();
      // The dialog must be on screen and laid out before its texts can be measured.
      ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
      const QStringList clipped = testing_ui::ClippedTexts(dialog);
      EXPECT_TRUE(clipped.isEmpty()) << dialog->objectName().toStdString() << ":\n  "
                                     << clipped.join(QStringLiteral("\n  ")).toStdString();
      testing_ui::SaveScreenshot(dialog, name + QStringLiteral("-") + dialog->objectName());
      dialog->hide();
    }
  }
  tabs->setCurrentIndex(0);
}

TEST_F(TAllLanguagesWindowTest, ALargerDesktopFontGrowsTheWindowInsteadOfClippingItsTexts) {
  // The window is taken unshown, so its first layout already uses the larger font. For example, a
  // 9-point font becomes 12.6 points.
  app::TfrmMain& window = Window();
  QFont large = window.font();
  large.setPointSizeF(large.pointSizeF() * 1.4);
  window.setFont(large);
  ShowWindow();
  auto* tabs = Child<QTabWidget>("PageControl1");
  ASSERT_NE(tabs, nullptr);
  // These three cover the Latin, Cyrillic and Japanese scripts that ScriptOf distinguishes.
  for (const QString& name : {QStringLiteral("English"), QStringLiteral("Russian"), QStringLiteral("Japanese")}) {
    SCOPED_TRACE(name.toStdString());
    Choose(window, name);
    // The window must have grown beyond these sizes to fit the larger texts.
    EXPECT_GT(window.width(), 433);
    EXPECT_GT(window.height(), 423);
    for (int index = 0; index < tabs->count(); ++index) {
      tabs->setCurrentIndex(index);
      QTest::qWait(30);
      const QStringList clipped = testing_ui::ClippedTexts(&window);
      EXPECT_TRUE(clipped.isEmpty()) << index << ":\n  " << clipped.join(QStringLiteral("\n  ")).toStdString();
    }
    // The first tab is shown again before the picture of each language is taken.
    tabs->setCurrentIndex(0);
    QTest::qWait(30);
    testing_ui::SaveScreenshot(&window, name + QStringLiteral("-large-font"));
  }
}

}  // namespace
}  // namespace vexa
