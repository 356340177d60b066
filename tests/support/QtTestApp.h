#pragma once
// The Qt application of a test program that shows widgets, and a bounded
// wait that handles its events. Header only: the programs that include it
// link Qt Widgets already, the others never link Qt through test support.
#include <QApplication>
#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <functional>

namespace QvTest {

// One application per test process, made on first use and shared by the
// program's other tests (a second QApplication beside the first would take
// over Qt's globals). It is made on `platform`, or where QT_QPA_PLATFORM
// already points when `platform` is null (offscreen if it points nowhere),
// and kept to the end: destroyed among the statics at exit, it would
// outlive Qt's own globals. Windows come and go between tests, so closing
// the last one never quits it. `program` is the argv[0] Qt sees.
inline QApplication& QtTestApp(const char* program, const char* platform = "offscreen")
{
    static int argc = 1;
    static char* argv[] = {const_cast<char*>(program), nullptr};
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) {
        if (platform)
            ::setenv("QT_QPA_PLATFORM", platform, 1);
        else
            ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        app = new QApplication(argc, argv);
    }
    app->setQuitOnLastWindowClosed(false);
    return *app;
}

// Handles events until `done` holds; false after `limit` (a hang fails, it
// does not stall the suite: not a measure of speed).
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace QvTest
