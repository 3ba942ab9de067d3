// Finishing recordings: a fragmented MP4 turned into an ordinary one in
// place (every state on the way plays), one cut short, a disk that is full
// or a write that fails on the way; a file without its trailer rebuilt.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "Recovery/FinishRecording.h"
#include "Recovery/WriteThrough.h"
#include "Support/MediaFixtures.h"
#include "Support/MediaOpen.h"
#include "Support/SmallDisk.h"

namespace vexa::test {
namespace {

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

uint64_t BigEndian(const std::string& bytes, size_t pos, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | static_cast<uint8_t>(bytes[pos + static_cast<size_t>(i)]);
  return value;
}

struct TTopBox {
  std::string Type;
  size_t Pos, Size;
};

// The boxes of bytes[begin, end), read with nothing but their headers.
std::vector<TTopBox> Boxes(const std::string& bytes, size_t begin, size_t end) {
  std::vector<TTopBox> boxes;
  for (size_t pos = begin; pos + 8 <= end;) {
    uint64_t size = BigEndian(bytes, pos, 4);
    if (size == 1) size = BigEndian(bytes, pos + 8, 8);
    if (size < 8 || pos + size > end) break;
    boxes.push_back({bytes.substr(pos + 4, 4), pos, static_cast<size_t>(size)});
    pos += static_cast<size_t>(size);
  }
  return boxes;
}

std::string Types(const std::vector<TTopBox>& boxes) {
  std::string text;
  for (const TTopBox& b : boxes) text += (text.empty() ? "" : " ") + b.Type;
  return text;
}

// Every packet of a file: stream, timestamps, flags and payload.
struct TPacket {
  int Stream;
  int64_t Pts, Dts;
  bool Key;
  std::string Data;
  bool operator==(const TPacket& o) const {
    return Stream == o.Stream && Pts == o.Pts && Dts == o.Dts && Key == o.Key && Data == o.Data;
  }
};

std::vector<TPacket> Packets(const std::string& path) {
  std::vector<TPacket> packets;
  TInputPtr in = OpenMediaInput(path);
  if (!in) return packets;
  TPacketPtr pkt(av_packet_alloc());
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    const AVRational tb = in->streams[pkt->stream_index]->time_base;
    auto micro = [&](int64_t t) { return t == AV_NOPTS_VALUE ? t : av_rescale_q(t, tb, AVRational{1, 1000000}); };
    packets.push_back({pkt->stream_index, micro(pkt->pts), micro(pkt->dts), (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                       std::string(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size))});
    av_packet_unref(pkt.get());
  }
  return packets;
}

class FinishRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TMediaSpec spec = VideoAudioSpec();
    spec.Audios[0].Aac = true;
    spec.Seconds = 3;
    spec.MuxerOptions = {{"movflags", "+frag_keyframe+empty_moov+default_base_moof"}, {"frag_duration", "500000"}};
    Fragmented = WriteMediaFile(Dir.Path("fragmented.mp4"), spec);
    Recorded = Packets(Fragmented);
    ASSERT_GT(Recorded.size(), 100u);
  }

  std::string CopyOf(const std::string& name) {
    const std::string path = Dir.Path(name);
    WriteBytes(path, ReadBytes(Fragmented));
    return path;
  }

  TTempDir Dir;
  std::string Fragmented;
  std::vector<TPacket> Recorded;
};

