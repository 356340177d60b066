// The popup menu of CSysTrayIconDlg: building, refreshing, running entries.
#include "platform/text/TextUtil.h"
#include "systray/dialog/SysTrayIconDlg.h"
#include "systray/menu/MenuView.h"

namespace {

// Both id lookups, in SetDefaultMenu and GetCommandIDForMenuItem, compare through this, so they
// agree on which entry an id names.
bool SameNoCase(const std::wstring& a, const std::wstring& b)
{
    return Platform::AsciiLower(a) == Platform::AsciiLower(b);
}

} // namespace

// Builds the popup from scratch and holds m_menuLock to the end. The mutex is not recursive, so a
// caller must not already hold it; ProcessMenuItemsStatus calls in without it.
void CSysTrayIconDlg::InitializeMenu()
{
    QVN_TRACER(logger, "CSysTrayIconDlg::InitializeMenu");
    std::lock_guard<std::mutex> lock(m_menuLock);
    IMenuView& menu = m_ports.menu;
    if (menu.Exists() && !menu.Destroy())
        QVN_LOG(logger, ERROR, L"Failed to DestroyMenu, InitializeMenu method");
    if (!menu.CreatePopup())
        QVN_LOG(logger, ERROR, L"Failed to new CreatePopupMenu, InitializeMenu method");
    // Set at the start, so a separator at the top is dropped.
    bool lastWasSeparator = true;
    const int count = static_cast<int>(m_menuItems.size());
    // The command ids double as map keys and must run without gaps from 100: three entries are
    // looked up as 100, 101 and 102, and one keyed 103 would not be reached.
    for (int command = 100; command < 100 + count; ++command) {
        auto found = m_menuItems.find(command);
        if (found == m_menuItems.end())
            continue;
        CSysTrayMenuItem& item = found->second;
        const uint32_t id = static_cast<uint32_t>(command);
        // A failed entry leaves lastWasSeparator as it was, so the separators on both sides of it
        // collapse into one: item, separator, failed entry, separator, item shows a single line.
        if (!item.Initialize(m_ports.loader)) {
            QVN_LOG(logger, ERROR, L"Menu initialization failed for menu " << item.GetID());
            menu.Remove(id);
            continue;
        }
        if (item.IsSeparator()) {
            if (!lastWasSeparator)
                menu.AppendSeparator();
            lastWasSeparator = true;
            continue;
        }
        const std::wstring& text = MenuText(item);
        if (item.GetKind() == CSysTrayMenuItem::kSubMenu) {
            QVN_LOG(logger, DEBUG, L"Adding new submenu for " << item.GetID());
            item.SetSubMenu(menu.AppendPopup(id, text));
        } else if (menu.Contains(id)) {
            QVN_LOG(logger, DEBUG, L"Not adding this item again. Menu item already exists for "
                                       << item.GetID() << L" with command id " << command);
        } else {
            QVN_LOG(logger, DEBUG, L"Adding new menu item for " << item.GetID() << L" with command id " << command);
            menu.AppendItem(id, text);
            if (item.IsDefault())
                menu.SetDefaultItem(id);
        }
        lastWasSeparator = false;
        const int status = item.GetStatus();
        // 1 enables the entry and 2 greys it; with other values it stays as it was appended.
        if (status == 1 || status == 2)
            menu.Enable(id, status == 1);
    }
}

// Refreshes the existing menu in place and falls back to a full InitializeMenu when an entry's
// update calls for it.
void CSysTrayIconDlg::ProcessMenuItemsStatus()
{
    QVN_TRACER(logger, "CSysTrayIconDlg::ProcessMenuItemsStatus");
    IMenuView& menu = m_ports.menu;
    for (auto& [command, item] : m_menuItems) {
        if (item.IsSeparator())
            continue;
        const uint32_t id = static_cast<uint32_t>(command);
        bool rebuild = false;
        switch (item.GetStatus()) {
        case 1:
        case 2:
            // An Enable that reports failure triggers the rebuild. In case 3 the result is
            // ignored, so greying an entry there does not.
            rebuild = !menu.Enable(id, item.GetLastStatus() == 1);
            break;
        case 3:
            menu.Enable(id, false);
            break;
        case 0:
            // Only a removal that succeeded leads to a rebuild; otherwise the loop goes on to the
            // next entry.
            rebuild = menu.Remove(id);
            break;
        default:
            break;
        }
        // One rebuild ends the pass, because InitializeMenu goes through the entries again itself.
        if (rebuild) {
            QVN_LOG(logger, DEBUG, L"calling InitializeMenu from method ProcessMenuItemsStatus ");
            InitializeMenu();
            return;
        }
    }
}

void CSysTrayIconDlg::ExecuteMenuAction(uint32_t command)
{
    QVN_TRACER(logger, "CSysTrayIconDlg::ExecuteMenuAction");
    // Zero asks for the default entry. Any other value must be a key of m_menuItems, and that
    // entry runs without its status being checked here; an unknown key does nothing.
    if (command != 0) {
        auto found = m_menuItems.find(static_cast<int>(command));
        if (found == m_menuItems.end())
            return;
        QVN_LOG(logger, INFO, L"Executing menu " << found->second.GetID());
        found->second.ExecuteActionFunction(m_ports.spawner);
        return;
    }
    // The first default entry, and only while it is enabled.
    for (auto& [id, item] : m_menuItems) {
        if (!item.IsDefault())
            continue;
        if (item.GetStatus() == 1) {
            QVN_LOG(logger, INFO, L"Executing menu " << item.GetID());
            item.ExecuteActionFunction(m_ports.spawner);
        }
        return;
    }
}

// Returns whether an entry matched. An empty id returns early and leaves the present default
// alone.
bool CSysTrayIconDlg::SetDefaultMenu(const std::wstring& id)
{
    QVN_TRACER(logger, "CSysTrayIconDlg::SetDefaultMenu");
    if (id.empty())
        return false;
    bool matched = false;
    for (auto& [command, item] : m_menuItems) {
        const bool match = SameNoCase(item.GetID(), id);
        // Non-matching entries are told false as well, so an unknown id passes false to them all
        // before the method returns false.
        item.SetDefault(m_ports.menu, match);
        if (match) {
            QVN_LOG(logger, INFO, L"The default menu has changed to " << id);
            matched = true;
        }
    }
    return matched;
}

// Returns 0 for an empty or unknown id. Check for that before passing the result to
// ExecuteMenuAction, where 0 means the default entry.
uint32_t CSysTrayIconDlg::GetCommandIDForMenuItem(const std::wstring& id) const
{
    uint32_t command = 0;
    if (id.empty())
        return 0;
    for (const auto& [key, item] : m_menuItems) {
        // The loop does not stop at a match, so with duplicate ids the last one visited wins.
        if (SameNoCase(item.GetID(), id))
            command = static_cast<uint32_t>(key);
    }
    return command;
}
