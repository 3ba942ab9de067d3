// Recordings killed mid-way (SIGKILL, as by the out-of-memory killer or a
// crash): the recorder's own lines for every profile, the file decoded as
// the kill left it and again after the recovery; vexarec killed and started
// again.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <random>

#include "App/AppTestSupport.h"
#include "GDICapture/CaptureTestSupport.h"
#include "Recovery/FinishRecording.h"
#include "Support/MediaOpen.h"
#include "core/RecordingLines.h"
#include "core/Settings.h"

extern "C" {
#include <libavformat/avformat.h>
}

using namespace vexa;
using namespace vexa::test;

namespace {

// 15 frames a second: the killed file must hold at least 15 pictures for each second of time it
// kept.
constexpr int kRate = 15;

// A file decoded to its end; "early" is everything more than a second
// before the kill.
struct TDecodedFile {
  bool Opened = false;
  int64_t VideoFrames = 0;
  int64_t EarlyVideoFrames = 0;
  double AudioEnd = 0;
  int EarlyErrors = 0;  // packets before the limit that did not decode
  // Packets refused by the decoder and frames it flagged as invalid, at any time.
  int Errors = 0;
};

// Returns Opened false unless the file has both a video and an audio stream with working decoders.
TDecodedFile Decode(const QString& APath, double AEarlyLimit) {
  TDecodedFile r;
  test::TInputPtr in = OpenMediaInput(APath.toStdString());
  if (!in) return r;
  const int vi = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int ai = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (vi < 0 || ai < 0) return r;
  test::TCodecPtr video = OpenDecoder(in->streams[vi]), audio = OpenDecoder(in->streams[ai]);
  if (!video || !audio) return r;
  r.Opened = true;
  test::TPacketPtr pkt(av_packet_alloc());
  test::TFramePtr frame(av_frame_alloc());
  auto receive = [&](AVCodecContext* ctx, const AVStream* st) {
    int ret;
    // AVERROR_INVALIDDATA is counted and the loop goes on, so one damaged frame does not hide the
    // frames after it.
    while ((ret = avcodec_receive_frame(ctx, frame.get())) >= 0 || ret == AVERROR_INVALIDDATA) {
      if (ret < 0) {
        ++r.Errors;
        continue;
      }
      // A frame without a timestamp counts as time 0, and so as early whenever the limit is
      // positive.
      const double t = frame->best_effort_timestamp == AV_NOPTS_VALUE
                           ? 0
                           : static_cast<double>(frame->best_effort_timestamp) * av_q2d(st->time_base);
      if (ctx == video.get()) {
        ++r.VideoFrames;
        if (t < AEarlyLimit) ++r.EarlyVideoFrames;
      } else {
        // End of the sound is the latest frame start plus its length. Example: a frame at 2.0 s
        // with 1024 samples at 48000 Hz ends at about 2.021 s.
        r.AudioEnd = std::max(r.AudioEnd, t + static_cast<double>(frame->nb_samples) / frame->sample_rate);
      }
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    AVCodecContext* ctx = pkt->stream_index == vi ? video.get() : pkt->stream_index == ai ? audio.get() : nullptr;
    if (ctx) {
      const AVStream* st = in->streams[pkt->stream_index];
      // pts when present, otherwise dts, decides whether a refused packet counts as early.
      const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      const bool early = ts != AV_NOPTS_VALUE && static_cast<double>(ts) * av_q2d(st->time_base) < AEarlyLimit;
      if (avcodec_send_packet(ctx, pkt.get()) < 0) {
        ++r.Errors;
        if (early) ++r.EarlyErrors;
      }
      // Frames are drained after every packet so the decoder's queue never fills and the counts
      // follow the file's order.
      receive(ctx, st);
    }
    av_packet_unref(pkt.get());
  }
  // Flushing both decoders collects the frames they still held at end of file.
  avcodec_send_packet(video.get(), nullptr);
  receive(video.get(), in->streams[vi]);
  avcodec_send_packet(audio.get(), nullptr);
  receive(audio.get(), in->streams[ai]);
  return r;
}

class CrashSafetyTest : public testing::Test {
 protected:
  void SetUp() override {
    VEXA_REQUIRE_DISPLAY();
    VEXA_REQUIRE_SOUND();
    ASSERT_TRUE(SharedPlayer().Ok());
    // The window, 400x300 at (40, 40), covers the 320x240 region at (60, 60) that the recordings
    // take.
    Window = std::make_unique<TTestWindow>(40, 40, 400, 300, 0x3060C0);
    Window->Sync();
  }

  // The recorder's lines for a 320x240 region at 15 fps with sound.
  TRecordingLines Lines(int AFormat) {
    // framerate, width and height in the ini file go into the lines BuildRecordingLines makes.
    TIniFile ini(Dir.filePath(QStringLiteral("s.ini")));
    ini.WriteString("settings", "framerate", QString::number(kRate));
    ini.WriteString("settings", "width", "320");
    ini.WriteString("settings", "height", "240");
    TRecordControls c;
    c.Left = c.Top = QStringLiteral("60");
    c.Width = QStringLiteral("320");
    c.Height = QStringLiteral("240");
    c.FormatIndex = AFormat;
    c.QualityIndex = 2;
    TRegion region;
    QString error;
    EXPECT_TRUE(ParseRegion(c, region, error));
    // Each profile's device, input and output lines, built as the recorder builds them for a
    // 320x240 region.
    return BuildRecordingLines(c, region, false, ini, 2);
  }

  // Records AFile with the lines through vexaenc and kills it once the
  // recording's own clock has passed AKillAt; returns the recording time
  // last reported before the kill (0 when it never got there).
  double RecordAndKill(const TRecordingLines& ALines, const QString& AFile, double AKillAt) {
    QProcess run;
    // A progress interval of 100 reports the recording time often enough to kill close to AKillAt.
    run.start(QStringLiteral(VEXAENC_PATH), {QStringLiteral("--progress-interval"), QStringLiteral("100"),
                                             ALines.DeviceName, ALines.InputLine, AFile, ALines.OutputLine});
    if (!run.waitForStarted(10000)) return 0;
    // Reads the time from a progress line. Example: "time=00:00:03.40" gives 0 * 3600 + 0 * 60 +
    // 3.40 = 3.4 seconds.
    const QRegularExpression time(QStringLiteral("time=(\\d+):(\\d+):(\\d+\\.\\d+)"));
    double reported = 0;
    QByteArray pending;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Stops reading when the time is reached, when vexaenc ended by itself, or after 30 seconds.
    while (reported < AKillAt && run.state() == QProcess::Running && std::chrono::steady_clock::now() < deadline) {
      run.waitForReadyRead(20);
      pending += run.readAllStandardOutput();
      // Only whole lines are matched; a partial line stays in pending until its newline arrives.
      for (int end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1)) {
        const QRegularExpressionMatch m = time.match(QString::fromUtf8(pending.left(end)));
        if (m.hasMatch())
          reported = m.captured(1).toDouble() * 3600 + m.captured(2).toDouble() * 60 + m.captured(3).toDouble();
      }
    }
    ::kill(static_cast<pid_t>(run.processId()), SIGKILL);
    run.waitForFinished(10000);
    Log = run.readAllStandardError();
    // A recorder that ended or ran out of time before AKillAt gives 0, which the test treats as
    // never getting there.
    return reported >= AKillAt ? reported : 0;
  }

  QTemporaryDir Dir;
  std::unique_ptr<TTestWindow> Window;
  QByteArray Log;
};

TEST_F(CrashSafetyTest, KilledRecordingKeepsAllButItsLastSecondInEveryProfile) {
  std::random_device seed;
  std::mt19937 random(seed());
  // A kill moment between 2 and 6 seconds, drawn afresh for each profile, so runs cut at different
  // points of the file.
  std::uniform_real_distribution<double> moment(2.0, 6.0);
  // Every output format gets its own file, kill and repair.
  for (int format = 0; format < static_cast<int>(OutputFormats().size()); ++format) {
    const QString name = QLatin1String(OutputFormat(format).Name);
    const QString file = Dir.filePath(QStringLiteral("killed") + QLatin1String(OutputFormat(format).Extension));
    const double killAt = moment(random);
    SCOPED_TRACE(name.toStdString() + " killed at " + std::to_string(killAt) + " s");
    const double killed = RecordAndKill(Lines(format), file, killAt);
    ASSERT_GT(killed, 0) << "the recording did not get there\n" << Log.toStdString();

    // Every picture and the sound up to a second before the kill, decoded
    // without an error (a packet cut by the kill may follow).
    const TDecodedFile cut = Decode(file, killed - 1.0);
    ASSERT_TRUE(cut.Opened) << "the killed file does not open\n" << Log.toStdString();
    // At a constant frame rate: as many pictures as the time to a second
    // before the kill holds.
    EXPECT_GE(static_cast<double>(cut.VideoFrames), (killed - 1.0) * kRate) << Log.toStdString();
    EXPECT_GE(cut.AudioEnd, killed - 1.0);
    EXPECT_EQ(cut.EarlyErrors, 0);

    // The recovery finishes it and keeps what it held.
    QProcess repair;
    repair.start(QStringLiteral(VEXAREC_PATH), {QStringLiteral("--repair"), file});
    ASSERT_TRUE(repair.waitForFinished(60000));
    EXPECT_EQ(repair.exitCode(), 0) << repair.readAllStandardError().toStdString();
    EXPECT_TRUE(repair.readAllStandardOutput().startsWith("vexarec: Finished the recording killed."));
    const TDecodedFile repaired = Decode(file, killed - 1.0);
    ASSERT_TRUE(repaired.Opened);
    EXPECT_EQ(repaired.EarlyErrors, 0);
    // The repair may drop at most one picture, and none of the early ones.
    EXPECT_GE(repaired.VideoFrames, cut.VideoFrames - 1);
    EXPECT_EQ(repaired.EarlyVideoFrames, cut.EarlyVideoFrames);
    EXPECT_GE(repaired.AudioEnd, killed - 1.0);
    // Only the first format is checked for its MP4 layout after repair.
    if (format == 0) {
      EXPECT_EQ(Mp4Layout(file.toStdString()), TMp4Layout::Ordinary);
    }
  }
}

// vexarec is killed after two seconds of recording; the next run of it must finish the cut-off
// file before recording a new one.
TEST_F(CrashSafetyTest, KilledVexarecRecordingIsFinishedAtItsNextStart) {
  const QString out = Dir.filePath(QStringLiteral("out"));
  const QStringList common = {QStringLiteral("--settings"), Dir.filePath(QStringLiteral("s.ini")),
                              QStringLiteral("--output-dir"), out, QStringLiteral("--region"), QStringLiteral("60,60,320x240"),
                              QStringLiteral("--format"), QStringLiteral("mp4"), QStringLiteral("--fps"),
                              QString::number(kRate)};
  QProcess first;
  first.start(QStringLiteral(VEXAREC_PATH), common);
  ASSERT_TRUE(first.waitForStarted(10000));
  QByteArray status;
  // Waits for the status line that reports two seconds of recording, up to 200 times 100 ms.
  for (int i = 0; i < 200 && !status.contains("Time: 2 Seconds"); ++i) {
    first.waitForReadyRead(100);
    status += first.readAllStandardOutput();
  }
  ASSERT_TRUE(status.contains("Time: 2 Seconds")) << first.readAllStandardError().toStdString();
  const QString cut = out + QStringLiteral("/VexaScreenRecorder-320-240_(new).mp4");
  // While recording, a hidden marker named after the file stands beside it.
  EXPECT_TRUE(QFileInfo::exists(out + QStringLiteral("/.VexaScreenRecorder-320-240_(new).mp4.unfinished")));
  ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
  first.waitForFinished(10000);
  // The killed file is left fragmented; the repair must turn it into an ordinary MP4.
  EXPECT_EQ(Mp4Layout(cut.toStdString()), TMp4Layout::Fragmented);

  QProcess second;
  // The second run asks for a short recording with --length 1, so it ends by itself.
  second.start(QStringLiteral(VEXAREC_PATH), common + QStringList{QStringLiteral("--length"), QStringLiteral("1")});
  ASSERT_TRUE(second.waitForFinished(60000));
  const QString err = QString::fromLocal8Bit(second.readAllStandardError());
  EXPECT_EQ(second.exitCode(), 0) << err.toStdString();
  EXPECT_TRUE(err.contains(QStringLiteral("vexarec: Finished the recording VexaScreenRecorder-320-240_(new).mp4 that "
                                          "was cut off: it plays for ")))
      << err.toStdString();
  EXPECT_EQ(Mp4Layout(cut.toStdString()), TMp4Layout::Ordinary);
  // A limit of 1e9 seconds makes every packet early, so the whole file is checked.
  const TDecodedFile recovered = Decode(cut, 1e9);
  EXPECT_TRUE(recovered.Opened);
  EXPECT_EQ(recovered.Errors, 0);
  // At least one second of pictures at 15 fps survives the kill after two seconds.
  EXPECT_GE(recovered.VideoFrames, kRate);

  // The new recording stopped cleanly: an ordinary MP4, no marker left.
  const QString next = out + QStringLiteral("/VexaScreenRecorder-320-240_(new_1).mp4");
  EXPECT_EQ(Mp4Layout(next.toStdString()), TMp4Layout::Ordinary);
  EXPECT_EQ(Decode(next, 1e9).Errors, 0);
  // No marker may remain: the repaired recording's and the new one's are both gone.
  EXPECT_TRUE(QDir(out).entryList({QStringLiteral(".*.unfinished")}, QDir::Files | QDir::Hidden).isEmpty());
}

}  // namespace
