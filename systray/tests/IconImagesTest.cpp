// Icon pictures: the icon-file reader, greying and overlays against the
// expected pictures that tests/data/icons/make_icons.py computes, saving,
// and the names and folder of the icon cache.
#include "systray/icons/IconCache.h"
#include "systray/icons/IconDir.h"
#include "systray/icons/IconImage.h"
#include "platform/text/Utf.h"
#include "tests/support/TempRoot.h"

#include <QCoreApplication>
#include <cstdlib>
#include <cwchar>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using SysTray::CIconCache;
using SysTray::CIconDir;
using SysTray::CIconFrame;
using SysTray::CIconImage;

std::string Data(const std::string& name)
{
    return std::string(QV_TRAY_ICON_DATA) + "/" + name;
}

std::string Bytes(const std::string& name)
{
    std::string bytes;
    // ASSERT_ macros return void, so a helper with a result can only use EXPECT_. A failed read
    // marks the test as failed, and the caller goes on with the bytes as they stand.
    EXPECT_TRUE(CIconImage::ReadFile(Data(name), bytes)) << name;
    return bytes;
}

QImage Golden(const std::string& name)
{
    QImage image(QString::fromStdString(Data(name)), "PNG");
    EXPECT_FALSE(image.isNull()) << name;
    return image.convertToFormat(QImage::Format_ARGB32);
}

// The largest difference of two pictures, colour counted only where the
// expected pixel is not transparent (a decoder keeps no colour there).
int Difference(const QImage& expected, const QImage& actual)
{
    // No channel can differ by more than 255, so 1000 fails any tolerance. Leaving here also keeps
    // pixel() inside both pictures.
    if (expected.size() != actual.size())
        return 1000;
    int worst = 0;
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x) {
            const QRgb e = expected.pixel(x, y), a = actual.pixel(x, y);
            // Alpha counts at every pixel. Example: alpha 0 on both sides with red 0 and 200 gives
            // 0, but alpha 255 on both sides with red 100 and 103 gives 3, too much for a
            // tolerance of 2.
            worst = std::max(worst, std::abs(qAlpha(e) - qAlpha(a)));
            if (qAlpha(e) != 0)
                for (int d : {qRed(e) - qRed(a), qGreen(e) - qGreen(a), qBlue(e) - qBlue(a)})
                    worst = std::max(worst, std::abs(d));
        }
    return worst;
}

// Asks for exactly 16 pixels at 32 bits, with no fallback to another frame, so the file passed in
// must hold such a frame.
QImage Frame(const std::string& name)
{
    QImage image;
    EXPECT_TRUE(CIconImage::LoadFrame(Data(name), 16, 32, image)) << name;
    return image;
}

