// Recordings through the controller: the real capture on the test display
// and sink, real files decoded again.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>

#include "App/AppTestSupport.h"
#include "App/RecordingTestSupport.h"
#include "FFEncode/EncoderTestSupport.h"
#include "GDICapture/CaptureTestSupport.h"
#include "Support/Folders.h"
#include "core/OutputFolder.h"
#include "core/RecordingController.h"
#include "core/Settings.h"

#include <X11/Xlib.h>

using namespace vexa;
using namespace vexa::test;

namespace {

// The test window's fill colour as 0xRRGGBB, the form the Rgb and Near checks compare against.
constexpr unsigned kBlue = 0x0000FF;

// Each test gets a fresh temporary folder used as HOME, a settings file in it, a blue window under
// the region, and a controller built on the encoder and the test host. Members are destroyed in
// reverse order, so the window and the controller go before the encoder, the host and the folder.
class RecordingControllerTest : public testing::Test {
 protected:
  void SetUp() override {
    VEXA_REQUIRE_DISPLAY();
    Out = Dir.filePath(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(Out));
    // The output folder lies inside the temporary folder, so each test's files start from an empty
    // folder.
    Ini.WriteString("settings", "OutPutDir", Out);
    // 15 frames per second, the rate that the frame-count and duration checks below divide by.
    Ini.WriteString("settings", "framerate", "15");
    // A stream playing into the test sink keeps its monitor source delivering
    // sound at a settled latency.
    if (HaveSound()) {
      ASSERT_TRUE(SharedPlayer().Ok());
    }
    // The window spans 40..440 by 40..340, so the 320 x 240 region at 60,60 (60..380 by 60..300)
    // lies wholly on its blue.
    Window = std::make_unique<TTestWindow>(40, 40, 400, 300, kBlue);
    // The window is synced before the controller exists, so it is drawn before any capture.
    Window->Sync();
    // Tests write settings after this line and before Start, and the checks show those settings
    // take effect.
    Controller = std::make_unique<TRecordingController>(Encoder, Host, Ini.FileName());
  }

  // A 320 x 240 region inside the test window; the settings hold its size
  // as the window stores the fields.
  TRecordControls Region(int format) {
    TRecordControls c;
    c.Left = "60";
    c.Top = "60";
    c.Width = "320";
    c.Height = "240";
    // Width and height also go into the settings, matching the fields.
    Ini.WriteString("settings", "width", c.Width);
    Ini.WriteString("settings", "height", c.Height);
    c.FormatIndex = format;
    // Sound is asked for only when a sound server is present, so the tests also run without one.
    c.RecordWithAudio = HaveSound();
    c.SampleRateText = "44100";
    c.QualityIndex = 2;
    return c;
  }

  // Runs the front end's loop (main-thread queue and the 5 ms stop timer)
  // until the final terminate notice or ATimeoutMs.
  bool WaitForEnd(int ATimeoutMs = 20000) {
    // A recording's end is known by one more folder being opened, so the count must be taken
    // before pumping.
    const int opened = Host.OpenedFolders.size();
    return PumpUntil(
        [&] {
          // Each pump round stands in for one tick of the front end's stop timer, which drives the
          // controller toward its end.
          Controller->StopTimerTick();
          return Host.OpenedFolders.size() > opened;
        },
        ATimeoutMs);
  }

  // Starts, records for AMs, stops; the file's name.
  QString Record(const TRecordControls& AControls, int AMs) {
    // A failed start is reported with the encoder's last error message, but the steps go on so the
    // later checks show the state.
    EXPECT_TRUE(Controller->Start(AControls)) << Encoder.LastErrMsg();
    PumpFor(AMs);
    Controller->Stop();
    // Stop only asks for the end. The file is complete once WaitForEnd sees the folder opened.
    EXPECT_TRUE(WaitForEnd());
    return Controller->OutputFileName();
  }

