// What the sanitizers are told to leave alone in the inspection's tests: Qt
// and the system libraries under it only, which are not instrumented.
// Compiled into the test program only (the sanitizers ask it for these
// lists), so the test program's own child runs (RunSelf) get them too.

// Qt's start-up leaves a few blocks in fontconfig and D-Bus (accessibility)
// for the life of the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}

// Qt synchronises through its own atomics, which ThreadSanitizer cannot see
// in an uninstrumented library; accesses from our instrumented code, and
// every lock we take, are still checked.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n"
           "called_from_lib:libqoffscreen.so\n"
           "called_from_lib:libqxcb.so\n"
           "called_from_lib:libQt6XcbQpa.so.6\n"
           // Qt's GLib event loop makes its wake-up eventfd on one thread
           // and another signals it, synchronised inside Qt.
           "race:^__interceptor_eventfd$\n"
           "race:^eventfd$\n";
}
