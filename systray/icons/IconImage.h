#pragma once
// Icon pictures with QtGui, no display needed: loading ".ico" files (any
// frame or the one of a chosen size and depth), greying, overlaying and
// saving them, and the program's own default picture.
#include <QImage>
#include <string>
#include <vector>

namespace SysTray {

class CIconImage {
public:
    // The file's bytes: a regular file of at most an icon file's size;
    // `followLinks` false refuses a link in the last component.
    static bool ReadFile(const std::string& path, std::string& bytes, bool followLinks = true);
    // The decoder's choice of frame (its first) of a valid icon file.
    static bool Load(const std::string& path, QImage& image, bool followLinks = true);
    // Only the frame of that size and depth; false when the file has none.
    static bool LoadFrame(const std::string& path, int size, int bits, QImage& image, bool followLinks = true);
    // Every frame of a valid icon file, decoded one by one; false, with
    // the reason, when the file cannot be read or is not a valid icon file
    // (then nothing of it reaches the image decoder).
    static bool LoadFrames(const std::string& path, std::vector<QImage>& frames, std::string& why);
    // How many frames a valid icon file holds; 0 when it is not one.
    static int FrameCount(const std::string& path);
    // Luminance in each pixel's colour, its alpha kept; false for no image.
    static bool Greyscale(QImage& image);
    // `overlay` drawn over `base` by its alpha at 0, 0.
    static QImage Overlay(const QImage& base, const QImage& overlay);
    // The image as an icon file in its folder, replaced in one step (a
    // link standing there is replaced, never followed).
    static bool Save(const std::string& path, const QImage& image);
    // The picture compiled into the program.
    static const QImage& Default();
};

} // namespace SysTray
