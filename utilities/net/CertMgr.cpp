/*
 * Builds cert.pem in the Logs folder, the bundle that HTTP requests hand to TLS, from the system's
 * certificate store and from extra .pem files beside the bundle and beside the library. The
 * manager builds it when constructed; GetCertPath and UpdateCert build it again when the Logs
 * folder has changed, and UpdateCert also when it is old enough. Users bracket their work with
 * AddRef and Release, and UpdateCert leaves the file alone while any are counted. In a build,
 * PrepareCert4SSL opens m_bundle, SaveCert and AppendPemFiles write to it, and it is committed
 * only if they report success. Loading and unloading the library also sets up and ends libcurl.
 */
#include "utilities/CertMgr.h"

#include "logging/Logger.h"
#include "platform/fs/FileIo.h"
#include "platform/fs/Paths.h"
#include "platform/product/AgentFolders.h"
#include "platform/text/Utf.h"
#include "portability/BedrockSingleton.h"
#include "utilities/FileUtils.h"
#include "utilities/QvnException.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace UTILS {
namespace {

CLogger& CertLogger()
{
    static CLogger logger("CCertMgrImpl");
    return logger;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 in lines of 76 characters separated by CR LF.
std::string Base64Lines(const unsigned char* data, size_t size)
{
    std::string out;
    // Four characters per three bytes, two for each full line of 57 bytes, and 8 spare for a
    // padded last group: 100 bytes reserve 132 + 2 + 8 = 142 and use 138.
    out.reserve(size / 3 * 4 + size / 57 * 2 + 8);
    size_t column = 0;
    for (size_t i = 0; i < size; i += 3) {
        // Bytes past the end count as zero and their characters become '=' below: the single byte
        // 0x4D gives v = 0x4D0000, indexes 19 and 16, hence "TQ==".
        const unsigned v = data[i] << 16 | (i + 1 < size ? data[i + 1] << 8 : 0) | (i + 2 < size ? data[i + 2] : 0);
        // The break is written only when another group follows, so the text never ends in one: 57
        // bytes fill a line exactly, and the 58th starts the next. SavePEM relies on this and adds
        // its own line end.
        if (column == 76) {
            out += "\r\n";
            column = 0;
        }
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < size ? kBase64[(v >> 6) & 63] : '=';
        out += i + 2 < size ? kBase64[v & 63] : '=';
        column += 4;
    }
    return out;
}

// Takes the first of common name, organizational unit and organization that is present and
// converts to UTF-8; empty when none does. SaveCert uses the result only in its log line.
std::wstring SimpleName(X509_NAME* name)
{
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
        const int idx = X509_NAME_get_index_by_NID(name, nid, -1);
        if (idx < 0)
            continue;
        unsigned char* utf8 = nullptr;
        const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
        if (len < 0)
            continue;
        std::wstring text = Platform::Utf8ToWide(std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(len)));
        OPENSSL_free(utf8);
        return text.substr(0, 1023);
    }
    return std::wstring();
}

// Only a folder and file that nobody but root can change may add trust.
bool TrustedExtraFile(const std::string& folder, int fd, const std::string& path)
{
    struct stat dirStat {}, fileStat {};
    // The file is examined through its open descriptor, so the verdict concerns the very file that
    // will be read, even if the name is pointed elsewhere meanwhile.
    if (::stat(folder.c_str(), &dirStat) != 0 || ::fstat(fd, &fileStat) != 0)
        return false;
    // 022 is the write bit of group and others: a mode of 0755 leaves 0 and passes, 0775 leaves
    // 020 and is refused.
    if (dirStat.st_uid != 0 || (dirStat.st_mode & 022) != 0) {
        QVN_LOG(CertLogger(), WARN, L"Skipped " << Platform::Utf8ToWide(path)
                                            << L": its folder is not root-owned or is writable by group or others");
        return false;
    }
    if (!S_ISREG(fileStat.st_mode) || fileStat.st_uid != 0 || (fileStat.st_mode & 022) != 0) {
        QVN_LOG(CertLogger(), WARN, L"Skipped " << Platform::Utf8ToWide(path)
                                            << L": it is not a root-owned file or is writable by group or others");
        return false;
    }
    return true;
}

struct CDirClose {
    void operator()(DIR* d) const { ::closedir(d); }
};

} // namespace

class CCertMgrImpl : public ICertMgr {
public:
    enum OutputType { OUTPUT_CERTIFICATE = 1, OUTPUT_PKCS7 = 2, OUTPUT_X509_CRL = 3 };

