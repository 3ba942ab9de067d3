// A recording whose capture copies only what changed on the screen holds the
// same pictures as one that copies the whole rectangle every frame: a picture
// cycling through its states, with the cursor over its changing part, is
// recorded both ways without loss and the decoded frames are compared.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "EncoderTestSupport.h"
#include "FFEncode/FFEncode.h"
#include "GDICapture/CaptureFormat.h"
#include "GDICapture/CaptureTestSupport.h"
#include "Support/MediaFixtures.h"
#include "Support/MediaOpen.h"

namespace vexa::test {
namespace {

constexpr int kLeft = 60, kTop = 50, kWidth = 240, kHeight = 100;
constexpr int kStates = 12;      // the picture's states, shown in turn
constexpr int kStateMs = 120;    // each for this long: a cycle of 1.44 s

// The decoded pictures of a file, each as its three planes laid end to end.
std::vector<std::string> DecodedPictures(const std::string& path, std::string& codec) {
  std::vector<std::string> pictures;
  TInputPtr in = OpenMediaInput(path);
  if (!in) return pictures;
  const int vi = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (vi < 0) return pictures;
  codec = avcodec_get_name(in->streams[vi]->codecpar->codec_id);
  TCodecPtr dec = OpenDecoder(in->streams[vi]);
  if (!dec) return pictures;
  TPacketPtr pkt(av_packet_alloc());
  TFramePtr frame(av_frame_alloc());
  auto receive = [&] {
    while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
      std::string planes;
      for (int p = 0; p < 3; ++p) {
        const int w = p ? frame->width / 2 : frame->width, h = p ? frame->height / 2 : frame->height;
        for (int y = 0; y < h; ++y)
          planes.append(reinterpret_cast<const char*>(frame->data[p]) + static_cast<ptrdiff_t>(y) * frame->linesize[p],
                        static_cast<size_t>(w));
      }
      pictures.push_back(std::move(planes));
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == vi && avcodec_send_packet(dec.get(), pkt.get()) >= 0) receive();
    av_packet_unref(pkt.get());
  }
  avcodec_send_packet(dec.get(), nullptr);
  receive();
  return pictures;
}

class ChangesRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveDisplay()) GTEST_SKIP() << "needs DISPLAY (scripts/test-env.sh)";
    ASSERT_TRUE(Encoder.LoadLibraries("")) << Encoder.LastErrMsg();
    RegisterCaptureInput();
    Encoder.SetOnTerminate([this](void*, const TTerminateInfo& info) {
      if (info.TaskIndex >= 0) Result = info;
      else Ended = true;
    });
  }

  // Records the rectangle for `ms` milliseconds without loss; the file's path.
  std::string Record(bool changes, int ms) {
    Ended = false;
    const std::string out = Dir.Path(changes ? "changes.mkv" : "whole.mkv");
    TInputOptions in;
    InitInputOptions(&in);
    in.FileOptions = " -f gdicapture  -capture_offset " + std::to_string(kLeft) + "," + std::to_string(kTop) +
                     " -capture_flags +cursor-showframe -s " + std::to_string(kWidth) + "x" +
                     std::to_string(kHeight) + " -r 20 -grab_changes " + (changes ? "1" : "0");
    const int task = Encoder.AddTask("video=0", &in);
    EXPECT_GE(task, 0) << Encoder.LastErrMsg();
    if (task < 0) return out;
    TOutputOptions options;
    InitOutputOptions(&options);
    options.FileOptions = " -c:v ffv1 -pix_fmt yuv420p -an -sn  -vsync 1 ";
    EXPECT_GE(Encoder.SetOutput(task, out, &options), 0) << Encoder.LastErrMsg();
    Encoder.StartTask(1);
    PumpFor(ms);
    Encoder.Stop(true);
    EXPECT_TRUE(PumpUntil([this] { return Ended; }, 20000));
    EXPECT_FALSE(Result.Exception) << Result.ExceptionMsg;
    Encoder.ClearTasks();
    return out;
  }

  TFFEncoder Encoder;
  TTempDir Dir;
  TTerminateInfo Result;
  bool Ended = false;
};

TEST_F(ChangesRecordingTest, HoldsTheSamePicturesAsWholeCopies) {
  // The counter window inside the rectangle; the cursor stands on its blocks.
  TTestWindow window(kLeft + 20, kTop + 20, 180, 40, 0x000080);
  window.SetSolidCursor(0xff8000, 12, 3);
  window.DrawCounter(0);
  window.Sync();
  MovePointer(kLeft + 20 + 30, kTop + 20 + 14);
  std::atomic<bool> quit{false};
  std::thread painter([&] {
    // One request per state: a grab sees one state or the next, never half.
    for (int step = 1; !quit.load(); ++step) {
      window.DrawCounter((step % kStates) * 37 % 256);
      window.Sync();
      std::this_thread::sleep_for(std::chrono::milliseconds(kStateMs));
    }
  });
  // Each recording lasts longer than a cycle of the states, so each sees all.
  const int ms = kStates * kStateMs * 2;
  const std::string whole = Record(false, ms);
  const std::string changes = Record(true, ms);
  quit.store(true);
  painter.join();

  std::string wholeCodec, changesCodec;
  const std::vector<std::string> a = DecodedPictures(whole, wholeCodec);
  const std::vector<std::string> b = DecodedPictures(changes, changesCodec);
  EXPECT_EQ(wholeCodec, "ffv1");
  EXPECT_EQ(changesCodec, "ffv1");
  ASSERT_GE(a.size(), 30u);
  ASSERT_GE(b.size(), 30u);
  const std::set<std::string> wholeSet(a.begin(), a.end()), changesSet(b.begin(), b.end());
  // Every state, and nothing else, in both files.
  EXPECT_EQ(wholeSet.size(), static_cast<size_t>(kStates));
  EXPECT_EQ(changesSet.size(), static_cast<size_t>(kStates));
  for (size_t i = 0; i < b.size(); ++i) EXPECT_EQ(wholeSet.count(b[i]), 1u) << "frame " << i << " of " << b.size();
}

}  // namespace
}  // namespace vexa::test
