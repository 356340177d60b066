/*
 * Keeps a text log of an apply run and undoes that run from it after a crash. Begin writes the
 * records of both maps with their ids, ends that head with a B line and syncs it; the Record
 * methods then append state lines by id, and End unlinks the file. Recovery reads the lines back
 * into two maps, the last state of a record winning, and hands them to the restore executor, which
 * marks its progress in the same file. Ids are looked up by record address, so the maps given to
 * Begin must keep their records alive and in place until the journal closes.
 */
#include "transfers/apply/ApplyJournal.h"

#include "logging/Logger.h"
#include "platform/product/AgentFolders.h"
#include "platform/fs/BelowBase.h"
#include "platform/fs/FileIo.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "transfers/HAULProperties.h"
#include "transfers/UpdateFile.h"
#include "transfers/apply/ArchiveUpdateRestore.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

CLogger s_applyJournalLogger("CApplyJournal");

// The first line must equal this text exactly; any other first line makes ParseJournal refuse the
// whole file as damaged.
constexpr char kHeader[] = "QVAPPLY 1";
// Atomic because the hooks are static and may be set on one thread while another applies or
// restores files.
std::atomic<void (*)()> s_afterFileHook{nullptr};
std::atomic<void (*)()> s_afterRestoreHook{nullptr};
// One open journal per process: it is a single file.
std::mutex s_journalLock;

std::wstring ErrText(int err) { return Platform::Win32ErrorText(Platform::ErrnoToWin32(err)); }

// Fields are tab-separated; a tab, line break or backslash in a value is escaped.
std::string Escape(const std::wstring& value)
{
    // The value is escaped byte by byte after conversion: in UTF-8 the bytes of a multi-byte
    // character are all 0x80 or above, so none of them can be mistaken for a tab, a line break or
    // a backslash.
    std::string out;
    for (char c : Platform::WideToUtf8(value)) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Undoes Escape in one pass from the left, so an escaped backslash followed by the letter t stays
// a backslash and a t and does not become a tab.
std::wstring Unescape(const std::string& field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash that ends the field has nothing to escape and is kept as it stands.
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        const char next = field[++i];
        // Any other escaped character stands for itself, which is how a doubled backslash becomes
        // a single one.
        out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    }
    return Platform::Utf8ToWide(out);
}

