#pragma once
// CHAULUtils: the stateless helpers the file request manager shares: file
// and buffer digests, the text forms of job ids, transfer states and time
// stamps, path joining, variable substitution, pattern matching and the
// deletion of folder trees.
//
// Paths use "/" inside; "\" in paths that come from manifests and servers
// becomes "/" where they are joined. A folder ends with "/".
#include "platform/fs/BelowBase.h"
#include "platform/fs/Fd.h"
#include "transfers/HaulmasterApi.h"

#include "portability/QvnTime.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

// Transfer state of a request or job; 2 has no name (the state before any run).
constexpr int TRANSFER_FAILED = 0;
constexpr int TRANSFER_SUCCESS = 1;
constexpr int TRANSFER_CANCELLED = 3;
constexpr int TRANSFER_PENDING = 4;

// A 128-bit transfer job identifier, laid out as the transfer service gives it.
struct HAULJobId {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    uint8_t Data4[8] = {};

    bool operator==(const HAULJobId& o) const
    {
        return Data1 == o.Data1 && Data2 == o.Data2 && Data3 == o.Data3 && std::memcmp(Data4, o.Data4, sizeof Data4) == 0;
    }
    bool operator!=(const HAULJobId& o) const { return !(*this == o); }
};

class HAULMASTER_API CHAULUtils {
public:
    // The lower-case hex SHA-1 (40 digits) of a regular file's bytes; empty,
    // logged, when the file is missing (DEBUG) or cannot be read (ERROR).
    static std::wstring calculateCRC(const std::wstring& path);
    // The same for a buffer; empty for a null buffer.
    static std::wstring calculateCRC(const void* buffer, std::size_t length);
    // The digest of the regular file open at `fd`, read from its start
    // (the object already checked is the one digested); empty on failure.
    static std::wstring calculateCRCOfOpenFile(int fd);
    // The regular file at `path` as an O_PATH descriptor: in the data
    // folder's Staging, Archive or Cfg folder never through a link at its
    // last step (ELOOP), elsewhere through one only root could have placed.
    // A link planted on the way by anyone else is refused (ELOOP); FIFOs,
    // devices and folders are refused without being opened. Invalid, with
    // `err`, on failure.
    static Platform::CFd LocateRegularFile(const std::string& path, struct stat& st, int& err);

    // While one lives on a thread, the files that thread locates (above)
    // reuse the folder walked to for the file before when it is the same
    // (Platform::CFolderWalks): for one pass over a manifest's files.
    // Passes nest; each ends with its scope.
    class HAULMASTER_API CFolderPass {
    public:
        CFolderPass();
        ~CFolderPass();
        CFolderPass(const CFolderPass&) = delete;
        CFolderPass& operator=(const CFolderPass&) = delete;

    private:
        friend class CHAULUtils;
        CFolderPass* m_outer;
        std::unique_ptr<Platform::CFolderWalks> m_walks;
        std::vector<std::wstring> m_privateFolders; // normalised, "" until read
        bool m_privateRead = false;
    };

    // "<Data1>l-<Data2>-<Data3>-<b0>-...-<b7>", all decimal:
    // 4096l-10-20-0-1-2-3-4-5-6-255.
    static std::wstring JobIdToText(const HAULJobId& id);
    // Reads that form back. Anything else (not eleven parts, a part that is
    // not a decimal number in its field's range, the "l" missing) is false
    // with an ERROR line, and `id` is untouched.
    static bool TextToJobId(const std::wstring& text, HAULJobId& id);

    // "TRANSFER_FAILED", "TRANSFER_SUCCESS", "TRANSFER_CANCELLED",
    // "TRANSFER_PENDING" for 0, 1, 3, 4; empty for any other state.
    static std::wstring StatusToName(int status);
    // The reverse by exact comparison; anything else is TRANSFER_PENDING.
    static int StatusFromName(const std::wstring& name);

    // "YYYY-MM-DDTHH:MM:SS" read into a new time value; null (never a throw)
    // when a separator is missing or a field is out of range (month 13,
    // 30 February, hour 24, a year outside 1400-9999).
    static std::unique_ptr<QVN::CQvnTime> ParseTimeStamp(const std::wstring& text);
    // The time in that form ("%Y-%m-%dT%H:%M:%S"); empty for special values.
    static std::wstring FormatTimeStamp(const QVN::CQvnTime& time);

    // Each non-empty part with "\" turned into "/" and a trailing "/" added
    // where it lacks one, then joined: ("C:/a", "b\c") gives "C:/a/b/c/".
    static std::wstring JoinFolders(const std::wstring& folder, const std::wstring& subFolder);
    // The folder treated the same way, followed by the name as given.
    static std::wstring JoinPath(const std::wstring& folder, const std::wstring& name);

    // Replaces every occurrence; text brought in by the replacement is not
    // searched again. Nothing for an empty search text. The count replaced.
    static int ReplaceAll(std::wstring& text, const std::wstring& search, const std::wstring& replacement);
    // Replaces "%name%" (or the name itself when it holds a "%") by the
    // value. Always true.
    static bool SubstituteVariable(const std::wstring& name, const std::wstring& value, std::wstring& text);

    // True when the whole text matches (a full match, not a search).
    static bool MatchesPattern(const std::wstring& text, const std::wregex& pattern);
    // The same with an ECMAScript pattern (ignoring case when asked); a
    // pattern that does not compile matches nothing and is logged.
    static bool MatchesPattern(const std::wstring& text, const std::wstring& pattern, bool ignoreCase = false);

    // Deletes the files of `folder` (ending with "/") and, whole, its
    // sub-folders, then the folder itself when `removeSelf`. When the folder
    // stays and a pattern is given, the files directly in it whose full path
    // matches the pattern stay too. Names beginning with "." are
    // left alone. A symbolic link is removed as the link, never entered,
    // the folder itself included (kept, it is refused). 0 on success or when
    // the folder does not exist; 1 at the first failure (logged).
    static int DeleteDirectory(const std::wstring& folder, bool removeSelf, const std::wregex* pattern = nullptr);

    // The key under which a child request and its job log entry are kept:
    // the SHA-1 of the record's key, source and digest, so two records
    // differ in it and a changed file gets a new one.
    static std::wstring ChildHashValue(const std::wstring& key, const std::wstring& src, const std::wstring& crc);
};
