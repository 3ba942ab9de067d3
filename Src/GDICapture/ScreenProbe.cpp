/*
 * Reports whether the capture display opens and how large its default screen is. When it does not
 * open, the reason is an unset DISPLAY, the errno the open left, or no answer.
 */
#include "GDICapture/ScreenProbe.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "GDICapture/XDisplay.h"

namespace vexa {

TScreenProbe ProbeScreen() {
  TScreenProbe probe;
  const char* name = std::getenv("DISPLAY");
  probe.DisplayName = name ? name : "";
  if (probe.DisplayName.empty()) {
    probe.Error = "DISPLAY is not set";
    return probe;
  }
  // Cleared so that an open that sets no errno gets the fallback message instead of a stale code.
  errno = 0;
  TDisplayPtr display = OpenCaptureDisplay();
  if (!display) {
    const int error = errno;
    char buffer[256];
    probe.Error = error ? strerror_r(error, buffer, sizeof buffer) : "the X server does not answer";
    return probe;
  }
  probe.Opened = true;
  const int screen = DefaultScreen(display.get());
  probe.Width = DisplayWidth(display.get(), screen);
  probe.Height = DisplayHeight(display.get(), screen);
  return probe;
}

}  // namespace vexa