  QTemporaryDir Dir;
  // HOME points into the temporary folder for the test's life. This is why the fallback output
  // folder checked at the end lies inside Dir.
  TScopedEnv Home{"HOME", Dir.path()};
  TIniFile Ini{Dir.filePath(QStringLiteral("vexascreenrecorder.ini"))};
  QString Out;
  TTestHost Host;
  TFFEncoder Encoder;
  std::unique_ptr<TRecordingController> Controller;
  std::unique_ptr<TTestWindow> Window;
};

TEST_F(RecordingControllerTest, EveryFormatRecordsToTheLengthLimit) {
  // Each output format index, with the video and audio codec its file must hold. Formats 1 and 2
  // give the same codecs.
  struct TCase {
    int Format;
    const char* Video;
    const char* Audio;
  } cases[] = {{0, "mpeg4", "aac"},     {1, "flv1", "mp3"},       {2, "flv1", "mp3"},     {3, "wmv2", "wmav2"},
               {4, "h264", "vorbis"},   {5, "rawvideo", "mp3"},   {6, "vp8", "vorbis"}};
  // A 2-second length limit ends each recording by itself, so no Stop is called in this loop.
  Ini.WriteBool("settings", "chkLength", true);
  Ini.WriteString("settings", "RecLength", "2");
  // Taken before the loop, because each of the seven formats must open the output folder once.
  const int openedBefore = Host.OpenedFolders.size();
  for (const TCase& c : cases) {
    SCOPED_TRACE(OutputFormat(c.Format).Name);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(Controller->Start(Region(c.Format))) << Encoder.LastErrMsg();
    EXPECT_EQ(Host.States.back(), rsRecording);
    // 15 s covers the 2 s recording plus start and finishing, so a limit that never fires fails
    // here instead of hanging.
    ASSERT_TRUE(WaitForEnd(15000)) << "the length limit did not stop the recording";
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_TRUE(Controller->LengthReached()) << Controller->LastTaskResult().ExceptionMsg;
    EXPECT_EQ(Host.States.back(), rsIdle);

    const QString file = Controller->OutputFileName();
    // Every format gets the base name with no counter, since each extension differs from those of
    // the files before it.
    EXPECT_TRUE(file.endsWith(QStringLiteral("VexaScreenRecorder-320-240_(new)") + OutputFormat(c.Format).Extension));
    const TReadBack back = ReadBack(file.toStdString());
    ASSERT_TRUE(IsFinishedFile(back));
    const TFileStreams streams = ProbeStreams(file);
    EXPECT_EQ(streams.Video.Codec, c.Video);
    if (HaveSound()) {
      // With sound there are exactly two streams, video and audio; without sound there is only the
      // video stream.
      EXPECT_EQ(streams.StreamCount, 2);
      EXPECT_EQ(streams.Audio.Codec, c.Audio);
    } else {
      EXPECT_EQ(streams.StreamCount, 1);
    }
    EXPECT_EQ(back.VideoWidth, 320);
    EXPECT_EQ(back.VideoHeight, 240);
    // Raw video in AVI as the 24-bit BGR that AVI readers show.
    if (c.Format == 5) {
      EXPECT_EQ(streams.Video.PixelFormat, "bgr24");
    }

    const TDecodedVideo video = DecodeVideo(file, nullptr);
    ASSERT_GE(video.Frames, 2);
    // The span from the first to the last frame time, plus one frame period. Example: 30 frames at
    // 15 fps have times 0 to 1.933 s, which gives 2.0 s.
    const double duration = video.Times.back() - video.Times.front() + 1.0 / 15;
    // The frame count must match the rate over that span within two frames, so frames are neither
    // dropped nor repeated in bulk.
    EXPECT_NEAR(video.Frames, 15 * duration, 2.0) << "frames " << video.Frames << " over " << duration << " s";
    // The file is as long as the limit, within one frame, in every profile.
    EXPECT_NEAR(duration, 2.0, 1.0 / 15 + 0.001) << "wall " << wall;
    // The container's own start and end times for the video must agree as well, not only the
    // decoded frame times.
    EXPECT_NEAR(streams.Video.End - streams.Video.Start, 2.0, 1.0 / 15 + 0.001);
  }
  ASSERT_FALSE(Host.StatusTexts.isEmpty());
  // Every status line seen across all seven recordings must have this form, and the FPS field may
  // be negative.
  const QRegularExpression status(
      QStringLiteral("^Recorder Status: Frame number: \\d+; FPS: -?\\d+; Size: \\d+; Time: \\d+ Seconds$"));
  for (const QString& text : Host.StatusTexts) EXPECT_TRUE(status.match(text).hasMatch()) << text.toStdString();
  // Seven recordings open the folder seven times, and the last one opened is the output folder.
  EXPECT_EQ(Host.OpenedFolders.size() - openedBefore, 7);
  EXPECT_EQ(Host.OpenedFolders.back(), Out);
}

TEST_F(RecordingControllerTest, SameSizeAndFormatCountUpInOneFolder) {
  QStringList names;
  // Three recordings of the same size and format go into one folder. The first takes the plain
  // name, and later ones take a counter starting at 1.
  for (int i = 0; i < 3; ++i) names << QFileInfo(Record(Region(0), 700)).fileName();
  EXPECT_EQ(names.join(' '), QStringLiteral("VexaScreenRecorder-320-240_(new).mp4 VexaScreenRecorder-320-240_(new_1).mp4 "
                                            "VexaScreenRecorder-320-240_(new_2).mp4"));
  for (const QString& name : names) {
    const TReadBack back = ReadBack((Out + '/' + name).toStdString());
    EXPECT_TRUE(IsFinishedFile(back));
    // Audio samples are checked only with a sound server, because Region asks for sound only then.
    if (HaveSound()) {
      EXPECT_GT(back.AudioSamples, 0) << name.toStdString();
    }
  }
}

TEST_F(RecordingControllerTest, WatermarkFromAPictureWithAnAwkwardName) {
  // The space, colon, quotes, brackets, comma and semicolon in this name are characters that
  // ffmpeg's filter syntax treats specially, yet the recording must still use this file.
  const QString picture = Dir.filePath(QStringLiteral("logo a:b 'c' [d],e;f.png"));
  // Solid green at 40 x 30, distinct from the blue window.
  QImage logo(40, 30, QImage::Format_RGB32);
  logo.fill(QColor(0, 255, 0));
  ASSERT_TRUE(logo.save(picture, "PNG"));
  // A decoy the name's pieces would point at, were they read as filters.
  QImage(40, 30, QImage::Format_RGB32).save(Dir.filePath(QStringLiteral("logo a")), "PNG");
  Ini.WriteBool("settings", "chkAddWatermark", true);
  Ini.WriteString("imageoptions", "path", picture);
  Ini.WriteString("imageoptions", "position", "9");
  const QString file = Record(Region(5), 1200);  // avi, raw video: exact pixels
  // The encoder line brings the picture in through a movie source inside the video filter.
  EXPECT_TRUE(Controller->Lines().OutputLine.contains(QStringLiteral(" -vf \"movie=")));
  // The predicate chooses which decoded frames are kept as images; here only the frame with index
  // 5.
  const TDecodedVideo video = DecodeVideo(file, [](int i) { return i == 5; });
  ASSERT_EQ(video.Images.size(), 1u);
  const QImage& frame = video.Images[0];
  // Position 9: right and bottom margins of 5 pixels (the blend works on
  // 2 x 2 chroma blocks, so the corner may move up and left by a pixel).
  const QRect expected(320 - 5 - 40, 240 - 5 - 30, 40, 30);
  // The centre must be green within a tolerance of 8, and so must the points one pixel inside
  // opposite corners.
  EXPECT_TRUE(Near(Rgb(frame, expected.center().x(), expected.center().y()), 0x00FF00, 8));
  EXPECT_TRUE(Near(Rgb(frame, expected.left() + 1, expected.top() + 1), 0x00FF00, 8));
  EXPECT_TRUE(Near(Rgb(frame, expected.right() - 1, expected.bottom() - 1), 0x00FF00, 8));
  // Two pixels outside each edge must still be blue, which leaves room for the one-pixel shift of
  // the blend.
  EXPECT_TRUE(Near(Rgb(frame, expected.left() - 2, expected.center().y()), kBlue, 8));
  EXPECT_TRUE(Near(Rgb(frame, expected.right() + 2, expected.center().y()), kBlue, 8));
  EXPECT_TRUE(Near(Rgb(frame, expected.center().x(), expected.top() - 2), kBlue, 8));
  EXPECT_TRUE(Near(Rgb(frame, expected.center().x(), expected.bottom() + 2), kBlue, 8));
  // A point far from the corner keeps the window's blue.
  EXPECT_TRUE(Near(Rgb(frame, 10, 10), kBlue, 8));
}

// A watermark picture with transparency records in every profile: the blend
// hands each encoder a picture format it takes.
TEST_F(RecordingControllerTest, WatermarkRecordsInEveryProfile) {
  const QString picture = Dir.filePath(QStringLiteral("logo.png"));
  // Unlike the RGB32 picture in the test above, this one carries an alpha channel.
  QImage logo(48, 32, QImage::Format_ARGB32);
  logo.fill(QColor(0, 255, 0, 255));
  for (int y = 0; y < 32; ++y) logo.setPixelColor(0, y, QColor(255, 0, 0, 0));  // a transparent column
  ASSERT_TRUE(logo.save(picture, "PNG"));
  Ini.WriteBool("settings", "chkAddWatermark", true);
  Ini.WriteString("imageoptions", "path", picture);
  // The check at 160,120, the middle of the 320 x 240 frame, expects green, so position 5 puts the
  // picture over the centre.
  Ini.WriteString("imageoptions", "position", "5");
  // All seven format indices, 0 to 6.
  for (int format = 0; format < 7; ++format) {
    SCOPED_TRACE(OutputFormat(format).Name);
    const QString file = Record(Region(format), 900);
    EXPECT_FALSE(Controller->LastTaskResult().Exception) << Controller->LastTaskResult().ExceptionMsg;
    const TReadBack back = ReadBack(file.toStdString());
    ASSERT_TRUE(IsFinishedFile(back));
    const TDecodedVideo video = DecodeVideo(file, [](int i) { return i == 3; });
    ASSERT_EQ(video.Images.size(), 1u) << video.Frames << " frames";
    // A tolerance of 60 allows for the colour error of the lossy codecs; the hex value is printed
    // on failure.
    EXPECT_TRUE(Near(Rgb(video.Images[0], 160, 120), 0x00FF00, 60)) << std::hex << Rgb(video.Images[0], 160, 120);
    EXPECT_TRUE(Near(Rgb(video.Images[0], 20, 20), kBlue, 60));
  }
}

TEST_F(RecordingControllerTest, TextOverlayLandsAtEachPosition) {
  Ini.WriteBool("settings", "chkAddText", true);
  Ini.WriteString("settings", "edtAddText", "Vexa 9");
  Ini.WriteString("fontoptions", "textcolor", "clWhite");
  Ini.WriteBool("fontoptions", "baddtextbkcolor", true);
  // The red background makes the overlay findable: the bounding box of the red pixels is the
  // text's box.
  Ini.WriteString("fontoptions", "backgroundcolor", "clRed");
  Ini.WriteString("fontoptions", "font-size", "14");
  Ini.WriteString("settings", "framerate", "10");
  // The expected size comes from the same font the overlay is drawn with, read from the same
  // settings section.
  const QFontMetrics metrics(MakeOverlayFont(ReadOverlayFont(Ini, "fontoptions")));
  // The width is the horizontal advance of the text, and the height is the font's line height.
  const QSize size(metrics.horizontalAdvance(QStringLiteral("Vexa 9")), metrics.height());
  for (int p = 1; p <= 9; ++p) {
    SCOPED_TRACE(p);
    // Positions 1 to 9 are each recorded into their own file.
    Ini.WriteInteger("fontoptions", "position", p);
    const QString file = Record(Region(5), 700);
    QFile::remove(file + ".keep");
    const TDecodedVideo video = DecodeVideo(file, [](int i) { return i == 2; });
    ASSERT_EQ(video.Images.size(), 1u);
    const QImage& frame = video.Images[0];
    QPoint place;
    // OverlayPlace gives the expected top-left corner for a position, a frame size and a text
    // size.
    OverlayPlace(p, 320, 240, size.width(), size.height(), place);
    QRect red;
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x)
        if (Near(Rgb(frame, x, y), 0xFF0000, 10)) red |= QRect(x, y, 1, 1);
    EXPECT_EQ(red.topLeft(), place);
    // QRect's bottomRight is inclusive, hence the size minus one.
    EXPECT_EQ(red.bottomRight(), place + QPoint(size.width() - 1, size.height() - 1));
    // The file is removed so the next position starts again from an empty folder.
    QFile::remove(file);
  }
}

