// Loading manifests into file maps, and the merge that decides whether an
// update waiting in the staging folder is to be applied.
#include "transfers/manifest/ManifestMerge.h"

#include "transfers/HAULProperties.h"
#include "transfers/HAULUtils.h"
#include "transfers/ManifestValidation.h"
#include "transfers/TagManifestParser.h"
#include "transfers/UpdateFile.h"
#include "transfers/utils/ClientLog.h"
#include "platform/fs/Paths.h"
#include "transfers/utils/ManifestPaths.h"

#include "utilities/CryptMarkup.h"

namespace {

// The compare's own logger: the lines of a marking comparison read the same
// whichever way it went.
CLogger s_crcLogger("CFileCRCValidator");

const wchar_t kInitPolicy[] = L"InitPolicy.xml";

// Frees the parser after use when it says it may be; an installed one that
// is not disposable stays for the next load.
void ReleaseParser(CManifestParser*& parser)
{
    if (parser && parser->IsDisposable()) {
        delete parser;
        parser = nullptr;
    }
}

bool WriteManifestText(const std::wstring& path, const std::wstring& text)
{
    CCryptMarkup writer;
    std::wstring reason;
    if (writer.WriteTextFile(path, text, &reason))
        return true;
    QVN_LOG(ClientLog(), ERROR, L"writing " << path << L" failed: " << reason);
    return false;
}

// Folds a delta manifest into the current map: deletions leave, changed
// digests (compared exactly) replace the current record, new keys arrive.
void FoldDelta(TransferFileMap& current, TransferFileMap& delta)
{
    while (!delta.empty()) {
        auto node = delta.extract(delta.begin());
        const bool deletion = HaulPaths::EqualsNoCase(node.mapped()->m_strChange, L"del");
        auto found = current.find(node.key());
        if (found != current.end()) {
            if (deletion)
                current.erase(found);
            else if (found->second->m_strCrc != node.mapped()->m_strCrc)
                found->second = std::move(node.mapped());
        } else if (!deletion) {
            current.insert(std::move(node));
        }
    }
}

// A relative path without NUL, "\\" or a ".." part.
bool PlainRelative(const std::wstring& rest)
{
    // `rest` follows its base: a leading "/" is the separator after it.
    return rest.find(L'\0') == std::wstring::npos && rest.find(L'\\') == std::wstring::npos &&
           !Platform::ClimbsOut(rest, Platform::PathSeparators::Slash, Platform::AbsolutePaths::Allowed);
}

// An absolute folder without "..": lexically inside it is inside it once
// normalised too. A relative one may normalise to nothing or climb out.
bool PlainAbsolute(const std::wstring& base) { return !base.empty() && base[0] == L'/' && PlainRelative(base); }

// `path` is `base` followed by a plain relative path (lexically, nothing to
// expand), `base` being plainly absolute.
bool PlainlyInside(const std::wstring& path, const std::wstring& base)
{
    if (!PlainAbsolute(base) || path.compare(0, base.size(), base) != 0)
        return false;
    if (base.back() != L'/' && path.size() > base.size() && path[base.size()] != L'/')
        return false;
    return PlainRelative(path.substr(base.size()));
}

// A record without any "%" that the parser built inside its folders: the
// substitution cannot change it and its containment check cannot fail, so
// it is left out of both (most records of a large manifest are like this).
// Anything less plain takes the full way; so does a relative target below
// the archive folder unless that folder is plainly absolute.
bool NeedsSubstitution(const CTransferFileInfo& r, bool plainArchive)
{
    for (const std::wstring* text : {&r.m_strSrc, &r.m_strDst, &r.m_strAction, &r.m_strDstBase, &r.m_strTarget,
                                     &r.m_strTargetBase, &r.m_strRelTarget})
        if (text->find(L'%') != std::wstring::npos)
            return true;
    if (!r.m_strDstBase.empty() && !PlainlyInside(r.m_strDst, r.m_strDstBase))
        return true;
    if (r.m_strDst.find(L'\0') != std::wstring::npos)
        return true;
    if (!r.m_strTarget.empty() && (r.m_strTargetBase.empty() ? r.m_strTarget.find(L'\0') != std::wstring::npos
                                                             : !PlainlyInside(r.m_strTarget, r.m_strTargetBase)))
        return true;
    return !r.m_strRelTarget.empty() &&
           (!plainArchive || r.m_strRelTarget[0] == L'/' || !PlainRelative(r.m_strRelTarget));
}

// Whether two records name the same local file, read the same way.
bool SameLocalFile(const CTransferFileInfo& a, const CTransferFileInfo& b)
{
    return a.m_strTarget == b.m_strTarget && a.m_bScript == b.m_bScript && a.m_strActionID == b.m_strActionID;
}

// The marking comparison of the new map with the local files. The adopting
// pass over the current map has just read every file it lists: its records
// now carry the local digests ("0" for a missing file), so a new record for
// the same file takes that digest instead of reading the file again. The
// others are read. True when any file differs or is missing.
bool MarkChangedAgainstCurrent(const TransferFileMap* current, TransferFileMap& fresh)
{
    TransferFileMap unread;
    bool any = false;
    for (auto it = fresh.begin(); it != fresh.end();) {
        const auto known = current ? current->find(it->first) : TransferFileMap::const_iterator();
        if (!current || known == current->end() || !SameLocalFile(*known->second, *it->second)) {
            unread.insert(fresh.extract(it++));
            continue;
        }
        CTransferFileInfo& r = *it->second;
        const std::wstring& local = known->second->m_strCrc;
        if (local == L"0") {
            r.m_bChanged = true;
            any = true;
        } else if (!HaulPaths::EqualsNoCase(local, r.m_strCrc)) {
            const bool inDatabase = r.m_bScript && CHAULProperties::Instance().GetFileMediaType() != 0;
            QVN_LOG(s_crcLogger, DEBUG,
                    L"[CFileCRCValidator::CompareWithLocal] CRC is changed from last download for the local file :"
                        << CreateUpdateFile(L"prod%", &r, r.m_strTarget, inDatabase, L"", false)->Describe());
            QVN_LOG(s_crcLogger, DEBUG, L" the crc of file at local and server doesn't match");
            r.m_bChanged = true;
            any = true;
        }
        ++it;
    }
    if (!unread.empty()) {
        any = CFileCRCValidator::CompareWithLocal(unread, L"prod%", true) || any;
        fresh.merge(unread);
    }
    return any;
}

} // namespace

