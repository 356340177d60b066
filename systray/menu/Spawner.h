#pragma once
// Starts the programs of menu entries: an argument vector, never a shell,
// the entry's folder as working folder, the standard three on /dev/null and
// no other descriptor of the tray's, default signal handling and an empty
// signal mask. The tray does not wait: the program is started through a
// middle process that ends at once, so the system reaps it.
#include "platform/session/InteractiveUser.h"
#include "platform/session/SessionEnvironment.h"

#include <memory>
#include <string>
#include <vector>

class ISpawner {
public:
    static std::unique_ptr<ISpawner> Create();
    virtual ~ISpawner() = default;
    // Runs the file `path`; the program sees `name` as its argv[0] (a
    // program may choose what it does by the name it was called by).
    // False (reason logged) when it cannot start.
    virtual bool Spawn(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                       const std::string& folder) = 0;
    // Runs the file `path` wholly as `user` (groups, gid, uid) with the
    // environment of that user's `session`, `folder` as working folder and
    // the standard three on /dev/null; for a tray run as root starting a
    // program for the signed-in user. False (reason logged) when it cannot
    // start.
    virtual bool SpawnAsUser(const Platform::InteractiveUser& user, const Platform::Environment& session,
                             const std::string& path, const std::vector<std::string>& args,
                             const std::string& folder) = 0;
};
