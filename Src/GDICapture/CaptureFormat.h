// The "gdicapture" input format: the screen (or one window) and a sound
// source as one input of raw video and PCM packets with microsecond
// timestamps. Input name: "video=V:audio=A" (V an X window id, 0 = the whole
// screen; A a source number, -1 = the default source; either half alone).
// On Wayland the screen is a monitor the desktop shares through the
// screen-cast portal (V must be 0).
#pragma once

#include <string>

#include "Base/ProgramFormats.h"

namespace vexa {

// Adds "gdicapture" to the program input formats once (later calls do
// nothing).
void RegisterCaptureInput();

// While a front end holds a request (its own message box is open), the
// capture's region frames are hidden, so that they never draw over it; they
// show again when the last request is released. Calls nest.
void HideCaptureFrames(bool AHide);

// The format record (also reachable through FindProgramInputFormat once
// registered).
const TProgramInputFormat* CaptureInputFormat();

// Why the last open of a capture input on the calling thread failed: whether
// the screen failed (rather than the sound) and, where known, the cause in
// words. Empty after an open that succeeded.
struct TCaptureOpenFailure {
  bool Screen = false;
  std::string Text;
};
TCaptureOpenFailure LastCaptureOpenFailure();

// The result of parsing a device name.
struct TDeviceSpec {
  bool Valid = false;       // begins with "video=" or "audio=" and its values convert
  bool VideoEnabled = false;
  bool AudioEnabled = false;
  long long Window = 0;     // X window id
  int WaveDevice = -1;      // source number
  std::string ConvertError;  // the failing conversion's message, if any
};
TDeviceSpec ParseDeviceSpec(const std::string& spec);

// The integer conversion used for device values: decimal with an optional
// sign, or hexadecimal after "0x" or "$". On failure `error` gets
// "'TEXT' is not a valid integer value".
bool TextToInteger(const std::string& text, long long minValue, long long maxValue, long long& value,
                   std::string& error);

}  // namespace vexa
