#pragma once
// The agent's base folder from the registry (the folders below it are
// Platform::CAgentFolders, made by Platform::MakeAgentFolders), and the
// single-instance lock.
#include "platform/ipc/InstanceLock.h"

#include <string>

namespace Wardkeep {

// <common app data>/<CompanyName>/<ProductName>/ from HKLM Corrivon, ending
// with "/". False with the reason when the key or a name is unusable.
bool ResolveBaseFolder(std::string& base, std::string& error);

// flock on <root>/run/quorvane/wardkeep.lock, held while the object lives.
class CInstanceLock {
public:
    // False when another process holds it (error empty) or the file cannot
    // be made or locked (error says why).
    bool Take(std::string& error);
    static std::string LockPath();
    // Lets go, leaving no lock file (nor the folder it made) behind: for an
    // agent that must not run here.
    void Discard() { m_lock.Discard(); }

private:
    Platform::CInstanceLock m_lock;
};

} // namespace Wardkeep
