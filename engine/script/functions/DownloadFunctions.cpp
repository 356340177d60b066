// The script functions for downloads, the agent's folders, password
// decoding and file digests. Paths a script gives use "/" inside: its
// backslashes become "/" as they come in. Credentials a script passes are
// handed on and never written to a log.
#include "engine/script/functions/ScriptFunctions.h"

#include "Common/HTTPFileProxy.h"
#include "engine/folders/EngineFolders.h"
#include "engine/script/ScriptThread.h"
#include "engine/script/functions/ScriptFunctionLog.h"
#include "platform/fs/Paths.h"
#include "platform/text/Utf.h"
#include "utilities/FileUtils.h"
#include "utilities/PasswordDecoder.h"
#include "utilities/SHA1.h"
#include "utilities/VarSubstituter.h"

#include <algorithm>
#include <atomic>
#include <string>

namespace ScriptFunctions {

namespace {

// The download a cancel of the script reaches. A cancel that comes before
// the library's transfer runs may not reach it, so it is remembered here and
// such a download counts as failed even when the file came.
class CScriptDownload : public IRunningDownload {
public:
    explicit CScriptDownload(CHTTPFileProxy& proxy) : m_proxy(proxy) {}
    void Cancel() override
    {
        m_cancelled.store(true);
        m_proxy.Cancel();
    }
    bool Cancelled() const { return m_cancelled.load(); }

private:
    CHTTPFileProxy& m_proxy;
    std::atomic<bool> m_cancelled{false};
};

// Registered as the thread's running download for its lifetime.
class CRunningDownloadScope {
public:
    CRunningDownloadScope(CScriptThread& thread, IRunningDownload& download) : m_thread(thread)
    {
        m_thread.SetRunningDownload(&download);
    }
    // Once this returns no cancel is inside the download any more: the
    // thread takes its download lock for both.
    ~CRunningDownloadScope() { m_thread.SetRunningDownload(nullptr); }
    CRunningDownloadScope(const CRunningDownloadScope&) = delete;
    CRunningDownloadScope& operator=(const CRunningDownloadScope&) = delete;

private:
    CScriptThread& m_thread;
};

// The name a download is saved under: what follows the URL's last "/".
// Names that would leave the destination folder are no file names.
bool SafeFileName(const std::wstring& name)
{
    // "\" too: scripts written for Windows take it for a separator.
    return Platform::IsPlainName(name) && name.find(L'\\') == std::wstring::npos;
}

bool RunDownload(CScriptThread& thread, const std::wstring& url, const std::wstring& destination,
                 const std::wstring& userName, const std::wstring& password, int jobType)
{
    CHTTPFileProxy proxy;
    // The client is made before the proxy is registered, so a cancel from
    // another thread never races the client's creation.
    proxy.SetJobType(jobType);
    // Without a client now, Download would make one unregistered (no cancel
    // reaches it) and with the library's default job type.
    if (!proxy.HasClient())
        return false;
    CScriptDownload download(proxy);
    CRunningDownloadScope running(thread, download);
    if (thread.IsCancelled() || download.Cancelled())
        return false;
    const bool ok = proxy.Download(url, destination, userName, password);
    return ok && !download.Cancelled();
}

} // namespace

std::wstring DownloadFolder(const Platform::CAgentFolders& folders)
{
    return folders.Base().empty() ? std::wstring() : Platform::Utf8ToWide(folders.Download());
}

bool Download(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    const int count = stack->GetNumArgs();
    if (count != 1 && count != 2 && count != 4 && count != 5) {
        Complain(thread, L" CScriptThread::Download] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring url, dest, userName, password;
    int jobType = 1;
    if (count == 5)
        PopInt(thread, *stack, jobType, L" CScriptThread::Download] jobType is not a int", QV_SCRIPT_SITE);
    if (count >= 4) {
        PopText(thread, *stack, password, L" CScriptThread::Download] password is not a string", QV_SCRIPT_SITE);
        PopText(thread, *stack, userName, L" CScriptThread::Download] userName is not a string", QV_SCRIPT_SITE);
    }
    if (count >= 2)
        PopText(thread, *stack, dest, L" CScriptThread::Download] dest is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, url, L" CScriptThread::Download] url is not a string", QV_SCRIPT_SITE);

    const std::size_t slash = url.rfind(L'/');
    const std::wstring fileName = slash == std::wstring::npos ? url : url.substr(slash + 1);
    if (fileName.empty())
        return true;
    std::wstring result = L"Failed";
    std::replace(dest.begin(), dest.end(), L'\\', L'/');
    std::wstring destination;
    if (!SafeFileName(fileName)) {
        Complain(thread, L" CScriptThread::Download] the url names no file that can be saved: ", QV_SCRIPT_SITE,
                 fileName);
    } else if (!dest.empty()) {
        destination = dest + (dest.back() == L'/' ? L"" : L"/") + fileName;
    } else if (const std::wstring folder = DownloadFolder(thread->AgentFolders()); !folder.empty()) {
        destination = folder + fileName;
    } else {
        // A relative path would land wherever the process happens to stand.
        Complain(thread, L" CScriptThread::Download] the base data folder is not set", QV_SCRIPT_SITE);
    }
    if (!destination.empty() && RunDownload(*thread, url, destination, userName, password, jobType))
        result = L"Success";
    PushText(*stack, result);
    return true;
}

bool GetDownloadFolder(void* owner, ScriptStack* stack)
{
    const CScriptThread* thread = Thread(owner);
    PushText(*stack, thread ? DownloadFolder(thread->AgentFolders()) : std::wstring());
    return true;
}

bool GetBaseDataFolder(void* owner, ScriptStack* stack)
{
    const CScriptThread* thread = Thread(owner);
    PushText(*stack, thread ? Platform::Utf8ToWide(thread->AgentFolders().Base()) : std::wstring());
    return true;
}

bool GetInstallFolder(void*, ScriptStack* stack)
{
    PushText(*stack, GetEngineFolder());
    return true;
}

bool DecryptPwd(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    std::wstring password, plain;
    if (stack->GetNumArgs() == 1)
        PopText(thread, *stack, password, L" CScriptThread::DecryptPwd] password is not a string", QV_SCRIPT_SITE);
    else
        Complain(thread, L" CScriptThread::DecryptPwd] Invalid number of parameters", QV_SCRIPT_SITE);
    if (!password.empty())
        decryptPwdOuter(password, plain);
    PushText(*stack, plain);
    return true;
}

bool Sha1(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    std::wstring path, result;
    if (stack->GetNumArgs() == 1) {
        PopText(thread, *stack, path, L" CScriptThread::Sha1] filename is not a string", QV_SCRIPT_SITE);
        const auto substituter = UTILS::IBaseVarSubstituter::Create();
        substituter->SubstituteFolderVars(path);
        substituter->SubstituteEnvVars(path);
        std::replace(path.begin(), path.end(), L'\\', L'/');
        if (!path.empty() && FileExists(path)) {
            CSHA1 sha1;
            if (sha1.HashFile(Platform::WideToUtf8(path).c_str())) {
                sha1.Final();
                char report[CSHA1::kReportSize] = {};
                sha1.ReportHash(report, CSHA1::REPORT_HEX);
                result = Platform::Utf8ToWide(report);
            } else {
                QVN_LOG(ThreadLogger(), ERROR, L"error during calculating sha1 for file : " << path);
            }
        }
    } else {
        Complain(thread, L" CScriptThread::Sha1] Invalid number of parameters", QV_SCRIPT_SITE);
    }
    PushText(*stack, result);
    return true;
}

} // namespace ScriptFunctions
