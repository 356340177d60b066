#pragma once
// The tray's popup menu on the display: a QMenu rebuilt from the menu model
// each time it is about to show. Whether it shows its entries is the
// controller's call: a popup the controller asked for (PopupMenu, after its
// refresh) shows them at once; any other opening asks `decide` first (the
// controller's right-click handling), and shows nothing when it says no.
#include <QPoint>
#include <cstdint>
#include <functional>
#include <memory>

class IMenuView;
class QMenu;

class CQtMenuPopup {
public:
    using Decide = std::function<bool()>;
    using Command = std::function<void(uint32_t)>;

    CQtMenuPopup(IMenuView& model, Decide decide, Command command);
    ~CQtMenuPopup();
    CQtMenuPopup(const CQtMenuPopup&) = delete;
    CQtMenuPopup& operator=(const CQtMenuPopup&) = delete;

    // Opens the menu at `at` (the cursor), its entries as the model has them.
    void Popup(const QPoint& at);
    // Fills the menu from the model; empty when `show` is false.
    void Rebuild(bool show);
    QMenu& Menu() { return *m_menu; }

private:
    void AboutToShow();

    IMenuView& m_model;
    Decide m_decide;
    Command m_command;
    std::unique_ptr<QMenu> m_menu;
    bool m_requested = false;
};
