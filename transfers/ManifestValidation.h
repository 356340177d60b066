#pragma once
// What happens to transfer file records between parsing a manifest and
// transferring or applying its files: variables are substituted, the
// records are checked, and the file map is thinned to the files whose
// digests really changed.
#include "transfers/HaulmasterApi.h"
#include "transfers/TransferFileInfo.h"

#include <boost/shared_ptr.hpp>

#include <map>
#include <string>

namespace UTILS {
class IBaseVarSubstituter;
}

// Expands, in every record's source, destination and action, the client's
// variables ("%NAME%"), the folder and environment variables and "%0%"
// (the destination, in the action). Server values reach the variable map,
// so a record whose destination, target or archive path no longer lies
// inside its folder afterwards is dropped with an ERROR line and the call
// reports false.
class HAULMASTER_API CVariableSubstituter {
public:
    using VariableMap = std::map<std::wstring, std::wstring>;

    // The map is not owned and may be null.
    explicit CVariableSubstituter(const VariableMap* variables);
    virtual ~CVariableSubstituter();

    virtual bool SubstituteList(TransferFileList& list);
    virtual bool SubstituteMap(TransferFileMap& map);

    // True when the record's destination, target and archive path (archive
    // folder + relative target) each lie inside their folders.
    static bool StaysInside(const CTransferFileInfo& record);

private:
    HAULMASTER_LOCAL void Substitute(CTransferFileInfo& record);
    HAULMASTER_LOCAL bool Keep(const CTransferFileInfo& record, const wchar_t* method);

    const VariableMap* m_pVariables;
    boost::shared_ptr<UTILS::IBaseVarSubstituter> m_pBaseSubstituter;
};

class HAULMASTER_API CDataValidator {
public:
    // Appends one line per failing record (a variable left in source,
    // destination or action; a destination naming a folder); true when
    // nothing was appended. Only reports.
    static bool Validate(std::wstring& errors, const TransferFileMap& map);
};

class HAULMASTER_API CFileCRCValidator {
public:
    // Compares each record's CRC with its local file at `stage`. Marking
    // mode sets m_bChanged on a differing or missing file; otherwise the
    // record takes the local CRC ("0" for a missing file). True when any
    // file differed or was missing.
    static bool CompareWithLocal(TransferFileMap& map, const std::wstring& stage, bool marking);
    // True when the map is not empty and every staged download (deletions
    // aside) matches its CRC; matching records get m_bStaged. A staged file
    // that does not match is deleted, with an ERROR line.
    static bool VerifyStaged(TransferFileMap& map);
    // Removes the records whose download was not verified.
    static void DropUnstaged(TransferFileMap& map);
    // Removes from the new map what needs no transfer: the records whose
    // CRC equals the old map's for the same target ("0" never matches) and
    // those not marked changed. Always true.
    static bool RemoveFileByCRC(const TransferFileMap* oldMap, TransferFileMap& newMap);
};