CManifestMerge::~CManifestMerge() { SetParser(nullptr); }

void CManifestMerge::SetParser(CManifestParser* parser)
{
    if (parser == m_manifestParser)
        return;
    delete m_manifestParser;
    m_manifestParser = parser;
}

std::shared_ptr<CAbstractFile> CManifestMerge::CurrentManifestFile()
{
    const bool inDatabase = CHAULProperties::Instance().GetFileMediaType() != 0;
    return CreateUpdateFile(L"prod%", nullptr, m_host.ManifestPath(), inDatabase, L"", false);
}

bool CManifestMerge::LoadManifest(const std::shared_ptr<CAbstractFile>& file, std::unique_ptr<TransferFileMap>& map,
                                   std::wstring& version, bool& delta)
{
    const std::wstring baseFolder = m_host.GetBaseURLFolder();
    map = std::make_unique<TransferFileMap>();
    if (!file)
        return false;
    if (!m_manifestParser)
        m_manifestParser = new CTagManifestParser2;

    std::wstring text;
    file->ReadText(text);
    QVN_LOG(ClientLog(), DEBUG, L"Parsing Manifest file: " << file->Describe());

    TargetDirMap targets;
    const bool haveTargets = m_host.CopyTargetDirs(targets);
    // The parser reports failure also when it dropped a record it could not
    // trust: such a manifest is not taken as the whole truth.
    const bool parsed = m_manifestParser->LoadFileMapFromText(*map, text, baseFolder, m_host.StagingDir(),
                                                              haveTargets ? &targets : nullptr, false);
    if (parsed) {
        version = m_manifestParser->GetVersion();
        delta = m_manifestParser->IsDelta();
    }
    ReleaseParser(m_manifestParser);
    return parsed && PrepareManifestFiles(map.get());
}

bool CManifestMerge::LoadManifest(const std::shared_ptr<CAbstractFile>& file, std::unique_ptr<TransferFileMap>& map)
{
    std::wstring version;
    bool delta = false;
    return LoadManifest(file, map, version, delta);
}

bool CManifestMerge::LoadManifest(const std::shared_ptr<CAbstractFile>& file, std::unique_ptr<TransferFileMap>& map,
                                   bool& delta)
{
    std::wstring version;
    return LoadManifest(file, map, version, delta);
}

bool CManifestMerge::PrepareManifestFiles(TransferFileMap* map)
{
    if (!map)
        return false;
    if (map->empty()) {
        QVN_LOG(ClientLog(), DEBUG, L" empty file list from manifest");
        return true;
    }
    const bool plainArchive = PlainAbsolute(CHAULProperties::Instance().GetArchiveDir());
    TransferFileMap variable;
    for (auto it = map->begin(); it != map->end();) {
        if (NeedsSubstitution(*it->second, plainArchive))
            variable.insert(map->extract(it++));
        else
            ++it;
    }
    if (!variable.empty()) {
        std::unique_ptr<HAULVariableMap> variables = m_host.CopyVariableMap();
        CVariableSubstituter substituter(variables.get());
        substituter.SubstituteMap(variable); // a record led out of its folder is dropped and logged there
        map->merge(variable);
    }
    std::wstring errors;
    CDataValidator::Validate(errors, *map);
    if (!errors.empty())
        QVN_LOG(ClientLog(), ERROR, L"Data Validation error: " << L" " << errors);
    return true;
}

void CManifestMerge::FreeFileMap(std::unique_ptr<TransferFileMap>& map)
{
    map.reset();
}

