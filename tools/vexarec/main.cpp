// vexarec: the screen recorder without a window. It records with the
// recorder's settings file and the same recording controller as the main
// window: the region, format, rates, sound, overlays, watermark, delay and
// length limit the settings hold, into the output folder, named as the
// window names its files. It runs until the length limit, SIGINT or SIGTERM
// and always finishes the file (trailer written) before it exits.
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Base/FrameMemory.h"
#include "Base/MainThread.h"
#include "Base/ProgramVersion.h"
#include "FFEncode/FFEncode.h"
#include "FFLog/FFLog.h"
#include "core/ControlService.h"
#include "core/FileNameText.h"
#include "core/GlobalUnit.h"
#include "core/IniFile.h"
#include "core/OutputFolder.h"
#include "core/RecordingController.h"
#include "core/Settings.h"
#include "core/UnfinishedRecordings.h"

namespace {

// Written only by OnStopSignal. main's loops and TTerminalHost::StopRequested poll it.
volatile sig_atomic_t StopSignal = 0;

// Only raises the flag. The loops in main decide what stopping means at that moment: leaving the
// wait for Start, or one call to Stop.
extern "C" void OnStopSignal(int) { StopSignal = 1; }

const char* const Usage =
    "usage: vexarec [options]\n"
    "\n"
    "Records the screen with the settings of Vexa Screen Recorder (the same\n"
    "settings file and recording controller as the window) until the length\n"
    "limit of the settings, Ctrl+C or SIGTERM, printing the status as it goes.\n"
    "The file goes to the output folder of the settings, named as the window\n"
    "names it (VexaScreenRecorder-W-H_(new).mp4, ..._(new_1).mp4, ...).\n"
    "\n"
    "Options (the overrides apply to this recording only, unless --save):\n"
    "  --settings FILE        the settings file to use (default: the recorder's,\n"
    "                         beside the program or in ~/.config/vexa-screen-recorder)\n"
    "  --region X,Y,WxH       the screen rectangle, e.g. 10,10,800x600\n"
    "  --format NAME          mp4, swf, flv, wmv, mkv, avi or webm\n"
    "  --fps RATE             8, 10, 12, 15, 16, 20, 23.97, 24, 25, 29.97, 30 or Auto\n"
    "  --length SECONDS       stop after SECONDS (0: no limit)\n"
    "  --sound, --no-sound    record with or without sound\n"
    "  --output-dir DIR       the output folder\n"
    "  --no-sound-answer A    the answer when there is no sound device: yes (record\n"
    "                         without sound), no (give up) or ask (default: ask on\n"
    "                         the terminal; without a terminal the answer is no)\n"
    "  --save                 store the overrides in the settings file\n"
    "  --loglevel LEVEL       engine log on standard error: quiet, panic, fatal,\n"
    "                         error, warning (default), info, verbose or debug\n"
    "  --quiet                no status lines\n"
    "  --repair FILE          finish FILE, a recording cut short (the recorder\n"
    "                         killed or the power lost), and record nothing\n"
    "  --wait                 record only when the control interface's Start\n"
    "                         comes (e.g. from vexarec --start bound to a key)\n"
    "  -h, --help             this text\n"
    "  --version              the version and licence\n"
    "\n"
    "Commands to the recorder that runs (the window or vexarec), through its\n"
    "control interface on the session bus (org.vexa.ScreenRecorder):\n"
    "  --start, --pause, --resume, --stop\n"
    "\n"
    "Recordings in the output folder that a recorder left unfinished (killed,\n"
    "crashed, the power lost) are finished before the recording starts.\n"
    "\n"
    "Exit status: 0 when the recording was finished, 1 when it could not start or\n"
    "failed, 2 for a usage error.\n"
    "A command exits with 0 when the recorder did it, 1 when it could not (the\n"
    "reason on standard error) and 2 when no recorder runs.\n";

// Serialises every write to the terminal from the status lines, the log and the questions. The
// engine's log can arrive on other threads.
std::mutex OutputLock;

void PrintError(const QString& AText) {
  std::lock_guard<std::mutex> guard(OutputLock);
  std::fprintf(stderr, "vexarec: %s\n", vexa::BytesFromText(AText).constData());
}

// Overrides from the command line. -1 in Format, Length, Sound and Command, and an empty string in
// the QString fields, mean "not given": the settings file decides.
struct TArguments {
  QString SettingsFile;
  bool HaveRegion = false;
  QString Left, Top, Width, Height;
  int Format = -1;
  QString FrameRate;
  int Length = -1;
  int Sound = -1;  // -1: as the settings say
  QString OutputDir;
  QString NoSoundAnswer = QStringLiteral("ask");
  bool Save = false;
  vexa::TLogLevel LogLevel = vexa::llWarning;
  bool Quiet = false;
  QString RepairFile;
  int Command = -1;  // a vexa::TControlCommand to send, or -1
  bool WaitForStart = false;
};

// Accepts only ASCII digits, at most nine of them, so toInt can never overflow an int. An empty
// string or a sign fails.
bool IsDecimal(const QString& AText) {
  if (AText.isEmpty() || AText.size() > 9) return false;
  for (const QChar c : AText)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  return true;
}

// Example: "10,10,800x600" splits into "10", "10" and "800x600", and the last part into "800" and
// "600". The four parts are kept as text, exactly as typed.
bool ParseRegionArgument(const QString& AText, TArguments& AArgs) {
  const QStringList parts = AText.split(QLatin1Char(','));
  if (parts.size() != 3) return false;
  const QStringList size = parts[2].split(QLatin1Char('x'));
  if (size.size() != 2) return false;
  // t is taken by value, so dropping one leading '-' leaves parts untouched. "-10" passes; "--10"
  // and "-" fail.
  auto number = [](QString t) {
    if (t.startsWith(QLatin1Char('-'))) t.remove(0, 1);
    return IsDecimal(t);
  };
  if (!number(parts[0]) || !number(parts[1]) || !IsDecimal(size[0]) || !IsDecimal(size[1])) return false;
  // W and H may not be below 8. "0,0,7x600" fails, while "-10,5,8x8" is accepted.
  if (size[0].toInt() < 8 || size[1].toInt() < 8) return false;
  AArgs.Left = parts[0];
  AArgs.Top = parts[1];
  AArgs.Width = size[0];
  AArgs.Height = size[1];
  AArgs.HaveRegion = true;
  return true;
}

// 0 to go on, -1 after --help or --version, else the exit status.
int ParseArguments(const QStringList& AArgs, TArguments& AOut) {
  // Starts at 1 to skip the program name. There is no "--" and there are no positionals: every
  // argument must be an option.
  for (int i = 1; i < AArgs.size(); ++i) {
    const QString arg = AArgs[i];
    auto usageError = [](const QString& AText) {
      PrintError(AText + QStringLiteral(" (see --help)"));
      return 2;
    };
    auto value = [&](QString& AValue) {
      if (i + 1 >= AArgs.size()) return false;
      AValue = AArgs[++i];
      return true;
    };
    QString v;
    if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
      std::fputs(Usage, stdout);
      return -1;
    } else if (arg == QLatin1String("--version")) {
      std::fputs(vexa::VersionText("vexarec").c_str(), stdout);
      return -1;
    } else if (arg == QLatin1String("--sound")) {
      AOut.Sound = 1;
    } else if (arg == QLatin1String("--no-sound")) {
      AOut.Sound = 0;
    } else if (arg == QLatin1String("--save")) {
      AOut.Save = true;
    } else if (arg == QLatin1String("--quiet")) {
      AOut.Quiet = true;
    } else if (arg == QLatin1String("--wait")) {
      AOut.WaitForStart = true;
    } else if (arg == QLatin1String("--start") || arg == QLatin1String("--pause") ||
               arg == QLatin1String("--resume") || arg == QLatin1String("--stop")) {
      // A second command is an error, even if it is the same one repeated.
      if (AOut.Command >= 0) return usageError(QStringLiteral("one command at a time"));
      AOut.Command = arg == QLatin1String("--start")    ? vexa::ccStart
                     : arg == QLatin1String("--pause")  ? vexa::ccPause
                     : arg == QLatin1String("--resume") ? vexa::ccResume
                                                        : vexa::ccStop;
    } else if (arg == QLatin1String("--settings") || arg == QLatin1String("--region") ||
               arg == QLatin1String("--format") || arg == QLatin1String("--fps") ||
               arg == QLatin1String("--length") || arg == QLatin1String("--output-dir") ||
               arg == QLatin1String("--no-sound-answer") || arg == QLatin1String("--loglevel") ||
               arg == QLatin1String("--repair")) {
      if (!value(v)) return usageError(arg + QStringLiteral(" needs a value"));
      if (arg == QLatin1String("--settings")) {
        if (v.size() <= 3) return usageError(QStringLiteral("--settings needs a file name of more than 3 characters"));
        // Made absolute now, against the current folder, so the name keeps its meaning whatever
        // folder the run uses later.
        AOut.SettingsFile = QFileInfo(v).absoluteFilePath();
      } else if (arg == QLatin1String("--region")) {
        if (!ParseRegionArgument(v, AOut))
          return usageError(QStringLiteral("--region wants X,Y,WxH (W and H at least 8), not \"%1\"").arg(v));
      } else if (arg == QLatin1String("--format")) {
        // The stored value is the format's index in OutputFormats(). Names compare ignoring case,
        // so "MP4" selects the same entry as "mp4".
        AOut.Format = -1;
        for (int f = 0; f < static_cast<int>(vexa::OutputFormats().size()); ++f)
          if (v.compare(QLatin1String(vexa::OutputFormats()[static_cast<size_t>(f)].Name), Qt::CaseInsensitive) == 0)
            AOut.Format = f;
        if (AOut.Format < 0) return usageError(QStringLiteral("unknown format \"%1\"").arg(v));
      } else if (arg == QLatin1String("--fps")) {
        // QStringList::indexOf matches exactly and with case, so the value must be written as the
        // list has it. The text itself is stored, and ApplyOverrides derives the index again from
        // it.
        const int index = vexa::FrameRates().indexOf(v);
        if (index < 0) return usageError(QStringLiteral("--fps must be one of %1").arg(vexa::FrameRates().join(' ')));
        AOut.FrameRate = v;
      } else if (arg == QLatin1String("--length")) {
        // 0 is allowed: ApplyOverrides then turns the length limit off.
        if (!IsDecimal(v)) return usageError(QStringLiteral("--length needs whole seconds, not \"%1\"").arg(v));
        AOut.Length = v.toInt();
      } else if (arg == QLatin1String("--output-dir")) {
        if (v.isEmpty()) return usageError(QStringLiteral("--output-dir needs a folder"));
        AOut.OutputDir = QFileInfo(v).absoluteFilePath();
      } else if (arg == QLatin1String("--repair")) {
        if (v.isEmpty()) return usageError(QStringLiteral("--repair needs a file"));
        AOut.RepairFile = QFileInfo(v).absoluteFilePath();
      } else if (arg == QLatin1String("--no-sound-answer")) {
        // Only the lowercase words are accepted. AskYesNo compares against these same words.
        if (v != QLatin1String("yes") && v != QLatin1String("no") && v != QLatin1String("ask"))
          return usageError(QStringLiteral("--no-sound-answer is yes, no or ask"));
        AOut.NoSoundAnswer = v;
      } else {
        // The same case-insensitive name match as vexaenc's --loglevel. A repeated option
        // overwrites the earlier value.
        bool found = false;
        for (int l = vexa::llQuiet; l <= vexa::llDebug; ++l) {
          if (v.compare(QLatin1String(vexa::LogLevelName(static_cast<vexa::TLogLevel>(l))), Qt::CaseInsensitive) == 0) {
            AOut.LogLevel = static_cast<vexa::TLogLevel>(l);
            found = true;
          }
        }
        if (!found) return usageError(QStringLiteral("unknown log level \"%1\"").arg(v));
      }
    } else {
      // Any argument that is not an option is rejected here, including stray words.
      return usageError(QStringLiteral("unknown argument \"%1\"").arg(arg));
    }
  }
  return 0;
}

