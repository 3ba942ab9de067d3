/*
 * Checks the language-file support: a fixed table of known languages with their native captions
 * and locales, the listing of .ini files in a folder, and the reading of one file into sections
 * and keys. Lookups of captions and file names match exact text only, while section and key
 * lookups ignore case. Each test writes its own files into a temporary folder that is removed when
 * the test ends, so the tests share no state.
 */
#include "core/LanguageFiles.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vexa {
namespace {

// Writes the bytes to the path and replaces any file there. ASSERT_TRUE inside a void helper
// returns only from this helper, so a failed open does not stop the calling test by itself.
void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

TEST(LanguageFiles, KnownNamesHaveTheirNativeCaptionsBothWays) {
  int count = 0;
  const TKnownLanguage* known = KnownLanguages(&count);
  // The table holds exactly 11 entries, and the checks below pin its first and last file names, so
  // reordering the table changes them.
  ASSERT_EQ(count, 11);
  EXPECT_STREQ(known[0].fileName, "Chinese-Simplified");
  EXPECT_STREQ(known[10].fileName, "Afrikaans");
  EXPECT_EQ(LanguageCaption(QStringLiteral("Vietnamese")), QStringLiteral("tiếng Việt"));
  EXPECT_EQ(LanguageCaption(QStringLiteral("German")), QStringLiteral("deutsch"));
  EXPECT_EQ(LanguageCaption(QStringLiteral("Japanese")), QStringLiteral("日本語"));
  EXPECT_EQ(LanguageLocale(QStringLiteral("Portuguese")), QStringLiteral("pt_BR"));
  EXPECT_EQ(LanguageLocale(QStringLiteral("Chinese-Traditional")), QStringLiteral("zh_TW"));
  EXPECT_TRUE(LanguageLocale(QStringLiteral("Klingon")).isEmpty());
  EXPECT_EQ(LanguageFileForCaption(QStringLiteral("tiếng Việt")), QStringLiteral("Vietnamese"));
  EXPECT_EQ(LanguageFileForCaption(QStringLiteral("中文繁體")), QStringLiteral("Chinese-Traditional"));
  // Exact text only: no case folding, no other names.
  EXPECT_TRUE(LanguageCaption(QStringLiteral("german")).isEmpty());
  EXPECT_TRUE(LanguageCaption(QStringLiteral("Klingon")).isEmpty());
  EXPECT_TRUE(LanguageFileForCaption(QStringLiteral("Deutsch")).isEmpty());
}

TEST(LanguageFiles, ListingFindsIniFilesOnlyAndAMissingFolderGivesNothing) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // An empty folder lists nothing before any file is written.
  EXPECT_TRUE(ListLanguageFiles(dir.path()).isEmpty());
  WriteFile(dir.filePath("German.ini"), "");
  WriteFile(dir.filePath("Klingon.ini"), "");
  WriteFile(dir.filePath(".Hidden.ini"), "");
  WriteFile(dir.filePath("notes.txt"), "");
  QStringList names = ListLanguageFiles(dir.path());
  names.sort();
  // The listing drops the .ini extension, keeps a name that starts with a dot and skips other
  // extensions. The order is not fixed, hence the sort above.
  EXPECT_EQ(names, (QStringList{".Hidden", "German", "Klingon"}));
  EXPECT_TRUE(ListLanguageFiles(dir.filePath("absent")).isEmpty());
}

TEST(LanguageFiles, ReadsSectionsAndKeysWithoutRegardToCase) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("German.ini");
  // The file opens with a UTF-8 byte-order mark before a comment line and uses CRLF line ends, and
  // the reader must get past both.
  WriteFile(path,
            "\xEF\xBB\xBF; comment\r\n"
            "[Translations]\r\n"
            "btnStart.Caption = &Starten\r\n"
            "btnStart.Hint=Taste Alt+s, dann S, T\r\n"
            "BTNSTART.CAPTION=second\r\n"
            ".Caption=alle\r\n"
            "quoted.Caption=\"  mit Leerzeichen \"\r\n"
            "empty.Caption=\r\n"
            "[Messages]\r\n"
            "M1=Nachricht\r\n");
  const TLanguageFile file(path);
  ASSERT_TRUE(file.IsLoaded());
  // A lower-case key finds btnStart.Caption, and the later BTNSTART.CAPTION=second does not
  // replace it: of duplicate keys, the first one wins. The spaces around '=' are trimmed.
  EXPECT_EQ(file.Translation("btnstart.caption", "x"), QStringLiteral("&Starten"));
  EXPECT_EQ(file.Translation("btnStart.Hint", "x"), QStringLiteral("Taste Alt+s, dann S, T"));
  EXPECT_EQ(file.Translation(".Caption", "x"), QStringLiteral("alle"));
  // Surrounding double quotes are removed and the spaces inside them are kept.
  EXPECT_EQ(file.Translation("quoted.Caption", "x"), QStringLiteral("  mit Leerzeichen "));
  // An empty value gives an empty string, not the default "x".
  EXPECT_EQ(file.Translation("empty.Caption", "x"), QString());
  EXPECT_EQ(file.Translation("absent.Caption", "kept"), QStringLiteral("kept"));
  EXPECT_EQ(file.Value("messages", "m1", ""), QStringLiteral("Nachricht"));
  // Keys are looked up only in the section that is named.
  EXPECT_EQ(file.Value("Messages", "btnStart.Caption", "none"), QStringLiteral("none"));
  // Keys come back in file order, spelled as they first appear, and the duplicate is left out.
  EXPECT_EQ(file.Keys("TRANSLATIONS"),
            (QStringList{"btnStart.Caption", "btnStart.Hint", ".Caption", "quoted.Caption", "empty.Caption"}));
  EXPECT_EQ(file.Keys("Messages"), QStringList{"M1"});
  EXPECT_TRUE(file.Keys("absent").isEmpty());

  // A missing file gives an object that reports itself not loaded and returns each default.
  const TLanguageFile missing(dir.filePath("French.ini"));
  EXPECT_FALSE(missing.IsLoaded());
  EXPECT_EQ(missing.Translation("btnStart.Caption", "kept"), QStringLiteral("kept"));
}

}  // namespace
}  // namespace vexa
