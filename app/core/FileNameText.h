// File names and settings are bytes on Linux; inside the program they are
// QString. These two functions carry bytes through QString without loss:
// valid UTF-8 decodes as usual, and each byte of a sequence that is not
// UTF-8 becomes the lone surrogate U+DC80..U+DCFF, which no UTF-8 text can
// produce; encoding turns those surrogates back into the bytes. So a folder
// named in Latin-1 is found again under its own name, and a settings line
// written by another program keeps its bytes.
//
// Qt's own file classes (QFile, QFileInfo, QDir) decode names lossily; a
// name that may hold such bytes goes to the system through FileNameBytes.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <string>

namespace vexa {

// Bytes to text; undecodable bytes kept as U+DC80..U+DCFF.
QString TextFromBytes(const QByteArray& ABytes);
QString TextFromBytes(const char* ABytes);

// Text to bytes; U+DC80..U+DCFF back to the bytes they stand for, any other
// lone surrogate as U+FFFD.
QByteArray BytesFromText(const QString& AText);
inline std::string StdBytesFromText(const QString& AText) { return BytesFromText(AText).toStdString(); }

// For showing: each kept byte as U+FFFD, the way file managers show it.
QString ReadableText(const QString& AText);

// The name as the system gets it.
inline QByteArray FileNameBytes(const QString& AFileName) { return BytesFromText(AFileName); }

// True when the file or folder exists (symbolic links not followed).
bool PathExists(const QString& APath);
// True when the path is a folder (links followed).
bool IsFolder(const QString& APath);
// True when the path is a regular file (links followed).
bool IsRegularFile(const QString& APath);
// The size of a regular file, or -1.
long long RegularFileSize(const QString& APath);
// The user's home folder ($HOME by its bytes; Qt's when unset) and an
// environment variable's value by its bytes.
QString HomeFolder();
QString EnvironmentText(const char* AName);

// The system's text for an errno value.
QString SystemErrorText(int AErrno);

// Creates the folder and its missing parents (an existing folder is fine);
// AError (when given) gets errno of the step that failed.
bool MakeFolders(const QString& APath, int* AError = nullptr);

// The names in a folder (without "." and ".."), empty when it cannot be read.
QStringList FolderEntryNames(const QString& AFolder);

}  // namespace vexa
