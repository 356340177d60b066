#pragma once
// The processes under /proc: one walk over the pid folders, what we read of
// each, and a scanner that compares one snapshot with the last. A process
// is known by its pid and start time, so a reused pid reads as one process
// ending and another starting.
#include "platform/process/ProgramFilter.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace Platform {

// Calls visit(procFd, pidText, pid) for every pid folder under procFolder
// until it returns false; procFd is the open folder, for the *at calls.
// False when the folder cannot be read.
bool ForEachProcess(const std::string& procFolder,
                    const std::function<bool(int procFd, const char* pidText, pid_t pid)>& visit);

// What /proc/<pid>/stat tells of a process.
struct ProcStat {
    char state = 0;         // 'R', 'S', 'Z'...
    uint64_t startTime = 0; // clock ticks after boot
    std::string comm;       // command name, cut by the kernel to 15 bytes
};
bool ReadProcStat(int procFd, const char* pid, ProcStat& stat);
// The text of a stat file (not NUL-terminated; a command name may hold
// blanks and ")"). False when it is not one.
bool ParseProcStat(const char* text, std::size_t size, ProcStat& stat);

// The file name of the process's program (" (deleted)" taken off when it
// was replaced on disk); false when the link cannot be read: kernel
// threads, zombies, processes we may not inspect.
bool ReadExeName(int procFd, const char* pid, std::string& name);

// The name of a process: the file name of its program, else its command name.
std::wstring ProcessName(int procFd, const char* pid, const std::string& comm);
// The same name read the cheap way: the program link, else the command
// name (fromComm set: at most 15 bytes, cut by the kernel). False for a
// process that has ended and is not yet reaped.
bool ReadProcessName(int procFd, const char* pid, std::string& name, bool& fromComm);

class CProcScanner {
public:
    explicit CProcScanner(std::string procFolder = "/proc");
    ~CProcScanner();
    CProcScanner(const CProcScanner&) = delete;
    CProcScanner& operator=(const CProcScanner&) = delete;

    // Which names go to the started and ended lists (every one by default).
    // The table keeps every process either way: it names the ends, and
    // tells a process seen before from a new one.
    void SetFilters(CProgramFilter started, CProgramFilter ended);
    // Forgets every process: the next scan is a first one again.
    void Clear();

    // Scans once and appends the names of the processes that started and
    // ended since the previous scan (either list may be null). The first
    // scan only records what runs.
    void Scan(std::vector<std::wstring>* started, std::vector<std::wstring>* ended);
    std::size_t Count() const { return m_known.size(); }

    // The kernel says `pid` now runs a new program: its name (read now, as
    // the scan reads it) goes to started. When the pid was known under
    // another name or start time, that name goes to ended first; known
    // under the same name (the scan saw it already, or the program ran
    // itself again) nothing is reported. False when /proc no longer tells
    // of the process.
    bool Exec(pid_t pid, std::vector<std::wstring>* started, std::vector<std::wstring>* ended);
    // The kernel says process `pid` ended: its name goes to ended. False
    // when it was never known (a forked child that ran no program).
    bool Exit(pid_t pid, std::vector<std::wstring>* ended);

private:
    struct Entry {
        uint64_t startTime;
        std::wstring name;
        uint32_t generation;
        // The command name when the name was read: a scan that finds it
        // changed reads the name again (a program run since, its news lost).
        std::string comm;
    };
    std::string m_folder;
    std::unordered_map<pid_t, Entry> m_known;
    uint32_t m_generation = 0;
    bool m_first = true;
    int m_procFd = -1; // for Exec, opened at its first call
    CProgramFilter m_startedFilter = CProgramFilter::Every();
    CProgramFilter m_endedFilter = CProgramFilter::Every();
};

} // namespace Platform