// Empty fields are kept, so positions stay fixed when a value is empty. The result has at least
// one field, even for an empty line, which is why ParseJournal can read the first field without a
// check.
std::vector<std::string> Split(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

bool ToInt(const std::string& text, int& value)
{
    // Nine digits give at most 999999999, which fits a 32-bit int, so the sum below cannot
    // overflow. A sign, a space or an empty text is refused as well.
    if (text.empty() || text.size() > 9)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// What a journal left behind says: both maps with the last recorded states.
struct Replay {
    // Stays empty when the journal names no folder; RestoreMaps then leaves the choice of folder
    // to the executor.
    std::wstring archiveDir;
    // Index 0 is the update map and index 1 the delete map, as Begin numbers them.
    TransferFileMap maps[2];
    // Plain pointers to records the maps own, keyed "<map> <index>". They dangle once DropRestored
    // erases a record, so they must not be followed after that.
    std::map<std::string, CTransferFileInfo*> byId;
    // Set by the B line. Without it the head was never completed, and nothing is restored.
    bool begun = false;
};

bool ParseRecord(const std::vector<std::string>& f, Replay& replay)
{
    // F map index key dst target rel type script version actionId apply archive
    int map = 0, script = 0, apply = 0, archive = 0;
    // The map number becomes an array index below, so anything but 0 or 1 is refused; ToInt has
    // already ruled out negative numbers.
    if (f.size() != 13 || !ToInt(f[1], map) || map > 1 || !ToInt(f[8], script) || !ToInt(f[11], apply) ||
        !ToInt(f[12], archive))
        return false;
    auto record = std::make_unique<CTransferFileInfo>();
    record->m_strDst = Unescape(f[4]);
    record->m_strTarget = Unescape(f[5]);
    record->m_strRelTarget = Unescape(f[6]);
    record->m_strType = Unescape(f[7]);
    record->m_bScript = script != 0;
    record->m_strVersion = Unescape(f[9]);
    record->m_strActionID = Unescape(f[10]);
    record->m_nApplyState = apply;
    record->m_nArchiveState = archive;
    // A record line holds map and index as two fields, while state lines hold them as one with a
    // space between: the fields 0 and 3 become the id "0 3".
    const std::string id = f[1] + " " + f[2];
    const std::wstring key = Unescape(f[3]);
    // A second record under one key would replace the first, still named by byId.
    if (replay.byId.count(id) || replay.maps[map].count(key))
        return false;
    // The address is noted before the move. The record lives on the heap and keeps that address
    // when the map takes ownership.
    replay.byId[id] = record.get();
    replay.maps[map][key] = std::move(record);
    return true;
}

// False for a journal that does not read as one.
bool ParseJournal(const std::string& bytes, Replay& replay)
{
    std::istringstream in(bytes);
    std::string line;
    if (!std::getline(in, line) || line != kHeader)
        return false;
    while (std::getline(in, line)) {
        if (in.eof())
            break; // a last line without its line break was torn by the crash
        const std::vector<std::string> f = Split(line);
        int apply = 0, archive = 0;
        // The archive folder and the records belong to the head. Either one after the B line falls
        // through to the last branch and makes the journal damaged.
        if (f[0] == "A" && f.size() == 2 && !replay.begun) {
            replay.archiveDir = Unescape(f[1]);
        } else if (f[0] == "F" && !replay.begun) {
            if (!ParseRecord(f, replay))
                return false;
        } else if (f[0] == "B" && f.size() == 1) {
            replay.begun = true;
        } else if (f[0] == "S" && f.size() == 4 && replay.begun && ToInt(f[2], apply) && ToInt(f[3], archive)) {
            auto it = replay.byId.find(f[1]);
            if (it == replay.byId.end())
                return false;
            // Each state line replaces the one before: "0 3" with 1 and 1, followed later by "0 3"
            // with 2 and 1, ends as apply state 2 and archive state 1.
            it->second->m_nApplyState = apply;
            it->second->m_nArchiveState = archive;
        } else if (f[0] == "R" && f.size() == 2 && replay.begun) {
            auto it = replay.byId.find(f[1]);
            if (it == replay.byId.end())
                return false;
            // Back as it was: a replay must not restore it twice (its
            // archive copy is gone).
            it->second->m_nApplyState = 0;
            it->second->m_nArchiveState = 0;
            // The empty target is the mark DropRestored looks for. A later state line for the same
            // id changes the numbers but does not bring the target back.
            it->second->m_strTarget.clear();
        } else {
            // An unknown letter, a wrong field count or a line out of order rejects the whole
            // journal, since a replay from half-understood states could put back the wrong files.
            return false;
        }
    }
    return true;
}

// Drops the records a replay leaves alone: restored ones (no target left).
void DropRestored(TransferFileMap& map)
{
    // erase returns the iterator after the removed entry, so the loop must not advance it a second
    // time.
    for (auto it = map.begin(); it != map.end();)
        it = it->second->m_strTarget.empty() ? map.erase(it) : std::next(it);
}

void MoveAside(int dirFd, const std::string& name, const std::string& path, const wchar_t* why)
{
    // AsideName works on the full path, but only its last part is used: the rename stays within
    // the open folder, and the full path serves the log line.
    const std::string aside = Platform::AsideName(path);
    const std::string asideName = aside.substr(aside.rfind('/') + 1);
    if (::renameat(dirFd, name.c_str(), dirFd, asideName.c_str()) == 0)
        QVN_LOG(s_applyJournalLogger, ERROR,
                L"[CApplyJournal::Recover] " << why << L"; kept as " << Platform::Utf8ToWide(aside));
    else
        QVN_LOG(s_applyJournalLogger, ERROR,
                L"[CApplyJournal::Recover] " << why << L"; it cannot be moved aside: " << ErrText(errno));
}

// The journal's bytes when it is root's own private regular file, with `fd`
// open for appending and locked (-1 on failure). `busy`: another process
// holds it, it is live.
bool ReadTrusted(int dirFd, const std::string& name, int& fd, std::string& bytes, const wchar_t*& why, bool& busy)
{
    // O_NOFOLLOW refuses a symbolic link under this name, and O_NONBLOCK keeps the open from
    // waiting on a special file. Write access is needed because the replay adds its own lines
    // through this descriptor.
    fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        why = L"the apply journal cannot be opened";
        return false;
    }
    // Taken without waiting: a lock held elsewhere means the journal is still in use, and the
    // caller must then leave the file under its name.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno has to be read before close, which may change it.
        busy = errno == EWOULDBLOCK;
        why = L"the apply journal cannot be locked";
        ::close(fd);
        fd = -1;
        return false;
    }
    struct stat st {};
    // Checked on the open descriptor and not on the name, so the file examined is the file that is
    // read. Mode 0600 passes; 0640 fails, because a bit of the 077 mask is set.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
    if (!ok)
        why = L"the apply journal is not this user's private file and is not trusted";
    char buf[65536];
    while (ok) {
        // Reading up to the end also leaves the file offset there, so what the replay writes later
        // lands after the old bytes and not over them.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            if (!ok)
                why = L"the apply journal cannot be read";
            break;
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    if (!ok) {
        ::close(fd);
        fd = -1;
    }
    return ok;
}

// Restores the update map first and the delete map second, and stops at the first failure. The
// executor gets the journal so that each file put back is marked at once, and a replay that is
// itself cut short can go on from there.
bool RestoreMaps(Replay& replay, CApplyJournal& journal)
{
    CHAULRestoreExecutor restore;
    restore.SetJournal(&journal);
    if (!replay.archiveDir.empty())
        restore.SetArchiveDir(replay.archiveDir);
    // Must come before Execute: a record already restored has lost its target path and perhaps its
    // archive copy, and could not be processed again.
    DropRestored(replay.maps[0]);
    DropRestored(replay.maps[1]);
    if (!restore.Execute(&replay.maps[0]))
        return false;
    return replay.maps[1].empty() || restore.Execute(&replay.maps[1]);
}

} // namespace