TEST_F(RecordingControllerTest, OverlaysWithoutBackgroundTimestampAndDefaultFont) {
  // Text never styled: default face and size, bold, italic, underlined and
  // struck out, black; here without background. The timestamp at 7.
  Ini.WriteBool("settings", "chkAddText", true);
  Ini.WriteString("settings", "edtAddText", "MMMMMMMM");
  // Position 1 is top left. The scan below starts at 5,5, so it assumes a 5-pixel margin.
  Ini.WriteString("fontoptions", "position", "1");
  Ini.WriteBool("settings", "chkAddTimestamp", true);
  Ini.WriteString("settings", "edtAddTimestamp", "Rec");
  // Position 7 is bottom left, and the stamp box below sits 5 pixels from the left and bottom
  // edges.
  Ini.WriteString("timestampoptions", "position", "7");
  Ini.WriteString("timestampoptions", "textcolor", "clWhite");
  // At 10 fps, frames 2 and 10 are 0.8 s apart, long enough for the timestamp to change.
  Ini.WriteString("settings", "framerate", "10");
  const QString file = Record(Region(5), 1500);
  const TDecodedVideo video = DecodeVideo(file, [](int i) { return i == 2 || i == 10; });
  ASSERT_EQ(video.Images.size(), 2u);
  const QImage& first = video.Images[0];
  const QImage& later = video.Images[1];

  // A default spec gives the font the overlay uses when no font was ever set.
  const QFontMetrics metrics(MakeOverlayFont(TOverlayFontSpec()));
  const int tw = metrics.horizontalAdvance(QStringLiteral("MMMMMMMM"));
  // Glyphs only: black pixels, and the blue shows between them.
  int black = 0, blue = 0, fullRows = 0;
  // Scans the text's box from 5,5, counting black pixels, blue pixels, and rows that are nearly
  // all black.
  for (int y = 5; y < 5 + metrics.height(); ++y) {
    int rowBlack = 0;
    for (int x = 5; x < 5 + tw; ++x) {
      const unsigned c = Rgb(first, x, y);
      if (Near(c, 0x000000, 60)) ++rowBlack;
      if (Near(c, kBlue, 30)) ++blue;
    }
    black += rowBlack;
    if (rowBlack >= tw * 9 / 10) ++fullRows;  // underline and strike-out lines
  }
  EXPECT_GT(black, 0);
  EXPECT_GT(blue, 0) << "no background: the frame shows between the glyphs";
  EXPECT_GE(fullRows, 2) << "underline and strike-out cross the whole text";
  // Three pixels right of the text, halfway down, must not be black: the overlay ends where the
  // text's advance ends.
  EXPECT_FALSE(Near(Rgb(first, 5 + tw + 3, 5 + metrics.height() / 2), 0x000000, 60));

  // The timestamp at the bottom left changes from frame 2 to frame 10.
  const int stampHeight = metrics.height();
  // The stamp is assumed to be at most 200 pixels wide, and its height is the default font's line
  // height.
  const QRect stamp(5, 240 - 5 - stampHeight, 200, stampHeight);
  int white = 0, differing = 0;
  for (int y = stamp.top(); y <= stamp.bottom(); ++y)
    for (int x = stamp.left(); x <= stamp.right(); ++x) {
      if (Near(Rgb(first, x, y), 0xFFFFFF, 60)) ++white;
      // A pixel that differs by more than 30 between the two frames counts toward the change.
      if (!Near(Rgb(first, x, y), Rgb(later, x, y), 30)) ++differing;
    }
  EXPECT_GT(white, 20);
  EXPECT_GT(differing, 5) << "the time advances";
}

