/*
 * Turns manifest XML into transfer records, each joining a download URL, a staging path and, where
 * a target folder is known, the final path. The loads of the tag parsers all end in Parse, which
 * fills the members the later steps share and calls ParseDocument; that walks the groups with
 * ParseGroup, which hands each file element to ParseFileNode, and StoreRecord puts the result into
 * the caller's list or map. Format 2 replaces the virtual steps and can also write a map back as a
 * manifest. Because the state lives in members, one parser object can serve only one load at a
 * time, and version and delta flag are valid only after it.
 */
#include "transfers/TagManifestParser.h"

#include "logging/Logger.h"
#include "platform/fs/Paths.h"
#include "platform/text/Redact.h"
#include "platform/text/TextUtil.h"
#include "platform/text/UrlRules.h"
#include "platform/xml/Markup.h"
#include "transfers/HAULUtils.h"
#include "transfers/utils/ManifestPaths.h"
#include "utilities/CryptMarkup.h"
#include "utilities/PasswordDecoder.h"

#include <cwctype>

namespace {

CLogger s_tagManifestParserLogger("CTagManifestParser");

// Reads the manifest file at `path` (sealed or plain); an unreadable or
// malformed one is logged under the caller's name.
bool LoadManifestFile(CCryptMarkup& doc, const wchar_t* method, const std::wstring& path)
{
    if (doc.Load(path) && doc.IsWellFormed())
        return true;
    QVN_LOG(s_tagManifestParserLogger, ERROR,
            L"[CTagManifestParser::" << method << L"] couldn't load the manifest file:" << path);
    return false;
}

// Manifest folders use "\" on the server's side; ours use "/".
std::wstring NormaliseFolder(std::wstring folder, wchar_t from, wchar_t to)
{
    for (wchar_t& c : folder)
        if (c == from)
            c = to;
    // The closing separator lets callers simply append the name: "tools\x64" becomes "tools/x64/".
    // An empty folder stays empty, so that the file lands directly in the base.
    if (!folder.empty() && folder.back() != to)
        folder.push_back(to);
    return folder;
}

// The manifest text as it may be logged: values of attributes whose names
// say they are secret (Password) are masked (the URLs in it are redacted
// by the caller).
std::wstring Redacted(const std::wstring& text)
{
    // Used on text that failed to parse, so the attributes have to be found by hand: look for "=",
    // walk back over the name and forward to the opening quote, copy up to there, then add the
    // value as RedactValue returns it.
    std::wstring out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t eq = text.find(L'=', pos);
        if (eq == std::wstring::npos)
            break;
        std::size_t nameEnd = eq;
        // Blanks around "=" are legal in XML, so they are skipped on both sides; otherwise the
        // name would come out empty and a secret value would not be recognised. The walk back
        // stops at `pos`, as the text before it is already copied.
        while (nameEnd > pos && (text[nameEnd - 1] == L' ' || text[nameEnd - 1] == L'\t'))
            --nameEnd;
        std::size_t nameStart = nameEnd;
        while (nameStart > pos && (std::iswalnum(text[nameStart - 1]) || text[nameStart - 1] == L'_' ||
                                   text[nameStart - 1] == L'-' || text[nameStart - 1] == L':'))
            --nameStart;
        std::size_t open = eq + 1;
        while (open < text.size() && (text[open] == L' ' || text[open] == L'\t'))
            ++open;
        // No quote follows, so this "=" does not start a value, as with one inside running text.
        // It is copied and the search goes on behind it.
        if (open >= text.size() || (text[open] != L'"' && text[open] != L'\'')) {
            out.append(text, pos, eq + 1 - pos);
            pos = eq + 1;
            continue;
        }
        const std::wstring name = text.substr(nameStart, nameEnd - nameStart);
        const std::size_t close = text.find(text[open], open + 1);
        if (close == std::wstring::npos) {
            if (!Platform::IsSecretName(name))
                break;
            out.append(text, pos, open + 1 - pos);
            return out + Platform::kRedactedMask; // unterminated: the rest may be the secret
        }
        out.append(text, pos, open + 1 - pos);
        out += Platform::RedactValue(name, std::wstring_view(text).substr(open + 1, close - open - 1));
        // Stay on the closing quote: it has not been copied yet and goes out with the next piece.
        pos = close;
    }
    out.append(text, pos, std::wstring::npos);
    return out;
}

