// A file's written data handed to the disk at a steady interval
// (fdatasync) on a thread of its own, so that a power cut costs the last
// seconds of a recording, not the recording, and the writer never waits
// for the disk.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace vexa {

class TWriteThrough {
 public:
  // Starts at once; a file that cannot be opened gives a thread-less
  // object whose Error() says why.
  TWriteThrough(const std::string& APath, std::chrono::milliseconds AInterval);
  // Stops the thread after one last sync.
  ~TWriteThrough();
  TWriteThrough(const TWriteThrough&) = delete;
  TWriteThrough& operator=(const TWriteThrough&) = delete;

  int Syncs() const { return Syncs_; }
  // Time spent in the syncs, on the thread of its own.
  std::chrono::microseconds SyncTime() const { return std::chrono::microseconds(SyncMicros_.load()); }
  std::string Error() const;

 private:
  void Run();
  void SyncOnce();

  int Fd_ = -1;
  std::chrono::milliseconds Interval_;
  std::atomic<int> Syncs_{0};
  std::atomic<int64_t> SyncMicros_{0};
  mutable std::mutex Lock_;
  std::condition_variable Wake_;
  bool Stop_ = false;
  std::string Error_;
  std::thread Thread_;
};

}  // namespace vexa
