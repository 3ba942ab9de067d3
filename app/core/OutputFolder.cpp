/*
 * Works out the folder recordings are written to and opened from, reading OutPutDir and creating
 * the folder with its parents when needed. The three entry points differ in their default and
 * fallback folder and in how a failure message reaches the user. All of them go through FallBack,
 * which stores a fallback that could be created, tells the host about the change and builds the
 * message.
 */
#include "core/OutputFolder.h"

#include <unistd.h>

#include <QDir>
#include <QStandardPaths>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/FileNameText.h"
#include "core/Settings.h"

namespace vexa {

namespace {

QString ReadOutPutDir(const TIniFile& AIni, const QString& ADefault) {
  return AIni.ReadString(QLatin1String(keys::OutPutDir.Section), QLatin1String(keys::OutPutDir.Name), ADefault);
}

// Where a folder that could not be made leads: AFallback when it can be made
// (stored, the front end told); empty otherwise. AMessage says what happens.
QString FallBack(TIniFile& AIni, TRecorderHost& AHost, const QString& AFolder, const QString& AReason,
                 const QString& AFallback, QString& AMessage) {
  // A fallback equal to the failed folder after cleanPath is not tried again, so the unusable
  // message is chosen instead; a stored "$HOME/videoconverter/" that cannot be made is one
  // example.
  if (QDir::cleanPath(AFallback) != QDir::cleanPath(AFolder) && ForceFolder(AFallback)) {
    WriteSetting(AIni, keys::OutPutDir, AFallback);
    AHost.OutputFolderChanged(AFallback);
    AMessage = AHost.Text(msg::FolderFallback).arg(AFolder, AReason, AFallback);
    return AFallback;
  }
  AMessage = AHost.Text(msg::FolderUnusable).arg(AFolder, AReason);
  return QString();
}

}  // namespace

QString AllUsersOutputFolder() {
  // Each source is tried in turn, and an empty result moves on to the next.
  QString base = EnvironmentText("ALLUSERSPROFILE");
  if (base.isEmpty()) base = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
  if (base.isEmpty()) base = HomeFolder() + QStringLiteral("/Videos");
  return base + QStringLiteral("/screenrecorder");
}

QString VideoConverterFolder() { return HomeFolder() + QStringLiteral("/videoconverter"); }

QString UserVideosFolder() { return HomeFolder() + QStringLiteral("/Videos"); }

bool ForceFolder(const QString& AFolder, QString* AReason) {
  // An empty path fails with the ENOENT text instead of reaching MakeFolders.
  if (AFolder.isEmpty()) {
    if (AReason) *AReason = SystemErrorText(ENOENT);
    return false;
  }
  int error = 0;
  // A relative path is first made absolute against the current directory.
  if (MakeFolders(QDir::cleanPath(QDir(AFolder).absolutePath()), &error)) return true;
  if (AReason) *AReason = SystemErrorText(error);
  return false;
}

bool FolderWritable(const QString& AFolder, QString& AReason) {
  // mkstemp replaces the six X with a unique suffix and creates the file, so the probe cannot
  // clash with an existing file. The probe is closed and removed at once.
  QByteArray probe = FileNameBytes(QDir(AFolder).absolutePath()) + "/.vexa-write-test-XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    AReason = SystemErrorText(errno);
    return false;
  }
  ::close(fd);
  ::unlink(probe.constData());
  return true;
}

QString ResolveOutputFolderAtStartup(TIniFile& AIni, TRecorderHost& AHost) {
  QString folder;
  // On the first run the stored folder is ignored; after that it counts only when it already
  // exists as a folder.
  if (!ReadBoolSetting(AIni, keys::FirstRun)) {
    folder = ReadOutPutDir(AIni, QString());
    if (!IsFolder(folder)) folder.clear();
  }
  if (folder.isEmpty()) {
    folder = AllUsersOutputFolder();
    WriteSetting(AIni, keys::OutPutDir, folder);
    WriteBoolSetting(AIni, keys::FirstRun, false);
  }
  QString reason;
  if (ForceFolder(folder, &reason)) return folder;
  QString message;
  // When the folder already is the all-users folder, FallBack does not retry it and only builds
  // the warning.
  const QString fallback = FallBack(AIni, AHost, folder, reason, AllUsersOutputFolder(), message);
  AHost.ShowWarning(message);
  // With no fallback the field keeps showing what the settings hold.
  return fallback.isEmpty() ? folder : fallback;
}

QString OutputFolderForRecording(TIniFile& AIni, TRecorderHost& AHost, QString& AFailure) {
  const QString folder = ReadOutPutDir(AIni, VideoConverterFolder());
  QString reason;
  if (ForceFolder(folder, &reason)) return folder;
  QString message;
  const QString fallback = FallBack(AIni, AHost, folder, reason, VideoConverterFolder(), message);
  // For a recording, having no folder at all is a failure of Start, so the message goes back
  // through AFailure. A fallback that was taken is only warned about.
  if (fallback.isEmpty())
    AFailure = message;
  else
    AHost.ShowWarning(message);
  return fallback;
}

QString OutputFolderForOpen(TIniFile& AIni, TRecorderHost& AHost) {
  const QString folder = ReadOutPutDir(AIni, UserVideosFolder());
  QString reason;
  if (ForceFolder(folder, &reason)) return folder;
  QString message;
  const QString fallback = FallBack(AIni, AHost, folder, reason, UserVideosFolder(), message);
  // The warning is shown in both cases; the caller gets an empty string when no folder can be
  // shown.
  AHost.ShowWarning(message);
  return fallback;
}

}  // namespace vexa
