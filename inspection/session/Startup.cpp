/*
 * Readies a process for an inspection: a namespace of its own for named objects, a lock that
 * admits one copy, the engine library's folder, and a checked base folder with the logs and
 * repository below it. The namespace must be set before threads start. ResolveBaseFolder yields a
 * path ending in "/", the form in which PrepareInspectionFolders takes its base. Failures come
 * back as false with a text for the user; a lock held by another process is told apart by leaving
 * that text untouched.
 */
#include "inspection/session/Startup.h"

#include "engine/Repository2.h"
#include "engine/RulewrightExports.h"
#include "logging/Logger.h"
#include "logging/LoggingSystem.h"
#include "platform/fs/FileIo.h"
#include "platform/fs/Paths.h"
#include "platform/product/ProductFolders.h"
#include "platform/crypto/SealedBlob.h"
#include "platform/fs/UserState.h"
#include "platform/ipc/IpcSegment.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "portability/BedrockSingleton.h"
#include "utilities/CryptMarkup.h"
#include "utilities/FileUtils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Lookglass {

namespace {

CLogger s_startupLogger("CLookglassApp");

std::wstring ErrnoText(const std::wstring& what, int error)
{
    return what + L": " + Platform::Utf8ToWide(std::strerror(error));
}

// The registry value counts only when the key opens, the value reads and the text passes
// IsPlainName, because it goes on to UserInspectionFolder; in each other case the fallback is
// used.
std::string NorvikName(const wchar_t* value, const char* fallback)
{
    Platform::CRegKey key;
    std::wstring text;
    if (Platform::CRegKey::Open(Platform::HKEY_LOCAL_MACHINE, Platform::kNorvikKey, key) == 0 &&
        key.QueryString(value, text) == 0) {
        const std::string name = Platform::WideToUtf8(text);
        if (Platform::IsPlainName(name))
            return name;
    }
    return fallback;
}

// An empty folder becomes "/", the root, so callers must rule out empty input first.
std::wstring WithSlash(std::wstring folder)
{
    if (folder.empty() || folder.back() != L'/')
        folder += L'/';
    return folder;
}

bool MadeFolder(const std::wstring& folder, std::wstring& error)
{
    // Turns exceptions into the false-and-text form used here; one not derived from std::exception
    // carries no reason to add.
    try {
        ConfirmPath(folder);
        return true;
    } catch (const std::exception& e) {
        error = L"Cannot create the folder " + folder + L": " + Platform::Utf8ToWide(e.what());
    } catch (...) {
        error = L"Cannot create the folder " + folder;
    }
    return false;
}

// Why the encrypted repository file cannot be written here, or "" when it
// can: found by writing it, as the repository would.
std::wstring RepositoryFileRefusal(const std::wstring& file)
{
    std::wstring result;
    // The trial goes to the real file, so on success an empty repository document is left there.
    if (CCryptMarkup::WriteUtf8File(file, "<Repository/>", &result))
        return std::wstring();
    const std::string key = Platform::MachineKeyPath();
    struct stat st {};
    // A key owned by someone else explains the failure better than the write error does. A key of
    // uid 1001 is worded as "user 1001's", that of uid 0 as "root's".
    if (::stat(key.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
        const std::wstring owner = st.st_uid == 0 ? L"root's" : L"user " + std::to_wstring(st.st_uid) + L"'s";
        return L"the machine key " + Platform::Utf8ToWide(key) + L" is " + owner + L", not this user's";
    }
    // An empty return means success to the caller, so a failure without a text needs one made up
    // here.
    return result.empty() ? L"cannot write " + file : result;
}

} // namespace

// The last argument overwrites a value inherited from the parent process. setenv is not guarded
// against other threads reading the environment.
void UseOwnIpcNamespace() { ::setenv(Platform::Ipc::kNamespaceVariable, kIpcNamespace, 1); }

std::string CInstanceLock::LockPath()
{
    std::string name = Platform::WideToUtf8(kInstanceName);
    const std::string global = "Global\\";
    // Only a leading "Global\" is cut; the rest of the name is kept and ".lock" is added.
    if (name.compare(0, global.size(), global) == 0)
        name.erase(0, global.size());
    return Platform::RootedPath("/run/quorvane") + "/" + name + ".lock";
}

bool CInstanceLock::Take(std::wstring& error)
{
    // Readable by all: every user's copy reaches the one lock file.
    int code = 0;
    std::string what;
    switch (m_lock.Take(LockPath(), 0644, true, code, what)) {
    case Platform::CInstanceLock::Taken:
        return true;
    case Platform::CInstanceLock::HeldElsewhere:
        // `error` is not touched here, so the caller should pass it in empty to tell this case
        // from a failure.
        return false;
    case Platform::CInstanceLock::Failed:
        break;
    }
    error = ErrnoText(L"Cannot lock " + Platform::Utf8ToWide(what), code);
    return false;
}

std::wstring RulewrightFolder()
{
    Dl_info info{};
    std::string path;
    // dladdr names the file that holds this engine function. A relative name would depend on the
    // current folder, so it is passed over for the program's folder.
    if (::dladdr(reinterpret_cast<void*>(&InitializeRulewright), &info) != 0 && info.dli_fname &&
        info.dli_fname[0] == '/')
        path = info.dli_fname;
    else
        path = Platform::ProgramFolder() + "/";
    // Cuts after the last "/": "/opt/x/lib.so" gives "/opt/x/". The fallback path gets its "/"
    // above so that its last folder survives this cut.
    return Platform::Utf8ToWide(path.substr(0, path.rfind('/') + 1));
}

bool ResolveBaseFolder(const std::wstring& requested, std::wstring& base, std::wstring& error)
{
    std::string folder;
    if (requested.empty()) {
        if (!Platform::UserInspectionFolder(NorvikName(L"CompanyName", "Veltrix"),
                                            NorvikName(L"ProductName", "Lucenta"), folder)) {
            error = L"No home folder is known for the inspection's folder";
            return false;
        }
    } else {
        folder = Platform::WideToUtf8(requested);
        if (folder[0] != '/') {
            error = L"The base folder must be an absolute path: " + requested;
            return false;
        }
    }
    // Must come before lstat: with a trailing "/" the system follows a symbolic link, and the link
    // test below would see its target instead.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) {
        // Only a missing folder is made; other errors end here. The second lstat fills `st` for
        // the checks below with the folder just made.
        if (errno != ENOENT || !Platform::MakeDirs(folder, 0700) || ::lstat(folder.c_str(), &st) != 0) {
            error = ErrnoText(L"Cannot create the base folder " + Platform::Utf8ToWide(folder), errno);
            return false;
        }
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        error = L"The base folder is a link or no folder: " + Platform::Utf8ToWide(folder);
        return false;
    }
    // Ownership is compared, not access rights, so root is also refused a folder of another user.
    if (st.st_uid != ::geteuid()) {
        error = L"The base folder belongs to another user: " + Platform::Utf8ToWide(folder);
        return false;
    }
    base = WithSlash(Platform::Utf8ToWide(folder));
    return true;
}

