/*
 * Keeps an XML log of transfer requests, in memory as one document and on disk as one file, so
 * that job ids and rollback records outlive the process. Loading parses the file, moves damaged
 * ones aside and drops old entries; lookups then work on the document alone. Changes go to the
 * document first, and a numbered copy of its text is then written out. One recursive lock guards
 * the document and its current position, a second one the file. While an unreadable file is still
 * in place, writing is refused so that its bytes are not lost.
 */
#include "transfers/joblog/JobLogProfile.h"

#include "logging/Logger.h"
#include "transfers/HAULProperties.h"
#include "transfers/ManifestValidation.h"
#include "transfers/UpdateFile.h"
#include "transfers/utils/ManifestPaths.h"
#include "transfers/requests/RequestOwner.h"
#include "utilities/FileUtils.h"

#include "platform/fs/FileIo.h"
#include "platform/text/Utf.h"
#include "platform/xml/XmlEscape.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <memory>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

CLogger s_jobLogProfileLogger("CJobLogProfile");

constexpr const wchar_t* kRoot = L"HAUL";
constexpr const wchar_t* kEntry = L"Manifest";
// A root without entries still parses, so the next StageManifestEntry adds to it instead of
// building a new document.
constexpr const wchar_t* kEmptyLog = L"<HAUL>\n</HAUL>\n";

bool Exists(const std::wstring& path)
{
    // lstat looks at the link itself, so a symbolic link counts as present even when its target is
    // gone. ReadFile then goes on to the read, where a link is one of the kinds of damage.
    struct stat st {};
    return ::lstat(Platform::WideToUtf8(path).c_str(), &st) == 0;
}

// The file name with extension of a path.
std::wstring FileName(const std::wstring& path)
{
    // "/data/log.xml" gives "log.xml", a path without a slash is returned whole, and one that ends
    // in a slash gives an empty name.
    const size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Whether a failed read says the file's bytes are bad (moved aside) rather
// than that they could not be had (kept, read again later). Anything not
// known as damage counts as the latter: keeping a file never loses data.
bool IsDamage(const std::wstring& path, const std::wstring& why)
{
    // The reader may put the path before its reason. With the path "/d/log.xml", "Cannot read
    // '/d/log.xml': a folder" is cut to "a folder", which the table holds; a text without that
    // prefix is compared as it is.
    const std::wstring prefix = L"Cannot read '" + path + L"': ";
    const std::wstring reason = why.compare(0, prefix.size(), prefix) == 0 ? why.substr(prefix.size()) : why;
    static const wchar_t* const kDamage[] = {
        L"encrypted format version",
        L"the encrypted file is truncated",
        L"the encrypted file's marker is damaged",
        L"the encrypted file fails authentication",
        L"the legacy encrypted file does not decrypt",
        // No key at all: the next write makes a new one, so it never will decrypt.
        L"this machine has no machine key",
        L"a folder",
        L"not a regular file",
        L"a symbolic link",
        L"larger than ",
    };
    // Only the start has to match, because some reasons go on with details, such as a size after
    // "larger than ". The table depends on the reader's exact wording: a reworded reason falls
    // through to false, and the file is kept.
    for (const wchar_t* damage : kDamage)
        if (reason.compare(0, std::wcslen(damage), damage) == 0)
            return true;
    return false;
}

// A path as written by us: "/" separators only, nothing to normalise away.
bool IsPlainPath(const std::wstring& path)
{
    return path.find(L'\\') == std::wstring::npos && HaulPaths::Normalise(path) == path;
}

} // namespace

CJobLogProfile& CJobLogProfile::Instance()
{
    // A function-local static is made once, under the compiler's own lock,
    // and is gone when the library is unloaded.
    static CJobLogProfile s_instance(CHAULProperties::Instance().GetJobLogPath());
    // The configured path is asked for again on each call, so a folder set after the first use
    // takes effect here. Right after construction the paths normally agree and nothing is loaded
    // twice.
    s_instance.FollowPath();
    return s_instance;
}

