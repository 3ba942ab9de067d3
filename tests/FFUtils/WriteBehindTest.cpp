#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "FFUtils/WriteBehind.h"
#include "Support/MediaFixtures.h"

extern "C" {
#include <libavutil/error.h>
}

namespace vexa {
namespace {

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a muxer does to its file, applied to the context and to a plain
// byte vector that stands for the file.
struct TStep {
  enum { Write, Seek, Flush } Kind;
  int64_t Value;  // bytes to write, or the offset to seek to (negative: from the end, as the size tells it)
};

class TModelFile {
 public:
  void Apply(AVIOContext* pb, const TStep& step) {
    switch (step.Kind) {
      case TStep::Write: {
        std::vector<uint8_t> bytes(static_cast<size_t>(step.Value));
        for (auto& b : bytes) b = static_cast<uint8_t>(Next_ = Next_ * 1103515245u + 12345u) >> 3;
        avio_write(pb, bytes.data(), static_cast<int>(bytes.size()));
        if (Bytes.size() < static_cast<size_t>(Pos_) + bytes.size()) Bytes.resize(Pos_ + bytes.size());
        std::copy(bytes.begin(), bytes.end(), Bytes.begin() + Pos_);
        Pos_ += static_cast<int64_t>(bytes.size());
        break;
      }
      case TStep::Seek: {
        const int64_t target = step.Value >= 0 ? step.Value : static_cast<int64_t>(Bytes.size()) + step.Value;
        if (step.Value < 0) {
          EXPECT_EQ(avio_size(pb), static_cast<int64_t>(Bytes.size()));
        }
        EXPECT_EQ(avio_seek(pb, target, SEEK_SET), target);
        Pos_ = target;
        break;
      }
      case TStep::Flush:
        avio_flush(pb);
        break;
    }
  }
  std::vector<uint8_t> Bytes;

