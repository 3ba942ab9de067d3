// The green outline that shows the capture region on the desktop.
//
// A frameless, always-on-top tool window without a taskbar entry, shaped into
// a ring of width b: outer bounds (left, top, W + 2b, H + 2b), the inner
// rectangle from (b, b) to (W + b, H + b) cut out. Clicks pass through it. At
// most one outline exists in the process: showing a new one closes the old.
// On Wayland it is a surface of the compositor's overlay layer, where the
// desktop offers one.
#pragma once

#include <QString>

class QWidget;

namespace vexa::app {

// Closes the current outline (if any) and shows a new one. False when the
// desktop cannot show it, with the reason in `why` (when given).
bool ShowRegionOutline(int left, int top, int width, int height, int border, QString* why = nullptr);

// Closes and releases the current outline, if any.
void CloseRegionOutline();

// The current outline, or null (tests read its geometry and shape back);
// always null on Wayland.
QWidget* CurrentRegionOutline();
// Whether an outline is shown (on X11 or on Wayland's overlay layer).
bool RegionOutlineShown();

// While one exists, the outline is hidden (an outline shown meanwhile too),
// and so is the capture's ring of a recording, so that neither draws over a
// message box; afterwards they show again.
class TRegionOutlineHidden {
 public:
  TRegionOutlineHidden();
  ~TRegionOutlineHidden();
  TRegionOutlineHidden(const TRegionOutlineHidden&) = delete;
  TRegionOutlineHidden& operator=(const TRegionOutlineHidden&) = delete;
};

}  // namespace vexa::app