TEST_F(RecordingControllerTest, DelayCountsDownBeforeTheRecording) {
  Ini.WriteBool("settings", "chkDelay", true);
  // A 3-second delay, counted down in 10 ms steps.
  Ini.WriteString("settings", "delay", "3");
  const auto begin = std::chrono::steady_clock::now();
  // Start returns only after the countdown, and the elapsed time below measures it.
  ASSERT_TRUE(Controller->Start(Region(0)));
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // There are 298 captions from 2990 ms down to 20 ms in 10 ms steps, and then the button's own
  // caption comes back: 298 + 1 = 299.
  ASSERT_EQ(Host.StartCaptions.size(), 299);
  EXPECT_EQ(Host.StartCaptions.front(), QStringLiteral("2990ms"));
  EXPECT_EQ(Host.StartCaptions[297], QStringLiteral("20ms"));
  EXPECT_EQ(Host.StartCaptions.back(), QStringLiteral("&Start"));
  ASSERT_GE(Host.StatusTexts.size(), 298);
  // The seconds shown are the remaining milliseconds divided by 1000 and rounded down. Entries
  // 2990..2000 show 2 (100 of them), 1990..1000 show 1 (100, starting at index 100), and 990..20
  // show 0 (98).
  EXPECT_EQ(Host.StatusTexts.filter(QStringLiteral("Recorder Status: Delay 2 seconds")).size(), 100);
  EXPECT_EQ(Host.StatusTexts.filter(QStringLiteral("Recorder Status: Delay 1 seconds")).size(), 100);
  EXPECT_EQ(Host.StatusTexts.filter(QStringLiteral("Recorder Status: Delay 0 seconds")).size(), 98);
  EXPECT_EQ(Host.StatusTexts[100], QStringLiteral("Recorder Status: Delay 1 seconds"));
  // At least 2.95 s must have passed; the upper bound leaves room for a loaded machine.
  EXPECT_GE(waited, 2.95);
  EXPECT_LT(waited, 6.0);
  // Records briefly after the delay, so the result is a finished file with frames.
  PumpFor(600);
  Controller->Stop();
  EXPECT_TRUE(WaitForEnd());
  EXPECT_TRUE(IsFinishedFile(ReadBack(Controller->OutputFileName().toStdString())));
}

