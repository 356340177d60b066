/*
 * Loads, composes and writes tray pictures as Qt images. A file passes through ReadFile, which
 * limits its kind and size, then CIconDir, which checks its structure, and only then reaches Qt's
 * ICO decoder; the compiled-in default is read from its pixel rows instead. Loaded, greyed and
 * overlaid pictures all come out as ARGB32, so one step's result can feed the next. Save encodes
 * in memory and replaces the target through a temporary file.
 */
#include "systray/icons/IconImage.h"

#include "systray/icons/IconDir.h"

#include "platform/fs/FileIo.h"

#include <QBuffer>
#include <QPainter>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace SysTray {

extern const unsigned char kDefaultIcon[];
extern const std::size_t kDefaultIconSize;

namespace {

bool Decode(const std::string& bytes, QImage& image)
{
    QImage decoded;
    // Naming the format keeps Qt from probing for other image types. `image` is assigned only
    // after a successful decode.
    if (!decoded.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()), "ICO") ||
        decoded.isNull())
        return false;
    image = decoded.convertToFormat(QImage::Format_ARGB32);
    return true;
}

} // namespace

bool CIconImage::ReadFile(const std::string& path, std::string& bytes, bool followLinks)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the check for a regular
    // file then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return false;
    struct stat st = {};
    // The size is checked before memory is set aside for the content.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= off_t(CIconDir::kMaxFileSize);
    if (ok) {
        bytes.assign(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t got = 0;
        while (ok && got < bytes.size()) {
            const ssize_t n = ::read(fd, &bytes[got], bytes.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            // A read of 0 means the file shrank after fstat and counts as failure, so success
            // means that all the bytes first reported were read.
            ok = n > 0;
            got += ok ? static_cast<std::size_t>(n) : 0;
        }
    }
    ::close(fd);
    return ok;
}

bool CIconImage::Load(const std::string& path, QImage& image, bool followLinks)
{
    std::string bytes, why;
    std::vector<CIconFrame> frames;
    // The decoder gets the whole file here, so Qt's reader decides which frame comes back;
    // LoadFrame is the way to a given size and depth.
    return ReadFile(path, bytes, followLinks) && CIconDir::Parse(bytes, frames, why) && Decode(bytes, image);
}

bool CIconImage::LoadFrame(const std::string& path, int size, int bits, QImage& image, bool followLinks)
{
    std::string bytes;
    if (!ReadFile(path, bytes, followLinks))
        return false;
    const std::string frame = CIconDir::ExtractFrame(bytes, size, size, bits);
    // The size is compared again after decoding, since ExtractFrame went only by the frame's
    // header.
    return !frame.empty() && Decode(frame, image) && image.width() == size && image.height() == size;
}

bool CIconImage::LoadFrames(const std::string& path, std::vector<QImage>& frames, std::string& why)
{
    frames.clear();
    std::string bytes;
    std::vector<CIconFrame> found;
    if (!ReadFile(path, bytes)) {
        why = "cannot be read as a file of an icon file's size";
        return false;
    }
    if (!CIconDir::Parse(bytes, found, why))
        return false;
    for (const CIconFrame& f : found) {
        QImage image;
        // Wrapping each frame as its own file makes the decoder return that very frame. One that
        // fails empties the list, so callers get all frames or none.
        if (!Decode(CIconDir::FrameFile(bytes, f), image)) {
            frames.clear();
            why = "a frame of " + std::to_string(f.width) + "x" + std::to_string(f.height) + " cannot be decoded";
            return false;
        }
        frames.push_back(std::move(image));
    }
    return true;
}

int CIconImage::FrameCount(const std::string& path)
{
    std::string bytes, why;
    std::vector<CIconFrame> frames;
    // Parse refuses a directory without entries, so 0 always means failure. Frames are counted by
    // their headers and not decoded.
    if (!ReadFile(path, bytes) || !CIconDir::Parse(bytes, frames, why))
        return 0;
    return static_cast<int>(frames.size());
}

bool CIconImage::Greyscale(QImage& image)
{
    if (image.isNull())
        return false;
    // This format is not premultiplied, so the weights apply to the real colours and alpha carries
    // over unchanged.
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QRgb p = row[x];
            // ITU-R BT.601 luma, rounded.
            const int grey = (qRed(p) * 299 + qGreen(p) * 587 + qBlue(p) * 114 + 500) / 1000;
            // Pure red gives (255 * 299 + 500) / 1000 = 76; the weights add up to 1000, so white
            // stays 255.
            row[x] = qRgba(grey, grey, grey, qAlpha(p));
        }
    }
    image = out;
    return true;
}

