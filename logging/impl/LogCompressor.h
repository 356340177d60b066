#pragma once
// The process's one worker that compresses closed log files into gzip
// archives, so that the record which rotates a file never waits for the
// compression. Internal to the library.
//
// An archive is written under a hidden temporary name
// (".<file>.<pid>.part"), synced, and linked to its final name; only then
// is the log file deleted (renamed onto the temporary name, whose removal
// frees its blocks outside the commit lock). A crash leaves at worst the log file and a
// partial temporary archive: the next rotation compresses the first again
// and deletes the second (CLogFile).
//
// Retention (CLogFile) and the worker agree through the commit lock: the
// worker puts an archive in place and deletes its log under it, retention
// counts and deletes under it, so a file is never counted twice (log and
// archive) nor lost.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <system_error>
#include <thread>
#include <vector>

// File helpers shared by the log files and the worker.
namespace LogFiles {
bool Exists(const std::string& path);
// prefix + suffix, or prefix + "_<n>" + suffix for the first n that is free.
std::string FreeName(const std::string& prefix, const std::string& suffix);
// "YYYY_MM_DD_HH_MM_SS" of a time in local time.
std::string Stamp(std::time_t t);
// A closed regular file that nobody holds open for writing: opened and
// locked (flock), or -1.
int OpenUnlocked(const std::string& path);
std::vector<std::string> ListFolder(const std::string& folder);
// Compresses the file into a new gzip file at level 6, synced; the target
// must not exist. False, and no target left behind, on any failure or once
// `cancelled` says so.
bool Gzip(int sourceFd, const std::string& target, const std::function<bool()>& cancelled);
} // namespace LogFiles

struct CCompressJob {
    std::string folder;            // "" or ending in "/"
    std::string baseName;          // the stem's file name
    bool stemFile = false;         // a file named exactly like the stem
    std::vector<std::string> logs; // closed logs of the stem, full paths
    // Files that retention has put aside under hidden names: freeing a
    // large file's blocks takes long, so the worker deletes them.
    std::vector<std::string> deletions;
    bool Empty() const { return !stemFile && logs.empty() && deletions.empty(); }
};

class CLogCompressor {
public:
    static CLogCompressor& Instance();

    // Queues the job and returns at once.
    void Enqueue(CCompressJob job);
    // Queues the job and returns once it and every job before it are done.
    void Run(CCompressJob job);
    // Returns once nothing is queued or being compressed.
    void WaitIdle();
    // Compresses what is queued, giving up on what is left after `limit`
    // (those logs stay for the next start), and ends the worker. Jobs that
    // come later run on their caller's thread until Restart.
    void Shutdown(std::chrono::milliseconds limit);
    void Restart();

    // Held while a log is put in place as an archive and while retention
    // counts and deletes.
    std::mutex& CommitLock() { return m_commitLock; }
    // Whether the worker holds this log to compress it; under CommitLock.
    bool IsCompressing(const std::string& path) const { return !m_current.empty() && m_current == path; }

    // The hidden names of a temporary archive (".<file>.<pid>.part") and of
    // a file put aside for deletion (".<file>.<pid>.del"); for a folder entry
    // that is one of them, the file it belongs to and its writer's process.
    static std::string TempName(const std::string& folder, const std::string& sourceName);
    static std::string DeleteName(const std::string& folder, const std::string& sourceName);
    static bool ParseTempName(const std::string& name, std::string& sourceName, pid_t& pid);

private:
    CLogCompressor() = default;
    bool StartLocked(); // false: no worker could be started
    void Main();
    void Process(const CCompressJob& job);
    void CompressStemFile(const CCompressJob& job);
    void CompressLog(const std::string& path);
    bool Expired() const;

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<CCompressJob> m_jobs;
    uint64_t m_queued = 0;
    uint64_t m_finished = 0;
    std::thread* m_thread = nullptr; // left behind, not destroyed, in a forked child
    pid_t m_owner = 0;
    bool m_stopping = false;
    bool m_shutDown = false;
    std::atomic<int64_t> m_deadline{0}; // steady clock, ns; 0: none

    std::mutex m_commitLock;
    std::string m_current;
};
