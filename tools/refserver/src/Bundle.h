#pragma once
// A bundle folder read into the entries of a format-2 manifest.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QvRef {

struct CBundleEntry {
    std::string relPath;  // "scripts/a.lua", below the bundle folder
    std::string name;     // "a.lua"
    std::string type;     // "act", "script", "policy"
    std::string actionId; // empty for policies and scripts no action names
    std::string version;
    std::string sha1;
    uint64_t size = 0;
    // The bytes the digest was taken of: what is served, whatever the
    // file holds by now. Shared between reloads and requests.
    std::shared_ptr<const std::string> bytes;
};

struct CBundle {
    std::vector<CBundleEntry> entries; // manifest order
    std::vector<std::string> problems; // files left out or incomplete, and why
};

// False with `error` when the folder itself cannot be read; a file that
// cannot be used (a link, a name no URL or agent can carry, unreadable)
// is a problem line, not a failure.
bool ReadBundle(const std::string& folder, CBundle& bundle, std::string& error);

// The manifest text; each Url is `filesUrl` (ending in "/") followed by the
// entry's encoded relative path.
std::string ManifestText(const std::vector<CBundleEntry>& entries, const std::string& filesUrl);

} // namespace QvRef
