/*
 * Runs one recording at a time on the encoder engine for a front end. Start checks the user's
 * values, settles the output folder and builds the option lines. It then opens the capture task,
 * retrying without sound when only the sound device fails, reserves the file name, counts down the
 * delay and starts the task; each failure reaches the host through Fail. Pause, Resume, Stop and
 * StopTimerTick drive the running task. The engine's progress and terminate callbacks update the
 * status and mark the length limit; at the end of the run they finish or remove the file and open
 * the folder. The callbacks capture this, so they are detached before the object goes away.
 */
#include "core/RecordingController.h"

#include <QThread>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "GDICapture/CaptureFormat.h"
#include "GDICapture/ScreenCastPermission.h"
#include "GDICapture/ScreenProbe.h"
#include "GDICapture/ScreenSource.h"
#include "Recovery/FinishRecording.h"
#include "Recovery/WriteThrough.h"
#include "core/FileNameText.h"
#include "core/GlobalUnit.h"
#include "core/OutputFolder.h"
#include "core/Settings.h"

namespace vexa {

TRecordingController::TRecordingController(TFFEncoder& AEncoder, TRecorderHost& AHost, QString AIniFileName)
    : Encoder_(AEncoder),
      Host_(AHost),
      IniFileName_(std::move(AIniFileName)),
      PermissionFile_(IniFileName_),
      ProcessorCount_(QThread::idealThreadCount()) {
  // Each restore token the desktop hands over is written to the permission file at once, so the
  // next recording can reuse it; a failed write shows a warning.
  TokenReceiver_ = std::make_unique<TRestoreTokenReceiver>([this](const std::string& AToken) {
    TIniFile ini(PermissionFile_);
    if (!WriteSetting(ini, keys::ScreenCastToken, QString::fromStdString(AToken)))
      Host_.ShowWarning(QStringLiteral("Could not keep the permission to share the screen in %1: %2")
                            .arg(PermissionFile_, ini.LastError()));
  });
  AttachHandlers();
}

TRecordingController::~TRecordingController() {
  // Detaching first keeps the callbacks, which capture this, from running while the stop and the
  // file finishing below proceed.
  DetachHandlers();
  if (Encoder_.Working()) Encoder_.Stop(true);
  // The capture is resumed so that a paused recording is not left paused after the stop.
  SetCapturePaused(false);
  FinishFile();
}

void TRecordingController::AttachHandlers() {
  Encoder_.SetOnProgress([this](void*, PProgressInfo AInfo) { ProgressHandler(*AInfo); });
  Encoder_.SetOnTerminate([this](void*, const TTerminateInfo& AInfo) { TerminateHandler(AInfo); });
  // On the engine's thread, with the bitmap's canvas held; Update and
  // StopHook stay as the engine set them.
  Encoder_.SetOnVideoInputHook([this](void*, PHookInfo AInfo) {
    // Overlays are painted into the frame in place; a report without a bitmap is passed over.
    if (AInfo->Bitmap) Overlays_.PaintBitmap(*AInfo->Bitmap, AInfo->FrameNumber);
  });
  // The flag turns DetachHandlers into a no-op after its first call, so Exit followed by the
  // destructor detaches only once.
  HandlersAttached_ = true;
}

void TRecordingController::DetachHandlers() {
  if (!HandlersAttached_) return;
  Encoder_.SetOnVideoInputHook(nullptr);
  Encoder_.SetOnProgress(nullptr);
  Encoder_.SetOnTerminate(nullptr);
  HandlersAttached_ = false;
}

void TRecordingController::SetState(TRecorderState AState) {
  // The state is stored before the host applies it to its controls.
  State_ = AState;
  Host_.ApplyControlState(AState);
}

void TRecordingController::SetCapturePaused(bool APaused) {
  if (APaused) CapturePause_.Pause();
  else CapturePause_.Resume();
}

QString TRecordingController::PauseOption(const TCapturePause& APause) {
  // The capture input learns where the pause state lives through this option. The spaces keep the
  // option apart from the options around it.
  return QStringLiteral(" -pause_pointer ") + QString::number(APause.Handle()) + QLatin1Char(' ');
}

QString TRecordingController::ScreenCastOptions() const {
  // A stored token is passed, quoted, so the desktop need not ask again. The receiver option is
  // always added so that a new token is kept.
  const QString token = ReadSetting(TIniFile(PermissionFile_), keys::ScreenCastToken).trimmed();
  QString options;
  if (!token.isEmpty()) options += QStringLiteral(" -restore_token ") + QuoteForOptionLine(token);
  return options + QStringLiteral(" -restore_token_receiver ") + QString::number(TokenReceiver_->Handle()) +
         QLatin1Char(' ');
}

QString TRecordingController::ProgressText(const TProgressInfo& AInfo) {
  // Uses the untranslated English template, for callers without a host.
  return ProgressText(QString::fromUtf8(msg::ProgressStatus.English), AInfo);
}

// CurrentDuration is divided by 1 000 000 and truncated, so 2 500 000 shows as 2 in the template's
// Seconds. CurrentSize is cast to int.
QString TRecordingController::ProgressText(const QString& ATemplate, const TProgressInfo& AInfo) {
  return QString(ATemplate)
      .arg(AInfo.FrameNumber)
      .arg(AInfo.FPS)
      .arg(static_cast<int>(AInfo.CurrentSize))
      .arg(static_cast<int>(AInfo.CurrentDuration / 1000000));
}

bool TRecordingController::RunDelay(const TIniFile& AIni) {
  const int delay = ReadIntSetting(AIni, keys::Delay);
  // With no delay, Start still honours a stop that was already requested.
  if (delay <= 0 || !ReadBoolSetting(AIni, keys::DelayOn)) return !Host_.StopRequested();
  const QString caption = Host_.StartCaption();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point begin = Clock::now();
  // ms counts down by 10 per step until it reaches 20 or less. A delay of 3 takes 298 steps: the
  // caption shows 2990ms down to 20ms while the status reads 2 down to 0 seconds.
  for (int ms = delay * 1000, step = 1; ms > 20; ++step) {
    ms -= 10;
    // Each step ends 10 ms after the previous one on the wall clock, so the
    // count-down keeps time however long the front end takes per step.
    std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * step));
    Host_.SetStartEnabled(false);
    Host_.SetStartCaption(QString::number(ms) + QStringLiteral("ms"));
    Host_.SetStatusText(Host_.Text(msg::DelayStatus).arg(ms / 1000));
    Host_.ProcessEvents();
    if (Host_.StopRequested()) break;
  }
  // The original caption comes back whether the count-down ran out or was stopped.
  Host_.SetStartCaption(caption);
  return !Host_.StopRequested();
}

