#pragma once
// CManifestMerge: loads manifests into file maps for one client and decides
// whether an update waiting in the staging folder is to be applied (a delta
// manifest is folded into the current one). The client owns it; what it
// needs of the client comes through IManifestHost.
#include "transfers/HaulmasterApi.h"
#include "transfers/TransferFileInfo.h"

#include <map>
#include <memory>
#include <string>

class CAbstractFile;
class CManifestParser;

class IManifestHost {
public:
    virtual ~IManifestHost() = default;
    virtual std::wstring GetBaseURLFolder() = 0;
    virtual std::unique_ptr<HAULVariableMap> CopyVariableMap() = 0;
    // The caller's target folders, copied under the client's settings lock;
    // false when none were set.
    virtual bool CopyTargetDirs(std::map<std::wstring, std::wstring>& dirs) = 0;
    virtual std::wstring StagingDir() = 0;
    virtual std::wstring ManifestPath() = 0;
    virtual std::wstring NewManifestPath() = 0;
    // The staging folder is root's alone (see CStaging::IsStagingTrusted).
    virtual bool IsStagingTrusted() = 0;
    // The digests a merge found: the current manifest's, the new one's
    // (empty when there is nothing to apply). Written as they are: the
    // staging walk that merges holds the client's digest lock.
    virtual void StoreManifestCRC(const std::wstring& crc) = 0;
    virtual void StoreNewManifestCRC(const std::wstring& crc) = 0;
};

class CManifestMerge {
public:
    explicit CManifestMerge(IManifestHost& host) : m_host(host) {}
    ~CManifestMerge();
    CManifestMerge(const CManifestMerge&) = delete;
    CManifestMerge& operator=(const CManifestMerge&) = delete;

    // Parses `file` into a new map (set also when parsing fails) and
    // prepares it; false when the text cannot be parsed or the parser
    // dropped a record.
    bool LoadManifest(const std::shared_ptr<CAbstractFile>& file, std::unique_ptr<TransferFileMap>& map,
                      std::wstring& version, bool& delta);
    bool LoadManifest(const std::shared_ptr<CAbstractFile>& file, std::unique_ptr<TransferFileMap>& map);
    bool LoadManifest(const std::shared_ptr<CAbstractFile>& file, std::unique_ptr<TransferFileMap>& map, bool& delta);
    // Substitutes the client's variables and validates; false for no map.
    bool PrepareManifestFiles(TransferFileMap* map);
    static void FreeFileMap(std::unique_ptr<TransferFileMap>& map);
    // Whether the update waiting in staging is to be applied; a delta
    // manifest is folded into the current one and written as the new one.
    bool MergeStagedManifest();
    void CopyCurrentManifestToNew();
    // Folds a verified delta into m_manifestFiles and writes the result as
    // the new manifest; false, logged, when that fails.
    bool WriteMergedManifest(TransferFileMap& delta);
    // The current manifest file (in the database when the media type says so).
    std::shared_ptr<CAbstractFile> CurrentManifestFile();
    // Installs the caller's parser (the old one is deleted); null: the
    // built-in one at the next load.
    void SetParser(CManifestParser* parser);

    // The current manifest's records while a check or merge works on them
    // (ConfirmCheckResult frees them under the client's settings lock).
    std::unique_ptr<TransferFileMap> m_manifestFiles;
    // The installed parser; a disposable one is freed after each use.
    CManifestParser* m_manifestParser = nullptr;

private:
    IManifestHost& m_host;
};
