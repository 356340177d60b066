#pragma once
// CTransferFileInfo: one file of a manifest, carried through download,
// validation, staging, archive, update, restore, rollback and the job log;
// and the containers that hold such records.
//
// Paths use "/" inside; "\" from a manifest becomes "/" where it is read.
#include "transfers/HaulmasterApi.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class HAULMASTER_API CTransferFileInfo {
public:
    // Post-transfer action codes (m_nActionType).
    enum ActionType { ACTION_NONE = 0, ACTION_EXE = 1, ACTION_SHELL = 2, ACTION_UNZIP = 3,
                      ACTION_ENCRYPT_DECRYPT = 4, ACTION_OTHER = 99 };

    std::wstring m_strSrc;        // full download URL
    std::wstring m_strDst;        // local download path (staging)
    std::wstring m_strAction;     // format 1 action command line ("%0%" = m_strDst)
    std::wstring m_strCrc;        // lower-case SHA-1 text, or "0" for a file missing locally
    std::wstring m_strTarget;     // production path; empty when no target folder is known
    std::wstring m_strRelTarget;  // target folder joined with the name ("bin/tool.exe")
    std::wstring m_strType;       // format 2 Type, lower case
    std::wstring m_strActionType; // action type name
    bool m_bChanged = false;      // local copy differs from the server's CRC, or is missing
    bool m_bStaged = false;       // staged download verified against m_strCrc
    bool m_bScript = false;       // script-like file: kept in the database when the media type says so
    std::wstring m_strUserName;
    std::wstring m_strPassword;        // decoded: for the download only, never written out
    std::wstring m_strEncodedPassword; // as the manifest carried it: what a written manifest holds
    std::wstring m_strVersion;
    std::wstring m_strActionID;
    std::wstring m_strChange;     // "del" (any case): the update deletes the file
    int m_nActionType = ACTION_OTHER;
    int m_nApplyState = 0;        // 1 archived, 2 put in place
    int m_nArchiveState = 0;      // 1 when the production file existed and was archived

    // The folders m_strDst and m_strTarget were built below by the parser;
    // after substitution each path must still lie inside its folder. Empty
    // when the record was not built against a folder.
    std::wstring m_strDstBase;
    std::wstring m_strTargetBase;

    // m_strActionType := name; the code from "EXE", "SHELL", "UNZIP",
    // "ENCRYPT_DECRYPT" (any case) as 1 to 4, else 99, or 0 for no name.
    void SetActionType(const std::wstring& name);

    // The map key: m_strTarget, or m_strSrc followed by m_strDst when there
    // is no target.
    std::wstring GetKey() const;
};

// Ordered by the key's code units; owns its records, so a record removed
// from a map is freed with it.
using TransferFileMap = std::map<std::wstring, std::unique_ptr<CTransferFileInfo>>;
// Records in document order; owns its records.
using TransferFileList = std::vector<std::unique_ptr<CTransferFileInfo>>;
// Production folders by key ("scripts", "binaries", "data", "script", "files").
using TargetDirMap = std::map<std::wstring, std::wstring>;
