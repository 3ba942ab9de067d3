/*
 * Runs child processes for tests and starts a private X display and sound server that clients
 * reach through ClientEnvironment. TChildProcess forks and execs a program whose stdout and stderr
 * go to files. Under a file-size limit they go through pipes instead, and threads copy them to the
 * files, so the limit binds only the child's own writes. Running and Wait reap the child and
 * record its status, and Wait also joins the copiers. TPrivateServers starts Xvfb and then
 * PulseAudio with files in its temporary directory, polls each until it accepts connections, and
 * stops both on destruction.
 */
#include "Tools/PrivateServers.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

// EnvironmentWith builds on this process's own variables.
extern char** environ;

namespace vexa::test {

namespace {

bool PathExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Waits up to `ms` for `ready`, giving up early when `child` has ended.
template <class TReady>
bool WaitReady(TChildProcess& child, TReady ready, int ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    if (!child.Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool SocketAccepts(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path is cut to fit, and the last byte of the zeroed field keeps it terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

TChildProcess::TChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             const std::string& out, const std::string& err, int64_t fileSizeLimit) {
  // execve takes non-const char*, so the strings are copied into vectors that outlive the exec
  // call.
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> rawArgs, rawEnv;
  for (std::string& a : args) rawArgs.push_back(a.data());
  rawArgs.push_back(nullptr);
  for (std::string& v : vars) rawEnv.push_back(v.data());
  rawEnv.push_back(nullptr);
  // Under a file-size limit the child writes into pipes (no files of its
  // own to limit); threads of this process copy them to the files.
  int pipes[2][2] = {{-1, -1}, {-1, -1}};
  // If a pipe cannot be made, no child is started.
  if (fileSizeLimit >= 0 && (pipe(pipes[0]) != 0 || pipe(pipes[1]) != 0)) return;
  Pid_ = fork();
  if (Pid_ == 0) {
    // In the child, stdout and stderr become the pipe write ends or the truncated files; a failed
    // open leaves the inherited descriptor in place.
    int o = pipes[0][1], e = pipes[1][1];
    if (fileSizeLimit < 0) {
      o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (o >= 0) dup2(o, 1);
    if (e >= 0) dup2(e, 2);
    if (fileSizeLimit >= 0) {
      rlimit limit{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
      // The limit is set in the child just before exec, so it binds the program while the copier
      // threads in the parent can still write the files.
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execve(rawArgs[0], rawArgs.data(), rawEnv.data());
    // Reached only if exec fails.
    _exit(127);
  }
  if (fileSizeLimit < 0) return;
  const std::string files[2] = {out, err};
  for (int i = 0; i < 2; ++i) {
    // The parent closes its write end so the copier sees end of file once the child's side closes.
    close(pipes[i][1]);
    Copiers_.emplace_back([fd = pipes[i][0], path = files[i]] {
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) file.write(buffer, n).flush();
      close(fd);
    });
  }
}

TChildProcess::~TChildProcess() {
  // A child still running is killed and reaped, and the copier threads are joined before the
  // object goes.
  if (Pid_ > 0 && !Waited_) {
    kill(Pid_, SIGKILL);
    Wait();
  }
  JoinCopiers();
}

void TChildProcess::JoinCopiers() {
  for (std::thread& t : Copiers_) t.join();
  Copiers_.clear();
}

void TChildProcess::Signal(int sig) const {
  if (Pid_ > 0 && !Waited_) kill(Pid_, sig);
}

// Reaps without blocking; once reaped, Status_ holds the exit code, or -1 after death by a signal,
// and later calls return false.
bool TChildProcess::Running() {
  if (Pid_ <= 0 || Waited_) return false;
  int status = 0;
  if (waitpid(Pid_, &status, WNOHANG) == Pid_) {
    Waited_ = true;
    Status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

// Polls every 20 ms; past the deadline it sends SIGKILL, reaps the child and reports -1.
int TChildProcess::Wait(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(Pid_, SIGKILL);
      int status = 0;
      waitpid(Pid_, &status, 0);
      Waited_ = true;
      Status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  JoinCopiers();  // the child's output is complete
  return Status_;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& settings) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& s : settings)
      if (entry.compare(0, s.find('=') + 1, s, 0, s.find('=') + 1) == 0) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TPrivateServers::TPrivateServers(const std::string& screen) {
  // Sound is started only if the display came up; Error_ says which step failed.
  Ok_ = StartDisplay(screen) && StartSound();
}

TPrivateServers::~TPrivateServers() {
  // PulseAudio is stopped first, then Xvfb: each gets SIGTERM and up to 5 s before Wait kills it.
  for (TChildProcess* child : {Pulse_.get(), Xvfb_.get()}) {
    if (!child) continue;
    child->Signal(SIGTERM);
    child->Wait(5000);
  }
  RemoveDisplayFiles();
}

void TPrivateServers::RemoveDisplayFiles() {
  // A killed Xvfb leaves its socket and lock file behind.
  if (DisplayName_.empty()) return;
  // ":150" gives "150", so the files are /tmp/.X11-unix/X150 and /tmp/.X150-lock.
  const std::string n = DisplayName_.substr(1);
  unlink(("/tmp/.X11-unix/X" + n).c_str());
  unlink(("/tmp/.X" + n + "-lock").c_str());
}

bool TPrivateServers::StartDisplay(const std::string& screen) {
  // The first number from 150 to 249 with neither a socket nor a lock file is taken.
  for (int n = 150; n < 250 && DisplayName_.empty(); ++n) {
    if (PathExists("/tmp/.X11-unix/X" + std::to_string(n)) || PathExists("/tmp/.X" + std::to_string(n) + "-lock"))
      continue;
    DisplayName_ = ":" + std::to_string(n);
  }
  if (DisplayName_.empty()) {
    Error_ = "no free display number";
    return false;
  }
  Xvfb_ = std::make_unique<TChildProcess>(
      std::vector<std::string>{"/usr/bin/Xvfb", DisplayName_, "-screen", "0", screen, "-nolisten", "tcp", "-ac",
                               "-noreset"},
      EnvironmentWith({}), Dir_.Path("xvfb.out"), Dir_.Path("xvfb.err"));
  const std::string name = DisplayName_;
  // Ready once an X connection opens; it is closed again right away.
  const bool ready = WaitReady(*Xvfb_, [&name] {
    Display* d = XOpenDisplay(name.c_str());
    if (!d) return false;
    XCloseDisplay(d);
    return true;
  });
  if (!ready) Error_ = "Xvfb did not start: " + ReadTextFile(Dir_.Path("xvfb.err"));
  return ready;
}

bool TPrivateServers::StartSound() {
  const std::string runtime = Dir_.Path("runtime"), home = Dir_.Path("home");
  mkdir(runtime.c_str(), 0700);
  mkdir(home.c_str(), 0700);
  PulseSocket_ = Dir_.Path("pulse.sock");
  // "autospawn = no" keeps clients from starting a sound server of their own once this one is
  // gone.
  std::ofstream(Dir_.Path("client.conf")) << "autospawn = no\n";
  // Anonymous access on a private socket, and a null sink whose monitor is the default source, so
  // a recording hears whatever is played into it.
  std::ofstream(Dir_.Path("default.pa"))
      << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << PulseSocket_ << "\n"
      << "load-module module-null-sink sink_name=vexa_private rate=44100 channels=2\n"
      << "set-default-sink vexa_private\n"
      << "set-default-source vexa_private.monitor\n";
  Pulse_ = std::make_unique<TChildProcess>(
      std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "-F", Dir_.Path("default.pa"), "--daemonize=no",
                               "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
                               "--log-target=file:" + Dir_.Path("pulse.log")},
      // A bus address that leads nowhere: the server registers no name on any
      // session bus, so it never clashes with another PulseAudio there.
      EnvironmentWith({"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime, "PULSE_RUNTIME_PATH=" + runtime,
                       "PULSE_CLIENTCONFIG=" + Dir_.Path("client.conf"),
                       "DBUS_SESSION_BUS_ADDRESS=unix:path=" + Dir_.Path("no-bus")}),
      Dir_.Path("pulse.out"), Dir_.Path("pulse.err"));
  const std::string socketPath = PulseSocket_;
  const bool ready = WaitReady(*Pulse_, [&socketPath] { return SocketAccepts(socketPath); });
  if (!ready) Error_ = "PulseAudio did not start: " + ReadTextFile(Dir_.Path("pulse.log"));
  return ready;
}

// Clients get the private display, the private sound socket and the same client configuration.
std::vector<std::string> TPrivateServers::ClientEnvironment() const {
  return EnvironmentWith({"DISPLAY=" + DisplayName_, "PULSE_SERVER=unix:" + PulseSocket_,
                          "PULSE_CLIENTCONFIG=" + Dir_.Path("client.conf")});
}

void TPrivateServers::KillDisplay() {
  if (Xvfb_) {
    Xvfb_->Signal(SIGKILL);
    // A killed Xvfb leaves its files behind, so they are removed after it is reaped.
    Xvfb_->Wait();
    RemoveDisplayFiles();
  }
}

void TPrivateServers::KillSound() {
  if (Pulse_) {
    Pulse_->Signal(SIGKILL);
    Pulse_->Wait();
  }
}

}  // namespace vexa::test