// The recorder's front end on the terminal.
class TTerminalHost : public vexa::TRecorderHost {
 public:
  // A "yes" or "no" answer replies to every question without asking. "ask" reads the answer from
  // the terminal.
  TTerminalHost(QString ANoSoundAnswer, bool AQuiet) : NoSoundAnswer_(std::move(ANoSoundAnswer)), Quiet_(AQuiet) {}

  bool Finished() const { return Finished_; }
  const QString& Folder() const { return Folder_; }
  bool Asked() const { return Asked_; }
  // On a terminal, status lines are rewritten in place and left without a newline. Every other
  // kind of output calls this first, so it starts on a fresh line instead of mixing into the
  // status text.
  void EndStatusLine() {
    std::lock_guard<std::mutex> guard(OutputLock);
    if (StatusOpen_) std::fputc('\n', stdout);
    StatusOpen_ = false;
    std::fflush(stdout);
  }

  void ShowWarning(const QString& AText) override {
    EndStatusLine();
    PrintError(QStringLiteral("warning: ") + AText);
  }

  // Asked_ records that a question came up. StartRecording and main use it to name "no sound
  // device" as the reason a start failed. CRLF line breaks in the question become plain newlines
  // for the terminal.
  bool AskYesNo(const QString& AText) override {
    EndStatusLine();
    Asked_ = true;
    QString text = AText;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // A preset answer is printed after the question, so the log shows what was answered.
    if (NoSoundAnswer_ != QLatin1String("ask")) {
      PrintError(text + QStringLiteral(" ") + NoSoundAnswer_);
      return NoSoundAnswer_ == QLatin1String("yes");
    }
    // Without a terminal on standard input, nobody could answer. The answer is no, and the message
    // names the option that changes it.
    if (!isatty(STDIN_FILENO)) {
      PrintError(text + QStringLiteral(
                            "\nno terminal to answer on: no (pass --no-sound-answer yes to record without sound)"));
      return false;
    }
    {
      std::lock_guard<std::mutex> guard(OutputLock);
      std::fprintf(stderr, "vexarec: %s [y/N] ", vexa::BytesFromText(text).constData());
      std::fflush(stderr);
    }
    char line[64] = {};
    if (!std::fgets(line, sizeof line, stdin)) return false;  // end of input or a signal
    // Only an answer starting with y or Y means yes. An empty line, or anything else, is no.
    return line[0] == 'y' || line[0] == 'Y';
  }

