// Whole small files (settings) read and replaced by their names' bytes, so
// a name that is not UTF-8 is the file meant (see FileNameText.h).
#pragma once

#include <QByteArray>
#include <QString>

namespace vexa {

// The whole file into AText; false when it does not exist or cannot be read
// (AError, when given, gets the system's reason; AMissing, when given, is
// set when the file does not exist).
bool ReadWholeFile(const QString& AFileName, QByteArray& AText, QString* AError = nullptr, bool* AMissing = nullptr);

// Replaces the file with AText in one step: the text goes to a new file
// beside it, reaches the disk, and is renamed over the old one, so a reader
// or a crash sees the old file or the new one, never a part. A symbolic link
// stays a link and its target is replaced; the old file's permissions are
// kept (a new file gets those the process's umask allows); a file the
// process may not write is refused. On failure the old file is untouched and
// AError says why.
bool ReplaceWholeFile(const QString& AFileName, const QByteArray& AText, QString& AError);

}  // namespace vexa
