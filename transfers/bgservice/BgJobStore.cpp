/*
 * Turns background job records into line-based text and back, and keeps one state file per job in
 * a private folder. Saving runs a record through Serialize and swaps the text into place under a
 * name made from the job's id; loading lists the folder, reads each file and has Parse check it
 * strictly, so one bad line rejects the whole record. Rejected files are renamed aside and logged,
 * while the remaining jobs still load. The functions share no state beyond the folder, which
 * PrepareFolder creates or checks and which the others take as given.
 */
#include "transfers/bgservice/BgJobStore.h"

#include "logging/Logger.h"
#include "platform/fs/FileIo.h"
#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

CLogger s_bgJobStoreLogger("CBgTransferService");

// Compared in full, newline included, by Parse. Changing it makes every state file already on disk
// unreadable, and LoadAll then moves those files aside.
constexpr const char* MAGIC = "QVBGJOB 1";

// Values are one line each: '%', controls and the field separator are
// written as %XX.
std::string EscapeField(const std::string& raw)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(raw.size());
    for (unsigned char c : raw) {
        if (c < 0x20 || c == '%' || c == 0x7f) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Returns false on a cut or non-hex escape; `out` then holds the part decoded so far, so callers
// must drop it.
bool UnescapeField(const std::string& text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must exist: in "a%4" the '%' is at 1 and 1 + 2 reaches the size 3, so it
        // fails, while "%41" passes.
        if (i + 2 >= text.size())
            return false;
        const int hi = Platform::HexDigitValue(text[i + 1]);
        const int lo = Platform::HexDigitValue(text[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

std::string W8(const std::wstring& text) { return EscapeField(Platform::WideToUtf8(text)); }

// Reverses W8 in the opposite order: the escapes are undone on bytes first, then the result is
// read as UTF-8.
bool ToWide(const std::string& value, std::wstring& out)
{
    std::string raw;
    if (!UnescapeField(value, raw))
        return false;
    out = Platform::Utf8ToWide(raw);
    return true;
}

// Takes plain decimal digits only, so a sign, a blank or an empty value fails. `out` is written
// only on success.
bool ToNumber(const std::string& value, unsigned long long max, unsigned long long& out)
{
    // 20 digits is the length of the largest 64-bit value, 18446744073709551615.
    if (value.empty() || value.size() > 20)
        return false;
    unsigned long long n = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return false;
        const unsigned long long d = static_cast<unsigned long long>(c - '0');
        // Tests before multiplying, so n never wraps, and d > max comes first so that max - d
        // can't go below zero. With max 999 and "1000", n is 100 at the last digit and 100 > 999 /
        // 10 = 99, so it is refused.
        if (d > max || n > (max - d) / 10)
            return false;
        n = n * 10 + d;
    }
    out = n;
    return true;
}

// `last` must be the highest enumerator and the values must run from 0 without gaps, as any number
// up to it is cast. The files hold these numbers, so reordering an enum changes what saved jobs
// mean.
template <typename Enum>
bool ToEnum(const std::string& value, Enum last, Enum& out)
{
    unsigned long long n = 0;
    if (!ToNumber(value, static_cast<unsigned long long>(last), n))
        return false;
    out = static_cast<Enum>(n);
    return true;
}

// Keeps empty fields: n tabs give n + 1 parts, and an empty line gives one empty part. The
// callers' exact field counts rely on this.
std::vector<std::string> SplitTabs(const std::string& line)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return parts;
        start = tab + 1;
    }
}

bool ParseFile(const std::string& value, CBgFileState& file)
{
    const std::vector<std::string> f = SplitTabs(value);
    // The count and order must match the "file" line that Serialize writes.
    if (f.size() != 8)
        return false;
    unsigned long long total = 0, done = 0, known = 0, complete = 0;
    if (!ToWide(f[0], file.m_strUrl) || !ToWide(f[1], file.m_strLocalPath) || !ToWide(f[2], file.m_strFolder) ||
        !ToNumber(f[3], ~0ULL, total) || !ToNumber(f[4], ~0ULL, done) || !ToNumber(f[5], 1, known) ||
        !ToNumber(f[6], 1, complete) || !UnescapeField(f[7], file.m_strValidator))
        return false;
    // Done bytes are checked against the total only when the total is known; otherwise the total
    // may be 0 while bytes have already arrived.
    if (file.m_strUrl.empty() || file.m_strLocalPath.empty() || (known && done > total))
        return false;
    file.m_nBytesTotal = total;
    file.m_nBytesDone = done;
    file.m_bTotalKnown = known != 0;
    file.m_bDone = complete != 0;
    // Serialize writes the complete flag as 1 only for a file that was both done and flushed, so a
    // 1 read back proves both.
    file.m_bFlushed = file.m_bDone;
    return true;
}

bool ParseError(const std::string& value, CBgError& error)
{
    const std::vector<std::string> f = SplitTabs(value);
    unsigned long long status = 0, code = 0;
    // Other must remain the last BgErrorClass value, or classes added after it would make the
    // whole state file unreadable.
    if (f.size() != 6 || !ToEnum(f[0], BgErrorClass::Other, error.m_class) || !ToNumber(f[1], 999, status) ||
        !ToNumber(f[2], 10000, code) || !ToWide(f[3], error.m_strText) || !ToWide(f[4], error.m_strUrl) ||
        !ToWide(f[5], error.m_strLocalPath))
        return false;
    error.m_nHttpStatus = static_cast<long>(status);
    error.m_nCurlCode = static_cast<int>(code);
    return true;
}

// A repeated single-value key overwrites the earlier one, while each "file" line appends, which
// preserves the order of the files. An unknown key fails, so a key added to Serialize must be
// added here too.
bool ParseLine(const std::string& key, const std::string& value, CBgJobRecord& r, bool& sawId)
{
    unsigned long long n = 0;
    constexpr unsigned long long maxTime = 253402300799ULL; // 9999-12-31
    if (key == "id") {
        sawId = true;
        return BgStore::HexToId(value, r.m_id);
    }
    if (key == "name")
        return ToWide(value, r.m_strName);
    if (key == "state")
        return ToEnum(value, BgJobState::Cancelled, r.m_state);
    if (key == "priority")
        return ToEnum(value, BgPriority::Normal, r.m_priority);
    if (key == "created" || key == "modified" || key == "completed") {
        if (!ToNumber(value, maxTime, n))
            return false;
        std::time_t& t = key == "created" ? r.m_times.m_creation
                         : key == "modified" ? r.m_times.m_modification
                                             : r.m_times.m_transferCompletion;
        t = static_cast<std::time_t>(n);
        return true;
    }
    if (key == "noprogress") {
        if (!ToNumber(value, 86400 * 365, n))
            return false;
        r.m_nNoProgressSeconds = static_cast<unsigned long>(n);
        return true;
    }
    if (key == "proxyusage")
        return ToEnum(value, BgProxyUsage::Override, r.m_proxyUsage);
    if (key == "proxy")
        return ToWide(value, r.m_strProxy);
    if (key == "bypass")
        return ToWide(value, r.m_strBypass);
    if (key == "notify") {
        if (!ToNumber(value, 3, n))
            return false;
        r.m_nNotifyFlags = static_cast<unsigned>(n);
        return true;
    }
    if (key == "error")
        return ParseError(value, r.m_error);
    if (key == "file") {
        CBgFileState file;
        if (!ParseFile(value, file))
            return false;
        r.m_files.push_back(std::move(file));
        return true;
    }
    return false;
}

} // namespace

