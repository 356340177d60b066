// The controller's icons: drawing, hiding, images, overlays and grey
// pictures (composed once into the user's icon cache), tool tips, the
// balloon and the icons' mouse messages.
#include "systray/dialog/SysTrayIconDlg.h"

#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "platform/xml/Markup.h"
#include "systray/SkinHelper.h"
#include "systray/folders/AgentFolders.h"
#include "systray/icons/IconCache.h"
#include "systray/icons/IconImage.h"
#include "systray/menu/MenuView.h"
#include "systray/plugins/PluginState.h"
#include "systray/skins/SkinPaths.h"

#include <cerrno>

namespace {

using Image = std::shared_ptr<const QImage>;
using SysTray::CIconCache;
using SysTray::CIconImage;

constexpr int kSize = 16;
constexpr int kBits = 32;
constexpr wchar_t kDefaultSource[] = L"default";

const wchar_t* const kOrdinal[] = {L"first", L"second", L"third"};
const wchar_t* const kCapital[] = {L"Primary", L"Second", L"Third"};

std::string Narrow(const std::wstring& path)
{
    return Platform::WideToUtf8(path);
}

std::wstring Cut(const std::wstring& text, std::size_t limit)
{
    return text.size() > limit ? text.substr(0, limit) : text;
}

// A tray picture from a file: its 16 x 16 32-bit frame when it has one,
// else the decoder's frame brought to 16 x 16.
Image LoadTrayImage(const std::wstring& path)
{
    QImage image;
    const std::string file = Narrow(path);
    if (path.empty())
        return nullptr;
    if (!CIconImage::LoadFrame(file, kSize, kBits, image)) {
        if (!CIconImage::Load(file, image))
            return nullptr;
        if (image.width() != kSize || image.height() != kSize)
            image = image.scaled(kSize, kSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    return std::make_shared<const QImage>(image);
}

// A composed picture of the cache; a link there is not followed.
Image LoadCached(const std::string& path)
{
    QImage image;
    if (!CIconImage::Load(path, image, false))
        return nullptr;
    return std::make_shared<const QImage>(image);
}

// The shell's or notifier's call, up to 4 times without a pause.
template <typename Call, typename Error>
bool WithRetries(CLogger& logger, const std::wstring& actionText, Call call, Error lastError)
{
    QVN_LOG(logger, DEBUG, L"Calling Shell_NotifyIcon(). Action: " << actionText << L" Method:ShellNotify");
    for (int attempt = 1; attempt <= 4; ++attempt) {
        if (call())
            return true;
        QVN_LOG(logger, DEBUG, L"Shell_NotifyIcon() failed. Action: " << actionText << L" Retry attempt #" << attempt
                                                                      << L" Method:ShellNotify Error Code: "
                                                                      << lastError());
    }
    return false;
}

// The lines of a tool-tip document: each Tip of the Tooltips root,
// translated; none when the text is not such a document.
std::wstring ToolTipLines(const std::wstring& xml)
{
    CMarkup doc;
    std::wstring lines;
    if (!doc.SetDoc(xml) || !doc.FindElem(L"Tooltips"))
        return lines;
    while (doc.FindChildElem(L"Tip"))
        lines += CSysTrayIconDlg::TranslateStatusText(doc.GetChildData()) + L"\n";
    while (!lines.empty() && lines.back() == L'\n')
        lines.pop_back();
    return lines;
}

} // namespace

bool CSysTrayIconDlg::ShellNotify(ITrayShell::Action action, CNotifyIconRecord& record, const std::wstring& actionText)
{
    return WithRetries(
        logger, actionText, [&] { return m_ports.shell.Notify(action, record); },
        [&] { return m_ports.shell.LastError(); });
}

bool CSysTrayIconDlg::IsTrayIconPresent(int id) const
{
    return ValidId(id) && m_icon[id - 1].id == id;
}

const CNotifyIconRecord& CSysTrayIconDlg::IconRecord(int id) const
{
    static const CNotifyIconRecord kNone;
    return ValidId(id) ? m_icon[id - 1] : kNone;
}

const std::wstring& CSysTrayIconDlg::OverlayName(int id) const
{
    static const std::wstring kNone;
    return ValidId(id) ? m_overlay[id - 1] : kNone;
}

const std::wstring& CSysTrayIconDlg::BaseIconPath(int icon) const
{
    static const std::wstring kNone;
    return ValidId(icon) ? m_baseIcon[icon - 1] : kNone;
}

bool CSysTrayIconDlg::Present(int id, const wchar_t* operation, bool blank) const
{
    if (IsTrayIconPresent(id))
        return true;
    QVN_LOG(logger, DEBUG, (blank ? L"Tray IconId " : L"Tray IconId") << id << L" not found in system tray. Method: "
                                                                      << operation);
    return false;
}

bool CSysTrayIconDlg::DrawTrayIcon()
{
    QVN_TRACER(logger, "CSysTrayIconDlg::DrawTrayIcon");
    CNotifyIconRecord& record = m_icon[0];
    record.image = LoadTrayImage(m_baseIcon[0]);
    record.imageSource = m_baseIcon[0];
    if (!record.image) {
        QVN_LOG(logger, ERROR, L"Could not find the icon file " << m_baseIcon[0] << L", using default icon.");
        record.image = std::make_shared<const QImage>(CIconImage::Default());
        record.imageSource = kDefaultSource;
    }
    record.id = 1;
    record.flags = CNotifyIconRecord::kMessage | CNotifyIconRecord::kIcon | CNotifyIconRecord::kTip;
    // No plug-in named the product: the machine's product name does, so the
    // icon never goes without a tip.
    record.tip = Cut(SysTray::ProductText().empty() ? CSkinHelper::GetProductDisplayName() : SysTray::ProductText(),
                     kTrayLimit);
    QVN_LOG(logger, DEBUG, L"Calling Shell_NotifyIcon() to draw primary icon. Method: DrawTrayIcon");
    if (ShellNotify(ITrayShell::kAdd, record, L"Draw Primary Icon"))
        return true;
    QVN_LOG(logger, ERROR, L"Shell_NotifyIcon() to draw primary icon failed. Method: DrawTrayIcon");
    return false;
}

bool CSysTrayIconDlg::RemoveTrayIcon()
{
    QVN_TRACER(logger, "CSysTrayIconDlg::RemoveTrayIcon");
    CNotifyIconRecord& record = m_icon[0];
    // The shell is told which icon goes, whether it is there or not.
    record.id = 1;
    const bool ok = ShellNotify(ITrayShell::kDelete, record, L"Remove Primary Icon");
    if (!ok)
        QVN_LOG(logger, ERROR, L"Shell_NotifyIcon() to remove primary icon failed. Method: RemoveTrayIcon");
    record.id = 0;
    m_overlay[0].clear();
    return ok;
}

bool CSysTrayIconDlg::DrawAdditionalTrayIcon(int id, const std::wstring& toolTip)
{
    QVN_TRACER(logger, "CSysTrayIconDlg::DrawAdditionalTrayIcon");
    const std::wstring translated = TranslateStatusText(toolTip);
    if (id != 2 && id != 3) {
        QVN_LOG(logger, DEBUG, L"Tray IconId " << id << L" not a valid input. Method: DrawAdditionalTrayIcon");
        return false;
    }
    if (IsTrayIconPresent(id))
        return true;
    const wchar_t* ordinal = kOrdinal[id - 1];
    SysTray::ResolveIconPath(SkinFolders(), m_iconFile[id - 1], m_baseIcon[id - 1]);
    QVN_LOG(logger, DEBUG, L"Using icon file from path " << m_baseIcon[id - 1] << L" to draw " << ordinal
                                                         << L" tray icon. Method:DrawAdditionalTrayIcon");
    CNotifyIconRecord& record = m_icon[id - 1];
    record.image = LoadTrayImage(m_baseIcon[id - 1]);
    record.imageSource = record.image ? m_baseIcon[id - 1] : std::wstring();
    if (!record.image)
        QVN_LOG(logger, ERROR, L"Could not find the " << ordinal << L" tray icon file. Method:DrawAdditionalTrayIcon");
    record.id = id;
    record.flags = CNotifyIconRecord::kMessage | CNotifyIconRecord::kIcon | CNotifyIconRecord::kTip;
    QVN_LOG(logger, DEBUG,
            L"Calling Shell_NotifyIcon() to draw " << ordinal << L" tray icon. Method:DrawAdditionalTrayIcon");
    const bool ok = ShellNotify(ITrayShell::kAdd, record, std::wstring(L"Drawing ") + kCapital[id - 1] + L" Icon");
    SetTrayIconToolTip(translated, id);
    return ok;
}

bool CSysTrayIconDlg::RemoveAdditionalTrayIcon(int id)
{
    QVN_TRACER(logger, "CSysTrayIconDlg::RemoveAdditionalTrayIcon");
    if (id != 2 && id != 3) {
        QVN_LOG(logger, DEBUG, L"Tray IconId " << id << L" not a valid input. Method: RemoveAdditionalTrayIcon");
        return false;
    }
    const wchar_t* ordinal = kOrdinal[id - 1];
    QVN_LOG(logger, DEBUG,
            L"Calling Shell_NotifyIcon() to remove " << ordinal << L" tray icon. Method: RemoveAdditionalTrayIcon");
    CNotifyIconRecord& record = m_icon[id - 1];
    record.id = id;
    const bool ok = ShellNotify(ITrayShell::kDelete, record, std::wstring(L"Remove ") + kCapital[id - 1] + L" Icon");
    if (!ok)
        QVN_LOG(logger, ERROR,
                L"Shell_NotifyIcon() failed to remove " << ordinal << L" tray icon. Method:DrawAdditionalTrayIcon");
    record.id = 0;
    m_overlay[id - 1].clear();
    return ok;
}

bool CSysTrayIconDlg::HideTrayIcon(int id)
{
    QVN_TRACER(logger, "CSysTrayIconDlg::HideTrayIcon");
    if (!Present(id, L"HideTrayIcon"))
        return false;
    CNotifyIconRecord& record = m_icon[id - 1];
    record.state = CNotifyIconRecord::kHidden;
    record.stateMask = CNotifyIconRecord::kHidden;
    record.flags = CNotifyIconRecord::kState;
    if (ShellNotify(ITrayShell::kModify, record, std::wstring(L"Hide ") + kCapital[id - 1] + L" Icon"))
        return true;
    QVN_LOG(logger, ERROR, L"Shell_NotifyIcon() to hide IconId:" << id << L" failed. Method: HideTrayIcon");
    return false;
}

bool CSysTrayIconDlg::ShowTrayIcon(int id)
{
    QVN_TRACER(logger, "CSysTrayIconDlg::ShowTrayIcon");
    if (!Present(id, L"ShowTrayIcon"))
        return false;
    CNotifyIconRecord& record = m_icon[id - 1];
    record.state = 0;
    record.stateMask = CNotifyIconRecord::kHidden;
    record.flags = CNotifyIconRecord::kState;
    if (ShellNotify(ITrayShell::kModify, record, std::wstring(L"Show ") + kCapital[id - 1] + L" Icon"))
        return true;
    QVN_LOG(logger, ERROR, L"Shell_NotifyIcon() to show IconId:" << id << L" failed. Method: ShowTrayIcon");
    return false;
}

bool CSysTrayIconDlg::ModifyIcon(std::shared_ptr<const QImage> image, const std::wstring& source, int id)
{
    QVN_TRACER(logger, "CSysTrayIconDlg::ModifyIcon");
    if (!Present(id, L"ModifyIcon"))
        return false;
    const wchar_t* ordinal = kOrdinal[id - 1];
    QVN_LOG(logger, DEBUG, L"Calling Shell_NotifyIcon() to modify " << ordinal << L" icon. Method: ModifyIcon");
    CNotifyIconRecord& record = m_icon[id - 1];
    record.image = std::move(image);
    record.imageSource = source;
    record.flags = CNotifyIconRecord::kIcon;
    if (ShellNotify(ITrayShell::kModify, record, std::wstring(L"Modify ") + kCapital[id - 1] + L" Icon"))
        return true;
    QVN_LOG(logger, ERROR, L"Shell_NotifyIcon() call to modify " << ordinal << L" icon failed. Method: ModifyIcon ");
    return false;
}

bool CSysTrayIconDlg::ChangeTrayIcon(const std::wstring& fileName, int id)
{
    QVN_TRACER(logger, "CSysTrayIconDlg::ChangeTrayIcon");
    if (!Present(id, L"ChangeTrayIcon"))
        return false;
    std::wstring path;
    SysTray::ResolveIconPath(SkinFolders(), fileName, path);
    QVN_LOG(logger, DEBUG, L"Using icon file from path " << path << L" for Tray IconId " << id
                                                         << L" Method: ChangeTrayIcon");
    errno = 0;
    Image image = LoadTrayImage(path);
    if (!image) {
        QVN_LOG(logger, ERROR, L"Could not load the new icon file " << path << L" for Tray IconId " << id
                                                                    << L" Method: ChangeTrayIcon ErrorCode: "
                                                                    << Platform::ErrnoToWin32(errno ? errno : EINVAL));
        return false;
    }
    if (!ModifyIcon(image, path, id))
        return false;
    m_baseIcon[id - 1] = path;
    if (!m_overlay[id - 1].empty())
        return AddOverlayToTrayIcon(m_overlay[id - 1], id);
    return true;
}

bool CSysTrayIconDlg::SetTrayIconToolTip(const std::wstring& toolTipXml, int id)
{
    QVN_TRACER(logger, "CSysTrayIconDlg::SetTrayIconToolTip");
    if (!Present(id, L"SetTrayIconToolTip", true))
        return false;
    const std::wstring lines = ToolTipLines(toolTipXml);
    std::wstring tip = CSkinHelper::GetProductDisplayName();
    if (!lines.empty())
        tip += L"\n" + lines;
    CNotifyIconRecord& record = m_icon[id - 1];
    record.tip = Cut(tip, kTrayLimit);
    record.flags = CNotifyIconRecord::kTip;
    return ShellNotify(ITrayShell::kModify, record, std::wstring(L"Set tooltip for ") + kCapital[id - 1] + L" Icon");
}

bool CSysTrayIconDlg::ShowBubble(const std::wstring& title, const std::wstring& text, unsigned timeoutMs,
                                 unsigned iconFlags)
{
    QVN_TRACER(logger, "CSysTrayIconDlg::ShowBubble");
    QVN_LOG(logger, DEBUG, L"Title: " << title << L", Message: " << text);
    if (text.empty()) {
        QVN_LOG(logger, DEBUG, L"No balloon text, nothing shown. Method: ShowBubble");
        return false;
    }
    INotifier* notifier = m_ports.notifier;
    if (!notifier) {
        QVN_LOG(logger, ERROR, L"No balloon service, the balloon is not shown. Method: ShowBubble");
        return false;
    }
    CNotifyIconRecord& record = m_icon[0];
    record.infoFlags = iconFlags;
    record.flags = CNotifyIconRecord::kInfo;
    record.infoTimeoutMs = timeoutMs;
    record.infoTitle = Cut(title, kBalloonTitleLimit);
    record.infoText = Cut(text, kBalloonTextLimit);
    if (WithRetries(
            logger, L"ShowBubble for Primary Icon", [&] { return notifier->ShowBalloon(record); },
            [&] { return notifier->LastError(); }))
        return true;
    QVN_LOG(logger, ERROR, L"Shell_NotifyIcon returned with error " << notifier->LastError());
    return false;
}

bool CSysTrayIconDlg::AddOverlayToTrayIcon(const std::wstring& overlayName, int id)
{
    QVN_TRACER(logger, "CSysTrayIconDlg::AddOverlayToTrayIcon");
    if (!IsTrayIconPresent(id)) {
        if (id != 1)
            return Present(id, L"AddOverlayToTrayIcon");
        if (!DrawTrayIcon())
            return false;
    }
    const std::wstring& base = m_baseIcon[id - 1];
    // Named after the resolved overlay (its name when none resolves), so
    // the same name from another folder is composed anew.
    std::wstring overlay;
    SysTray::ResolveIconPath(SkinFolders(), overlayName, overlay);
    const std::wstring cacheName = CIconCache::OverlayFileName(base, overlay.empty() ? overlayName : overlay);
    if (overlayName.empty() || (!base.empty() && cacheName.empty())) {
        QVN_LOG(logger, ERROR, L"Invalid overlay icon file. Method: AddOverlayToTrayIcon");
        return false;
    }
    if (base.empty()) {
        QVN_LOG(logger, ERROR, L"Could not find base icon file " << base << L" for Tray IconId " << id
                                                                 << L" Method: AddOverlayToTrayIcon");
        return false;
    }
    const std::wstring folder = GetTempLocationForCachedIcons();
    const std::string cached = Narrow(folder + cacheName);
    Image image = folder.empty() ? nullptr : LoadCached(cached);
    if (!image) {
        if (!ComposeOverlay(id, overlay, cached))
            return false;
        image = folder.empty() ? nullptr : LoadCached(cached);
        if (!image) {
            QVN_LOG(logger, ERROR, L"Unable to load modified icon " << Platform::Utf8ToWide(cached)
                                                                    << L" with overlay for Tray IconId " << id
                                                                    << L" Method: AddOverlayToTrayIcon");
            RemoveOverlayFromTrayIcon(id);
            return false;
        }
    }
    if (!ModifyIcon(image, Platform::Utf8ToWide(cached), id))
        return false;
    m_overlay[id - 1] = overlayName;
    return true;
}

bool CSysTrayIconDlg::ComposeOverlay(int id, const std::wstring& overlay, const std::string& cached)
{
    const std::wstring& base = m_baseIcon[id - 1];
    QVN_LOG(logger, DEBUG, L"Overlaid icon " << Platform::Utf8ToWide(cached)
                                             << L" not found, creating a new one for Tray IconId " << id
                                             << L" Method: AddOverlayToTrayIcon");
    QVN_LOG(logger, DEBUG, L"Using icon file from path " << overlay << L" for Tray IconId " << id
                                                         << L" Method: AddOverlayToTrayIcon");
    const wchar_t* failure = nullptr;
    const std::wstring* failed = nullptr;
    QImage baseImage, overlayImage;
    if (!CIconImage::Load(Narrow(base), baseImage)) {
        failure = L"Unable to load base icon ", failed = &base;
    } else if (!CIconImage::Load(Narrow(overlay), overlayImage)) {
        failure = L"Unable to load overlay icon ", failed = &overlay;
    } else if (!CIconImage::LoadFrame(Narrow(base), kSize, kBits, baseImage)) {
        failure = L"Skipping overlay, Base Icon ", failed = &base;
    } else if (!CIconImage::LoadFrame(Narrow(overlay), kSize, kBits, overlayImage)) {
        failure = L"Skipping overlay, Overlay Icon ", failed = &overlay;
    }
    if (failure) {
        const bool skipping = failure[0] == L'S';
        QVN_LOG(logger, ERROR, failure << *failed
                                       << (skipping ? L" does not have the correct size and/or color bits" : L"")
                                       << L" for Tray IconId " << id << L" Method: AddOverlayToTrayIcon");
        RemoveOverlayFromTrayIcon(id);
        return false;
    }
    if (cached.empty() || cached[0] != '/' || !CIconImage::Save(cached, CIconImage::Overlay(baseImage, overlayImage)))
        QVN_LOG(logger, ERROR, L"Could not write the overlaid icon " << Platform::Utf8ToWide(cached)
                                                                     << L" Method: AddOverlayToTrayIcon");
    // The caller loads what was written and reports a failure.
    return true;
}

bool CSysTrayIconDlg::RemoveOverlayFromTrayIcon(int id)
{
    QVN_TRACER(logger, "CSysTrayIconDlg::RemoveOverlayFromTrayIcon");
    if (!Present(id, L"RemoveOverlayFromTrayIcon"))
        return false;
    Image image = LoadTrayImage(m_baseIcon[id - 1]);
    std::wstring source = m_baseIcon[id - 1];
    if (!image) {
        QVN_LOG(logger, ERROR, L"Could not find base icon file, using default icon for Tray IconId "
                                   << id << L" Method: RemoveOverlayFromTrayIcon");
        image = std::make_shared<const QImage>(CIconImage::Default());
        source = kDefaultSource;
    }
    m_overlay[id - 1].clear();
    return ModifyIcon(image, source, id);
}

bool CSysTrayIconDlg::InactivateTrayIcon(int id)
{
    QVN_TRACER(logger, "CSysTrayIconDlg::InactivateTrayIcon");
    if (!Present(id, L"InactivateTrayIcon", true))
        return false;
    const std::wstring& base = m_baseIcon[id - 1];
    const std::wstring folder = GetTempLocationForCachedIcons();
    const std::wstring greyName = CIconCache::GreyFileName(base);
    if (base.empty() || greyName.empty() || folder.empty()) {
        QVN_LOG(logger, ERROR, L"Could not find the icon file " << base << L" Method: InactivateTrayIcon");
        return false;
    }
    const std::wstring cached = folder + greyName;
    Image image = LoadCached(Narrow(cached));
    if (!image) {
        QImage grey;
        const std::string file = Narrow(base);
        const bool loaded = CIconImage::FrameCount(file) > 1 ? CIconImage::LoadFrame(file, kSize, kBits, grey)
                                                             : CIconImage::Load(file, grey);
        if (!loaded) {
            QVN_LOG(logger, ERROR, L"Could not load the icon file " << base << L" Method: InactivateTrayIcon");
            return false;
        }
        // A picture that cannot be greyed leaves the icon as it is.
        if (!CIconImage::Greyscale(grey)) {
            QVN_LOG(logger, ERROR, L"Could not grey the icon file " << base << L" Method: InactivateTrayIcon");
            return false;
        }
        if (grey.width() != kSize || grey.height() != kSize)
            grey = grey.scaled(kSize, kSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (CIconImage::Save(Narrow(cached), grey))
            image = LoadCached(Narrow(cached));
        if (!image) {
            QVN_LOG(logger, ERROR, L"Could not find the icon file " << cached << L" Method: InactivateTrayIcon");
            return false;
        }
    }
    return ModifyIcon(image, cached, id);
}

std::wstring CSysTrayIconDlg::GetTempLocationForCachedIcons()
{
    const std::string folder = CIconCache::PrivateFolder();
    if (!folder.empty())
        return Platform::Utf8ToWide(folder);
    std::wstring agentTemp;
    try {
        agentTemp = SysTray::GetAgentTempFolder();
    } catch (...) {
        agentTemp.clear();
    }
    // Only an absolute folder: a relative one would be the working folder.
    if (agentTemp.empty() || agentTemp[0] != L'/')
        agentTemp.clear();
    QVN_LOG(logger, ERROR, agentTemp << L" Path Could not be created, using global temporary directory. "
                                        L"Method:GetTempLocationForCachedIcons");
    return agentTemp;
}

void CSysTrayIconDlg::CleanUpCachedIcons()
{
    QVN_LOG(logger, DEBUG, L"Deleting cached systray icons from temp folder. Method: CleanUpCachedIcons");
    const std::wstring folder = GetTempLocationForCachedIcons();
    if (!folder.empty())
        CIconCache::CleanUp(Narrow(folder));
}

bool CSysTrayIconDlg::OnTrayNotificationForFirstIcon(int iconId, unsigned message)
{
    if (iconId == 0 || iconId != m_icon[0].id || !m_ports.menu.Exists() || !m_initialized)
        return false;
    switch (message) {
    case kRightButtonUp:
        QVN_LOG(logger, DEBUG, L"User right clicked on the tray icon, process the menu and popup.");
        ProcessMenuItemsStatus();
        m_ports.shell.SetForeground();
        m_ports.shell.PopupMenu();
        return true;
    case kLeftDoubleClick:
        QVN_LOG(logger, DEBUG, L"User double clicked on the tray icon, execute the default menu.");
        m_ports.shell.SetForeground();
        ExecuteMenuAction(0);
        return true;
    case kBalloonClicked: {
        QVN_LOG(logger, DEBUG, L"User clicked on the balloon alert message");
        m_ports.shell.SetForeground();
        if (Platform::AsciiLower(m_pendingBalloonAction) == L"executedefaultmenu") {
            ExecuteMenuAction(0);
        } else if (const uint32_t command = GetCommandIDForMenuItem(m_pendingBalloonAction)) {
            ExecuteMenuAction(command);
        }
        m_pendingBalloonAction.clear();
        return true;
    }
    default:
        return false;
    }
}

bool CSysTrayIconDlg::OnSecondaryNotification(int id, int iconId, unsigned message)
{
    if (iconId == 0 || iconId != m_icon[id - 1].id || !m_ports.menu.Exists() || !m_initialized)
        return false;
    if (message == kRightButtonUp)
        return true;
    if (message != kLeftDoubleClick)
        return false;
    m_ports.shell.SetForeground();
    return true;
}

bool CSysTrayIconDlg::OnTrayNotificationForSecondIcon(int iconId, unsigned message)
{
    return OnSecondaryNotification(2, iconId, message);
}

bool CSysTrayIconDlg::OnTrayNotificationForThirdIcon(int iconId, unsigned message)
{
    return OnSecondaryNotification(3, iconId, message);
}
