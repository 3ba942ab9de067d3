// The desktop's monitors in screen pixels: RandR monitors on X11, the
// toolkit's screens elsewhere (on Wayland a monitor's position is the
// compositor's, its size in the pixels its screen-cast stream has).
#pragma once

#include "core/Monitors.h"

namespace vexa::app {

TMonitors DesktopMonitors();

}  // namespace vexa::app
