// A small file system for a test's output: a tmpfs when this process may
// mount one (Mounted() false otherwise: the test uses a file-size limit or
// skips).
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

namespace vexa::test {

class TSmallDisk {
 public:
  TSmallDisk(const std::string& dir, int kilobytes) : Dir_(dir) {
    mkdir(Dir_.c_str(), 0700);
    Mounted_ = mount("tmpfs", Dir_.c_str(), "tmpfs", 0, ("size=" + std::to_string(kilobytes) + "k").c_str()) == 0;
  }
  ~TSmallDisk() {
    if (Mounted_) umount2(Dir_.c_str(), MNT_DETACH);
  }
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;
  bool Mounted() const { return Mounted_; }

 private:
  std::string Dir_;
  bool Mounted_ = false;
};

}  // namespace vexa::test
