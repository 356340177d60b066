/*
 * Keeps the tray's menu as a vector of entries plus an index from command id to position, so that
 * a lookup by command needs no scan. A caller starts with CreatePopup, appends entries in display
 * order and then changes them by command or by popup handle; Entries hands out a copy to show.
 * Appending and removing must keep vector and index in step, because Find trusts the stored
 * positions unchecked. Nothing here locks, so calls must not overlap across threads.
 */
#include "systray/menu/MenuView.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace {

class CMenuModel : public IMenuView {
public:
    bool Exists() const override { return m_exists; }

    bool Destroy() override
    {
        if (!m_exists)
            return false;
        m_exists = false;
        m_entries.clear();
        m_index.clear();
        m_default = 0;
        return true;
    }

    bool CreatePopup() override
    {
        m_entries.clear();
        m_index.clear();
        m_default = 0;
        m_exists = true;
        // Counts up here only and survives Destroy, so a changed number tells that the menu was
        // built anew.
        ++m_builds;
        return true;
    }

    // A separator stays out of the index, so its command 0 never leads a lookup to it.
    void AppendSeparator() override { m_entries.push_back(Entry{Entry::kSeparator, 0, std::wstring(), true, nullptr}); }

    void AppendItem(uint32_t command, const std::wstring& text) override
    {
        // The position is the size before push_back: with three entries present the new one gets
        // 3. emplace leaves an existing key alone, so of two entries with one command the first
        // stays the one found.
        m_index.emplace(command, m_entries.size());
        m_entries.push_back(Entry{Entry::kItem, command, text, true, nullptr});
    }

    void* AppendPopup(uint32_t command, const std::wstring& text) override
    {
        // Handles only need to be distinct and stable.
        void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(++m_nextPopup));
        m_index.emplace(command, m_entries.size());
        m_entries.push_back(Entry{Entry::kPopup, command, text, true, handle});
        return handle;
    }

    bool Contains(uint32_t command) const override { return Find(command) != m_entries.end(); }

    bool Enable(uint32_t command, bool enabled) override
    {
        auto it = Find(command);
        if (it == m_entries.end())
            return false;
        it->enabled = enabled;
        return true;
    }

    bool Remove(uint32_t command) override
    {
        auto it = Find(command);
        if (it == m_entries.end())
            return false;
        m_entries.erase(it);
        // Positions after it moved.
        m_index.clear();
        // Removing position 1 of four moves 2 and 3 down to 1 and 2, so the index is made afresh.
        // A later entry with the removed command, if there is one, now becomes the one found.
        for (std::size_t i = 0; i < m_entries.size(); ++i)
            if (m_entries[i].type != Entry::kSeparator)
                m_index.emplace(m_entries[i].command, i);
        if (m_default == command)
            m_default = 0;
        return true;
    }

    // An unknown command leaves the earlier default in place.
    void SetDefaultItem(uint32_t command) override { m_default = Contains(command) ? command : m_default; }

    bool SetText(uint32_t command, const std::wstring& text) override
    {
        auto it = Find(command);
        if (it == m_entries.end())
            return false;
        it->text = text;
        return true;
    }

    bool SetPopupText(void* popup, const std::wstring& text) override
    {
        auto it = std::find_if(m_entries.begin(), m_entries.end(),
                               [popup](const Entry& e) { return e.type == Entry::kPopup && e.popup == popup; });
        if (!popup || it == m_entries.end())
            return false;
        it->text = text;
        return true;
    }

    std::vector<Entry> Entries() const override { return m_entries; }
    uint32_t DefaultItem() const override { return m_default; }
    int Builds() const override { return m_builds; }

private:
    // The first entry of the command (an index: the menu is asked once per
    // entry at every build and refresh).
    std::vector<Entry>::iterator Find(uint32_t command)
    {
        auto found = m_index.find(command);
        return found == m_index.end() ? m_entries.end() : m_entries.begin() + static_cast<std::ptrdiff_t>(found->second);
    }
    std::vector<Entry>::const_iterator Find(uint32_t command) const
    {
        auto found = m_index.find(command);
        return found == m_index.end() ? m_entries.end() : m_entries.begin() + static_cast<std::ptrdiff_t>(found->second);
    }

    bool m_exists = false;
    std::vector<Entry> m_entries;
    std::unordered_map<uint32_t, std::size_t> m_index;
    uint32_t m_default = 0;
    int m_builds = 0;
    // Not reset by CreatePopup or Destroy, so a handle kept from an earlier menu matches no popup
    // of a later one. The first handle is 1, which leaves nullptr to mean no popup.
    uintptr_t m_nextPopup = 0;
};

} // namespace

std::unique_ptr<IMenuView> IMenuView::Create()
{
    return std::make_unique<CMenuModel>();
}
