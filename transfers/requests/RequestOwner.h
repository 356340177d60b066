#pragma once
// IRequestOwner: what a download request, its job log entry and its
// background jobs need of the client that made the request: the client's
// manifest paths and folders. CTransferClient implements it.
#include "transfers/HaulmasterApi.h"

#include <string>

class CRequestInfo;

class IRequestOwner {
public:
    virtual ~IRequestOwner() = default;

    virtual std::wstring ManifestPath() = 0;
    virtual std::wstring NewManifestPath() = 0;
    // The heartbeat's digest of the new manifest.
    virtual std::wstring NewManifestCRC() = 0;
    virtual std::wstring StagingDir() = 0;
    // The manifest version a job log entry records; an empty one becomes
    // `dflt` first.
    virtual std::wstring ManifestVersionOr(const std::wstring& dflt) = 0;
    // The caller's target folders by key; null when none were set.
    virtual const HAULVariableMap* TargetDirs() = 0;
    // Whether `request` is the client's request for a new manifest's files
    // (those are fetched into the staging folder).
    virtual bool IsManifestFilesRequest(const CRequestInfo* request) = 0;
};
