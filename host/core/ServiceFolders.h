#pragma once
// The agent's base folder and its sub-folders, and the single-instance lock.
#include "platform/ipc/InstanceLock.h"

#include <string>

namespace Wardkeep {

// <common app data>/<CompanyName>/<ProductName>/ from HKLM Corrivon, ending
// with "/". False with the reason when the key or a name is unusable.
bool ResolveBaseFolder(std::string& base, std::string& error);

// Makes the base folder and its sub-folders when missing (Data, Staging and
// Cfg only for root: the database, staged packages and the settings), and checks
// that each is a folder we may write. False with the path and the reason.
bool PrepareServiceFolders(const std::string& base, std::string& error);

// flock on <root>/run/quorvane/wardkeep.lock, held while the object lives.
class CInstanceLock {
public:
    // False when another process holds it (error empty) or the file cannot
    // be made or locked (error says why).
    bool Take(std::string& error);
    static std::string LockPath();

private:
    Platform::CInstanceLock m_lock;
};

} // namespace Wardkeep
