// The controller's icons: the shell's retries, what each operation does to
// an absent icon, overlays and grey pictures through the user's icon cache,
// tool tips, balloons and the icons' mouse messages.
#include "systray/icons/IconCache.h"
#include "systray/icons/IconImage.h"
#include "systray/skins/SkinPaths.h"
#include "systray/tests/DialogFixture.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <unistd.h>

namespace {

using namespace TrayTest;

// Refuses the first `failNext` balloons.
class CIconRecordingNotifier : public INotifier {
public:
    bool ShowBalloon(const CNotifyIconRecord& record) override
    {
        // Recorded before the refusal, so the vector counts attempts and not balloons shown: one
        // success and four refusals make 5.
        balloons.push_back(record);
        if (failNext > 0) {
            --failNext;
            return false;
        }
        return true;
    }
    unsigned LastError() const override { return 1460; }
    int failNext = 0;
    std::vector<CNotifyIconRecord> balloons;
};

std::string IconsData(const std::string& name)
{
    return std::string(QV_TRAY_ICON_DATA) + "/" + name;
}

// `extra` is pasted straight after the last attribute, so it has to bring its own leading space.
std::string IconsItem(const std::string& id, const std::string& extra = "")
{
    return "<MenuItem ID=\"" + id + "\" TextID=\"" + id + "\" Implementor=\"DLL\"" + extra +
           "><DLL>a.so</DLL><StatusFunction>Status0</StatusFunction><ActionFunction>Action</ActionFunction></MenuItem>";
}

// Runs the dialog against real icon files in a temporary program folder. The shell is a recorder,
// so the tests compare the list of calls, the last record of each icon and the log text.
class TrayIconsTest : public TrayDialogTest {
protected:
    void SetUp() override
    {
        TrayDialogTest::SetUp();
        // mkdir makes one level at a time, so each parent comes before its child.
        for (const char* folder : {"/prog", "/prog/SystemTrayIcons", "/prog/SystemTrayIcons/sub"})
            ASSERT_EQ(0, ::mkdir((Root() + folder).c_str(), 0700));
        m_folders = std::make_unique<SysTray::CSkinFolders>(Root() + "/prog", false, "Skins");
        // Target name first, then the source. one.ico and two.ico are different pictures,
        // three.ico has several frames, and eight.ico has no 32-bit frame, which the overlay
        // failures rely on.
        const std::pair<const char*, const char*> icons[] = {
            {"one.ico", "base.ico"},   {"two.ico", "base2.ico"},       {"three.ico", "multi.ico"},
            {"eight.ico", "eight.ico"}, {"overlay.ico", "overlay.ico"}, {"sub/ov.ico", "overlay_png.ico"}};
        for (const auto& [to, from] : icons)
            CopyFile(IconsData(from), Icons(to), 0644);
    }
    std::string Icons(const std::string& name) const { return Root() + "/prog/SystemTrayIcons/" + name; }
    std::string Cache(const std::string& name = "") const { return Root() + "/run/traylamp/" + name; }
    // The cache names of `base` with `overlay`, and of `base` grey, both
    // files of the tray icons' folder (`overlay` any full path).
    static std::string CacheName(const std::string& base, const std::string& overlay)
    {
        // The name comes from the cache's own code, so these tests check which file is used and
        // not how the hash is made. Both arguments must be the full resolved paths, as the hash
        // covers them.
        return Platform::WideToUtf8(
            SysTray::CIconCache::OverlayFileName(Platform::Utf8ToWide(base), Platform::Utf8ToWide(overlay)));
    }
    std::string Cached(const std::string& base, const std::string& overlay) const
    {
        return Cache(CacheName(Icons(base), Icons(overlay)));
    }
    std::string Grey(const std::string& base) const
    {
        return Cache(Platform::WideToUtf8(SysTray::CIconCache::GreyFileName(Platform::Utf8ToWide(Icons(base)))));
    }

    // By default entry Two is the default entry and only a second icon file is configured, so icon
    // 3 has no picture. Returns a running dialog whose start-up calls are already forgotten.
    CSysTrayIconDlg& StartIcons(const std::string& menu = IconsItem("One") + IconsItem("Two", " Default=\"true\""),
                                const std::string& extra = "<SecondIconFileName>two.ico</SecondIconFileName>")
    {
        WriteConfig(Config(kInitA, menu, extra));
        CTrayPorts ports = Ports();
        ports.notifier = &m_notifier;
        ports.skinFolders = m_folders.get();
        // The new dialog is built before the pointer lets go of the old one, so a test that starts
        // a second one resets m_dialog first. Otherwise the old dialog's removal calls would fall
        // into the new one's start-up.
        m_dialog = std::make_unique<CSysTrayIconDlg>(L"", ports);
        m_dialog->InitializeDialog();
        EXPECT_TRUE(m_dialog->IsInitialized());
        // Drops what the start-up did and moves the log mark to its end, so the counts and call
        // lists in the tests begin at zero.
        m_shell.calls.clear();
        m_shell.records.clear();
        m_logMark = LogText().size();
        return *m_dialog;
    }
    // The picture the shell was last given for the icon.
    QImage Shown(int id) const
    {
        const CNotifyIconRecord& record = m_dialog->IconRecord(id);
        // An icon drawn without a picture gives a null QImage, which compares unequal to a loaded
        // frame.
        return record.image ? *record.image : QImage();
    }
    static QImage Frame(const std::string& path)
    {
        QImage image;
        EXPECT_TRUE(SysTray::CIconImage::LoadFrame(path, 16, 32, image)) << path;
        return image;
    }
    // Equal but for the rounding of a saved and reloaded translucent pixel.
    static bool Near(const QImage& a, const QImage& b)
    {
        if (a.size() != b.size())
            return false;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                // Alpha may differ by 1 and colour by 2, the colour only where `a` is not fully
                // transparent. Example: alpha 128 against 129 passes, 128 against 130 does not.
                if (std::abs(qAlpha(p) - qAlpha(q)) > 1 ||
                    (qAlpha(p) && (std::abs(qRed(p) - qRed(q)) > 2 || std::abs(qGreen(p) - qGreen(q)) > 2 ||
                                   std::abs(qBlue(p) - qBlue(q)) > 2)))
                    return false;
            }
        return true;
    }
    static std::wstring Display() { return CSkinHelper::GetProductDisplayName(); }