std::wstring FileNameOf(const std::wstring& path)
{
    // Takes either separator; "a/b\c.exe" gives "c.exe".
    const std::size_t slash = path.find_last_of(L"/\\");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

} // namespace

// ---- CManifestParser: the defaults -----------------------------------------

CManifestParser::~CManifestParser() = default;

// The defaults let a parser implement just the loads it supports: one that is not overridden
// reports success and leaves the output untouched.
bool CManifestParser::LoadFileList(TransferFileList&, const std::wstring&, const std::wstring&, const std::wstring&,
                                   const TargetDirMap*, bool)
{
    return true;
}
bool CManifestParser::ReadManifestVersion(const std::wstring&, std::wstring&) { return true; }
bool CManifestParser::LoadFileMapFromText(TransferFileMap&, const std::wstring&, const std::wstring&,
                                          const std::wstring&, const TargetDirMap*, bool)
{
    return true;
}
// True lets the owner delete the parser after a single use, as ReleaseParser does in the merge. A
// parser that has to survive several loads must return false.
bool CManifestParser::IsDisposable() { return true; }
bool CManifestParser::IsDelta() { return false; }
std::wstring CManifestParser::GetVersion() { return std::wstring(); }
bool CManifestParser::ParseDocument(CMarkup&) { return false; }
bool CManifestParser::ParseFileNode(CMarkup&, const std::wstring&, const std::wstring&) { return false; }

// ---- CTagManifestParser: format 1 --------------------------------------------

CTagManifestParser::CTagManifestParser() = default;
CTagManifestParser::~CTagManifestParser() = default;

// The name is appended to a folder without further checks, so it must be a single path component.
bool CTagManifestParser::IsPlainFileName(const std::wstring& name)
{
    // "\" too: manifests come from Windows, where it separates folders.
    return Platform::IsPlainName(name) && name.find(L'\\') == std::wstring::npos;
}

bool CTagManifestParser::IsRelativeFolder(const std::wstring& folder)
{
    // No folder means directly in the base.
    if (folder.empty())
        return true;
    if (HaulPaths::HasNul(folder))
        return false;
    // Looks at the second character alone, so "C:tools", with no separator after the drive, is
    // refused as well.
    if (folder.size() >= 2 && folder[1] == L':') // a drive ("C:")
        return false;
    // A manifest's folder is Windows text: "\" splits it as "/" does.
    return !Platform::ClimbsOut(folder, Platform::PathSeparators::SlashOrBackslash, Platform::AbsolutePaths::Refused);
}

// For elements whose name or target would leave the folder. Besides logging, it raises the count
// that makes Parse fail; an element that merely lacks an attribute is skipped without being
// counted.
void CTagManifestParser::RejectUnsafe(const wchar_t* method, const std::wstring& name, const std::wstring& target)
{
    ++m_nUnsafe;
    // Copies for the log, where a NUL could cut the line short.
    std::wstring shownName = name, shownTarget = target;
    for (std::wstring* s : {&shownName, &shownTarget})
        for (wchar_t& c : *s)
            if (c == L'\0')
                c = L'?';
    QVN_LOG(s_tagManifestParserLogger, ERROR,
            L"[CTagManifestParser::" << method << L"] file name or target leads outside its folder, entry dropped: name '"
                                     << shownName << L"' target '" << shownTarget << L"'");
}

// Both bases end in "/" afterwards, which ParseFileNode relies on when it joins the parts by plain
// concatenation: "stage\new" becomes "stage/new/". Backslashes are changed in the folder only, not
// in the URL.
void CTagManifestParser::SetBases(const std::wstring& baseUrl, const std::wstring& baseDir)
{
    m_strBaseUrl = baseUrl;
    if (m_strBaseUrl.empty() || m_strBaseUrl.back() != L'/')
        m_strBaseUrl.push_back(L'/');
    m_strBaseDir = baseDir;
    for (wchar_t& c : m_strBaseDir)
        if (c == L'\\')
            c = L'/';
    if (m_strBaseDir.empty() || m_strBaseDir.back() != L'/')
        m_strBaseDir.push_back(L'/');
}

