// Recordings that a recorder left unfinished because it was killed, crashed
// or lost its power: a small hidden marker beside every recording in
// progress (".NAME.unfinished", locked while its recorder lives), and the
// finishing of those whose recorder is gone.
#pragma once

#include <QString>
#include <vector>

#include "core/IniFile.h"
#include "core/RecorderHost.h"

namespace vexa {

class TRecordingMarker {
 public:
  TRecordingMarker() = default;
  // Lets go of the marker; it stays on the disk unless it was removed.
  ~TRecordingMarker();
  TRecordingMarker(const TRecordingMarker&) = delete;
  TRecordingMarker& operator=(const TRecordingMarker&) = delete;

  // Puts the locked marker beside ARecording; false when it cannot.
  bool Create(const QString& ARecording);
  // The recording is finished: the marker goes.
  void Remove();
  // The recording could not be finished: the marker stays for the next start.
  void Keep();
  bool Active() const { return Fd_ >= 0; }

  static QString PathFor(const QString& ARecording);

 private:
  int Fd_ = -1;
  QString Path_;
};

struct TRecovery {
  QString File;
  bool Ok = false;
  QString Text;  // what to tell the user
};

// Finishes the recordings of AFolder whose recorder is gone (a marker that
// no living recorder holds), one after the other, and removes their
// markers; a recording that cannot be finished keeps its marker.
std::vector<TRecovery> RecoverUnfinishedRecordings(const QString& AFolder);

// Finishes one file whose recording was cut short (vexarec --repair); its
// marker goes when it is finished. Refuses a file still being recorded.
TRecovery RepairRecording(const QString& AFile);

// The folder recordings go to (settings OutPutDir, else $HOME/videoconverter).
QString RecordingFolder(const TIniFile& AIni);

// The window's start: recovers the output folder's recordings and tells
// AHost once: the status line names those finished ("Recorder Status:
// Recovered NAME, ..."), a warning those that could not be.
void ReportRecoveredRecordings(const TIniFile& AIni, TRecorderHost& AHost);

}  // namespace vexa
