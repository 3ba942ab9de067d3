// Output options that keep a recording playable when the recorder dies in
// the middle of it (killed, crashed, the power gone): keyframes at least
// every second, the container written in pieces that stand on their own
// (mp4 fragments, Matroska clusters) of at most half a second, and every
// piece handed to the file system as soon as it is complete.
#pragma once

#include <QString>

namespace vexa {

// The options of the format AFormatIndex (the profile list's order) for a
// capture at AFrameRate (the frame-rate list's text, "Auto" included).
QString CrashSafeOutputOptions(int AFormatIndex, const QString& AFrameRate);

// The keyframe interval in frames: one second at AFrameRate, rounded up
// ("Auto" captures at 29.97).
int KeyframeInterval(const QString& AFrameRate);

}  // namespace vexa