bool CManifestMerge::MergeStagedManifest()
{
    QVN_TRACER(ClientLog(), "MergeStagedManifest");
    // What is merged here runs next as root: only from a folder nobody else
    // may write. Nothing is looked at, as when there is no new manifest.
    if (!m_host.IsStagingTrusted())
        return false;
    bool localDiffers = false;
    bool result = false;
    bool nothingLeft = false;
    bool delta = false;

    const std::wstring manifestPath = m_host.ManifestPath();
    const std::wstring newManifestPath = m_host.NewManifestPath();
    std::shared_ptr<CAbstractFile> current = CurrentManifestFile();
    FreeFileMap(m_manifestFiles);
    if (!LoadManifest(current, m_manifestFiles))
        QVN_LOG(ClientLog(), INFO, L"There is no current manifest file " << manifestPath);
    const std::wstring manifestCRC = current->GetCrc(true);
    m_host.StoreManifestCRC(manifestCRC);

    CDiskFile initPolicyFile(CHAULUtils::JoinPath(m_host.StagingDir(), kInitPolicy), false);
    const bool initPolicy = initPolicyFile.Exists();
    QVN_LOG(ClientLog(), DEBUG,
            L"File " << kInitPolicy << (initPolicy ? L" exists at staging" : L" does not exist at staging"));

    std::shared_ptr<CAbstractFile> newFile = std::make_shared<CDiskFile>(newManifestPath, false);
    std::unique_ptr<TransferFileMap> newFiles;
    if (!LoadManifest(newFile, newFiles, delta)) {
        QVN_LOG(ClientLog(), INFO, L"No new manifest file " << newManifestPath);
        FreeFileMap(m_manifestFiles);
        FreeFileMap(newFiles);
        return false;
    }

    if (delta) {
        localDiffers = CFileCRCValidator::CompareWithLocal(*newFiles, L"prod%", true);
        result = CFileCRCValidator::VerifyStaged(*newFiles);
        if (result)
            result = WriteMergedManifest(*newFiles);
        QVN_LOG(ClientLog(), DEBUG, L"Write out the merged manifest file");
        newFile = CreateUpdateFile(L"", nullptr, newManifestPath, false, L"", false);
    } else {
        if (m_manifestFiles)
            CFileCRCValidator::CompareWithLocal(*m_manifestFiles, L"prod%", false);
        localDiffers = MarkChangedAgainstCurrent(m_manifestFiles.get(), *newFiles);
        CFileCRCValidator::RemoveFileByCRC(m_manifestFiles.get(), *newFiles);
        if (newFiles->empty()) {
            QVN_LOG(ClientLog(), DEBUG, L"No new changes detected at the files at staging");
            nothingLeft = true;
        }
        result = CFileCRCValidator::VerifyStaged(*newFiles);
    }

    const std::wstring newManifestCRC = newFile->GetCrc(true);
    m_host.StoreNewManifestCRC(newManifestCRC);
    const bool sameDigest = manifestCRC == newManifestCRC;
    if (initPolicy)
        result = true;
    if (result)
        result = localDiffers || !sameDigest;
    else
        result = nothingLeft && !sameDigest;

    FreeFileMap(m_manifestFiles);
    FreeFileMap(newFiles);
    if (!result)
        m_host.StoreNewManifestCRC(std::wstring());
    return result;
}

bool CManifestMerge::WriteMergedManifest(TransferFileMap& delta)
{
    if (!m_manifestFiles)
        m_manifestFiles = std::make_unique<TransferFileMap>();
    FoldDelta(*m_manifestFiles, delta);

    if (!m_manifestParser)
        m_manifestParser = new CTagManifestParser2;
    std::wstring text;
    const bool written = m_manifestParser->WriteManifest(*m_manifestFiles, std::wstring(), text);
    ReleaseParser(m_manifestParser);
    if (!written) {
        QVN_LOG(ClientLog(), ERROR, L"Failed to generate the merged Manifest file");
        return false;
    }
    if (!text.empty() && !WriteManifestText(m_host.NewManifestPath(), text)) {
        QVN_LOG(ClientLog(), ERROR, L"Failed to write out the merge manifest file");
        return false;
    }
    return true;
}

void CManifestMerge::CopyCurrentManifestToNew()
{
    std::shared_ptr<CAbstractFile> current = CurrentManifestFile();
    if (!current->Exists())
        return;
    // The bytes as they are, so the copy's digest is the current one's.
    const unsigned char* content = nullptr;
    std::size_t length = 0;
    current->GetContent(content, length);
    if (!content || length == 0)
        return;
    const std::wstring newManifestPath = m_host.NewManifestPath();
    std::wstring reason;
    if (!CCryptMarkup::WriteUtf8File(newManifestPath,
                                     std::string_view(reinterpret_cast<const char*>(content), length), &reason)) {
        QVN_LOG(ClientLog(), ERROR, L"Unable to copy current Manifest file to new manifest file location");
        QVN_LOG(ClientLog(), ERROR, L"writing " << newManifestPath << L" failed: " << reason);
    }
}
