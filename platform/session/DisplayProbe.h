#pragma once
// Whether a window can be shown, asked before Qt starts: Qt itself ends the
// process when its platform cannot open.
#include <string>

namespace Platform {

// Why no window can be shown here ("" when one can): no display named, an
// X display that does not answer, or no Wayland socket. A Wayland session
// (its socket present) needs no DISPLAY. Platforms that need no display
// (offscreen, vnc) always can.
std::string WhyNoDisplay();

} // namespace Platform