    std::wstring GetCertPath() override
    {
        // FollowLogsFolder needs the lock held, and may build a new bundle here even while users
        // are counted. The path is returned by value, so a caller's copy does not change when the
        // manager moves on.
        std::lock_guard<std::mutex> guard(m_lock);
        FollowLogsFolder();
        return m_csCertPath;
    }
    void AddRef() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_nUsers;
    }
    void Release() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        --m_nUsers;
    }
    bool UpdateCert(int minutes) override;

private:
    // The constructor and destructor are private; the singleton template needs this to make and
    // delete the one instance.
    friend class CBedrockSingleton<CCertMgrImpl>;
    CCertMgrImpl();
    ~CCertMgrImpl() override = default;

    void PrepareCert4SSL();
    // Under m_lock. True when the bundle was built anew in the Logs folder
    // of the current base folder, which is not the one it was built in.
    bool FollowLogsFolder();
    bool SaveCert(const std::string& bundlePath);
    bool SavePEM(OutputType type, const unsigned char* bytes, size_t length);
    // False only when writing to the new bundle failed.
    bool AppendPemFiles(const std::string& folder);
    static std::string GetAppDir();
    static const char* GetTypeName(int type);

    std::string m_logs; // the folder the bundle is built in
    std::wstring m_csCertPath;
    Platform::CReplacementFile m_bundle; // the bundle being written
    // Guards the folder, path, bundle and build time. The user count also changes only under it,
    // so nobody can register while UpdateCert is rebuilding.
    std::mutex m_lock;
    // Atomic because UpdateCert reads it once before taking the lock.
    std::atomic<int> m_nUsers{0};
    std::chrono::system_clock::time_point m_buildTime;
};

ICertMgr* ICertMgr::Create() { return &CBedrockSingleton<CCertMgrImpl>::Instance(); }
void ICertMgr::Destroy() { CBedrockSingleton<CCertMgrImpl>::DeleteInstance(); }

namespace {

struct CLogsFolder {
    // Separate from the manager's m_lock, so the folder can be set before a manager exists and
    // without waiting for a build.
    std::mutex lock;
    std::string folder = std::string(Platform::kAgentLogsFolderName) + "/";
};

// Read by the manager alone: the folder its bundle belongs in.
CLogsFolder& LogsFolder()
{
    static CLogsFolder* s_folder = new CLogsFolder; // the manager may outlive static destruction
    return *s_folder;
}

std::string CurrentLogsFolder()
{
    CLogsFolder& logs = LogsFolder();
    std::lock_guard<std::mutex> lock(logs.lock);
    return logs.folder;
}

// Made as the host makes it; a relative one is left to the bundle's open.
void MakeLogsFolder(const std::string& logs)
{
    if (!logs.empty() && logs[0] == '/' && !Platform::MakeAgentFolder(logs, Platform::kAgentSharedFolderMode).Valid())
        throw CQvnException(L"Directory not found, could not create dir", 2);
}

} // namespace

void ICertMgr::SetLogsFolder(const std::string& folder)
{
    CLogsFolder& logs = LogsFolder();
    std::lock_guard<std::mutex> lock(logs.lock);
    // Only stores the name; an existing manager moves at its next GetCertPath, or at an UpdateCert
    // that finds no users. The folder must end in a slash, since file names are simply appended:
    // "/a/Logs/" gives "/a/Logs/cert.pem", but "/a/Logs" would give "/a/Logscert.pem".
    logs.folder = folder;
}

CCertMgrImpl::CCertMgrImpl()
{
    m_logs = CurrentLogsFolder();
    // Throws when an absolute folder cannot be made, and then no manager comes into being.
    // FollowLogsFolder catches the same exception, because it still has an earlier bundle to
    // offer.
    MakeLogsFolder(m_logs);
    m_csCertPath = Platform::Utf8ToWide(m_logs) + L"cert.pem";
    PrepareCert4SSL();
}

const char* CCertMgrImpl::GetTypeName(int type)
{
    switch (type) {
    case OUTPUT_CERTIFICATE: return "CERTIFICATE";
    case OUTPUT_PKCS7: return "PKCS7";
    case OUTPUT_X509_CRL: return "X509 CRL";
    default: return nullptr;
    }
}

