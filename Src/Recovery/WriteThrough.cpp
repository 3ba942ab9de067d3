/*
 * Opens a read-only descriptor of the file and runs a thread that calls fdatasync on it every
 * Interval_, with one last call when it is stopped. The destructor sets Stop_ under Lock_, wakes
 * the thread and joins it, and only then closes the descriptor. Lock_ also guards Error_, which
 * keeps only the first failure. The counters are atomic, so other threads can read them.
 */
#include "Recovery/WriteThrough.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexa {

TWriteThrough::TWriteThrough(const std::string& APath, std::chrono::milliseconds AInterval) : Interval_(AInterval) {
  // The data of a file is synced through any descriptor of it.
  Fd_ = open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd_ < 0) {
    Error_ = "cannot open \"" + APath + "\" to write it through to the disk: " + std::strerror(errno);
    return;
  }
  Thread_ = std::thread([this] { Run(); });
}

TWriteThrough::~TWriteThrough() {
  {
    std::lock_guard<std::mutex> guard(Lock_);
    Stop_ = true;
  }
  Wake_.notify_all();
  if (Thread_.joinable()) Thread_.join();
  if (Fd_ >= 0) close(Fd_);
}

std::string TWriteThrough::Error() const {
  std::lock_guard<std::mutex> guard(Lock_);
  return Error_;
}

void TWriteThrough::SyncOnce() {
  const auto begin = std::chrono::steady_clock::now();
  const int ret = fdatasync(Fd_);
  const int error = errno;
  SyncMicros_ += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count();
  ++Syncs_;
  if (ret != 0) {
    std::lock_guard<std::mutex> guard(Lock_);
    if (Error_.empty()) Error_ = std::string("writing the recording through to the disk failed: ") + std::strerror(error);
  }
}

void TWriteThrough::Run() {
  pthread_setname_np(pthread_self(), "vexa-sync");
  std::unique_lock<std::mutex> lock(Lock_);
  while (!Stop_) {
    if (Wake_.wait_for(lock, Interval_, [this] { return Stop_; })) break;
    // Unlocked during the sync, so the destructor and Error() never wait for the disk.
    lock.unlock();
    SyncOnce();
    lock.lock();
  }
  lock.unlock();
  SyncOnce();
}

}  // namespace vexa
