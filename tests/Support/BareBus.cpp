/*
 * Starts a private session message bus for tests. The constructor writes a config into a fresh
 * temporary directory that listens on a socket there and lets any client own any name and send
 * anywhere. It then forks dbus-daemon with that config and waits up to 250 * 20 ms = 5 s for the
 * socket to appear; Ok_ records whether it did. The destructor stops the daemon and removes the
 * socket, the config and the directory.
 */
#include "Support/BareBus.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace vexa::test {

TBareBus::TBareBus() {
  char dir[] = "/tmp/vexa-barebus.XXXXXX";
  if (!mkdtemp(dir)) return;
  Dir_ = dir;
  const std::string config = Dir_ + "/bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << Dir_ << "/bus</listen><auth>EXTERNAL</auth>"
                        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                        << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  const std::string option = "--config-file=" + config;
  Pid_ = fork();
  if (Pid_ == 0) {
    // If exec fails, the child leaves with 127 so it never runs the parent's test code; the parent
    // then finds no socket and Ok_ stays false.
    execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", option.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string socket = Dir_ + "/bus";
  for (int i = 0; i < 250 && access(socket.c_str(), F_OK) != 0; ++i) usleep(20000);
  Ok_ = Pid_ > 0 && access(socket.c_str(), F_OK) == 0;
}

TBareBus::~TBareBus() {
  if (Pid_ > 0) {
    kill(Pid_, SIGTERM);
    waitpid(Pid_, nullptr, 0);
  }
  if (!Dir_.empty()) {
    unlink((Dir_ + "/bus").c_str());
    unlink((Dir_ + "/bus.conf").c_str());
    rmdir(Dir_.c_str());
  }
}

}  // namespace vexa::test
