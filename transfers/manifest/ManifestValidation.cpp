/*
 * Makes parsed manifest records usable and works out which of their files still need an update.
 * Variables are expanded first and each record is then checked to be still inside its folders,
 * because a variable's value can move a path. The digest methods talk to each other through the
 * records alone: a marking CompareWithLocal sets m_bChanged, which RemoveFileByCRC reads, and
 * VerifyStaged sets m_bStaged, which DropUnstaged reads. A non-marking CompareWithLocal instead
 * overwrites m_strCrc with the local digest. Each marking step therefore has to run before the
 * step that removes records by its flag.
 */
#include "transfers/ManifestValidation.h"

#include "logging/Logger.h"
#include "transfers/HAULProperties.h"
#include "transfers/HAULUtils.h"
#include "transfers/UpdateFile.h"
#include "transfers/utils/ManifestPaths.h"
#include "utilities/VarSubstituter.h"

#include <vector>

namespace {

CLogger s_substLogger("CVariableSubstituter");
CLogger s_dataLogger("CDataValidator");
CLogger s_validationCrcLogger("CFileCRCValidator");

// Only a script can be kept in the database, and only with a non-zero media type; a binary is a
// disk file whatever the setting.
bool InDatabase(const CTransferFileInfo& record)
{
    return record.m_bScript && CHAULProperties::Instance().GetFileMediaType() != 0;
}

// A folder the client gave may name a folder variable itself; it is read
// the way the record's paths are.
std::wstring ExpandedBase(const std::wstring& base)
{
    if (base.find(L'%') == std::wstring::npos)
        return base;
    std::wstring out = base;
    auto substituter = UTILS::IBaseVarSubstituter::Create();
    // Folder variables before environment variables, the same order as in Substitute, so that a
    // base and a path starting with the same variable expand to the same text and can be compared.
    substituter->SubstituteFolderVars(out);
    substituter->SubstituteEnvVars(out);
    return out;
}

// No variable left: no "%", or the first one opens an escaped blank ("%20").
bool HasNoVariable(const std::wstring& text)
{
    const std::size_t pct = text.find(L'%');
    // "a%20b" passes, as the first "%" and the first "%20" are both at 1; "%X%/a%20b" fails, as
    // they are at 0 and 5.
    return pct == std::wstring::npos || pct == text.find(L"%20");
}

} // namespace

// ---- CVariableSubstituter -----------------------------------------------------

CVariableSubstituter::CVariableSubstituter(const VariableMap* variables)
    : m_pVariables(variables), m_pBaseSubstituter(UTILS::IBaseVarSubstituter::Create())
{
}

CVariableSubstituter::~CVariableSubstituter() = default;

// Expands source, destination and action in place. The client's variables go first, so a value
// that itself names a folder or environment variable is resolved by the later passes. The bases
// are left as they are; StaysInside expands them when it compares.
void CVariableSubstituter::Substitute(CTransferFileInfo& r)
{
    if (m_pVariables) {
        for (const auto& var : *m_pVariables) {
            CHAULUtils::SubstituteVariable(var.first, var.second, r.m_strSrc);
            CHAULUtils::SubstituteVariable(var.first, var.second, r.m_strDst);
            CHAULUtils::SubstituteVariable(var.first, var.second, r.m_strAction);
        }
    }
    if (m_pBaseSubstituter) {
        for (std::wstring* text : {&r.m_strDst, &r.m_strAction, &r.m_strSrc})
            m_pBaseSubstituter->SubstituteFolderVars(*text);
        for (std::wstring* text : {&r.m_strDst, &r.m_strAction, &r.m_strSrc})
            m_pBaseSubstituter->SubstituteEnvVars(*text);
    }
    // Has to come last: variable "0" in an action stands for the record's destination, which is
    // final only after the passes above.
    CHAULUtils::SubstituteVariable(L"0", r.m_strDst, r.m_strAction);
}

// Meant for a record that Substitute has already handled. An empty base or an empty target means
// there is nothing to compare, and that check is skipped.
bool CVariableSubstituter::StaysInside(const CTransferFileInfo& r)
{
    // C file functions stop at a NUL, so a path with one could be checked as one name and opened
    // as another.
    if (HaulPaths::HasNul(r.m_strDst) || HaulPaths::HasNul(r.m_strTarget) || HaulPaths::HasNul(r.m_strRelTarget))
        return false;
    if (!r.m_strDstBase.empty() && !HaulPaths::IsInside(r.m_strDst, ExpandedBase(r.m_strDstBase)))
        return false;
    if (!r.m_strTarget.empty() && !r.m_strTargetBase.empty() &&
        !HaulPaths::IsInside(r.m_strTarget, ExpandedBase(r.m_strTargetBase)))
        return false;
    if (!r.m_strRelTarget.empty()) {
        const std::wstring archive = CHAULProperties::Instance().GetArchiveDir();
        // The relative target is judged as it would lie below the archive folder; with no archive
        // folder set, the current folder takes its place.
        if (!HaulPaths::IsInside(CHAULUtils::JoinPath(archive, r.m_strRelTarget), archive.empty() ? L"." : archive))
            return false;
    }
    return true;
}

