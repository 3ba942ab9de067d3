// The pattern client (vexa_wlpattern) run by a test: started on the test
// desktop, placed full screen on an output or as a floating window of a
// given size at a given place, and steered through its standard input.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "WaylandSupport/WaylandDesktop.h"

namespace vexa::test {

struct TPatternOptions {
  // Full screen on this output (empty: a floating window of Width x Height
  // at X, Y of the layout).
  std::string FullscreenOutput;
  int X = 0, Y = 0, Width = 640, Height = 480;
  int Fps = 30;
  bool Still = false;  // one frame, then no change until Move()
  bool Quiet = false;  // a quiet desktop: only a terminal-sized part changes
  bool Sound = false;  // flashes beep into the test sink
};

class TPatternWindow {
 public:
  explicit TPatternWindow(const TPatternOptions& options);
  ~TPatternWindow();  // quits the client and waits for it
  TPatternWindow(const TPatternWindow&) = delete;
  TPatternWindow& operator=(const TPatternWindow&) = delete;

  // Shown where it was asked, at its size; otherwise Error() says why.
  bool Ok() const { return Error_.empty(); }
  const std::string& Error() const { return Error_; }
  const std::string& AppId() const { return AppId_; }
  // Where the window stands in the layout (its top-left is the picture's).
  TRect Rect() const { return Rect_; }

  // Starts a flash (with a beep when asked for); returns its start in
  // wall-clock microseconds (av_gettime), -1 on failure.
  int64_t Flash();
  // For each flash the compositor presented, in order: microseconds from
  // the client drawing its first lit frame to that frame reaching the
  // screen (the beep is heard at the flash's start, the picture shows it
  // this much later). Empty when the compositor tells no presentation times.
  std::vector<int64_t> FlashLatencies();
  // The counters of the pictures the compositor never showed (a newer one
  // came before its next frame), in order. Empty also when the compositor
  // tells no presentation; nullopt on failure.
  std::optional<std::vector<long>> Discarded();
  void Still();
  void Move();
  // The counter last shown; -1 on failure.
  long Counter();

 private:
  // The counter last shown and the size drawn; -1 on failure.
  long Status(int& width, int& height);
  bool Send(const std::string& line);
  std::string ReadLine(int timeoutMs);

  std::string AppId_;
  std::string Error_;
  TRect Rect_;
  pid_t Child_ = -1;
  FILE* In_ = nullptr;  // the client's stdin
  int Out_ = -1;        // the client's stdout
  std::string Pending_;
};

}  // namespace vexa::test
