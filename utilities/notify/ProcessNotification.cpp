#include "utilities/ProcessNotification.h"

#include "logging/Logger.h"
#include "platform/text/Utf.h"
#include "portability/ThreadUtils.h"
#include "platform/process/WakeFd.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace UTILS {
namespace {

CLogger s_logger("CProcessNotificationImpl");

constexpr int kCancelJoinSeconds = 30;

bool ParsePid(const char* s, pid_t& pid)
{
    if (*s < '1' || *s > '9')
        return false;
    long v = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9' || v > INT_MAX / 10)
            return false;
        v = v * 10 + (*s - '0');
    }
    pid = static_cast<pid_t>(v);
    return true;
}

// Start time (field 22) and command name of /proc/<pid>/stat. The name sits
// in parentheses and may itself hold blanks and parentheses.
bool ReadStat(int procFd, const char* pid, uint64_t& start, std::string& comm)
{
    const std::string path = std::string(pid) + "/stat";
    const int fd = ::openat(procFd, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[1024];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof(buf) - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    char* open = std::strchr(buf, '(');
    char* close = std::strrchr(buf, ')');
    if (!open || !close || close < open)
        return false;
    comm.assign(open + 1, close);
    // After ") ": state is field 3, so the start time is the 20th field on.
    char* p = close + 1;
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ')
            ++p;
        if (!*p)
            return false;
        while (*p && *p != ' ')
            ++p;
    }
    while (*p == ' ')
        ++p;
    char* end = nullptr;
    errno = 0;
    start = std::strtoull(p, &end, 10);
    return end != p && errno == 0;
}

} // namespace

// ---- CProcScanner --------------------------------------------------------

CProcScanner::CProcScanner(std::string procFolder) : m_folder(std::move(procFolder)) {}

std::wstring CProcScanner::ProcessName(int procFd, const char* pid, const std::string& comm)
{
    const std::string path = std::string(pid) + "/exe";
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(procFd, path.c_str(), target, sizeof(target) - 1);
    if (n > 0) {
        std::string exe(target, static_cast<std::size_t>(n));
        // A program replaced on disk while it runs.
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.erase(exe.size() - deleted.size());
        const std::size_t slash = exe.rfind('/');
        if (slash != std::string::npos && slash + 1 < exe.size())
            return Platform::Utf8ToWide(exe.substr(slash + 1));
    }
    return Platform::Utf8ToWide(comm);
}

void CProcScanner::Scan(std::vector<std::wstring>* started, std::vector<std::wstring>* ended)
{
    DIR* dir = ::opendir(m_folder.c_str());
    if (!dir)
        return; // keep the last snapshot rather than report everything as ended
    const int procFd = ::dirfd(dir);
    ++m_generation;
    std::string comm;
    while (const dirent* e = ::readdir(dir)) {
        pid_t pid;
        uint64_t start;
        if (!ParsePid(e->d_name, pid) || !ReadStat(procFd, e->d_name, start, comm))
            continue;
        auto it = m_known.find(pid);
        if (it != m_known.end() && it->second.startTime == start) {
            it->second.generation = m_generation;
            continue;
        }
        std::wstring name = ProcessName(procFd, e->d_name, comm);
        if (it != m_known.end()) {
            // The pid was reused between two scans.
            if (ended && !m_first)
                ended->push_back(it->second.name);
            it->second = Entry{start, name, m_generation};
        } else {
            m_known.emplace(pid, Entry{start, name, m_generation});
        }
        if (started && !m_first)
            started->push_back(std::move(name));
    }
    ::closedir(dir);
    for (auto it = m_known.begin(); it != m_known.end();) {
        if (it->second.generation == m_generation) {
            ++it;
            continue;
        }
        if (ended)
            ended->push_back(std::move(it->second.name));
        it = m_known.erase(it);
    }
    m_first = false;
}

namespace {
CProcessNotificationImpl* g_processNotificationAtExit = nullptr;
} // namespace

// ---- CProcessNotificationImpl ----------------------------------------------

IProcessNotification* IProcessNotification::Create()
{
    return &CBedrockSingleton<CProcessNotificationImpl>::Instance();
}

CProcessNotificationImpl::CProcessNotificationImpl()
    : CProcessNotificationImpl(std::chrono::seconds(1), kMaxQueuedNames)
{
    Start();
    // The process-wide object is never destroyed; its thread must still end
    // before the library's static loggers do.
    g_processNotificationAtExit = this;
    std::atexit([] { g_processNotificationAtExit->Cancel(); });
}

CProcessNotificationImpl::CProcessNotificationImpl(std::chrono::milliseconds interval, std::size_t maxQueued)
    : CBaseThread(L"ProcessNotificationImpl"), m_interval(interval), m_maxQueued(maxQueued), m_cancel(new Platform::CWakeFd)
{
}