bool CVariableSubstituter::Keep(const CTransferFileInfo& r, const wchar_t* method)
{
    if (StaysInside(r))
        return true;
    // Changed in a copy for the log only; the record keeps its text.
    std::wstring dst = r.m_strDst;
    for (wchar_t& c : dst)
        if (c == L'\0')
            c = L'?';
    QVN_LOG(s_substLogger, ERROR,
            L"[CVariableSubstituter::" << method << L"] path leads outside its folder after substitution, entry dropped: "
                                       << dst << L" (target '" << r.m_strTarget << L"')");
    return false;
}

// Dropped records leave the list while the rest stay usable, so false means "incomplete", not
// "unusable".
bool CVariableSubstituter::SubstituteList(TransferFileList& list)
{
    bool allKept = true;
    for (auto it = list.begin(); it != list.end();) {
        Substitute(**it);
        if (Keep(**it, L"SubstituteList")) {
            ++it;
        } else {
            it = list.erase(it);
            allKept = false;
        }
    }
    return allKept;
}

// The records change in place but their keys do not: a record stays under the key it was stored
// with, even when its paths now read differently.
bool CVariableSubstituter::SubstituteMap(TransferFileMap& map)
{
    bool allKept = true;
    for (auto it = map.begin(); it != map.end();) {
        Substitute(*it->second);
        if (Keep(*it->second, L"SubstituteMap")) {
            ++it;
        } else {
            it = map.erase(it);
            allKept = false;
        }
    }
    return allKept;
}

// ---- CDataValidator -------------------------------------------------------------

bool CDataValidator::Validate(std::wstring& errors, const TransferFileMap& map)
{
    // The messages are appended to whatever the caller already collected, so success is judged by
    // whether the text grew.
    const std::size_t before = errors.size();
    for (const auto& entry : map) {
        const CTransferFileInfo& r = *entry.second;
        bool failed = false;
        for (const std::wstring* text : {&r.m_strSrc, &r.m_strDst, &r.m_strAction}) {
            if (!HasNoVariable(*text)) {
                errors += L"HAUL variable  should not be presented for:" + *text + L"\n";
                failed = true;
                // One message for each record is enough: the first text with a variable left ends
                // the search, and the directory check is skipped too.
                break;
            }
        }
        if (failed)
            continue;
        if (!r.m_strDst.empty() && (r.m_strDst.back() == L'/' || r.m_strDst.back() == L'\\'))
            errors += L"destination can not be a directory\n";
    }
    return errors.size() == before;
}

// ---- CFileCRCValidator ----------------------------------------------------------

bool CFileCRCValidator::CompareWithLocal(TransferFileMap& map, const std::wstring& stage, bool marking)
{
    // With `marking` the records are the server's: their digest must survive, so a difference only
    // sets m_bChanged. Without it the records adopt the local state. Listed "AB12" and local
    // "ab12" are equal; with local "FF00" the marking call flags the record, the other one
    // rewrites its digest to "FF00".
    bool any = false;
    CHAULUtils::CFolderPass pass; // the map's files lie in a few folders: each walked once
    for (auto& entry : map) {
        CTransferFileInfo& r = *entry.second;
        auto local = CreateUpdateFile(stage, &r, r.m_strTarget, InDatabase(r), L"", false);
        const std::wstring crc = local->GetCrc(r.m_bScript);
        if (crc.empty()) {
            // No digest means no readable local file. The "0" stored here keeps RemoveFileByCRC
            // from taking a missing file for an up-to-date one.
            if (marking)
                r.m_bChanged = true;
            else
                r.m_strCrc = L"0";
            any = true;
        } else if (!HaulPaths::EqualsNoCase(crc, r.m_strCrc)) {
            QVN_LOG(s_validationCrcLogger, DEBUG,
                    L"[CFileCRCValidator::CompareWithLocal] CRC is changed from last download for the local file :"
                        << local->Describe());
            if (marking) {
                QVN_LOG(s_validationCrcLogger, DEBUG, L" the crc of file at local and server doesn't match");
                r.m_bChanged = true;
            } else {
                QVN_LOG(s_validationCrcLogger, DEBUG,
                        L" new generated crc: " << crc << L" ; old crc at manifest file: " << r.m_strCrc);
                r.m_strCrc = crc;
            }
            any = true;
        }
    }
    return any;
}