// Callers pass either a list or a map and null for the other. The pointers are borrowed and must
// outlive the call. On failure the container still holds the records accepted so far, so a caller
// must look at the result before using it as the complete manifest.
bool CTagManifestParser::Parse(CMarkup& doc, TransferFileList* list, TransferFileMap* map, const std::wstring& baseUrl,
                               const std::wstring& baseDir, const TargetDirMap* targets, bool upgrades)
{
    m_pFileList = list;
    m_pFileMap = map;
    m_pTargetDirs = targets;
    m_bUpgrades = upgrades;
    SetBases(baseUrl, baseDir);
    // Reset for each load, or a parser kept for reuse would go on failing after one bad manifest.
    m_nUnsafe = 0;
    const bool ok = ParseDocument(doc);
    // An element that would write outside its folders fails the whole load,
    // so the job that asked for it fails too.
    return ok && m_nUnsafe == 0;
}

bool CTagManifestParser::LoadFileList(TransferFileList& list, const std::wstring& path, const std::wstring& baseUrl,
                                      const std::wstring& baseDir, const TargetDirMap* targets, bool upgrades)
{
    CCryptMarkup doc;
    return LoadManifestFile(doc, L"LoadFileList", path) &&
           Parse(doc, &list, nullptr, baseUrl, baseDir, targets, upgrades);
}

// False only when the file cannot be loaded. A manifest without an "upgrades" element still gives
// true and leaves `version` as the caller set it.
bool CTagManifestParser::ReadManifestVersion(const std::wstring& path, std::wstring& version)
{
    CCryptMarkup doc;
    if (!LoadManifestFile(doc, L"ReadManifestVersion", path))
        return false;
    QVN_LOG(s_tagManifestParserLogger, DEBUG, L"[CTagManifestParser::ReadManifestVersion] load the manifest file:" << path);
    doc.ResetPos();
    if (doc.FindElem() && doc.IntoElem() && doc.FindElem(L"upgrades"))
        version = doc.GetAttrib(L"version");
    return true;
}

bool CTagManifestParser::LoadFileMap(TransferFileMap& map, const std::wstring& path, const std::wstring& baseUrl,
                                     const std::wstring& baseDir, const TargetDirMap* targets, bool upgrades)
{
    CCryptMarkup doc;
    return LoadManifestFile(doc, L"LoadFileMap", path) &&
           Parse(doc, nullptr, &map, baseUrl, baseDir, targets, upgrades);
}

bool CTagManifestParser::LoadFileMapFromText(TransferFileMap& map, const std::wstring& text,
                                             const std::wstring& baseUrl, const std::wstring& baseDir,
                                             const TargetDirMap* targets, bool upgrades)
{
    // Refused without a log line, unlike text that is there but malformed.
    if (text.empty())
        return false;
    // The text is already in memory, so the plain markup class will do; the loads from a path use
    // CCryptMarkup, since the file may be sealed.
    CMarkup doc;
    if (!doc.SetDoc(text) || !doc.IsWellFormed()) {
        QVN_LOG(s_tagManifestParserLogger, INFO,
                L"[CTagManifestParser::LoadFileMapFromText] couldn't load the manifest file with contents:"
                    << Platform::RedactUrlsInText(Redacted(text)));
        return false;
    }
    return Parse(doc, nullptr, &map, baseUrl, baseDir, targets, upgrades);
}

// Format 1 is read only. The merge creates a CTagManifestParser2 when it has none installed, so
// that it can write.
bool CTagManifestParser::WriteManifest(const TransferFileMap&, const std::wstring&, std::wstring&) { return false; }

// Visits the `fileElem` children of one group below the root. The group name also stays in
// m_strGroup, where ParseFileNode uses it as a key into the target folders.
bool CTagManifestParser::ParseGroup(CMarkup& doc, const std::wstring& group, const std::wstring& fileElem)
{
    if (group != m_strGroup)
        m_strGroup = group;
    // Cleared before the search, so that the default target of the previous group cannot reach the
    // files of this one.
    m_strGroupTarget.clear();
    // Each group is searched from the top, so their order in the manifest does not matter. A
    // missing group is no error.
    doc.ResetPos();
    if (!doc.FindElem() || !doc.IntoElem() || !doc.FindElem(group.c_str()))
        return true;
    m_strGroupTarget = doc.GetAttrib(L"target");
    doc.IntoElem();
    while (doc.FindElem(fileElem.c_str()))
        ParseFileNode(doc, m_strBaseUrl, m_strBaseDir); // a rejected element is skipped
    doc.OutOfElem();
    return true;
}