CJobLogProfile::CJobLogProfile(const std::wstring& path) : CJobLogProfile(path, QVN::CQvnTime::GetLocalTime()) {}

CJobLogProfile::CJobLogProfile(const std::wstring& path, const QVN::CQvnTime& now) : m_path(path)
{
    Load(now);
}

void CJobLogProfile::FollowPath()
{
    const std::wstring path = CHAULProperties::Instance().GetJobLogPath();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (path == m_path)
        return;
    // The document of the old path is not carried over: Load starts empty and reads whatever lies
    // at the new path.
    m_path = path;
    Load(QVN::CQvnTime::GetLocalTime());
}

// Replaces the document in memory, so changes that were staged but not written are gone
// afterwards. Entries are pruned only after a good read; in the other cases the document stays
// empty and m_pending tells whether writing is allowed.
void CJobLogProfile::Load(const QVN::CQvnTime& now)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_doc.SetDoc(L"");
    m_pending = Pending::kNone;
    m_pendingWhy.clear();
    if (!HasUsablePath()) {
        QVN_LOG(s_jobLogProfileLogger, ERROR, L"job log not read, its path is not absolute (no data folder set): " << m_path);
        return;
    }
    if (ReadFile())
        Prune(now);
}

// A relative path would be resolved against the process's current folder and could put the log
// anywhere, hence the demand for a leading slash.
bool CJobLogProfile::HasUsablePath() const { return !m_path.empty() && m_path[0] == L'/'; }

// Gives a file that could not be read or moved another chance. It has to run before Find, since a
// reload replaces the document and with it the position Find leaves behind. Callers already hold
// m_lock, which is why that lock is recursive.
void CJobLogProfile::RetryPending()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_pending != Pending::kNone)
        Load(QVN::CQvnTime::GetLocalTime());
}

bool CJobLogProfile::ReadFile()
{
    // A missing file is the normal first start: m_pending stays kNone, so the next commit may
    // create it.
    if (!Exists(m_path)) {
        QVN_LOG(s_jobLogProfileLogger, DEBUG, L"couldn't load the job log file:" << m_path);
        return false;
    }
    std::wstring text, why;
    if (!m_doc.ReadTextFile(m_path, text, &why)) {
        QVN_LOG(s_jobLogProfileLogger, DEBUG, L"couldn't load the job log file:" << m_path);
        if (!Exists(m_path))
            return false; // gone meanwhile: no log
        if (!IsDamage(m_path, why)) {
            // The file may be fine; this process just could not read it now.
            m_pending = Pending::kRead;
            m_pendingWhy = why;
            QVN_LOG(s_jobLogProfileLogger, ERROR, L"job log file could not be read (" << why << L"), it is kept and the job log "
                                                                           L"is not written until it can be: " << m_path);
            return false;
        }
        MoveAside(why);
        return false;
    }
    if (!m_doc.SetDoc(text)) {
        // The error is taken before the document is emptied, because the next SetDoc parses anew
        // and would replace it.
        why = m_doc.GetError();
        QVN_LOG(s_jobLogProfileLogger, DEBUG, L"couldn't load the job log file:" << m_path);
        m_doc.SetDoc(L"");
        MoveAside(why.empty() ? std::wstring(L"no element") : why);
        return false;
    }
    m_doc.ResetPos();
    if (!m_doc.FindElem() || m_doc.GetTagName() != kRoot) {
        m_doc.SetDoc(L"");
        MoveAside(L"the root element is not HAUL");
        return false;
    }
    return true;
}

