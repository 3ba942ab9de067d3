/*
 * Runs the pattern client as a child process with pipes on its standard input and output, places
 * its window through sway, and then queries it one text line at a time. The constructor spawns the
 * client and waits for its "ready " line. Unless the window is full screen, it has sway float,
 * resize and move it, then polls until sway's rectangle and the client's drawn size both match the
 * request. Each query writes one command with Send and reads replies with ReadLine, whose Pending_
 * buffer keeps bytes that arrive after a line end for the next call. The destructor asks the
 * client to quit, waits up to about two seconds, then kills it.
 */
#include "WaylandSupport/PatternWindow.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef VEXA_WLPATTERN_PATH
#error "VEXA_WLPATTERN_PATH names the pattern client"
#endif

// Passed to posix_spawn so the client gets this process's environment.
extern char** environ;

namespace vexa::test {

namespace {

// Combined with the pid, gives each window its own app id, e.g. pid 4321 and third window make
// "vexa-pattern-4321-3".
std::atomic<int> Serial{0};

bool SameRect(const TRect& a, const TRect& b) {
  return a.X == b.X && a.Y == b.Y && a.Width == b.Width && a.Height == b.Height;
}

}  // namespace

TPatternWindow::TPatternWindow(const TPatternOptions& options) {
  AppId_ = "vexa-pattern-" + std::to_string(getpid()) + "-" + std::to_string(++Serial);
  TRect want{options.X, options.Y, options.Width, options.Height};
  const bool fullscreen = !options.FullscreenOutput.empty();
  if (fullscreen) {
    bool found = false;
    // If several outputs share the name, the last one's rectangle wins.
    for (const TOutputInfo& o : SwayOutputs())
      if (o.Name == options.FullscreenOutput) {
        want = o.Rect;
        found = true;
      }
    if (!found) {
      Error_ = "no output " + options.FullscreenOutput;
      return;
    }
    // A new window opens on the focused output.
    std::string error;
    // Must happen before spawning, since the window opens where focus is.
    if (!SwayCommand("focus output " + options.FullscreenOutput, &error)) {
      Error_ = "cannot focus output " + options.FullscreenOutput + ": " + error;
      return;
    }
  }

  // Floating windows float from their first configure on, at their own size.
  const std::string floating = "vexa-float-";
  // The prefix is prepended so the for_window rule below, a regex anchored with ^, matches this
  // window; the rule is set before the client starts so its very first configure is already
  // floating.
  if (!fullscreen) {
    AppId_ = floating + AppId_;
    std::string error;
    if (!SwayCommand("for_window [app_id=\"^" + floating + "\"] floating enable", &error)) {
      Error_ = "cannot make pattern windows float: " + error;
      return;
    }
  }
  std::vector<std::string> args = {VEXA_WLPATTERN_PATH, "--app-id", AppId_, "--fps", std::to_string(options.Fps),
                                   "--size", std::to_string(want.Width) + "x" + std::to_string(want.Height)};
  if (fullscreen) args.push_back("--fullscreen");
  if (options.Still) args.push_back("--still");
  if (options.Quiet) args.push_back("--quiet");
  if (options.Sound) args.push_back("--sound");
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 copies on 0 and 1 do not
  // carry the flag, so only those survive exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    Error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] must be a path to the client.
  const int spawned = posix_spawn(&Child_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends, so the parent's read of Out_ returns 0 once the client
  // closes its stdout.
  close(in[0]);
  close(out[1]);
  In_ = fdopen(in[1], "w");
  Out_ = out[0];
  if (spawned != 0) {
    // Reset so the destructor never waits on or kills an unknown pid.
    Child_ = -1;
    Error_ = std::string("cannot start ") + VEXA_WLPATTERN_PATH + ": " + std::strerror(spawned);
    return;
  }
  const std::string ready = ReadLine(10000);
  // Prefix test: rfind at position 0 matches only at the start of the line.
  if (ready.rfind("ready ", 0) != 0) {
    Error_ = "the pattern client did not show its window";
    return;
  }
  if (!fullscreen) {
    std::string error;
    const std::string place = "[app_id=\"" + AppId_ + "\"] floating enable, resize set width " +
                              std::to_string(want.Width) + " px height " + std::to_string(want.Height) +
                              " px, move absolute position " + std::to_string(want.X) + " " + std::to_string(want.Y);
    if (!SwayCommand(place, &error)) {
      Error_ = "cannot place the pattern window: " + error;
      return;
    }
  }
  // Placed once the compositor has it there and the client draws at that size.
  int clientWidth = 0, clientHeight = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Fills the size the client last drew; if the query fails, the previous values are kept.
    Status(clientWidth, clientHeight);
    if (SwayWindowRect(AppId_, Rect_) && SameRect(Rect_, want) && clientWidth == want.Width &&
        clientHeight == want.Height) {
      // A frame or two at the final size before anyone looks.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  Error_ = "the pattern window is at " + std::to_string(Rect_.X) + "," + std::to_string(Rect_.Y) + " " +
           std::to_string(Rect_.Width) + "x" + std::to_string(Rect_.Height) + " drawn at " +
           std::to_string(clientWidth) + "x" + std::to_string(clientHeight) + ", not at " + std::to_string(want.X) +
           "," + std::to_string(want.Y) + " " + std::to_string(want.Width) + "x" + std::to_string(want.Height);
}

TPatternWindow::~TPatternWindow() {
  // Closing stdin after "quit" also gives the client end of file.
  if (In_) {
    Send("quit");
    fclose(In_);
  }
  if (Child_ > 0) {
    int status = 0;
    // 100 polls 20 ms apart, about two seconds, before falling back to SIGKILL.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(Child_, &status, WNOHANG) == Child_) {
        Child_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (Child_ > 0) {
      kill(Child_, SIGKILL);
      waitpid(Child_, &status, 0);
    }
  }
  if (Out_ >= 0) close(Out_);
}

bool TPatternWindow::Send(const std::string& line) {
  if (!In_) return false;
  // The flush is needed because In_ is a buffered stdio stream and the client would otherwise not
  // see the line.
  return std::fprintf(In_, "%s\n", line.c_str()) > 0 && std::fflush(In_) == 0;
}

// Returns an empty string on timeout, end of file or read error, which callers cannot tell apart
// from an empty line sent by the client.
std::string TPatternWindow::ReadLine(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const size_t end = Pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = Pending_.substr(0, end);
      Pending_.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || Out_ < 0) return {};
    pollfd p{Out_, POLLIN, 0};
    // On timeout or interruption the loop recomputes the time left and returns once it reaches
    // zero.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[512];
    const ssize_t n = read(Out_, buf, sizeof buf);
    if (n <= 0) return {};
    Pending_.append(buf, static_cast<size_t>(n));
  }
}

int64_t TPatternWindow::Flash() {
  if (!Send("flash")) return -1;
  // Skips up to 20 unrelated lines looking for the reply, and stops at the first empty read.
  for (int i = 0; i < 20; ++i) {
    const std::string line = ReadLine(3000);
    long long at = 0;
    if (std::sscanf(line.c_str(), "flash %lld", &at) == 1) return at;
    if (line.empty()) break;
  }
  return -1;
}

std::vector<int64_t> TPatternWindow::FlashLatencies() {
  std::vector<int64_t> latencies;
  if (!Send("shown")) return latencies;
  for (int i = 0; i < 20; ++i) {
    const std::string line = ReadLine(3000);
    if (line.rfind("shown", 0) == 0) {
      // Skips the five characters of "shown" and reads integers until parsing stops.
      std::istringstream values(line.substr(5));
      for (long long l; values >> l;) latencies.push_back(l);
      break;
    }
    if (line.empty()) break;
  }
  return latencies;
}

std::optional<std::vector<long>> TPatternWindow::Discarded() {
  // nullopt means no reply; an empty vector means a reply with no counters.
  if (!Send("discarded")) return std::nullopt;
  for (int i = 0; i < 20; ++i) {
    const std::string line = ReadLine(3000);
    if (line.rfind("discarded", 0) == 0) {
      std::vector<long> counters;
      std::istringstream values(line.substr(9));
      for (long c; values >> c;) counters.push_back(c);
      return counters;
    }
    if (line.empty()) break;
  }
  return std::nullopt;
}

// Neither reads a reply.
void TPatternWindow::Still() { Send("still"); }
void TPatternWindow::Move() { Send("move"); }

long TPatternWindow::Status(int& width, int& height) {
  if (!Send("status")) return -1;
  for (int i = 0; i < 20; ++i) {
    const std::string line = ReadLine(3000);
    long counter = 0, skipped = 0;
    // The second field is parsed and dropped; only a line with all four fields counts.
    if (std::sscanf(line.c_str(), "status %ld %ld %d %d", &counter, &skipped, &width, &height) == 4) return counter;
    if (line.empty()) break;
  }
  return -1;
}

long TPatternWindow::Counter() {
  int width = 0, height = 0;
  return Status(width, height);
}

}  // namespace vexa::test