// m_bScripts is how ParseFileNode learns which group it is in, so it must be set before each
// ParseGroup call. An upgrades load reads that group alone and its records are not scripts.
bool CTagManifestParser::ParseDocument(CMarkup& doc)
{
    m_bScripts = false;
    if (m_bUpgrades) {
        ParseGroup(doc, L"upgrades", L"upgrade");
    } else {
        ParseGroup(doc, L"binaries", L"binary");
        m_bScripts = true;
        ParseGroup(doc, L"scripts", L"script");
    }
    return true;
}

bool CTagManifestParser::ParseFileNode(CMarkup& doc, const std::wstring& baseUrl, const std::wstring& baseDir)
{
    const std::wstring name = doc.GetAttrib(L"name");
    const std::wstring path = doc.GetAttrib(L"path");
    const std::wstring crc = doc.GetAttrib(L"crc");
    std::wstring target = doc.GetAttrib(L"target");
    // The element's own target wins; the group's is the fallback.
    if (target.empty())
        target = m_strGroupTarget;
    // Without a name there is no path, and without a digest the download could not be verified.
    // The element is skipped but does not fail the load.
    if (name.empty() || crc.empty()) {
        QVN_LOG(s_tagManifestParserLogger, ERROR,
                L"[CTagManifestParser::ParseFileNode] some information is missing: " << name << L" " << crc);
        return false;
    }
    // Must come before any path is built, because name and target go into the paths below as they
    // are. The target is tested after the fallback, so a group's target is covered too.
    if (!IsPlainFileName(name) || !IsRelativeFolder(target)) {
        RejectUnsafe(L"ParseFileNode", name, target);
        return false;
    }

    auto record = std::make_unique<CTransferFileInfo>();
    const std::wstring action = doc.GetAttrib(L"action");
    const std::wstring actionType = doc.GetAttrib(L"actionType");
    const std::wstring folder = NormaliseFolder(target, L'\\', L'/');
    const std::wstring urlPath = NormaliseFolder(path, L'\\', L'/');

    record->m_strSrc = baseUrl + urlPath + name;
    // With base "/stage/", target "bin\x64" and name "a.exe" this gives "/stage/bin/x64/a.exe".
    record->m_strDst = baseDir + folder + name;
    // Kept so that StaysInside can repeat the containment check once variables are expanded.
    record->m_strDstBase = baseDir;
    record->m_strCrc = crc;
    record->m_strAction = action;
    record->SetActionType(actionType);
    record->m_bScript = m_bScripts;

    if (m_pTargetDirs) {
        if (m_strGroup.empty()) {
            QVN_LOG(s_tagManifestParserLogger, ERROR, L"[CTagManifestParser::ParseFileNode] top node is not set");
        } else {
            const auto it = m_pTargetDirs->find(m_strGroup);
            // A group without an entry leaves the target fields empty; such a record knows its
            // staging path but no final one.
            if (it != m_pTargetDirs->end()) {
                record->m_strTarget = CHAULUtils::JoinPath(CHAULUtils::JoinFolders(it->second, target), name);
                record->m_strRelTarget = CHAULUtils::JoinPath(target, name);
                record->m_strTargetBase = it->second;
            }
        }
    }
    StoreRecord(std::move(record), false);
    return true;
}

// Takes ownership. A list keeps duplicates, in manifest order; in a map the first record for a key
// wins and a later one is destroyed, with a log line only if asked for. With neither container the
// record is discarded.
void CTagManifestParser::StoreRecord(std::unique_ptr<CTransferFileInfo> record, bool logDuplicate)
{
    if (m_pFileList) {
        m_pFileList->push_back(std::move(record));
        return;
    }
    if (!m_pFileMap)
        return;
    // Taken before the record is moved: it is needed for the lookup, and inside the emplace call
    // the order of the arguments would not be guaranteed.
    const std::wstring key = record->GetKey();
    if (m_pFileMap->count(key)) {
        if (logDuplicate) {
            QVN_LOG(s_tagManifestParserLogger, ERROR, L"[CTagManifestParser2::ParseFileNode] file already exists for the same key:" << key);
            QVN_LOG(s_tagManifestParserLogger, ERROR, L"\tthis entry in manifest file is ingored");
        }
        return;
    }
    m_pFileMap->emplace(key, std::move(record));
}