  void Beep() override {
    // Sends the bell character only to a terminal, so logs and pipes never receive it.
    if (isatty(STDERR_FILENO)) std::fputc('\a', stderr);
  }
  void MinimizeApplication() override {}
  // The only place Finished_ is set. main's recording loop runs until it is, and it keeps the
  // folder named.
  void OpenFolder(const QString& AFolder) override {
    Folder_ = AFolder;
    Finished_ = true;
  }
  // Said once at the end, as an error (the exit status is 1).
  void NothingRecorded() override {}
  // --quiet drops all status text, while warnings and questions still appear.
  void SetStatusText(const QString& AText) override {
    if (Quiet_) return;
    std::lock_guard<std::mutex> guard(OutputLock);
    if (isatty(STDOUT_FILENO)) {
      // \r returns to the start of the line and ESC[K clears the rest of it, so a shorter status
      // does not leave the tail of a longer one. On a pipe or file, each status gets its own line.
      std::printf("\r%s\033[K", vexa::BytesFromText(AText).constData());
      StatusOpen_ = true;
    } else {
      std::printf("%s\n", vexa::BytesFromText(AText).constData());
    }
    std::fflush(stdout);
  }
  // The caption is only stored: the controller reads back what it set, since no control displays
  // it.
  QString StartCaption() const override { return Caption_; }
  void SetStartCaption(const QString& ACaption) override { Caption_ = ACaption; }
  void SetStartEnabled(bool) override {}
  // Service_ stays null until SetService, and SetService is never called when registration failed.
  // The state and progress then go nowhere.
  void ApplyControlState(vexa::TRecorderState AState) override {
    if (Service_) Service_->SetState(AState);
  }
  void ProgressReported(const vexa::TProgressInfo& AInfo) override {
    if (Service_) Service_->ReportProgress(AInfo);
  }
  void SetService(vexa::TControlService* AService) { Service_ = AService; }
  void AudioUnticked() override {}
  void ProcessEvents() override {}
  // A stop signal is what the controller sees as a stop request while it starts.
  bool StopRequested() const override { return StopSignal != 0; }
  // Said once, by main, as the reason the recording did not start.
  void StartFailed(const QString& AReason) override { StartFailure_ = AReason; }
  const QString& StartFailure() const { return StartFailure_; }