void TRecordingController::RemoveEmptyOutput() {
  if (OutputFileName_.isEmpty()) return;
  // Only a file of size zero is removed, so a file that already holds data stays.
  if (RegularFileSize(OutputFileName_) == 0) ::unlink(FileNameBytes(OutputFileName_).constData());
}

void TRecordingController::Fail(const QString& AReason) {
  // StartFailure_ keeps the reason for the caller after the host has been told.
  StartFailure_ = AReason;
  Host_.StartFailed(AReason);
}

QString TRecordingController::CheckValues(const TRecordControls& AControls, const TIniFile& AIni,
                                          TRegion& ARegion) const {
  TRegionField field = rfLeft;
  // The first problem found wins: region fields, then the stored frame rate, then the sample rate.
  // An empty result means every check passed and ARegion holds the parsed region.
  if (!ParseRegion(AControls, ARegion, field)) {
    const TFieldRange range = RegionFieldRange(field);
    return Host_.Text(msg::FieldRange).arg(Host_.RegionFieldCaption(field)).arg(range.Min).arg(range.Max);
  }
  const QString frameRate = ReadSetting(AIni, keys::FrameRate);
  if (!FrameRates().contains(frameRate)) return Host_.Text(msg::FrameRateUnknown).arg(frameRate);
  if (AControls.RecordWithAudio && !OutputFormat(AControls.FormatIndex).SampleRates.contains(AControls.SampleRateText))
    return Host_.Text(msg::SampleRateMissing);
  return QString();
}

