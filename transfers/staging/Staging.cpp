// The staging folder: packages waiting to be applied, their index
// "ManifestOrd.xml", unpacking and archiving.
//
// What is staged runs next as root, so nothing is taken from a folder that
// anyone but root could have written, a package must be root's own regular
// file, and when the new manifest lists the package its bytes must be the
// ones the server named.
#include "transfers/staging/Staging.h"

#include "transfers/HAULProperties.h"
#include "transfers/HAULUtils.h"
#include "transfers/TagManifestParser.h"
#include "transfers/UpdateFile.h"
#include "transfers/manifest/ManifestMerge.h"
#include "transfers/utils/ClientLog.h"
#include "transfers/utils/ManifestPaths.h"
#include "transfers/staging/ManifestOrder.h"

#include "platform/fs/BelowBase.h"
#include "platform/fs/Paths.h"
#include "platform/text/Utf.h"
#include "utilities/QvnException.h"
#include "utilities/ZipFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

namespace {

std::string Narrow(const std::wstring& path) { return Platform::WideToUtf8(path); }

bool PathExists(const std::wstring& path)
{
    struct stat st {};
    return ::lstat(Narrow(path).c_str(), &st) == 0;
}

// Without trailing "/": a trailing "/" would make open() follow a link.
std::string WithoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The staging folder through descriptors: links above it only where root
// alone could have placed them, the folder itself never a link.
Platform::CFd OpenStagingFolder(const std::wstring& folder)
{
    std::string name;
    Platform::CFd parent =
        Platform::OpenParentPath(WithoutTrailingSlash(Narrow(folder)), name, Platform::kTrustedLinks);
    return parent.Valid() ? Platform::OpenFolderBelow(parent.Get(), name) : Platform::CFd();
}

// Whether the folder holds the entry `name` (a link counts as itself).
bool StagedEntryExists(int dirFd, const std::wstring& name)
{
    struct stat st {};
    const std::string n = Narrow(name);
    return dirFd >= 0 && Platform::IsPlainName(n) && ::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// What the zip layer opens to read the very file `fd` holds.
std::wstring OpenFilePathOf(int fd) { return Platform::Utf8ToWide(Platform::FdPath(fd)); }

// Package names in the staging folder, "*.zip" ignoring case, in the order
// the file system gives them.
std::vector<std::wstring> ListPackages(const std::wstring& folder)
{
    std::vector<std::wstring> names;
    const std::wstring pattern = CHAULUtils::JoinPath(folder, L"*.zip");
    DIR* dir = ::opendir(Narrow(folder).c_str());
    if (!dir) {
        QVN_LOG(ClientLog(), ERROR,
                L"Failed to get the next zip file in the staging folder. GetLastError() :" << errno);
        return names;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                QVN_LOG(ClientLog(), ERROR,
                        L"Failed to get the next zip file in the staging folder. GetLastError() :" << errno);
            break;
        }
        const std::wstring name = Platform::Utf8ToWide(entry->d_name);
        if (HaulStaging::IsPackageName(name))
            names.push_back(name);
    }
    if (::closedir(dir) != 0)
        QVN_LOG(ClientLog(), ERROR,
                L"Unable to close the file search handle for " << pattern << L". GetLastError() :" << errno);
    return names;
}

using ExpectedDigests = CStaging::ExpectedDigests;

// Makes `digests` the ones the packages of the client's walk are checked
// against, for as long as the walk runs, whichever way it ends.
class CWalkDigests {
public:
    CWalkDigests(CStaging& client, ExpectedDigests& digests)
        : m_client(client), m_previous(client.m_walkDigests)
    {
        m_client.m_walkDigests = &digests;
    }
    ~CWalkDigests() { m_client.m_walkDigests = m_previous; }
    CWalkDigests(const CWalkDigests&) = delete;
    CWalkDigests& operator=(const CWalkDigests&) = delete;

private:
    CStaging& m_client;
    ExpectedDigests* m_previous;
};

using ManifestLoader = std::function<bool(std::unique_ptr<TransferFileMap>&)>;

ExpectedDigests ReadExpectedDigests(const std::wstring& manifestPath, const ManifestLoader& load)
{
    ExpectedDigests expected;
    expected.read = true;
    if (manifestPath.empty() || !PathExists(manifestPath))
        return expected;
    std::unique_ptr<TransferFileMap> listed;
    if (!load(listed) || !listed) {
        QVN_LOG(ClientLog(), ERROR,
                L"new manifest " << manifestPath << L" cannot be read; no staged package is taken");
        expected.unreadable = true;
        return expected;
    }
    for (const auto& entry : *listed)
        expected.byPath.emplace(HaulPaths::Normalise(entry.second->m_strDst), entry.second->m_strCrc);
    return expected;
}

bool EndsWithNoCase(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() &&
           std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

// The first part of an entry name ("\" read as "/", empty and "." parts skipped).
std::string TopLevelPart(std::string name)
{
    std::replace(name.begin(), name.end(), '\\', '/');
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        std::string part = name.substr(start, slash - start);
        if (!part.empty() && part != ".")
            return part;
        start = slash + 1;
    }
    return std::string();
}

// A package may not bring to the top of the staging folder what the
// clean-up keeps there (another package, an index): the zip layer checks
// checksums entry by entry while it writes, so a package refused late would
// leave such a file for the next walk to take. The name of the first such
// entry, or empty.
std::string ControlFileInPackage(const std::wstring& path)
{
    unzFile zip = unzOpen64(Narrow(path).c_str());
    if (!zip)
        return std::string(); // the zip layer reports it
    std::string found;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK && found.empty(); rc = unzGoToNextFile(zip)) {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        std::string name(info.size_filename, '\0');
        if (unzGetCurrentFileInfo64(zip, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0) !=
            UNZ_OK)
            break;
        const std::string top = TopLevelPart(name);
        if (EndsWithNoCase(top, ".zip") || EndsWithNoCase(top, "manifestord.xml"))
            found = name;
    }
    unzClose(zip);
    return found;
}

