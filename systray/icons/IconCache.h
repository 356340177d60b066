#pragma once
// The folder of composed tray pictures: private to the user
// (<runtime>/traylamp/: $XDG_RUNTIME_DIR when absolute, else
// <root>/run/user/<uid>; 0700, the user's own, no link; the host's socket
// lives there too), the names of its files and their clean-up.
#include <string>

namespace SysTray {

class CIconCache {
public:
    // The cache folder, ending with "/", made when missing; "" when the
    // folder cannot be made or is not the user's private one.
    static std::string PrivateFolder();
    // "quorvaneicon_" + a hash of both full paths + "_" + the base's file
    // name without extension + "_overlay_" + the overlay's file name (its
    // folders dropped, so the name stays in the cache), ending in ".ico";
    // "" when either file name is empty. `overlayPath` is the resolved
    // overlay, so the same name in two folders gives two pictures.
    static std::wstring OverlayFileName(const std::wstring& basePath, const std::wstring& overlayPath);
    // "quorvaneicon_" + a hash of the full path + "_" + the base's file name
    // without extension + "_overlay__grayscale.ico".
    static std::wstring GreyFileName(const std::wstring& basePath);
    // Deletes the folder's regular "*.ico" files whose names hold
    // "quorvaneicon_"; links and other files stay. How many were deleted.
    static int CleanUp(const std::string& folder);
};

} // namespace SysTray