// The paused time is left out: the file is as long as the time recorded,
// with no still picture or silence for the pause, picture and sound in step;
// the status line counts recorded time.
TEST_F(RecordingControllerTest, PauseLeavesThePausedTimeOut) {
  if (!HaveSound()) GTEST_SKIP() << "no sound server";
  // The timeline is 1.5 s recorded, 2 s paused, then 1.5 s more.
  ASSERT_TRUE(Controller->Start(Region(0)));
  PumpFor(1500);
  Controller->Pause();
  EXPECT_EQ(Host.States.back(), rsPaused);
  PumpFor(2000);
  Controller->Resume();
  EXPECT_EQ(Host.States.back(), rsResumed);
  PumpFor(1500);
  Controller->Stop();
  ASSERT_TRUE(WaitForEnd());
  const TReadBack back = ReadBack(Controller->OutputFileName().toStdString());
  ASSERT_TRUE(IsFinishedFile(back));
  const TDecodedVideo video = DecodeVideo(Controller->OutputFileName(), nullptr);
  // The video length is the frame count at the fixture's 15 fps.
  const double videoSeconds = video.Frames / 15.0;
  // The audio length is the sample count read back, divided by its rate.
  const double audioSeconds = static_cast<double>(back.AudioSamples) / back.AudioSampleRate;
  // 3 s recorded (plus what the start and stop take); the pause would add 2 s.
  EXPECT_GT(videoSeconds, 2.6);
  EXPECT_LT(videoSeconds, 3.8) << "the paused time is in the file";
  // Sound must be within 0.35 s of the picture, so neither one kept the paused time.
  EXPECT_NEAR(audioSeconds, videoSeconds, 0.35);
  // No frozen stretch: the frame times run one period apart, except at the
  // seam, where the next frame comes within a period of its place.
  int seams = 0;
  for (size_t k = 1; k < video.Times.size(); ++k) {
    const double step = video.Times[k] - video.Times[k - 1];
    // A step within 5 ms of 1/15 s is a normal frame period.
    if (std::fabs(step - 1 / 15.0) < 0.005) continue;
    ++seams;
    EXPECT_GT(step, 0.0) << "frame " << k;
    // Any other step must be positive and shorter than two periods.
    EXPECT_LT(step, 2 / 15.0 + 0.005) << "frame " << k;
  }
  EXPECT_LE(seams, 1);
  const QStringList times = Host.StatusTexts.filter(QStringLiteral("Time: "));
  ASSERT_FALSE(times.isEmpty());
  // The last status time reads 2 or 3 seconds of recorded time; if the pause were counted, it
  // would read about 5.
  EXPECT_TRUE(times.back().endsWith(QStringLiteral("Time: 3 Seconds")) ||
              times.back().endsWith(QStringLiteral("Time: 2 Seconds")))
      << times.back().toStdString();
}