// Only End removes the file: a journal dropped on an unexpected path (an
// exception mid-apply) stays for the next start to replay.
CApplyJournal::~CApplyJournal() { Keep(); }

// Recover opens the folder and the name apart: keep the three together.
std::wstring CApplyJournal::Path()
{
    return CHAULProperties::Instance().GetDataDir() + Platform::WideFolderName(Platform::kAgentCfgFolderName) +
           L"/HAULApply.journal";
}

void CApplyJournal::SetAfterFileHook(void (*hook)()) { s_afterFileHook = hook; }

void CApplyJournal::SetAfterRestoreHook(void (*hook)()) { s_afterRestoreHook = hook; }

void CApplyJournal::AfterFileRestored()
{
    // Loaded once, so the pointer tested is the pointer called even when the hook is changed in
    // between.
    if (auto hook = s_afterRestoreHook.load())
        hook();
}

void CApplyJournal::AfterFileApplied()
{
    if (auto hook = s_afterFileHook.load())
        hook();
}

bool CApplyJournal::Begin(const TransferFileMap& update, const TransferFileMap* deleted, const std::wstring& archiveDir)
{
    // Ends a journal this object still has open, which also gives up the mutex. Without this the
    // next line would lock a non-recursive mutex its own object already holds.
    End();
    m_hold = std::unique_lock<std::mutex>(s_journalLock);
    const std::wstring path = Path();
    if (!Create(path)) {
        Close();
        return false;
    }
    // The whole head is built in memory and written with one Append, so one sync covers it however
    // many records there are.
    std::string text = std::string(kHeader) + "\nA\t" + Escape(archiveDir) + "\n";
    const TransferFileMap* maps[2] = {&update, deleted};
    for (int m = 0; m < 2; ++m) {
        if (!maps[m])
            continue;
        int index = 0;
        for (const auto& [key, record] : *maps[m]) {
            const std::string id = std::to_string(m) + "\t" + std::to_string(index++);
            // The same id in the two spellings the format uses: the second record of the delete
            // map is written as fields 1 and 1, and is remembered here as "1 1" for the later
            // state lines.
            m_ids[record.get()] = std::to_string(m) + " " + std::to_string(index - 1);
            text += "F\t" + id + "\t" + Escape(key) + "\t" + Escape(record->m_strDst) + "\t" +
                    Escape(record->m_strTarget) + "\t" + Escape(record->m_strRelTarget) + "\t" +
                    Escape(record->m_strType) + "\t" + (record->m_bScript ? "1" : "0") + "\t" +
                    Escape(record->m_strVersion) + "\t" + Escape(record->m_strActionID) + "\t" +
                    std::to_string(record->m_nApplyState) + "\t" + std::to_string(record->m_nArchiveState) + "\n";
        }
    }
    // Comes last: a journal cut off before this line tells the replay that no file had been
    // touched.
    text += "B\n";
    // The journal must be on disk, under its name, before anything changes.
    if (!Append(text, true) || ::fsync(m_dir.Get()) != 0) {
        QVN_LOG(s_applyJournalLogger, ERROR, L"[CApplyJournal::Begin] cannot write " << path << L": " << ErrText(errno));
        End();
        return false;
    }
    return true;
}