std::wstring RegexEscaped(const std::wstring& text)
{
    static const std::wstring kSpecial = L"\\^$.|?*+()[]{}";
    std::wstring out;
    for (wchar_t c : text) {
        if (kSpecial.find(c) != std::wstring::npos)
            out += L'\\';
        out += c;
    }
    return out;
}

} // namespace

bool CStaging::IsStagingTrusted() { return OpenTrustedStaging().Valid(); }

Platform::CFd CStaging::OpenTrustedStaging()
{
    const std::wstring stagingDir = m_host.StagingDir();
    if (stagingDir.empty())
        return Platform::CFd();
    // Checked, closed and then used on one descriptor, so the folder checked
    // is the one made 0700 and the one packages are taken from.
    Platform::CFd dir = OpenStagingFolder(stagingDir);
    if (!dir.Valid() && errno == ENOENT) {
        QVN_LOG(ClientLog(), DEBUG, L"staging folder " << stagingDir << L" does not exist");
        return dir;
    }
    struct stat st {};
    if (!dir.Valid() || ::fstat(dir.Get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        QVN_LOG(ClientLog(), ERROR,
                L"staging folder " << stagingDir
                                   << L" is not a folder of root's that only root may write; nothing is taken from it");
        return Platform::CFd();
    }
    // Only root reads what waits here either.
    if (::fchmod(dir.Get(), 0700) != 0) {
        QVN_LOG(ClientLog(), ERROR, L"staging folder " << stagingDir << L" cannot be made 0700: " << errno);
        return Platform::CFd();
    }
    return dir;
}

void CStaging::RecoverStaging()
{
    QVN_TRACER(ClientLog(), "RecoverStaging");
    Platform::CFd staging = OpenTrustedStaging();
    if (!staging.Valid()) {
        m_host.ClearStagedPackage();
        return;
    }
    ExpectedDigests expected;
    const CWalkDigests walk(*this, expected);
    const std::wstring stagedName = m_host.StagedPackageName();
    if (m_host.IsStaged() && !stagedName.empty() && StagedEntryExists(staging.Get(), stagedName)) {
        ExtractManifestZip(stagedName);
        if (m_host.IsStaged())
            return;
    }
    m_host.ClearStagedPackage();
    const std::wstring stagingDir = m_host.StagingDir();

    const std::wstring indexPath = CHAULUtils::JoinPath(stagingDir, HaulStaging::kIndexName);
    if (!StagedEntryExists(staging.Get(), HaulStaging::kIndexName)) {
        for (const std::wstring& name : ListPackages(stagingDir)) {
            ExtractManifestZip(name);
            if (m_host.IsStaged())
                return;
        }
        return;
    }

    std::vector<std::wstring> names;
    std::wstring error;
    switch (HaulStaging::ReadIndex(indexPath, names, error)) {
    case HaulStaging::IndexResult::Unreadable:
        QVN_LOG(ClientLog(), ERROR, L"couldn't load " << indexPath << L" file for parsing");
        QVN_LOG(ClientLog(), DEBUG, indexPath << L": " << error);
        ArchiveStagedFile(HaulStaging::kIndexName);
        return;
    case HaulStaging::IndexResult::NoRoot:
        QVN_LOG(ClientLog(), ERROR, L"root node(<manifests>) does not exists");
        ArchiveStagedFile(HaulStaging::kIndexName);
        return;
    case HaulStaging::IndexResult::Ok:
        break;
    }
    const std::wstring archive = CHAULProperties::Instance().GetArchiveDir();
    for (const std::wstring& name : names) {
        if (StagedEntryExists(staging.Get(), name)) {
            ExtractManifestZip(name);
            if (m_host.IsStaged())
                return;
        } else if (!PathExists(CHAULUtils::JoinPath(archive, name))) {
            QVN_LOG(ClientLog(), INFO,
                    name << L" not found in the staging folder. "
                         << L"Either this module is not a part of upgrade or "
                         << L"the upgradation is too soon before the updation of modules in $DATA_DIR/Norvik.txt");
        }
    }
}

bool CStaging::IsPackageTrusted(const std::wstring& name, int packageFd)
{
    const std::wstring path = CHAULUtils::JoinPath(m_host.StagingDir(), name);
    struct stat st {};
    if (packageFd < 0 || ::fstat(packageFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
        QVN_LOG(ClientLog(), ERROR, L"staged package " << path << L" is not a regular file of root's; not taken");
        return false;
    }
    // The server named the package's digest when it sent it: the bytes must
    // still be those. Within a walk, the digests read at its start.
    ExpectedDigests own;
    ExpectedDigests* digests = m_walkDigests ? m_walkDigests : &own;
    if (!digests->read) {
        const std::wstring newManifestPath = m_host.NewManifestPath();
        *digests = ReadExpectedDigests(newManifestPath, [this, &newManifestPath](std::unique_ptr<TransferFileMap>& map) {
            return m_merge.LoadManifest(std::make_shared<CDiskFile>(newManifestPath, false), map);
        });
    }
    if (digests->unreadable) {
        QVN_LOG(ClientLog(), ERROR,
                L"staged package " << path << L" cannot be checked against the new manifest; not taken");
        return false;
    }
    const auto listed = digests->byPath.find(HaulPaths::Normalise(path));
    if (listed == digests->byPath.end())
        return true;
    const std::wstring& expected = listed->second;
    const std::wstring actual = CHAULUtils::calculateCRCOfOpenFile(packageFd);
    if (expected.empty() || actual.empty() || !HaulPaths::EqualsNoCase(actual, expected)) {
        QVN_LOG(ClientLog(), ERROR,
                L"staged package " << path << L" does not match the new manifest: expected " << expected
                                   << L", actual " << actual);
        return false;
    }
    return true;
}

void CStaging::ExtractManifestZip(const std::wstring& name)
{
    m_host.ClearStagedPackage();
    // A name from the caller or the index never leads out of the folder.
    if (!HaulStaging::IsPackageName(name)) {
        QVN_LOG(ClientLog(), ERROR, L"staged package name \"" << name << L"\" is not a plain .zip file name; not taken");
        return;
    }
    const std::wstring stagingDir = m_host.StagingDir();
    const std::wstring path = CHAULUtils::JoinPath(stagingDir, name);
    // The package is checked, digested and unpacked on one descriptor,
    // opened by name in the staging folder's: never through a link.
    Platform::CFd staging = OpenStagingFolder(stagingDir);
    Platform::CFd package;
    if (staging.Valid())
        package = Platform::OpenInFolder(staging.Get(), Narrow(name), O_RDONLY | O_NONBLOCK | O_NOCTTY);

    if (!IsPackageTrusted(name, package.Get())) {
        // A link is removed, never followed into the archive.
        struct stat st {};
        const std::string n = Narrow(name);
        if (staging.Valid() && ::fstatat(staging.Get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            ::unlinkat(staging.Get(), n.c_str(), 0);
        else if (StagedEntryExists(staging.Get(), name))
            ArchiveStagedFile(name);
        CleanStaging();
        return;
    }
    if (UnzipStaged(path, package.Get())) {
        QVN_LOG(ClientLog(), INFO,
                L"Manifest zip file " << path << L" exists at staging folder and is successfully extracted out");
        const std::wstring digest = CHAULUtils::calculateCRCOfOpenFile(package.Get());
        if (m_merge.MergeStagedManifest()) {
            m_host.SetStagedPackage(name, digest);
            QVN_LOG(ClientLog(), INFO, L"Manifest zip file passes validation check and there are new updates");
            return;
        }
        QVN_LOG(ClientLog(), ERROR, L"Manifest zip file failed validation check or no new updates");
    } else {
        QVN_LOG(ClientLog(), ERROR, L"Failed to extract out manifest zip file " << path);
    }
    ArchiveStagedFile(name);
    CleanStaging();
}

void CStaging::CleanStaging()
{
    // The new manifest the server sent stays: the next package is checked against it.
    const std::wstring stagingDir = m_host.StagingDir();
    const std::wstring newManifestPath = m_host.NewManifestPath();
    std::wstring keep = L"(.*[.]zip$)|(.*manifestord[.]xml$)";
    const std::size_t slash = newManifestPath.find_last_of(L'/');
    if (slash != std::wstring::npos && slash + 1 < newManifestPath.size() &&
        HaulPaths::Normalise(newManifestPath.substr(0, slash)) == HaulPaths::Normalise(stagingDir))
        keep += L"|(.*/" + RegexEscaped(newManifestPath.substr(slash + 1)) + L"$)";
    const std::wregex kKeep(keep, std::regex::icase);
    CDiskFile folder(stagingDir, true);
    if (!folder.CleanFolder(&kKeep)) {
        QVN_LOG(ClientLog(), ERROR, L"failed to clean up the file staging area");
        return;
    }
    if (IsStagingConsumed())
        ArchiveStagedFile(HaulStaging::kIndexName);
}

bool CStaging::UnzipStaged(const std::wstring& path, int packageFd)
{
    const std::wstring source = packageFd >= 0 ? OpenFilePathOf(packageFd) : path;
    if (packageFd < 0 && !PathExists(path))
        return false;
    const std::string control = ControlFileInPackage(source);
    if (!control.empty()) {
        QVN_LOG(ClientLog(), ERROR,
                L"Manifest zip file " << path << L" brings \"" << Platform::Utf8ToWide(control)
                                      << L"\" to the staging folder; refused");
        return false;
    }
    try {
        // The zip layer checks the names, sizes and overlaps of all entries
        // before writing any (an absolute or ".." name refuses the whole
        // package); checksums it checks entry by entry as it writes, so a
        // package refused late leaves its earlier entries, which the
        // clean-up removes.
        CZipFile zip(source);
        zip.ExtractAll(m_host.StagingDir());
        return true;
    } catch (const std::exception& e) {
        QVN_LOG(ClientLog(), ERROR, L"Exception during unzip Manifest zip file:" << path);
        QVN_LOG(ClientLog(), DEBUG, path << L": " << e.what());
    }
    return false;
}

bool CStaging::ArchiveStagedFile(const std::wstring& name)
{
    if (!CTagManifestParser::IsPlainFileName(name)) {
        QVN_LOG(ClientLog(), ERROR, L"\"" << name << L"\" is not a plain file name; not archived");
        return false;
    }
    auto source = std::make_shared<CDiskFile>(CHAULUtils::JoinPath(m_host.StagingDir(), name), false);
    auto target = std::make_shared<CDiskFile>(CHAULUtils::JoinPath(CHAULProperties::Instance().GetArchiveDir(), name),
                                              false);
    if (!source->CopyTo(target)) {
        QVN_LOG(ClientLog(), ERROR, L"Copying of " << name << L" from staging to archive folder failed");
        return false;
    }
    QVN_LOG(ClientLog(), DEBUG, L"Copying of " << name << L" from staging to archive folder is successful.");
    if (!source->Delete()) {
        QVN_LOG(ClientLog(), ERROR, L"Failed to delete " << name << L" from staging folder.");
        return false;
    }
    return true;
}

bool CStaging::IsStagingConsumed()
{
    const std::wstring stagingDir = m_host.StagingDir();
    const std::wstring indexPath = CHAULUtils::JoinPath(stagingDir, HaulStaging::kIndexName);
    Platform::CFd staging = OpenStagingFolder(stagingDir);
    if (!StagedEntryExists(staging.Get(), HaulStaging::kIndexName))
        return false;
    std::vector<std::wstring> names;
    std::wstring error;
    switch (HaulStaging::ReadIndex(indexPath, names, error)) {
    case HaulStaging::IndexResult::Unreadable:
        QVN_LOG(ClientLog(), ERROR, L"couldn't load" << indexPath << L"file for parsing");
        return true;
    case HaulStaging::IndexResult::NoRoot:
        QVN_LOG(ClientLog(), ERROR, L"root node(<manifests>) does not exists");
        return true;
    case HaulStaging::IndexResult::Ok:
        break;
    }
    for (const std::wstring& name : names)
        if (StagedEntryExists(staging.Get(), name))
            return false;
    return true;
}
