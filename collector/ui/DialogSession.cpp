#include "collector/ui/DialogSession.h"

#include "collector/app/Collector.h"
#include "collector/core/AgentControl.h"
#include "collector/ui/CollectorWindow.h"
#include "platform/session/DisplayProbe.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace Trailsift {

namespace {

// The session whose dialog is open. Qt's X plug-in ends the process with
// exit() when the X server goes away; exit() leaves main's stack (the
// collector, the application, the window) alone, so the handler below can
// still let a running collection start the agent again.
CDialogSession* g_openSession = nullptr;

void FinishOpenSessionAtExit()
{
    CDialogSession* session = g_openSession;
    if (!session)
        return; // the dialog ended as usual
    g_openSession = nullptr;
    session->Dialog().WaitForWorkers(); // the workers' last posts only queue
    session->Collector().Output().RemoveLog();
    std::fflush(nullptr);
    // The tool exits with 0 whatever happened to its window.
    ::_exit(kExitOk);
}

} // namespace

CDialogSession::CDialogSession(CCollector& collector, CDialogFolders folders) : m_collector(collector)
{
    m_view = ICollectorView::Create();
    CCollectorDialog::CJobs jobs;
    jobs.collect = [&collector](bool minimumLogs) {
        collector.Runner().SetMinimumLogs(minimumLogs);
        collector.RunCollection();
    };
    jobs.restartAgent = [&collector] {
        CAgentControl control(collector.Output());
        control.RestartAgent();
    };
    m_dialog = std::make_unique<CCollectorDialog>(*m_view, collector.Output(), std::move(jobs), std::move(folders));
    CCollectorDialog* dialog = m_dialog.get();
    collector.SetDialogMode(true);
    collector.Runner().SetBeforeTasks([&collector, dialog] { WriteIssueInfo(collector.Output(), dialog->Issue()); });
    m_dialog->Open();
    static const bool registered = std::atexit(FinishOpenSessionAtExit) == 0;
    (void)registered;
    g_openSession = this;
}

CDialogSession::~CDialogSession()
{
    if (g_openSession == this)
        g_openSession = nullptr;
    m_dialog.reset(); // waits for the workers
    m_collector.Runner().SetBeforeTasks(nullptr);
    m_collector.SetDialogMode(false);
}

QDialog* CDialogSession::Window() const { return static_cast<CCollectorWindow*>(m_view.get()); }

int RunCollectorDialog(CCollector& collector)
{
    const std::string why = Platform::WhyNoDisplay();
    if (!why.empty()) {
        collector.Output().ErrorPrintf("\r\nThe Trailsift Tool UI cannot be shown: %s.\r\n", why.c_str());
        return kExitNoDisplay;
    }
    static char name[] = "Trailsift";
    static char* argv[] = {name, nullptr};
    static int argc = 1;
    QApplication app(argc, argv);
    // Hiding the window during a collection must not end the program.
    app.setQuitOnLastWindowClosed(false);
    CDialogSession session(collector);
    QObject::connect(session.Window(), &QDialog::finished, &app, &QCoreApplication::quit);
    session.Window()->show();
    app.exec();
    session.Dialog().WaitForWorkers();
    return kExitOk;
}

} // namespace Trailsift
