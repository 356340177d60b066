#pragma once
// The TLS trust bundle "cert.pem" in the Logs folder, and the process-wide
// set-up of libcurl.
//
// The bundle holds the certificates (and revocation lists) of the system's
// CA bundle, <root>/etc/ssl/certs/ca-certificates.crt (Debian's
// ca-certificates; the machine root QUORVANE_ROOT lets tests supply their
// own), followed by the extra "*.pem" files of the Logs folder and of the
// folder of this library. An extra file joins only when it is a regular file
// owned by root that group and others cannot write, in a root-owned folder
// that group and others cannot write; others are skipped with a warning.
// The bundle is replaced atomically (temporary file, fsync, rename).
#include "utilities/KitbagApi.h"

#include <string>

namespace UTILS {

class KITBAG_API ICertMgr {
public:
    // The bundle in the Logs folder last set: built there first when that
    // folder changed since the last build.
    virtual std::wstring GetCertPath() = 0;
    // Brackets every use of the file: while a user holds it, it is never rebuilt.
    virtual void AddRef() = 0;
    virtual void Release() = 0;
    // Rebuilds the bundle when it is at least `minutes` old. False (and
    // nothing done) while a request uses the file; true otherwise.
    virtual bool UpdateCert(int minutes) = 0;

    // The process-wide manager, built (and the bundle written) on first call.
    // Throws CQvnException when the Logs folder cannot be created.
    static ICertMgr* Create();
    // The agent's Logs folder (UTF-8, ending with "/"), given by the engine
    // and the file request manager when they learn the agent's folders; the
    // bundle follows it at its next use. Until set it is "Logs/" below the
    // current folder.
    static void SetLogsFolder(const std::string& folder);
    // Ends the manager so that the next Create builds a new one (library
    // unload, tests). The caller makes sure no request runs.
    KITBAG_LOCAL static void Destroy();

protected:
    virtual ~ICertMgr() = default;
};

} // namespace UTILS

// libcurl's global set-up; run when the library is loaded and unloaded.
// OpenSSL 3 locks internally, so no lock callbacks are installed.
KITBAG_API void ThreadSetup();
KITBAG_API void ThreadCleanup();
