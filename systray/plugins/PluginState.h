#pragma once
// The two texts the plug-ins' init functions fill, process-wide as the
// plug-in contract has them: the product text ("%p" in texts, captions and
// the primary tool tip) and the install folder ("$INSTALL_DIR" in menu
// entries). Both start empty and keep their last values. Used on the tray's
// user-interface thread only.
#include <string>

namespace SysTray {

std::wstring& ProductText();
std::wstring& InstallFolder();

} // namespace SysTray
