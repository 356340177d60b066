/*
 * Walks the pid folders of a proc tree, reads start times and names, and keeps a table by pid to
 * tell what started and ended. Scan compares the whole folder with the table, while Exec and Exit
 * apply single events to the same table, so a later Scan does not report those changes again. An
 * entry carries the number of the scan that last saw it, which is how a completed scan finds the
 * processes that are gone.
 */
#include "platform/process/ProcScanner.h"

#include "platform/text/Utf.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace Platform {
namespace {

// Takes names made of digits with no leading zero: "1234" gives 1234, while "self" and "0" are
// refused. pid is written on success alone.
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

} // namespace

bool ForEachProcess(const std::string& procFolder,
                    const std::function<bool(int procFd, const char* pidText, pid_t pid)>& visit)
{
    DIR* dir = ::opendir(procFolder.c_str());
    if (!dir)
        return false;
    // The descriptor belongs to dir and ends with closedir, so visit must neither close it nor
    // keep it.
    const int procFd = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        pid_t pid;
        if (ParsePid(e->d_name, pid) && !visit(procFd, e->d_name, pid))
            break;
    }
    ::closedir(dir);
    return true;
}

// The command name sits in parentheses and may itself hold blanks and
// parentheses: the fields go on after the last ")".
bool ReadProcStat(int procFd, const char* pid, ProcStat& stat)
{
    const std::string path = std::string(pid) + "/stat";
    const int fd = ::openat(procFd, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[1024];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof(buf));
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return false;
    return ParseProcStat(buf, static_cast<std::size_t>(n), stat);
}

// The command name sits in parentheses and may itself hold blanks and
// parentheses: the fields go on after the last ")".
bool ParseProcStat(const char* text, std::size_t size, ProcStat& stat)
{
    const char* end = text + size;
    const char* open = static_cast<const char*>(std::memchr(text, '(', size));
    const char* close = nullptr;
    for (const char* p = end; p > text;) {
        if (*--p == ')') {
            close = p;
            break;
        }
    }
    if (!open || !close || close < open)
        return false;
    // The state is field 3, the start time field 22.
    const char* p = close + 1;
    // In "7 (a) b) S 1 ..." the last ")" ends the name "a) b". The loop passes fields 3 to 21,
    // keeps the first letter of field 3, and leaves p just before field 22; a text that runs out
    // earlier is refused.
    char state = 0;
    for (int field = 3; field < 22; ++field) {
        while (p < end && *p == ' ')
            ++p;
        if (p == end)
            return false;
        if (field == 3)
            state = *p;
        while (p < end && *p != ' ')
            ++p;
    }
    while (p < end && *p == ' ')
        ++p;
    uint64_t start = 0;
    const char* digits = p;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        const uint64_t d = static_cast<uint64_t>(*p - '0');
        // Refuses a value before start * 10 + d would pass UINT64_MAX; dividing keeps the test
        // itself from overflowing.
        if (start > (UINT64_MAX - d) / 10)
            return false;
        start = start * 10 + d;
    }
    // Field 22 needs at least one digit and must end at a blank, a newline or the end of the text.
    // stat is filled only after this check, so a failed parse leaves it untouched.
    if (p == digits || (p < end && *p != ' ' && *p != '\n'))
        return false;
    stat.state = state;
    stat.startTime = start;
    stat.comm.assign(open + 1, close);
    return true;
}

bool ReadExeName(int procFd, const char* pid, std::string& name)
{
    const std::string path = std::string(pid) + "/exe";
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(procFd, path.c_str(), target, sizeof(target) - 1);
    if (n <= 0)
        return false;
    std::string exe(target, static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)";
    // "/usr/bin/foo (deleted)" becomes "/usr/bin/foo", which gives the name "foo" below.
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.erase(exe.size() - deleted.size());
    const std::size_t slash = exe.rfind('/');
    if (slash == std::string::npos || slash + 1 >= exe.size())
        return false;
    name = exe.substr(slash + 1);
    return true;
}

std::wstring ProcessName(int procFd, const char* pid, const std::string& comm)
{
    std::string exe;
    return Utf8ToWide(ReadExeName(procFd, pid, exe) ? exe : comm);
}

bool ReadProcessName(int procFd, const char* pid, std::string& name, bool& fromComm)
{
    fromComm = false;
    if (ReadExeName(procFd, pid, name))
        return true;
    // No program link: a kernel thread, or a process that has ended and
    // waits to be reaped, which no list shows.
    ProcStat stat;
    if (!ReadProcStat(procFd, pid, stat) || stat.state == 'Z' || stat.state == 'X' || stat.comm.empty())
        return false;
    name = stat.comm;
    fromComm = true;
    return true;
}

