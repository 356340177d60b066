#pragma once
// Finds, starts and stops processes. An object remembers one process id:
// the process that AttachToProcess found or StartProcess started, which
// StopProcess then ends.
#include "utilities/KitbagApi.h"

#include <boost/shared_ptr.hpp>
#include <string>
#include <sys/types.h>

namespace UTILS {

class KITBAG_API IProcessUtils {
public:
    // Desktops and window states have no meaning here; they are accepted
    // and not used.
    enum PROCESS_DESKTOPS { DESKTOP_INHERIT = 0, DESKTOP_DEFAULT = 1, DESKTOP_WINLOGON = 2 };
    enum PROCESS_WINDOWSTATE { WINDOW_NORMAL = 0, WINDOW_MAXIMIZED = 1, WINDOW_HIDDEN = 2, WINDOW_MINIMIZED = 3 };
    enum PROCESS_IMPERSONATE { IMP_DEFAULT = 0, IMP_FORCE_TRUE = 1, IMP_FORCE_FALSE = 2 };

    static boost::shared_ptr<IProcessUtils> Create();

    // Names separated by "|", blanks around them ignored; the first name
    // that a running process carries (its program's file name, or its
    // 15-character command name where the program cannot be read; case is
    // ignored) gives the remembered id.
    virtual bool AttachToProcess(const wchar_t* pchProcessNames) = 0;
    // Kills the remembered process and waits up to one second for its end;
    // true when it ended (or there was none). The id is forgotten.
    virtual bool StopProcess(unsigned int exitCode) = 0;
    virtual bool StopProcessByID(unsigned long processId, unsigned int exitCode) = 0;
    // Runs a command line (split into arguments, never through a shell):
    // IMP_DEFAULT as the interactive user when one is signed in, else as the
    // caller; IMP_FORCE_TRUE as the interactive user or not at all;
    // IMP_FORCE_FALSE as the caller. noWindow and creationFlags are not used.
    virtual bool StartProcess(const wchar_t* commandLine, PROCESS_DESKTOPS desktop, PROCESS_WINDOWSTATE windowState,
                              PROCESS_IMPERSONATE impersonate, bool noWindow, unsigned long creationFlags,
                              bool wait) = 0;
    virtual unsigned long GetProcessID() = 0;

protected:
    ~IProcessUtils() = default;
};

// Inside the library: the id of the first process (lowest id) whose
// program file name, or where that cannot be read its command name, equals
// `name` ignoring case; 0 when none. Zombies do not count.
pid_t FindProcessByName(const std::wstring& name);

} // namespace UTILS