std::string CCertMgrImpl::GetAppDir()
{
    Dl_info info {};
    // ThreadSetup is defined in this library, so its address leads dladdr to the library's own
    // file: "/opt/x/lib.so" yields "/opt/x/". An empty result makes PrepareCert4SSL skip this
    // folder.
    if (!::dladdr(reinterpret_cast<void*>(&ThreadSetup), &info) || !info.dli_fname)
        return std::string();
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

bool CCertMgrImpl::UpdateCert(int minutes)
{
    // A first look without the lock, so that a caller need not wait for a build when the answer is
    // already no. False means only "in use"; true does not say that anything was rebuilt.
    if (m_nUsers.load() != 0) {
        QVN_LOG(CertLogger(), DEBUG, L"Won't update cert since cert file is in use");
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // Asked again because a user may have registered between the first look and the lock.
    if (m_nUsers.load() != 0) {
        QVN_LOG(CertLogger(), DEBUG, L"Won't update cert since cert file is in use");
        return false;
    }
    if (FollowLogsFolder())
        return true;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - m_buildTime);
    // Counted in whole seconds: with 10 minutes, an age of 599 leaves the bundle and 600 rebuilds
    // it. The product is widened first so that a large number of minutes cannot overflow an int.
    if (age.count() >= static_cast<long long>(minutes) * 60) {
        QVN_LOG(CertLogger(), DEBUG, L"update cert from cert store");
        PrepareCert4SSL();
    } else {
        // The router asks every tenth pass, and process events bring passes
        // many times a second: no INFO line.
        QVN_LOG(CertLogger(), DEBUG, L"no update cert");
    }
    return true;
}

bool CCertMgrImpl::FollowLogsFolder()
{
    // The base folder may be set again after the manager was made (a new
    // load of the library names it): a bundle left in the old folder would
    // go with that folder.
    const std::string logs = CurrentLogsFolder();
    if (logs == m_logs)
        return false;
    // The folder is made before any member changes. On failure m_logs keeps its old value, so the
    // next call sees the difference and tries again.
    try {
        MakeLogsFolder(logs);
    } catch (...) {
        QVN_LOG(CertLogger(), ERROR,
                L"The Logs folder " << Platform::Utf8ToWide(logs) << L" cannot be created; the cert file "
                                    << m_csCertPath << L" stays in use");
        return false;
    }
    // Users of the old file keep it as it is: the new one is another file.
    m_logs = logs;
    m_csCertPath = Platform::Utf8ToWide(logs) + L"cert.pem";
    PrepareCert4SSL();
    return true;
}

void CCertMgrImpl::PrepareCert4SSL()
{
    // Set before the outcome is known: after a failed build, UpdateCert waits the full age again
    // instead of retrying at every call.
    m_buildTime = std::chrono::system_clock::now();
    Platform::ReplaceOptions options;
    // Others may read but not write it. The HTTP client refuses HTTPS with a bundle that group or
    // others can write, so a mode such as 0664 would stop those requests.
    options.mode = 0644;
    // Made again from the trust stores at every start: no flush needed.
    options.sync = false;
    if (!m_bundle.Open(Platform::WideToUtf8(m_csCertPath), options)) {
        QVN_LOG(CertLogger(), ERROR, L"Failed to open file " << m_csCertPath);
        return;
    }
    const std::string& logs = m_logs;
    const std::string appDir = GetAppDir();
    // A bundle cut short by a failed write would replace the trust store with
    // part of it: keep the previous bundle instead.
    const bool complete = SaveCert(Platform::RootedPath("/etc/ssl/certs/ca-certificates.crt")) &&
                          AppendPemFiles(logs.empty() ? std::string("./") : logs) &&
                          (appDir.empty() || appDir == logs || AppendPemFiles(appDir));
    // The chain above stops at its first false, so later sources are not even read once one has
    // failed.
    if (!complete) {
        m_bundle.Discard();
        QVN_LOG(CertLogger(), ERROR, L"The cert file " << m_csCertPath << L" was kept: the new one could not be written");
        return;
    }
    if (!m_bundle.Commit())
        QVN_LOG(CertLogger(), ERROR, L"Failed to write the cert file " << m_csCertPath);
}

bool CCertMgrImpl::SaveCert(const std::string& bundlePath)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(bundlePath.c_str(), "r"), &BIO_free);
    if (!bio) {
        ERR_clear_error();
        return true; // a store that cannot be opened yields no objects
    }
    std::unique_ptr<STACK_OF(X509_INFO), void (*)(STACK_OF(X509_INFO)*)> infos(
        PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr),
        [](STACK_OF(X509_INFO)* s) { sk_X509_INFO_pop_free(s, X509_INFO_free); });
    // OpenSSL's error queue belongs to the thread; entries left here could be taken for the cause
    // of a later TLS failure on it.
    ERR_clear_error();
    // Unlike a store that cannot be opened, one that opens but cannot be parsed counts as a
    // failure, and the previous bundle stays.
    if (!infos) {
        QVN_LOG(CertLogger(), ERROR, L"Failed to read from file " << Platform::Utf8ToWide(bundlePath));
        return false;
    }
    bool result = true;
    // Certificates first, then revocation lists, as a trust store lists them.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
            X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
            unsigned char* der = nullptr;
            int len = -1;
            std::wstring name;
            if (pass == 0 && info->x509) {
                name = SimpleName(X509_get_subject_name(info->x509));
                // With a null pointer passed in, OpenSSL allocates the DER buffer, which is freed
                // below. A negative length means failure and is ruled out by len > 0 before the
                // conversion to size_t is used.
                len = i2d_X509(info->x509, &der);
            } else if (pass == 1 && info->crl) {
                name = SimpleName(X509_CRL_get_issuer(info->crl));
                len = i2d_X509_CRL(info->crl, &der);
            } else {
                continue;
            }
            const bool ok = len > 0 && SavePEM(pass == 0 ? OUTPUT_CERTIFICATE : OUTPUT_X509_CRL, der, static_cast<size_t>(len));
            OPENSSL_free(der);
            const wchar_t* what = pass == 0 ? L"Processing cert for:" : L"Processing crl for:";
            QVN_LOG(CertLogger(), DEBUG, what << name << (ok ? L" is successful" : L" is failed"));
            result = ok;
            if (!ok)
                break;
        }
    }
    return result;
}

