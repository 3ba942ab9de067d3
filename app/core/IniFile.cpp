/*
 * Reads and writes INI settings key by key on the raw bytes of the file: each call reads all lines
 * and classifies them through TextFromBytes, and a write re-encodes only the line it changes or
 * adds before handing the whole text to ReplaceWholeFile. Names registered by TIniMemoryCopy live
 * in one shared, mutex-guarded map that ReadText and WriteString consult before the disk, so a
 * TIniFile opened by such a name works on the copy unchanged.
 */
#include "core/IniFile.h"

#include "core/FileNameText.h"
#include "core/WholeFile.h"

#include <QStringList>

#include <limits>
#include <map>
#include <mutex>

namespace vexa {

namespace {

// One line of the file as the reader sees it.
struct TIniLine {
  enum TKind { lkOther, lkSection, lkKey } Kind = lkOther;
  QString Name;   // section or key name, trimmed
  QString Value;  // key value, trimmed and unquoted
};

TIniLine ClassifyLine(QString line) {
  TIniLine result;
  // Lines come from splitting on '\n', so a CRLF file leaves the '\r' here.
  if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
  const QString trimmed = line.trimmed();
  if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char(';'))) return result;
  if (trimmed.startsWith(QLatin1Char('['))) {
    // A '[' line without a later ']' is neither a section nor a key, even when it holds '='.
    const int close = trimmed.indexOf(QLatin1Char(']'));
    if (close > 0) {
      result.Kind = TIniLine::lkSection;
      result.Name = trimmed.mid(1, close - 1).trimmed();
    }
    return result;
  }
  const int eq = trimmed.indexOf(QLatin1Char('='));
  // No '=' at all, or '=' first (an empty name): not a key.
  if (eq <= 0) return result;
  result.Kind = TIniLine::lkKey;
  result.Name = trimmed.left(eq).trimmed();
  QString value = trimmed.mid(eq + 1).trimmed();
  // Only one pair of quotes is removed: the text  k = " a "  gives the value " a " with its
  // blanks.
  if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
    value = value.mid(1, value.size() - 2);
  result.Value = value;
  return result;
}