TEST_F(FinishRecordingTest, FinishedFileIsAnOrdinaryMp4WithTheSamePackets) {
  EXPECT_EQ(Mp4Layout(Fragmented), TMp4Layout::Fragmented);
  EXPECT_NE(Types(Boxes(ReadBytes(Fragmented), 0, ReadBytes(Fragmented).size())).find("moof"), std::string::npos);

  const std::string path = CopyOf("finished.mp4");
  const TFinishResult result = FinishRecording(path, false);
  ASSERT_TRUE(result.Ok) << result.Error;
  EXPECT_TRUE(result.Changed);
  EXPECT_EQ(result.VideoFrames, 75);
  EXPECT_NEAR(result.Seconds, 3.0, 0.05);

  // ftyp, one data box, the index: no fragment anywhere outside the data,
  // no fragment declaration in the index.
  const std::string bytes = ReadBytes(path);
  const std::vector<TTopBox> top = Boxes(bytes, 0, bytes.size());
  EXPECT_EQ(Types(top), "ftyp mdat moov");
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[2].Pos + top[2].Size, bytes.size());
  EXPECT_EQ(Types(Boxes(bytes, top[2].Pos + 8, top[2].Pos + top[2].Size)), "mvhd trak trak udta");
  EXPECT_EQ(bytes.substr(8, 4), "isom");
  EXPECT_EQ(Mp4Layout(path), TMp4Layout::Ordinary);

  EXPECT_TRUE(Packets(path) == Recorded) << "the packets differ from the fragmented file's";
  const TMediaInfo info = ProbeMedia(path);
  EXPECT_NEAR(info.Duration, ProbeMedia(Fragmented).Duration, 0.001);
  EXPECT_NEAR(info.Duration, 3.0, 0.05);

  // A second finish changes nothing.
  const TFinishResult again = FinishRecording(path, false);
  EXPECT_TRUE(again.Ok);
  EXPECT_FALSE(again.Changed);
  EXPECT_EQ(ReadBytes(path), bytes);
}

TEST_F(FinishRecordingTest, FileCutShortKeepsItsWholeFragments) {
  const std::string whole = ReadBytes(Fragmented);
  for (double share : {0.35, 0.6, 0.9}) {
    SCOPED_TRACE(share);
    const std::string path = Dir.Path("cut.mp4");
    const size_t cut = static_cast<size_t>(static_cast<double>(whole.size()) * share);
    WriteBytes(path, whole.substr(0, cut));
    const std::vector<TPacket> before = Packets(path);
    const TFinishResult result = FinishRecording(path, true);
    ASSERT_TRUE(result.Ok) << result.Error;
    EXPECT_EQ(Mp4Layout(path), TMp4Layout::Ordinary);
    // The packets of the whole fragments, in their order; of the last,
    // cut fragment nothing.
    const std::vector<TPacket> after = Packets(path);
    ASSERT_GT(after.size(), 10u);
    ASSERT_LT(after.size(), Recorded.size());
    EXPECT_TRUE(std::equal(after.begin(), after.end(), Recorded.begin()));
    EXPECT_LE(after.size(), before.size() + 0);
    EXPECT_GE(result.Seconds, 3.0 * share - 1.0);
  }
}

TEST_F(FinishRecordingTest, EveryStateOfTheFinishingStepPlays) {
  const std::string original = ReadBytes(Fragmented);
  const std::string path = CopyOf("finished.mp4");
  ASSERT_TRUE(FinishRecording(path, false).Ok);
  const std::string finished = ReadBytes(path);
  const std::vector<TTopBox> top = Boxes(finished, 0, finished.size());
  ASSERT_EQ(Types(top), "ftyp mdat moov");
  // The fragments end where the free box around the new index began.
  const size_t fragmentsEnd = top[2].Pos - 8;
  ASSERT_LT(fragmentsEnd, original.size());

  // Killed after the fragments' trailing index was cut off, while the new
  // index was being written, or just before the one write that ends the
  // step: a fragmented file with all its packets, which the next finish
  // completes to the same ordinary file.
  const size_t tail = finished.size() - fragmentsEnd;
  for (size_t written : {size_t{0}, size_t{5}, size_t{8}, tail / 3, tail - 1, tail}) {
    SCOPED_TRACE(written);
    const std::string state = original.substr(0, fragmentsEnd) + finished.substr(fragmentsEnd, written);
    const std::string statePath = Dir.Path("state.mp4");
    WriteBytes(statePath, state);
    EXPECT_EQ(Mp4Layout(statePath), TMp4Layout::Fragmented);
    EXPECT_TRUE(Packets(statePath) == Recorded) << "a state of the finishing step lost packets";
    const TFinishResult result = FinishRecording(statePath, true);
    ASSERT_TRUE(result.Ok) << result.Error;
    EXPECT_EQ(ReadBytes(statePath), finished);
  }
}