bool CFileCRCValidator::VerifyStaged(TransferFileMap& map)
{
    // An empty map gives false, as there is nothing to apply; MergeStagedManifest tells that case
    // apart with its own flag.
    bool result = !map.empty();
    CHAULUtils::CFolderPass pass;
    for (auto& entry : map) {
        CTransferFileInfo& r = *entry.second;
        // A deletion has no download, so it neither needs a digest nor spoils the result.
        if (HaulPaths::EqualsNoCase(r.m_strChange, L"del"))
            continue;
        CDiskFile staged(r.m_strDst, false);
        const std::wstring crc = staged.GetCrc(r.m_bScript);
        // A download that is missing or unreadable matches nothing.
        if (!crc.empty() && HaulPaths::EqualsNoCase(crc, r.m_strCrc)) {
            r.m_bStaged = true;
            continue;
        }
        // One bad file fails the whole result, but the loop goes on so that the other records
        // still get their m_bStaged flag and mismatching files are still dealt with.
        result = false;
        if (crc.empty())
            continue;
        // A staged file that is not what the server listed must never be
        // applied later: it goes now.
        // Without a base there is no folder to be inside of: never deleted.
        const bool inside = !r.m_strDstBase.empty() && HaulPaths::IsInside(r.m_strDst, ExpandedBase(r.m_strDstBase));
        QVN_LOG(s_validationCrcLogger, ERROR,
                L"[CFileCRCValidator::VerifyStaged] staged file does not match its CRC"
                    << (inside                      ? L", deleted: "
                        : r.m_strDstBase.empty() ? L", no staging folder given, left: "
                                                 : L", outside the staging folder, left: ")
                    << r.m_strDst
                    << L" expected " << r.m_strCrc << L" actual " << crc);
        if (inside)
            staged.Delete();
    }
    return result;
}

void CFileCRCValidator::DropUnstaged(TransferFileMap& map)
{
    if (map.empty())
        return;
    // Collected first and erased afterwards, since erasing inside the range loop would invalidate
    // its iterator. The second loop looks records up with the target as key.
    std::vector<std::wstring> targets;
    for (const auto& entry : map)
        if (!entry.second->m_bStaged)
            targets.push_back(entry.second->m_strTarget);
    for (const std::wstring& target : targets) {
        const auto it = map.find(target);
        if (it == map.end())
            continue;
        const CTransferFileInfo& r = *it->second;
        // The file object serves the message alone, so it is not built when DEBUG is off.
        if (s_validationCrcLogger.m_logLevel.load(std::memory_order_relaxed) >= DEBUG) {
            auto production = CreateUpdateFile(L"prod%", &r, r.m_strTarget, InDatabase(r), L"", false);
            QVN_LOG(s_validationCrcLogger, DEBUG,
                    L"[CFileCRCValidator::DropUnstaged] Remove the local file :"
                        << production->Describe() << L" for the update since it is not avail at staging");
        }
        map.erase(it);
    }
}

// Leaves in `newMap` only what has to be installed. The first pass drops records whose digest
// equals the old one, which after the adopting compare is that of the local file. The second drops
// all that are not marked changed, so without a marking compare beforehand the map would end up
// empty.
bool CFileCRCValidator::RemoveFileByCRC(const TransferFileMap* oldMap, TransferFileMap& newMap)
{
    QVN_TRACER(s_validationCrcLogger, "RemoveFileByCRC");
    if (oldMap) {
        for (const auto& entry : *oldMap) {
            const CTransferFileInfo& old = *entry.second;
            const auto it = newMap.find(old.m_strTarget);
            if (it != newMap.end() && old.m_strCrc != L"0" && HaulPaths::EqualsNoCase(old.m_strCrc, it->second->m_strCrc))
                newMap.erase(it);
        }
    }
    std::vector<std::wstring> targets;
    for (const auto& entry : newMap)
        if (!entry.second->m_bChanged)
            targets.push_back(entry.second->m_strTarget);
    for (const std::wstring& target : targets) {
        const auto it = newMap.find(target);
        if (it == newMap.end()) {
            QVN_LOG(s_validationCrcLogger, DEBUG, L"[CFileCRCValidator::RemoveFileByCRC] sth is wrong here, we should find one");
            continue;
        }
        newMap.erase(it);
    }
    return true;
}