QString TRecordingController::CaptureFailure(const TRegion& ARegion) const {
  // The portal's screen source names its own cause (declined, no portal,
  // a region off the shared monitor); the X display is not what it used.
  if (ResolveCaptureSource(TCaptureSourceKind::Auto) == TCaptureSourceKind::Portal) {
    const TCaptureOpenFailure failure = LastCaptureOpenFailure();
    if (failure.Screen && !failure.Text.empty()) return QString::fromStdString(failure.Text);
  }
  const TScreenProbe screen = ProbeScreen();
  if (!screen.Opened)
    return Host_.Text(msg::DisplayUnavailable)
        .arg(QString::fromStdString(screen.DisplayName), QString::fromStdString(screen.Error));
  if (ARegion.Left >= screen.Width || ARegion.Top >= screen.Height)
    return Host_.Text(msg::RegionOffScreen).arg(ARegion.Left).arg(ARegion.Top).arg(screen.Width).arg(screen.Height);
  return Host_.Text(msg::CaptureFailed).arg(QString::fromStdString(Encoder_.LastErrMsg()));
}

bool TRecordingController::Start(const TRecordControls& AControls) {
  TIniFile ini(IniFileName_);
  TRecordControls controls = AControls;
  // Every per-run field is reset so that nothing from the last run's handlers carries into this
  // one.
  LengthReached_ = false;
  LastTaskResult_ = TTerminateInfo();
  StartFailure_.clear();
  Cancelled_ = false;
  RecordedFrames_ = 0;
  NothingRecorded_ = false;

  if (!Encoder_.LibrariesLoaded()) {
    // The libraries load once; a later Start skips this step while they stay loaded.
    if (!Encoder_.LoadLibraries((ProgramFolder() + QStringLiteral("LibAV")).toStdString())) {
      Fail(Host_.Text(msg::LibrariesMissing).arg(QString::fromStdString(Encoder_.LastErrMsg())));
      return false;
    }
  }
  RegisterCaptureInput();  // once per process; later calls do nothing
  // Tasks left from an earlier start are dropped before a new one is added.
  Encoder_.ClearTasks();

  // What the user chose is checked before anything is opened or written.
  TRegion region;
  const QString invalid = CheckValues(controls, ini, region);
  if (!invalid.isEmpty()) {
    Fail(invalid);
    return false;
  }

  const TOutputFormat& format = OutputFormat(controls.FormatIndex);
  QString failure;
  // A fallback folder may be taken here, stored and warned about; an empty result means neither
  // folder could be made.
  const QString folder = OutputFolderForRecording(ini, Host_, failure);
  if (folder.isEmpty()) {
    Fail(failure);
    return false;
  }
  QString reason;
  // Existing is not enough: a probe file must be creatable before anything is opened.
  if (!FolderWritable(folder, reason)) {
    Fail(Host_.Text(msg::FolderNotWritable).arg(folder, reason));
    return false;
  }
  // The option lines are built only after every check has passed, from the same region and
  // settings.
  Lines_ = BuildRecordingLines(controls, region, InsetFlag_, ini, ProcessorCount_);
  // The pause state of the last run is cleared before its handle goes into the options.
  CapturePause_.Reset();

  TInputOptions input;
  InitInputOptions(&input);
  QString captureOptions = PauseOption(CapturePause_);
  // On Wayland the desktop shares the screen with the permission of the
  // last recording, so it need not ask again.
  const bool portal = ResolveCaptureSource(TCaptureSourceKind::Auto) == TCaptureSourceKind::Portal;
  if (portal) captureOptions += ScreenCastOptions();
  input.FileOptions = StdBytesFromText(Lines_.InputLine + captureOptions);
  int task = Encoder_.AddTask(Lines_.DeviceName.toStdString(), &input);
  if (task < 0 && portal && LastCaptureOpenFailure().Screen) {
    // The screen cannot be recorded (the desktop declined to share it, no
    // portal, a region off the monitor): asking about sound would not help.
    Fail(CaptureFailure(region));
    return false;
  }
  if (task < 0 && controls.RecordWithAudio) {
    // Whether the sound device is what failed: the picture alone opens. The
    // input line keeps its sound options, so only the device differs.
    const std::string videoOnly = "video=0";
    task = Encoder_.AddTask(videoOnly, &input);
    if (task >= 0) {
      // Nothing stays open while the user decides.
      Encoder_.ClearTasks();
      // Answering No ends Start without Fail, so StartFailure_ stays empty and no warning is
      // shown.
      if (!Host_.AskYesNo(QStringLiteral(
              "No audio capture device fund.Audio can't been record!\r\nDo you want to continue running it?")))
        return false;
      controls.RecordWithAudio = false;
      Host_.AudioUnticked();
      Lines_.DeviceName = QString::fromStdString(videoOnly);
      // Only the output line is rebuilt without sound, and the device becomes picture only.
      Lines_.OutputLine = BuildRecordingLines(controls, region, InsetFlag_, ini, ProcessorCount_).OutputLine;
      task = Encoder_.AddTask(videoOnly, &input);
    }
  }
  if (task < 0) {
    Fail(CaptureFailure(region));
    return false;
  }

  // The length limit is read here because LengthOption below depends on it.
  LengthLimit_ = ReadIntSetting(ini, keys::RecLength);
  LengthLimitOn_ = ReadBoolSetting(ini, keys::LengthOn);
  TOutputOptions output;
  InitOutputOptions(&output);
  // With a limit on, "-t" and the seconds are appended, so the engine itself ends the file at that
  // length.
  output.FileOptions = StdBytesFromText(Lines_.OutputLine + LengthOption());
  const TOverlayParams overlays = LoadOverlayParams(ini);
  output.VideoInputHook = overlays.HookEnabled();
  // The sound hook is requested only when it is wanted and sound is still being recorded after a
  // possible untick.
  output.AudioInputHook = AudioInputHook_ && controls.RecordWithAudio;
  Overlays_.SetParams(overlays);

  // The name is taken by creating the file, so that a recorder started at
  // the same moment picks the next one.
  QString createError;
  OutputFileName_ =
      ReserveOutputFileName(folder, OutputBaseName(controls), QLatin1String(format.Extension), createError);
  if (OutputFileName_.isEmpty()) {
    // The task is removed so that no opened capture stays behind.
    Encoder_.RemoveTask(task);
    Fail(Host_.Text(msg::OutputFailed).arg(folder, createError));
    return false;
  }
  if (Encoder_.SetOutput(task, StdBytesFromText(OutputFileName_), &output) < 0) {
    const QString why = QString::fromStdString(Encoder_.LastErrMsg());
    Encoder_.RemoveTask(task);
    // The file reserved just before is still empty, so it is removed along with the task.
    RemoveEmptyOutput();
    Fail(Host_.Text(msg::OutputFailed).arg(OutputFileName_, why));
    return false;
  }

  if (!RunDelay(ini)) {
    // Stopped during the delay: nothing was recorded.
    Encoder_.RemoveTask(task);
    RemoveEmptyOutput();
    // Cancelled_ lets the caller tell a stop during the delay apart from a failure; no message is
    // shown.
    Cancelled_ = true;
    return false;
  }
  if (ReadBoolSetting(ini, keys::Hide)) Host_.MinimizeApplication();

  // The marker and write-through start before the engine, so they cover every byte the engine
  // writes.
  BeginFileSafety();
  Encoder_.StartTask(1);
  if (!Encoder_.Working()) {
    // FinishFile ends the write-through and then finishes or keeps the file through its marker.
    FinishFile();
    Fail(Host_.Text(msg::StartFailed).arg(QString::fromStdString(Encoder_.LastErrMsg())));
    return false;
  }
  SetState(rsRecording);
  return true;
}