 private:
  QString NoSoundAnswer_;
  bool Quiet_;
  // Set by OpenFolder; ends main's recording loop.
  bool Finished_ = false;
  bool Asked_ = false;
  // True while a rewritten status line has no newline yet. It is set only when standard output is
  // a terminal.
  bool StatusOpen_ = false;
  QString Folder_;
  QString StartFailure_;
  QString Caption_ = QStringLiteral("&Start");
  // Not owned: the service lives in main, alongside this host.
  vexa::TControlService* Service_ = nullptr;
};

// The engine's log on the terminal, one line per message. Each failure is
// said once: an error that ends the recording by vexarec's last line (the
// engine's fatal message and the task's repeat of it are not printed), the
// errors of a start that fails by the line naming its cause (they are held
// back while the recording starts). --loglevel above warning shows them all.
class TTerminalLog {
 public:
  // AEverything is true for --loglevel above warning. Messages are then printed as they come, with
  // nothing held back or remembered.
  TTerminalLog(TTerminalHost& AHost, bool AEverything) : Host_(AHost), Everything_(AEverything) {}

  // Without Everything_, quiet, panic and fatal messages are dropped, because the task's result
  // repeats the fatal cause at the end. While the start is under way, messages from llError up are
  // held back, and later ones are remembered as said.
  void Add(vexa::TLogLevel ALevel, const std::string& AMessage) {
    std::string text = AMessage;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!Everything_) {
      if (ALevel == vexa::llQuiet || ALevel == vexa::llPanic || ALevel == vexa::llFatal) return;
      std::lock_guard<std::mutex> guard(Lock_);
      if (Starting_ && ALevel <= vexa::llError) {
        Held_.push_back(Format(ALevel, text));
        return;
      }
      // Remembered so that main's last line does not say the same failure twice.
      if (ALevel <= vexa::llError) Errors_.insert(text);
    }
    Print(Format(ALevel, text));
  }
  // The recording started (the held errors did not stop it: print them) or
  // did not (the reason is printed instead).
  void StartEnded(bool AStarted) {
    // The held lines are swapped out under Lock_ and printed only after it is released. Print
    // takes OutputLock and the host's lock in turn, and this keeps Lock_ out of that chain.
    std::vector<std::string> held;
    {
      std::lock_guard<std::mutex> guard(Lock_);
      Starting_ = false;
      held.swap(Held_);
    }
    // When the start fails, the held lines are dropped, because main prints a single line naming
    // the cause instead.
    if (AStarted)
      for (const std::string& line : held) Print(line);
  }
  // Whether every part of AText ("A; B") was printed as an error already.
  bool AlreadySaid(const std::string& AText) {
    std::lock_guard<std::mutex> guard(Lock_);
    // Empty text never counts as said, so main then prints the generic failure line.
    if (AText.empty()) return false;
    for (size_t from = 0; from <= AText.size();) {
      size_t end = AText.find("; ", from);
      if (end == std::string::npos) end = AText.size();
      if (Errors_.count(AText.substr(from, end - from)) == 0) return false;
      from = end + 2;
    }
    return true;
  }

 private:
  static std::string Format(vexa::TLogLevel ALevel, const std::string& AText) {
    return std::string("[") + vexa::LogLevelName(ALevel) + "] " + AText;
  }
  // Ends any open status line first, so the log line is not written over the status text.
  void Print(const std::string& ALine) {
    Host_.EndStatusLine();
    std::lock_guard<std::mutex> guard(OutputLock);
    std::fprintf(stderr, "%s\n", ALine.c_str());
  }

  TTerminalHost& Host_;
  bool Everything_;
  // Guards Starting_, Held_ and Errors_ against log calls from other threads. It is separate from
  // OutputLock.
  std::mutex Lock_;
  // True from construction until StartEnded. Errors logged before the start, such as those from
  // recovering old recordings or while waiting for Start with --wait, are held too.
  bool Starting_ = true;
  std::vector<std::string> Held_;
  std::set<std::string> Errors_;  // printed while recording
};