bool CJobLogProfile::MoveAside(const std::wstring& why)
{
    const std::wstring aside = Platform::Utf8ToWide(Platform::AsideName(Platform::WideToUtf8(m_path)));
    // A rename keeps the damaged bytes for later inspection and frees the path. With m_pending at
    // kNone and an empty document, the next commit starts a new log.
    if (std::rename(Platform::WideToUtf8(m_path).c_str(), Platform::WideToUtf8(aside).c_str()) == 0) {
        m_pending = Pending::kNone;
        QVN_LOG(s_jobLogProfileLogger, ERROR, L"job log file unreadable (" << why << L"), moved aside to: " << aside);
        return true;
    }
    if (errno == ENOENT) {
        // Removed by someone else: nothing left to keep.
        m_pending = Pending::kNone;
        QVN_LOG(s_jobLogProfileLogger, WARN, L"job log file unreadable (" << why << L") and gone before it was moved aside: " << m_path);
        return true;
    }
    // Kept where it is: nothing may be written over it.
    m_pending = Pending::kMove;
    m_pendingWhy = why;
    QVN_LOG(s_jobLogProfileLogger, ERROR, L"job log file unreadable (" << why << L") and could not be moved aside, "
                                                            L"the job log is not written: " << m_path);
    return false;
}

void CJobLogProfile::Prune(const QVN::CQvnTime& now)
{
    m_doc.ResetPos();
    if (!m_doc.FindElem(kRoot))
        return;
    m_doc.IntoElem();
    bool removed = false;
    while (m_doc.FindElem(kEntry)) {
        const std::wstring name = m_doc.GetAttrib(L"Name");
        const std::wstring stamp = m_doc.GetAttrib(L"TimeStamp");
        QVN_LOG(s_jobLogProfileLogger, DEBUG, L"Parsing Job Log Node, key:" << name << L" timestamp:" << stamp);
        if (stamp.empty())
            continue;
        const auto written = CHAULUtils::ParseTimeStamp(stamp);
        if (!written) {
            // Not a date (month 13, 30 February...): kept, as an entry without one is.
            QVN_LOG(s_jobLogProfileLogger, WARN, L"job log entry kept, its time stamp is not a date: " << name << L" timestamp:" << stamp);
            continue;
        }
        // Only entries older than the limit go: one of exactly that age stays, and so does one
        // stamped in the future, whose difference is negative.
        if ((now - *written).GetTotalSeconds() > kMaxEntryAgeSeconds) {
            QVN_LOG(s_jobLogProfileLogger, DEBUG, L"\tRemoving the current job log entry");
            // Removal leaves the position where the next FindElem goes on with the entry that
            // followed, so the loop needs no restart.
            m_doc.RemoveElem();
            removed = true;
        }
    }
    if (removed && !DoCommitJobLog())
        QVN_LOG(s_jobLogProfileLogger, ERROR, L"the pruned job log could not be written: " << m_path);
}

// Split in two so that the document is locked only while its text is copied, not during the slow
// file write. Prune is an exception, as its caller Load holds m_lock throughout. The order is then
// m_lock before m_writeLock; WriteSnapshot must not take m_lock itself, or two threads could wait
// for each other.
bool CJobLogProfile::DoCommitJobLog()
{
    QVN_TRACER(s_jobLogProfileLogger, "DoCommitJobLog");
    std::wstring path, text;
    uint64_t version = 0;
    if (!TakeSnapshot(path, text, version))
        return false;
    return WriteSnapshot(path, text, version);
}

bool CJobLogProfile::TakeSnapshot(std::wstring& path, std::wstring& text, uint64_t& version)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!HasUsablePath()) {
        QVN_LOG(s_jobLogProfileLogger, ERROR, L"job log not written, its path is not absolute (no data folder set): " << m_path);
        return false;
    }
    // Only a failed move is tried again here. A failed read needs a whole Load, which would throw
    // away the very changes about to be written, so it just refuses.
    if (m_pending == Pending::kMove)
        MoveAside(m_pendingWhy); // it may be movable, or gone, by now
    if (m_pending != Pending::kNone) {
        QVN_LOG(s_jobLogProfileLogger, ERROR, L"job log not written, an unreadable file is still in its place: " << m_path);
        return false;
    }
    path = m_path;
    text = m_doc.GetDoc();
    // Numbered under the same lock as the copy, so a higher number always means a later state of
    // the document.
    version = ++m_version;
    return true;
}