void TRecordingController::Pause() {
  // Pause stops the capture before the engine, and Resume restarts it after the engine: the two
  // steps run in reverse order.
  SetCapturePaused(true);
  Encoder_.Pause();
  SetState(rsPaused);
}

void TRecordingController::Resume() {
  Encoder_.Resume();
  SetCapturePaused(false);
  SetState(rsResumed);
}

void TRecordingController::Stop() {
  Encoder_.Stop(true);
  SetCapturePaused(false);
  // The state goes idle here; the terminate callback at the end of the run sets idle again and
  // finishes the file.
  SetState(rsIdle);
}

void TRecordingController::StopTimerTick() {
  // LengthReached_ is set only by the engine callbacks; the stop itself is done here, on the
  // caller's tick.
  if (LengthReached_) Stop();
}

void TRecordingController::Exit() {
  // Handlers are detached first, so the end of the run neither opens the folder nor changes the
  // controls; the file is finished here instead.
  DetachHandlers();
  Encoder_.Stop(true);
  SetCapturePaused(false);
  FinishFile();
}

void TRecordingController::BeginFileSafety() {
  FinishError_.clear();
  Marker_.Create(OutputFileName_);
  // The data reaches the disk at least every two seconds.
  WriteThrough_ = std::make_unique<TWriteThrough>(StdBytesFromText(OutputFileName_),
                                                  std::chrono::milliseconds(2000));
}

