/*
 * Decides which libraries and programs the tray may use, and keeps the loaded libraries by name.
 * Load and FindProgram both pass a path through TrustedFile, which checks ownership and write
 * permission of each folder and link on the way, then of the place they lead to. Loaded libraries
 * are never unmapped: Release only lowers a count, and a later Load of the same name raises it
 * again. One mutex guards the name and count maps.
 */
#include "systray/plugins/PluginLoader.h"

#include "platform/fs/Paths.h"
#include "platform/product/ProductFolders.h"
#include "platform/text/Utf.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace SysTray {

namespace {

CLogger s_pluginLoaderLogger("CPluginLoader");

// Root's, and not writable by group or others (sticky folders excepted).
bool RootOnly(const std::string& path, const struct stat& st, std::string& why)
{
    if (st.st_uid != 0) {
        why = path + " is not owned by root";
        return false;
    }
    // The mode bits of a link itself say nothing about who may change it, so its owner is enough
    // here; the target is checked after resolving.
    if (S_ISLNK(st.st_mode))
        return true;
    // In a sticky folder users cannot rename or delete entries of others, so a root-owned folder
    // of mode 1777 passes, while a file of mode 0664 is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))) {
        why = path + " is writable by group or others";
        return false;
    }
    return true;
}

// Every prefix of `path` ("/", "/a", "/a/b", ...) by lstat.
bool ChainRootOnly(const std::string& path, std::string& why)
{
    // "/opt/x/a.so" gives "/", "/opt", "/opt/x" and the whole path. The path must be absolute,
    // which TrustedFile has tested. One writable folder anywhere would let its writer swap what
    // lies below it.
    std::vector<std::string> prefixes{"/"};
    for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        if (pos == std::string::npos) {
            prefixes.push_back(path);
            break;
        }
        prefixes.push_back(path.substr(0, pos));
    }
    struct stat st = {};
    for (const std::string& prefix : prefixes) {
        // lstat looks at a link itself and not at its target, so the link's own owner is what gets
        // tested.
        if (::lstat(prefix.c_str(), &st) != 0) {
            why = prefix + ": " + std::strerror(errno);
            return false;
        }
        if (!RootOnly(prefix, st, why))
            return false;
    }
    return true;
}

// Empty on failure, with errno left for the caller's message.
std::string RealPath(const std::string& path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

} // namespace

// `resolved` may be filled even when a later test fails, so a caller must go by the result or by
// `why`. `why` is not cleared on success and has to come in empty if it is to serve as the test.
// An empty `inside` allows any folder.
bool TrustedFile(const std::string& path, const std::string& inside, std::string& resolved, std::string& why)
{
    if (path.empty() || path[0] != '/') {
        why = "not an absolute path";
        return false;
    }
    if (Platform::ClimbsOut(path, Platform::PathSeparators::Slash, Platform::AbsolutePaths::Allowed)) {
        why = "a \"..\" in the path";
        return false;
    }
    // The names on the way (links included) and then where they lead.
    if (!ChainRootOnly(path, why))
        return false;
    resolved = RealPath(path);
    if (resolved.empty()) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    // A link may lead through folders that are not in the path as written, so the resolved path
    // needs the same walk.
    if (!ChainRootOnly(resolved, why))
        return false;
    struct stat st = {};
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = resolved + " is not a regular file";
        return false;
    }
    if (!inside.empty()) {
        const std::string folder = RealPath(inside);
        // Both sides are resolved, so links in the install folder's own path do not matter. The
        // added "/" keeps a neighbour out: with folder "/opt/a", the file "/opt/ab/x.so" begins
        // with "/opt/ab" and not "/opt/a/", and is refused.
        if (folder.empty() || resolved.compare(0, folder.size() + 1, folder + "/") != 0) {
            why = path + " leads outside " + inside;
            return false;
        }
    }
    return true;
}

} // namespace SysTray

namespace {

class CPluginLoader : public IPluginLoader {
public:
    explicit CPluginLoader(std::string installFolder) : m_installFolder(std::move(installFolder)) {}