    CIconRecordingNotifier m_notifier;
    std::unique_ptr<SysTray::CSkinFolders> m_folders;
};

TEST_F(TrayIconsTest, ShellCallsAreTriedFourTimesWithoutPause)
{
    CSysTrayIconDlg& dialog = StartIcons();
    // With 3 failures there are 4 calls, 3 retry lines and success; with 4 there are 4 calls, 4
    // retry lines and the final error. 5 shows that no fifth try is made.
    for (int failures = 0; failures <= 5; ++failures) {
        SCOPED_TRACE(failures);
        m_shell.calls.clear();
        m_shell.failNext = failures;
        const std::size_t mark = LogText().size();
        EXPECT_EQ(failures < 4, dialog.ShowTrayIcon(1));
        EXPECT_EQ(std::size_t(std::min(failures + 1, 4)), m_shell.calls.size());
        const std::string logged = LogText().substr(mark);
        EXPECT_EQ(std::min(failures, 4), Count(logged, "Shell_NotifyIcon() failed. Action: Show Primary Icon Retry"));
        EXPECT_EQ(failures >= 4 ? 1 : 0,
                  Count(logged, "Retry attempt #4 Method:ShellNotify Error Code: 1460"));
        EXPECT_EQ(failures >= 4 ? 1 : 0,
                  Count(logged, "Shell_NotifyIcon() to show IconId:1 failed. Method: ShowTrayIcon"));
        // After 5 failures one refusal is still pending; it must not reach a later call, such as
        // the removal at the dialog's end.
        m_shell.failNext = 0;
    }
}

