/*
 * Checks how recording controls and settings become the capture device name, the input and output
 * option lines, output file names and the watermark filter graph. The fixture keeps a settings
 * file in a temporary folder. Example writes the worked example's size into that file, and Build
 * parses the region before passing controls, region, inset flag, settings and processor count to
 * BuildRecordingLines. Most tests compare whole or partial option strings, so spacing, doubled
 * blanks included, is part of what they assert. The watermark tests also run the output line
 * through the option tokenizer and libavfilter's graph parser, to see that the picture path
 * arrives unchanged.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <vector>
#include <atomic>
#include <thread>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <clocale>

#include <QLocale>

#include "FFUtils/DecimalCommaLocale.h"
#include "FFmpegOpt/FFmpegOpt.h"
#include "core/CrashSafeLines.h"
#include "core/IniFile.h"
#include "core/CrashSafeLines.h"
#include "core/RecordingLines.h"
#include "core/Settings.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/opt.h>
}

using namespace vexa;

namespace {

class RecordingLinesTest : public testing::Test {
 protected:
  // A region that does not parse fails the test and names the field. The lines are still built and
  // returned, so the test goes on to report any differences in them as well.
  TRecordingLines Build(const TRecordControls& c, bool inset = false, int processors = 4) {
    TRegion region;
    TRegionField bad = rfLeft;
    EXPECT_TRUE(ParseRegion(c, region, bad)) << "field " << bad;
    return BuildRecordingLines(c, region, inset, Ini, processors);
  }
  // The worked example's controls and settings: 10, 10, 800 x 600, cursor,
  // 15 fps, sound at 44100 stereo, mp4, quality 6, 768 kbit/s.
  TRecordControls Example() {
    // Only the settings' width and height and the quality index are set here. Every other value in
    // the worked example comes from the defaults of TRecordControls and of the settings, as the
    // strings in WorkedExample show.
    Ini.WriteString("settings", "width", "800");
    Ini.WriteString("settings", "height", "600");
    TRecordControls c;
    c.QualityIndex = 6;
    return c;
  }
  // Declared before Ini because members are constructed in declaration order, and the settings
  // path is built from this folder.
  QTemporaryDir Dir;
  TIniFile Ini{Dir.filePath(QStringLiteral("vexascreenrecorder.ini"))};
};

// The device joins video and audio. The input line carries offset, cursor flag, size, 15 fps and
// 44100 Hz stereo. The output line carries the mp4 codecs, fragmenting, 128k audio, 768k video at
// quality 6 and four threads.
TEST_F(RecordingLinesTest, WorkedExample) {
  const TRecordingLines lines = Build(Example());
  EXPECT_EQ(lines.DeviceName, QStringLiteral("video=0:audio=-1"));
  EXPECT_EQ(lines.InputLine,
            QStringLiteral(" -f gdicapture  -capture_offset 10,10 -capture_flags +showframe+client+cursor  -s 800x600"
                           " -r 15 -ar 44100 -ac 2 -sample_fmt s16 "));
  EXPECT_EQ(lines.OutputLine, QStringLiteral(" -c:v mpeg4 -c:a aac -s 800x600"
                                             " -g 15 -movflags +frag_keyframe+empty_moov+default_base_moof"
                                             " -frag_duration 500000 -flush_packets 1 "
                                             " -ac 2  -b:a 128k -ar 44100 -sn -b:v 768k"
                                             " -qscale:v 6  -threads 4   -async 1 -vsync 1 "));
}

TEST_F(RecordingLinesTest, NumbersIgnoreTheUsersLocale) {
  // Switches both the C library locale and Qt's default locale to ones that write a decimal comma,
  // so any number formatted through either would show 29,97 or a group separator. The test is
  // skipped where no such C locale is installed.
  test::TDecimalCommaLocale comma;
  if (comma.Name().empty()) GTEST_SKIP() << comma.Failure();
  const std::string old = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, comma.Name().c_str()), nullptr);
  // Both locales are put back before the lines' contents are checked, so a failing check does not
  // leave later tests running under the comma locale.
  const QLocale oldDefault;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  Ini.WriteString("settings", "framerate", "29.97");
  TRecordControls c = Example();
  // 1000 in both the controls and the settings is a size that a grouping locale would write with a
  // separator. The 1500 bit rate and 12 processors cover the other numbers that reach the lines.
  c.Width = c.Height = "1000";
  Ini.WriteString("settings", "width", "1000");
  Ini.WriteString("settings", "height", "1000");
  Ini.WriteString("settings", "bitrate", "1500");
  const TRecordingLines lines = Build(c, false, 12);
  QLocale::setDefault(oldDefault);
  std::setlocale(LC_ALL, old.c_str());
  // Each number must keep a dot and have no group separator.
  EXPECT_TRUE(lines.InputLine.contains(QStringLiteral(" -s 1000x1000 -r 29.97 -ar 44100 "))) << lines.InputLine.toStdString();
  EXPECT_TRUE(lines.OutputLine.contains(QStringLiteral(" -s 1000x1000 ")));
  EXPECT_TRUE(lines.OutputLine.contains(QStringLiteral(" -b:v 1500k -qscale:v 6  -threads 12 ")));
}

TEST_F(RecordingLinesTest, CasesOfTheLines) {
  // Each case edits the worked example through Setup and lists the three strings expected
  // afterwards. A row differs from WorkedExample only where its setup reaches.
  struct TCase {
    const char* Name;
    std::function<void(TRecordControls&, TIniFile&, bool& inset, int& processors)> Setup;
    const char* Device;
    const char* Input;
    const char* Output;
  } cases[] = {
      {"odd sizes lose their last pixel",
       [](TRecordControls& c, TIniFile& ini, bool&, int&) {
         // 801 x 601 comes out as 800 x 600 on both lines: each odd dimension loses one pixel.
         c.Width = "801";
         c.Height = "601";
         ini.WriteString("settings", "width", "801");
         ini.WriteString("settings", "height", "601");
       },
       "video=0:audio=-1",
       " -f gdicapture  -capture_offset 10,10 -capture_flags +showframe+client+cursor  -s 800x600 -r 15 -ar 44100 "
       "-ac 2 -sample_fmt s16 ",
       " -c:v mpeg4 -c:a aac -s 800x600"
       " -g 15 -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 500000 -flush_packets 1 "
       " -ac 2  -b:a 128k -ar 44100 -sn -b:v 768k -qscale:v 6  -threads 4   -async 1 "
       "-vsync 1 "},
      {"inset flag at 1920x1080",
       [](TRecordControls& c, TIniFile& ini, bool& inset, int&) {
         // With the inset flag, the capture starts 2 pixels in and is 4 pixels smaller each way
         // (1916 x 1076), while the output keeps 1920 x 1080. At 15 fps that capture needs 1916 x
         // 1076 x 4 x 15 x 0.5 / 10 = 6184848, which is above the default buffer, hence
         // -rtbufsize.
         c.Left = c.Top = "0";
         c.Width = "1920";
         c.Height = "1080";
         ini.WriteString("settings", "width", "1920");
         ini.WriteString("settings", "height", "1080");
         inset = true;
       },
       "video=0:audio=-1",
       " -f gdicapture  -capture_offset 2,2 -capture_flags +showframe+client+cursor  -s 1916x1076 -r 15 -ar 44100 "
       "-ac 2 -sample_fmt s16  -rtbufsize 6184848 ",
       " -c:v mpeg4 -c:a aac -s 1920x1080"
       " -g 15 -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 500000 -flush_packets 1 "
       " -ac 2  -b:a 128k -ar 44100 -sn -b:v 768k -qscale:v 6  -threads 4   -async 1 "
       "-vsync 1 "},
      {"Auto frame rate, no cursor, mono",
       [](TRecordControls& c, TIniFile& ini, bool&, int&) {
         // Auto replaces -r with -re and makes the keyframe interval 30. Writing chkMouse true
         // turns the flag to -cursor, and mono gives -ac 1 on both lines.
         ini.WriteString("settings", "framerate", "Auto");
         ini.WriteBool("settings", "chkMouse", true);
         ini.WriteBool("settings", "stereo", false);
         c.Stereo = false;
       },
       "video=0:audio=-1",
       " -f gdicapture  -capture_offset 10,10 -capture_flags +showframe+client-cursor  -s 800x600 -re  -ar 44100 "
       "-ac 1 -sample_fmt s16 ",
       " -c:v mpeg4 -c:a aac -s 800x600"
       " -g 30 -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 500000 -flush_packets 1 "
       " -ac 1  -b:a 128k -ar 44100 -sn -b:v 768k -qscale:v 6  -threads 4   -async 1 "
       "-vsync 1 "},
      {"one processor, 29.97 fps",
       [](TRecordControls&, TIniFile& ini, bool&, int& processors) {
         // With one processor, the -threads option is left out entirely. 29.97 goes to -r
         // unchanged, while the keyframe interval becomes 30.
         processors = 1;
         ini.WriteString("settings", "framerate", "29.97");
       },
       "video=0:audio=-1",
       " -f gdicapture  -capture_offset 10,10 -capture_flags +showframe+client+cursor  -s 800x600 -r 29.97 -ar 44100 "
       "-ac 2 -sample_fmt s16 ",
       " -c:v mpeg4 -c:a aac -s 800x600"
       " -g 30 -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 500000 -flush_packets 1 "
       " -ac 2  -b:a 128k -ar 44100 -sn -b:v 768k -qscale:v 6   -async 1 -vsync 1 "},
      {"audio off", [](TRecordControls& c, TIniFile&, bool&, int&) { c.RecordWithAudio = false; }, "video=0",
       " -f gdicapture  -capture_offset 10,10 -capture_flags +showframe+client+cursor  -s 800x600 -r 15",
       " -c:v mpeg4 -c:a aac -s 800x600"
       " -g 15 -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 500000 -flush_packets 1 "
       " -ac 2  -sn -b:v 768k -qscale:v 6  -threads 4   -async 1 -vsync 1 "},
      {"empty sample rate", [](TRecordControls& c, TIniFile&, bool&, int&) { c.SampleRateText.clear(); },
       "video=0:audio=-1",
       " -f gdicapture  -capture_offset 10,10 -capture_flags +showframe+client+cursor  -s 800x600 -r 15 -ar  -ac 2 "
       "-sample_fmt s16 ",
       " -c:v mpeg4 -c:a aac -s 800x600"
       " -g 15 -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 500000 -flush_packets 1 "
       " -ac 2  -b:a 128k -ar 44100 -sn -b:v 768k -qscale:v 6  -threads 4   -async 1 "
       "-vsync 1 "},
      {"watermark on, picture missing",
       [](TRecordControls&, TIniFile& ini, bool&, int&) {
         // The watermark is switched on but its picture path does not exist, so the output line
         // has no -vf and matches the worked example.
         ini.WriteBool("settings", "chkAddWatermark", true);
         ini.WriteString("imageoptions", "path", "/nonexistent/logo.png");
       },
       "video=0:audio=-1",
       " -f gdicapture  -capture_offset 10,10 -capture_flags +showframe+client+cursor  -s 800x600 -r 15 -ar 44100 "
       "-ac 2 -sample_fmt s16 ",
       " -c:v mpeg4 -c:a aac -s 800x600"
       " -g 15 -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 500000 -flush_packets 1 "
       " -ac 2  -b:a 128k -ar 44100 -sn -b:v 768k -qscale:v 6  -threads 4   -async 1 "
       "-vsync 1 "},
      {"the format's own sample rate and the stored bit rate",
       [](TRecordControls&, TIniFile& ini, bool&, int&) {
         // The format's own section sets the output's -ar to 22050 while the capture keeps 44100,
         // and the stored bit rate replaces 768k with 1500k.
         ini.WriteString("mp4settings", "samplerate", "22050");
         ini.WriteString("settings", "bitrate", "1500");
       },
       "video=0:audio=-1",
       " -f gdicapture  -capture_offset 10,10 -capture_flags +showframe+client+cursor  -s 800x600 -r 15 -ar 44100 "
       "-ac 2 -sample_fmt s16 ",
       " -c:v mpeg4 -c:a aac -s 800x600"
       " -g 15 -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 500000 -flush_packets 1 "
       " -ac 2  -b:a 128k -ar 22050 -sn -b:v 1500k -qscale:v 6  -threads 4   -async 1 "
       "-vsync 1 "},
  };
  // With audio off, the device loses its audio part and the input loses its audio options, and the
  // output drops its audio bit rate and rate but keeps -ac 2. An empty sample rate leaves a bare
  // -ar in the input only.
  for (const TCase& c : cases) {
    // The settings file is removed before each case so one case's writes do not reach the next;
    // Example then writes the size back.
    QFile::remove(Ini.FileName());
    TRecordControls controls = Example();
    bool inset = false;
    int processors = 4;
    c.Setup(controls, Ini, inset, processors);
    const TRecordingLines lines = Build(controls, inset, processors);
    EXPECT_EQ(lines.DeviceName, QLatin1String(c.Device)) << c.Name;
    EXPECT_EQ(lines.InputLine, QLatin1String(c.Input)) << c.Name;
    EXPECT_EQ(lines.OutputLine, QLatin1String(c.Output)) << c.Name;
  }
}

TEST_F(RecordingLinesTest, EachFormatCarriesItsCodecs) {
  // Format indexes are 0 mp4 with mpeg4 and aac, 1 and 2 mp3 audio, 3 wmv2, 4 libx264, 5 raw bgr24
  // video and 6 webm with VP8 and Vorbis. Only mp4 puts its codecs before the size.
  const char* expected[] = {
      " -c:v mpeg4 -c:a aac -s 800x600",
      " -s 800x600 -c:a libmp3lame",
      " -s 800x600 -c:a libmp3lame",
      " -s 800x600 -c:v wmv2 -c:a wmav2",
      " -s 800x600 -pix_fmt yuv420p  -c:v libx264 ",
      " -s 800x600 -c:v rawvideo -pix_fmt bgr24",
      " -s 800x600 -f webm  -c:v libvpx -pix_fmt yuv420p -c:a libvorbis",
  };
  for (int f = 0; f < 7; ++f) {
    TRecordControls c = Example();
    c.FormatIndex = f;
    const QString out = Build(c).OutputLine;
    EXPECT_TRUE(out.startsWith(QLatin1String(expected[f]))) << f << ": " << out.toStdString();
    // Fixes the order at the head of the line: codec part, real-time encoder settings for size and
    // rate, options from CrashSafeOutputOptions for the rate, then -ac.
    EXPECT_TRUE(out.startsWith(QLatin1String(expected[f]) + RealTimeEncoderOptions(f, 800, 600, 15) +
                               CrashSafeOutputOptions(f, QStringLiteral("15")) + QStringLiteral(" -ac 2 ")))
        << f;
    // VP8 encodes on one thread (its threads spin while they wait).
    EXPECT_TRUE(out.endsWith(QStringLiteral(" -sn -b:v 768k -qscale:v 6  -threads ") + (f == 6 ? "1" : "4") +
                             QStringLiteral("   -async 1 -vsync 1 ")))
        << f;
  }
}

TEST_F(RecordingLinesTest, EveryProfileIsWrittenToSurviveACrash) {
  // Keyframes every second of the frame rate (raw pictures are all
  // keyframes), pieces that stand on their own, packets flushed one by one.
  const char* const expected[] = {
      " -g 15 -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 500000 -flush_packets 1 ",
      " -g 15 -flush_packets 1 ",
      " -g 15 -flush_packets 1 ",
      " -g 15 -flush_packets 1 ",
      " -g 15 -cluster_time_limit 500 -flush_packets 1 ",
      " -flush_packets 1 ",
      " -g 15 -lag-in-frames 0 -cluster_time_limit 500 -flush_packets 1 ",
  };
  for (int f = 0; f < 7; ++f) {
    // Only mp4 fragments its file, in half-second fragments. mkv and webm cap clusters at 500 ms,
    // webm also turns look-ahead off, and raw video gets no -g.
    EXPECT_EQ(CrashSafeOutputOptions(f, QStringLiteral("15")), QLatin1String(expected[f])) << f;
    TRecordControls c = Example();
    c.FormatIndex = f;
    // A count of exactly one means the options reach the built line once and are not repeated by
    // another part of it.
    EXPECT_EQ(Build(c).OutputLine.count(QLatin1String(expected[f])), 1) << f;
  }
  // An index past the seven formats yields no options.
  EXPECT_EQ(CrashSafeOutputOptions(7, QStringLiteral("15")), QString());
  const struct {
    const char* Rate;
    int Frames;
  } intervals[] = {{"8", 8}, {"23.97", 24}, {"25", 25}, {"29.97", 30}, {"30", 30}, {"Auto", 30}};
  for (const auto& i : intervals) EXPECT_EQ(KeyframeInterval(QLatin1String(i.Rate)), i.Frames) << i.Rate;
}

TEST_F(RecordingLinesTest, LiveEncodersGetRealTimeSettingsForTheirPixelRate) {
  // mkv and webm get settings that keep up with a live screen of the
  // recording's size and rate; the other five profiles encode as they
  // always did.
  struct TCase {
    int Format, Width, Height;
    double Rate;
    TRealTimeEncoderSettings Expected;
    const char* Text;
  } cases[] = {
      {0, 1920, 1080, 60, {}, ""},
      {3, 2560, 1440, 30, {}, ""},
      {5, 3840, 2160, 30, {}, ""},
      {4, 800, 600, 15, {"superfast", false, 0, 0}, " -preset superfast "},
      {4, 1920, 1080, 30, {"superfast", false, 0, 0}, " -preset superfast "},
      {4, 1920, 1080, 29.97, {"superfast", false, 0, 0}, " -preset superfast "},
      {4, 1920, 1080, 60, {"ultrafast", false, 0, 0}, " -preset ultrafast "},
      {4, 2560, 1440, 30, {"ultrafast", false, 0, 0}, " -preset ultrafast "},
      {4, 1280, 720, 60, {"superfast", false, 0, 0}, " -preset superfast "},
      {6, 800, 600, 15, {"", true, 16, 1}, " -deadline realtime -cpu-used 16 "},
      {6, 1920, 1080, 30, {"", true, 16, 1}, " -deadline realtime -cpu-used 16 "},
      {6, 1920, 1080, 60, {"", true, -16, 1}, " -deadline realtime -cpu-used -16 "},
      {6, 2560, 1440, 30, {"", true, -16, 1}, " -deadline realtime -cpu-used -16 "},
  };
  // The choice follows the pixel rate. 1920x1080 at 30 is 62208000 pixels a second and 1280x720 at
  // 60 is 55296000, both superfast. 2560x1440 at 30 is 110592000 and 1920x1080 at 60 is 124416000,
  // both ultrafast. webm switches from cpu-used 16 to -16 between the same rates.
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Format) + " at " + std::to_string(c.Width) + "x" + std::to_string(c.Height) +
                 "@" + std::to_string(c.Rate));
    const TRealTimeEncoderSettings s = RealTimeEncoderSettings(c.Format, c.Width, c.Height, c.Rate);
    EXPECT_TRUE(s == c.Expected) << s.OptionText().toStdString();
    EXPECT_EQ(s.OptionText(), QLatin1String(c.Text));
    // RealTimeEncoderOptions must give exactly the text of the settings' OptionText, empty for the
    // five other formats.
    EXPECT_EQ(RealTimeEncoderOptions(c.Format, c.Width, c.Height, c.Rate), QLatin1String(c.Text));
  }
}

TEST_F(RecordingLinesTest, TheGrabbersBufferHoldsHalfASecondOfLargePictures) {
  // The option is a tenth of the buffer (the capture format takes it ten
  // times over); none where the libraries' default (3041280) holds enough.
  struct TCase {
    const char* Left;  // the region: left, top, width, height
    const char* Size;
    const char* Rate;
    bool Inset;
    const char* Option;  // "" for none
  } cases[] = {
      {"10", "800x600", "15", false, ""},                         // the worked example
      {"0", "1024x768", "15", false, ""},                         // 2359296: below the default
      {"0", "1280x720", "30", false, " -rtbufsize 5529600 "},     // 0.5 s x 30 x 1280 x 720 x 4 / 10
      {"0", "1920x1080", "30", false, " -rtbufsize 12441600 "},
      {"0", "1920x1080", "Auto", false, " -rtbufsize 12429159 "},  // 29.97 a second
      {"0", "1920x1080", "60", false, " -rtbufsize 24883200 "},
      {"0", "1920x1080", "60", true, " -rtbufsize 24739392 "},    // the inset capture: 1916 x 1076
      {"0", "3840x2160", "60", false, " -rtbufsize 26843546 "},   // at most 256 MiB
  };
  // Worked value: 1920 x 1080 x 4 bytes x 30 fps x 0.5 s / 10 = 12441600. Auto uses 29.97, giving
  // 12429158.4, shown as 12429159. 3840 x 2160 at 60 would need 99532800, so it is held to
  // 268435456 / 10.
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Size) + "@" + c.Rate + (c.Inset ? " inset" : ""));
    const QString size = QLatin1String(c.Size);
    // Only the frame rate setting and the region controls change between cases. Example keeps the
    // settings' size at 800 x 600, which shapes the output line and not the buffer.
    Ini.WriteString("settings", "framerate", QLatin1String(c.Rate));
    TRecordControls controls = Example();
    controls.Left = QLatin1String(c.Left);
    controls.Width = size.section('x', 0, 0);
    controls.Height = size.section('x', 1, 1);
    const QString in = Build(controls, c.Inset).InputLine;
    // An empty Option means the input line must not mention rtbufsize at all.
    if (*c.Option) {
      EXPECT_TRUE(in.endsWith(QLatin1String(c.Option))) << in.toStdString();
    } else {
      EXPECT_FALSE(in.contains(QLatin1String("rtbufsize"))) << in.toStdString();
    }
  }
}

TEST_F(RecordingLinesTest, TheOutputLineCarriesTheSettingsOfTheRecordingsSizeAndRate) {
  // The output size is the settings' width and height; the rate the
  // capture's ("Auto" captures at 29.97).
  struct TCase {
    int Format;
    const char* Size;
    const char* Rate;
    const char* Settings;
    const char* Threads;
  } cases[] = {
      {4, "1920x1080", "30", " -preset superfast ", "  -threads 4 "},
      {4, "1920x1080", "Auto", " -preset superfast ", "  -threads 4 "},
      {4, "1920x1080", "60", " -preset ultrafast ", "  -threads 4 "},
      {6, "1920x1080", "30", " -deadline realtime -cpu-used 16 ", "  -threads 1 "},
      {6, "2560x1440", "30", " -deadline realtime -cpu-used -16 ", "  -threads 1 "},
      {0, "2560x1440", "60", "", "  -threads 4 "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Size) + "@" + c.Rate);
    const QString size = QLatin1String(c.Size);
    Ini.WriteString("settings", "width", size.section('x', 0, 0));
    Ini.WriteString("settings", "height", size.section('x', 1, 1));
    Ini.WriteString("settings", "framerate", QLatin1String(c.Rate));
    // Fresh controls without Example, so the settings written just above alone decide the output
    // size and rate.
    TRecordControls controls;
    controls.FormatIndex = c.Format;
    controls.QualityIndex = 6;
    const QString out = Build(controls).OutputLine;
    if (*c.Settings) {
      EXPECT_EQ(out.count(QLatin1String(c.Settings)), 1) << out.toStdString();
    }
    // Only libx264 gets a preset and only VP8 a deadline. The line must carry exactly one
    // -threads, with 1 for webm and 4 otherwise.
    EXPECT_EQ(out.contains(QLatin1String("-preset")), c.Format == 4) << out.toStdString();
    EXPECT_EQ(out.contains(QLatin1String("-deadline")), c.Format == 6) << out.toStdString();
    EXPECT_EQ(out.count(QLatin1String("-threads")), 1) << out.toStdString();
    EXPECT_TRUE(out.contains(QLatin1String(c.Threads))) << out.toStdString();
  }
  // Back at 800 x 600 and 15 fps, the full heads for mkv and webm show where the real-time
  // settings sit: after the codecs and before the keyframe interval.
  Ini.WriteString("settings", "framerate", "15");
  TRecordControls c = Example();
  c.FormatIndex = 4;
  EXPECT_TRUE(Build(c).OutputLine.startsWith(
      QLatin1String(" -s 800x600 -pix_fmt yuv420p  -c:v libx264  -preset superfast  -g 15 -cluster_time_limit 500 "
                    "-flush_packets 1  -ac 2 ")))
      << Build(c).OutputLine.toStdString();
  c.FormatIndex = 6;
  EXPECT_TRUE(Build(c).OutputLine.startsWith(
      QLatin1String(" -s 800x600 -f webm  -c:v libvpx -pix_fmt yuv420p -c:a libvorbis -deadline realtime -cpu-used 16  -g 15 "
                    "-lag-in-frames 0 -cluster_time_limit 500 -flush_packets 1  -ac 2 ")))
      << Build(c).OutputLine.toStdString();
}

TEST_F(RecordingLinesTest, EachRegionFieldTakesWholeNumbersInItsRange) {
  // Left and Top are X coordinates (16-bit); a picture needs 8 pixels each way.
  EXPECT_EQ(RegionFieldRange(rfLeft).Min, 0);
  EXPECT_EQ(RegionFieldRange(rfTop).Max, 32767);
  EXPECT_EQ(RegionFieldRange(rfWidth).Min, 8);
  EXPECT_EQ(RegionFieldRange(rfHeight).Max, 32767);
  struct TCase {
    TRegionField Field;
    const char* Text;
    bool Ok;
    int Value;
  } cases[] = {
      {rfTop, "", false, 0},       {rfTop, "abc", false, 0},    {rfTop, "12px", false, 0},
      {rfTop, "1.5", false, 0},    {rfTop, "-1", false, 0},     {rfLeft, " 5 ", true, 5},
      {rfLeft, "+7", true, 7},     {rfLeft, "32767", true, 32767}, {rfLeft, "32768", false, 0},
      {rfWidth, "0", false, 0},    {rfWidth, "7", false, 0},    {rfWidth, "8", true, 8},
      {rfHeight, "99999999999", false, 0}, {rfHeight, "1080", true, 1080},
  };
  // Text is accepted only as a whole number inside the field's range once surrounding blanks are
  // dropped; a plus sign is allowed. Fractions, suffixes, negatives, empty text and values past
  // the range all fail.
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Text) + " in field " + std::to_string(c.Field));
    // value starts at -1 so a success must overwrite it; on failure it is not looked at.
    int value = -1;
    EXPECT_EQ(RegionFieldValue(QString::fromUtf8(c.Text), c.Field, value), c.Ok);
    if (c.Ok) {
      EXPECT_EQ(value, c.Value);
    }
    TRecordControls controls;
    // Indexing by c.Field relies on the field enum running Left, Top, Width, Height from 0. The
    // other three fields keep their defaults, which must parse for the Ok cases to pass.
    QString* texts[] = {&controls.Left, &controls.Top, &controls.Width, &controls.Height};
    *texts[c.Field] = QString::fromUtf8(c.Text);
    TRegion region;
    TRegionField bad = rfLeft;
    // On failure, the bad-field output must name the very field that was set above.
    EXPECT_EQ(ParseRegion(controls, region, bad), c.Ok);
    if (!c.Ok) {
      EXPECT_EQ(bad, c.Field);
    }
  }
  // In words, for callers without a front end.
  {
    TRecordControls controls;
    controls.Top = "-3";
    TRegion region;
    QString error;
    EXPECT_FALSE(ParseRegion(controls, region, error));
    EXPECT_EQ(error, QStringLiteral("Top must be a whole number from 0 to 32767."));
  }
  // The first field that fails is named.
  TRecordControls controls;
  controls.Width = "0";
  controls.Height = "x";
  TRegion region;
  TRegionField bad = rfLeft;
  // Width and Height both fail; Width, checked earlier, is the one reported.
  EXPECT_FALSE(ParseRegion(controls, region, bad));
  EXPECT_EQ(bad, rfWidth);
}

TEST_F(RecordingLinesTest, OutputFileNamesCountUp) {
  // The base name ends in the width and height, joined by hyphens.
  const QString base = OutputBaseName(Example());
  EXPECT_EQ(base, QStringLiteral("VexaScreenRecorder-800-600"));
  QStringList names;
  QString error;
  // Each call creates the file it returns, so the next call finds that name taken and moves on:
  // _(new), then _(new_1), then _(new_2).
  for (int i = 0; i < 3; ++i) {
    const QString name = ReserveOutputFileName(Dir.path(), base, QStringLiteral(".mp4"), error);
    names << QFileInfo(name).fileName();
    EXPECT_TRUE(QFileInfo(name).isFile()) << "the name was not taken";
  }
  EXPECT_EQ(names.join(' '), QStringLiteral("VexaScreenRecorder-800-600_(new).mp4 VexaScreenRecorder-800-600_(new_1).mp4 "
                                            "VexaScreenRecorder-800-600_(new_2).mp4"));
  // A trailing slash on the folder gives no doubled slash, and another extension starts its own
  // count at _(new).
  EXPECT_EQ(ReserveOutputFileName(Dir.path() + "/", base, ".mkv", error),
            Dir.path() + "/VexaScreenRecorder-800-600_(new).mkv");
}

// Recorders started together each take a name of their own: the name is
// taken by creating the file.
TEST_F(RecordingLinesTest, ReservedOutputFileNamesNeverCollide) {
  // Eight threads wait on the go flag so their calls overlap as much as possible. names is sized
  // before any thread starts, so each thread writes only its own slot and the vector never
  // reallocates under them.
  const QString base = QStringLiteral("VexaScreenRecorder-320-240");
  std::vector<QString> names(8);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (size_t i = 0; i < names.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      QString error;
      names[i] = ReserveOutputFileName(Dir.path(), base, QStringLiteral(".mkv"), error);
    });
  }
  go.store(true);
  for (std::thread& t : threads) t.join();
  QStringList unique;
  for (const QString& name : names) {
    ASSERT_FALSE(name.isEmpty());
    EXPECT_TRUE(QFileInfo(name).isFile());
    unique << QFileInfo(name).fileName();
  }
  // Eight names left after duplicates are dropped means no two threads got the same name, and
  // _(new) and _(new_7) are the two ends of the count.
  unique.removeDuplicates();
  EXPECT_EQ(unique.size(), 8) << unique.join(' ').toStdString();
  EXPECT_TRUE(unique.contains(base + QStringLiteral("_(new).mkv")));
  EXPECT_TRUE(unique.contains(base + QStringLiteral("_(new_7).mkv")));
  // A folder that cannot be written names the system's reason.
  QString error;
  // A missing folder yields an empty name, and the error is the C library's text for ENOENT in the
  // local encoding.
  EXPECT_TRUE(ReserveOutputFileName(Dir.filePath("missing/folder"), base, ".mkv", error).isEmpty());
  EXPECT_EQ(error, QString::fromLocal8Bit(strerror(ENOENT)));
}

TEST_F(RecordingLinesTest, WatermarkPositionsAndPlainPath) {
  // A 4 x 4 picture is saved so the path names a real image; a missing picture or a folder yields
  // no filter.
  const QString logo = Dir.filePath("logo.png");
  QImage(4, 4, QImage::Format_RGB32).save(logo);
  Ini.WriteString("imageoptions", "path", logo);
  const char* clauses[] = {"[watermark] overlay=x=5:y=5",
                           "[watermark] overlay=x=main_w/2-overlay_w/2:y=5",
                           "[watermark] overlay=main_w-overlay_w-5:5",
                           "[watermark] overlay=5:main_h/2-overlay_h/2",
                           "[watermark] overlay=main_w/2-overlay_w/2:main_h/2-overlay_h/2",
                           "[watermark] overlay=main_w-overlay_w-5:main_h/2-overlay_h/2",
                           "[watermark] overlay=5:main_h-overlay_h-5",
                           "[watermark] overlay=main_w/2-overlay_w/2:main_h-overlay_h-5",
                           "[watermark] overlay=main_w-overlay_w-5:main_h-overlay_h-5"};
  const QString plain = Dir.path();  // QTemporaryDir names are letters, digits, "/", "-", "_" and "."
  // Positions 1 to 9 run left to right and top to bottom over a three by three grid, with 5 pixels
  // of margin at the edges. The temporary folder's plain characters need no escaping, so the path
  // appears as written.
  for (int p = 1; p <= 9; ++p)
    EXPECT_EQ(BuildWatermarkFilter(Ini, p),
              "movie=" + plain + "/logo.png [watermark]; [in] " + QLatin1String(clauses[p - 1]) + " [out]");
  // Positions outside 1 to 9 fall back to position 1.
  EXPECT_EQ(BuildWatermarkFilter(Ini, 0), BuildWatermarkFilter(Ini, 1));
  EXPECT_EQ(BuildWatermarkFilter(Ini, 10), BuildWatermarkFilter(Ini, 1));
  // A colon is escaped for both levels: two backslashes and the colon.
  EXPECT_EQ(EscapeFilterGraphPath("/C:/logo.png"), QStringLiteral("/C\\\\:/logo.png"));
  Ini.WriteString("imageoptions", "path", Dir.path());  // a folder is no picture
  EXPECT_EQ(BuildWatermarkFilter(Ini, 9), QString());
}

// The -vf value as the option line's tokenizer yields it.
std::string VfValue(const QString& outputLine) {
  // Returns the token after the first -vf. It returns an empty string when the line has no -vf or
  // -vf is its last token.
  const std::vector<std::string> tokens = SplitOptionLine(outputLine.toStdString());
  for (size_t i = 0; i + 1 < tokens.size(); ++i)
    if (tokens[i] == "-vf") return tokens[i + 1];
  return std::string();
}

TEST_F(RecordingLinesTest, AnyPictureNameReachesTheMovieSourceUnchanged) {
  // The names mix blanks, colons, quotes, brackets, semicolons, backslashes, a trailing backslash,
  // leading and trailing blanks, non-ASCII letters and a percent sign, each of which means
  // something to the tokenizer or to one of the filter parsers.
  const QString names[] = {
      QStringLiteral("plain.png"),
      QStringLiteral("with blanks  and: colon 'quote' [x],y;z=1.png"),
      QStringLiteral("back\\slash \"dq\" \\\"mix.png"),
      QStringLiteral("evil.png [in] null [out]; movie=x.png:a.png"),
      QStringLiteral("trail\\"),
      QStringLiteral(" lead and trail blank "),
      QStringLiteral("Grüße 100%.png"),
  };
  for (const QString& name : names) {
    const QString path = Dir.filePath(name);
    // The picture must exist, since a missing one leaves the -vf out of the line.
    QImage(4, 4, QImage::Format_RGB32).save(path, "PNG");
    ASSERT_TRUE(QFileInfo(path).isFile()) << name.toStdString();
    Ini.WriteString("imageoptions", "path", path);
    Ini.WriteBool("settings", "chkAddWatermark", true);
    // The graph text is taken as a run would get it: the whole output line is built and then split
    // by the same tokenizer.
    const std::string graphText = VfValue(Build(Example()).OutputLine);
    ASSERT_FALSE(graphText.empty()) << name.toStdString();

    AVFilterGraph* graph = avfilter_graph_alloc();
    AVFilterInOut* inputs = nullptr;
    AVFilterInOut* outputs = nullptr;
    // avfilter_graph_parse2 creates the filters without linking the open pads and returns those
    // pads as the inputs and outputs lists.
    const int ret = avfilter_graph_parse2(graph, graphText.c_str(), &inputs, &outputs);
    EXPECT_GE(ret, 0) << graphText;
    if (ret >= 0) {
      // Exactly two filters means nothing in the name broke out into a filter of its own. The
      // movie filter's filename option must then equal the path exactly after UTF-8 decoding.
      ASSERT_EQ(graph->nb_filters, 2u) << graphText;
      const AVFilterContext* movie = graph->filters[0];
      EXPECT_STREQ(movie->filter->name, "movie");
      uint8_t* fileName = nullptr;
      ASSERT_GE(av_opt_get(graph->filters[0]->priv, "filename", 0, &fileName), 0);
      EXPECT_EQ(QString::fromUtf8(reinterpret_cast<char*>(fileName)), path) << graphText;
      // av_opt_get allocates the returned string, so it is released with av_free.
      av_free(fileName);
      EXPECT_STREQ(graph->filters[1]->filter->name, "overlay");
      // One open input labelled in and one output labelled out: the graph's only loose ends are
      // the labels written around the overlay.
      ASSERT_NE(inputs, nullptr);
      EXPECT_STREQ(inputs->name, "in");
      EXPECT_EQ(inputs->next, nullptr);
      ASSERT_NE(outputs, nullptr);
      EXPECT_STREQ(outputs->name, "out");
      EXPECT_EQ(outputs->next, nullptr);
    }
    // Freed on every pass, whether parsing succeeded or not; the free functions take the address
    // of each pointer and set it to null.
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    avfilter_graph_free(&graph);
  }
}

TEST_F(RecordingLinesTest, QuotedTextSurvivesTheTokenizer) {
  // Blanks, an escaped quote, a trailing backslash, a pair of quotes and a run of backslashes
  // before a quote are the inputs where quoting and splitting could disagree.
  for (const QString& text : {QStringLiteral("a b"), QStringLiteral("a\\\"b"), QStringLiteral("end\\"),
                              QStringLiteral("\"\""), QStringLiteral("x\\\\\"y")}) {
    const std::vector<std::string> tokens = SplitOptionLine(("-vf " + QuoteForOptionLine(text) + " -sn").toStdString());
    // Three tokens means the quoted text stayed a single token between -vf and -sn, and it must
    // come back exactly as given.
    ASSERT_EQ(tokens.size(), 3u) << text.toStdString();
    EXPECT_EQ(QString::fromStdString(tokens[1]), text);
  }
}

}  // namespace