// The control interface's commands on this recorder: one recording, started
// at once or by Start (--wait), paused, resumed and stopped.
class TVexarecControl : public vexa::TControlTarget {
 public:
  TVexarecControl(vexa::TRecordingController& AController, const vexa::TRecordControls& AControls,
                  TTerminalHost& AHost)
      : Controller_(AController), Controls_(AControls), Host_(AHost) {}

  bool Started() const { return Started_; }
  // Starts the recording; false with the reason.
  bool StartRecording(QString& AWhyNot) {
    // The reason is chosen in order: the host's StartFailed text first, then the sound question
    // (it was asked and answered no), then a generic line.
    Started_ = Controller_.Start(Controls_);
    if (Started_) return true;
    AWhyNot = !Host_.StartFailure().isEmpty() ? Host_.StartFailure()
              : Host_.Asked()                 ? QStringLiteral("there is no sound device")
                                              : QStringLiteral("the recording could not start");
    return false;
  }

  // The state is read once, before the switch. A recording counts as running both as rsRecording
  // and as rsResumed.
  bool RunControlCommand(vexa::TControlCommand ACommand, QString& AWhyNot) override {
    const vexa::TRecorderState state = Controller_.State();
    const bool recording = state == vexa::rsRecording || state == vexa::rsResumed;
    switch (ACommand) {
      case vexa::ccStart:
        // Started_ stays true after the recording ends, so one process can start at most one
        // recording.
        if (Started_) {
          AWhyNot = QStringLiteral("this vexarec has already recorded; start another one");
          return false;
        }
        if (!StartRecording(AWhyNot)) {
          // Printed here as well, since the reason otherwise goes back only to the sender of the
          // command.
          PrintError(QStringLiteral("cannot start the recording: ") + AWhyNot);
          return false;
        }
        return true;
      case vexa::ccPause:
        if (!recording) return Refuse(AWhyNot, state);
        Controller_.Pause();
        return true;
      case vexa::ccResume:
        if (state != vexa::rsPaused) return Refuse(AWhyNot, state);
        Controller_.Resume();
        return true;
      case vexa::ccStop:
        // Stop is accepted in every state but idle, including while paused.
        if (state == vexa::rsIdle) return Refuse(AWhyNot, state);
        Controller_.Stop();
        return true;
    }
    // Reached only for a command outside the four cases. That command is refused and AWhyNot is
    // left unchanged.
    return false;
  }

 private:
  // Every state other than idle or paused reads as recording, which covers both rsRecording and
  // rsResumed.
  static bool Refuse(QString& AWhyNot, vexa::TRecorderState AState) {
    AWhyNot = AState == vexa::rsIdle     ? QStringLiteral("the recorder is not recording")
              : AState == vexa::rsPaused ? QStringLiteral("the recording is paused")
                                         : QStringLiteral("the recorder is recording");
    return false;
  }

