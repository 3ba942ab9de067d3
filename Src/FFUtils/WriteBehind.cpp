#include "FFUtils/WriteBehind.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FFLoad/UnicodeProtocol.h"
#include "FFUtils/FFUtils.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace vexa {

namespace {

constexpr int kBlockBytes = 1 << 20;  // the context's buffer, and one queued write at most
constexpr size_t kMaxBlocks = 64;     // queued (and pooled) blocks
constexpr int64_t kPage = 4096;       // direct writes: offsets, lengths and addresses in these
constexpr auto kInterruptLook = std::chrono::milliseconds(50);

std::atomic<bool> HeldForTests{false};

struct TFreeBytes {
  void operator()(uint8_t* AData) const { std::free(AData); }
};

// Bytes for the file from Offset on, stored from Data + Start, where Start is
// the offset's place in a page: file pages and memory pages line up, so the
// whole pages of a block can be written directly from it.
struct TBlock {
  int64_t Offset = 0;
  size_t Start = 0;
  size_t Length = 0;
  std::unique_ptr<uint8_t, TFreeBytes> Data{static_cast<uint8_t*>(std::aligned_alloc(kPage, kBlockBytes))};

  void Begin(int64_t AOffset) {
    Offset = AOffset;
    Start = static_cast<size_t>(AOffset % kPage);
    Length = 0;
  }
  size_t Room() const { return kBlockBytes - Start - Length; }
  uint8_t* At(int64_t AOffset) const { return Data.get() + Start + (AOffset - Offset); }
  int64_t End() const { return Offset + static_cast<int64_t>(Length); }
};

int WriteAll(int fd, const uint8_t* AData, int64_t ABegin, int64_t AEnd) {
  while (ABegin < AEnd) {
    const ssize_t n = pwrite(fd, AData, static_cast<size_t>(AEnd - ABegin), ABegin);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    if (n == 0) return AVERROR(EIO);
    AData += n;
    ABegin += n;
  }
  return 0;
}

class TWriteBehindFile {
 public:
  // `ADirectFd` (or -1) is the same file opened for direct writes.
  TWriteBehindFile(int AFd, int ADirectFd, const AVIOInterruptCB& AInterrupt)
      : Fd_(AFd), DirectFd_(ADirectFd), Interrupt_(AInterrupt) {
    Thread_ = std::thread([this] { Run(); });
  }
  ~TWriteBehindFile() { Close(); }
  TWriteBehindFile(const TWriteBehindFile&) = delete;
  TWriteBehindFile& operator=(const TWriteBehindFile&) = delete;

  // Queues `ASize` bytes at the current offset; the muxer's thread only.
  int Write(const uint8_t* AData, int ASize) {
    std::unique_lock<std::mutex> lock(Lock_);
    if (Error_ < 0) return Error_;
    size_t left = static_cast<size_t>(ASize);
    while (left > 0) {
      TBlock* tail = Queue_.empty() ? nullptr : Queue_.back().get();
      if (!tail || tail->End() != Pos_ || tail->Room() == 0) {
        std::unique_ptr<TBlock> block;
        const int ret = TakeBlock(lock, block);
        if (ret < 0) return ret;
        block->Begin(Pos_);
        Queue_.push_back(std::move(block));
        tail = Queue_.back().get();
      }
      const size_t n = std::min(left, tail->Room());
      std::memcpy(tail->At(Pos_), AData, n);
      tail->Length += n;
      AData += n;
      left -= n;
      Pos_ += static_cast<int64_t>(n);
      Queued_.notify_one();
    }
    Size_ = std::max(Size_, Pos_);
    return ASize;
  }

  // Moves the offset of the next write; AVSEEK_SIZE answers the size the
  // file has once the queue is written. Never waits.
  int64_t Seek(int64_t AOffset, int AWhence) {
    {
      std::lock_guard<std::mutex> guard(Lock_);
      if (Error_ < 0) return Error_;
    }
    int64_t target = 0;
    switch (AWhence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE:
        return Size_;
      case SEEK_SET:
        target = AOffset;
        break;
      case SEEK_CUR:
        target = Pos_ + AOffset;
        break;
      case SEEK_END:
        target = Size_ + AOffset;
        break;
      default:
        return AVERROR(EINVAL);
    }
    if (target < 0) return AVERROR(EINVAL);
    Pos_ = target;
    return target;
  }

  // Waits until the queue is written (unless the interrupt callback breaks
  // it off). Returns 0 or the first error.
  int Drain() {
    std::unique_lock<std::mutex> lock(Lock_);
    while ((!Queue_.empty() || Busy_) && Error_ == 0)
      if (Room_.wait_for(lock, kInterruptLook) == std::cv_status::timeout && Interrupted(lock)) return AVERROR_EXIT;
    return Error_;
  }

