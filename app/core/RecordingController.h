// The recording controller: turns the settings into one recording task of the
// encoder component and drives it (Start with its delay, Pause, Resume,
// Stop, the length limit, the progress text, the end of the recording).
// Everything runs on the main thread except the overlay hook. The front end
// (main window or vexarec) implements TRecorderHost, calls Start / Pause /
// Resume / Stop from its buttons and hot keys, and calls StopTimerTick every
// 5 ms; the encoder's events must be delivered on the main thread (the
// front end services the main-thread queue).
#pragma once

#include <QString>
#include <cstdint>
#include <memory>

#include "FFEncode/FFEncode.h"
#include "GDICapture/CapturePause.h"
#include "core/Overlays.h"
#include "core/RecorderHost.h"
#include "core/RecordingLines.h"
#include "core/UnfinishedRecordings.h"

namespace vexa {

class TWriteThrough;
class TRestoreTokenReceiver;

class TRecordingController {
 public:
  // AIniFileName: the settings file (TGlobalObject::IniFileName). Attaches
  // the controller's progress, terminate and video input hook handlers to
  // AEncoder.
  TRecordingController(TFFEncoder& AEncoder, TRecorderHost& AHost, QString AIniFileName);
  // Detaches the handlers and stops a recording still running.
  ~TRecordingController();
  TRecordingController(const TRecordingController&) = delete;
  TRecordingController& operator=(const TRecordingController&) = delete;

  // Start: true when the task is running (the controls are then in the
  // recording state). False when Start ended early: the user declined to
  // record without the sound device that failed, or a failure that the
  // front end was told about (TRecorderHost::StartFailed, StartFailure).
  // The settings stay as they were, except for a fallback output folder
  // (warned) and the sound the user chose to leave out.
  bool Start(const TRecordControls& AControls);
  // Pause also stops the capture from queueing frames; Resume continues.
  void Pause();
  void Resume();
  // Stops and waits for the task; the controls go idle.
  void Stop();
  // The 5 ms timer: runs Stop while the length limit has been reached.
  void StopTimerTick();
  // Exit after the user confirmed: detaches the handlers, stops and waits.
  void Exit();

  // The encoder's events (attached by the constructor).
  void ProgressHandler(const TProgressInfo& AInfo);
  void TerminateHandler(const TTerminateInfo& AInfo);

  // The inset flag (settings/fullscreen at start-up; true after the Full
  // Screen preset or an accepted region).
  bool InsetFlag() const { return InsetFlag_; }
  void SetInsetFlag(bool AValue) { InsetFlag_ = AValue; }
  // Whether the next recordings hand their sound to the encoder's audio
  // input hook (a level meter listens there).
  void SetAudioInputHook(bool AValue) { AudioInputHook_ = AValue; }

  TRecorderState State() const { return State_; }
  bool LengthReached() const { return LengthReached_; }
  // Of the last Start that got as far as naming them.
  const QString& OutputFileName() const { return OutputFileName_; }
  const TRecordingLines& Lines() const { return Lines_; }
  // The terminate record of the last task (Finished, Exception and its text).
  const TTerminateInfo& LastTaskResult() const { return LastTaskResult_; }
  // Why the last Start failed, in the user's words (empty when it did not,
  // or when the user declined to record without sound).
  const QString& StartFailure() const { return StartFailure_; }
  // The last Start ended because the front end asked to stop during the
  // delay (TRecorderHost::StopRequested); nothing was recorded.
  bool Cancelled() const { return Cancelled_; }
  // The last recording was stopped before its first frame: its file was
  // removed.
  bool NothingRecorded() const { return NothingRecorded_; }
  // Why the last recording's file could not be finished after its task
  // ended (it was warned); empty when it was.
  const QString& FinishError() const { return FinishError_; }
  const QString& IniFileName() const { return IniFileName_; }
  TOverlayPainter& Overlays() { return Overlays_; }

  // The settings file that keeps the desktop's screen-sharing permission
  // (settings/screencasttoken) on Wayland: the settings file by default;
  // a front end that records from a copy of the settings names the real
  // one here, so the permission outlives the copy.
  void SetPermissionFile(const QString& AIniFileName) { PermissionFile_ = AIniFileName; }
  const QString& PermissionFile() const { return PermissionFile_; }
  // " -restore_token T -restore_token_receiver N " for a capture through the
  // screen-cast portal (empty token: only the receiver).
  QString ScreenCastOptions() const;

  // Logical processors counted for " -threads" (the machine's by default).
  void SetProcessorCount(int ACount) { ProcessorCount_ = ACount; }
  int ProcessorCount() const { return ProcessorCount_; }

  // The progress text of a progress record (ATemplate: the status line's
  // text with %1 frame number, %2 rate, %3 size, %4 seconds; English when
  // not given).
  static QString ProgressText(const TProgressInfo& AInfo);
  static QString ProgressText(const QString& ATemplate, const TProgressInfo& AInfo);
  // " -pause_pointer N ": the capture's pause switch, named by its handle.
  // The paused time is left out of the recording.
  static QString PauseOption(const TCapturePause& APause);

 private:
  void AttachHandlers();
  void DetachHandlers();
  void SetState(TRecorderState AState);
  // False when the front end asked to stop during the delay.
  bool RunDelay(const TIniFile& AIni);
  // " -t N " for a length limit of N seconds: the engine ends the file at
  // exactly that length (recorded time); empty without a limit.
  QString LengthOption() const;
  // Removes the output file while it is still empty.
  void RemoveEmptyOutput();
  void SetCapturePaused(bool APaused);
  void Fail(const QString& AReason);
  // The message for the first value the recording cannot use: a region
  // field, the frame rate, the sample rate; empty when all are usable.
  QString CheckValues(const TRecordControls& AControls, const TIniFile& AIni, TRegion& ARegion) const;
  // Why the screen capture refused to open, as far as the screen tells.
  QString CaptureFailure(const TRegion& ARegion) const;
  // The recording's file while it is written: its marker and its syncs.
  void BeginFileSafety();
  // After the task: the file finished (a fragmented MP4 made ordinary), its
  // marker removed; a failure is warned and keeps the marker.
  void FinishFile();

  TFFEncoder& Encoder_;
  TRecorderHost& Host_;
  QString IniFileName_;
  QString PermissionFile_;
  // Stores each new permission the portal grants (on the opening thread).
  std::unique_ptr<TRestoreTokenReceiver> TokenReceiver_;
  TOverlayPainter Overlays_;
  bool HandlersAttached_ = false;
  bool InsetFlag_ = false;
  bool AudioInputHook_ = false;
  bool LengthReached_ = false;
  bool LengthLimitOn_ = false;
  int LengthLimit_ = 0;
  int ProcessorCount_;
  TRecorderState State_ = rsIdle;
  QString OutputFileName_;
  TRecordingLines Lines_;
  TTerminateInfo LastTaskResult_;
  QString StartFailure_;
  bool Cancelled_ = false;
  int64_t RecordedFrames_ = 0;
  bool NothingRecorded_ = false;
  TRecordingMarker Marker_;
  std::unique_ptr<TWriteThrough> WriteThrough_;
  QString FinishError_;
  // Read by the capture's grabber and sound threads.
  TCapturePause CapturePause_;
};

}  // namespace vexa