namespace BgStore {

// Copies the number fields in the machine's byte order, so on a little-endian machine a Data1 of
// 0x12345678 starts the text with "78563412". The result names the state file and must stay stable
// between runs.
std::string IdToHex(const HAULJobId& id)
{
    unsigned char bytes[16];
    std::memcpy(bytes, &id.Data1, 4);
    std::memcpy(bytes + 4, &id.Data2, 2);
    std::memcpy(bytes + 6, &id.Data3, 2);
    std::memcpy(bytes + 8, id.Data4, 8);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

bool HexToId(const std::string& hex, HAULJobId& id)
{
    if (hex.size() != 32)
        return false;
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) {
        const int hi = Platform::HexDigitValue(hex[2 * i]), lo = Platform::HexDigitValue(hex[2 * i + 1]);
        // Uppercase digits are refused so that an id has a single spelling; LoadAll compares it
        // with the file name as text. `id` stays untouched on failure.
        if (hi < 0 || lo < 0 || (hex[2 * i] >= 'A' && hex[2 * i] <= 'F') || (hex[2 * i + 1] >= 'A' && hex[2 * i + 1] <= 'F'))
            return false;
        bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    std::memcpy(&id.Data1, bytes, 4);
    std::memcpy(&id.Data2, bytes + 4, 2);
    std::memcpy(&id.Data3, bytes + 6, 2);
    std::memcpy(id.Data4, bytes + 8, 8);
    return true;
}

std::string Serialize(const CBgJobRecord& r)
{
    std::string out = std::string(MAGIC) + "\n";
    auto line = [&out](const char* key, const std::string& value) { out += std::string(key) + "=" + value + "\n"; };
    line("id", IdToHex(r.m_id));
    line("name", W8(r.m_strName));
    // A file that is done but not yet flushed could lose its bytes in a crash, so the saved text
    // must not promise it.
    const auto unflushed = [](const CBgFileState& f) { return f.m_bDone && !f.m_bFlushed; };
    const bool waiting = std::any_of(r.m_files.begin(), r.m_files.end(), unflushed);
    // If one of two files is still unflushed, a Transferred job is written as Queued and that file
    // as not complete, so a restart looks at it again. The record in memory is not changed.
    const BgJobState state = waiting && r.m_state == BgJobState::Transferred ? BgJobState::Queued : r.m_state;
    line("state", std::to_string(static_cast<int>(state)));
    line("priority", std::to_string(static_cast<int>(r.m_priority)));
    line("created", std::to_string(static_cast<long long>(r.m_times.m_creation)));
    line("modified", std::to_string(static_cast<long long>(r.m_times.m_modification)));
    line("completed", std::to_string(static_cast<long long>(r.m_times.m_transferCompletion)));
    line("noprogress", std::to_string(r.m_nNoProgressSeconds));
    line("proxyusage", std::to_string(static_cast<int>(r.m_proxyUsage)));
    line("proxy", W8(r.m_strProxy));
    line("bypass", W8(r.m_strBypass));
    line("notify", std::to_string(r.m_nNotifyFlags));
    const CBgError& e = r.m_error;
    line("error", std::to_string(static_cast<int>(e.m_class)) + "\t" + std::to_string(e.m_nHttpStatus) + "\t" +
                      std::to_string(e.m_nCurlCode) + "\t" + W8(e.m_strText) + "\t" + W8(e.m_strUrl) + "\t" +
                      W8(e.m_strLocalPath));
    for (const CBgFileState& f : r.m_files)
        line("file", W8(f.m_strUrl) + "\t" + W8(f.m_strLocalPath) + "\t" + W8(f.m_strFolder) + "\t" +
                         std::to_string(f.m_nBytesTotal) + "\t" + std::to_string(f.m_nBytesDone) + "\t" +
                         (f.m_bTotalKnown ? "1" : "0") + "\t" + (f.m_bDone && f.m_bFlushed ? "1" : "0") + "\t" +
                         EscapeField(f.m_strValidator));
    out += "end\n";
    return out;
}

// Every failing return must set `why`, because LoadAll takes an empty `why` as success. On failure
// `record` may be half filled. Keys that are absent keep the record's defaults; only the id and
// the end line are required.
bool Parse(const std::string& text, CBgJobRecord& record, std::string& why)
{
    record = CBgJobRecord();
    if (text.size() > MAX_STATE_BYTES) {
        why = "too large";
        return false;
    }
    if (text.compare(0, std::strlen(MAGIC) + 1, std::string(MAGIC) + "\n") != 0) {
        why = "not a job state file";
        return false;
    }
    std::size_t pos = std::strlen(MAGIC) + 1;
    bool sawId = false;
    unsigned lineNo = 1;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        // Each line, the last included, needs its newline; together with the "end" line this
        // exposes a file that was cut short.
        if (end == std::string::npos) {
            why = "the last line is cut off";
            return false;
        }
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        if (line == "end") {
            if (pos != text.size()) {
                why = "data after the end";
                return false;
            }
            if (!sawId) {
                why = "no id";
                return false;
            }
            // An error is kept only in the Error state, so a leftover from another state is
            // cleared rather than treated as damage.
            if (record.m_error.m_class != BgErrorClass::None && record.m_state != BgJobState::Error)
                record.m_error = CBgError();
            return true;
        }
        // Splits at the first '=', which lets values such as a URL with "?a=b" contain more of
        // them unescaped.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || !ParseLine(line.substr(0, eq), line.substr(eq + 1), record, sawId)) {
            why = "malformed line " + std::to_string(lineNo);
            return false;
        }
    }
    why = "no end line";
    return false;
}

