#pragma once
// The engine's router: turns stored bundles into the actions and scripts
// the scheduler runs, and later (with its thread) carries the engine's
// messages. The loading operations work before the router thread exists.
#include "portability/QvnTime.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>

class CMarkup;
class CMsgQueue;

class CRouter {
public:
    CRouter();
    ~CRouter();
    CRouter(const CRouter&) = delete;
    CRouter& operator=(const CRouter&) = delete;

    // --- loading actions from stored bundles (Router.cpp) ---

    // The local time the next runs are computed at (the scheduler's clock).
    using LocalClock = std::function<QVN::CQvnTime()>;
    // A frequency to its next run at `now` (seconds since 1970), as
    // processCrontabEntry gives it: eight fields into `next`.
    using CronEval = std::function<void(const std::wstring& entry, bool allowImmediate, unsigned int& plusFlag,
                                        unsigned int* next, std::int64_t now)>;

    // Loads every action document of the stage; the result of the last
    // document (0 with none), or -1001 when the walk itself failed.
    int LoadActions(const std::wstring& stage);
    // Brings the action and script rows in line with one parsed document:
    // 0, -1002 (the document could not be read), -1003 (the data layer
    // failed) or -1007 (no usable "ID").
    int CreateActionScripts(const std::wstring& fileName, const std::wstring& crc, const std::wstring& storedActionId,
                            CMarkup& doc, const std::wstring& version, const std::wstring& stage);

    // The router's own queue, once its thread has one; null before.
    void SetMessageQueue(CMsgQueue* queue) { m_loadQueue.store(queue); }
    // Set before loading: defaults are the local time and processCrontabEntry.
    void SetLocalClock(LocalClock clock);
    void SetCronEval(CronEval cron);
    // The generator of the temporal delays (seeded once from
    // std::random_device by default).
    void SetDelayGenerator(const std::mt19937& generator) { m_delayGenerator = generator; }

    // --- dead actions and local action files (RouterDeadActions.cpp, RouterFiles.cpp) ---

    // Drops actions whose stored document went or changed, with their
    // scripts, mappings and (unless a same-version copy waits in "staging")
    // repository data; then scripts and mappings of no action. 0 or -1003.
    int RemoveDeadActions();
    // One stored file: 0 (no bytes when none is stored; crc and version then
    // keep what they held) or -1001 when the data layer threw. The bytes
    // carry one zero byte after `length`.
    int ReadSecureFile(const std::wstring& stage, const std::wstring& actionId,
                       const std::wstring& fileName, std::unique_ptr<unsigned char[]>& code,
                       unsigned& length, std::wstring& crc, std::wstring& version);
    // A whole local file plus one zero byte; -1001 when unreadable or empty.
    static int ReadDiskFile(const std::wstring& path, std::unique_ptr<unsigned char[]>& buffer,
                            unsigned& length);
    // A local action document and the scripts it names, stored under "test"
    // with the action id "unknown". 0, -1001 or -1003.
    int LoadActionFromFile(const std::wstring& path);
    // A local script straight into the script row (action name, seq). 0,
    // -1001 or -1003.
    int LoadScriptFromFile(const std::wstring& path, const std::wstring& actionName, int actionSeq);
    // SHA-1 of the UTF-8 bytes as 40 lower-case hex digits; "" for no bytes.
    static std::wstring ComputeDataCrc(const std::string& utf8);
    static std::wstring ComputeDataCrc(const std::wstring& text);
    // Stores "DataCrc" of the text in the map; false for an empty text.
    static bool ComputeDataCrc(const std::wstring& text, std::map<std::wstring, std::wstring>& vars);
    // Splits at the last "\" beyond the first character, else the last "/"
    // beyond it; the folder keeps its separator.
    static void SplitPath(const std::wstring& path, std::wstring& folder, std::wstring& name);

private:
    // --- loading state ---
    struct CLoadDaos;
    struct CActionDoc;
    struct CScriptEntry;
    int LoadOneDocument(CLoadDaos& daos, const std::wstring& stage, const std::wstring& fileName,
                        const std::wstring& actionId, const unsigned char* content, int size,
                        const std::wstring& crc, const std::wstring& version);
    bool SaveLoadFailure(CLoadDaos& daos, const std::wstring& actionId, const std::wstring& fileName, int code);
    int MoveOrphanScripts(CLoadDaos& daos, const std::wstring& stage);
    int LoadScriptEntry(CActionDoc& action, CScriptEntry& entry, const std::wstring& stage,
                        const std::wstring& storedActionId);
    int WriteAction(CActionDoc& action, const std::wstring& fileName, const std::wstring& crc,
                    const std::wstring& version, const std::wstring& stage);
    QVN::_QvnTM NextRun(const std::wstring& frequency, int temporalDelay);
    QVN::CQvnTime LocalNow() const;

    std::atomic<CMsgQueue*> m_loadQueue{nullptr};
    LocalClock m_localClock;
    CronEval m_cronEval;
    std::mt19937 m_delayGenerator;

    // --- dead actions and files state ---
};