  vexa::TRecordingController& Controller_;
  vexa::TRecordControls Controls_;
  TTerminalHost& Host_;
  bool Started_ = false;
};

// vexarec --start|--pause|--resume|--stop: 0 done, 1 refused, 2 none runs.
int SendCommand(vexa::TControlCommand ACommand) {
  // crDone gives 0. crRefused gives 1 with the command's name. crNoRecorder, and any other result,
  // falls through and gives 2 with the message.
  QString message;
  switch (vexa::SendControlCommand(ACommand, message)) {
    case vexa::crDone: return 0;
    case vexa::crRefused:
      PrintError(vexa::ControlCommandName(ACommand) + QStringLiteral(" refused: ") + message);
      return 1;
    case vexa::crNoRecorder: break;
  }
  PrintError(message);
  return 2;
}

// Applies the overrides to the settings file AIni, as the window's controls
// would store them.
bool ApplyOverrides(vexa::TIniFile& AIni, const TArguments& AArgs) {
  using namespace vexa;
  // && stops at the first failing write, so later overrides are not written and ok stays false.
  // The four region fields are written together or not at all.
  bool ok = true;
  if (AArgs.HaveRegion) {
    ok = ok && WriteSetting(AIni, keys::Left, AArgs.Left) && WriteSetting(AIni, keys::Top, AArgs.Top) &&
         WriteSetting(AIni, keys::Width, AArgs.Width) && WriteSetting(AIni, keys::Height, AArgs.Height);
  }
  if (AArgs.Format >= 0) ok = ok && WriteIntSetting(AIni, keys::Format, AArgs.Format);
  if (!AArgs.FrameRate.isEmpty()) {
    // Both the frame-rate text and its position in FrameRates() are stored, because the settings
    // keep both.
    ok = ok && WriteSetting(AIni, keys::FrameRate, AArgs.FrameRate) &&
         WriteIntSetting(AIni, keys::FrameRateIndex, static_cast<int>(FrameRates().indexOf(AArgs.FrameRate)));
  }
  if (AArgs.Length >= 0) {
    // Example: --length 90 turns the limit on and stores 90. --length 0 turns it off and leaves
    // the stored length as it was.
    ok = ok && WriteBoolSetting(AIni, keys::LengthOn, AArgs.Length > 0);
    if (AArgs.Length > 0) ok = ok && WriteIntSetting(AIni, keys::RecLength, AArgs.Length);
  }
  if (AArgs.Sound >= 0) ok = ok && WriteBoolSetting(AIni, keys::RecordWithAudio, AArgs.Sound == 1);
  if (!AArgs.OutputDir.isEmpty()) ok = ok && WriteSetting(AIni, keys::OutPutDir, AArgs.OutputDir);
  return ok;
}

}  // namespace

