/*
 * Tests the settings layer. They cover how TIniFile reads and writes the INI file: number and
 * boolean conventions, UTF-8 and other bytes, one-key edits that keep every other line, and
 * replacement that survives kills, links and permissions. They also check default values and
 * option lists, colour and font settings, the global object and where its settings file lives,
 * output-folder fallbacks with their messages, and which controls each recorder state enables.
 * SettingsTest gives each test a fresh temporary folder with a settings file not yet created and a
 * TIniFile on it. OutputFolderTest adds HOME and ALLUSERSPROFILE inside that folder and a
 * TTestHost whose Warnings and FolderChanges the tests inspect.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <random>

#include "App/AppTestSupport.h"
#include "Support/Folders.h"
#include "core/FileNameText.h"
#include "core/GlobalUnit.h"
#include "core/IniFile.h"
#include "core/OutputFolder.h"
#include "core/Settings.h"

using namespace vexa;
using vexa::test::FileText;
using vexa::test::TScopedEnv;
using vexa::test::TTestHost;

namespace {

// Members initialise in declaration order, which this order relies on: IniPath is built from Dir,
// and Ini from IniPath.
class SettingsTest : public testing::Test {
 protected:
  // The file is closed when the helper returns, so the text is on disk before Ini reads it; a
  // failed open ends only this helper, not the calling test.
  void WriteFile(const QByteArray& text) {
    QFile file(IniPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }
  // Gives the raw bytes without any decoding, and an empty array when the file cannot be opened.
  static QByteArray FileBytes(const QString& APath) {
    QFile file(APath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  QTemporaryDir Dir;
  QString IniPath = Dir.filePath(QStringLiteral("vexascreenrecorder.ini"));
  TIniFile Ini{IniPath};
};

TEST_F(SettingsTest, MissingFileYieldsEveryDefault) {
  ASSERT_FALSE(QFile::exists(IniPath));
  // Each key of the table reads back its own Default text while no file exists; the streamed
  // section and name identify a failing key.
  for (const TSettingKey& key : keys::AllSettingKeys())
    EXPECT_EQ(ReadSetting(Ini, key), QString::fromUtf8(key.Default)) << key.Section << "/" << key.Name;
  EXPECT_EQ(ReadIntSetting(Ini, keys::BitRate), 768);
  EXPECT_TRUE(ReadBoolSetting(Ini, keys::RecordWithAudio));
  EXPECT_TRUE(ReadBoolSetting(Ini, keys::Stereo));
  EXPECT_FALSE(ReadBoolSetting(Ini, keys::FullScreen));
  EXPECT_EQ(ReadSetting(Ini, keys::Left) + ReadSetting(Ini, keys::Top) + ReadSetting(Ini, keys::Width) +
                ReadSetting(Ini, keys::Height),
            QStringLiteral("1010800600"));
  EXPECT_EQ(ReadSetting(Ini, keys::FrameRate), QStringLiteral("15"));
  // The list shows the rate a fresh installation records.
  EXPECT_EQ(FrameRates().value(ReadIntSetting(Ini, keys::FrameRateIndex)), QStringLiteral("15"));
  // Run after all the reads above, so none of them may have created the file.
  EXPECT_FALSE(QFile::exists(IniPath)) << "reading never creates the file";
}

// -777 marks a rejected text. Hex is accepted with 0x, 0X or $, and surrounding spaces are
// trimmed. Trailing characters, a fraction, a bare prefix and a decimal beyond 32 bits are
// rejected. 0xFFFFFFFF wraps to -1 as a 32-bit pattern, and the lowest int is accepted exactly.
TEST_F(SettingsTest, IntegersAndBooleansFollowTheFileConventions) {
  struct TCase {
    const char* Text;
    int Expected;  // -777: the default
  } cases[] = {{"12", 12},      {" -5 ", -5},   {"0x1F", 31},   {"0X1f", 31},        {"$1F", 31},
               {"+7", 7},       {"abc", -777},  {"", -777},     {"12abc", -777},     {"1.5", -777},
               {"0x", -777},    {"99999999999", -777},          {"-2147483648", -2147483647 - 1},
               {"0xFFFFFFFF", -1}};
  for (const TCase& c : cases) {
    ASSERT_TRUE(Ini.WriteString("s", "n", QString::fromUtf8(c.Text)));
    EXPECT_EQ(Ini.ReadInteger("s", "n", -777), c.Expected) << '"' << c.Text << '"';
  }
  // Any non-zero integer is true and 0 is false. A text that is not a number yields the default,
  // so "yes" follows its default and "true" with default false gives false.
  struct TBoolCase {
    const char* Text;
    bool Default;
    bool Expected;
  } bools[] = {{"1", false, true}, {"0", true, false}, {"2", false, true}, {"-1", false, true},
               {"yes", true, true}, {"yes", false, false}, {"true", false, false}};
  for (const TBoolCase& c : bools) {
    ASSERT_TRUE(Ini.WriteString("s", "b", QString::fromUtf8(c.Text)));
    EXPECT_EQ(Ini.ReadBool("s", "b", c.Default), c.Expected) << c.Text;
  }
  // Booleans are stored as 1 or 0 text and integers as plain decimal, as the two reads below show.
  ASSERT_TRUE(Ini.WriteBool("s", "b", true));
  ASSERT_TRUE(Ini.WriteInteger("s", "i", -42));
  EXPECT_EQ(Ini.ReadString("s", "b", ""), QStringLiteral("1"));
  EXPECT_EQ(Ini.ReadString("s", "i", ""), QStringLiteral("-42"));
}

TEST_F(SettingsTest, TextsRoundTripInUtf8KeyByKey) {
  // Spaces at both ends, quotes, separators, an empty value and an embedded equals sign must all
  // come back exactly as written, each under its own key.
  const QString values[] = {QStringLiteral("Recording "), QStringLiteral("  both ends  "),
                            QStringLiteral("\"quoted\""), QStringLiteral("Grüße 録画 = ; [x]"),
                            QString(), QStringLiteral("a=b")};
  int n = 0;
  for (const QString& v : values) {
    const QString key = QStringLiteral("k%1").arg(n++);
    ASSERT_TRUE(Ini.WriteString(QStringLiteral("texts"), key, v));
    EXPECT_EQ(Ini.ReadString(QStringLiteral("texts"), key, QStringLiteral("?")), v) << v.toStdString();
  }
  // The non-ASCII text is found in the file's text as written, not escaped.
  EXPECT_TRUE(FileText(IniPath).contains(QStringLiteral("Grüße 録画")));
  // A line break cannot split a key into two lines (or inject another key).
  ASSERT_TRUE(Ini.WriteString("texts", "multi", "one\r\ntwo\nfirstrun=0"));
  // CR LF and LF each become one space, so the whole value stays on one line and the text after
  // the break never becomes a key of its own.
  EXPECT_EQ(Ini.ReadString("texts", "multi", ""), QStringLiteral("one two firstrun=0"));
  EXPECT_FALSE(Ini.ValueExists("texts", "firstrun"));
}

TEST_F(SettingsTest, WritesChangeOneKeyAndKeepTheRest) {
  // The file mixes a comment, a capitalised section and key, spaces around the equals sign and a
  // blank line, all with CR LF endings.
  WriteFile("; kept comment\r\n[Settings]\r\nLeft=1\r\nother = x y \r\n\r\n[fontoptions]\r\nposition=3\r\n");
  EXPECT_EQ(Ini.ReadString("settings", "left", ""), QStringLiteral("1")) << "names match without case";
  // Read values lose the spaces around them, while the line itself stays untouched in the file.
  EXPECT_EQ(Ini.ReadString("settings", "other", ""), QStringLiteral("x y"));
  ASSERT_TRUE(Ini.WriteString("settings", "left", "25"));
  ASSERT_TRUE(Ini.WriteString("settings", "top", "30"));       // new key, same section
  ASSERT_TRUE(Ini.WriteString("imageoptions", "position", "9"));  // new section
  // The existing key is rewritten in place under the name as written now. The new key goes after
  // the last key of its section, before the blank line, and the new section goes at the end. New
  // lines use the file's CR LF, and every other byte stays.
  EXPECT_EQ(FileText(IniPath),
            QStringLiteral("; kept comment\r\n[Settings]\r\nleft=25\r\nother = x y \r\ntop=30\r\n\r\n[fontoptions]\r\n"
                           "position=3\r\n[imageoptions]\r\nposition=9\r\n"));
  EXPECT_EQ(Ini.ReadInteger("fontoptions", "position", 1), 3);
  EXPECT_EQ(Ini.ReadInteger("imageoptions", "position", 1), 9);
}

// Bytes that are not UTF-8 (a path written by another program in Latin-1)
// stay as they are when another key is written, in memory copies too.
TEST_F(SettingsTest, BytesThatAreNotUtf8SurviveAWrite) {
  // The literal is split so that \xed ends there; joined to the following text, the hex escape
  // would also swallow the letters d and e.
  const QByteArray text("[settings]\nOutPutDir=/home/j\xf6rg/V\xed" "deos\n; caf\xe9\nleft=1\n");
  {
    QFile file(IniPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }
  ASSERT_TRUE(Ini.WriteString("settings", "left", "25"));
  QFile file(IniPath);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Only the edited line changes; the other lines keep their exact bytes.
  EXPECT_EQ(file.readAll(), QByteArray(text).replace("left=1", "left=25"));

  // The memory copy gives a name a TIniFile can read and write without touching IniPath, as the
  // last check shows.
  TIniMemoryCopy copy(IniPath);
  ASSERT_TRUE(copy.Ok());
  TIniFile inMemory(copy.Name());
  EXPECT_EQ(inMemory.ReadInteger("settings", "left", 0), 25);
  ASSERT_TRUE(inMemory.WriteString("settings", "top", "7"));
  EXPECT_EQ(inMemory.ReadInteger("settings", "top", 0), 7);
  EXPECT_EQ(Ini.ReadInteger("settings", "top", 0), 0) << "the copy was written to the file";
}

// Such a value read and written again keeps its bytes: the folder is the
// same folder.
TEST_F(SettingsTest, ValueThatIsNotUtf8IsWrittenBackAsItsBytes) {
  // A value that is not valid UTF-8 still reads as a QString, and BytesFromText turns it back into
  // the same bytes.
  WriteFile("[settings]\nOutPutDir=/home/j\xf6rg/V\xed" "deos\n");
  const QString folder = Ini.ReadString("settings", "OutPutDir", QString());
  EXPECT_EQ(BytesFromText(folder), QByteArray("/home/j\xf6rg/V\xed" "deos"));
  ASSERT_TRUE(Ini.WriteString("settings", "OutPutDir", folder + QStringLiteral("/caf\u00e9")));
  // The old part of the value goes back as its original bytes, while the appended character is
  // written in UTF-8.
  EXPECT_EQ(FileBytes(IniPath), QByteArray("[settings]\nOutPutDir=/home/j\xf6rg/V\xed" "deos/caf\xc3\xa9\n"));
}

// Names take the cl prefix in any case. $ values are eight hex digits with red in the lowest byte:
// $000000FF is red 0xFF0000, and $00123456 becomes 0x563412. A non-zero top byte, an unknown name
// and an empty text fail. 0x01000000 cannot be a 24-bit colour, so it serves as the failure mark.
TEST_F(SettingsTest, ColoursByNameOrNumber) {
  struct TCase {
    const char* Text;
    QRgb Rgb;  // 0x01000000: malformed
  } cases[] = {{"ClBlack", 0x000000},    {"clBlack", 0x000000},   {"CLRED", 0xFF0000},
               {"clBlue", 0x0000FF},     {"clMoneyGreen", 0xC0DCC0}, {"clSkyBlue", 0xA6CAF0},
               {"clCream", 0xFFFBF0},    {"clMedGray", 0xA0A0A4}, {"$000000FF", 0xFF0000},
               {"$00FF0000", 0x0000FF},  {"$00123456", 0x563412}, {"bogus", 0x01000000},
               {"$FF000000", 0x01000000}, {"", 0x01000000}};
  for (const TCase& c : cases) {
    QColor color;
    const bool ok = ColorFromText(QString::fromUtf8(c.Text), color);
    EXPECT_EQ(ok, c.Rgb != 0x01000000) << c.Text;
    if (ok) {
      EXPECT_EQ(color.rgb() & 0xFFFFFF, c.Rgb) << c.Text;
    }
  }
  // A colour with a name is written as that name; any other is written as $00 followed by blue,
  // green and red.
  EXPECT_EQ(ColorToText(QColor(255, 0, 0)), QStringLiteral("clRed"));
  EXPECT_EQ(ColorToText(QColor(0x12, 0x34, 0x56)), QStringLiteral("$00563412"));
  ASSERT_TRUE(Ini.WriteString("fontoptions", "textcolor", "not a colour"));
  // A stored text that is not a colour gives way to the default text, here read as pure green.
  EXPECT_EQ(ReadColorSetting(Ini, "fontoptions", "textcolor", "clLime"), QColor(0, 255, 0));
}

// With nothing stored, the face is Default, the size is 0, the colour black, and all four style
// flags are on.
TEST_F(SettingsTest, OverlayFontsNeverChosenAreAllStylesInTheDefaultFace) {
  TOverlayFontSpec font = ReadOverlayFont(Ini, QStringLiteral("fontoptions"));
  EXPECT_EQ(font.Name, QStringLiteral("Default"));
  EXPECT_EQ(font.Size, 0);
  EXPECT_EQ(font.Color, QColor(Qt::black));
  EXPECT_TRUE(font.Bold && font.Italic && font.Underline && font.StrikeOut);

  // Once a flag key is present, an empty or non-numeric value reads as off. Underline, never
  // written, still reads on.
  ASSERT_TRUE(Ini.WriteString("fontoptions", "font-fsBold", ""));
  ASSERT_TRUE(Ini.WriteString("fontoptions", "font-fsItalic", "bold"));
  ASSERT_TRUE(Ini.WriteString("fontoptions", "font-size", "14"));
  font = ReadOverlayFont(Ini, QStringLiteral("fontoptions"));
  EXPECT_FALSE(font.Bold);
  EXPECT_FALSE(font.Italic);
  EXPECT_TRUE(font.Underline);
  EXPECT_EQ(font.Size, 14);
  // The timestamp font is read from its own section alone.
  EXPECT_TRUE(ReadOverlayFont(Ini, QStringLiteral("timestampoptions")).Bold);

  TOverlayFontSpec chosen;
  chosen.Name = QStringLiteral("DejaVu Sans");
  chosen.Size = 20;
  chosen.Color = QColor(0x12, 0x34, 0x56);
  chosen.Bold = chosen.StrikeOut = false;
  // Fields left at their default in chosen, such as Italic, read back on.
  ASSERT_TRUE(WriteOverlayFont(Ini, QStringLiteral("timestampoptions"), chosen));
  const TOverlayFontSpec back = ReadOverlayFont(Ini, QStringLiteral("timestampoptions"));
  EXPECT_EQ(back.Name, chosen.Name);
  EXPECT_EQ(back.Size, 20);
  EXPECT_EQ(back.Color, chosen.Color);
  EXPECT_FALSE(back.Bold);
  EXPECT_TRUE(back.Italic);
  // A style that is off is stored as an empty value, which reads back as off, as shown above.
  EXPECT_EQ(Ini.ReadString("timestampoptions", "font-fsBold", "?"), QString());
}

TEST_F(SettingsTest, ProfileListsInTheirOrder) {
  QStringList names, sections;
  for (const TOutputFormat& f : OutputFormats()) {
    names << QLatin1String(f.Name) + QLatin1String(f.Extension);
    sections << QLatin1String(f.Section);
  }
  // Each format's name and extension match, and the order fixes the indexes used below.
  EXPECT_EQ(names.join(' '), QStringLiteral("mp4.mp4 swf.swf flv.flv wmv.wmv mkv.mkv avi.avi webm.webm"));
  EXPECT_EQ(sections.join(' '),
            QStringLiteral("mp4settings swfsettings flvsettings wmvsettings mkvsettings avisettings webmsettings"));
  EXPECT_EQ(OutputFormat(5).SampleRates.join(','), QStringLiteral("44100,32000,22050,11025,8000"));
  EXPECT_EQ(OutputFormat(3).SampleRates.join(','), QStringLiteral("44100"));
  // An index beyond the list falls back to the first format.
  EXPECT_EQ(QLatin1String(OutputFormat(42).Name), QLatin1String("mp4"));
  EXPECT_EQ(FrameRates().size(), 12);
  EXPECT_EQ(FrameRates().at(9), QStringLiteral("29.97"));
  EXPECT_EQ(FrameRates().last(), QStringLiteral("Auto"));
  EXPECT_EQ(QualityLevels().size(), 11);
  EXPECT_EQ(QualityLevels().at(6), QStringLiteral("6 (Recommend)"));
  EXPECT_EQ(VideoBitRates().at(5), QStringLiteral("768"));
  EXPECT_EQ(RegionPresets().join(','), QStringLiteral("Customize,Full Screen,Center"));
}

// A writer killed at any moment leaves the old or the new file, never a
// truncated or empty one.
TEST_F(SettingsTest, KilledWriterNeverLeavesATruncatedFile) {
  // Each line the writer adds must carry this value, which the per-line check below relies on.
  const QString filler(2000, QLatin1Char('x'));  // as the writer writes
  ASSERT_TRUE(Ini.WriteString("settings", "sentinel", "kept"));
  std::mt19937 random(7);
  int changed = 0;
  QString previous = FileText(IniPath);
  // Each of the 25 rounds forks and re-executes this test binary in writer mode on the same file.
  for (int round = 0; round < 25; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const QByteArray path = IniPath.toUtf8();
      execl("/proc/self/exe", "test_App", "--ini-writer", path.constData(), static_cast<char*>(nullptr));
      // _exit skips atexit handlers and stdio flushing, so a failed exec does not run the parent's
      // test teardown in the child.
      _exit(127);
    }
    // Once the writer has replaced the file, kill it at a random moment.
    for (int wait = 0; wait < 1500 && FileText(IniPath) == previous; ++wait) usleep(2000);
    // The extra 0 to 40 ms delay varies the moment of the kill, and seed 7 makes the delays repeat
    // from run to run.
    usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 40000)(random)));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    const QString text = FileText(IniPath);
    // After each kill the file must end with a newline, still hold the sentinel and contain only
    // the section line, the sentinel or filler lines: a torn write would break one of these.
    ASSERT_TRUE(text.endsWith(QLatin1Char('\n'))) << "round " << round;
    ASSERT_EQ(Ini.ReadString("settings", "sentinel", ""), QStringLiteral("kept")) << "round " << round;
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts))
      ASSERT_TRUE(line == QLatin1String("[settings]") || line == QLatin1String("sentinel=kept") ||
                  line.contains(QLatin1Char('=') + filler))
          << "round " << round << ": " << line.left(40).toStdString();
    if (text != previous) ++changed;
    previous = text;
  }
  // A round counts only if its file differs from the previous one, so 25 means every writer
  // replaced the file at least once before it died.
  EXPECT_EQ(changed, 25) << "the writers were killed before they wrote anything";
}

// The file is replaced as the user keeps it: under a name that is not UTF-8,
// through a symbolic link (the link stays, its target changes), with its
// permissions; a folder that cannot be written leaves it as it was.
TEST_F(SettingsTest, ReplacedFileKeepsItsNameLinkAndPermissions) {
  const QByteArray folder = QFile::encodeName(Dir.path());
  {
    // TextFromBytes turns the non-UTF-8 name into a QString, and the stat below proves the file is
    // created under the original bytes.
    TIniFile latin(TextFromBytes(folder + "/r\xe9glages.ini"));
    ASSERT_TRUE(latin.WriteString("settings", "left", "12")) << latin.LastError().toStdString();
    EXPECT_EQ(latin.ReadInteger("settings", "left", 0), 12);
    struct stat info {};
    EXPECT_EQ(::stat((folder + "/r\xe9glages.ini").constData(), &info), 0) << "written under another name";
    TIniMemoryCopy copy(latin.FileName());
    ASSERT_TRUE(copy.Ok()) << copy.Error().toStdString();
    EXPECT_EQ(TIniFile(copy.Name()).ReadInteger("settings", "left", 0), 12);
  }
  WriteFile("[settings]\nleft=1\n");
  // A permission that is not the default, so the check below sees whether replacement keeps it.
  ASSERT_EQ(::chmod(QFile::encodeName(IniPath).constData(), 0640), 0);
  const QString link = Dir.filePath(QStringLiteral("link.ini"));
  // The target is relative, so it resolves inside the link's own folder to IniPath.
  ASSERT_EQ(::symlink("vexascreenrecorder.ini", QFile::encodeName(link).constData()), 0);
  TIniFile linked(link);
  // Written through the link; the lstat then checks that the link itself is still a link.
  ASSERT_TRUE(linked.WriteString("settings", "left", "2")) << linked.LastError().toStdString();
  struct stat info {};
  ASSERT_EQ(::lstat(QFile::encodeName(link).constData(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced by a file";
  EXPECT_EQ(Ini.ReadInteger("settings", "left", 0), 2);
  ASSERT_EQ(::stat(QFile::encodeName(IniPath).constData(), &info), 0);
  // The mask keeps only permission, set-id and sticky bits, dropping the file-type bits.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  // No file of the writer's is left beside it.
  EXPECT_EQ(QDir(Dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).filter(".new").size(), 0);
  ::unlink((folder + "/r\xe9glages.ini").constData());

  // A settings path whose folder is not there: the old state stays, the
  // error names the cause.
  TIniFile nowhere(Dir.filePath(QStringLiteral("missing/s.ini")));
  // The folder of this path does not exist, so the write fails and LastError carries the system's
  // ENOENT text.
  EXPECT_FALSE(nowhere.WriteString("settings", "left", "3"));
  EXPECT_EQ(nowhere.LastError(), SystemErrorText(ENOENT));
  TIniMemoryCopy none(nowhere.FileName());
  // A file that is absent still gives a working memory copy.
  EXPECT_TRUE(none.Ok()) << "a missing file is no settings, not an error";
}

// Checks the global object's setters and the version helpers.
TEST(GlobalObjectTest, FieldsSettersAndVersionText) {
  TGlobalObject global;
  EXPECT_TRUE(global.IniFileName().endsWith(QStringLiteral("/vexascreenrecorder.ini")));
  EXPECT_EQ(global.AppName(), QStringLiteral("Vexa Screen Recorder"));
  const QString before = global.IniFileName();
  // A relative name is ignored and the previous name stays, while an absolute name is taken.
  global.SetIniFileName(QStringLiteral("a.i"));
  EXPECT_EQ(global.IniFileName(), before);
  global.SetIniFileName(QStringLiteral("/x.i"));
  EXPECT_EQ(global.IniFileName(), QStringLiteral("/x.i"));
  // Empty texts leave the name, version and help page as they were, none of them empty.
  global.SetAppName(QString());
  global.SetVersionText(QString());
  global.SetHelpPageUrl(QString());
  EXPECT_EQ(global.AppName(), QStringLiteral("Vexa Screen Recorder"));
  EXPECT_FALSE(global.VersionText().isEmpty());
  EXPECT_FALSE(global.HelpPageUrl().isEmpty());
  // Parts 3, 9, 0, 3 become " 3.903 ", with a space on both sides, and the caption adds it after
  // the application name.
  global.SetVersionText(BuildVersionText(3, 9, 0, 3));
  EXPECT_EQ(global.VersionText(), QStringLiteral(" 3.903 "));
  EXPECT_EQ(global.MainCaption(), QStringLiteral("Vexa Screen Recorder free version 3.903 "));
  // RightChars gives the last n characters, the whole text when n exceeds its length, and nothing
  // for 0.
  EXPECT_EQ(RightChars(QStringLiteral("abc\\"), 1), QStringLiteral("\\"));
  EXPECT_EQ(RightChars(QStringLiteral("ab"), 5), QStringLiteral("ab"));
  EXPECT_EQ(RightChars(QStringLiteral("abcdef"), 3), QStringLiteral("def"));
  EXPECT_EQ(RightChars(QStringLiteral("abc"), 0), QString());
}

TEST(GlobalObjectTest, SettingsFileBesideTheProgramElseInTheConfigFolder) {
  QTemporaryDir dir;
  // A writable program folder keeps the settings file beside the program.
  EXPECT_EQ(DefaultIniFileName(dir.path()), dir.path() + QStringLiteral("/vexascreenrecorder.ini"));
  TScopedEnv config("XDG_CONFIG_HOME", dir.filePath("cfg"));
  // A program folder that does not exist sends the file to the program's subfolder of
  // XDG_CONFIG_HOME, and that subfolder is created.
  EXPECT_EQ(DefaultIniFileName(QStringLiteral("/nonexistent/program/")),
            dir.filePath("cfg") + QStringLiteral("/vexa-screen-recorder/vexascreenrecorder.ini"));
  EXPECT_TRUE(QFileInfo(dir.filePath("cfg/vexa-screen-recorder")).isDir());
  // Installed into the system's program folder (a package), the settings are
  // the user's, also for root, who could write there.
  for (const char* system : {"/usr/bin", "/usr/bin/", "/usr/local/bin", "/bin"})
    EXPECT_EQ(DefaultIniFileName(QString::fromLatin1(system)),
              dir.filePath("cfg") + QStringLiteral("/vexa-screen-recorder/vexascreenrecorder.ini"))
        << system;
}

// A settings file beside the program in a folder that cannot be written
// (a read-only file system) is still the program's.
TEST(GlobalObjectTest, ReadOnlyProgramFolderKeepsItsSettingsFile) {
  QTemporaryDir dir;
  const std::string mountPoint = QFile::encodeName(dir.path()).toStdString();
  // Mounting needs privileges the test may not have, in which case it is skipped.
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a file system";
  // A settings file is written first, then the file system is made read-only, so the program
  // folder holds a file it can no longer write.
  TIniFile(dir.filePath("vexascreenrecorder.ini")).WriteString("settings", "framerate", "10");
  ASSERT_EQ(mount("tmpfs", mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  QTemporaryDir config;
  TScopedEnv configEnv("XDG_CONFIG_HOME", config.path());
  EXPECT_EQ(DefaultIniFileName(dir.path()), dir.path() + QStringLiteral("/vexascreenrecorder.ini"));
  // A lazy detach, so the unmount succeeds even if something still refers to the mount.
  umount2(mountPoint.c_str(), MNT_DETACH);
}

// HOME and ALLUSERSPROFILE are set to paths inside the temporary folder, with Home initialised
// before HomeEnv uses it.
class OutputFolderTest : public SettingsTest {
 protected:
  QString Home = Dir.filePath(QStringLiteral("home"));
  TScopedEnv HomeEnv{"HOME", Home};
  TScopedEnv AllUsers{"ALLUSERSPROFILE", Dir.filePath(QStringLiteral("allusers"))};
  TTestHost Host;
  // A path that can never be created: its parent is a file.
  QString Blocked() {
    // Creating a plain file and returning a path below it makes every later mkdir there fail with
    // ENOTDIR.
    QFile file(Dir.filePath(QStringLiteral("afile")));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    return Dir.filePath(QStringLiteral("afile/sub"));
  }
};

TEST_F(OutputFolderTest, FreshInstallationTakesTheAllUsersFolder) {
  const QString folder = ResolveOutputFolderAtStartup(Ini, Host);
  // The folder is created and stored, and firstrun is set to 0, with no warning.
  EXPECT_EQ(folder, Dir.filePath(QStringLiteral("allusers/screenrecorder")));
  EXPECT_TRUE(QFileInfo(folder).isDir());
  EXPECT_EQ(Ini.ReadString("settings", "firstrun", "?"), QStringLiteral("0"));
  EXPECT_EQ(Ini.ReadString("settings", "OutPutDir", "?"), folder);
  EXPECT_TRUE(Host.Warnings.isEmpty());
  // The next start keeps a stored folder that exists.
  const QString mine = Dir.filePath(QStringLiteral("mine"));
  QDir().mkpath(mine);
  ASSERT_TRUE(Ini.WriteString("settings", "OutPutDir", mine));
  EXPECT_EQ(ResolveOutputFolderAtStartup(Ini, Host), mine);
  // A stored folder that has gone is replaced.
  ASSERT_TRUE(Ini.WriteString("settings", "OutPutDir", Dir.filePath(QStringLiteral("gone"))));
  EXPECT_EQ(ResolveOutputFolderAtStartup(Ini, Host), folder);
  EXPECT_EQ(Ini.ReadString("settings", "OutPutDir", "?"), folder);
}

TEST_F(OutputFolderTest, UncreatableFoldersFallBackAndFieldSettingsAndMessageAgree) {
  // Start falls back to HOME/videoconverter and Open to HOME/Videos. Each warns once, stores its
  // fallback and reports one folder change, so message, setting and field all name the same
  // folder.
  const QString blocked = Blocked();
  const QString notADirectory = SystemErrorText(ENOTDIR);
  ASSERT_TRUE(Ini.WriteString("settings", "OutPutDir", blocked));
  // Start: the recording goes where the message, the settings and the field say.
  QString failure;
  const QString converter = Home + QStringLiteral("/videoconverter");
  EXPECT_EQ(OutputFolderForRecording(Ini, Host, failure), converter);
  EXPECT_TRUE(failure.isEmpty());
  ASSERT_EQ(Host.Warnings.size(), 1);
  EXPECT_EQ(Host.Warnings[0], QStringLiteral("The output folder %1 cannot be created: %2. Recordings go into %3 instead.")
                                  .arg(blocked, notADirectory, converter));
  EXPECT_TRUE(QFileInfo(converter).isDir());
  EXPECT_EQ(Ini.ReadString("settings", "OutPutDir", "?"), converter);
  EXPECT_EQ(Host.FolderChanges, QStringList{converter});

  // Open: the same with the videos folder.
  ASSERT_TRUE(Ini.WriteString("settings", "OutPutDir", blocked));
  const QString videos = Home + QStringLiteral("/Videos");
  EXPECT_EQ(OutputFolderForOpen(Ini, Host), videos);
  ASSERT_EQ(Host.Warnings.size(), 2);
  EXPECT_EQ(Host.Warnings[1], QStringLiteral("The output folder %1 cannot be created: %2. Recordings go into %3 instead.")
                                  .arg(blocked, notADirectory, videos));
  EXPECT_EQ(Ini.ReadString("settings", "OutPutDir", "?"), videos);
  EXPECT_EQ(Host.FolderChanges, (QStringList{converter, videos}));
}

TEST_F(OutputFolderTest, WithNoFolderToFallBackToNothingChangesAndStartIsToldWhy) {
  // With HOME blocked, the fallbacks fail too. Start returns an empty folder with its reason in
  // failure and no warning, leaving the setting unchanged. Open returns empty and warns with the
  // same text.
  const QString blocked = Blocked();
  ASSERT_TRUE(Ini.WriteString("settings", "OutPutDir", blocked));
  TScopedEnv blockedHome("HOME", blocked);  // the fallbacks below it cannot be made either
  QString failure;
  EXPECT_TRUE(OutputFolderForRecording(Ini, Host, failure).isEmpty());
  EXPECT_EQ(failure, QStringLiteral("The output folder %1 cannot be created: %2. Choose another output folder with "
                                    "Browse.")
                         .arg(blocked, SystemErrorText(ENOTDIR)));
  EXPECT_TRUE(Host.Warnings.isEmpty()) << "Start says it once, as its failure";
  EXPECT_EQ(Ini.ReadString("settings", "OutPutDir", "?"), blocked);
  EXPECT_TRUE(Host.FolderChanges.isEmpty());
  EXPECT_TRUE(OutputFolderForOpen(Ini, Host).isEmpty());
  ASSERT_EQ(Host.Warnings.size(), 1);
  EXPECT_EQ(Host.Warnings[0], failure);
}

TEST_F(OutputFolderTest, StartUpWithAnUncreatableAllUsersFolderSaysSoAndKeepsIt) {
  // At startup the blocked all-users folder is still returned and stored, and the one warning asks
  // for Browse.
  TScopedEnv blockedAllUsers("ALLUSERSPROFILE", Blocked());
  const QString folder = ResolveOutputFolderAtStartup(Ini, Host);
  EXPECT_EQ(folder, AllUsersOutputFolder());
  ASSERT_EQ(Host.Warnings.size(), 1);
  // Not "it will create" the very folder that failed.
  EXPECT_EQ(Host.Warnings[0], QStringLiteral("The output folder %1 cannot be created: %2. Choose another output folder "
                                             "with Browse.")
                                  .arg(folder, SystemErrorText(ENOTDIR)));
  EXPECT_EQ(Ini.ReadString("settings", "OutPutDir", "?"), folder);
}

TEST_F(OutputFolderTest, AFolderThatCannotBeWrittenIsNamedWithTheSystemsReason) {
  // FolderWritable proves a folder by creating a trial file and removing it.
  const QString mine = Dir.filePath(QStringLiteral("mine"));
  ASSERT_TRUE(QDir().mkpath(mine));
  QString reason;
  EXPECT_TRUE(FolderWritable(mine, reason));
  EXPECT_TRUE(QDir(mine).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty())
      << "the trial file is removed";
  const QString locked = QString::fromStdString(vexa::test::UnwritableFolder(mine.toStdString()));
  // The expected reason is the text of the error that creating a file in the locked folder gives.
  const QString expected = QString::fromLocal8Bit(vexa::test::CreateFileError(locked.toStdString()).c_str());
  ASSERT_FALSE(expected.isEmpty()) << "the test needs a folder it cannot write";
  EXPECT_FALSE(FolderWritable(locked, reason));
  EXPECT_EQ(reason, expected);
  // A folder that does not exist gives the ENOENT text.
  EXPECT_FALSE(FolderWritable(Dir.filePath(QStringLiteral("missing")), reason));
  EXPECT_EQ(reason, SystemErrorText(ENOENT));
}

TEST(ControlStateTest, EnabledStateTable) {
  // Start, Default, Pause, Resume, Stop, Exit, settings controls, folder field.
  const char* expected[] = {"11000110", "00101000", "00011000", "00101000"};
  const TRecorderState states[] = {rsIdle, rsRecording, rsPaused, rsResumed};
  for (int s = 0; s < 4; ++s) {
    std::string row;
    // The loop relies on the control enum running contiguously from rcStart to rcOutputFolderField
    // in the order of the columns.
    for (int c = rcStart; c <= rcOutputFolderField; ++c)
      row += ControlEnabled(static_cast<TRecorderControl>(c), states[s]) ? '1' : '0';
    EXPECT_EQ(row, expected[s]) << "state " << s;
  }
}

}  // namespace
