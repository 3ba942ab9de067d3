// A D-Bus session bus of the test's own with no service at all: nothing on
// it can be started on demand (no desktop portal), so a program pointed at it
// meets a desktop without the screen-cast portal.
#pragma once

#include <sys/types.h>

#include <string>

namespace vexa::test {

class TBareBus {
 public:
  TBareBus();
  ~TBareBus();
  TBareBus(const TBareBus&) = delete;
  TBareBus& operator=(const TBareBus&) = delete;

  bool Ok() const { return Ok_; }
  // The bus's address for DBUS_SESSION_BUS_ADDRESS.
  std::string Address() const { return "unix:path=" + Dir_ + "/bus"; }

 private:
  std::string Dir_;
  pid_t Pid_ = -1;
  bool Ok_ = false;
};

}  // namespace vexa::test