bool PrepareInspectionFolders(const std::wstring& base, std::wstring& error, std::wstring& note)
{
    note.clear();
    const Platform::CAgentFolders folders = Platform::CAgentFolders::FromBase(Platform::WideToUtf8(base));
    if (SetRulewrightBaseFolder(folders.Base().c_str()) == 0) {
        error = L"The engine refused the base folder " + base;
        return false;
    }
    // Made without their trailing "/", as the errors name them.
    const std::wstring logs = Platform::Utf8ToWide(folders.Logs());
    // The folder must exist before logging is pointed at it; the repository warning further down
    // is logged after that.
    if (!MadeFolder(logs.substr(0, logs.size() - 1), error))
        return false;
    CLoggingSystem::Instance().SetApplicationName(L"Lucenta", logs.c_str());
    // The user's log folder holds no configuration of the install's.
    CLoggingSystem::Instance().UseUserProgramConfiguration();
    const std::wstring policies = Platform::Utf8ToWide(folders.Policies());
    if (!MadeFolder(policies.substr(0, policies.size() - 1), error))
        return false;
    CRepository2& repository = CBedrockSingleton<CRepository2>::Instance();
    repository.SetPersistAll(false);
    const std::wstring file = policies + L"Repository.xml";
    const std::wstring refusal = RepositoryFileRefusal(file);
    if (!refusal.empty()) {
        // The repository lives in memory only: the report is made from it.
        note = L"The inspection's settings are not kept in " + file + L": " + refusal + L".";
        QVN_LOG(s_startupLogger, WARN, L"[CLookglassApp::InitInstance] " << note);
        repository.SetSerializePath(L"");
        // Still a success: `error` stays as it was and the reason travels in `note`.
        return true;
    }
    repository.SetSerializePath(file.c_str());
    return true;
}

} // namespace Lookglass
