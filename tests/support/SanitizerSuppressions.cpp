// What the sanitizers are told to leave alone in the test programs: system
// libraries that are not instrumented (Qt and those under it, OpenSSL)
// only. Added as a source of each test program and of the tray (the
// sanitizers ask the program itself for these lists; a static library's
// unreferenced member would be dropped), so they add to whatever
// *SAN_OPTIONS the run gives and reach the test program's own child runs
// (RunSelf). Lines naming a library a program does not load match nothing.

// Qt's start-up leaves a few blocks in fontconfig and D-Bus (accessibility)
// for the life of the process. (A test program makes one QApplication and
// keeps it: a second one beside it would leave the first one's set-up
// behind, which is a fault of the test, not Qt's.)
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}

// Qt synchronises through its own atomics, which ThreadSanitizer cannot see
// in an uninstrumented library: the allocations and copies that Qt's code
// makes itself (its thread pool, its text layout) are not checked. Accesses
// from our instrumented code, and every lock we take, still are.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions()
{
    return // TLS sessions resumed from a libcurl share are used by handshakes
           // on several threads; OpenSSL keeps each alive with its own atomic
           // reference count, which the sanitizer cannot see, so the copies
           // and frees OpenSSL makes itself are not checked. The share's
           // cache is guarded by our lock callbacks, which still are.
           "called_from_lib:libssl.so.3\n"
           "called_from_lib:libcrypto.so.3\n"
           "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n"
           "called_from_lib:libqoffscreen.so\n"
           "called_from_lib:libqxcb.so\n"
           "called_from_lib:libQt6XcbQpa.so.6\n"
           // Qt's D-Bus thread makes libdbus's objects and hands them over
           // through Qt's own synchronisation, which the sanitizer cannot see.
           "called_from_lib:libQt6DBus.so.6\n"
           "called_from_lib:libdbus-1.so.3\n"
           // The tray's D-Bus server stop calls only Qt and holds no lock of
           // ours. Qt takes the connection's read-write lock there while its
           // D-Bus thread may hold it; a contended lock borrows a part from a
           // lock-free free list inside libQt6Core (whose frames the unwinder
           // does not show), so the sanitizer can see an unlock of a mutex it
           // never saw locked.
           "mutex:CTrayCommServer::CImpl::Stop\n"
           // A functor handed to another thread's event loop
           // (QMetaObject::invokeMethod, queued) is made by our code and run
           // after Qt's event queue passed it over under Qt's own mutex,
           // which the sanitizer cannot see: only reports whose stack shows
           // the functor being made there are left alone.
           "race:invokeMethod\n"
           // The X library's reader thread keeps reading its socket after
           // the server went; the number is then reused by our next pipe.
           "race:libxcb.so.1\n"
           // libxcb takes its connection's two mutexes in either order on
           // one thread (extension look-ups inside a request): its own
           // locks, which no lock of ours joins.
           "deadlock:libxcb.so.1\n"
           // Qt's GLib event loop makes its wake-up eventfd on one thread
           // and another signals it, synchronised inside Qt: the report is
           // of the descriptor against its creation. Only that is left
           // alone (the system's GLib has no symbols to name its frames by,
           // so the sanitizer's own eventfd does); any other race under the
           // event loop is still reported.
           "race:^__interceptor_eventfd$\n"
           "race:^eventfd$\n"
           // GLib under Qt's event loop (and the GIO modules a desktop
           // installs, such as dconf's) hands its own blocks between its
           // threads through its own atomics: the allocations and frees that
           // GLib's code makes itself are not checked.
           "called_from_lib:libglib-2.0.so.0\n";
}