QString EncodeValue(QString value) {
  value.replace(QLatin1String("\r\n"), QLatin1String(" "));
  value.replace(QLatin1Char('\r'), QLatin1Char(' '));
  value.replace(QLatin1Char('\n'), QLatin1Char(' '));
  // Edge blanks would be trimmed on reading, and a value already in quotes would lose them, so
  // both get an extra pair: "x" with its quotes is written as ""x"" and read back as "x".
  const bool needsQuotes =
      !value.isEmpty() && (value.front().isSpace() || value.back().isSpace() ||
                           (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"'))));
  return needsQuotes ? QLatin1Char('"') + value + QLatin1Char('"') : value;
}

bool SameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// Settings files held in memory (TIniMemoryCopy), by name.
struct TMemoryFiles {
  std::mutex Lock;
  std::map<QString, QByteArray> Files;
  int Next = 1;
};

TMemoryFiles& MemoryFiles() {
  static TMemoryFiles files;
  return files;
}

bool ReadText(const QString& fileName, QByteArray& text) {
  {
    TMemoryFiles& m = MemoryFiles();
    // The lock is released before any disk read.
    std::lock_guard<std::mutex> guard(m.Lock);
    const auto it = m.Files.find(fileName);
    if (it != m.Files.end()) {
      text = it->second;
      return true;
    }
  }
  return ReadWholeFile(fileName, text);
}

// The lines as stored: bytes that are not UTF-8 stay as they are in every
// line that is not rewritten.
bool ReadLines(const QString& fileName, QList<QByteArray>& lines) {
  QByteArray text;
  if (!ReadText(fileName, text)) return false;
  lines = text.split('\n');
  // Without this, a file ending in a line break would gain an empty line each time WriteString
  // joins and re-terminates the lines.
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();  // the final line break
  return true;
}

TIniLine ClassifyLine(const QByteArray& line) { return ClassifyLine(TextFromBytes(line)); }

}  // namespace

TIniFile::TIniFile(QString AFileName) : FileName_(std::move(AFileName)) {}

bool TIniFile::ParseInteger(const QString& AText, int& AValue) {
  QString text = AText.trimmed();
  bool negative = false;
  if (text.startsWith(QLatin1Char('-')) || text.startsWith(QLatin1Char('+'))) {
    negative = text.front() == QLatin1Char('-');
    text.remove(0, 1);
  }
  int base = 10;
  if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
    base = 16;
    text.remove(0, 2);
  } else if (text.startsWith(QLatin1Char('$'))) {
    base = 16;
    text.remove(0, 1);
  }
  if (text.isEmpty()) return false;
  // Checking each character first rejects blanks, a second sign or non-ASCII digits inside the
  // number.
  for (const QChar c : text) {
    const bool digit = c.isDigit() && c.unicode() < 128;
    const bool hex = base == 16 && ((c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                                    (c >= QLatin1Char('A') && c <= QLatin1Char('F')));
    if (!digit && !hex) return false;
  }
  bool ok = false;
  const qulonglong magnitude = text.toULongLong(&ok, base);
  if (!ok) return false;
  // Hexadecimal numbers may use all 32 bits ("0xFFFFFFFF" is -1).
  if (base == 16 && !negative && magnitude <= 0xFFFFFFFFull) {
    AValue = static_cast<int>(static_cast<uint32_t>(magnitude));
    return true;
  }
  // A negative magnitude may reach 2147483648, which is INT_MIN; a positive one only 2147483647,
  // so "2147483648" fails.
  const qulonglong limit = negative ? qulonglong(std::numeric_limits<int>::max()) + 1
                                    : qulonglong(std::numeric_limits<int>::max());
  if (magnitude > limit) return false;
  AValue = negative ? static_cast<int>(-static_cast<long long>(magnitude)) : static_cast<int>(magnitude);
  return true;
}

bool TIniFile::ReadRaw(const QString& ASection, const QString& AKey, QString& AValue) const {
  QList<QByteArray> lines;
  if (!ReadLines(FileName_, lines)) return false;
  bool inSection = false;
  for (const QByteArray& line : lines) {
    const TIniLine parsed = ClassifyLine(line);
    if (parsed.Kind == TIniLine::lkSection) {
      // Re-evaluated at each header, so a section repeated later in the file is searched too; the
      // first matching key wins.
      inSection = SameName(parsed.Name, ASection);
    } else if (inSection && parsed.Kind == TIniLine::lkKey && SameName(parsed.Name, AKey)) {
      AValue = parsed.Value;
      return true;
    }
  }
  return false;
}

QString TIniFile::ReadString(const QString& ASection, const QString& AKey, const QString& ADefault) const {
  QString value;
  return ReadRaw(ASection, AKey, value) ? value : ADefault;
}

int TIniFile::ReadInteger(const QString& ASection, const QString& AKey, int ADefault) const {
  QString text;
  int value = 0;
  if (!ReadRaw(ASection, AKey, text) || !ParseInteger(text, value)) return ADefault;
  return value;
}

bool TIniFile::ReadBool(const QString& ASection, const QString& AKey, bool ADefault) const {
  // Text such as "yes" is not an integer and yields ADefault.
  return ReadInteger(ASection, AKey, ADefault ? 1 : 0) != 0;
}

bool TIniFile::ValueExists(const QString& ASection, const QString& AKey) const {
  QString value;
  return ReadRaw(ASection, AKey, value);
}

bool TIniFile::WriteString(const QString& ASection, const QString& AKey, const QString& AValue) {
  QList<QByteArray> lines;
  ReadLines(FileName_, lines);  // a missing file starts empty
  // Only the first line decides CRLF; new lines get the '\r' because join inserts only '\n'.
  const bool crlf = !lines.isEmpty() && lines.front().endsWith('\r');
  const QByteArray eol = crlf ? QByteArray("\r") : QByteArray();
  const QByteArray keyLine = BytesFromText(AKey + QLatin1Char('=') + EncodeValue(AValue)) + eol;

  int sectionAt = -1;  // line of the section header
  int insertAt = -1;   // after the section's last key
  bool replaced = false;
  bool inSection = false;
  // Stops at the first replaced line; otherwise insertAt ends after the section's last key, so
  // blank and comment lines after it stay below the new key. Example: "[A]", "x=1", "", "[B]" with
  // A/y puts y after x=1, before the blank line.
  for (int i = 0; i < lines.size() && !replaced; ++i) {
    const TIniLine parsed = ClassifyLine(lines[i]);
    if (parsed.Kind == TIniLine::lkSection) {
      inSection = SameName(parsed.Name, ASection);
      if (inSection && sectionAt < 0) {
        sectionAt = i;
        insertAt = i + 1;
      }
    } else if (inSection && parsed.Kind == TIniLine::lkKey) {
      if (SameName(parsed.Name, AKey)) {
        lines[i] = keyLine;
        replaced = true;
      } else if (sectionAt >= 0) {
        insertAt = i + 1;
      }
    }
  }
  if (!replaced) {
    if (sectionAt >= 0) {
      lines.insert(insertAt, keyLine);
    } else {
      // With no such section, a new one is appended at the end of the file.
      lines.append(BytesFromText(QLatin1Char('[') + ASection + QLatin1Char(']')) + eol);
      lines.append(keyLine);
    }
  }

  const QByteArray text = lines.join('\n') + '\n';
  {
    TMemoryFiles& m = MemoryFiles();
    std::lock_guard<std::mutex> guard(m.Lock);
    const auto it = m.Files.find(FileName_);
    // For a memory copy's name the new text stays in the map and the disk is not touched.
    if (it != m.Files.end()) {
      it->second = text;
      LastError_.clear();
      return true;
    }
  }
  if (!ReplaceWholeFile(FileName_, text, LastError_)) return false;
  LastError_.clear();
  return true;
}

TIniMemoryCopy::TIniMemoryCopy(const QString& AFileName) {
  QByteArray text;
  bool missing = false;
  if (!ReadWholeFile(AFileName, text, &Error_, &missing)) {
    // An existing file that cannot be read leaves Name_ empty, so Ok() is false and Error_ keeps
    // the reason.
    if (!missing) return;
    Error_.clear();  // no file: no settings
  }
  TMemoryFiles& m = MemoryFiles();
  std::lock_guard<std::mutex> guard(m.Lock);
  // The counter makes each copy's name distinct, even for two copies of the same file.
  Name_ = QStringLiteral(":memory:%1:").arg(m.Next++) + AFileName;
  m.Files[Name_] = text;
}

TIniMemoryCopy::~TIniMemoryCopy() {
  if (Name_.isEmpty()) return;
  TMemoryFiles& m = MemoryFiles();
  std::lock_guard<std::mutex> guard(m.Lock);
  // After this, a TIniFile with this name no longer finds it in memory.
  m.Files.erase(Name_);
}

bool TIniFile::WriteInteger(const QString& ASection, const QString& AKey, int AValue) {
  return WriteString(ASection, AKey, QString::number(AValue));
}

bool TIniFile::WriteBool(const QString& ASection, const QString& AKey, bool AValue) {
  // ReadBool reads "1" and "0" back as true and false.
  return WriteString(ASection, AKey, AValue ? QStringLiteral("1") : QStringLiteral("0"));
}

}  // namespace vexa
