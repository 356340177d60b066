#pragma once
// The database backup: stops the agent, copies what it keeps (its
// database with its journal, its policies, and the phonebook folder where
// one exists) into the collection, and starts the agent again.
#include "collector/tasks/Task.h"

#include <functional>
#include <string>

namespace Trailsift {

// Tests: points of the backup where a fault or a rival can strike; unset
// outside tests.
struct CBackupTestHooks {
    // Before each folder copy (`id` the copy's task id).
    std::function<void(const char* id)> beforeCopyFolder;
    // After a stale temporary copy `part` below `dirFd` was removed, before
    // the new one is created.
    std::function<void(int dirFd, const std::string& part)> afterPartRemoved;
    // Before the database is copied, its reader's lock held.
    std::function<void()> beforeDatabaseCopy;
};
CBackupTestHooks& BackupTestHooks();

class CTaskBackupDatabase : public CTask {
public:
    // `dataFolder`: the agent's base data folder ($Zentro_DATA_DIR of the
    // task file's load), "" when it is not known on this computer.
    CTaskBackupDatabase(CTaskCommon common, std::string destinationDir, std::string dataFolder);
    // The result of the final start. The agent is started again on every
    // way out once a stop was tried, and the signals that would end us
    // (SIGINT, SIGHUP, SIGTERM, SIGQUIT) are held back until it was.
    bool Execute(COutput& out) override;

    const std::string& DestinationDir() const { return m_destinationDir; }
    const std::string& DataFolder() const { return m_dataFolder; }

    // Tests: the host program's name the agent control looks for.
    void SetHostName(std::string name) { m_hostName = std::move(name); }

    static constexpr char kDatabaseFile[] = "TalvoAgent.db";
    static constexpr char kJournalSuffix[] = "-journal";
    static constexpr char kWalSuffix[] = "-wal";

private:
    bool CopyFolder(COutput& out, const char* id, const char* desc, const std::string& source,
                    const std::string& destination, const char* failure);
    bool CopyDatabase(COutput& out);

    std::string m_destinationDir;
    std::string m_dataFolder;
    std::string m_hostName;
};

// Copies the database and its journal or write-ahead log from `dataDir`
// into `destDir` while holding a reader's lock on the database and the
// wal-index's writer and checkpoint locks, so no writer of any process can
// change them under the copy. The number of files copied, or -1 with errno.
int CopyDatabaseFiles(const std::string& dataDir, const std::string& destDir);

} // namespace Trailsift