// Files damaged anywhere (cut at any length, a box's size or a sample count
// overwritten): finishing either succeeds with a file that plays or fails
// with a reason and leaves the file as it was; it never reads or writes out
// of bounds (run under the sanitizers too).
TEST_F(FinishRecordingTest, DamagedFileIsFinishedOrLeftAsItWas) {
  const std::string original = ReadBytes(Fragmented);
  const std::string path = Dir.Path("damaged.mp4");
  int finished = 0, refused = 0;
  // A file cut short (its recorder killed) is what recovery meets; a damaged
  // header may leave a finished file that holds what it cannot describe.
  auto check = [&](const std::string& bytes, const std::string& what, bool cut) {
    SCOPED_TRACE(what);
    WriteBytes(path, bytes);
    const TFinishResult result = FinishRecording(path, true);
    if (result.Ok) {
      ++finished;
      EXPECT_NE(Mp4Layout(path), TMp4Layout::Fragmented);
      if (result.Changed && cut) {
        // What the result says the file holds is what it holds (nothing, when
        // no whole fragment was written).
        int64_t videoPackets = 0;
        for (const TPacket& p : Packets(path)) videoPackets += p.Stream == 0;
        EXPECT_EQ(result.VideoFrames, videoPackets);
      }
      EXPECT_GE(result.Seconds, 0.0);
    } else {
      ++refused;
      EXPECT_FALSE(result.Error.empty());
      EXPECT_TRUE(ReadBytes(path) == bytes) << "a failed finish changed the file";
    }
  };
  // Cut at lengths spread over the file and around every box header.
  std::vector<size_t> cuts;
  for (size_t i = 0; i < 64; ++i) cuts.push_back(original.size() * i / 64);
  const char* types[] = {"ftyp", "moov", "mvhd", "trak", "tkhd", "mdia", "mdhd", "stbl", "stsd", "mvex", "trex",
                         "moof", "mfhd", "traf", "tfhd", "tfdt", "trun", "mdat", "mfra", "tfra", "mfro"};
  std::vector<size_t> headers;  // where a box's size field starts
  for (const char* type : types)
    for (size_t pos = original.find(type, 4); pos != std::string::npos; pos = original.find(type, pos + 1))
      headers.push_back(pos - 4);
  ASSERT_GT(headers.size(), 30u);
  for (size_t h : headers)
    for (size_t delta : {size_t{0}, size_t{3}, size_t{8}, size_t{13}, size_t{20}}) cuts.push_back(h + delta);
  for (size_t cut : cuts)
    if (cut <= original.size()) check(original.substr(0, cut), "cut at " + std::to_string(cut), true);
  // A box's size, or the field after its header (a sample or entry count),
  // overwritten with values that do not fit.
  const uint32_t values[] = {0, 1, 7, 9, 0x7FFFFFFF, 0xFFFFFFFF};
  for (size_t h : headers) {
    for (size_t field : {h, h + 12}) {
      for (uint32_t v : values) {
        if (field + 4 > original.size()) continue;
        std::string bytes = original;
        for (int b = 0; b < 4; ++b) bytes[field + static_cast<size_t>(b)] = static_cast<char>(v >> (24 - 8 * b));
        check(bytes, "the field at " + std::to_string(field) + " set to " + std::to_string(v), false);
      }
    }
  }
  EXPECT_GT(finished, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(FinishRecordingTest, FullDiskKeepsThePlayableFragmentedFile) {
  TSmallDisk disk(Dir.Path("disk"), 4096);
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  const std::string path = Dir.Path("disk/full.mp4");
  WriteBytes(path, ReadBytes(Fragmented));
  // Another program has filled the disk up to 600 KiB.
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(path.c_str(), &vfs), 0);
  const int64_t room = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  WriteBytes(Dir.Path("disk/filler"), std::string(static_cast<size_t>(room - (600 << 10)), 'x'));

  const TFinishResult result = FinishRecording(path, false);
  EXPECT_FALSE(result.Ok);
  EXPECT_NE(result.Error.find("Could not finish \"" + path + "\" as an ordinary MP4: its disk is full"),
            std::string::npos)
      << result.Error;
  EXPECT_NE(result.Error.find("kept as it was recorded, a fragmented MP4 that plays"), std::string::npos);
  EXPECT_EQ(ReadBytes(path), ReadBytes(Fragmented));
  EXPECT_TRUE(Packets(path) == Recorded);
}

TEST_F(FinishRecordingTest, FailedWriteLeavesThePlayableFragmentedFile) {
  // The file may not grow: the write of the new index fails (as on a disk
  // that fills at that moment) and the file is given back as it was.
  const std::string path = CopyOf("limited.mp4");
  const int64_t size = FileSizeOf(path);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(size), static_cast<rlim_t>(size)};
    setrlimit(RLIMIT_FSIZE, &limit);
    const TFinishResult result = FinishFragmentedMp4(path);
    const std::string text = (result.Ok ? "ok " : "failed ") + result.Error;
    if (write(pipeFds[1], text.data(), text.size()) < 0) _exit(2);
    _exit(0);
  }
  close(pipeFds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(text.rfind("failed Could not finish", 0), 0u) << text;
  EXPECT_NE(text.find("File too large"), std::string::npos) << text;
  EXPECT_NE(text.find("a fragmented MP4 that plays"), std::string::npos) << text;
  // The trailing random-access index of the fragments may be gone; every
  // packet is there.
  EXPECT_EQ(Mp4Layout(path), TMp4Layout::Fragmented);
  EXPECT_TRUE(Packets(path) == Recorded);
  // With room it finishes.
  EXPECT_TRUE(FinishRecording(path, true).Ok);
  EXPECT_TRUE(Packets(path) == Recorded);
}

