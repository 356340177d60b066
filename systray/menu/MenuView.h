#pragma once
// The tray's popup menu as a model: what the controller builds and changes,
// and what the display shows when the menu pops up. Commands are the
// entries' command ids; a submenu heading is found by its popup handle and
// also by the command of its entry.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class IMenuView {
public:
    struct Entry {
        enum Type { kItem, kSeparator, kPopup };
        Type type = kItem;
        uint32_t command = 0;
        std::wstring text;
        bool enabled = true;
        void* popup = nullptr;
    };

    static std::unique_ptr<IMenuView> Create();
    virtual ~IMenuView() = default;

    virtual bool Exists() const = 0;
    // False when there is no menu.
    virtual bool Destroy() = 0;
    // A new empty menu in place of any earlier one.
    virtual bool CreatePopup() = 0;
    virtual void AppendSeparator() = 0;
    virtual void AppendItem(uint32_t command, const std::wstring& text) = 0;
    // An empty popup under a heading; its handle.
    virtual void* AppendPopup(uint32_t command, const std::wstring& text) = 0;
    virtual bool Contains(uint32_t command) const = 0;
    // False when the command is not in the menu.
    virtual bool Enable(uint32_t command, bool enabled) = 0;
    // Whether it was in the menu.
    virtual bool Remove(uint32_t command) = 0;
    virtual void SetDefaultItem(uint32_t command) = 0;
    virtual bool SetText(uint32_t command, const std::wstring& text) = 0;
    virtual bool SetPopupText(void* popup, const std::wstring& text) = 0;

    virtual std::vector<Entry> Entries() const = 0;
    // 0 when none.
    virtual uint32_t DefaultItem() const = 0;
    // How many menus have been created (each build makes one).
    virtual int Builds() const = 0;
};