void CProcessNotificationImpl::Start()
{
    if (!m_cancel->Valid() ||
        !CBedrockSingleton<QVN::ThreadMgr::CThreadUtils>::Instance().createThread(this) || !isJoinable())
        QVN_LOG(s_logger, ERROR, L"Process Notification Thread couldn't be started");
}

CProcessNotificationImpl::~CProcessNotificationImpl()
{
    Cancel();
}

bool CProcessNotificationImpl::RegisterCreateNotify(boost::function0<void> callback, const std::wstring& name)
{
    return m_createRegistry.Register(name, m_createSignal, callback);
}

void CProcessNotificationImpl::UnregisterCreateNotify(const std::wstring& name)
{
    m_createRegistry.Unregister(name);
    if (m_createRegistry.Count() == 0) {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_created.names.clear();
    }
}

bool CProcessNotificationImpl::RegisterDeleteNotify(boost::function0<void> callback, const std::wstring& name)
{
    return m_deleteRegistry.Register(name, m_deleteSignal, callback);
}

void CProcessNotificationImpl::UnregisterDeleteNotify(const std::wstring& name)
{
    m_deleteRegistry.Unregister(name);
    if (m_deleteRegistry.Count() == 0) {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_deleted.names.clear();
    }
}

void CProcessNotificationImpl::Cancel()
{
    std::lock_guard<std::mutex> lock(m_cancelLock);
    if (m_cancel->Valid())
        m_cancel->Signal();
    join(kCancelJoinSeconds);
}

QVN::basic_stringex<wchar_t> CProcessNotificationImpl::Take(CNameQueue& queue)
{
    std::lock_guard<std::mutex> lock(m_queueLock);
    if (queue.names.empty())
        return QVN::basic_stringex<wchar_t>();
    QVN::basic_stringex<wchar_t> name(queue.names.front());
    queue.names.pop_front();
    return name;
}

QVN::basic_stringex<wchar_t> CProcessNotificationImpl::GetCreatedProcessName()
{
    return Take(m_created);
}

QVN::basic_stringex<wchar_t> CProcessNotificationImpl::GetDeletedProcessName()
{
    return Take(m_deleted);
}

void CProcessNotificationImpl::Deliver(const std::vector<std::wstring>& names, NotifyRegistry<Signal>& registry,
                                       CNameQueue& queue, Signal& signal, const wchar_t* record)
{
    std::size_t queued = 0;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        if (registry.Count() == 0) {
            queue.names.clear();
            return;
        }
        for (const std::wstring& n : names) {
            if (queue.names.size() >= m_maxQueued) {
                queue.names.pop_front();
                if (!queue.overflowLogged)
                    QVN_LOG(s_logger, WARN, L"[CProcessNotificationImpl::Main] process names are not taken; "
                                            L"dropping the oldest beyond " << m_maxQueued);
                queue.overflowLogged = true;
            }
            queue.names.push_back(n);
            ++queued;
        }
        if (queue.names.size() < m_maxQueued / 2)
            queue.overflowLogged = false;
    }
    // One call per name, so a subscriber that takes one name per call never falls behind.
    for (std::size_t i = 0; i < queued; ++i) {
        QVN_LOG(s_logger, DEBUG, record);
        try {
            signal();
        } catch (const std::exception& e) {
            QVN_LOG(s_logger, ERROR, L"[CProcessNotificationImpl::Main] a subscriber failed: " << e.what());
        } catch (...) {
            QVN_LOG(s_logger, ERROR, L"[CProcessNotificationImpl::Main] a subscriber failed");
        }
    }
}

void CProcessNotificationImpl::Main()
{
    QVN_LOG(s_logger, INFO, L"Entered CProcessNotificationImpl::Main");
    CProcScanner scanner;
    std::vector<std::wstring> started, ended;
    for (;;) {
        started.clear();
        ended.clear();
        scanner.Scan(&started, &ended);
        Deliver(started, m_createRegistry, m_created, m_createSignal,
                L"[CProcessNotificationImpl::Main] received process created event");
        Deliver(ended, m_deleteRegistry, m_deleted, m_deleteSignal,
                L"[CProcessNotificationImpl::Main] received process delete event");
        pollfd p{m_cancel->Fd(), POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(m_interval.count()));
        if (rc > 0) {
            QVN_LOG(s_logger, DEBUG, L"[CProcessNotificationImpl::Main] received cancel event");
            break;
        }
        if (rc < 0 && errno != EINTR) {
            QVN_LOG(s_logger, ERROR, L"WaitForMultipleObjects returned " << errno);
            break;
        }
    }
    QVN_LOG(s_logger, INFO, L"Exiting CProcessNotificationImpl::Main");
}

} // namespace UTILS
