#pragma once
// The "ui" option: the dialog's widgets and logic wired to one collector.
#include "collector/dialog/CollectorDialog.h"

#include <memory>
#include <string>

class QDialog;

namespace Trailsift {

class CCollector;

// The dialog of one collector, filled and ready to show; needs a
// QApplication. Destruction waits for its workers, and so does an exit()
// while it lives (Qt's X plug-in calls it when the display goes away).
class CDialogSession {
public:
    explicit CDialogSession(CCollector& collector, CDialogFolders folders = CDialogFolders::Real());
    ~CDialogSession();
    CDialogSession(const CDialogSession&) = delete;
    CDialogSession& operator=(const CDialogSession&) = delete;

    QDialog* Window() const;
    CCollectorDialog& Dialog() { return *m_dialog; }
    CCollector& Collector() { return m_collector; }

private:
    CCollector& m_collector;
    std::unique_ptr<ICollectorView> m_view;
    std::unique_ptr<CCollectorDialog> m_dialog;
};

// Shows the dialog until the user closes it and every worker has ended;
// the program's exit status.
int RunCollectorDialog(CCollector& collector);

} // namespace Trailsift