 private:
  int64_t Pos_ = 0;
  uint32_t Next_ = 1;
};

// Page-sized and larger pieces at offsets that are and are not on a page:
// a header patched afterwards, a hole skipped and filled, pieces larger than
// the queue's blocks, a seek back into what went to the disk directly.
const std::vector<TStep> kMuxerLikeSteps = {
    {TStep::Write, 12},      {TStep::Write, 4084},   {TStep::Write, 4096},   {TStep::Flush, 0},
    {TStep::Write, 3000001}, {TStep::Write, 7},      {TStep::Flush, 0},      {TStep::Seek, 4},
    {TStep::Write, 8},       {TStep::Seek, 5000},    {TStep::Write, 20000},  {TStep::Seek, -1},
    {TStep::Write, 1},       {TStep::Seek, 3100000}, {TStep::Write, 2 << 20}, {TStep::Seek, 3008210},
    {TStep::Write, 70000},   {TStep::Seek, -3},      {TStep::Write, 12288},  {TStep::Write, 1 << 20},
};

// `held`: every write waits in the queue until the close, so that writes
// meet queued blocks (which a fast disk seldom leaves).
void RunSteps(const std::string& path, bool held) {
  SCOPED_TRACE(path + (held ? ", writer held" : ", writer free"));
  AVIOContext* pb = nullptr;
  ASSERT_EQ(OpenOutputIo(&pb, path.c_str(), nullptr, nullptr), 0);
  EXPECT_TRUE(IsWrittenBehind(pb));
  HoldWriteBehindForTests(held);
  TModelFile model;
  for (const TStep& step : kMuxerLikeSteps) model.Apply(pb, step);
  EXPECT_EQ(avio_size(pb), static_cast<int64_t>(model.Bytes.size()));
  avio_flush(pb);
  HoldWriteBehindForTests(false);
  EXPECT_EQ(CloseOutputIo(&pb), 0);
  EXPECT_EQ(pb, nullptr);
  const std::vector<uint8_t> file = ReadAll(path);
  ASSERT_EQ(file.size(), model.Bytes.size());
  size_t firstDifference = 0;
  while (firstDifference < file.size() && file[firstDifference] == model.Bytes[firstDifference]) ++firstDifference;
  EXPECT_EQ(firstDifference, file.size()) << "the file differs from what was written from this byte on";
}

class WriteBehindTest : public ::testing::Test {
 protected:
  test::TTempDir Dir;
};

TEST_F(WriteBehindTest, TheFileHoldsWhatTheMuxerWroteWhereverItSought) {
  // The test's folder (a disk that takes direct writes, as a rule) and a
  // tmpfs (which does not: everything goes through the page cache).
  std::vector<std::string> folders = {Dir.Root()};
  struct stat shm {};
  if (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode)) folders.push_back("/dev/shm");
  for (const std::string& folder : folders)
    for (const bool held : {false, true}) {
      const std::string path = folder + "/vexa-write-behind-" + std::to_string(getpid()) + ".bin";
      RunSteps(path, held);
      unlink(path.c_str());
    }
}

TEST_F(WriteBehindTest, AnExistingFileIsTruncated) {
  const std::string path = Dir.Path("old.bin");
  std::ofstream(path, std::ios::binary) << std::string(100000, 'x');
  AVIOContext* pb = nullptr;
  ASSERT_EQ(OpenOutputIo(&pb, path.c_str(), nullptr, nullptr), 0);
  avio_write(pb, reinterpret_cast<const unsigned char*>("new"), 3);
  ASSERT_EQ(CloseOutputIo(&pb), 0);
  const std::vector<uint8_t> file = ReadAll(path);
  EXPECT_EQ(std::string(file.begin(), file.end()), "new");
}

TEST_F(WriteBehindTest, DevicesPipesAndFileProtocolOptionsGoThroughTheLibraries) {
  struct TCase {
    const char* Name;
    std::string Url;
    const char* Option;  // a file protocol option, or null
  };
  const std::string kept = Dir.Path("kept.bin");
  std::ofstream(kept, std::ios::binary) << std::string(10, 'k');
  const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(sink, 0);
  const TCase cases[] = {
      {"a device", "/dev/null", nullptr},
      {"another protocol", "pipe:" + std::to_string(sink), nullptr},
      {"a file with a file protocol option", "file:" + kept, "truncate"},
  };
  for (const TCase& c : cases) {
    AVDictionary* options = nullptr;
    if (c.Option) av_dict_set(&options, c.Option, "0", 0);
    AVIOContext* pb = nullptr;
    ASSERT_EQ(OpenOutputIo(&pb, c.Url.c_str(), nullptr, &options), 0) << c.Name;
    EXPECT_FALSE(IsWrittenBehind(pb)) << c.Name;
    EXPECT_EQ(av_dict_count(options), 0) << c.Name << ": the libraries took the option";
    av_dict_free(&options);
    avio_write(pb, reinterpret_cast<const unsigned char*>("abc"), 3);
    EXPECT_EQ(CloseOutputIo(&pb), 0) << c.Name;
    EXPECT_EQ(pb, nullptr) << c.Name;
  }
  close(sink);
  // "truncate=0" kept the old bytes past the three written.
  const std::vector<uint8_t> file = ReadAll(kept);
  EXPECT_EQ(std::string(file.begin(), file.end()), "abckkkkkkk");
}

TEST_F(WriteBehindTest, AMissingFolderFailsAtOnce) {
  AVIOContext* pb = nullptr;
  EXPECT_EQ(OpenOutputIo(&pb, Dir.Path("no such folder/out.avi").c_str(), nullptr, nullptr), AVERROR(ENOENT));
  EXPECT_EQ(pb, nullptr);
  EXPECT_EQ(CloseOutputIo(&pb), 0);
}

// Runs `body` in a child process whose files may grow to `limit` bytes
// (SIGXFSZ ignored, so a write past it fails with EFBIG); the child's exit
// status, -1 when it did not exit.
int ExitStatusUnderFileLimit(rlim_t limit, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit bytes{limit, limit};
    setrlimit(RLIMIT_FSIZE, &bytes);
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A write the file system refuses (here the file-size limit) is reported by
// the writes that follow and by the close, not lost on the writer's thread.
TEST_F(WriteBehindTest, AFailedWriteIsReportedByTheNextWritesAndTheClose) {
  const std::string path = Dir.Path("limited.bin");
  const int status = ExitStatusUnderFileLimit(256 * 1024, [&] {
    AVIOContext* pb = nullptr;
    if (OpenOutputIo(&pb, path.c_str(), nullptr, nullptr) != 0 || !IsWrittenBehind(pb)) return 10;
    std::vector<uint8_t> piece(64 * 1024, 0x5a);
    int failedWrites = 0;
    for (int i = 0; i < 200; ++i) {
      avio_write(pb, piece.data(), static_cast<int>(piece.size()));
      avio_flush(pb);
      if (pb->error == AVERROR(EFBIG)) ++failedWrites;
      usleep(1000);
    }
    const int closed = CloseOutputIo(&pb);
    if (failedWrites == 0) return 11;
    return closed == AVERROR(EFBIG) ? 0 : 12;
  });
  EXPECT_EQ(status, 0) << "10: not written behind, 11: no write failed, 12: the close said nothing";
  EXPECT_EQ(test::FileSizeOf(path), 256 * 1024);
}

// What the muxer handed over last (a trailer) is accepted into the queue;
// waiting for the queue tells whether the file took it.
TEST_F(WriteBehindTest, DrainingReportsAWriteThatFailedBehindTheMuxer) {
  const std::string path = Dir.Path("drained.bin");
  const int status = ExitStatusUnderFileLimit(4096, [&] {
    AVIOContext* pb = nullptr;
    if (OpenOutputIo(&pb, path.c_str(), nullptr, nullptr) != 0) return 10;
    HoldWriteBehindForTests(true);
    std::vector<uint8_t> piece(10000, 0x33);
    avio_write(pb, piece.data(), static_cast<int>(piece.size()));
    avio_flush(pb);
    const int queued = pb->error;
    HoldWriteBehindForTests(false);
    const int drained = DrainOutputIo(pb);
    const int again = DrainOutputIo(pb);
    CloseOutputIo(&pb);
    if (queued != 0) return 11;
    return drained == AVERROR(EFBIG) && again == AVERROR(EFBIG) ? 0 : 12;
  });
  EXPECT_EQ(status, 0) << "11: the queued write failed at once, 12: draining said nothing";

  // A file that takes everything drains without an error.
  AVIOContext* pb = nullptr;
  ASSERT_EQ(OpenOutputIo(&pb, Dir.Path("fine.bin").c_str(), nullptr, nullptr), 0);
  avio_write(pb, reinterpret_cast<const unsigned char*>("abc"), 3);
  EXPECT_EQ(DrainOutputIo(pb), 0);
  EXPECT_EQ(test::FileSizeOf(Dir.Path("fine.bin")), 3);
  EXPECT_EQ(CloseOutputIo(&pb), 0);
}

}  // namespace
}  // namespace vexa