CProcScanner::CProcScanner(std::string procFolder) : m_folder(std::move(procFolder)) {}

CProcScanner::~CProcScanner()
{
    if (m_procFd >= 0)
        ::close(m_procFd);
}

void CProcScanner::SetFilters(CProgramFilter started, CProgramFilter ended)
{
    m_startedFilter = std::move(started);
    m_endedFilter = std::move(ended);
}

void CProcScanner::Clear()
{
    m_known.clear();
    m_first = true;
}

bool CProcScanner::Exec(pid_t pid, std::vector<std::wstring>* started, std::vector<std::wstring>* ended)
{
    // Opened once and kept until destruction; a failed open leaves -1, so the next call tries
    // again.
    if (m_procFd < 0)
        m_procFd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_procFd < 0 || pid <= 0)
        return false;
    char pidText[16];
    std::snprintf(pidText, sizeof(pidText), "%d", static_cast<int>(pid));
    ProcStat stat;
    if (!ReadProcStat(m_procFd, pidText, stat))
        return false;
    std::wstring name = ProcessName(m_procFd, pidText, stat.comm);
    auto it = m_known.find(pid);
    if (it != m_known.end()) {
        // Same process, same program: the command name is still refreshed, or the next Scan would
        // find it changed and read the program link again.
        if (it->second.startTime == stat.startTime && it->second.name == name) {
            it->second.comm = stat.comm;
            return true;
        }
        // The old name must be moved out before the entry is overwritten below.
        if (ended && m_endedFilter.Wants(it->second.name))
            ended->push_back(std::move(it->second.name));
        it->second = Entry{stat.startTime, name, m_generation, stat.comm};
    } else {
        m_known.emplace(pid, Entry{stat.startTime, name, m_generation, stat.comm});
    }
    if (started && m_startedFilter.Wants(name))
        started->push_back(std::move(name));
    return true;
}

bool CProcScanner::Exit(pid_t pid, std::vector<std::wstring>* ended)
{
    // /proc may no longer hold the process, so its name comes from the table.
    auto it = m_known.find(pid);
    if (it == m_known.end())
        return false;
    if (ended && m_endedFilter.Wants(it->second.name))
        ended->push_back(std::move(it->second.name));
    m_known.erase(it);
    return true;
}

void CProcScanner::Scan(std::vector<std::wstring>* started, std::vector<std::wstring>* ended)
{
    // Kept local until the walk succeeds, so that m_generation still matches the entries when the
    // folder cannot be opened.
    const uint32_t generation = m_generation + 1;
    ProcStat stat;
    const bool read = ForEachProcess(m_folder, [&](int procFd, const char* pidText, pid_t pid) {
        // Without a readable stat the entry keeps its old generation, so a known pid counts as
        // ended below.
        if (!ReadProcStat(procFd, pidText, stat))
            return true;
        auto it = m_known.find(pid);
        // Start time 500 in the table and 900 now means a reused pid. When start time and command
        // name are both unchanged, the stored name stands and the program link is not read.
        const bool sameProcess = it != m_known.end() && it->second.startTime == stat.startTime;
        if (sameProcess && it->second.comm == stat.comm) {
            it->second.generation = generation;
            return true;
        }
        std::wstring name = ProcessName(procFd, pidText, stat.comm);
        if (sameProcess && it->second.name == name) {
            // Only its command name changed (a thread renamed itself).
            it->second.generation = generation;
            it->second.comm = stat.comm;
            return true;
        }
        if (it != m_known.end()) {
            // The pid was reused between two scans, or the process runs
            // another program since the last scan and the kernel's word of
            // it was lost (a scan between its fork and its exec).
            if (ended && !m_first && m_endedFilter.Wants(it->second.name))
                ended->push_back(it->second.name);
            it->second = Entry{stat.startTime, name, generation, stat.comm};
        } else {
            m_known.emplace(pid, Entry{stat.startTime, name, generation, stat.comm});
        }
        if (started && !m_first && m_startedFilter.Wants(name))
            started->push_back(std::move(name));
        return true;
    });
    if (!read)
        return; // keep the last snapshot rather than report everything as ended
    m_generation = generation;
    // After scan 8, an entry still at 7 was not seen and is dropped. erase returns the next
    // iterator, so the loop steps forward itself only past entries it keeps.
    for (auto it = m_known.begin(); it != m_known.end();) {
        if (it->second.generation == m_generation) {
            ++it;
            continue;
        }
        if (ended && m_endedFilter.Wants(it->second.name))
            ended->push_back(std::move(it->second.name));
        it = m_known.erase(it);
    }
    // Reached only after a completed walk: when the first one fails, the next scan still counts as
    // the first.
    m_first = false;
}

} // namespace Platform
