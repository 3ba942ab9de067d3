/*
 * Carries file names and environment values, which are bytes on Linux, through QString without
 * losing bytes that are not UTF-8, and wraps the POSIX calls that take such names. TextFromBytes
 * decodes valid UTF-8 runs whole and turns each other byte into U+DC80..U+DCFF, and BytesFromText
 * reverses that. Every path helper here hands names to stat, lstat, mkdir or opendir through
 * FileNameBytes, so they round-trip.
 */
#include "core/FileNameText.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <QDir>

namespace vexa {

namespace {

// Adding a byte of 0x80..0xFF gives a lone low surrogate; bytes below 0x80 never need it, since
// they are always valid UTF-8.
constexpr char16_t kEscapeBase = 0xDC00;  // + byte (0x80..0xFF)

// Length of the valid UTF-8 sequence at APos, or 0 when it is not one
// (overlong forms, encoded surrogates and values above U+10FFFF included).
int ValidSequenceLength(const unsigned char* AText, qsizetype ASize, qsizetype APos) {
  const unsigned char lead = AText[APos];
  if (lead < 0x80) return 1;
  int length = 0;
  // Four leads narrow the second byte's range: 0xE0 and 0xF0 exclude overlong forms, 0xED excludes
  // encoded surrogates, and 0xF4 excludes values above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Continuation bytes 0x80..0xBF, the overlong leads 0xC0 and 0xC1, and 0xF5..0xFF cannot start
    // a sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, so each of its bytes is escaped on its
  // own.
  if (APos + length > ASize) return 0;
  if (AText[APos + 1] < low || AText[APos + 1] > high) return 0;
  for (int i = 2; i < length; ++i)
    if ((AText[APos + i] & 0xC0) != 0x80) return 0;
  return length;
}

// Creates APath and its missing parents, one mkdir each; errno of the step
// that failed.
bool MakeFolderBytes(const QByteArray& APath, int& AError) {
  struct stat info {};
  if (::stat(APath.constData(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    AError = ENOTDIR;
    return false;
  }
  if (errno != ENOENT) {
    AError = errno;
    return false;
  }
  const int slash = APath.lastIndexOf('/');
  // Parents are made first, recursively; this stops at the root (slash at 0) or at a relative
  // name's first component.
  if (slash > 0 && !MakeFolderBytes(APath.left(slash), AError)) return false;
  // EEXIST counts as success, so a folder that appears between the stat and the mkdir does not
  // fail the call.
  if (::mkdir(APath.constData(), 0777) == 0 || errno == EEXIST) return true;
  AError = errno;
  return false;
}

}  // namespace

QString TextFromBytes(const QByteArray& ABytes) {
  const auto* text = reinterpret_cast<const unsigned char*>(ABytes.constData());
  const qsizetype size = ABytes.size();
  QString out;
  out.reserve(size);
  qsizetype runStart = 0;  // start of the valid run not yet decoded
  qsizetype pos = 0;
  while (pos < size) {
    // Valid bytes are only skipped here; the whole run goes to fromUtf8 at once when a bad byte or
    // the end is reached. Example: "caf" followed by byte 0xE9 gives "caf" then U+DCE9.
    const int length = ValidSequenceLength(text, size, pos);
    if (length > 0) {
      pos += length;
      continue;
    }
    out += QString::fromUtf8(ABytes.constData() + runStart, pos - runStart);
    out += QChar(static_cast<char16_t>(kEscapeBase + text[pos]));
    runStart = ++pos;
  }
  out += QString::fromUtf8(ABytes.constData() + runStart, size - runStart);
  return out;
}

QString TextFromBytes(const char* ABytes) { return TextFromBytes(QByteArray(ABytes ? ABytes : "")); }

QByteArray BytesFromText(const QString& AText) {
  QByteArray out;
  out.reserve(AText.size());
  qsizetype runStart = 0;
  const qsizetype size = AText.size();
  for (qsizetype i = 0; i < size; ++i) {
    const char16_t c = AText.at(i).unicode();
    // A proper pair is a character above U+FFFF and stays in the run for toUtf8.
    if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(AText.at(i + 1).unicode())) {
      ++i;  // a pair: ordinary text
      continue;
    }
    if (!QChar::isSurrogate(c)) continue;
    out += QStringView(AText).mid(runStart, i - runStart).toUtf8();
    // U+DCE9 gives back byte 0xE9; a lone surrogate outside that range cannot have come from
    // TextFromBytes.
    if (c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF)
      out += static_cast<char>(c - kEscapeBase);
    else
      out += "\xEF\xBF\xBD";  // U+FFFD
    runStart = i + 1;
  }
  out += QStringView(AText).mid(runStart).toUtf8();
  return out;
}

// The result cannot be turned back into the original bytes.
QString ReadableText(const QString& AText) {
  QString out = AText;
  for (QChar& c : out)
    if (c.unicode() >= kEscapeBase + 0x80 && c.unicode() <= kEscapeBase + 0xFF) c = QChar::ReplacementCharacter;
  return out;
}

QString EnvironmentText(const char* AName) { return TextFromBytes(qgetenv(AName)); }

QString HomeFolder() {
  const QString home = EnvironmentText("HOME");
  return home.startsWith(QLatin1Char('/')) ? home : QDir::homePath();
}

QString SystemErrorText(int AErrno) {
  char buffer[256];
  return QString::fromLocal8Bit(strerror_r(AErrno, buffer, sizeof buffer));
}

bool PathExists(const QString& APath) {
  struct stat info {};
  // lstat, so a dangling symbolic link still counts as existing.
  return !APath.isEmpty() && ::lstat(FileNameBytes(APath).constData(), &info) == 0;
}

bool IsFolder(const QString& APath) {
  struct stat info {};
  return !APath.isEmpty() && ::stat(FileNameBytes(APath).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsRegularFile(const QString& APath) { return RegularFileSize(APath) >= 0; }

long long RegularFileSize(const QString& APath) {
  struct stat info {};
  if (APath.isEmpty() || ::stat(FileNameBytes(APath).constData(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return static_cast<long long>(info.st_size);
}

bool MakeFolders(const QString& APath, int* AError) {
  int error = ENOENT;
  if (!APath.isEmpty() && MakeFolderBytes(FileNameBytes(APath), error)) return true;
  if (AError) *AError = error;
  return false;
}

QStringList FolderEntryNames(const QString& AFolder) {
  QStringList names;
  // The deleter closes the folder on every return; a failed opendir gives a null pointer, which is
  // not closed.
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(FileNameBytes(AFolder).constData()), ::closedir);
  if (!folder) return names;
  while (const dirent* entry = ::readdir(folder.get())) {
    const QByteArray name(entry->d_name);
    // Decoded with TextFromBytes so that FileNameBytes gives the exact entry name back.
    if (name != "." && name != "..") names << TextFromBytes(name);
  }
  return names;
}

}  // namespace vexa