QImage CIconImage::Overlay(const QImage& base, const QImage& overlay)
{
    // The result has the base's size: the overlay is drawn unscaled from the top left corner, and
    // what reaches beyond is cut off.
    QImage out = base.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        // The inner block ends the painter before the image is converted.
        QPainter painter(&out);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.drawImage(0, 0, overlay);
    }
    return out.convertToFormat(QImage::Format_ARGB32);
}

bool CIconImage::Save(const std::string& path, const QImage& image)
{
    // Encoding in memory first means that a picture Qt cannot encode leaves no file behind.
    QByteArray data;
    {
        QBuffer buffer(&data);
        if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "ICO"))
            return false;
    }
    // The temporary file must be in the target's own folder, because rename works only within one
    // file system; a path without a slash is refused.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return false;
    // Named so that the cache's clean-up finds what a crash left.
    std::string temp = path.substr(0, slash + 1) + ".quorvaneicon_XXXXXX.ico";
    // The 4 is the length of ".ico" after the X's. mkstemps writes the chosen name into `temp`,
    // which the rename and unlink below use.
    const int fd = ::mkstemps(&temp[0], 4);
    if (fd < 0)
        return false;
    // Synced before the rename, so that the final name does not come to stand for data that never
    // reached the disk.
    const bool ok = Platform::WriteAll(fd, data.constData(), static_cast<std::size_t>(data.size())) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

namespace {

uint32_t Little32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The compiled-in icon's 16 x 16 BGRA rows (stored bottom-up) read
// directly: the default picture needs no image plugin at run time.
QImage DefaultFromRows()
{
    constexpr int kSide = 16;
    constexpr std::size_t kHeader = 40, kRows = kSide * kSide * 4;
    // 22 bytes are the 6-byte header and one 16-byte entry, whose last field, at 18, is the image
    // offset read next.
    if (kDefaultIconSize < 22)
        return QImage();
    const std::size_t offset = Little32(kDefaultIcon + 18);
    // The first test keeps the subtraction from wrapping. The image needs 40 + 1024 = 1064 bytes
    // from its offset on.
    if (offset > kDefaultIconSize || kDefaultIconSize - offset < kHeader + kRows)
        return QImage();
    const unsigned char* header = kDefaultIcon + offset;
    // The stored height must be 32, since it counts the mask rows along with the 16 colour rows.
    if (Little32(header) != kHeader || Little32(header + 4) != kSide || Little32(header + 8) != 2 * kSide ||
        (header[14] | header[15] << 8) != 32)
        return QImage();
    const unsigned char* rows = header + kHeader;
    QImage image(kSide, kSide, QImage::Format_ARGB32);
    for (int y = 0; y < kSide; ++y) {
        // The top row is stored last: y = 0 reads stored row 15, at byte 15 * 64 = 960.
        const unsigned char* row = rows + std::size_t(kSide - 1 - y) * kSide * 4;
        for (int x = 0; x < kSide; ++x, row += 4)
            image.setPixel(x, y, qRgba(row[2], row[1], row[0], row[3]));
    }
    return image;
}

} // namespace

const QImage& CIconImage::Default()
{
    // Built once, on the first call. Data that does not match the expected layout gives a null
    // image, which then stays for the life of the process.
    static const QImage image = DefaultFromRows();
    return image;
}

} // namespace SysTray