// A stop before the first frame leaves no file: a file without a picture is
// no recording. A stop after it keeps a finished file.
TEST_F(RecordingControllerTest, StopBeforeTheFirstFrameLeavesNoFile) {
  // Up to five starts, each followed at once by a stop, until one of them ends with nothing
  // recorded.
  int nothing = 0;
  for (int attempt = 0; attempt < 5 && nothing == 0; ++attempt) {
    ASSERT_TRUE(Controller->Start(Region(0)));
    Controller->Stop();
    ASSERT_TRUE(WaitForEnd());
    const QString file = Controller->OutputFileName();
    // Whether the stop came before the first frame depends on timing, so both outcomes are
    // handled.
    if (Controller->NothingRecorded()) {
      ++nothing;
      ASSERT_FALSE(Host.StatusTexts.isEmpty());
      EXPECT_EQ(Host.StatusTexts.back(),
                QStringLiteral("Nothing was recorded: the recording was stopped before its first frame."));
      // Neither the file nor its hidden marker stays behind.
      const QString name = QFileInfo(file).fileName();
      // QDir::Hidden brings dot-named entries into the listing. Any entry that contains the file's
      // name fails the check.
      for (const QString& left : QDir(Out).entryList(QDir::Files | QDir::Hidden))
        EXPECT_FALSE(left.contains(name)) << left.toStdString();
    } else {
      const TReadBack back = ReadBack(file.toStdString());
      EXPECT_TRUE(IsFinishedFile(back));
      EXPECT_GE(back.VideoFrames, 1);
    }
  }
  // The loop ends after the first empty attempt, so exactly one is expected; zero means every stop
  // came too late.
  EXPECT_EQ(nothing, 1) << "no stop came before the first frame in five tries";
  // A recording that got its frames is kept.
  const QString kept = Record(Region(0), 600);
  EXPECT_FALSE(Controller->NothingRecorded());
  EXPECT_TRUE(IsFinishedFile(ReadBack(kept.toStdString())));
}

// The length limit counts recorded time, not the time spent paused.
TEST_F(RecordingControllerTest, LengthLimitCountsRecordedTime) {
  Ini.WriteBool("settings", "chkLength", true);
  Ini.WriteString("settings", "RecLength", "2");
  TRecordControls controls = Region(0);
  // The recording runs without sound, so only the video timing counts.
  controls.RecordWithAudio = false;
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(Controller->Start(controls));
  // 0.8 s is recorded before the pause, so the limit needs 1.2 s more after Resume.
  PumpFor(800);
  Controller->Pause();
  PumpFor(2000);
  Controller->Resume();
  // No Stop is called: the limit must end the recording.
  ASSERT_TRUE(WaitForEnd());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // The expected time is 0.8 + 2 + 1.2 = 4 s. If paused time counted, the 2 s limit would fall
  // during the pause and the recording would end near 2 s.
  EXPECT_GT(wall, 3.8) << "the limit was reached while paused";
  const TFileStreams streams = ProbeStreams(Controller->OutputFileName());
  EXPECT_NEAR(streams.Video.End - streams.Video.Start, 2.0, 1.0 / 15 + 0.001);
}

