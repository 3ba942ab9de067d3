#include "core/WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include "core/FileNameText.h"

namespace vexa {

namespace {

// Closes a descriptor when it goes out of scope.
class TFd {
 public:
  explicit TFd(int AFd) : Fd_(AFd) {}
  ~TFd() {
    if (Fd_ >= 0) ::close(Fd_);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return Fd_; }
  // Closes now; false (errno set) when the close reports an error.
  bool Close() {
    const int fd = Fd_;
    Fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int Fd_;
};

bool WriteAll(int AFd, const QByteArray& AText) {
  const char* data = AText.constData();
  qsizetype left = AText.size();
  while (left > 0) {
    const ssize_t n = ::write(AFd, data, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= n;
  }
  return true;
}

// The file a name stands for: the target of a symbolic link (followed to
// its end), else the name itself.
QByteArray ResolvedName(const QByteArray& AName) {
  struct stat info {};
  if (::lstat(AName.constData(), &info) != 0 || !S_ISLNK(info.st_mode)) return AName;
  char resolved[PATH_MAX];
  if (::realpath(AName.constData(), resolved)) return QByteArray(resolved);
  // A link to a file not made yet: the name it points at.
  const ssize_t n = ::readlink(AName.constData(), resolved, sizeof resolved - 1);
  if (n <= 0) return AName;
  const QByteArray target(resolved, static_cast<qsizetype>(n));
  if (target.startsWith('/')) return target;
  const qsizetype slash = AName.lastIndexOf('/');
  return slash < 0 ? target : AName.left(slash + 1) + target;
}

}  // namespace

bool ReadWholeFile(const QString& AFileName, QByteArray& AText, QString* AError, bool* AMissing) {
  TFd fd(::open(FileNameBytes(AFileName).constData(), O_RDONLY | O_CLOEXEC));
  if (AMissing) *AMissing = fd.Get() < 0 && errno == ENOENT;
  if (fd.Get() < 0) {
    if (AError) *AError = SystemErrorText(errno);
    return false;
  }
  QByteArray text;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (AError) *AError = SystemErrorText(errno);
      return false;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<qsizetype>(n));
  }
  AText = text;
  return true;
}

bool ReplaceWholeFile(const QString& AFileName, const QByteArray& AText, QString& AError) {
  const QByteArray target = ResolvedName(FileNameBytes(AFileName));
  struct stat old {};
  const bool existed = ::stat(target.constData(), &old) == 0;
  // A file the user may not write is not replaced behind its back.
  if (existed && ::access(target.constData(), W_OK) != 0) {
    AError = SystemErrorText(errno);
    return false;
  }
  // A fresh name beside the file, created exclusively.
  std::random_device seed;
  std::mt19937 random(seed());
  QByteArray fresh;
  int created = -1;
  for (int attempt = 0; attempt < 100 && created < 0; ++attempt) {
    fresh = target + ".new-" + QByteArray::number(static_cast<qulonglong>(random()), 36);
    created = ::open(fresh.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (created < 0 && errno != EEXIST) break;
  }
  if (created < 0) {
    AError = SystemErrorText(errno);
    return false;
  }
  TFd fd(created);
  const bool written = (!existed || ::fchmod(fd.Get(), old.st_mode & 07777) == 0) && WriteAll(fd.Get(), AText) &&
                       ::fsync(fd.Get()) == 0 && fd.Close() && ::rename(fresh.constData(), target.constData()) == 0;
  if (!written) {
    AError = SystemErrorText(errno);
    ::unlink(fresh.constData());
    return false;
  }
  return true;
}

}  // namespace vexa