// ---- CTagManifestParser2: format 2 -------------------------------------------

CTagManifestParser2::CTagManifestParser2() = default;
CTagManifestParser2::~CTagManifestParser2() = default;

bool CTagManifestParser2::IsDelta() { return m_bDelta; }
std::wstring CTagManifestParser2::GetVersion() { return m_strVersion; }

// The version and the delta mark sit on the root element. ParseGroup leaves the position deeper in
// the document, hence the reset before they are read.
bool CTagManifestParser2::ParseDocument(CMarkup& doc)
{
    ParseGroup(doc, L"Files", L"File");
    doc.ResetPos();
    if (doc.FindElem()) {
        m_strVersion = doc.GetAttrib(L"Version");
        // Compared exactly: "True" or "1" does not mark a delta.
        if (doc.GetAttrib(L"Delta") == L"true")
            m_bDelta = true;
    }
    return true;
}

// The base URL is not used: in this format each element carries its whole URL. Most fields are
// optional here; only a missing name or an unsafe path rejects the element.
bool CTagManifestParser2::ParseFileNode(CMarkup& doc, const std::wstring&, const std::wstring& baseDir)
{
    const std::wstring name = doc.GetAttrib(L"Name");
    std::wstring url = doc.GetAttrib(L"Url");
    std::wstring crc = doc.GetAttrib(L"Crc");
    // Lower case, because it is compared with fixed names below and serves as a key into the
    // target folders.
    std::wstring type = Platform::AsciiLower(doc.GetAttrib(L"Type"));
    std::wstring version = doc.GetAttrib(L"Version");
    std::wstring userName = doc.GetAttrib(L"UserName");
    std::wstring encodedPassword = doc.GetAttrib(L"Password");
    std::wstring actionId = doc.GetAttrib(L"ActionID");
    std::wstring change = doc.GetAttrib(L"Change");

    // Both forms are kept in the record: the decoded one for use, the encoded one so that
    // WriteManifest can put it back unchanged.
    std::wstring password;
    if (!encodedPassword.empty())
        decryptPwdOuter(encodedPassword, password);

    // No version: the name of the URL's last folder (".../files/2.1/tool.exe"
    // gives "2.1"). A URL without "/" leaves it empty.
    if (version.empty() && !url.empty()) {
        const std::size_t last = url.rfind(L'/');
        if (last != std::wstring::npos) {
            const std::wstring head = url.substr(0, last);
            const std::size_t prev = head.rfind(L'/');
            // With a single "/" the part before it is the folder: "2.1/tool.exe" also gives "2.1".
            version = prev == std::wstring::npos ? head : head.substr(prev + 1);
        }
    }

    // All types but these two count as scripts, an empty one included.
    const bool script = type != L"bin" && type != L"data";
    std::wstring target = doc.GetAttrib(L"Target");
    // The action ID becomes the folder, so scripts of the same name from different actions get
    // different paths. This has to precede the check below, as the ID is manifest text too and
    // becomes part of the path.
    if (script && !actionId.empty() && target.empty())
        target = actionId;

    // An empty Crc is let through, unlike in format 1: a deletion needs none, and any other record
    // without one cannot pass VerifyStaged.
    if (name.empty()) {
        QVN_LOG(s_tagManifestParserLogger, ERROR, L"[CTagManifestParser2::ParseFileNode] name is missing: ");
        return false;
    }
    if (!IsPlainFileName(name) || !IsRelativeFolder(target)) {
        RejectUnsafe(L"ParseFileNode", name, target);
        return false;
    }

    auto record = std::make_unique<CTransferFileInfo>();
    const std::wstring folder = NormaliseFolder(target, L'\\', L'/');
    // Each text is the record's own from here: moved, not copied.
    record->m_strSrc = std::move(url);
    record->m_strDst.reserve(baseDir.size() + folder.size() + name.size());
    record->m_strDst.append(baseDir).append(folder).append(name);
    record->m_strDstBase = baseDir;
    record->m_strCrc = std::move(crc);
    // Copied, not moved: the lookup of the target folder below still needs `type`.
    record->m_strType = type;
    record->m_strVersion = std::move(version);
    record->m_strActionID = std::move(actionId);
    record->m_strChange = std::move(change);
    record->m_strUserName = std::move(userName);
    record->m_strPassword = std::move(password);
    record->m_strEncodedPassword = std::move(encodedPassword);
    record->m_bScript = script;

    if (m_pTargetDirs) {
        if (m_strGroup.empty()) {
            QVN_LOG(s_tagManifestParserLogger, ERROR, L"[CTagManifestParser2::ParseFileNode] top node is not set");
        } else {
            // The folder for the file's type comes first, then the one for the group as a whole:
            // type "bin" uses the entry "bin", and a type without an entry falls back to "files".
            // The lowered group name is kept in the member; ParseGroup sets it anew for the next
            // load.
            auto it = m_pTargetDirs->find(type);
            if (it == m_pTargetDirs->end()) {
                m_strGroup = Platform::AsciiLower(m_strGroup);
                it = m_pTargetDirs->find(m_strGroup);
            }
            if (it != m_pTargetDirs->end()) {
                record->m_strTarget = CHAULUtils::JoinPath(CHAULUtils::JoinFolders(it->second, target), name);
                record->m_strRelTarget = CHAULUtils::JoinPath(target, name);
                record->m_strTargetBase = it->second;
            }
        }
    }
    // Reads from the record, as most of the locals have been moved from by now. The password is
    // left out and the URL is redacted.
    QVN_LOG(s_tagManifestParserLogger, DEBUG,
            L"[CTagManifestParser2::ParseFileNode] MF node: "
                << Platform::RedactUrlForLog(record->m_strSrc) << L" " << record->m_strRelTarget << L" "
                << record->m_strType << L" " << record->m_strCrc << L" " << record->m_strActionID);
    StoreRecord(std::move(record), true);
    return true;
}