// The order of main is: signals, arguments, --repair or a command (these return early), settings,
// log, recovery of old files, control service, start, then the recording loop.
int main(int argc, char** argv) {
  // Every signal that would end the process ends the recording instead, with
  // its file finished: Ctrl+C, kill, the terminal closed, Ctrl+Backslash, the user
  // signals, timers and the real-time signals.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
                  SIGXCPU, SIGSTKFLT})
    sigaction(sig, &action, nullptr);
  // The real-time signals are numbered from SIGRTMIN to SIGRTMAX, so they are covered by a range,
  // not a list.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaction(sig, &action, nullptr);
  // Status lines to a closed pipe fail quietly (vexarec | head -2) and the
  // recording goes on; past a file-size limit a write fails (and the run
  // reports it) instead of the signal ending the process with the file
  // unfinished.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  vexa::KeepFrameMemory();  // frame-sized blocks are reused, not faulted in afresh
  QStringList arguments;
  // Arguments are turned into text the same way file names are, so ParseArguments sees QStrings.
  for (int i = 0; i < argc; ++i) arguments << vexa::TextFromBytes(argv[i]);
  TArguments args;
  if (const int status = ParseArguments(arguments, args)) return status < 0 ? 0 : status;
  // --repair runs before any settings or Qt application exist, and it records nothing. The other
  // options are only parsed and checked.
  if (!args.RepairFile.isEmpty()) {
    const vexa::TRecovery repaired = vexa::RepairRecording(args.RepairFile);
    if (!repaired.Ok) {
      PrintError(repaired.Text);
      return 1;
    }
    std::printf("vexarec: %s\n", vexa::BytesFromText(repaired.Text).constData());
    return 0;
  }

  if (args.Command >= 0) {
    const QCoreApplication application(argc, argv);  // the session bus needs no display
    return SendCommand(static_cast<vexa::TControlCommand>(args.Command));
  }
  // offscreen is used only when the caller chose no platform, so an explicit choice is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);  // fonts for the overlays; no window is shown
  vexa::SetMainThread();

  vexa::TGlobalObject global;
  // --settings replaces the recorder's settings file for the whole run, including the permission
  // file below.
  if (!args.SettingsFile.isEmpty()) global.SetIniFileName(args.SettingsFile);
  vexa::TIniFile settings(global.IniFileName());
  TTerminalHost host(args.NoSoundAnswer, args.Quiet);
  const QString settingsFile = global.IniFileName();
  const bool settingsExist = vexa::IsRegularFile(settingsFile);
  // A missing file named with --settings is only a warning. The run goes on with defaults, and
  // with --save it creates the file.
  if (!args.SettingsFile.isEmpty() && !settingsExist)
    PrintError(QStringLiteral("the settings file %1 does not exist: %2")
                   .arg(global.IniFileName(), args.Save ? QStringLiteral("--save creates it")
                                                        : QStringLiteral("recording with the default settings")));
  // Which settings the recording uses, for its first status line.
  QString settingsNote = QStringLiteral("the default settings");
  if (settingsExist) {
    settingsNote = QStringLiteral("the settings of ") + global.IniFileName();
    // The note says read-only if either the file or its folder is not writable for this user.
    if (access(vexa::FileNameBytes(settingsFile).constData(), W_OK) != 0 ||
        access(vexa::FileNameBytes(QFileInfo(settingsFile).absolutePath()).constData(), W_OK) != 0)
      settingsNote += QStringLiteral(" (read-only)");
  }

  // The window's start-up: the output folder (first run, or a stored folder
  // that has gone).
  if (args.OutputDir.isEmpty()) vexa::ResolveOutputFolderAtStartup(settings, host);

  // One-off overrides go into a private copy of the settings, held in
  // memory: the settings file need not be writable, and no copy is left
  // anywhere however the run ends.
  std::unique_ptr<vexa::TIniMemoryCopy> scratch;
  // With --save, the overrides go into the real file. Otherwise they go into the scratch copy, and
  // the controller reads that copy.
  QString iniFileName = global.IniFileName();
  if (!args.Save) {
    scratch = std::make_unique<vexa::TIniMemoryCopy>(global.IniFileName());
    // The copy is read from the real file. A read failure ends the run before anything is
    // recorded.
    if (!scratch->Ok()) {
      PrintError(QStringLiteral("cannot read the settings file %1: %2").arg(global.IniFileName(), scratch->Error()));
      return 1;
    }
    iniFileName = scratch->Name();
  }
  vexa::TIniFile recording(iniFileName);
  // The window's start-up shows the region fields and stores what they show,
  // so the output size follows the region on a fresh settings file too.
  for (const vexa::TSettingKey* key : {&vexa::keys::Left, &vexa::keys::Top, &vexa::keys::Width, &vexa::keys::Height}) {
    // Only absent keys are written, each with the value ReadSetting returns for it. Keys already
    // stored are left untouched.
    if (!recording.ValueExists(QLatin1String(key->Section), QLatin1String(key->Name)))
      vexa::WriteSetting(recording, *key, vexa::ReadSetting(recording, *key));
  }
  // This runs after the region defaults, so --region replaces them.
  if (!ApplyOverrides(recording, args)) {
    PrintError(QStringLiteral("cannot write the settings file: ") + recording.LastError());
    return 1;
  }

  vexa::TFFLogger logger;
  logger.SetTriggerEventInMainThread(false);
  logger.SetLogLevel(args.LogLevel);
  // Everything is on only above warning, as the --loglevel text says.
  TTerminalLog terminalLog(host, args.LogLevel > vexa::llWarning);
  logger.SetOnLog([&terminalLog](const void*, uint32_t, vexa::TLogLevel level, const std::string& msg) {
    terminalLog.Add(level, msg);
  });


  // Recordings of the output folder that a recorder left unfinished.
  for (const vexa::TRecovery& r : vexa::RecoverUnfinishedRecordings(
           args.OutputDir.isEmpty() ? vexa::RecordingFolder(recording) : args.OutputDir)) {
    // Successful repairs go to standard error as plain lines, and failed ones as warnings. Neither
    // stops the recording.
    if (r.Ok) {
      std::lock_guard<std::mutex> guard(OutputLock);
      std::fprintf(stderr, "vexarec: %s\n", vexa::BytesFromText(r.Text).constData());
    } else {
      PrintError(QStringLiteral("warning: ") + r.Text);
    }
  }

  vexa::TFFEncoder encoder;
  // The controller reads the scratch copy when there is one, so the overrides take effect without
  // touching the real file.
  vexa::TRecordingController controller(encoder, host, iniFileName);
  // The desktop's permission to share the screen outlives a private copy.
  controller.SetPermissionFile(global.IniFileName());
  // Read from the settings in use, so the overrides apply.
  controller.SetInsetFlag(vexa::ReadBoolSetting(recording, vexa::keys::FullScreen));
  const vexa::TRecordControls controls = vexa::ControlsFromSettings(recording);

  TVexarecControl control(controller, controls, host);
  vexa::TControlService service(control);
  // Without the interface, a recording can still run and be stopped by a signal. --wait, though,
  // depends on a Start that could never arrive, so it ends with 1.
  if (!service.Register()) {
    PrintError(QStringLiteral("warning: no control interface (vexarec --stop etc. cannot reach this recorder): ") +
               service.Error());
    if (args.WaitForStart) return 1;
  } else {
    host.SetService(&service);
    if (!service.OwnsName())
      PrintError(QStringLiteral("another recorder answers the control interface; this one answers when it ends"));
  }

  QString whyNot;
  bool started = false;
  if (args.WaitForStart) {
    {
      std::lock_guard<std::mutex> guard(OutputLock);
      std::fprintf(stderr, "vexarec: waiting for Start (vexarec --start; Ctrl+C ends)\n");
    }
    // Qt events are processed here, so the bus's Start call is served from this loop and sets
    // Started(). Each pass waits up to 5 ms in CheckSynchronize.
    while (!control.Started() && !StopSignal) {
      app.processEvents();
      vexa::CheckSynchronize(5);
    }
    // A signal before Start ends the run with 0, with nothing recorded.
    if (!control.Started()) return 0;
    started = true;
    // The held errors did not stop the start, so they are printed now.
    terminalLog.StartEnded(true);
  } else {
    started = control.StartRecording(whyNot);
    terminalLog.StartEnded(started);
  }
  // Causes are checked in order: a cancelled start, the host's reason, the sound question, then a
  // generic line. Each gives exit status 1.
  if (!started) {
    host.EndStatusLine();
    if (controller.Cancelled())
      PrintError(QStringLiteral("nothing was recorded: stopped before the recording began"));
    else if (!host.StartFailure().isEmpty())
      PrintError(QStringLiteral("cannot start the recording: ") + host.StartFailure());
    else if (host.Asked())
      PrintError(QStringLiteral("not recording: there is no sound device"));
    else
      PrintError(QStringLiteral("cannot start the recording"));
    return 1;
  }
  {
    std::lock_guard<std::mutex> guard(OutputLock);
    // Only the exact device line "video=0" is reported as without sound. Any other device line
    // reads as with sound.
    std::fprintf(stderr, "vexarec: recording %s into %s with %s (Ctrl+C stops)\n",
                 controller.Lines().DeviceName == QLatin1String("video=0") ? "without sound" : "with sound",
                 vexa::BytesFromText(controller.OutputFileName()).constData(), vexa::BytesFromText(settingsNote).constData());
  }

  bool stopped = false;
  // Each pass processes events, runs the main-thread work and gives the controller's stop timer a
  // tick. The loop ends only when the host sees the file finished.
  while (!host.Finished()) {
    app.processEvents();
    vexa::CheckSynchronize(5);
    controller.StopTimerTick();
    // Stop is called at most once, and only while the encoder is working. A signal that arrives
    // before or after that is noted, but no Stop is sent.
    if (StopSignal && !stopped && encoder.Working()) {
      stopped = true;
      controller.Stop();
    }
  }
  host.EndStatusLine();

  const vexa::TTerminateInfo& result = controller.LastTaskResult();
  // The size is read before the checks. A missing or empty file counts as a failure below.
  const long long fileSize = vexa::RegularFileSize(controller.OutputFileName());
  if (controller.NothingRecorded()) {
    PrintError(QStringLiteral("nothing was recorded: stopped before the first frame"));
    return 1;
  }
  if (!controller.FinishError().isEmpty()) {
    PrintError(QStringLiteral("the recording could not be finished (it was kept as it was recorded)"));
    return 1;
  }
  // When every part of the failure was already printed as it happened, main exits with 1 and
  // prints no repeat.
  if (result.Exception && terminalLog.AlreadySaid(result.ExceptionMsg)) return 1;  // said as it happened
  if (result.Exception || fileSize <= 0) {
    PrintError(QStringLiteral("the recording failed") +
               (result.ExceptionMsg.empty() ? QString()
                                            : QStringLiteral(": ") + QString::fromStdString(result.ExceptionMsg)));
    return 1;
  }
  // Success is reported on standard output, with the file's size in bytes.
  std::printf("vexarec: saved %s (%lld bytes)\n", vexa::BytesFromText(controller.OutputFileName()).constData(),
              fileSize);
  return 0;
}
