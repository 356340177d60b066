#pragma once
// The manifest parsers: the server's XML list of the files of an update,
// read into transfer file records.
//
// Format 1 (CTagManifestParser): <upgrades>/<upgrade>, <binaries>/<binary>,
// <scripts>/<script> elements with name, path, crc, target, action and
// actionType; the source URL is the base URL + path + name.
// Format 2 (CTagManifestParser2): <Files>/<File> elements with Name, Url,
// Crc, Type, Version, UserName, Password, ActionID, Change and Target; it
// also writes a file map back out as a format 2 document.
//
// Manifests come from a server and their files are written as root, so a
// file name must be a plain name and a target folder relative, without
// "..", a drive or NUL. An element that breaks this is dropped with an
// ERROR line and the load reports failure; the other elements still load.
#include "transfers/HaulmasterApi.h"
#include "transfers/TransferFileInfo.h"

#include <string>

class CMarkup;

class HAULMASTER_API CManifestParser {
public:
    virtual ~CManifestParser();

    virtual bool LoadFileList(TransferFileList& list, const std::wstring& path, const std::wstring& baseUrl,
                              const std::wstring& baseDir, const TargetDirMap* targets, bool upgrades);
    virtual bool ReadManifestVersion(const std::wstring& path, std::wstring& version);
    virtual bool LoadFileMap(TransferFileMap& map, const std::wstring& path, const std::wstring& baseUrl,
                             const std::wstring& baseDir, const TargetDirMap* targets, bool upgrades) = 0;
    virtual bool LoadFileMapFromText(TransferFileMap& map, const std::wstring& text, const std::wstring& baseUrl,
                                     const std::wstring& baseDir, const TargetDirMap* targets, bool upgrades);
    virtual bool IsDisposable();
    virtual bool IsDelta();
    virtual std::wstring GetVersion();
    virtual bool WriteManifest(const TransferFileMap& map, const std::wstring& version, std::wstring& out) = 0;

protected:
    virtual bool ParseDocument(CMarkup& doc);
    virtual bool ParseFileNode(CMarkup& doc, const std::wstring& baseUrl, const std::wstring& baseDir);
};

class HAULMASTER_API CTagManifestParser : public CManifestParser {
public:
    CTagManifestParser();
    ~CTagManifestParser() override;

    bool LoadFileList(TransferFileList& list, const std::wstring& path, const std::wstring& baseUrl,
                      const std::wstring& baseDir, const TargetDirMap* targets, bool upgrades) override;
    bool ReadManifestVersion(const std::wstring& path, std::wstring& version) override;
    bool LoadFileMap(TransferFileMap& map, const std::wstring& path, const std::wstring& baseUrl,
                     const std::wstring& baseDir, const TargetDirMap* targets, bool upgrades) override;
    bool LoadFileMapFromText(TransferFileMap& map, const std::wstring& text, const std::wstring& baseUrl,
                             const std::wstring& baseDir, const TargetDirMap* targets, bool upgrades) override;
    bool WriteManifest(const TransferFileMap& map, const std::wstring& version, std::wstring& out) override;

    // True when `name` is a plain file name: not empty, no "/" or "\", not
    // "." or "..", no NUL.
    static bool IsPlainFileName(const std::wstring& name);
    // True when `folder` is empty or relative: no leading "/" or "\", no
    // ".." part, no drive ("C:"), no NUL.
    static bool IsRelativeFolder(const std::wstring& folder);

protected:
    bool ParseDocument(CMarkup& doc) override;
    bool ParseFileNode(CMarkup& doc, const std::wstring& baseUrl, const std::wstring& baseDir) override;

    // Walks the file elements of the first group element under the root.
    bool ParseGroup(CMarkup& doc, const std::wstring& group, const std::wstring& fileElem);
    // Stores a finished record by its key: appended in list mode; in map
    // mode the first record of a key stays (logged when `logDuplicate`).
    void StoreRecord(std::unique_ptr<CTransferFileInfo> record, bool logDuplicate);
    // Logs and counts an element whose name or target could lead outside
    // its folders.
    void RejectUnsafe(const wchar_t* method, const std::wstring& name, const std::wstring& target);

    TransferFileMap* m_pFileMap = nullptr;
    TransferFileList* m_pFileList = nullptr;
    const TargetDirMap* m_pTargetDirs = nullptr;
    std::wstring m_strBaseUrl;   // ends with "/"
    std::wstring m_strBaseDir;   // ends with "/"
    std::wstring m_strGroupTarget;
    std::wstring m_strGroup;
    bool m_bUpgrades = false;
    bool m_bScripts = false;
    int m_nUnsafe = 0;           // elements dropped by the path rules in this load

private:
    HAULMASTER_LOCAL void SetBases(const std::wstring& baseUrl, const std::wstring& baseDir);
    // Parses `doc` into the list or the map against the given folders;
    // false when the document fails or any element was dropped.
    HAULMASTER_LOCAL bool Parse(CMarkup& doc, TransferFileList* list, TransferFileMap* map, const std::wstring& baseUrl,
                                const std::wstring& baseDir, const TargetDirMap* targets, bool upgrades);
};

class HAULMASTER_API CTagManifestParser2 : public CTagManifestParser {
public:
    CTagManifestParser2();
    ~CTagManifestParser2() override;

    bool IsDelta() override;
    std::wstring GetVersion() override;
    // A format 2 document of the map in key order; the Password attribute
    // carries the encoded text the manifest gave, never the decoded one.
    bool WriteManifest(const TransferFileMap& map, const std::wstring& version, std::wstring& out) override;

protected:
    bool ParseDocument(CMarkup& doc) override;
    bool ParseFileNode(CMarkup& doc, const std::wstring& baseUrl, const std::wstring& baseDir) override;

    bool m_bDelta = false;
    std::wstring m_strVersion;
};
