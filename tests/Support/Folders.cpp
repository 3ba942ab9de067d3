/*
 * Gives failure tests a folder where file creation fails, and the system's reason when creating a
 * file in a given folder fails.
 */
#include "Support/Folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexa::test {

std::string UnwritableFolder(const std::string& ABase) {
  // Root ignores permission bits, so a read-only folder would still take files; /sys refuses new
  // files itself.
  if (geteuid() == 0) return "/sys";
  const std::string folder = ABase + "/locked";
  ::mkdir(folder.c_str(), 0755);
  ::chmod(folder.c_str(), 0555);
  return folder;
}

std::string CreateFileError(const std::string& AFolder) {
  const std::string probe = AFolder + "/.vexa-test-probe";
  const int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return std::string();
}

}  // namespace vexa::test