// Under m_hold. A journal left behind (a kept one of this process, or a dead
// one's) names the archive copies production still needs: it is replayed,
// never overwritten.
bool CApplyJournal::Create(const std::wstring& path)
{
    // Assumes a slash in the path, which Path guarantees by the file name it appends.
    const std::size_t slash = path.rfind(L'/');
    m_dir = OpenHaulFolder(path.substr(0, slash));
    if (!m_dir.Valid())
        return false;
    m_path = Platform::WideToUtf8(path);
    m_name = m_path.substr(m_path.rfind('/') + 1);
    struct stat st {};
    // A leftover is replayed here and now, under the mutex Begin already holds. RecoverIn works
    // with a journal object of its own that does not take that mutex, so it cannot block on it.
    if (::fstatat(m_dir.Get(), m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !RecoverIn(m_dir.Get(), m_name, m_path)) {
        QVN_LOG(s_applyJournalLogger, ERROR,
                L"[CApplyJournal::Begin] the journal of an earlier update cannot be replayed, won't begin another");
        return false;
    }
    // O_EXCL makes the create fail when the name exists again by now, so a journal another process
    // has just made is not overwritten.
    m_fd = ::openat(m_dir.Get(), m_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // fchmod sets exactly 0600 whatever the umask removed. The lock waits here, unlike in
    // ReadTrusted, because a recovery in another process may hold the new file for a moment. The
    // fstat comes after it to read the link count under the lock.
    if (m_fd < 0 || ::fchmod(m_fd, 0600) != 0 || ::flock(m_fd, LOCK_EX) != 0 || ::fstat(m_fd, &st) != 0) {
        QVN_LOG(s_applyJournalLogger, ERROR, L"[CApplyJournal::Begin] cannot write " << path << L": " << ErrText(errno));
        return false;
    }
    // Another process's Recover may have taken it between open and flock.
    if (st.st_nlink == 0) {
        QVN_LOG(s_applyJournalLogger, ERROR, L"[CApplyJournal::Begin] " << path << L" was removed by another process");
        return false;
    }
    return true;
}

// An empty result means the record was not in the maps given to Begin; the Record methods then
// skip it.
std::string CApplyJournal::RecordId(const CTransferFileInfo* record) const
{
    auto it = m_ids.find(record);
    return it == m_ids.end() ? std::string() : it->second;
}

bool CApplyJournal::Append(const std::string& line, bool sync)
{
    if (m_fd < 0)
        return false;
    // fdatasync also writes the new file length, without which the added line could not be read
    // back after a crash.
    if (!Platform::WriteAll(m_fd, line) || (sync && ::fdatasync(m_fd) != 0)) {
        QVN_LOG(s_applyJournalLogger, ERROR,
                L"[CApplyJournal::Append] cannot write " << Platform::Utf8ToWide(m_path) << L": " << ErrText(errno));
        return false;
    }
    return true;
}

// Writes the states the record holds at this moment, so callers set them first. Apply state 1 and
// archive state 1 for the id "0 3" give the fields S, 0 3, 1 and 1.
bool CApplyJournal::RecordState(const CTransferFileInfo* record, bool sync)
{
    const std::string id = RecordId(record);
    if (m_fd < 0 || id.empty())
        return true;
    return Append("S\t" + id + "\t" + std::to_string(record->m_nApplyState) + "\t" +
                      std::to_string(record->m_nArchiveState) + "\n",
                  sync);
}

bool CApplyJournal::RecordPending(const TransferFileMap& map)
{
    if (m_fd < 0)
        return true;
    std::string lines;
    for (const auto& entry : map) {
        const std::string id = RecordId(entry.second.get());
        // The 2 is written as text and the record itself is left as it is. A restore in the
        // running process therefore still treats only the files the update reached as updated,
        // while a replay after a crash covers the whole map.
        if (!id.empty())
            lines += "S\t" + id + "\t2\t" + std::to_string(entry.second->m_nArchiveState) + "\n";
    }
    return Append(lines, true);
}

bool CApplyJournal::RecordRestored(const CTransferFileInfo* record)
{
    const std::string id = RecordId(record);
    if (m_fd < 0 || id.empty())
        return true;
    // Synced without a choice, because the restore step deletes the archive copy right after this
    // returns.
    return Append("R\t" + id + "\n", true);
}

// Makes lines appended earlier without a sync durable; with no journal open there is nothing to do
// and the result is true.
bool CApplyJournal::Sync()
{
    if (m_fd < 0)
        return true;
    if (::fdatasync(m_fd) != 0) {
        QVN_LOG(s_applyJournalLogger, ERROR,
                L"[CApplyJournal::Sync] cannot sync " << Platform::Utf8ToWide(m_path) << L": " << ErrText(errno));
        return false;
    }
    return true;
}

// Closing the descriptor also drops the flock. The mutex goes last, so another object waiting in
// Begin starts only when this one has let go of the file and the folder. The path is kept for End,
// which logs it afterwards.
void CApplyJournal::Close()
{
    m_ids.clear();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_dir.Reset();
    // unlock on a lock that is not held throws, and journals that never went through Begin reach
    // this line too.
    if (m_hold.owns_lock())
        m_hold.unlock();
}

void CApplyJournal::Keep() { Close(); }

bool CApplyJournal::End()
{
    if (m_fd < 0) {
        // Nothing to remove, but the mutex and the folder may still be held, as after a Begin that
        // got no further.
        Close();
        return true;
    }
    // Removed while still locked: no other process replays it meanwhile.
    const int unlinked = ::unlinkat(m_dir.Get(), m_name.c_str(), 0);
    // Saved because the fsync and Close below may overwrite errno, and the test and the log line
    // after them need the value of the unlink.
    const int err = errno;
    // Makes the removal itself durable; otherwise a power loss could bring the name back and a
    // finished update would be undone at the next start.
    if (unlinked == 0)
        ::fsync(m_dir.Get());
    Close();
    errno = err;
    // A file that is already gone counts as removed.
    if (unlinked != 0 && errno != ENOENT) {
        QVN_LOG(s_applyJournalLogger, ERROR,
                L"[CApplyJournal::End] cannot remove " << Platform::Utf8ToWide(m_path) << L": " << ErrText(errno));
        return false;
    }
    return true;
}

bool CApplyJournal::Recover()
{
    const std::string path = Platform::WideToUtf8(Path());
    const std::string dataDir = Platform::WideToUtf8(CHAULProperties::Instance().GetDataDir());
    Platform::CFd data = Platform::OpenFolderPath(Platform::AbsolutePath(dataDir), Platform::kTrustedLinks);
    // The Cfg folder is root's own: no link is followed into it.
    Platform::CFd dir =
        data.Valid() ? Platform::OpenFolderBelow(data.Get(), Platform::kAgentCfgFolderName) : Platform::CFd();
    if (!dir.Valid()) {
        // No data folder or no Cfg folder means no journal was ever written there, so there is
        // nothing to recover.
        if (errno == ENOENT)
            return true;
        QVN_LOG(s_applyJournalLogger, ERROR,
                L"[CApplyJournal::Recover] the folder of " << Platform::Utf8ToWide(path) << L" cannot be opened: "
                                                           << (errno == ELOOP || errno == ENOTDIR
                                                                   ? std::wstring(L"a symbolic link is not followed")
                                                                   : ErrText(errno)));
        return false;
    }
    return RecoverIn(dir.Get(), "HAULApply.journal", path);
}

bool CApplyJournal::RecoverIn(int dirFd, const std::string& name, const std::string& path)
{
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    std::string bytes;
    const wchar_t* why = L"";
    bool busy = false;
    CApplyJournal journal; // the replay marks what it restored; closed on return
    journal.m_path = path;
    // The descriptor goes straight into the local journal: its destructor closes it on every
    // return, and the lock lasts until after the file has been moved or unlinked.
    if (!ReadTrusted(dirFd, name, journal.m_fd, bytes, why, busy)) {
        if (busy)
            QVN_LOG(s_applyJournalLogger, ERROR, L"[CApplyJournal::Recover] the apply journal is in use by another update; left alone");
        else
            MoveAside(dirFd, name, path, why);
        return false;
    }
    Replay replay;
    if (!ParseJournal(bytes, replay)) {
        MoveAside(dirFd, name, path, L"the apply journal is damaged and cannot be replayed");
        return false;
    }
    if (!replay.begun) {
        // Written only in part: nothing had changed yet.
        QVN_LOG(s_applyJournalLogger, ERROR,
                L"[CApplyJournal::Recover] an update was stopped before it changed anything; removing its journal");
    } else {
        QVN_LOG(s_applyJournalLogger, ERROR,
                L"[CApplyJournal::Recover] an update was stopped in the middle; restoring production from the archive");
        // Gives the parsed records their old ids, so the lines the executor adds name the same
        // records as the head. Without this RecordRestored would skip them silently.
        for (const auto& [id, record] : replay.byId)
            journal.m_ids[record] = id;
        if (!RestoreMaps(replay, journal)) {
            // After a failed restore the file leaves its usual name, so later starts do not try it
            // again; its contents, with the marks made so far, are kept.
            MoveAside(dirFd, name, path, L"production could not be restored from the apply journal");
            return false;
        }
        QVN_LOG(s_applyJournalLogger, ERROR, L"[CApplyJournal::Recover] production is restored");
    }
    // Removed only after both maps are restored; a crash before this point leaves the journal in
    // place for another replay.
    if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
        QVN_LOG(s_applyJournalLogger, ERROR,
                L"[CApplyJournal::Recover] cannot remove " << Platform::Utf8ToWide(path) << L": " << ErrText(errno));
        return false;
    }
    ::fsync(dirFd);
    return true;
}

void CApplyJournal::RecoverOnce()
{
    static std::once_flag s_once;
    // Threads that arrive while the first call is running wait until it has finished, so none of
    // them goes on in the middle of a replay.
    std::call_once(s_once, [] { Recover(); });
}