bool CCertMgrImpl::SavePEM(OutputType type, const unsigned char* bytes, size_t length)
{
    const char* label = GetTypeName(type);
    if (!label || m_bundle.Fd() < 0)
        return false;
    // Base64Lines leaves its last line open, so the END line brings its own line break.
    const std::string block = std::string("-----BEGIN ") + label + "-----\n" + Base64Lines(bytes, length) +
                              "\n-----END " + label + "-----\n";
    return m_bundle.Write(block);
}

bool CCertMgrImpl::AppendPemFiles(const std::string& folder)
{
    // The extra folders are optional: one that cannot be opened adds nothing and is no failure.
    std::unique_ptr<DIR, CDirClose> dir(::opendir(folder.c_str()));
    if (!dir)
        return true;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        // cert.pem is the bundle itself; taking it in would append the previous bundle to each new
        // one. The size test rules out a file named just ".pem".
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pem") == 0 && name != "cert.pem")
            names.push_back(name);
    }
    // readdir gives no fixed order; sorting makes the same files yield the same bundle.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + name;
        const std::wstring widePath = Platform::Utf8ToWide(path);
        // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_NONBLOCK keeps a FIFO
        // with a .pem name from hanging the open before TrustedExtraFile can reject it as not a
        // regular file.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            QVN_LOG(CertLogger(), ERROR, L"Failed to open file " << widePath);
            return true;
        }
        // Closes the descriptor on every way out of the loop body, the continue and the early
        // returns included.
        std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) { ::close(*p); delete p; });
        if (!TrustedExtraFile(folder, fd, path))
            continue;
        // The file is gathered whole before anything is written, so a read error leaves no part of
        // it in the bundle.
        std::string bytes;
        char buffer[16384];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<size_t>(n));
        if (n < 0) {
            QVN_LOG(CertLogger(), ERROR, L"Failed to read from file " << widePath);
            return true;
        }
        // A file without a final line break would otherwise run its END line into the next file's
        // BEGIN line, and neither would parse.
        bytes += '\n';
        if (!m_bundle.Write(bytes)) {
            QVN_LOG(CertLogger(), ERROR, L"Failed to append the cert from file: " << widePath);
            return false;
        }
        QVN_LOG(CertLogger(), DEBUG, L"Appended file: " << widePath << L" to the cert file");
    }
    return true;
}

} // namespace UTILS

// Acts on the whole process, not on a thread. libcurl counts these calls, so each needs its own
// ThreadCleanup.
void ThreadSetup() { curl_global_init(CURL_GLOBAL_DEFAULT); }
void ThreadCleanup() { curl_global_cleanup(); }

namespace {
// The library's entry and exit.
__attribute__((constructor)) void KitbagCurlLoad() { ThreadSetup(); }
// Run by the loader at unload or process exit, balancing the call made at load.
__attribute__((destructor)) void KitbagCurlUnload() { ThreadCleanup(); }
} // namespace