bool CJobLogProfile::WriteSnapshot(const std::wstring& path, const std::wstring& text, uint64_t version)
{
    std::lock_guard<std::mutex> guard(m_writeLock);
    // Threads may arrive here out of order. If snapshots 4 and 5 are taken and 5 is written first,
    // 4 finds 4 <= 5 and returns the result of 5 without touching the file, so old text never
    // replaces newer text.
    if (version <= m_attempted)
        return m_attemptOk; // a later state went to the file already (or failed to)
    m_attempted = version;
    // Failure is assumed until the write is done, so each early return below also leaves the right
    // answer for older snapshots that come later.
    m_attemptOk = false;
    const size_t slash = path.find_last_of(L'/');
    // For a file directly under the root, such as "/log.xml", the slash is at 0 and there is no
    // folder to make.
    if (slash != std::wstring::npos && slash > 0 && !ConfirmHaulFolder(path.substr(0, slash))) {
        QVN_LOG(s_jobLogProfileLogger, ERROR, L"job log folder could not be made: " << path);
        return false;
    }
    std::wstring why;
    bool written = false;
    try {
        written = CCryptMarkup::WriteUtf8File(path, Platform::WideToUtf8(text), &why);
    } catch (const std::exception&) {
        why = L"Out of memory";
    }
    if (!written) {
        QVN_LOG(s_jobLogProfileLogger, ERROR, L"job log could not be written: " << path << L" (" << why << L")");
        return false;
    }
    m_attemptOk = true;
    return true;
}

bool CJobLogProfile::FindManifestEntry(const std::wstring& name)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    RetryPending();
    return Find(name);
}

// On success the document's position rests on the entry, and callers go on from there with
// GetAttrib, SetAttrib, RemoveElem or IntoElem. They must hold m_lock from this call until they
// are done, since another search moves the position. Names are compared without regard to case,
// and the first match wins.
bool CJobLogProfile::Find(const std::wstring& name)
{
    m_doc.ResetPos();
    if (!m_doc.FindElem(kRoot))
        return false;
    m_doc.IntoElem();
    while (m_doc.FindElem(kEntry)) {
        if (HaulPaths::EqualsNoCase(m_doc.GetAttrib(L"Name"), name))
            return true;
    }
    return false;
}

bool CJobLogProfile::SaveManifestEntry(const std::wstring& name, const std::wstring& entry)
{
    if (!StageManifestEntry(name, entry))
        return false;
    return DoCommitJobLog();
}

// Changes the document only; the entry is seen by lookups at once but reaches the file with the
// next DoCommitJobLog. An entry of the same name is replaced, so a name is not added twice.
bool CJobLogProfile::StageManifestEntry(const std::wstring& name, const std::wstring& entry)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    RetryPending();
    CMarkup check;
    if (!check.SetDoc(entry) || !check.FindElem() || check.GetTagName() != kEntry) {
        QVN_LOG(s_jobLogProfileLogger, ERROR, L"job log entry not saved, its text is not one Manifest element: " << name);
        return false;
    }
    // The old entry is removed before the new one is added, so a failed add needs this copy to
    // bring the old state back.
    const std::wstring before = m_doc.GetDoc();
    // Marks set on the entry since it was written (SetManifestAttribute)
    // outlive the rewrite unless its text names them: the update cycle's
    // word that the archive no longer holds the rollback copies must not be
    // lost to the next download.
    std::vector<std::pair<std::wstring, std::wstring>> kept;
    if (m_doc.IsWellFormed()) {
        if (Find(name)) {
            // Attributes are walked by index until an empty name marks the end. If the old entry
            // has Name, TimeStamp and a mark X, and the new text has Name and TimeStamp, only X is
            // kept; for the other two the new text wins. This must happen before RemoveElem, while
            // the old values can still be read.
            for (int n = 0;; ++n) {
                const std::wstring attrib = m_doc.GetAttribName(n);
                if (attrib.empty())
                    break;
                bool named = false;
                for (int m = 0; !named; ++m) {
                    const std::wstring own = check.GetAttribName(m);
                    if (own.empty())
                        break;
                    named = own == attrib;
                }
                if (!named)
                    kept.emplace_back(attrib, m_doc.GetAttrib(attrib.c_str()));
            }
            m_doc.RemoveElem();
        } else {
            // After the last entry.
            m_doc.ResetPos();
            m_doc.FindElem(kRoot);
            m_doc.IntoElem();
            while (m_doc.FindElem())
                ;
        }
        bool added = m_doc.AddSubDoc(entry.c_str());
        // The new element is the main one: the kept marks go onto it.
        for (const auto& [attrib, value] : kept)
            added = added && m_doc.SetAttrib(attrib.c_str(), value.c_str());
        if (!added) {
            QVN_LOG(s_jobLogProfileLogger, ERROR, L"job log entry could not be added: " << name);
            m_doc.SetDoc(before);
            return false;
        }
    } else {
        // An empty document, as after a missing or damaged file, has no root to add to, so root
        // and entry are built together as text.
        m_doc.SetDoc(std::wstring(L"<HAUL>\n") + entry + L"</HAUL>\n");
    }
    return true;
}

