#pragma once
// One Qt application per test process (offscreen unless one exists), and a
// bounded wait that handles its events.
#include <QApplication>
#include <QElapsedTimer>
#include <cstdlib>
#include <functional>

namespace TrayTest {

inline QCoreApplication& QtApp()
{
    static int argc = 1;
    static char name[] = "Traylamp_tests";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication* app = QCoreApplication::instance())
        return *app;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto* app = new QApplication(argc, argv);
    app->setQuitOnLastWindowClosed(false);
    return *app;
}

// Handles events until `done` holds; false after 60 s (a hung run, not a
// measure of speed).
inline bool PumpUntil(const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 60000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace TrayTest