  // Writes what is queued (unless the interrupt callback breaks it off),
  // ends the thread and closes the file. Returns 0 or the first error.
  int Close() {
    if (Fd_ < 0) return Error_;
    {
      std::unique_lock<std::mutex> lock(Lock_);
      Closing_ = true;
      Queued_.notify_all();
      while (!Queue_.empty() || Busy_) {
        if (Room_.wait_for(lock, kInterruptLook) == std::cv_status::timeout && Interrupted(lock)) {
          if (Error_ == 0) Error_ = AVERROR_EXIT;
          Queued_.notify_all();
          break;
        }
      }
    }
    Thread_.join();
    if (DirectFd_ >= 0) close(DirectFd_);
    if (close(Fd_) != 0 && Error_ == 0) Error_ = AVERROR(errno);
    Fd_ = DirectFd_ = -1;
    return Error_;
  }

 private:
  // A block for the queue: a pooled one, a new one while fewer than
  // kMaxBlocks exist, else the first one the writer gives back.
  int TakeBlock(std::unique_lock<std::mutex>& ALock, std::unique_ptr<TBlock>& ABlock) {
    for (;;) {
      if (Error_ < 0) return Error_;
      if (!Free_.empty()) {
        ABlock = std::move(Free_.back());
        Free_.pop_back();
        return 0;
      }
      if (Blocks_ < kMaxBlocks) {
        ABlock = std::make_unique<TBlock>();
        if (!ABlock->Data) return AVERROR(ENOMEM);
        ++Blocks_;
        return 0;
      }
      if (Room_.wait_for(ALock, kInterruptLook) == std::cv_status::timeout && Interrupted(ALock))
        return AVERROR_EXIT;
    }
  }

  // Asks the interrupt callback, without holding the lock.
  bool Interrupted(std::unique_lock<std::mutex>& ALock) {
    if (!Interrupt_.callback) return false;
    ALock.unlock();
    const bool stop = Interrupt_.callback(Interrupt_.opaque) != 0;
    ALock.lock();
    return stop;
  }

  // The block's whole pages go straight from it to the disk, past the page
  // cache (whose copy costs more than the rest of a raw recording); the
  // parts of pages at its ends are written through the cache.
  int WriteBlock(const TBlock& ABlock) {
    const int64_t begin = ABlock.Offset, end = ABlock.End();
    const int64_t pagesBegin = (begin + kPage - 1) / kPage * kPage;
    const int64_t pagesEnd = end / kPage * kPage;
    if (DirectFd_ < 0 || pagesEnd <= pagesBegin) return WriteAll(Fd_, ABlock.At(begin), begin, end);
    int ret = WriteAll(Fd_, ABlock.At(begin), begin, pagesBegin);
    if (ret < 0) return ret;
    ret = WriteAll(DirectFd_, ABlock.At(pagesBegin), pagesBegin, pagesEnd);
    if (ret == AVERROR(EINVAL)) {
      // The device wants larger units than a page: through the cache from now on.
      close(DirectFd_);
      DirectFd_ = -1;
      ret = WriteAll(Fd_, ABlock.At(pagesBegin), pagesBegin, pagesEnd);
    }
    if (ret < 0) return ret;
    return WriteAll(Fd_, ABlock.At(pagesEnd), pagesEnd, end);
  }

  void Run() {
    pthread_setname_np(pthread_self(), "vexa-write");
    std::unique_lock<std::mutex> lock(Lock_);
    for (;;) {
      Queued_.wait(lock, [this] { return !Queue_.empty() || Closing_; });
      if (Queue_.empty()) return;
      if (HeldForTests.load()) {
        Queued_.wait_for(lock, kInterruptLook);
        continue;
      }
      std::unique_ptr<TBlock> block = std::move(Queue_.front());
      Queue_.pop_front();
      // After a failure (or a close broken off) the rest is dropped: the
      // file is incomplete whatever follows.
      if (Error_ == 0) {
        Busy_ = true;
        lock.unlock();
        const int ret = WriteBlock(*block);
        lock.lock();
        Busy_ = false;
        if (ret < 0 && Error_ == 0) Error_ = ret;
      }
      Free_.push_back(std::move(block));
      Room_.notify_all();
    }
  }