bool CJobLogProfile::Clear()
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        RetryPending();
        // The log is replaced by an empty root rather than deleted. The lock ends with this block,
        // before the file is written.
        m_doc.SetDoc(kEmptyLog);
    }
    return DoCommitJobLog();
}

// Gives unfinished jobs of a request their earlier ids back. True means that the entry was found,
// not that a job was restored: ids that do not parse are skipped, and the result of RestoreJobId
// is not looked at.
bool CJobLogProfile::SyncWithJobLog(IJobLogEntry& request)
{
    QVN_TRACER(s_jobLogProfileLogger, "SyncWithJobLog");
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    RetryPending();
    const std::wstring name = request.GetName();
    QVN_LOG(s_jobLogProfileLogger, DEBUG, L"Sync up with the job log for :" << name);
    if (!Find(name)) {
        QVN_LOG(s_jobLogProfileLogger, INFO, L"couldn't find any match at job log for :" << name);
        return false;
    }
    m_doc.IntoElem();
    while (m_doc.FindElem(L"Job")) {
        const std::wstring hash = m_doc.GetAttrib(L"HashValue");
        const std::wstring jobId = m_doc.GetAttrib(L"JobId");
        const int status = CHAULUtils::StatusFromName(m_doc.GetAttrib(L"Status"));
        // A job that succeeded has nothing left to resume, and without an id there is nothing to
        // hand back.
        if (status == TRANSFER_SUCCESS || jobId.empty())
            continue;
        HAULJobId id;
        if (CHAULUtils::TextToJobId(jobId, id))
            request.RestoreJobId(hash, id);
    }
    return true;
}

// Checks that a path read from the log belongs to the client before a rollback may use it. The
// manifest must be the client's own manifest file; any other target must lie in one of its target
// folders, the first match becoming the record's base. The caller must have made sure that Owner()
// is not null.
bool CJobLogProfile::CheckRollbackRecord(IJobLogEntry& request, CTransferFileInfo& record, bool manifest)
{
    IRequestOwner* client = request.Owner();
    bool inside = false;
    const HAULVariableMap* targetDirs = manifest ? nullptr : client->TargetDirs();
    if (manifest) {
        const std::wstring manifestPath = client->ManifestPath();
        inside = !manifestPath.empty() && HaulPaths::Normalise(record.m_strTarget) == HaulPaths::Normalise(manifestPath);
        // The client's own text, not the log's: on Linux a backslash is a name character.
        if (inside)
            record.m_strTarget = manifestPath;
    } else if (targetDirs && IsPlainPath(record.m_strTarget) && IsPlainPath(record.m_strRelTarget)) {
        for (const auto& dir : *targetDirs) {
            if (!dir.second.empty() && HaulPaths::IsInside(record.m_strTarget, dir.second)) {
                record.m_strTargetBase = dir.second;
                inside = true;
                break;
            }
        }
    }
    // The archive copy (archive folder + relative target) must stay in the archive too.
    if (inside && !record.m_strRelTarget.empty() && CVariableSubstituter::StaysInside(record))
        return true;
    QVN_LOG(s_jobLogProfileLogger, ERROR, L"job log rollback record refused, its path lies outside the agent's folders: "
                                 << record.m_strTarget << L" (" << record.m_strRelTarget << L")");
    return false;
}

