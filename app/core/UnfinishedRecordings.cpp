/*
 * Marks each recording in progress with a hidden, flock-locked file beside it, and on later starts
 * finishes any recording whose marker no living recorder holds. TRecordingMarker keeps the lock
 * for as long as the recording runs. RecoverUnfinishedRecordings scans the output folder, and
 * RepairRecording handles a single file; both go through Finish. ReportRecoveredRecordings turns
 * the results into status text and a warning.
 */
#include "core/UnfinishedRecordings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "Recovery/FinishRecording.h"
#include "core/FileNameText.h"
#include "core/OutputFolder.h"
#include "core/Settings.h"

namespace vexa {

namespace {

const QString kMarkerSuffix = QStringLiteral(".unfinished");

// The marker's file, locked; -1 when a living recorder holds it (or it
// cannot be opened).
int LockMarker(const QString& AMarker) {
  const int fd = open(FileNameBytes(AMarker).constData(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  // Non-blocking, so a marker whose recorder still holds the exclusive lock fails at once instead
  // of waiting.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Seconds are shown with one decimal, so 12.34 prints as "12.3".
TRecovery Finish(const QString& AFile) {
  TRecovery r;
  r.File = AFile;
  const TFinishResult result = FinishRecording(StdBytesFromText(AFile), true);
  r.Ok = result.Ok;
  const QString name = QFileInfo(AFile).fileName();
  if (!result.Ok)
    r.Text = QString::fromStdString(result.Error);
  else if (result.Changed)
    r.Text = QStringLiteral("Finished the recording %1 that was cut off: it plays for %2 seconds.")
                 .arg(name)
                 .arg(result.Seconds, 0, 'f', 1);
  else
    r.Text = QStringLiteral("The recording %1 was already finished.").arg(name);
  return r;
}

}  // namespace

QString TRecordingMarker::PathFor(const QString& ARecording) {
  const QFileInfo info(ARecording);
  // "/v/a.mp4" gives "/v/.a.mp4.unfinished", hidden in the same folder.
  return info.dir().filePath(QLatin1Char('.') + info.fileName() + kMarkerSuffix);
}

TRecordingMarker::~TRecordingMarker() {
  if (Fd_ >= 0) close(Fd_);
}

bool TRecordingMarker::Create(const QString& ARecording) {
  // A second Create first drops any marker this object still holds.
  Remove();
  Path_ = PathFor(ARecording);
  // Written and locked under another name first, so that no one finds it
  // unlocked.
  const QString fresh = Path_ + QStringLiteral(".new");
  Fd_ = open(FileNameBytes(fresh).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd_ < 0) return false;
  const QByteArray text = "Vexa Screen Recorder: a recording in progress; it is finished at the next start if its "
                          "recorder stops without finishing it.\nfile=" +
                          BytesFromText(QFileInfo(ARecording).fileName()) + "\npid=" + QByteArray::number(getpid()) +
                          "\nstarted=" + QDateTime::currentDateTime().toString(Qt::ISODate).toUtf8() + "\n";
  // The lock is taken before the rename, so once the marker appears under its real name a
  // scanner's LockMarker fails and leaves the recording alone. On any failure the temporary file
  // is deleted.
  const bool ok = flock(Fd_, LOCK_EX) == 0 && write(Fd_, text.constData(), static_cast<size_t>(text.size())) == text.size() &&
                  rename(FileNameBytes(fresh).constData(), FileNameBytes(Path_).constData()) == 0;
  if (!ok) {
    unlink(FileNameBytes(fresh).constData());
    close(Fd_);
    Fd_ = -1;
  }
  return ok;
}

void TRecordingMarker::Keep() {
  // Closing releases the lock but leaves the file, so the next scan treats the recording as
  // unfinished.
  if (Fd_ >= 0) close(Fd_);
  Fd_ = -1;
}

void TRecordingMarker::Remove() {
  if (Fd_ < 0) return;
  // The marker is unlinked before its descriptor closes, so no scanner can lock it in between and
  // finish a completed recording.
  unlink(FileNameBytes(Path_).constData());
  close(Fd_);
  Fd_ = -1;
}

std::vector<TRecovery> RecoverUnfinishedRecordings(const QString& AFolder) {
  std::vector<TRecovery> done;
  const QDir folder(AFolder);
  for (const QString& marker : FolderEntryNames(AFolder)) {
    // Requires at least one character between the dot and the suffix, so a bare ".unfinished" is
    // skipped.
    if (!marker.startsWith(QLatin1Char('.')) || !marker.endsWith(kMarkerSuffix) ||
        marker.size() <= 1 + kMarkerSuffix.size())
      continue;
    const QString markerPath = folder.filePath(marker);
    const int fd = LockMarker(markerPath);
    if (fd < 0) continue;  // its recorder is still at work
    const QString file = folder.filePath(marker.mid(1, marker.size() - 1 - kMarkerSuffix.size()));
    bool finished = true;
    // A marker whose recording is missing is deleted; one whose finishing failed is kept for the
    // next start.
    if (IsRegularFile(file)) {
      done.push_back(Finish(file));
      finished = done.back().Ok;
    }
    if (finished) unlink(FileNameBytes(markerPath).constData());
    close(fd);
  }
  return done;
}

TRecovery RepairRecording(const QString& AFile) {
  const QString marker = TRecordingMarker::PathFor(AFile);
  int fd = -1;
  // With no marker the file is finished directly; with a marker another recorder has locked, the
  // request is refused as busy.
  if (PathExists(marker) && (fd = LockMarker(marker)) < 0) {
    TRecovery busy;
    busy.File = AFile;
    busy.Text = QStringLiteral("%1 is being recorded right now.").arg(AFile);
    return busy;
  }
  TRecovery r = Finish(AFile);
  if (fd >= 0) {
    if (r.Ok) unlink(FileNameBytes(marker).constData());
    close(fd);
  }
  return r;
}

QString RecordingFolder(const TIniFile& AIni) {
  const QString folder = ReadSetting(AIni, keys::OutPutDir);
  // An empty OutPutDir falls back to VideoConverterFolder.
  return folder.isEmpty() ? VideoConverterFolder() : folder;
}

void ReportRecoveredRecordings(const TIniFile& AIni, TRecorderHost& AHost) {
  // Successes are collected as file names and failures as their full messages.
  QStringList finished, failed;
  for (const TRecovery& r : RecoverUnfinishedRecordings(RecordingFolder(AIni)))
    r.Ok ? finished << QFileInfo(r.File).fileName() : failed << r.Text;
  // The status line is short: the names of the recordings finished.
  if (!finished.isEmpty())
    AHost.SetStatusText(QStringLiteral("Recorder Status: Recovered ") + finished.join(QStringLiteral(", ")));
  if (!failed.isEmpty()) AHost.ShowWarning(failed.join(QLatin1Char('\n')));
}

}  // namespace vexa