TEST_F(RecordingControllerTest, NoSoundDeviceAsksAndRecordsWithoutSound) {
  // Points the PulseAudio client at a socket path that does not exist, so no sound device is found
  // while this object lives.
  TScopedEnv noServer("PULSE_SERVER", QStringLiteral("unix:/nonexistent/pulse"));
  TRecordControls c = Region(0);
  c.RecordWithAudio = true;
  // The host declines the question the first time, so Start fails before any file is made.
  Host.Answer = false;
  EXPECT_FALSE(Controller->Start(c));
  ASSERT_EQ(Host.Questions.size(), 1);
  EXPECT_EQ(Host.Questions[0],
            QStringLiteral("No audio capture device fund.Audio can't been record!\r\nDo you want to continue running it?"));
  // Declining leaves the encoder idle and the folder empty.
  EXPECT_FALSE(Encoder.Working());
  EXPECT_TRUE(QDir(Out).entryList(QDir::Files).isEmpty());

  // Accepting records without sound, and the host is told once to untick audio.
  Host.Answer = true;
  const QString file = Record(c, 1000);
  EXPECT_EQ(Host.AudioUntickedCount, 1);
  // The device line has no audio part, and the output line has no audio bitrate option.
  EXPECT_EQ(Controller->Lines().DeviceName, QStringLiteral("video=0"));
  EXPECT_FALSE(Controller->Lines().OutputLine.contains(QStringLiteral("-b:a")));
  const TReadBack back = ReadBack(file.toStdString());
  ASSERT_TRUE(IsFinishedFile(back));
  // The file holds only the mpeg4 video stream of format 0.
  EXPECT_EQ(back.Codecs, std::vector<std::string>{"mpeg4"});
}

// The size of the test display's screen.
QSize ScreenSize() {
  // Opens the display named by DISPLAY to read its default screen's size, and returns an invalid
  // QSize if it cannot be opened.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return QSize();
  const QSize size(DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display)));
  XCloseDisplay(display);
  return size;
}

// A display name no server answers on.
QString DeadDisplay() {
  // Counts down from 1999 and returns the first display number that has no X socket in
  // /tmp/.X11-unix.
  for (int n = 1999;; --n)
    if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))) return QStringLiteral(":%1").arg(n);
}

TEST_F(RecordingControllerTest, EachStartFailureIsNamedOnceAndNeverAskedAsTheSound) {
  const QSize screen = ScreenSize();
  ASSERT_TRUE(screen.isValid());
  const QString dead = DeadDisplay();
  struct TCase {
    const char* Name;
    std::function<void(TRecordControls&)> Change;
    QString Expected;  // the whole message, or its beginning when it ends in "("
  } cases[] = {
      {"zero width", [](TRecordControls& c) { c.Width = "0"; }, "Width must be a whole number from 8 to 32767."},
      {"letters", [](TRecordControls& c) { c.Left = "6O"; }, "Left must be a whole number from 0 to 32767."},
      {"empty height", [](TRecordControls& c) { c.Height = ""; }, "Height must be a whole number from 8 to 32767."},
      {"off the screen", [&](TRecordControls& c) { c.Left = QString::number(screen.width() + 100); },
       QStringLiteral("The region at %1,60 lies outside the screen, which is %2 x %3 pixels.")
           .arg(screen.width() + 100)
           .arg(screen.width())
           .arg(screen.height())},
      {"frame rate", [&](TRecordControls&) { Ini.WriteString("settings", "framerate", "abc"); },
       "The frame rate \"abc\" is not one the recorder offers. Choose one in the frame-rate list."},
      {"no sample rate", [](TRecordControls& c) { c.SampleRateText.clear(); },
       "No sample rate is chosen for the sound. Choose one in the sample-rate list."},
      {"rate of another format", [](TRecordControls& c) { c.FormatIndex = 3; c.SampleRateText = "22050"; },
       "No sample rate is chosen for the sound. Choose one in the sample-rate list."},
      {"no display", [&](TRecordControls&) { qputenv("DISPLAY", dead.toUtf8()); },
       QStringLiteral("The screen cannot be recorded: the display \"%1\" cannot be opened (").arg(dead)},
  };
  // DISPLAY is saved because one case changes it, and it is put back right after each Start.
  const QByteArray display = qgetenv("DISPLAY");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRecordControls controls = Region(0);
    controls.RecordWithAudio = true;
    // The frame rate is reset each round, because the frame-rate case writes an invalid one.
    Ini.WriteString("settings", "framerate", "15");
    c.Change(controls);
    // The settings file's text before Start, compared afterwards to show that nothing was written.
    const QString before = FileText(Ini.FileName());
    Host.StartFailures.clear();
    EXPECT_FALSE(Controller->Start(controls));
    qputenv("DISPLAY", display);
    // No failure may show up as a sound question or as a warning: each one is reported once, as a
    // start failure.
    EXPECT_TRUE(Host.Questions.isEmpty());
    EXPECT_TRUE(Host.Warnings.isEmpty());
    ASSERT_EQ(Host.StartFailures.size(), 1);
    if (c.Expected.endsWith('('))
      EXPECT_TRUE(Host.StartFailures[0].startsWith(c.Expected)) << Host.StartFailures[0].toStdString();
    else
      EXPECT_EQ(Host.StartFailures[0], c.Expected);
    // The controller keeps the same text for reading later.
    EXPECT_EQ(Controller->StartFailure(), Host.StartFailures[0]);
    EXPECT_EQ(FileText(Ini.FileName()).toStdString(), before.toStdString()) << "no setting changes";
    EXPECT_EQ(Host.AudioUntickedCount, 0);
    EXPECT_FALSE(Encoder.Working());
    EXPECT_EQ(Controller->State(), rsIdle);
    EXPECT_TRUE(QDir(Out).entryList(QDir::Files).isEmpty());
  }
  // No case ever changed the recording state.
  EXPECT_TRUE(Host.States.empty());
}

