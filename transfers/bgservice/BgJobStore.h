#pragma once
// The saved state of background jobs: one text file per job in a root-only
// folder, "<32 hex digits of the id>.job", replaced atomically. Credentials
// are never part of it. Internal to the transfer service.
#include "transfers/bgservice/BgJob.h"

#include <string>
#include <vector>

struct CBgFileState {
    std::wstring m_strUrl;
    std::wstring m_strLocalPath;
    std::wstring m_strFolder; // the folder the path must stay inside
    unsigned long long m_nBytesTotal = 0;
    unsigned long long m_nBytesDone = 0;
    bool m_bTotalKnown = false;
    bool m_bDone = false;
    // The first answer's ETag (or Last-Modified), sent back as If-Range.
    std::string m_strValidator;
    // In memory only: whether a done file's bytes are known to be on the
    // disk. Until then the state file keeps it undone (see Serialize).
    bool m_bFlushed = false;
};

struct CBgJobRecord {
    HAULJobId m_id;
    std::wstring m_strName;
    BgJobState m_state = BgJobState::Suspended;
    BgPriority m_priority = BgPriority::Normal;
    CBgTimes m_times;
    unsigned long m_nNoProgressSeconds = 60;
    BgProxyUsage m_proxyUsage = BgProxyUsage::Preconfig;
    std::wstring m_strProxy;
    std::wstring m_strBypass;
    unsigned m_nNotifyFlags = BG_NOTIFY_TRANSFERRED | BG_NOTIFY_ERROR;
    CBgError m_error;
    std::vector<CBgFileState> m_files;
};

namespace BgStore {

constexpr const char* STATE_SUFFIX = ".job";
// Larger state files are refused (a job of 10,000 long URLs stays below).
constexpr std::size_t MAX_STATE_BYTES = std::size_t(32) << 20;

std::string IdToHex(const HAULJobId& id);
bool HexToId(const std::string& hex, HAULJobId& id);

// A file done but not flushed is written as not done, and a transferred
// job holding one as queued: the file names no bytes as downloaded that a
// crash could still take away (it is fetched again after one).
std::string Serialize(const CBgJobRecord& record);
// False, with the reason in `why`, for anything that is not a whole state
// file of this format; `record` is then unspecified.
bool Parse(const std::string& text, CBgJobRecord& record, std::string& why);

// The folder: made 0700 when missing; an existing one must be a real
// folder of this user (it is then made 0700). False, with the reason.
bool PrepareFolder(const std::string& folder, std::string& why);
bool Save(const std::string& folder, const CBgJobRecord& record, std::string& why);
void Remove(const std::string& folder, const HAULJobId& id);
// Every readable job; each unreadable state file is moved aside with an
// ERROR naming it.
std::vector<CBgJobRecord> LoadAll(const std::string& folder);

} // namespace BgStore
