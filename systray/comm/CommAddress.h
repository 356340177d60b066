#pragma once
// The D-Bus address of the tray's socket, as the server listens on it and
// a client connects to it.
#include <string>

namespace SysTray {

// "unix:path=" + the path with every byte outside D-Bus's plain set
// %-escaped, so that a ',' ';' or '=' in a folder name cannot add keys.
std::string CommSocketAddress(const std::string& socketPath);

} // namespace SysTray
