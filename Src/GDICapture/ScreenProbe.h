// What a capture of the screen would find: whether the display opens and how
// large its screen is. Front ends ask it to name the cause when the capture
// refused to open.
#pragma once

#include <string>

namespace vexa {

struct TScreenProbe {
  std::string DisplayName;  // as the capture resolves it ($DISPLAY)
  bool Opened = false;
  std::string Error;  // why the display did not open (empty when it did)
  int Width = 0;      // the default screen in pixels
  int Height = 0;
};

TScreenProbe ProbeScreen();

}  // namespace vexa