TEST(IconDirTest, FramesAreReadFromTheirOwnHeaders)
{
    struct Case {
        const char* file;
        // The order is that of the file's directory. multi.ico holds 16x16 twice, so a frame is
        // only identified by its size together with its bit depth.
        std::vector<std::string> frames; // "width x height x bits", "png" when compressed
        bool has16x32;
    } cases[] = {
        {"base.ico", {"16x16x32"}, true},
        {"multi.ico", {"32x32x32", "16x16x8", "16x16x32"}, true},
        {"eight.ico", {"16x16x8"}, false},
        {"overlay_png.ico", {"16x16x32png"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<CIconFrame> frames;
        std::string why;
        ASSERT_TRUE(CIconDir::Parse(Bytes(c.file), frames, why)) << why;
        std::vector<std::string> seen;
        for (const CIconFrame& f : frames)
            seen.push_back(std::to_string(f.width) + "x" + std::to_string(f.height) + "x" + std::to_string(f.bits) +
                           (f.png ? "png" : ""));
        EXPECT_EQ(c.frames, seen);
        // An empty string is ExtractFrame's "no such frame". eight.ico has the right size but only
        // 8 bits, so it must come back empty.
        EXPECT_EQ(c.has16x32, !CIconDir::ExtractFrame(Bytes(c.file), 16, 16, 32).empty());
        EXPECT_EQ(int(c.frames.size()), CIconImage::FrameCount(Data(c.file)));
    }
}

TEST(IconDirTest, MalformedFilesAreRefused)
{
    const std::string good = Bytes("base.ico");
    // Overwrites bytes in place and keeps the file's length, so each case differs from a good file
    // in one field only.
    auto with = [&good](std::size_t at, std::string bytes) {
        std::string out = good;
        out.replace(at, bytes.size(), bytes);
        return out;
    };
    // The header takes 6 bytes and the single directory entry 16, so the size is at 14, the offset
    // at 18 and the image header at 22. "size wraps": 22 + 0xffffffff is 21 in 32 bits, which
    // would look like an end inside the file. The explicit string lengths keep the zero bytes, at
    // which a plain literal would end.
    struct Case {
        const char* name;
        std::string bytes;
        // Searched for as a part of the message. The too large case is all zeros and would fail
        // the header check as well, so its text shows that the size is tested first.
        const char* why;
    } cases[] = {
        {"empty", "", "no icon file header"},
        {"cursor type", with(2, std::string("\2\0", 2)), "no icon file header"},
        {"no frames", with(4, std::string("\0\0", 2)), "the directory does not fit"},
        {"directory past the end", with(4, std::string("\xff\xff", 2)), "the directory does not fit"},
        {"truncated", good.substr(0, good.size() - 1), "lies outside the file"},
        {"offset past the end", with(18, std::string("\xf0\xff\xff\xff", 4)), "lies outside the file"},
        {"size wraps", with(14, std::string("\xff\xff\xff\xff", 4)), "lies outside the file"},
        {"offset inside the directory", with(18, std::string("\x02\0\0\0", 4)), "lies outside the file"},
        {"odd bitmap height", with(22 + 8, std::string("\x21\0\0\0", 4)), "no readable image header"},
        {"zero width", with(22 + 4, std::string("\0\0\0\0", 4)), "no readable image header"},
        {"too large", std::string(CIconDir::kMaxFileSize + 1, '\0'), "larger than an icon file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CIconFrame> frames;
        std::string why;
        EXPECT_FALSE(CIconDir::Parse(c.bytes, frames, why));
        EXPECT_NE(std::string::npos, why.find(c.why)) << why;
        EXPECT_EQ("", CIconDir::ExtractFrame(c.bytes, 16, 16, 32));
    }
}

TEST(IconImageTest, GreyAndOverlayMatchTheExpectedPictures)
{
    QImage grey = Frame("base.ico");
    // Greyscale changes the picture in place, so it gets a freshly loaded frame of its own.
    ASSERT_TRUE(CIconImage::Greyscale(grey));
    EXPECT_LE(Difference(Golden("grey_base.png"), grey), 2);
    // The same frame out of a file of several.
    EXPECT_LE(Difference(Frame("base.ico"), Frame("multi.ico")), 0);
    // The overlay comes from two files, one of them with a compressed frame, and both must lead to
    // the same expected picture.
    for (const char* overlay : {"overlay.ico", "overlay_png.ico"}) {
        SCOPED_TRACE(overlay);
        EXPECT_LE(Difference(Golden("base_with_overlay.png"), CIconImage::Overlay(Frame("base.ico"), Frame(overlay))), 2);
        EXPECT_LE(Difference(Golden("base2_with_overlay.png"), CIconImage::Overlay(Frame("base2.ico"), Frame(overlay))),
                  2);
    }
    // Only 8-bit frames: no 32-bit one to take, the decoder's choice loads.
    QImage image;
    EXPECT_FALSE(CIconImage::LoadFrame(Data("eight.ico"), 16, 32, image));
    EXPECT_TRUE(CIconImage::LoadFrame(Data("eight.ico"), 16, 8, image));
    EXPECT_TRUE(CIconImage::Load(Data("eight.ico"), image));
    EXPECT_EQ(QSize(16, 16), image.size());
    QImage none;
    EXPECT_FALSE(CIconImage::Greyscale(none));
    EXPECT_FALSE(CIconImage::Default().isNull());
    EXPECT_EQ(QSize(16, 16), CIconImage::Default().size());
}

} // namespace

namespace SysTray {
// Declared outside the unnamed namespace, where the names would mean other, undefined objects. The
// array has no bound here, so sizeof cannot be used and the size comes as a second symbol.
extern const unsigned char kDefaultIcon[];
extern const std::size_t kDefaultIconSize;
} // namespace SysTray

namespace {

// The default picture is the compiled-in icon, also with no image plugin
// to be found: checked in a child run of this test whose plugin path is
// empty.
TEST(DefaultPicture, NeedsNoImagePlugin)
{
    const QByteArray icon(reinterpret_cast<const char*>(SysTray::kDefaultIcon), int(SysTray::kDefaultIconSize));
    // The variable is set only for the child started below. A separate process is needed because
    // the parent decodes with the ICO plugin, and Qt keeps a plugin once it is loaded.
    if (std::getenv("QV_TRAY_NO_PLUGINS")) {
        QCoreApplication::setLibraryPaths({QStringLiteral("/nonexistent")});
        // Proves the precondition: if Qt could still decode the icon, the checks after it would
        // say nothing about a run without plugins.
        ASSERT_TRUE(QImage::fromData(icon, "ICO").isNull()) << "an ICO plugin was still found";
        ASSERT_FALSE(CIconImage::Default().isNull());
        EXPECT_EQ(QSize(16, 16), CIconImage::Default().size());
        return;
    }
    const QImage decoded = QImage::fromData(icon, "ICO").convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(decoded.isNull());
    EXPECT_EQ(decoded, CIconImage::Default().convertToFormat(QImage::Format_ARGB32));

    // The link leads to the running test program, so the child is the same binary whatever the
    // working directory or argv[0]. It is an array because argv takes writable strings.
    char self[] = "/proc/self/exe";
    // Must stay equal to this test's name: a run whose filter matches no test also exits with 0
    // and would pass unnoticed.
    std::string filter = "--gtest_filter=DefaultPicture.NeedsNoImagePlugin";
    char* argv[] = {self, &filter[0], nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.emplace_back("QV_TRAY_NO_PLUGINS=1");
    // The pointers are taken only after the last emplace_back, since a growing vector moves its
    // strings and would leave earlier pointers dangling.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(0, ::posix_spawn(&child, self, nullptr, nullptr, argv, envp.data()));
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // The child exits with 0 only if its checks passed; a crash fails WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

class IconCacheTest : public QvTest::CTempRootTest {
protected:
    void SetUp() override
    {
        CTempRootTest::SetUp();
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // Copied at once, because the setenv below may invalidate the pointer that getenv
        // returned.
        m_old = runtime ? runtime : "";
        m_had = runtime != nullptr;
        ::setenv("XDG_RUNTIME_DIR", Root().c_str(), 1);
    }
    void TearDown() override
    {
        if (m_had)
            ::setenv("XDG_RUNTIME_DIR", m_old.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        CTempRootTest::TearDown();
    }
    std::string m_old;
    // Tells an unset variable from one set to an empty text, so that TearDown restores exactly
    // what was there.
    bool m_had = false;
};

TEST_F(IconCacheTest, SavedPicturesLoadBackAndNamesStayInTheFolder)
{
    const std::string folder = CIconCache::PrivateFolder();
    ASSERT_EQ(Root() + "/traylamp/", folder);
    const QImage overlaid = CIconImage::Overlay(Frame("base.ico"), Frame("overlay.ico"));
    ASSERT_TRUE(CIconImage::Save(folder + "quorvaneicon_a.ico", overlaid));
    QImage back;
    ASSERT_TRUE(CIconImage::Load(folder + "quorvaneicon_a.ico", back, false));
    EXPECT_LE(Difference(Golden("base_with_overlay.png"), back), 2);
    // No temporary file is left beside it.
    EXPECT_EQ(1, CIconCache::CleanUp(folder));

    // "quorvaneicon_" + 16 hex digits of the full paths + "_" + the file
    // names; always one component ending in ".ico".
    struct Case {
        const wchar_t* base;
        const wchar_t* overlay;
        // A null tail means the pair is refused with an empty name. Otherwise only the last
        // extension is cut, so one.v2.ico gives "one.v2", a backslash separates folders like a
        // slash, and "passwd" gets an ".ico" it did not have.
        const wchar_t* tail;
    } cases[] = {
        {L"/x/one.ico", L"/s/over.ico", L"_one_overlay_over.ico"},
        {L"/x/one.v2.ico", L"sub\\over.ico", L"_one.v2_overlay_over.ico"},
        {L"one", L"../../x.ico", L"_one_overlay_x.ico"},
        {L"/x/one.ico", L"/etc/passwd", L"_one_overlay_passwd.ico"},
        {L"/x/one.ico", L"/s/OVER.ICO", L"_one_overlay_OVER.ico"},
        {L"/x/one.ico", L"..", nullptr},
        {L"/x/one.ico", L"sub/", nullptr},
        {L"", L"over.ico", nullptr},
    };
    const std::wstring prefix = L"quorvaneicon_";
    for (const Case& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(c.overlay));
        const std::wstring name = CIconCache::OverlayFileName(c.base, c.overlay);
        if (!c.tail) {
            EXPECT_EQ(L"", name);
            continue;
        }
        // For the first case 13 + 16 + 21 = 50 characters. Fatal, because the substr calls below
        // throw on a name that is too short.
        ASSERT_EQ(prefix.size() + 16 + std::wcslen(c.tail), name.size());
        EXPECT_EQ(prefix, name.substr(0, prefix.size()));
        // The tail starts with "_", which is no hex digit, so the first other character at 29
        // proves 16 lower-case hex digits.
        EXPECT_EQ(prefix.size() + 16, name.find_first_not_of(L"0123456789abcdef", prefix.size()));
        EXPECT_EQ(c.tail, name.substr(prefix.size() + 16));
        EXPECT_EQ(std::wstring::npos, name.find(L'/'));
    }
    // Same file names from other folders: other pictures.
    const std::wstring one = CIconCache::OverlayFileName(L"/a/one.ico", L"/s/ov.ico");
    // The name must be repeatable, or a cached picture would never be found again.
    EXPECT_EQ(one, CIconCache::OverlayFileName(L"/a/one.ico", L"/s/ov.ico"));
    for (const auto& other : {CIconCache::OverlayFileName(L"/a/one.ico", L"/s/sub/ov.ico"),
                              CIconCache::OverlayFileName(L"/b/one.ico", L"/s/ov.ico")})
        EXPECT_NE(one, other);
    EXPECT_NE(CIconCache::GreyFileName(L"/a/one.ico"), CIconCache::GreyFileName(L"/b/one.ico"));
    const std::wstring grey = CIconCache::GreyFileName(L"/x/one.ico");
    EXPECT_EQ(prefix, grey.substr(0, prefix.size()));
    // Grey pictures share the overlay scheme with "_grayscale" in the overlay's place, hence the
    // double underscore.
    EXPECT_EQ(L"_one_overlay__grayscale.ico", grey.substr(prefix.size() + 16));
    // Whatever the overlay's name, the clean-up finds the picture.
    for (const wchar_t* overlay : {L"/etc/passwd", L"/s/OVER.ICO"})
        ASSERT_TRUE(CIconImage::Save(folder + Platform::WideToUtf8(CIconCache::OverlayFileName(L"/x/one.ico", overlay)),
                                     overlaid));
    // The first clean-up emptied the folder, so the 2 are just the pictures saved in the loop.
    EXPECT_EQ(2, CIconCache::CleanUp(folder));
    EXPECT_EQ(L"", CIconCache::GreyFileName(L"/x/"));
}

TEST_F(IconCacheTest, TheFolderIsTheUsersPrivateOneOrNone)
{
    const std::string folder = Root() + "/traylamp";
    // Created with wider rights on purpose: the check for 0700 below shows that PrivateFolder
    // tightens a folder that the user already owns.
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    EXPECT_EQ(folder + "/", CIconCache::PrivateFolder());
    struct stat st = {};
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    // Giving a folder to another user takes root rights, so this test stops here when run without
    // them.
    ASSERT_EQ(0, ::chown(folder.c_str(), 65534, 65534));
    EXPECT_EQ("", CIconCache::PrivateFolder());
    ASSERT_EQ(0, ::rmdir(folder.c_str()));
    // The link's target has the right owner and mode, so being a link is the only reason left to
    // refuse it.
    ASSERT_EQ(0, ::mkdir((Root() + "/elsewhere").c_str(), 0700));
    ASSERT_EQ(0, ::symlink((Root() + "/elsewhere").c_str(), folder.c_str()));
    EXPECT_EQ("", CIconCache::PrivateFolder());
    ::setenv("XDG_RUNTIME_DIR", "relative", 1);
    EXPECT_EQ("", CIconCache::PrivateFolder());
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ("", CIconCache::PrivateFolder());
}

} // namespace
