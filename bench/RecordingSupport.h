// Shared parts of the recording benchmarks: a moving picture on the display,
// the recorder's option lines for each profile, one whole recording through
// the encoder component with the figures its log and the process give, and
// the CPU and memory readers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vexabench {

// What the screen shows while a bench records it.
enum class TScene {
  Moving,  // a square crossing the whole screen, which is drawn anew every frame
  Quiet,   // a still desktop with a terminal-sized area (about 5 %) changing every frame
};
const char* SceneName(TScene scene);

// A full-screen window with a square crossing it (or the quiet desktop),
// redrawn at `fps` by a child process: the desktop's animation is another
// program's work, and its CPU is not counted as the recorder's. The moving
// picture is available without a display through MovingSquare.
class TMovingPicture {
 public:
  explicit TMovingPicture(int fps, TScene scene = TScene::Moving);
  ~TMovingPicture();  // ends the child and waits for it
  TMovingPicture(const TMovingPicture&) = delete;
  TMovingPicture& operator=(const TMovingPicture&) = delete;
  bool Ok() const { return Child_ > 0; }
  int Width() const { return Width_; }
  int Height() const { return Height_; }

 private:
  pid_t Child_ = -1;
  int Width_ = 0, Height_ = 0;
};

// Where the square of frame `n` stands and its colour (0xRRGGBB); the
// background is kMovingPictureBackground.
struct TSquare {
  int X, Y, Size;
  unsigned long Colour;
};
constexpr unsigned long kMovingPictureBackground = 0x203040;
TSquare MovingSquare(long n, int width, int height);

// The quiet desktop's pictures as rectangles to fill (0xRRGGBB): the still
// part (background and windows) once, then the terminal of each frame in
// turn (its background and about half of its character cells inked; the
// text changes every frame). The X client draws them; EncodeAlone fills
// frames with them.
struct TFilledRect {
  int X, Y, W, H;
  unsigned long Colour;
};
class TQuietDesktop {
 public:
  TQuietDesktop(int width, int height) : Width_(width), Height_(height) {}
  std::vector<TFilledRect> Still() const;
  std::vector<TFilledRect> NextTerminal();
  // Where the terminal lies.
  TFilledRect Terminal() const;

 private:
  int Width_, Height_;
  long Frame_ = 0;
  unsigned Seed_ = 1;
};

// The recorder's profiles, in the order of its format list.
enum TProfile { pfMp4, pfSwf, pfFlv, pfWmv, pfMkv, pfAvi, pfWebm, pfCount };
const char* ProfileName(TProfile p);
const char* ProfileExtension(TProfile p);

// The recorder's lines for a whole-screen recording of `size` ("WxH") at
// `rate`, quality index 6 and 768k, one thread per processor.
std::string RecorderInputLine(const std::string& size, int rate, bool audio);
std::string RecorderOutputLine(TProfile p, const std::string& size, int rate, bool audio, bool realTime);

// On (the default): the output lines carry the recorder's crash-safe options
// (keyframes every second, fragments and clusters, flushed packets), the
// file is written through to the disk every two seconds while recording and
// a fragmented MP4 is finished after the stop, as the recorder does. Off:
// the lines and files as they were before the recorder wrote them so.
void SetCrashSafe(bool on);
bool CrashSafe();

// On (the default): the capture copies only what changed on the screen.
// Off: the whole region every frame (the input line says -grab_changes 0).
void SetGrabChanges(bool on);
bool GrabChanges();

struct TRecordingFigures {
  bool Failed = false;
  std::string Error;
  double Recorded = 0;  // seconds from the first read to the stop request
  double Due = 0;       // frames due in that time
  int Written = 0;
  int Lost = 0;          // "We lost N frames" before the stop
  int GrabberDrops = 0;  // "real-time buffer ... frame dropped!"
  int Drop = 0, Dup = 0; // the constant-rate output
  double Cpu = 0;        // process CPU seconds of the run
  double XCpu = 0;       // the X server's, when it is this session's Xvfb
  double Wall = 0;
  long PeakKb = 0;       // peak resident memory during the run
  long RssEarlyKb = 0;   // resident memory a quarter into the recording
  long RssLateKb = 0;    // and just before the stop
  // CPU seconds by thread name over the recording up to the stop request
  // (threads of the same name added up).
  std::map<std::string, double> ThreadCpu;
  std::string FinalLine;
  long long FileBytes = 0;    // the finished file
  int Syncs = 0;              // write-through to the disk while recording
  double SyncSeconds = 0;     // their time, on a thread of their own
  double FinishSeconds = 0;   // the finishing of a fragmented MP4 after the stop
  double StartToFirstFrame = 0;  // seconds from the start (AddTask) to the first frame grabbed
  double StopToClosed = 0;       // seconds from the stop request to the file closed
  double XCpuRecording = 0;      // the X server's CPU seconds up to the stop request
  double CpuRecording = 0;       // this process's CPU seconds up to the stop request
};

// Records the whole screen with the profile's lines for `seconds`.
TRecordingFigures Record(TProfile p, const std::string& size, int rate, double seconds, bool audio, bool realTime);

// CPU seconds of this process (all threads).
double ProcessCpuSeconds();
// User + system CPU seconds of another process (0 when unreadable).
double CpuSecondsOf(int pid);
std::string LoadAverage();

}  // namespace vexabench