TEST_F(FinishRecordingTest, FileWithoutItsTrailerIsRebuiltByACopy) {
  TMediaSpec spec = VideoAudioSpec();
  spec.Seconds = 3;
  const std::string whole = ReadBytes(WriteMediaFile(Dir.Path("whole.mkv"), spec));
  const std::string path = Dir.Path("cut.mkv");
  WriteBytes(path, whole.substr(0, whole.size() * 2 / 3));
  const std::vector<TPacket> before = Packets(path);
  ASSERT_GT(before.size(), 50u);

  const TFinishResult result = FinishRecording(path, true);
  ASSERT_TRUE(result.Ok) << result.Error;
  EXPECT_TRUE(result.Changed);
  const std::vector<TPacket> after = Packets(path);
  // The last packet, cut by the end of the file, may go; the rest is kept.
  ASSERT_GE(after.size() + 1, before.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].Data, before[i].Data) << i;
  EXPECT_GT(ProbeMedia(path).Duration, 1.0) << "the rebuilt file knows its length";
  EXPECT_FALSE(FileExists(Dir.Path(".cut.mkv.rebuilding.mkv")));
}

TEST(WriteThroughTest, SyncsTheFileUntilStopped) {
  TTempDir dir;
  const std::string path = dir.Path("data");
  WriteBytes(path, "x");
  int syncs = 0;
  {
    TWriteThrough writeThrough(path, std::chrono::milliseconds(20));
    EXPECT_EQ(writeThrough.Error(), "");
    for (int i = 0; i < 500 && writeThrough.Syncs() < 3; ++i) usleep(10000);
    syncs = writeThrough.Syncs();
  }
  EXPECT_GE(syncs, 3);

  TWriteThrough missing(dir.Path("none"), std::chrono::milliseconds(20));
  EXPECT_NE(missing.Error().find("cannot open \"" + dir.Path("none") + "\""), std::string::npos) << missing.Error();
}

}  // namespace
}  // namespace vexa::test
