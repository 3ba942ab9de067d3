// Raw video output: a frame that already is the packed picture goes into the
// file without the encoder's copy, and every other frame through the
// encoder; either way the file holds exactly the pictures.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "Support/MediaOpen.h"
#include "TranscodeTestSupport.h"

namespace vexa::test {
namespace {

std::vector<uint8_t> RawFrame(const std::string& raw, int width, int height, int n) {
  std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * 4);
  FILE* f = std::fopen(raw.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  if (!f) return bytes;
  std::fseek(f, static_cast<long>(bytes.size()) * n, SEEK_SET);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
  return bytes;
}

// The 32-bit frames of `raw` with the fourth byte of every pixel left out.
void WriteBgr24Copy(const std::string& raw, const std::string& path, int width, int height, int frames) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  for (int n = 0; n < frames; ++n) {
    const std::vector<uint8_t> frame = RawFrame(raw, width, height, n);
    for (size_t i = 0; i < frame.size(); i += 4) std::fwrite(&frame[i], 1, 3, f);
  }
  std::fclose(f);
}

struct TRawCase {
  const char* Name;
  const char* InputPixFmt;
  const char* PixFmt;  // of the output
  int Width, Height;
  int BytesPerPixel;   // of the output: the first bytes of each input pixel
};

class TranscodeRawOutput : public ::testing::TestWithParam<TRawCase> {};

TEST_P(TranscodeRawOutput, FileHoldsExactlyThePictures) {
  const TRawCase c = GetParam();
  constexpr int kFrames = 4;
  TTempDir dir;
  TTranscodeLog log;
  const std::string raw = dir.Path("in.raw");
  WriteRawBgra(raw, c.Width, c.Height, kFrames);
  std::string input = raw;
  if (std::string(c.InputPixFmt) == "bgr24") {
    input = dir.Path("in24.raw");
    WriteBgr24Copy(raw, input, c.Width, c.Height, kFrames);
  }
  const std::string out = dir.Path("out.avi");
  {
    TTestTask task;
    const std::string size = std::to_string(c.Width) + "x" + std::to_string(c.Height);
    ASSERT_TRUE(task.AddInput(input, std::string(" -f rawvideo -pix_fmt ") + c.InputPixFmt + " -s " + size + " -r 25"));
    ASSERT_GE(task.AddOutput(out, std::string(" -c:v rawvideo -pix_fmt ") + c.PixFmt), 0) << task.LastErrorText;
    task.RunInline();
    ASSERT_FALSE(task.ExceptionRaised) << task.ExceptionMsg;
  }

  TInputPtr in = OpenMediaInput(out);
  ASSERT_TRUE(in);
  ASSERT_EQ(in->nb_streams, 1u);
  const AVCodecParameters* par = in->streams[0]->codecpar;
  EXPECT_EQ(par->codec_id, AV_CODEC_ID_RAWVIDEO);
  EXPECT_EQ(par->width, c.Width);
  EXPECT_EQ(par->height, c.Height);
  TPacketPtr pkt(av_packet_alloc());
  int n = 0;
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    // AVI stores rows padded to 4 bytes.
    const int row = c.Width * c.BytesPerPixel, stored = (row + 3) & ~3;
    ASSERT_EQ(pkt->size, stored * c.Height) << "frame " << n;
    const std::vector<uint8_t> source = RawFrame(raw, c.Width, c.Height, n);
    int wrong = 0;
    for (int y = 0; y < c.Height; ++y)
      for (int x = 0; x < c.Width; ++x)
        for (int b = 0; b < c.BytesPerPixel && b < 3; ++b)
          wrong += pkt->data[y * stored + x * c.BytesPerPixel + b] != source[(y * c.Width + x) * 4 + b];
    EXPECT_EQ(wrong, 0) << "frame " << n;
    av_packet_unref(pkt.get());
    ++n;
  }
  EXPECT_EQ(n, kFrames);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TranscodeRawOutput,
    ::testing::Values(TRawCase{"Bgr0WholeRows", "bgr0", "bgr0", 64, 48, 4},  // the frame is the packet
                      TRawCase{"Bgr24PaddedRows", "bgr0", "bgr24", 63, 48, 3},  // converted: rows padded
                      TRawCase{"Bgr24WholeRows", "bgr0", "bgr24", 64, 48, 3},
                      // Decoded rows of 189 bytes: the muxer pads them to 192 itself.
                      TRawCase{"Bgr24OddRowsUnconverted", "bgr24", "bgr24", 63, 48, 3}),
    [](const ::testing::TestParamInfo<TRawCase>& i) { return std::string(i.param.Name); });

}  // namespace
}  // namespace vexa::test