    void* Load(const std::wstring& name) override
    {
        std::wstring why;
        // Called without taking m_lock, since the other Load locks it and the mutex is not
        // recursive.
        void* handle = Load(name, why);
        // No name (no library configured): the caller logs its own line.
        if (!handle && !name.empty())
            QVN_LOG(SysTray::s_pluginLoaderLogger, ERROR, why);
        return handle;
    }

    void* Load(const std::wstring& name, std::wstring& why) override
    {
        why.clear();
        const std::string narrow = Platform::WideToUtf8(name);
        std::lock_guard<std::mutex> lock(m_lock);
        auto found = m_byName.find(narrow);
        // A name loaded before is returned without a new file check, even if its count had dropped
        // to 0, because the library is still mapped.
        if (found != m_byName.end()) {
            ++m_references[found->second];
            return found->second;
        }
        if (narrow.empty()) {
            why = L"no library named";
            return nullptr;
        }
        std::string reason, resolved;
        if (narrow.find('/') == std::string::npos) {
            // A bare name lives in the install folder.
            SysTray::TrustedFile(m_installFolder + "/" + narrow, m_installFolder, resolved, reason);
        } else {
            SysTray::TrustedFile(narrow, m_installFolder, resolved, reason);
        }
        // The result of TrustedFile is not kept above, so both strings are tested: a filled
        // `resolved` alone does not mean that every check passed.
        if (resolved.empty() || !reason.empty()) {
            why = L"Refused library " + name + L": " + Platform::Utf8ToWide(reason);
            return nullptr;
        }
        // Opens the resolved path, the one that was checked, and not the name as given. RTLD_NOW
        // makes an unresolved function fail here and not at its first call; RTLD_LOCAL keeps the
        // library's symbols from serving libraries loaded later.
        void* handle = ::dlopen(resolved.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* error = ::dlerror();
            why = L"dlopen of " + Platform::Utf8ToWide(resolved) + L" failed: " + Platform::Utf8ToWide(error ? error : "");
            return nullptr;
        }
        m_byName[narrow] = handle;
        // Counted by handle and not by name: dlopen gives the same handle for the same file, so a
        // bare name and a full path to it share one count.
        ++m_references[handle];
        return handle;
    }

    void* Find(const std::wstring& name) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto found = m_byName.find(Platform::WideToUtf8(name));
        // A library that is mapped but has been released by all its users counts as not found.
        return found != m_byName.end() && m_references[found->second] > 0 ? found->second : nullptr;
    }

    void Release(void* library) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto found = m_references.find(library);
        // Stops at 0, and an unknown handle is ignored.
        if (found != m_references.end() && found->second > 0)
            --found->second;
    }

    void* Symbol(void* library, const std::wstring& function) override
    {
        // A null handle must not reach dlsym, where glibc takes it as a search through the whole
        // program and could return an unrelated function.
        if (!library || function.empty())
            return nullptr;
        return ::dlsym(library, Platform::WideToUtf8(function).c_str());
    }

    bool FindProgram(const std::wstring& folder, const std::wstring& exe, std::string& path) override
    {
        std::string why;
        if (exe.empty())
            why = "no program name";
        else
            SysTray::TrustedFile(Platform::WideToUtf8(folder + L"/" + exe), std::string(), path, why);
        // Runs only when `why` is still empty, since otherwise `path` may be unset or refused.
        if (why.empty() && ::access(path.c_str(), X_OK) != 0)
            why = path + " is not executable";
        if (!why.empty()) {
            QVN_LOG(SysTray::s_pluginLoaderLogger, ERROR, L"Refused program " << folder << L"/" << exe << L": " << Platform::Utf8ToWide(why));
            path.clear();
            return false;
        }
        return true;
    }

    const std::string& InstallFolder() const override { return m_installFolder; }

private:
    // Never changes after construction, so it is read without the lock.
    const std::string m_installFolder;
    std::mutex m_lock;
    std::map<std::string, void*> m_byName;
    std::map<void*, int> m_references;
};

} // namespace

std::unique_ptr<IPluginLoader> IPluginLoader::Create(const std::string& installFolder)
{
    std::string folder = installFolder.empty() ? Platform::ProgramFolder() : installFolder;
    // "/opt/x//" becomes "/opt/x", and "/" is kept.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return std::make_unique<CPluginLoader>(folder);
}