// Collects the manifest and the files of all jobs, or refuses as a whole: one unsuccessful job or
// one refused path ends it. Records added before that stay in the map, so its content counts only
// when the result is true.
bool CJobLogProfile::GetRollbackList(IJobLogEntry& request, TransferFileMap& map)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    RetryPending();
    if (!request.Owner()) {
        // Without the client there are no folders to check the paths against.
        QVN_LOG(s_jobLogProfileLogger, ERROR, L"Transferclient is empty, which is not allowed");
        return false;
    }
    const std::wstring name = request.GetName();
    if (!Find(name)) {
        QVN_LOG(s_jobLogProfileLogger, INFO, L"couldn't find any match at job log for :" << name);
        return false;
    }
    auto first = std::make_unique<CTransferFileInfo>();
    first->m_strTarget = m_doc.GetAttrib(L"OldMFName");
    first->m_strRelTarget = FileName(request.Owner()->ManifestPath());
    if (!CheckRollbackRecord(request, *first, true))
        return false;
    // Read after the check, which may have put the client's own spelling in place of the logged
    // one, and copied before the record is moved into the map.
    const std::wstring firstKey = first->m_strTarget;
    map.emplace(firstKey, std::move(first));

    m_doc.IntoElem();
    while (m_doc.FindElem(L"Job")) {
        const int status = CHAULUtils::StatusFromName(m_doc.GetAttrib(L"Status"));
        m_doc.IntoElem();
        std::wstring target, relTarget;
        // A job without a File element leaves both paths empty, and the empty relative target
        // makes CheckRollbackRecord refuse it.
        if (m_doc.FindElem(L"File")) {
            target = m_doc.GetAttrib(L"Target");
            relTarget = m_doc.GetAttrib(L"RelTarget");
        }
        // Back to the Job level, so that the next FindElem looks for the following Job and not
        // inside this one.
        m_doc.OutOfElem();
        if (status != TRANSFER_SUCCESS) {
            QVN_LOG(s_jobLogProfileLogger, DEBUG, L"Last transfer is failed, couldn't get the right rollback list from job log");
            return false;
        }
        auto record = std::make_unique<CTransferFileInfo>();
        record->m_strTarget = target;
        record->m_strRelTarget = relTarget;
        if (!CheckRollbackRecord(request, *record, false))
            return false;
        map.emplace(target, std::move(record)); // a key already there keeps its first record
    }
    return true;
}

bool CJobLogProfile::SetManifestAttribute(IJobLogEntry& request, const std::wstring& name,
                                          const std::wstring& value)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        RetryPending();
        const std::wstring entry = request.GetName();
        if (!Find(entry)) {
            QVN_LOG(s_jobLogProfileLogger, INFO, L"couldn't find any match at job log for :" << entry);
            return false;
        }
        if (!m_doc.SetAttrib(name.c_str(), value.c_str()))
            return false;
    }
    // Written after the lock is released. If the write fails, the result is false but the
    // attribute stays set in memory and goes out with the next commit that succeeds.
    return DoCommitJobLog();
}

bool CJobLogProfile::GetManifestAttribute(IJobLogEntry& request, const std::wstring& name, std::wstring& value)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    RetryPending();
    const std::wstring entry = request.GetName();
    if (!Find(entry)) {
        QVN_LOG(s_jobLogProfileLogger, INFO, L"couldn't find any match at job log for :" << entry);
        return false;
    }
    // An attribute the entry does not have reads as empty and still returns true; false means
    // there is no entry, and `value` is then left as it was.
    value = m_doc.GetAttrib(name.c_str());
    return true;
}

std::wstring CJobLogProfile::GetDoc()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    RetryPending();
    return m_doc.GetDoc();
}

// StageManifestEntry takes an entry as ready XML and refuses text that does not parse, so a value
// has to be escaped before it is put into such text.
std::wstring CJobLogProfile::EscapeValue(const std::wstring& value)
{
    return Platform::EscapeXml(value, Platform::kXmlQuot | Platform::kXmlControls);
}