bool PrepareFolder(const std::string& folder, std::string& why)
{
    if (!Platform::MakeDirs(folder, 0700)) {
        why = std::string("cannot create the folder: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // lstat looks at the path itself, so a link to a folder is refused instead of followed.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "not a folder (or a link)";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        why = "owned by another user";
        return false;
    }
    // The mask covers the set-id and sticky bits as well as the permissions, so a folder with 0755
    // is reset to exactly 0700.
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        why = std::string("cannot make it private: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Replaced by rename, so a reader never sees a torn file, but not flushed:
// the state is only a hint for resuming (the ".part" length is what counts),
// and a flush per change made small files three times slower to download. A
// file a power cut leaves damaged is moved aside at the next start and its
// download starts over: time is lost, never data.
bool Save(const std::string& folder, const CBgJobRecord& record, std::string& why)
{
    const std::string path = folder + "/" + IdToHex(record.m_id) + STATE_SUFFIX;
    // The longer name fails LoadAll's length test, so a leftover is not loaded as a job. The name
    // is fixed per job, so two saves of the same job must not overlap: the second would remove the
    // first one's file.
    const std::string temp = path + ".new";
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temp.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        // A leftover of a save cut short: removed, never written through.
        ::unlink(temp.c_str());
        fd = ::open(temp.c_str(), flags, 0600);
    }
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    const bool written = Platform::WriteAll(fd, Serialize(record));
    // Kept because close may change errno before the reason is reported.
    const int writeErrno = errno;
    // The order matters: close runs in every case so the descriptor is not leaked, and the rename
    // happens only after a full write and a clean close, leaving the previous state in place on
    // failure.
    if (::close(fd) != 0 || !written || ::rename(temp.c_str(), path.c_str()) != 0) {
        why = std::strerror(written ? errno : writeErrno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

void Remove(const std::string& folder, const HAULJobId& id)
{
    const std::string path = folder + "/" + IdToHex(id) + STATE_SUFFIX;
    ::unlink(path.c_str());
}

// A folder that can't be opened gives an empty list, the same as a folder without jobs.
std::vector<CBgJobRecord> LoadAll(const std::string& folder)
{
    std::vector<CBgJobRecord> records;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return records;
    // Names are gathered before any file is touched, since renaming entries during readdir could
    // make the listing skip or repeat some.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const std::size_t suffix = std::strlen(STATE_SUFFIX);
        if (name.size() == 32 + suffix && name.compare(32, suffix, STATE_SUFFIX) == 0)
            names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        std::string text, why;
        CBgJobRecord record;
        const Platform::SecretFile read = Platform::ReadSecretFile(path, MAX_STATE_BYTES, text);
        // The file disappeared after the listing, so there is nothing to report.
        if (read == Platform::SecretFile::Absent)
            continue;
        if (read != Platform::SecretFile::Read)
            why = "not a private regular file of this user";
        else if (Parse(text, record, why) && IdToHex(record.m_id) + STATE_SUFFIX != name)
            why = "its id does not match its name";
        else if (why.empty()) {
            records.push_back(std::move(record));
            continue;
        }
        const std::string aside = Platform::AsideName(path);
        // Whether or not the rename works, the job is left out and the loop goes on.
        const bool moved = ::rename(path.c_str(), aside.c_str()) == 0;
        QVN_LOG(s_bgJobStoreLogger, ERROR,
                L"Unreadable background job state " << Platform::Utf8ToWide(path).c_str() << L" ("
                                                    << Platform::Utf8ToWide(why).c_str() << L"): "
                                                    << (moved ? L"moved aside to " : L"could not be moved aside to ")
                                                    << Platform::Utf8ToWide(aside).c_str()
                                                    << L"; its job is unknown");
    }
    return records;
}

} // namespace BgStore
