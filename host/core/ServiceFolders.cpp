/*
 * Reads the agent's base folder through the platform's registry helper and narrows the platform's
 * instance lock to a yes or no with a reason. The two parts share no state, and both hand their
 * reason back as text for the caller to print.
 */
#include "host/core/ServiceFolders.h"

#include "platform/fs/Paths.h"
#include "platform/product/ProductFolders.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Wardkeep {

namespace {

std::string Why(int error) { return std::strerror(error); }

} // namespace

bool ResolveBaseFolder(std::string& base, std::string& error)
{
    std::string folder;
    const uint32_t rc = Platform::ReadAgentDataFolder(folder);
    if (rc != Platform::ERROR_SUCCESS) {
        error = "HKLM\\" + Platform::WideToUtf8(Platform::kCorrivonKey) +
                ": no usable CompanyName and ProductName for the base folder: " +
                Platform::WideToUtf8(Platform::Win32ErrorText(rc));
        return false;
    }
    base = folder + "/";
    return true;
}

std::string CInstanceLock::LockPath() { return Platform::RootedPath("/run/quorvane") + "/wardkeep.lock"; }

bool CInstanceLock::Take(std::string& error)
{
    int code = 0;
    std::string what;
    switch (m_lock.Take(LockPath(), 0600, false, code, what)) {
    case Platform::CInstanceLock::Taken:
        return true;
    // The error stays as the caller passed it, empty in the host's case: that is how a lock held
    // elsewhere is told from a failure.
    case Platform::CInstanceLock::HeldElsewhere:
        return false;
    case Platform::CInstanceLock::Failed:
        break;
    }
    error = what + ": cannot be made or locked: " + Why(code);
    return false;
}

} // namespace Wardkeep