TEST_F(TrayIconsTest, OperationsOnAnAbsentIconFailWithTheirText)
{
    CSysTrayIconDlg& dialog = StartIcons();
    auto image = std::make_shared<const QImage>(Frame(Icons("one.ico")));
    struct Case {
        // Compared word for word: some texts have a blank before the number and others have none,
        // so each must be copied exactly from its method.
        const char* logged;
        // The lambdas refer to the dialog and run only in the loop below, where the log mark is
        // taken just before each call.
        std::function<bool()> call;
    } cases[] = {
        {"Tray IconId2 not found in system tray. Method: HideTrayIcon", [&] { return dialog.HideTrayIcon(2); }},
        {"Tray IconId3 not found in system tray. Method: ShowTrayIcon", [&] { return dialog.ShowTrayIcon(3); }},
        {"Tray IconId2 not found in system tray. Method: ModifyIcon", [&] { return dialog.ModifyIcon(image, L"x", 2); }},
        {"Tray IconId2 not found in system tray. Method: ChangeTrayIcon",
         [&] { return dialog.ChangeTrayIcon(L"two.ico", 2); }},
        {"Tray IconId 3 not found in system tray. Method: SetTrayIconToolTip",
         [&] { return dialog.SetTrayIconToolTip(L"<Tooltips><Tip>x</Tip></Tooltips>", 3); }},
        {"Tray IconId 2 not found in system tray. Method: InactivateTrayIcon",
         [&] { return dialog.InactivateTrayIcon(2); }},
        {"Tray IconId3 not found in system tray. Method: RemoveOverlayFromTrayIcon",
         [&] { return dialog.RemoveOverlayFromTrayIcon(3); }},
        {"Tray IconId2 not found in system tray. Method: AddOverlayToTrayIcon",
         [&] { return dialog.AddOverlayToTrayIcon(L"overlay.ico", 2); }},
        {"Tray IconId0 not found in system tray. Method: HideTrayIcon", [&] { return dialog.HideTrayIcon(0); }},
        {"Tray IconId4 not found in system tray. Method: ShowTrayIcon", [&] { return dialog.ShowTrayIcon(4); }},
        {"Tray IconId 0 not a valid input. Method: DrawAdditionalTrayIcon",
         [&] { return dialog.DrawAdditionalTrayIcon(0, L""); }},
        {"Tray IconId 4 not a valid input. Method: DrawAdditionalTrayIcon",
         [&] { return dialog.DrawAdditionalTrayIcon(4, L""); }},
        {"Tray IconId 1 not a valid input. Method: DrawAdditionalTrayIcon",
         [&] { return dialog.DrawAdditionalTrayIcon(1, L""); }},
        {"Tray IconId 0 not a valid input. Method: RemoveAdditionalTrayIcon",
         [&] { return dialog.RemoveAdditionalTrayIcon(0); }},
        {"Tray IconId 4 not a valid input. Method: RemoveAdditionalTrayIcon",
         [&] { return dialog.RemoveAdditionalTrayIcon(4); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        const std::size_t mark = LogText().size();
        EXPECT_FALSE(c.call());
        EXPECT_EQ(1, Count(LogText().substr(mark), c.logged));
        // The refusal comes before the shell is reached. The list is never cleared in this loop,
        // so one stray call would fail every later case as well.
        EXPECT_TRUE(m_shell.calls.empty());
    }
    EXPECT_FALSE(dialog.IsTrayIconPresent(2));
    EXPECT_FALSE(dialog.IsTrayIconPresent(0));
    EXPECT_FALSE(dialog.IsTrayIconPresent(4));
    // Icon 1 gone: an overlay draws it first, the other operations fail.
    EXPECT_TRUE(dialog.RemoveTrayIcon());
    EXPECT_FALSE(dialog.IsTrayIconPresent(1));
    EXPECT_FALSE(dialog.HideTrayIcon(1));
    EXPECT_TRUE(dialog.AddOverlayToTrayIcon(L"overlay.ico", 1));
    EXPECT_TRUE(dialog.IsTrayIconPresent(1));
    // The refused HideTrayIcon leaves no entry. The overlay call makes two: the plain icon is
    // drawn again with the product text as its tip, then modified to the composed picture.
    EXPECT_EQ((std::vector<std::string>{"remove 1", "draw 1 Prod-a", "modify 1 " + Cached("one.ico", "overlay.ico")}),
              m_shell.calls);
}

TEST_F(TrayIconsTest, SecondaryIconsAreDrawnOnceAndRemoved)
{
    CSysTrayIconDlg& dialog = StartIcons();
    EXPECT_TRUE(dialog.DrawAdditionalTrayIcon(2, L"<Tooltips><Tip>first</Tip></Tooltips>"));
    EXPECT_TRUE(dialog.IsTrayIconPresent(2));
    const std::string display = Platform::WideToUtf8(Display());
    // The icon is drawn with an empty tip and the text follows in a call of its own, so two
    // entries are expected.
    EXPECT_EQ((std::vector<std::string>{"draw 2 ", "tip 2 " + display + "\nfirst"}), m_shell.calls);
    EXPECT_EQ(Platform::Utf8ToWide(Icons("two.ico")), dialog.IconRecord(2).imageSource);
    EXPECT_EQ(1125u, dialog.IconRecord(2).callbackMessage);
    // Already there: nothing changes, the tool tip stays.
    m_shell.calls.clear();
    EXPECT_TRUE(dialog.DrawAdditionalTrayIcon(2, L"<Tooltips><Tip>second</Tip></Tooltips>"));
    EXPECT_TRUE(m_shell.calls.empty());
    EXPECT_EQ(Display() + L"\nfirst", dialog.IconRecord(2).tip);
    // No third file configured: drawn without a picture.
    EXPECT_TRUE(dialog.DrawAdditionalTrayIcon(3, L""));
    // A missing picture is logged but does not stop the drawing: the call returns true and the
    // icon counts as present.
    EXPECT_FALSE(dialog.IconRecord(3).image);
    EXPECT_NE(std::string::npos, Logged().find("Could not find the third tray icon file. Method:DrawAdditionalTrayIcon"));
    EXPECT_TRUE(dialog.AddOverlayToTrayIcon(L"overlay.ico", 2));
    m_shell.calls.clear();
    EXPECT_TRUE(dialog.RemoveAdditionalTrayIcon(2));
    EXPECT_FALSE(dialog.IsTrayIconPresent(2));
    // The overlay was set just before the removal, so an empty name shows that removing the icon
    // also forgets its overlay.
    EXPECT_EQ(L"", dialog.OverlayName(2));
    EXPECT_EQ(std::vector<std::string>{"remove 2"}, m_shell.calls);
    // A refused removal is reported and the icon counts as gone all the same.
    m_shell.failNext = 4;
    // Four refusals use up all the tries of one shell call; with three the last try would succeed.
    EXPECT_FALSE(dialog.RemoveAdditionalTrayIcon(3));
    EXPECT_FALSE(dialog.IsTrayIconPresent(3));
    EXPECT_NE(std::string::npos,
              Logged().find("Shell_NotifyIcon() failed to remove third tray icon. Method:DrawAdditionalTrayIcon"));
}

TEST_F(TrayIconsTest, ToolTipsAreTheDisplayNameAndTheTranslatedLines)
{
    CSysTrayIconDlg& dialog = StartIcons();
    const std::wstring display = Display();
    const std::wstring longLine(200, L'x');
    struct Case {
        const wchar_t* name;
        // "One" has a translation and "two" has none, so it stays as written; the empty line is
        // left out. The long case builds its expected text from the display name, so it holds for
        // a name of any length.
        std::wstring xml, tip;
    } cases[] = {
        {L"plain text", L"Agent running", display},
        {L"no lines", L"<Tooltips/>", display},
        {L"other root", L"<Other><Tip>a</Tip></Other>", display},
        {L"translated lines", L"<Tooltips><Tip>One</Tip><Tip>two</Tip><Tip></Tip></Tooltips>",
         display + L"\nOne (en)\ntwo"},
        {L"cut at 127", L"<Tooltips><Tip>" + longLine + L"</Tip></Tooltips>",
         (display + L"\n" + longLine).substr(0, 127)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(c.name));
        m_shell.calls.clear();
        EXPECT_TRUE(dialog.SetTrayIconToolTip(c.xml, 1));
        EXPECT_EQ(c.tip, dialog.IconRecord(1).tip);
        // Only the tip flag is set, so a change of the text does not send the picture again.
        EXPECT_EQ(CNotifyIconRecord::kTip, m_shell.records.back().flags);
        EXPECT_EQ(1u, m_shell.calls.size());
    }
    // The primary icon's first tool tip is the product text, cut as well.
    SysTray::ProductText() = std::wstring(300, L'p');
    // The product text is used when the icon is drawn, so the icon has to go and be drawn again
    // for the new text to show. 300 characters are cut to 127.
    dialog.RemoveTrayIcon();
    EXPECT_TRUE(dialog.DrawTrayIcon());
    EXPECT_EQ(std::wstring(127, L'p'), dialog.IconRecord(1).tip);
}

TEST_F(TrayIconsTest, BalloonsAreCutAndAnEmptyOneIsNotShown)
{
    CSysTrayIconDlg& dialog = StartIcons();
    // An empty message is refused before the notifier is asked, but title and message are still
    // logged.
    EXPECT_FALSE(dialog.ShowBubble(L"title", L"", 5000, 1));
    EXPECT_TRUE(m_notifier.balloons.empty());
    EXPECT_NE(std::string::npos, Logged().find("Title: title, Message: "));
    EXPECT_TRUE(dialog.ShowBubble(std::wstring(100, L't'), std::wstring(300, L'm'), 5000, 2));
    ASSERT_EQ(1u, m_notifier.balloons.size());
    // The reference is good only until the next ShowBubble, whose push_back may move the records.
    const CNotifyIconRecord& shown = m_notifier.balloons[0];
    // 100 characters are cut to 63 and 300 to 255, while time-out and flags pass through
    // unchanged.
    EXPECT_EQ(std::wstring(63, L't'), shown.infoTitle);
    EXPECT_EQ(std::wstring(255, L'm'), shown.infoText);
    EXPECT_EQ(5000u, shown.infoTimeoutMs);
    EXPECT_EQ(2u, shown.infoFlags);
    EXPECT_EQ(CNotifyIconRecord::kInfo, shown.flags);
    EXPECT_EQ(1, shown.id);
    // Refused 4 times: false with the error.
    m_notifier.failNext = 4;
    EXPECT_FALSE(dialog.ShowBubble(L"t", L"m", 1000, 0));
    // One balloon shown before plus four refused tries. The shell list stays empty, as balloons go
    // through the notifier alone.
    EXPECT_EQ(5u, m_notifier.balloons.size());
    EXPECT_EQ(4, Count(Logged(), "Action: ShowBubble for Primary Icon Retry attempt #"));
    EXPECT_NE(std::string::npos, Logged().find("Shell_NotifyIcon returned with error 1460"));
    EXPECT_TRUE(m_shell.calls.empty());
}

TEST_F(TrayIconsTest, OverlaysAndGreyPicturesComeFromTheCache)
{
    CSysTrayIconDlg& dialog = StartIcons();
    const QImage base = Frame(Icons("one.ico"));
    EXPECT_EQ(Platform::Utf8ToWide(Icons("one.ico")), dialog.IconRecord(1).imageSource);
    EXPECT_TRUE(dialog.AddOverlayToTrayIcon(L"overlay.ico", 1));
    const std::string cached = Cached("one.ico", "overlay.ico");
    EXPECT_EQ(Platform::Utf8ToWide(cached), dialog.IconRecord(1).imageSource);
    EXPECT_EQ(L"overlay.ico", dialog.OverlayName(1));
    EXPECT_NE(base, Shown(1));
    // This line is logged once for each picture composed, so its count tells a cache hit from new
    // work: it stays at 1 for the repeated call and becomes 2 with the new base.
    EXPECT_EQ(1, Count(Logged(), "not found, creating a new one for Tray IconId 1"));
    // Again: the cached picture, nothing composed.
    EXPECT_TRUE(dialog.AddOverlayToTrayIcon(L"overlay.ico", 1));
    EXPECT_EQ(1, Count(Logged(), "not found, creating a new one for Tray IconId 1"));

    // A new base keeps the overlay, composed anew under the new base's name.
    EXPECT_TRUE(dialog.ChangeTrayIcon(L"two.ico", 1));
    EXPECT_EQ(Platform::Utf8ToWide(Icons("two.ico")), dialog.BaseIconPath(1));
    EXPECT_EQ(L"overlay.ico", dialog.OverlayName(1));
    EXPECT_EQ(Platform::Utf8ToWide(Cached("two.ico", "overlay.ico")), dialog.IconRecord(1).imageSource);
    EXPECT_EQ(2, Count(Logged(), "not found, creating a new one for Tray IconId 1"));

    // Grey, keeping the overlay name; the base again after the removal.
    EXPECT_TRUE(dialog.InactivateTrayIcon(1));
    // The grey picture is made from the base alone and has its own cache name; the overlay is only
    // remembered, not drawn.
    EXPECT_EQ(Platform::Utf8ToWide(Grey("two.ico")), dialog.IconRecord(1).imageSource);
    EXPECT_EQ(L"overlay.ico", dialog.OverlayName(1));
    EXPECT_TRUE(dialog.RemoveOverlayFromTrayIcon(1));
    // Compared exactly, because the base is taken straight from its file and not from a saved
    // copy.
    EXPECT_EQ(Frame(Icons("two.ico")), Shown(1));
    EXPECT_EQ(L"", dialog.OverlayName(1));
    // A base of several frames is greyed from its 16 x 16 32-bit one.
    EXPECT_TRUE(dialog.ChangeTrayIcon(L"three.ico", 1));
    EXPECT_TRUE(dialog.InactivateTrayIcon(1));
    // one.ico serves as the expected picture because its frame equals the 16 x 16 32-bit frame of
    // three.ico. The result is compared with Near, since it has been through the cache file.
    QImage grey = Frame(Icons("one.ico"));
    ASSERT_TRUE(SysTray::CIconImage::Greyscale(grey));
    EXPECT_TRUE(Near(grey, Shown(1)));

    // A file that cannot be loaded changes nothing.
    m_shell.calls.clear();
    EXPECT_FALSE(dialog.ChangeTrayIcon(L"missing.ico", 1));
    EXPECT_NE(std::string::npos, Logged().find("Could not load the new icon file " + Icons("missing.ico")));
    EXPECT_TRUE(m_shell.calls.empty());
    // The path is still that of the last base that loaded, so a failed change leaves both the
    // record and the picture as they were.
    EXPECT_EQ(Platform::Utf8ToWide(Icons("three.ico")), dialog.BaseIconPath(1));
}

TEST_F(TrayIconsTest, AnOverlayThatCannotBeComposedLeavesTheBase)
{
    CSysTrayIconDlg& dialog = StartIcons();
    const QImage base = Frame(Icons("one.ico"));
    struct Case {
        const wchar_t* overlay;
        std::string logged;
    } cases[] = {
        {L"eight.ico", "Skipping overlay, Overlay Icon " + Icons("eight.ico") +
                           " does not have the correct size and/or color bits for Tray IconId 1"},
        {L"missing.ico", "Unable to load overlay icon " + Icons("missing.ico") + " for Tray IconId 1"},
        {L"", "Invalid overlay icon file. Method: AddOverlayToTrayIcon"},
        {L"..", "Invalid overlay icon file. Method: AddOverlayToTrayIcon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        // Each round starts with a working overlay, so that the failing call has something to drop
        // or to keep.
        ASSERT_TRUE(dialog.AddOverlayToTrayIcon(L"overlay.ico", 1));
        const std::size_t mark = LogText().size();
        EXPECT_FALSE(dialog.AddOverlayToTrayIcon(c.overlay, 1));
        EXPECT_NE(std::string::npos, LogText().find(c.logged, mark));
        // True for eight.ico and missing.ico, which fall back to the plain base. The empty name
        // stops at the first test, and ".." at the second; such invalid names are refused early
        // and leave the old overlay in place, as the ASSERT after the loop confirms.
        if (c.overlay[0] && c.overlay[1] != L'.') {
            EXPECT_EQ(base, Shown(1));
            EXPECT_EQ(L"", dialog.OverlayName(1));
        }
    }
    // A new base without the frame, the overlay still in use: the new
    // base alone, and the change reports the overlay's failure.
    ASSERT_EQ(L"overlay.ico", dialog.OverlayName(1));
    const std::size_t mark = LogText().size();
    // False speaks of the overlay only: the new base is in place, and the overlay name is cleared
    // because eight.ico has no frame to compose on.
    EXPECT_FALSE(dialog.ChangeTrayIcon(L"eight.ico", 1));
    EXPECT_NE(std::string::npos, LogText().find("Skipping overlay, Base Icon " + Icons("eight.ico"), mark));
    EXPECT_EQ(Platform::Utf8ToWide(Icons("eight.ico")), dialog.IconRecord(1).imageSource);
    EXPECT_EQ(Platform::Utf8ToWide(Icons("eight.ico")), dialog.BaseIconPath(1));
    EXPECT_EQ(L"", dialog.OverlayName(1));
    EXPECT_FALSE(dialog.AddOverlayToTrayIcon(L"overlay.ico", 1));
}

TEST_F(TrayIconsTest, CacheNamesStayInThePrivateFolderAndLinksAreNotFollowed)
{
    const std::string skin = Root() + "/prog/PlexaraClient/Skins/Default";
    // The skin folder has to be in place before the overlay is asked for, since the relative name
    // is resolved against the real files.
    std::filesystem::create_directories(skin);
    CopyFile(IconsData("overlay.ico"), skin + "/x.ico", 0644);
    CSysTrayIconDlg& dialog = StartIcons();
    struct stat st = {};
    // No overlay has been asked for yet, so the start-up itself must have made the folder, open to
    // its owner alone.
    ASSERT_EQ(0, ::lstat(Cache().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    // Only the overlay's file name, after a hash of the full paths, makes
    // the cache name.
    EXPECT_TRUE(dialog.AddOverlayToTrayIcon(L"sub\\ov.ico", 1));
    EXPECT_EQ(Platform::Utf8ToWide(Cached("one.ico", "sub/ov.ico")), dialog.IconRecord(1).imageSource);
    // "../../x.ico" resolves to the default skin's x.ico; its picture is
    // composed into the cache and nowhere else.
    EXPECT_TRUE(dialog.AddOverlayToTrayIcon(L"../../x.ico", 1));
    // The hash uses the path that was found in the skin folder, not the text "../../x.ico" that
    // was passed in.
    const std::string composed = Cache(CacheName(Icons("one.ico"), skin + "/x.ico"));
    EXPECT_EQ(Platform::Utf8ToWide(composed), dialog.IconRecord(1).imageSource);
    ASSERT_EQ(0, ::lstat(composed.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Places where the raw name could lead: run/traylamp/../../x.ico is x.ico in the root folder,
    // and one level less gives run/x.ico.
    for (const char* outside : {"/x.ico", "/run/x.ico", "/prog/x.ico"})
        EXPECT_NE(0, ::access((Root() + outside).c_str(), F_OK)) << outside;
    std::vector<std::string> runEntries;
    for (const auto& entry : std::filesystem::directory_iterator(Root() + "/run"))
        runEntries.push_back(entry.path().filename().string());
    // The full listing also catches a stray file under a name nobody thought of.
    EXPECT_EQ(std::vector<std::string>{"traylamp"}, runEntries);

    // A link planted under a cache name is replaced, its target untouched.
    const std::string victim = Root() + "/victim.ico";
    CopyFile(IconsData("base2.ico"), victim, 0644);
    const std::string before = QvTest::ReadFileBytes(victim);
    // This pair has not been composed yet in this test, so the name is free; symlink fails on an
    // existing file.
    ASSERT_EQ(0, ::symlink(victim.c_str(), Cached("one.ico", "overlay.ico").c_str()));
    EXPECT_TRUE(dialog.AddOverlayToTrayIcon(L"overlay.ico", 1));
    // A different picture shows that the link was not taken for a cached file and loaded.
    EXPECT_NE(Frame(victim), Shown(1));
    EXPECT_EQ(before, QvTest::ReadFileBytes(victim));
    // lstat looks at the entry itself; stat would follow a link and report its target as a regular
    // file.
    ASSERT_EQ(0, ::lstat(Cached("one.ico", "overlay.ico").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(TrayIconsTest, SameFileNamesFromOtherFoldersAreComposedAnew)
{
    ASSERT_EQ(0, ::mkdir(Icons("skinB").c_str(), 0700));
    CopyFile(IconsData("base2.ico"), Icons("skinB/one.ico"), 0644);
    CopyFile(IconsData("overlay.ico"), Icons("ov.ico"), 0644);
    CSysTrayIconDlg& dialog = StartIcons();
    const char* const creating = "not found, creating a new one for Tray IconId 1";
    // One overlay name in two folders: two pictures.
    EXPECT_TRUE(dialog.AddOverlayToTrayIcon(L"sub\\ov.ico", 1));
    EXPECT_TRUE(dialog.AddOverlayToTrayIcon(L"ov.ico", 1));
    EXPECT_EQ(Platform::Utf8ToWide(Cached("one.ico", "ov.ico")), dialog.IconRecord(1).imageSource);
    // Guards the check before it: if both names were equal, the record would match whichever of
    // the two pictures was shown.
    EXPECT_NE(Cached("one.ico", "ov.ico"), Cached("one.ico", "sub/ov.ico"));
    EXPECT_EQ(2, Count(Logged(), creating));
    // One base name in two folders: the new base is overlaid and greyed.
    const QImage firstOverlaid = Shown(1);
    EXPECT_TRUE(dialog.ChangeTrayIcon(L"skinB/one.ico", 1));
    // Count so far: two overlays on one.ico, then one for the new base, although its file name is
    // the same.
    EXPECT_EQ(3, Count(Logged(), creating));
    EXPECT_NE(firstOverlaid, Shown(1));
    EXPECT_TRUE(dialog.RemoveOverlayFromTrayIcon(1));
    EXPECT_TRUE(dialog.ChangeTrayIcon(L"one.ico", 1));
    // The first one.ico is greyed before the second, so a cache that went by file name alone would
    // return the first picture for the second base.
    EXPECT_TRUE(dialog.InactivateTrayIcon(1));
    EXPECT_TRUE(dialog.ChangeTrayIcon(L"skinB/one.ico", 1));
    EXPECT_TRUE(dialog.InactivateTrayIcon(1));
    QImage grey = Frame(Icons("skinB/one.ico"));
    ASSERT_TRUE(SysTray::CIconImage::Greyscale(grey));
    EXPECT_TRUE(Near(grey, Shown(1)));
    EXPECT_NE(Grey("one.ico"), Grey("skinB/one.ico"));
}

TEST_F(TrayIconsTest, OnlyPresentIconsAreRemoved)
{
    // At the end: icon 1 only, 2 and 3 were never drawn.
    StartIcons();
    m_dialog.reset();
    // The list was cleared after the start-up, so the single entry comes from the dialog's
    // destruction.
    EXPECT_EQ(std::vector<std::string>{"remove 1"}, m_shell.calls);
    // Icons 2 and 3 drawn, icon 1 already removed: those two.
    CSysTrayIconDlg& dialog = StartIcons();
    ASSERT_TRUE(dialog.DrawAdditionalTrayIcon(2, L""));
    ASSERT_TRUE(dialog.DrawAdditionalTrayIcon(3, L""));
    ASSERT_TRUE(dialog.RemoveTrayIcon());
    // Drops the draws and the "remove 1" just made, so that a second attempt on icon 1 at the end
    // would show up.
    m_shell.calls.clear();
    m_dialog.reset();
    EXPECT_EQ((std::vector<std::string>{"remove 2", "remove 3"}), m_shell.calls);
    // The primary timer after a removal draws without a delete first.
    CSysTrayIconDlg& again = StartIcons();
    ASSERT_TRUE(again.RemoveTrayIcon());
    m_shell.calls.clear();
    const std::size_t mark = LogText().size();
    again.OnTimer(CSysTrayIconDlg::kPrimaryTimer);
    // No "remove 1" stands before the draw: the timer asks whether the icon is present before it
    // deletes anything.
    EXPECT_EQ(std::vector<std::string>{"draw 1 Prod-a"}, m_shell.calls);
    EXPECT_EQ(std::string::npos, LogText().find("remove primary icon failed", mark));
}

TEST_F(TrayIconsTest, AccessorsOutsideOneToThreeGiveEmptyValues)
{
    CSysTrayIconDlg& dialog = StartIcons();
    dialog.SetPendingBalloonAction(L"ExecuteDefaultMenu");
    // Both neighbours of the valid range, a negative number and one far outside. Each accessor
    // must return an empty value instead of reaching beyond its icons.
    for (int id : {0, 4, -1, 100}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(0, dialog.IconRecord(id).id);
        EXPECT_FALSE(dialog.IconRecord(id).image);
        EXPECT_EQ(L"", dialog.IconRecord(id).tip);
        EXPECT_EQ(L"", dialog.OverlayName(id));
        EXPECT_EQ(L"", dialog.BaseIconPath(id));
    }
}

TEST_F(TrayIconsTest, ALinkedOrForeignCacheFolderIsNotUsed)
{
    StartIcons();
    m_dialog.reset();
    for (const char* how : {"link", "foreign"}) {
        SCOPED_TRACE(how);
        // remove_all deletes a link itself and not what it leads to, so each round begins with the
        // name free.
        std::filesystem::remove_all(Root() + "/run/traylamp");
        if (std::string(how) == "link") {
            // The link leads to a folder that does not exist. The path is written without the
            // closing slash that Cache() adds, since symlink needs the plain name.
            ASSERT_EQ(0, ::symlink((Root() + "/elsewhere").c_str(), (Root() + "/run/traylamp").c_str()));
        } else {
            ASSERT_EQ(0, ::mkdir(Cache().c_str(), 0700));
            // Handing the folder to another user takes root rights; without them the test stops
            // here.
            ASSERT_EQ(0, ::chown(Cache().c_str(), 65534, 65534));
        }
        CSysTrayIconDlg& dialog = StartIcons();
        EXPECT_TRUE(dialog.AddOverlayToTrayIcon(L"overlay.ico", 1));
        const std::wstring temp = SysTray::GetAgentTempFolder();
        // The overlay still succeeds, with the agent's temporary folder in place of the private
        // one. That path already ends in a separator, as the name is appended directly.
        EXPECT_EQ(temp + Platform::Utf8ToWide(CacheName(Icons("one.ico"), Icons("overlay.ico"))),
                  dialog.IconRecord(1).imageSource);
        EXPECT_NE(std::string::npos, LogText().find(Platform::WideToUtf8(temp) + " Path Could not be created"));
        // The dialog has to end before the next round deletes the folder and starts another one.
        m_dialog.reset();
    }
}

TEST_F(TrayIconsTest, CleanUpDeletesOnlyTheTraysCachedIcons)
{
    ASSERT_EQ(0, ::mkdir(Cache().c_str(), 0700));
    const std::string outside = Root() + "/outside.ico";
    QvTest::WriteFileBytes(outside, "x");
    // The first two are to go: "quorvaneicon_" may stand anywhere in the name as long as it ends
    // in ".ico". The other two each miss one of these conditions.
    for (const char* name : {"quorvaneicon_a.ico", "x_quorvaneicon_b.ico", "other.ico", "quorvaneicon_c.png"})
        QvTest::WriteFileBytes(Cache(name), "x");
    ASSERT_EQ(0, ::symlink(outside.c_str(), Cache("quorvaneicon_link.ico").c_str()));
    // A folder with a fitting name has to stay, so the name alone does not decide.
    ASSERT_EQ(0, ::mkdir(Cache("quorvaneicon_folder.ico").c_str(), 0700));
    StartIcons();
    // No clean-up is called here: starting the dialog must have removed what an earlier run left.
    for (const char* gone : {"quorvaneicon_a.ico", "x_quorvaneicon_b.ico"})
        EXPECT_NE(0, ::access(Cache(gone).c_str(), F_OK)) << gone;
    for (const char* kept : {"other.ico", "quorvaneicon_c.png", "quorvaneicon_folder.ico"})
        EXPECT_EQ(0, ::access(Cache(kept).c_str(), F_OK)) << kept;
    struct stat st = {};
    // lstat, so that the link itself is looked for; the check after it shows that its target still
    // has its content.
    EXPECT_EQ(0, ::lstat(Cache("quorvaneicon_link.ico").c_str(), &st));
    EXPECT_EQ("x", QvTest::ReadFileBytes(outside));
    // The dialog's end deletes what it composed.
    EXPECT_TRUE(m_dialog->AddOverlayToTrayIcon(L"overlay.ico", 1));
    // The dialog's end cleans by the same rule, so other.ico survives this pass as well.
    m_dialog.reset();
    EXPECT_NE(0, ::access(Cached("one.ico", "overlay.ico").c_str(), F_OK));
    EXPECT_EQ(0, ::access(Cache("other.ico").c_str(), F_OK));
}

TEST_F(TrayIconsTest, MouseMessagesFollowTheTable)
{
    // Before the start-up nothing is handled.
    CTrayPorts ports = Ports();
    ports.skinFolders = m_folders.get();
    {
        // Built but never initialised. The block ends its life before the call list is cleared and
        // the real dialog starts.
        CSysTrayIconDlg early(L"", ports);
        for (unsigned message : {517u, 515u, 1029u})
            EXPECT_FALSE(early.OnTrayNotificationForFirstIcon(1, message));
        EXPECT_FALSE(early.OnTrayNotificationForSecondIcon(2, 515));
    }
    m_shell.calls.clear();
    CSysTrayIconDlg& dialog = StartIcons();
    EXPECT_TRUE(dialog.OnTrayNotificationForFirstIcon(1, 517));
    // The foreground call has to come before the menu, so the order of the two entries matters.
    EXPECT_EQ((std::vector<std::string>{"foreground", "popup"}), m_shell.calls);
    EXPECT_TRUE(dialog.OnTrayNotificationForFirstIcon(1, 515));
    EXPECT_EQ(1, Count(Calls(), "Action a"));
    // The balloon's pending action: the default entry, an entry's ID, or
    // nothing; each click clears it.
    const std::pair<const wchar_t*, int> balloons[] = {
        {L"executedefaultmenu", 2}, {L"ONE", 3}, {L"unknown", 3}, {L"", 3}};
    // The numbers are running totals. The message 515 above made 1, the default entry makes 2, and
    // "ONE" finds entry One regardless of case and makes 3; the unknown and the empty action add
    // nothing, though the message still counts as handled.
    for (const auto& [action, actions] : balloons) {
        dialog.SetPendingBalloonAction(action);
        EXPECT_TRUE(dialog.OnTrayNotificationForFirstIcon(1, 1029));
        EXPECT_EQ(actions, Count(Calls(), "Action a")) << Platform::WideToUtf8(action);
        EXPECT_EQ(L"", dialog.PendingBalloonAction());
    }
    EXPECT_FALSE(dialog.OnTrayNotificationForFirstIcon(1, 512));
    // The first icon's handler accepts only its own number, even for a message that it handles
    // otherwise.
    EXPECT_FALSE(dialog.OnTrayNotificationForFirstIcon(2, 517));
    // Secondary icons: only while drawn.
    EXPECT_FALSE(dialog.OnTrayNotificationForSecondIcon(2, 517));
    ASSERT_TRUE(dialog.DrawAdditionalTrayIcon(2, L""));
    m_shell.calls.clear();
    EXPECT_TRUE(dialog.OnTrayNotificationForSecondIcon(2, 517));
    // For a secondary icon 517 counts as handled but opens no menu, unlike for the first icon; 515
    // does bring the foreground call.
    EXPECT_TRUE(m_shell.calls.empty());
    EXPECT_TRUE(dialog.OnTrayNotificationForSecondIcon(2, 515));
    EXPECT_EQ(std::vector<std::string>{"foreground"}, m_shell.calls);
    EXPECT_FALSE(dialog.OnTrayNotificationForSecondIcon(2, 1029));
    // Icon 3 was never drawn, so even a message that icon 2 accepts is refused.
    EXPECT_FALSE(dialog.OnTrayNotificationForThirdIcon(3, 515));
    // A re-initialisation ignores the clicks until it has run.
    ASSERT_TRUE(dialog.Reinitialize(L""));
    // The same message opened the menu earlier in this test; now it is refused because the
    // requested start-up has not run yet.
    EXPECT_FALSE(dialog.OnTrayNotificationForFirstIcon(1, 517));
}

} // namespace
