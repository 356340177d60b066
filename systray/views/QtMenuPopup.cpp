/*
 * Keeps one QMenu and refills it from the model each time Qt signals that it is about to show.
 * Popup marks an opening as already agreed, so AboutToShow skips the decide callback; an opening
 * by any other route asks it, and a no leaves the menu empty. A chosen entry passes its command
 * number to the command callback.
 */
#include "systray/views/QtMenuPopup.h"

#include "systray/menu/MenuView.h"

#include <QAction>
#include <QMenu>

CQtMenuPopup::CQtMenuPopup(IMenuView& model, Decide decide, Command command)
    : m_model(model), m_decide(std::move(decide)), m_command(std::move(command)), m_menu(std::make_unique<QMenu>())
{
    m_menu->setObjectName(QStringLiteral("trayMenu"));
    QObject::connect(m_menu.get(), &QMenu::aboutToShow, [this] { AboutToShow(); });
}

CQtMenuPopup::~CQtMenuPopup() = default;

void CQtMenuPopup::Popup(const QPoint& at)
{
    if (m_menu->isVisible())
        return;
    // popup() emits aboutToShow before it returns, so the flag has to hold only across this call.
    m_requested = true;
    m_menu->popup(at);
    m_requested = false;
}

void CQtMenuPopup::AboutToShow()
{
    const bool show = m_requested || (m_decide && m_decide());
    Rebuild(show);
}

void CQtMenuPopup::Rebuild(bool show)
{
    // Clearing deletes the actions the menu owns and their connections, so an entry from an
    // earlier fill cannot fire again.
    m_menu->clear();
    if (!show)
        return;
    const uint32_t defaultItem = m_model.DefaultItem();
    for (const IMenuView::Entry& entry : m_model.Entries()) {
        const QString text = QString::fromStdWString(entry.text);
        switch (entry.type) {
        case IMenuView::Entry::kSeparator:
            m_menu->addSeparator();
            break;
        case IMenuView::Entry::kPopup: {
            // Headings carry no entries of their own.
            QMenu* sub = m_menu->addMenu(text);
            sub->setEnabled(entry.enabled);
            break;
        }
        case IMenuView::Entry::kItem: {
            QAction* action = m_menu->addAction(text);
            action->setEnabled(entry.enabled);
            const uint32_t command = entry.command;
            // Command 0 is never made bold, even when the model's default is 0 too.
            if (command == defaultItem && command != 0) {
                QFont bold = action->font();
                bold.setBold(true);
                action->setFont(bold);
            }
            QObject::connect(action, &QAction::triggered, [this, command] {
                if (m_command)
                    m_command(command);
            });
            break;
        }
        }
    }
}