  int Fd_;
  int DirectFd_;  // the writer's thread only (until Close)
  const AVIOInterruptCB Interrupt_;
  std::mutex Lock_;
  std::condition_variable Queued_;  // the writer waits for blocks
  std::condition_variable Room_;    // the muxer waits for a block back
  std::deque<std::unique_ptr<TBlock>> Queue_;
  std::vector<std::unique_ptr<TBlock>> Free_;
  size_t Blocks_ = 0;  // queued, pooled and being written
  bool Busy_ = false;  // the writer holds a block
  bool Closing_ = false;
  int Error_ = 0;  // the first failure, an AVERROR
  // The muxer's view; its thread only.
  int64_t Pos_ = 0;
  int64_t Size_ = 0;
  std::thread Thread_;
};

int WritePacket(void* AOpaque, uint8_t* ABuffer, int ASize) {
  return static_cast<TWriteBehindFile*>(AOpaque)->Write(ABuffer, ASize);
}

int64_t SeekPacket(void* AOpaque, int64_t AOffset, int AWhence) {
  return static_cast<TWriteBehindFile*>(AOpaque)->Seek(AOffset, AWhence);
}

// Options that only the file protocol (or any protocol) takes: with them the
// file is opened by avio_open2, which uses them up.
bool HasProtocolOptions(AVDictionary* AOptions) {
  if (!AOptions) return false;
  const AVClass* fileClass = avio_protocol_get_class("file");
  const AVDictionaryEntry* entry = nullptr;
  while ((entry = av_dict_get(AOptions, "", entry, AV_DICT_IGNORE_SUFFIX))) {
    static const char* const common[] = {"protocol_whitelist", "protocol_blacklist", "rw_timeout"};
    for (const char* name : common)
      if (!std::strcmp(entry->key, name)) return true;
    if (fileClass && av_opt_find(&fileClass, entry->key, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ)) return true;
  }
  return false;
}

int OpenPlain(AVIOContext** APb, const char* AUrl, const AVIOInterruptCB* AInterrupt, AVDictionary** AOptions) {
  return avio_open2(APb, AUrl, AVIO_FLAG_WRITE, AInterrupt, AOptions);
}

}  // namespace

void HoldWriteBehindForTests(bool AHold) { HeldForTests.store(AHold); }

bool IsWrittenBehind(const AVIOContext* APb) { return APb && APb->write_packet == &WritePacket; }

int OpenOutputIo(AVIOContext** APb, const char* AUrl, const AVIOInterruptCB* AInterrupt, AVDictionary** AOptions) {
  *APb = nullptr;
  const std::string path = LocalFilePath(AUrl);
  if (path.empty() || HasProtocolOptions(AOptions ? *AOptions : nullptr))
    return OpenPlain(APb, AUrl, AInterrupt, AOptions);
  const std::string name = ToMediaFileName(path);
  struct stat st {};
  if (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return OpenPlain(APb, AUrl, AInterrupt, AOptions);
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return AVERROR(errno);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return OpenPlain(APb, AUrl, AInterrupt, AOptions);
  }
  // Not every file system takes direct writes (tmpfs does not).
  const int directFd = open(name.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
  std::unique_ptr<TWriteBehindFile> file;
  try {
    file = std::make_unique<TWriteBehindFile>(fd, directFd,
                                              AInterrupt ? *AInterrupt : AVIOInterruptCB{nullptr, nullptr});
  } catch (const std::exception&) {
    if (directFd >= 0) close(directFd);
    close(fd);
    return AVERROR(EAGAIN);  // no thread to be had
  }
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBlockBytes));
  AVIOContext* context =
      buffer ? avio_alloc_context(buffer, kBlockBytes, 1, file.get(), nullptr, &WritePacket, &SeekPacket) : nullptr;
  if (!context) {
    av_free(buffer);
    return AVERROR(ENOMEM);
  }
  context->seekable = AVIO_SEEKABLE_NORMAL;
  // Large writes (a picture) are queued from the muxer's memory, not copied
  // through the context's buffer first.
  context->direct = 1;
  file.release();  // owned by the context from here on; CloseOutputIo deletes it
  *APb = context;
  return 0;
}

int DrainOutputIo(AVIOContext* APb) {
  if (!APb) return 0;
  avio_flush(APb);
  if (APb->error < 0) return APb->error;
  return IsWrittenBehind(APb) ? static_cast<TWriteBehindFile*>(APb->opaque)->Drain() : 0;
}

int CloseOutputIo(AVIOContext** APb) {
  if (!*APb) return 0;
  if (!IsWrittenBehind(*APb)) return avio_closep(APb);
  AVIOContext* context = *APb;
  avio_flush(context);
  int ret = context->error;
  const std::unique_ptr<TWriteBehindFile> file(static_cast<TWriteBehindFile*>(context->opaque));
  const int closed = file->Close();
  if (ret >= 0) ret = closed;
  av_freep(&context->buffer);
  avio_context_free(APb);
  return ret;
}

}  // namespace vexa
