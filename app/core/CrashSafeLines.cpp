#include "core/CrashSafeLines.h"

#include <cmath>

namespace vexa {

namespace {

// Per profile, after the keyframe interval ("-g N" for every encoder that
// predicts between frames).
struct TCrashSafeProfile {
  bool Keyframes;
  const char* Options;
};

const TCrashSafeProfile kProfiles[] = {
    // mp4: a fragmented file (any prefix of it plays) with a fragment at
    // every keyframe and at least every half second; the recorder turns it
    // into an ordinary MP4 at a clean stop.
    {true, " -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 500000 -flush_packets 1 "},
    // swf, flv, wmv: packets reach the file one by one.
    {true, " -flush_packets 1 "},
    {true, " -flush_packets 1 "},
    {true, " -flush_packets 1 "},
    // mkv: a cluster (what the muxer holds in memory) closed every half
    // second.
    {true, " -cluster_time_limit 500 -flush_packets 1 "},
    // avi: raw pictures are all keyframes.
    {false, " -flush_packets 1 "},
    // webm: as mkv; libvpx without its look-ahead of 25 frames, which kept
    // the last seconds in the encoder.
    {true, " -lag-in-frames 0 -cluster_time_limit 500 -flush_packets 1 "},
};

}  // namespace

int KeyframeInterval(const QString& AFrameRate) {
  bool ok = false;
  const double rate = AFrameRate.toDouble(&ok);
  if (!ok || rate <= 0) return 30;
  return static_cast<int>(std::ceil(rate - 1e-6));
}

QString CrashSafeOutputOptions(int AFormatIndex, const QString& AFrameRate) {
  constexpr int count = static_cast<int>(sizeof kProfiles / sizeof kProfiles[0]);
  if (AFormatIndex < 0 || AFormatIndex >= count) return QString();
  const TCrashSafeProfile& p = kProfiles[AFormatIndex];
  QString options;
  if (p.Keyframes) options = QStringLiteral(" -g ") + QString::number(KeyframeInterval(AFrameRate));
  return options + QLatin1String(p.Options);
}

}  // namespace vexa
