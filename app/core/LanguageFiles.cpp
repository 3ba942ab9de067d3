/*
 * Maps a built-in table of known languages between file names, native captions and locale names,
 * finds the folder and the .ini files of the interface languages, and parses one such file.
 * TLanguageFile reads and decodes the whole file in its constructor. It keeps each entry under a
 * lower-cased "section\nkey" string, beside a per-section list of keys in file order. Value,
 * Translation and Keys only read those two tables afterwards.
 */
#include "core/LanguageFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <iterator>

#ifndef VEXA_LANGUAGE_INSTALL_DIR
#define VEXA_LANGUAGE_INSTALL_DIR "/usr/local/share/vexa-screen-recorder/language"
#endif

namespace vexa {

namespace {

// Lookups walk this table in order and return the first match. Captions are UTF-8 and compared
// after decoding; file names and locales are Latin-1.
const TKnownLanguage kKnown[] = {
    {"Chinese-Simplified", "中文简体", "zh_CN"}, {"Chinese-Traditional", "中文繁體", "zh_TW"},
    {"English", "english", "en"},               {"French", "français", "fr"},
    {"German", "deutsch", "de"},                {"Japanese", "日本語", "ja"},
    {"Portuguese", "português", "pt_BR"},       {"Russian", "русский", "ru"},
    {"Spanish", "español", "es"},               {"Vietnamese", "tiếng Việt", "vi"},
    {"Afrikaans", "afrikaans", "af"},
};

// Text is split on '\n' before parsing, so neither a section nor a key can hold one and the joined
// string is unambiguous: section "Messages" with key "Title" gives "messages\ntitle".
QString EntryKey(const QString& section, const QString& key) {
  return section.toLower() + QLatin1Char('\n') + key.toLower();
}

QString DecodeText(const QByteArray& bytes) {
  // UTF-8 unless a byte-order mark says otherwise.
  const auto encoding = QStringConverter::encodingForData(bytes).value_or(QStringConverter::Utf8);
  QStringDecoder decode(encoding);
  QString text = decode(bytes);
  // A U+FEFF left at the start is dropped so that a "[" or ";" opening the first line is still
  // seen.
  if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
  return text;
}

}  // namespace

// count must point at writable storage; it receives the table's length.
const TKnownLanguage* KnownLanguages(int* count) {
  *count = static_cast<int>(std::size(kKnown));
  return kKnown;
}

QString LanguageCaption(const QString& fileName) {
  for (const auto& language : kKnown)
    if (fileName == QLatin1String(language.fileName)) return QString::fromUtf8(language.caption);
  return {};
}

QString LanguageFileForCaption(const QString& caption) {
  for (const auto& language : kKnown)
    if (caption == QString::fromUtf8(language.caption)) return QString::fromLatin1(language.fileName);
  return {};
}

QString LanguageLocale(const QString& fileName) {
  for (const auto& language : kKnown)
    if (fileName == QLatin1String(language.fileName)) return QString::fromLatin1(language.locale);
  return {};
}

// The folder beside the program is chosen only when it is a directory; the installed folder is
// returned without checking that it exists.
QString LanguageFolder() {
  const QString besideProgram = QCoreApplication::applicationDirPath() + QStringLiteral("/language");
  if (QFileInfo(besideProgram).isDir()) return besideProgram;
  return QStringLiteral(VEXA_LANGUAGE_INSTALL_DIR);
}

QStringList ListLanguageFiles(const QString& folder) {
  QStringList names;
  const QDir dir(folder);
  if (!dir.exists()) return names;
  const QStringList entries =
      dir.entryList({QStringLiteral("*.ini")}, QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
  // completeBaseName drops only the last suffix, so "en.old.ini" is listed as "en.old".
  for (const QString& entry : entries) names << QFileInfo(entry).completeBaseName();
  return names;
}

QString LanguageFilePath(const QString& folder, const QString& name) {
  return QDir(folder).filePath(name + QStringLiteral(".ini"));
}

TLanguageFile::TLanguageFile(const QString& path) {
  QFile file(path);
  // On an unreadable file loaded_ stays false and both tables stay empty, so every lookup returns
  // its default.
  if (!file.open(QIODevice::ReadOnly)) return;
  loaded_ = true;
  const QString text = DecodeText(file.readAll());
  QString section;
  for (QString line : text.split(QLatin1Char('\n'))) {
    line = line.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char(';'))) continue;
    if (line.startsWith(QLatin1Char('['))) {
      const int close = line.indexOf(QLatin1Char(']'));
      // A header without "]" takes the rest of the line, so "[Messages" names section "Messages".
      // Entries before any header go into the section with an empty name.
      section = line.mid(1, close < 0 ? -1 : close - 1).trimmed();
      continue;
    }
    const int equals = line.indexOf(QLatin1Char('='));
    // Lines without "=" are skipped, and so are lines starting with "=" (an empty key).
    if (equals <= 0) continue;
    const QString key = line.left(equals).trimmed();
    QString value = line.mid(equals + 1).trimmed();
    // One pair of surrounding double quotes is removed and inner spaces are kept: key = " a "
    // gives " a ". A lone quote stays as it is.
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
      value = value.mid(1, value.size() - 2);
    const QString entry = EntryKey(section, key);
    // A repeated key in the same section, in any letter case, keeps the first value and is not
    // listed again in keys_.
    if (values_.contains(entry)) continue;
    values_.insert(entry, value);
    keys_[section.toLower()] << key;
  }
}

QString TLanguageFile::Value(const QString& section, const QString& key, const QString& defaultValue) const {
  const auto it = values_.constFind(EntryKey(section, key));
  return it == values_.constEnd() ? defaultValue : it.value();
}

// The section is lower-cased here just as when it was stored; an unknown section gives an empty
// list.
QStringList TLanguageFile::Keys(const QString& section) const { return keys_.value(section.toLower()); }

}  // namespace vexa