// The counterpart of ParseFileNode: the attribute names must match those read there, or a merged
// manifest loses fields on its next load. Change and Delta are not written, as the result is a
// full list and not a set of changes.
bool CTagManifestParser2::WriteManifest(const TransferFileMap& map, const std::wstring& version, std::wstring& out)
{
    CMarkup doc;
    doc.AddElem(L"Manifest");
    // The merge passes no version, so its manifest has no such attribute on the root.
    if (!version.empty())
        doc.SetAttrib(L"Version", version.c_str());
    doc.IntoElem();
    doc.AddElem(L"Files");
    doc.IntoElem();
    for (const auto& entry : map) {
        const CTransferFileInfo& r = *entry.second;
        // The first folder of the relative target; none when it is only the
        // action id standing in for the target.
        std::wstring target;
        const std::size_t sep = r.m_strRelTarget.find_first_of(L"/\\");
        if (sep != std::wstring::npos)
            target = r.m_strRelTarget.substr(0, sep);
        // "tools/a.exe" gives "tools". "42/run.cmd" with action ID "42" gives nothing, and the
        // next load puts the ID back in its place.
        if (HaulPaths::EqualsNoCase(target, r.m_strActionID))
            target.clear();
        doc.AddElem(L"File");
        // The record has no name field of its own, so it is recovered from the staging path.
        doc.SetAttrib(L"Name", FileNameOf(r.m_strDst).c_str());
        doc.SetAttrib(L"Crc", r.m_strCrc.c_str());
        doc.SetAttrib(L"Url", r.m_strSrc.c_str());
        doc.SetAttrib(L"Type", r.m_strType.c_str());
        doc.SetAttrib(L"Target", target.c_str());
        doc.SetAttrib(L"UserName", r.m_strUserName.c_str());
        // The encoded form, so the decoded password does not get into the file.
        doc.SetAttrib(L"Password", r.m_strEncodedPassword.c_str());
        doc.SetAttrib(L"ActionID", r.m_strActionID.c_str());
        doc.SetAttrib(L"Version", r.m_strVersion.c_str());
    }
    out = doc.GetDoc();
    return !out.empty();
}
