#include "inspection/session/WindowEntry.h"

#include "platform/session/DisplayProbe.h"
#include "inspection/views/Artwork.h"
#include "inspection/views/InspectionDialog.h"
#include "platform/text/Utf.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <memory>
#include <vector>

namespace Lookglass {

namespace {

void PrintError(const std::wstring& text) { std::fprintf(stderr, "Lookglass: %s\n", Platform::WideToUtf8(text).c_str()); }

// Platforms where no one sees a box to answer it.
bool NoOneSeesBoxes()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

} // namespace

int RunInspectionWindow(int& argc, char** argv, const SessionFactory& makeSession, bool silent)
{
    // QApplication keeps argc/argv: a copy lives as long as it does.
    static char platformOption[] = "-platform";
    static char offscreen[] = "offscreen";
    std::vector<char*> args(argv, argv + argc);
    const std::string why = Platform::WhyNoDisplay();
    if (!why.empty()) {
        if (!silent) {
            std::fprintf(stderr,
                         "Lookglass cannot show its window: %s.\n"
                         "Run \"Lookglass --headless\" with the same options to inspect without a window.\n",
                         why.c_str());
            return 1;
        }
        // A silent run shows nothing: it needs no display. An option, not
        // the environment: other threads may read it meanwhile.
        args.push_back(platformOption);
        args.push_back(offscreen);
    }
    int appArgc = static_cast<int>(args.size());
    args.push_back(nullptr);
    QApplication app(appArgc, args.data());
    app.setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(LookglassIcon());
    CInspectionDialog dialog;
    if (silent)
        dialog.ShowLayout(false, true);
    // Queued: the session may end before the loop runs.
    dialog.SetOnFinished([&app](InspectionEnd) {
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    std::unique_ptr<CInspectionSession> session = makeSession(dialog);
    if (!session)
        return 1;
    dialog.SetSession(session.get());
    if (session->Start()) {
        dialog.ShowUnlessSilent();
        app.exec();
    } else if (!silent) {
        // Nothing ran: say so rather than vanish (the session logged why).
        const std::wstring text = L"Cannot create the inspection's stop event (STOP_IA_SERVICE_EVENT)";
        if (NoOneSeesBoxes())
            PrintError(text);
        else
            ShowStartupError(argc, argv, text);
    }
    // The session (and its engine thread) goes before the window it talks to.
    dialog.SetSession(nullptr);
    session.reset();
    return 0;
}

void ShowStartupError(int& argc, char** argv, const std::wstring& text)
{
    if (!Platform::WhyNoDisplay().empty()) {
        PrintError(text);
        return;
    }
    std::unique_ptr<QApplication> app;
    if (!QApplication::instance())
        app = std::make_unique<QApplication>(argc, argv);
    QApplication::setWindowIcon(LookglassIcon());
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Lookglass"), QString::fromStdWString(text),
                    QMessageBox::Ok);
    box.setObjectName(QStringLiteral("startupError"));
    box.exec();
}

} // namespace Lookglass
