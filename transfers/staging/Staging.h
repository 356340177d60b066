#pragma once
// CStaging: a client's staging folder: packages waiting to be applied,
// their index "ManifestOrd.xml", unpacking and archiving. The client owns
// it; the package taken is recorded on the client through IStagingHost.
#include "platform/fs/Fd.h"

#include <map>
#include <string>

class CManifestMerge;

class IStagingHost {
public:
    virtual ~IStagingHost() = default;
    virtual std::wstring StagingDir() = 0;
    virtual std::wstring NewManifestPath() = 0;
    // The package taken: whether there is one and its name, read and
    // written as they are (the walk holds the client's digest lock).
    virtual bool IsStaged() const = 0;
    virtual std::wstring StagedPackageName() = 0;
    virtual void SetStagedPackage(const std::wstring& name, const std::wstring& digest) = 0;
    virtual void ClearStagedPackage() = 0;
};

class CStaging {
public:
    CStaging(IStagingHost& host, CManifestMerge& merge) : m_host(host), m_merge(merge) {}
    CStaging(const CStaging&) = delete;
    CStaging& operator=(const CStaging&) = delete;

    // Looks for a waiting package; the host's staged flag tells whether one
    // was taken.
    void RecoverStaging();
    void ExtractManifestZip(const std::wstring& name);
    // `packageFd`, when given, is the package already checked and opened:
    // its bytes are unpacked, `path` only names it.
    bool UnzipStaged(const std::wstring& path, int packageFd = -1);
    bool ArchiveStagedFile(const std::wstring& name);
    bool IsStagingConsumed();
    // The staging folder is a real folder of root's that nobody else may
    // write (then made 0700); else ERROR and false.
    bool IsStagingTrusted();
    // The staging folder opened as IsStagingTrusted wants it (invalid when
    // it does not), for work by name in it.
    Platform::CFd OpenTrustedStaging();
    // The package open at `packageFd` (invalid: not opened, a link is not)
    // is a root-owned regular file whose digest matches the new manifest's
    // record when that lists it.
    bool IsPackageTrusted(const std::wstring& name, int packageFd);
    // Drops all but packages and the index; archives the index once every
    // package it lists has left.
    void CleanStaging();

    // The digests the server named for the packages, by normalised staged
    // path. A walk reads them once, at its first package, before it unpacks
    // or cleans anything: each unpacked package brings its own
    // "NewManifest.xml", and a later package is checked against the
    // server's list, never against an earlier one's.
    struct ExpectedDigests {
        bool read = false;
        bool unreadable = false; // the new manifest is there but does not load: nothing is taken
        std::map<std::wstring, std::wstring> byPath;
    };
    // The running walk's digests (RecoverStaging sets it for the walk and
    // clears it when the walk ends); null outside a walk.
    ExpectedDigests* m_walkDigests = nullptr;

private:
    IStagingHost& m_host;
    CManifestMerge& m_merge;
};