void TRecordingController::FinishFile() {
  // Returns when neither the marker nor the write-through is active, so a call with no file in
  // progress does nothing.
  if (!Marker_.Active() && !WriteThrough_) return;
  WriteThrough_.reset();
  // TerminateHandler sets NothingRecorded_ before calling this. Exit and the destructor leave it
  // as Start reset it, which is false, so the file is finished.
  if (NothingRecorded_) {
    // Stopped before the first frame: a file without a picture is no
    // recording.
    ::unlink(FileNameBytes(OutputFileName_).constData());
    Marker_.Remove();
    return;
  }
  const TFinishResult result = FinishRecording(StdBytesFromText(OutputFileName_), false);
  if (!result.Ok) {
    FinishError_ = QString::fromStdString(result.Error);
    Marker_.Keep();  // the next start finishes the file
    Host_.ShowWarning(FinishError_);
    return;
  }
  // On success the marker is removed, so a later start leaves the file alone.
  Marker_.Remove();
}

void TRecordingController::ProgressHandler(const TProgressInfo& AInfo) {
  // The highest frame number seen is kept, even if reports arrive out of order.
  if (AInfo.FrameNumber > RecordedFrames_) RecordedFrames_ = AInfo.FrameNumber;
  // The status uses the host's translated template, unlike ProgressText(AInfo).
  Host_.SetStatusText(ProgressText(Host_.Text(msg::ProgressStatus), AInfo));
  Host_.ProgressReported(AInfo);
  // With a 60-second limit, a report of 60 000 000 gives 60 and sets the flag; StopTimerTick then
  // does the stop.
  if (LengthLimitOn_ && LengthLimit_ > 0 && AInfo.CurrentDuration / 1000000 >= LengthLimit_) LengthReached_ = true;
}

QString TRecordingController::LengthOption() const {
  // When the limit is off, or is zero or less, nothing is added to the output line.
  if (!LengthLimitOn_ || LengthLimit_ <= 0) return QString();
  return QStringLiteral(" -t ") + QString::number(LengthLimit_) + QLatin1Char(' ');
}

void TRecordingController::TerminateHandler(const TTerminateInfo& AInfo) {
  // A non-negative TaskIndex reports one task, whose result is kept for the end of the run. A
  // negative one is treated as the end of the whole run.
  if (AInfo.TaskIndex >= 0) {
    LastTaskResult_ = AInfo;
    // The file reached its length: the engine ended the recording there.
    if (AInfo.Finished && LengthLimitOn_ && LengthLimit_ > 0) LengthReached_ = true;
    return;
  }
  SetCapturePaused(false);
  // A run that failed keeps what it wrote, for the user to look at.
  NothingRecorded_ = RecordedFrames_ <= 0 && !LastTaskResult_.Exception;
  FinishFile();
  SetState(rsIdle);
  if (NothingRecorded_) Host_.NothingRecorded();
  TIniFile ini(IniFileName_);
  // After each run the output folder is resolved again, falling back if needed, and shown when a
  // folder is available.
  const QString folder = OutputFolderForOpen(ini, Host_);
  if (!folder.isEmpty()) Host_.OpenFolder(folder);
}

}  // namespace vexa