TEST_F(RecordingControllerTest, NoSoundDeviceAndARegionOffTheScreenIsTheRegion) {
  TScopedEnv noServer("PULSE_SERVER", QStringLiteral("unix:/nonexistent/pulse"));
  const QSize screen = ScreenSize();
  TRecordControls c = Region(0);
  c.RecordWithAudio = true;
  // A top at the screen's height puts the region wholly below the screen.
  c.Top = QString::number(screen.height());
  EXPECT_FALSE(Controller->Start(c));
  EXPECT_TRUE(Host.Questions.isEmpty()) << "the picture failed too: the sound is not the cause";
  ASSERT_EQ(Host.StartFailures.size(), 1);
  // The message uses the height twice: once for the region's top and once for the screen's height.
  EXPECT_EQ(Host.StartFailures[0], QStringLiteral("The region at 60,%1 lies outside the screen, which is %2 x %1 pixels.")
                                       .arg(screen.height())
                                       .arg(screen.width()));
}

TEST_F(RecordingControllerTest, AnOutputFolderThatCannotBeWrittenIsNamedWithTheSystemsReason) {
  // A folder the process cannot write into, with the reason taken from the system's error when a
  // file is created there.
  const QString locked = QString::fromStdString(UnwritableFolder(Dir.filePath("unwritable").toStdString()));
  const QString reason = QString::fromLocal8Bit(CreateFileError(locked.toStdString()).c_str());
  ASSERT_FALSE(reason.isEmpty()) << "the test needs a folder it cannot write";
  Ini.WriteString("settings", "OutPutDir", locked);
  const TRecordControls controls = Region(0);
  const QString before = FileText(Ini.FileName());
  EXPECT_FALSE(Controller->Start(controls));
  ASSERT_EQ(Host.StartFailures.size(), 1);
  EXPECT_EQ(Host.StartFailures[0], QStringLiteral("Cannot write into the output folder %1: %2.").arg(locked, reason));
  // No setting changes, the output folder included.
  EXPECT_EQ(FileText(Ini.FileName()).toStdString(), before.toStdString());
  EXPECT_FALSE(Encoder.Working());
  EXPECT_TRUE(Host.Questions.isEmpty());
}

TEST_F(RecordingControllerTest, AnOutputFolderThatCannotBeCreatedFallsBackAndTheRecordingGoesThere) {
  // A plain file named blocker makes blocker/out impossible to create, because a path through a
  // file fails with ENOTDIR.
  QFile blocker(Dir.filePath("blocker"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  const QString blocked = Dir.filePath("blocker/out");
  Ini.WriteString("settings", "OutPutDir", blocked);
  // The fallback is the videoconverter folder under HOME, which the fixture set to the temporary
  // folder.
  const QString fallback = Dir.filePath("videoconverter");
  const QString file = Record(Region(0), 800);
  // The problem comes as a warning, not a start failure, and the recording goes ahead.
  ASSERT_EQ(Host.Warnings.size(), 1);
  EXPECT_EQ(Host.Warnings[0], QStringLiteral("The output folder %1 cannot be created: %2. Recordings go into %3 instead.")
                                  .arg(blocked, SystemErrorText(ENOTDIR), fallback));
  // The host is told of the new folder once, and the setting is rewritten to point at it.
  EXPECT_EQ(Host.FolderChanges, QStringList{fallback});
  EXPECT_EQ(Ini.ReadString("settings", "OutPutDir", ""), fallback);
  EXPECT_EQ(QFileInfo(file).absolutePath(), fallback);
  EXPECT_TRUE(IsFinishedFile(ReadBack(file.toStdString())));
  // The folder shown afterwards is that same folder.
  EXPECT_EQ(Host.OpenedFolders.back(), fallback);
}

}  // namespace
