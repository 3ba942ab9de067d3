#include "core/RecordingLines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <QFile>
#include <QFileInfo>

#include "core/CrashSafeLines.h"
#include "core/FileNameText.h"
#include "core/Messages.h"
#include "core/Settings.h"

namespace vexa {

namespace {

// A decimal integer as a field holds it: optional blanks and sign, digits.
bool FieldToInt(const QString& AText, int& AValue) {
  const QString text = AText.trimmed();
  if (text.isEmpty()) return false;
  for (int i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (!(c.isDigit() && c.unicode() < 128) && !(i == 0 && (c == QLatin1Char('-') || c == QLatin1Char('+'))))
      return false;
  }
  bool ok = false;
  AValue = text.toInt(&ok, 10);
  return ok;
}

// The largest even number not above AValue, truncating toward zero.
int Even(int AValue) { return (AValue / 2) * 2; }

QString Num(int AValue) { return QString::number(AValue); }  // always the C locale

// The overlay clause of a watermark position.
const char* WatermarkClause(int APosition) {
  static const char* const clauses[] = {
      "[watermark] overlay=x=5:y=5",
      "[watermark] overlay=x=main_w/2-overlay_w/2:y=5",
      "[watermark] overlay=main_w-overlay_w-5:5",
      "[watermark] overlay=5:main_h/2-overlay_h/2",
      "[watermark] overlay=main_w/2-overlay_w/2:main_h/2-overlay_h/2",
      "[watermark] overlay=main_w-overlay_w-5:main_h/2-overlay_h/2",
      "[watermark] overlay=5:main_h-overlay_h-5",
      "[watermark] overlay=main_w/2-overlay_w/2:main_h-overlay_h-5",
      "[watermark] overlay=main_w-overlay_w-5:main_h-overlay_h-5",
  };
  return clauses[APosition >= 1 && APosition <= 9 ? APosition - 1 : 0];
}

// Backslash before every character of ASpecial (and every control character).
QString BackslashEscape(const QString& AText, const QString& ASpecial) {
  QString out;
  out.reserve(AText.size() * 2);
  for (const QChar c : AText) {
    if (ASpecial.contains(c) || c.unicode() < 0x20) out += QLatin1Char('\\');
    out += c;
  }
  return out;
}

}  // namespace

TFieldRange RegionFieldRange(TRegionField AField) {
  return AField == rfLeft || AField == rfTop ? TFieldRange{0, 32767} : TFieldRange{8, 32767};
}

bool RegionFieldValue(const QString& AText, TRegionField AField, int& AValue) {
  int value = 0;
  if (!FieldToInt(AText, value)) return false;
  const TFieldRange range = RegionFieldRange(AField);
  if (value < range.Min || value > range.Max) return false;
  AValue = value;
  return true;
}

bool ParseRegion(const TRecordControls& AControls, TRegion& ARegion, TRegionField& ABadField) {
  const QString* texts[] = {&AControls.Left, &AControls.Top, &AControls.Width, &AControls.Height};
  int* values[] = {&ARegion.Left, &ARegion.Top, &ARegion.Width, &ARegion.Height};
  for (int i = 0; i < 4; ++i) {
    const auto field = static_cast<TRegionField>(i);
    if (!RegionFieldValue(*texts[i], field, *values[i])) {
      ABadField = field;
      return false;
    }
  }
  return true;
}

QString RegionFieldName(TRegionField AField) {
  static const char* const names[] = {"Left", "Top", "Width", "Height"};
  return QLatin1String(names[AField]);
}

bool ParseRegion(const TRecordControls& AControls, TRegion& ARegion, QString& AError) {
  TRegionField field = rfLeft;
  if (ParseRegion(AControls, ARegion, field)) return true;
  const TFieldRange range = RegionFieldRange(field);
  AError = QString::fromUtf8(msg::FieldRange.English).arg(RegionFieldName(field)).arg(range.Min).arg(range.Max);
  return false;
}

TRecordControls ControlsFromSettings(const TIniFile& AIni) {
  TRecordControls c;
  c.Left = ReadSetting(AIni, keys::Left);
  c.Top = ReadSetting(AIni, keys::Top);
  c.Width = ReadSetting(AIni, keys::Width);
  c.Height = ReadSetting(AIni, keys::Height);
  c.FormatIndex = ReadIntSetting(AIni, keys::Format);
  if (c.FormatIndex < 0 || c.FormatIndex >= static_cast<int>(OutputFormats().size())) c.FormatIndex = 0;
  const TOutputFormat& format = OutputFormat(c.FormatIndex);
  const QString section = QLatin1String(format.Section);
  c.RecordWithAudio = ReadBoolSetting(AIni, keys::RecordWithAudio);
  const int rateIndex = AIni.ReadInteger(section, QLatin1String(keys::format::SampleRateIndex), 0);
  c.SampleRateText = rateIndex >= 0 && rateIndex < format.SampleRates.size() ? format.SampleRates[rateIndex] : QString();
  c.Stereo = ReadBoolSetting(AIni, keys::Stereo);
  const int quality = AIni.ReadInteger(section, QLatin1String(keys::format::QualityIndex), 0);
  c.QualityIndex = quality >= 0 && quality < QualityLevels().size() ? quality : 0;
  return c;
}

QString TRealTimeEncoderSettings::OptionText() const {
  QString text;
  if (!X264Preset.isEmpty()) text += QStringLiteral(" -preset ") + X264Preset + ' ';
  if (VpxRealTime) text += QStringLiteral(" -deadline realtime");
  if (VpxCpuUsed) text += QStringLiteral(" -cpu-used ") + Num(VpxCpuUsed) + ' ';
  return text;
}

double CaptureFrameRate(const QString& AFrameRate) {
  if (AFrameRate == QLatin1String("Auto")) return 29.97;
  bool ok = false;
  const double rate = AFrameRate.toDouble(&ok);
  return ok && rate > 0 ? rate : 30;
}

TRealTimeEncoderSettings RealTimeEncoderSettings(int AFormatIndex, int AWidth, int AHeight, double AFrameRate) {
  // Pixels a second beyond a 1080p screen at 30 fps need the encoders'
  // fastest settings on two cores.
  const double pixelRate = static_cast<double>(AWidth) * AHeight * AFrameRate;
  const bool beyond1080p30 = pixelRate > 1920.0 * 1080 * 30 * 1.01;
  TRealTimeEncoderSettings s;
  switch (AFormatIndex) {
    case 4:
      // x264 at its default preset falls behind a live 1080p screen on two
      // cores and buffers 40 frames ahead; superfast keeps up to 1080p at
      // 30 fps, has no look-ahead (memory stays flat) and at the recorder's
      // bit rates looks like the other profiles. Beyond that, ultrafast
      // (half superfast's time a picture: 1080p at 60 fps, 1440p at 30).
      s.X264Preset = beyond1080p30 ? QStringLiteral("ultrafast") : QStringLiteral("superfast");
      break;
    case 6:
      // libvpx's default "good" deadline is an offline setting; realtime is
      // its live-encoding mode. VP8's threads wait for each other by
      // spinning: beside the capture and the programs being recorded they
      // cost up to ten times the CPU of one thread, which alone keeps up
      // with 1080p at 60 fps. Up to 1080p at 30 fps the speed adapts to
      // the time left (16); beyond, the fastest fixed speed (-16).
      s.VpxRealTime = true;
      s.VpxCpuUsed = beyond1080p30 ? -16 : 16;
      s.Threads = 1;
      break;
    default:
      break;
  }
  return s;
}

int64_t RealTimeBufferSize(int AWidth, int AHeight, double AFrameRate) {
  constexpr double kSeconds = 0.5;
  constexpr double kMostBytes = 256.0 * 1024 * 1024;
  constexpr int64_t kDefaultOption = 3041280;  // the libraries' rtbufsize
  constexpr int kCaptureFactor = 10;            // the capture format's buffer: ten times the option
  const double bytes = std::min(4.0 * AWidth * AHeight * AFrameRate * kSeconds, kMostBytes);
  const auto option = static_cast<int64_t>(std::ceil(bytes / kCaptureFactor));
  return option > kDefaultOption ? option : 0;
}

QString RealTimeEncoderOptions(int AFormatIndex, int AWidth, int AHeight, double AFrameRate) {
  return RealTimeEncoderSettings(AFormatIndex, AWidth, AHeight, AFrameRate).OptionText();
}

TRecordingLines BuildRecordingLines(const TRecordControls& AControls, const TRegion& ARegion, bool AInset,
                                    const TIniFile& AIni, int AProcessorCount) {
  TRecordingLines lines;
  const TOutputFormat& format = OutputFormat(AControls.FormatIndex);
  const int formatIndex = static_cast<int>(&format - OutputFormats().data());

  // Input.
  const QString frameRate = ReadSetting(AIni, keys::FrameRate);
  const QString flags = ReadBoolSetting(AIni, keys::NoMouse) ? QStringLiteral(" -capture_flags +showframe+client-cursor ")
                                                              : QStringLiteral(" -capture_flags +showframe+client+cursor ");
  const int w2 = Even(ARegion.Width), h2 = Even(ARegion.Height);
  QString in = QStringLiteral(" -f gdicapture  -capture_offset ");
  if (AInset)
    in += Num(ARegion.Left + 2) + ',' + Num(ARegion.Top + 2) + flags + " -s " + Num(w2 - 4) + 'x' + Num(h2 - 4);
  else
    in += Num(ARegion.Left) + ',' + Num(ARegion.Top) + flags + " -s " + Num(w2) + 'x' + Num(h2);
  if (frameRate == QLatin1String("Auto"))
    in += QStringLiteral(" -re ");
  else
    in += QStringLiteral(" -r ") + frameRate;
  if (AControls.RecordWithAudio) {
    in += QStringLiteral(" -ar ") + AControls.SampleRateText + QStringLiteral(" -ac ") +
          (AControls.Stereo ? QStringLiteral("2") : QStringLiteral("1")) + QStringLiteral(" -sample_fmt s16 ");
    lines.DeviceName = QStringLiteral("video=0:audio=-1");
  } else {
    lines.DeviceName = QStringLiteral("video=0");
  }
  const int captureWidth = AInset ? w2 - 4 : w2, captureHeight = AInset ? h2 - 4 : h2;
  if (const int64_t buffer = RealTimeBufferSize(captureWidth, captureHeight, CaptureFrameRate(frameRate)))
    in += QStringLiteral(" -rtbufsize ") + QString::number(buffer) + ' ';
  lines.InputLine = in;

  // Output. Raw video in AVI is stored as 24-bit BGR, the one RGB layout
  // AVI readers show correctly (the screen's padded 32 bits and a blend's
  // transparency are not); libvpx is given plain 4:2:0, since it encodes a
  // picture with transparency only without its alternate reference frames.
  static const char* const codecs[] = {
      "",
      " -c:a libmp3lame",
      " -c:a libmp3lame",
      " -c:v wmv2 -c:a wmav2",
      " -pix_fmt yuv420p  -c:v libx264 ",
      " -c:v rawvideo -pix_fmt bgr24",
      " -f webm  -c:v libvpx -pix_fmt yuv420p -c:a libvorbis",
  };
  QString out;
  if (formatIndex == 0) out += QStringLiteral(" -c:v mpeg4 -c:a aac");
  const int ws = Even(AIni.ReadInteger(QLatin1String(keys::Width.Section), QLatin1String(keys::Width.Name),
                                       keys::StartWidthDefault));
  const int hs = Even(AIni.ReadInteger(QLatin1String(keys::Height.Section), QLatin1String(keys::Height.Name),
                                       keys::StartHeightDefault));
  out += QStringLiteral(" -s ") + Num(ws) + 'x' + Num(hs);
  out += QLatin1String(codecs[formatIndex]);
  const TRealTimeEncoderSettings realTime =
      RealTimeEncoderSettings(formatIndex, ws, hs, CaptureFrameRate(frameRate));
  out += realTime.OptionText();
  out += CrashSafeOutputOptions(formatIndex, frameRate);
  out += ReadBoolSetting(AIni, keys::Stereo) ? QStringLiteral(" -ac 2 ") : QStringLiteral(" -ac 1 ");
  if (AControls.RecordWithAudio) {
    const int rate = AIni.ReadInteger(QLatin1String(format.Section), QLatin1String(keys::format::SampleRate),
                                      keys::format::SampleRateDefault);
    out += QStringLiteral(" -b:a 128k -ar ") + Num(rate);
  }
  if (ReadBoolSetting(AIni, keys::AddWatermarkOn)) {
    const QString filter = BuildWatermarkFilter(AIni, ReadIntSetting(AIni, keys::ImagePosition));
    if (!filter.isEmpty()) {
      out += QStringLiteral(" -vf ") + QuoteForOptionLine(filter);
    }
  }
  out += QStringLiteral(" -sn -b:v ") + Num(ReadIntSetting(AIni, keys::BitRate)) + QStringLiteral("k -qscale:v ") +
         Num(AControls.QualityIndex);
  if (realTime.Threads)
    out += QStringLiteral("  -threads ") + Num(realTime.Threads);
  else if (AProcessorCount > 1)
    out += QStringLiteral("  -threads ") + Num(AProcessorCount);
  out += QStringLiteral("   -async 1 -vsync 1 ");
  lines.OutputLine = out;
  return lines;
}

QString OutputBaseName(const TRecordControls& AControls) {
  return QStringLiteral("VexaScreenRecorder-") + AControls.Width + QLatin1Char('-') + AControls.Height;
}

QString ReserveOutputFileName(const QString& AFolder, const QString& ABaseName, const QString& AExtension,
                              QString& AError) {
  QString folder = AFolder;
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  for (int n = 0; n < 100000; ++n) {
    const QString candidate = folder + ABaseName +
                              (n == 0 ? QStringLiteral("_(new)") : QStringLiteral("_(new_%1)").arg(n)) + AExtension;
    const int fd = ::open(FileNameBytes(candidate).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) {
      AError = QString::fromLocal8Bit(std::strerror(errno));
      return QString();
    }
  }
  AError = QString::fromLocal8Bit(std::strerror(EEXIST));
  return QString();
}

QString EscapeFilterGraphPath(const QString& APath) {
  // Level 1, the filter's key=value options: every ASCII character other than
  // letters, digits and "/._-" is escaped, so nothing in the name reads as a
  // separator, a key, a quote or an escape.
  QString option;
  for (const QChar c : APath) {
    const ushort u = c.unicode();
    const bool plain = u >= 0x80 || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                       u == '/' || u == '.' || u == '_' || u == '-';
    if (!plain) option += QLatin1Char('\\');
    option += c;
  }
  // Level 2, the graph description: its separators, quotes, escapes and blanks.
  return BackslashEscape(option, QStringLiteral("\\'[],;= \t"));
}

QString BuildWatermarkFilter(const TIniFile& AIni, int APosition) {
  const QString path = ReadSetting(AIni, keys::ImagePath);
  if (path.isEmpty()) return QString();
  const QFileInfo info(path);
  if (!IsRegularFile(path)) return QString();
  return QStringLiteral("movie=") + EscapeFilterGraphPath(info.absoluteFilePath()) +
         QStringLiteral(" [watermark]; [in] ") + QLatin1String(WatermarkClause(APosition)) + QStringLiteral(" [out]");
}

QString QuoteForOptionLine(const QString& AText) {
  QString out = QStringLiteral("\"");
  int backslashes = 0;
  for (const QChar c : AText) {
    if (c == QLatin1Char('\\')) {
      ++backslashes;
      continue;
    }
    if (c == QLatin1Char('"')) {
      out += QString(backslashes * 2 + 1, QLatin1Char('\\'));
    } else {
      out += QString(backslashes, QLatin1Char('\\'));
    }
    backslashes = 0;
    out += c;
  }
  out += QString(backslashes * 2, QLatin1Char('\\'));
  out += QLatin1Char('"');
  return out;
}

}  // namespace vexa
