// Loading of stored action documents: each "act" file of a stage becomes
// an action row and its script rows; a document that fails is recorded in
// the result queue (so the server hears of it) and parked under
// "prod_error".
#include "engine/router/Router.h"
#include "engine/router/RouterShared.h"

#include "dataaccess/DAOFactory.h"
#include "engine/Repository2.h"
#include "engine/messages/Messages.h"
#include "engine/messages/MsgQueue.h"
#include "engine/script/ScriptLocalData.h"
#include "logging/Logger.h"
#include "platform/text/Utf.h"
#include "platform/xml/Markup.h"
#include "utilities/Cron.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <exception>
#include <vector>

using namespace RouterShared;

namespace {


// Applies when a document has no Frequency parameter at all. One that is present but empty
// replaces it with empty text, and NextRun then gives no time.
const wchar_t kDefaultFrequency[] = L"*/15 * * * *";

// These codes go into the result row of a failed document and come back from the load.
// kScriptMissing is different: it marks the row of one script, while its action is still stored.
constexpr int kLoadFailed = -1001;
constexpr int kBadDocument = -1002;
constexpr int kDataFailed = -1003;
constexpr int kScriptMissing = -1004;
constexpr int kNoActionId = -1007;
constexpr int kDefaultPriority = 5;
// Upper bound alone: a Priority of 12 is stored as 10, and a text without a number as 0, which is
// what ToNumber gives for it.
constexpr int kMaxPriority = 10;
// In seconds, as it is handed straight to CQvnTimeDuration, which NextRun feeds with minutes times
// 60.
constexpr int kDefaultSyncInterval = 120;
// A delay beyond ten years is no schedule; it is cut so the time stays representable.
constexpr long long kMaxTemporalDelay = 10LL * 366 * 24 * 60;

// The arguments must fit the format's specifiers, so callers pass a std::wstring as c_str() and
// cast wider integers down to int for %d.
template <typename... Args>
std::wstring Fmt(const wchar_t* format, Args... args)
{
    QVN::basic_stringex<wchar_t> text;
    text.Format(format, args...);
    return std::wstring(text.c_str());
}

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

std::wstring Trim(const std::wstring& text)
{
    std::size_t b = 0, e = text.size();
    while (b < e && IsSpace(text[b]))
        ++b;
    // The bound is b, not 0, so a text of nothing but white space ends with e equal to b and gives
    // an empty string.
    while (e > b && IsSpace(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

bool EqualNoCase(const std::wstring& a, const wchar_t* b)
{
    // Comparing the lengths first keeps the loop inside both texts and rules out a match on a mere
    // prefix.
    const std::size_t n = std::wcslen(b);
    if (a.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::towlower(a[i]) != std::towlower(b[i]))
            return false;
    return true;
}

// A decimal integer as wcstol reads it, kept within int; no number gives 0.
long long ToNumber(const std::wstring& text)
{
    errno = 0;
    wchar_t* end = nullptr;
    // wcstoll stops at the first character that is no digit and saturates on overflow: "12abc"
    // gives 12, and "99999999999" gives 2147483647 after the clamp. An end pointer still at the
    // start means no digits were read.
    const long long v = std::wcstoll(text.c_str(), &end, 10);
    if (end == text.c_str())
        return 0;
    return std::clamp<long long>(v, INT_MIN, INT_MAX);
}

// A year of 0 stands for "no time": NextRun and WriteAction test the year before they calculate
// with such a value.
QVN::_QvnTM ZeroTime() { return QVN::_QvnTM{0, 0, 0, 0, 0, 0, 0}; }

// Turns local wall-clock fields into seconds since the epoch for the cron evaluation. std::tm
// counts years from 1900 and months from 0, hence the two subtractions; tm_isdst of -1 leaves it
// to mktime to find out whether daylight saving time applies on that date.
std::int64_t SecondsOfLocal(const QVN::CQvnTime& local)
{
    std::tm tm{};
    tm.tm_year = local.GetYear() - 1900;
    tm.tm_mon = local.GetMonth() - 1;
    tm.tm_mday = local.GetDay();
    tm.tm_hour = local.GetHour();
    tm.tm_min = local.GetMinute();
    tm.tm_sec = local.GetSecond();
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

// The markup of each child element of a parent, with the white space that
// follows it when a tag or the end of the text comes next. The children's
// texts appear in the parent's exact text in order, so each is found after
// the one before.
std::vector<std::wstring> ChildMarkups(const std::wstring& parentText, const std::vector<std::wstring>& children)
{
    std::vector<std::wstring> out;
    std::size_t cursor = 0;
    // Past the parent's own start tag, so a child never matches inside it.
    const std::size_t open = parentText.find(L'>');
    if (open != std::wstring::npos)
        cursor = open + 1;
    for (const auto& child : children) {
        const std::size_t at = parentText.find(child, cursor);
        // A child that is not found goes out in its own text and leaves the cursor alone, so the
        // result still has one entry for each child and CreateActionScripts can index it like its
        // list of child texts.
        if (at == std::wstring::npos) {
            out.push_back(child);
            continue;
        }
        std::size_t end = at + child.size();
        std::size_t ws = end;
        while (ws < parentText.size() && IsSpace(parentText[ws]))
            ++ws;
        // If two children are separated by a line break and two spaces, the first gets those three
        // characters as its tail. If other text follows the white space, that space belongs to the
        // text and is left out.
        if (ws == parentText.size() || parentText[ws] == L'<')
            end = ws;
        out.push_back(parentText.substr(at, end - at));
        // Moving past the match makes two identical children match two successive places instead
        // of the first one twice.
        cursor = at + child.size();
    }
    return out;
}

} // namespace

// Moves a file to another stage in up to three steps: nothing to do when both stages are equal,
// then a plain update, then a replacement if the update failed and the target stage already holds
// a file of that name and action. It returns false if the update failed with no such file there,
// or if the replacement failed. SecureFileExists takes the stage before the action id, unlike the
// other two calls; all are wide strings, so the compiler accepts a swapped order.
bool RouterShared::MoveStage(Vaultrow::ISecureFileDAO& files, const std::wstring& name, const std::wstring& actionId,
                               const std::wstring& from, const std::wstring& to)
{
    if (from == to)
        return true;
    if (files.UpdateStage(name, actionId, from, to))
        return true;
    if (!files.SecureFileExists(name, to, actionId))
        return false;
    return files.ReplaceStage(name, actionId, from, to);
}

// Turns any exception into a logged null, so the caller must test the pointer before it loads
// anything. The text in who becomes the prefix of the log line.
std::unique_ptr<Vaultrow::CDAOTransaction> RouterShared::OpenLoad(const wchar_t* who)
{
    try {
        return std::make_unique<Vaultrow::CDAOTransaction>(Vaultrow::CDAOTransaction::Reach::Thread);
    } catch (...) {
        QVN_LOG(Log(), ERROR, who << L" The database could not be locked for the load.");
    }
    return nullptr;
}

// Reports a failed commit as false instead of throwing; LoadActions then drops the result of the
// load and answers kLoadFailed.
bool RouterShared::CommitLoad(Vaultrow::CDAOTransaction& load, const wchar_t* who)
{
    try {
        load.Commit();
        return true;
    } catch (...) {
        QVN_LOG(Log(), ERROR, who << L" The load could not be committed, nothing of it kept.");
    }
    return false;
}

// Fetched once in LoadStage and passed by reference to the steps for each document.
// MoveOrphanScripts fills in files itself if it is still empty.
struct CRouter::CLoadDaos {
    boost::shared_ptr<Vaultrow::ISecureFileDAO> files;
    boost::shared_ptr<Vaultrow::IScriptResultQueueDAO> results;
};

// One script element of the document. The attr field keeps its markup as written, including
// trailing white space, whereas localData is built from the same element with the action's ID
// added.
struct CRouter::CScriptEntry {
    int seq = 0;
    std::wstring fileName;
    std::wstring destId;
    std::wstring attr;
    std::wstring localData;
};

// The state of one document on its way through the load: CreateActionScripts fills it from the
// XML, LoadScriptEntry adds the sequence range and the rows to save, and WriteAction turns it into
// the action row.
struct CRouter::CActionDoc {
    std::wstring id;
    std::wstring name;
    std::wstring frequency = kDefaultFrequency;
    std::wstring date;
    std::wstring xmlVersion;
    int priority = kDefaultPriority;
    long long temporalDelay = 0;
    // The range starts at 1 to 1, which is also what an action without scripts is stored with.
    // Three scripts widen it to 1 to 3.
    int lowSeq = 1;
    int highSeq = 1;
    // Set when a script's code could not be read; the action is then stored with update status 3
    // and the document still counts as loaded. A database failure goes into result instead and
    // fails the document.
    bool scriptFailed = false;
    int result = 0;
    std::vector<CScriptEntry> scripts;
    // Rows that are new or whose CRC changed. An empty list together with an unchanged action CRC
    // means that WriteAction leaves the action row as it is.
    Vaultrow::IScriptDAO::ScriptList toSave;
    boost::shared_ptr<Vaultrow::IScriptDAO> scriptDao;
    boost::shared_ptr<Vaultrow::IScriptResultQueueDAO> resultDao;
};

// The typed null selects the constructor that takes a scheduler host and starts the router without
// one.
CRouter::CRouter() : CRouter(static_cast<ISchedulerHost*>(nullptr)) {}

// An unset clock or cron function falls back to the system's local time or to
// processCrontabEntryAt, so setting both fixes the time base on which NextRun works.
void CRouter::SetLocalClock(LocalClock clock) { m_localClock = std::move(clock); }

void CRouter::SetCronEval(CronEval cron) { m_cronEval = std::move(cron); }

QVN::CQvnTime CRouter::LocalNow() const { return m_localClock ? m_localClock() : QVN::CQvnTime::GetLocalTime(); }

// Runs the whole stage inside one transaction. The commit also takes place when LoadStage reports
// a failure, because the result row of a failed document and its move to the error stage must be
// kept too.
int CRouter::LoadActions(const std::wstring& stage)
{
    const wchar_t* const who = L"[CRouter::LoadActions]";
    const std::unique_ptr<Vaultrow::CDAOTransaction> load = OpenLoad(who);
    if (!load)
        return kLoadFailed;
    const int result = LoadStage(stage);
    return CommitLoad(*load, who) ? result : kLoadFailed;
}

int CRouter::LoadStage(const std::wstring& stage)
{
    QVN_LOG(Log(), INFO, L"[CRouter::LoadActions] Load Actions for stage: " << stage);
    int result = 0;
    // Declared outside the try block so that the handler can name the file being worked on when
    // the exception came.
    std::wstring current;
    CLoadDaos daos;
    try {
        auto& factory = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance();
        daos.files = factory.GetSecureFileDAO();
        daos.results = factory.GetScriptResultQueueDAO();
        const auto documents = daos.files->GetSecureFiles(L"act", stage);
        for (const auto& doc : documents) {
            current = doc->Name();
            const unsigned char* content = nullptr;
            int size = 0;
            QVN::_QvnTM stamp{};
            doc->Read(&content, size, stamp);
            result = LoadOneDocument(daos, stage, current, doc->ActionIDW(), content, size, doc->CrcW(),
                                     doc->VersionW());
        }
    } catch (...) {
        // An exception that gets this far ends the stage: the remaining documents are not loaded
        // and the orphan scripts are not looked for.
        QVN_LOG(Log(), ERROR,
                Fmt(L"[CRouter::LoadActions] Vaultrow::ISecureFileDAOPtr exception on file '%s'.", current.c_str()));
        return kLoadFailed;
    }
    // Must follow the documents, since WriteAction moves the scripts it saves out of staging. What
    // remains was not saved by this load; that includes a script whose CRC had not changed, so it
    // reaches production here.
    if (stage == kStaging)
        MoveOrphanScripts(daos, stage);
    QVN_LOG(Log(), INFO, L"[CRouter::LoadActions] Actions loaded for stage: " << stage);
    return result;
}

// Brings one document to one of three ends: loaded, and moved to production if it came from
// staging; failed and recorded, then moved to the error stage; or failed without a record and left
// where it is.
int CRouter::LoadOneDocument(CLoadDaos& daos, const std::wstring& stage, const std::wstring& fileName,
                             const std::wstring& actionId, const unsigned char* content, int size,
                             const std::wstring& crc, const std::wstring& version)
{
    QVN_LOG(Log(), INFO,
            Fmt(L"[CRouter::LoadActions] Loading act XML doc '%s' with ActionID '%s' from SQLite.", fileName.c_str(),
                actionId.c_str()));
    int code = 0;
    if (size < 1 || !content) {
        QVN_LOG(Log(), ERROR, Fmt(L"[CRouter::LoadActions] Empty attr XML file '%s' in SQLite.", fileName.c_str()));
        code = kLoadFailed;
    } else {
        // Read as a NUL-terminated UTF-8 text; invalid UTF-8 is no document.
        const std::string bytes(reinterpret_cast<const char*>(content),
                                strnlen(reinterpret_cast<const char*>(content), static_cast<std::size_t>(size)));
        CMarkup doc;
        if (!Platform::IsValidUtf8(bytes) || !doc.SetDoc(Platform::Utf8ToWide(bytes))) {
            QVN_LOG(Log(), ERROR,
                    Fmt(L"[CRouter::LoadActions] Attr XML doc'%s' failed to load, invalid XML format.",
                        fileName.c_str()));
            code = kBadDocument;
        } else {
            code = CreateActionScripts(fileName, crc, actionId, doc, version, stage);
            if (code != 0)
                QVN_LOG(Log(), ERROR,
                        Fmt(L"[CRouter::LoadActions] Failed processing attr XML doc '%s'.", fileName.c_str()));
        }
    }
    if (code == 0) {
        // A document loaded from any other stage stays there after success.
        if (stage == kStaging)
            MoveStage(*daos.files, fileName, actionId, kStaging, kProduction);
        return 0;
    }
    // Without its result row the failure would go unreported and, once in
    // "prod_error", never be retried: the document then stays where it is.
    if (SaveLoadFailure(daos, actionId, fileName, code))
        MoveStage(*daos.files, fileName, actionId, stage, kProdError);
    else
        QVN_LOG(Log(), ERROR,
                Fmt(L"[CRouter::LoadActions] Failed saving the result of attr XML doc '%s'; left in '%s'.",
                    fileName.c_str(), stage.c_str()));
    return code;
}

bool CRouter::SaveLoadFailure(CLoadDaos& daos, const std::wstring& actionId, const std::wstring& fileName, int code)
{
    // Sequence 0 sets this row apart from those of scripts, whose numbering starts at 1. The file
    // name is in the fourth argument and the script id is empty, because the failure concerns the
    // document as a whole.
    auto row = boost::make_shared<Vaultrow::CScriptResultQueue>(actionId, 0, L"", fileName, code, 0, 0, 3, 0, L"0");
    return daos.results->Save(row);
}

// Moves scripts left in staging to production and returns how many it handled. Its exceptions are
// caught here, and LoadStage does not use the count, so trouble with orphans leaves the result of
// the documents unchanged.
int CRouter::MoveOrphanScripts(CLoadDaos& daos, const std::wstring& stage)
{
    int moved = 0;
    std::wstring current;
    try {
        if (!daos.files)
            daos.files = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance().GetSecureFileDAO();
        // One transaction for the moves (one disk sync): orphans left by a
        // crash before its commit are found again on the next load.
        const auto orphans = daos.files->GetSecureFiles(L"script", stage);
        daos.files->InOneTransaction([&] {
            for (const auto& script : orphans) {
                current = script->Name();
                const std::wstring actionId = script->ActionIDW();
                QVN_LOG(Log(), INFO,
                        Fmt(L"[CRouter::LoadActions] Found orphaned script file '%s' with actionID '%s' in staging.",
                            current.c_str(), actionId.c_str()));
                MoveStage(*daos.files, current, actionId, kStaging, kProduction);
                ++moved;
            }
            return true;
        });
        // The pointer is loaded once, so the null test and the push see the same queue. No message
        // is sent if nothing was moved or no queue is set.
        CMsgQueue* queue = m_loadQueue.load();
        if (moved > 0 && queue)
            queue->Push(false, boost::make_shared<CMsgFixProdActions>(4));
    } catch (...) {
        QVN_LOG(Log(), ERROR,
                Fmt(L"[CRouter::LoadActions] Vaultrow::ISecureFileDAOPtr exception on file '%s'.", current.c_str()));
    }
    return moved;
}

// Works in two parts. The XML is read completely and its ids are checked before any database
// object is fetched, so a malformed document or one with the wrong id leaves no rows behind. Then
// each script is loaded and the action is written last, once the sequence range and the changed
// scripts are known.
int CRouter::CreateActionScripts(const std::wstring& fileName, const std::wstring& crc,
                                 const std::wstring& storedActionId, CMarkup& doc, const std::wstring& version,
                                 const std::wstring& stage)
{
    CActionDoc action;
    try {
        doc.ResetPos();
        if (!doc.FindElem(L"Action")) {
            // Loaded as nothing, the document would move on and the server never hear of it.
            QVN_LOG(Log(), ERROR,
                    Fmt(L"[CRouter::CreateActionScripts] Attr XML doc '%s' has no Action element.", fileName.c_str()));
            return kBadDocument;
        }
        // Serves the log line alone; the version stored in the action row is the one passed in
        // from the stored file.
        action.xmlVersion = doc.GetAttrib(L"version");
        doc.IntoElem();
        if (doc.FindElem(L"actionParameters")) {
            // Parameter names are matched without regard to case, unknown ones are skipped, and a
            // repeated name overwrites the earlier value. A negative TemporalDelay becomes 0,
            // which NextRun treats as no delay.
            while (doc.FindChildElem()) {
                const std::wstring name = doc.GetChildAttrib(L"name");
                const std::wstring value = doc.GetChildData();
                if (EqualNoCase(name, L"ID"))
                    action.id = value;
                else if (EqualNoCase(name, L"ActionName"))
                    action.name = value;
                else if (EqualNoCase(name, L"Frequency"))
                    action.frequency = Trim(value);
                else if (EqualNoCase(name, L"Priority"))
                    action.priority = static_cast<int>(std::min<long long>(ToNumber(value), kMaxPriority));
                else if (EqualNoCase(name, L"TemporalDelay"))
                    action.temporalDelay = std::max<long long>(ToNumber(value), 0);
                else if (EqualNoCase(name, L"Date"))
                    action.date = value;
            }
        } else {
            doc.ResetMainPos();
        }
        // Also catches a document without an actionParameters element, as the id then was not set.
        if (action.id.empty()) {
            QVN_LOG(Log(), ERROR,
                    Fmt(L"[CRouter::CreateActionScripts] Attr XML doc '%s' has no ID parameter.", fileName.c_str()));
            return kNoActionId;
        }
        QVN_LOG(Log(), INFO,
                Fmt(L"[CRouter::CreateActionScripts] Loading Action '%s' ID '%s' XML Version '%s' Date '%s'.",
                    action.name.c_str(), action.id.c_str(), action.xmlVersion.c_str(), action.date.c_str()));
        // The test stage may carry a different id: its rows go under the id in the XML, while
        // LoadScriptEntry reads its script files under the stored one.
        if (stage != kTest && storedActionId != action.id) {
            // Rows under an id no stored file carries would be removed as
            // dead at every synchronisation and reloaded at every start.
            QVN_LOG(Log(), ERROR,
                    Fmt(L"[CRouter::CreateActionScripts] ActionID in XML '%s' doesn't match the ActionID on table '%s'.",
                        action.id.c_str(), storedActionId.c_str()));
            return kNoActionId;
        }
        if (doc.FindElem(L"scripts")) {
            // The children are walked twice. The first pass collects their texts so that
            // ChildMarkups can find them in the parent's text; the second reads the attributes.
            // The document is not changed in between, so index i means the same element in both
            // passes.
            const std::wstring scriptsText = doc.GetSubDoc();
            std::vector<std::wstring> childTexts;
            std::vector<bool> isScript;
            doc.IntoElem();
            while (doc.FindElem()) {
                childTexts.push_back(doc.GetSubDoc());
                isScript.push_back(doc.GetTagName() == L"script");
            }
            doc.ResetMainPos();
            const std::vector<std::wstring> markups = ChildMarkups(scriptsText, childTexts);
            int seq = 0;
            for (std::size_t i = 0; i < childTexts.size(); ++i) {
                // Must come before the test for scripts: the position has to advance for other
                // elements too, or it would fall out of step with i.
                doc.FindElem();
                if (!isScript[i])
                    continue;
                CScriptEntry entry;
                // Counts script elements alone: for a script, some other element and a second
                // script, the sequences are 1 and 2.
                entry.seq = ++seq;
                entry.fileName = doc.GetAttrib(L"fileName");
                entry.destId = doc.GetAttrib(L"DestinationID");
                if (entry.destId.empty())
                    entry.destId = L"0";
                entry.attr = markups[i];
                CScriptLocalData local;
                local.Merge(childTexts[i]);
                local.Put(L"ID", action.id);
                entry.localData = local.GetXml();
                action.scripts.push_back(std::move(entry));
            }
        }
    } catch (...) {
        QVN_LOG(Log(), ERROR, L"[CRouter::CreateActionScripts] CMarkup exception.");
        return kBadDocument;
    }

    auto& factory = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance();
    try {
        action.scriptDao = factory.GetScriptDAO();
        action.resultDao = factory.GetScriptResultQueueDAO();
    } catch (...) {
        QVN_LOG(Log(), ERROR, L"[CRouter::CreateActionScripts] Vaultrow::IScriptDAOPtr exception.");
        return kDataFailed;
    }
    // A database failure in one script does not stop the others or the writing of the action; it
    // is remembered and fails the document at the end.
    for (auto& entry : action.scripts)
        if (LoadScriptEntry(action, entry, stage, storedActionId) != 0)
            action.result = kDataFailed;
    const int written = WriteAction(action, fileName, crc, version, stage);
    return written != 0 ? written : action.result;
}

// Reads one script's code and prepares its row. Missing code still returns 0: the row is stored
// without code, with kScriptMissing and update status 3. A nonzero return means that the database
// calls threw.
int CRouter::LoadScriptEntry(CActionDoc& action, CScriptEntry& entry, const std::wstring& stage,
                             const std::wstring& storedActionId)
{
    const int n = entry.seq;
    // Widened before the code is read, so a script that turns out to be missing still counts in
    // the range.
    action.lowSeq = std::min(action.lowSeq, n);
    action.highSeq = std::max(action.highSeq, n);
    QVN_LOG(Log(), INFO,
            Fmt(L"[CRouter::CreateActionScripts] Loading Script '%s' Seq '%d' file '%s' LowSeq '%d' HighSeq '%d' "
                L"ActionID '%s'.",
                entry.fileName.c_str(), n, entry.fileName.c_str(), action.lowSeq, action.highSeq, action.id.c_str()));

    std::unique_ptr<unsigned char[]> code;
    unsigned length = 0;
    std::wstring crc, version;
    const std::wstring& readId = stage == kTest ? storedActionId : action.id;
    int rc = ReadSecureFile(stage, readId, entry.fileName, code, length, crc, version);
    // An empty CRC means staging did not supply the script. An earlier load may have moved it to
    // production already, so that copy is tried next. The outputs of the first read are cleared
    // before the second; crc is known to be empty.
    if (stage == kStaging && crc.empty()) {
        code.reset();
        length = 0;
        version.clear();
        rc = ReadSecureFile(kProduction, action.id, entry.fileName, code, length, crc, version);
    }
    int error = 0;
    if (rc != 0 || !code || length == 0 || crc.empty()) {
        error = kScriptMissing;
        QVN_LOG(Log(), ERROR,
                Fmt(L"[CRouter::CreateActionScripts] Failed loading script '%s' file '%s' CRC '%s' rc '%d' for "
                    L"ActionID '%s'.",
                    entry.fileName.c_str(), entry.fileName.c_str(), crc.c_str(), rc, action.id.c_str()));
    }

    try {
        auto existing = action.scriptDao->GetScript(action.id, n);
        const int updateStatus = error != 0 ? 3 : 0;
        if (error != 0) {
            action.scriptFailed = true;
            QVN_LOG(Log(), ERROR,
                    Fmt(L"[CRouter::CreateActionScripts] Script failed to load: '%s' Seq '%d' error '%d' for ActionID "
                        L"'%s'.",
                        entry.fileName.c_str(), n, error, action.id.c_str()));
        }
        // On an error neither bytes nor length are passed on, even if the read returned part of
        // them.
        const unsigned char* bytes = error != 0 ? nullptr : code.get();
        const int byteCount = error != 0 ? 0 : static_cast<int>(length);
        bool added = false;
        // The CRC decides whether an existing row is rewritten. If a script was stored as missing
        // with an empty CRC and is missing again in the same way, both sides are equal: the row
        // stays and no second result row is written. If a script had code before and is now
        // missing, the CRCs differ and its row is overwritten as failed.
        if (existing && existing->GetScriptCRC() != crc) {
            existing->SetActionSeq(n);
            existing->SetActionName(action.name);
            existing->SetScriptId(entry.fileName);
            existing->SetScriptFilename(entry.fileName);
            existing->SetScriptCode(bytes, byteCount);
            existing->SetScriptCRC(crc);
            existing->SetScriptAttr(entry.attr);
            existing->SetDestID(entry.destId);
            // Last run, result and run count are cleared, so changed code starts without the
            // history of the old one.
            existing->SetLastRun(ZeroTime());
            existing->SetResult(L"");
            existing->SetErrorCode(error);
            existing->SetRunCount(0);
            existing->SetUpdateStatus(updateStatus);
            existing->SetLocalData(entry.localData);
            existing->SetVersion(version);
            action.toSave.push_back(existing);
            added = true;
            QVN_LOG(Log(), INFO,
                    Fmt(L"[CRouter::CreateActionScripts] Adding modified Script '%s' Seq '%d' status '%d' to script "
                        L"list for ActionID '%s'.",
                        entry.fileName.c_str(), n, updateStatus, action.id.c_str()));
        } else if (existing) {
            QVN_LOG(Log(), INFO,
                    Fmt(L"[CRouter::CreateActionScripts] ActionID '%s'. No change to Script '%s' Seq '%d' NOT updating "
                        L"list.",
                        action.id.c_str(), entry.fileName.c_str(), n));
        } else {
            action.toSave.push_back(boost::make_shared<Vaultrow::CScript>(
                action.id, n, action.name, entry.fileName, entry.fileName, bytes, byteCount, crc, entry.attr, error,
                updateStatus, entry.localData, entry.destId, version, 0.0, 0, 0));
            added = true;
            QVN_LOG(Log(), INFO,
                    Fmt(L"[CRouter::CreateActionScripts] Adding Script '%s' Seq '%d' status '%d' to script list.",
                        entry.fileName.c_str(), n, updateStatus));
        }
        // Tied to added, so the failure is reported when the row is created or changed and not
        // again at each load that finds it the same.
        if (added && error != 0)
            action.resultDao->Save(boost::make_shared<Vaultrow::CScriptResultQueue>(
                action.id, n, entry.fileName, L"", kScriptMissing, 0, action.highSeq, 3, 0, entry.destId));
    } catch (...) {
        QVN_LOG(Log(), ERROR, L"[CRouter::CreateActionScripts] Vaultrow::IScriptDAOPtr exception.");
        return kDataFailed;
    }
    return 0;
}

// Gives the next time the cron expression matches after the local time, moved back by a random
// part of the delay. An empty frequency gives the zero time, which WriteAction does not treat as a
// future run.
QVN::_QvnTM CRouter::NextRun(const std::wstring& frequency, int temporalDelay)
{
    QVN::_QvnTM next = ZeroTime();
    if (frequency.empty())
        return next;
    const QVN::CQvnTime now = LocalNow();
    unsigned int plus = 0;
    unsigned int fields[CRON_FIELD_COUNT] = {};
    if (m_cronEval)
        m_cronEval(frequency, true, plus, fields, SecondsOfLocal(now));
    else
        processCrontabEntryAt(frequency, true, plus, fields, SecondsOfLocal(now));
    next = QVN::_QvnTM{static_cast<int>(fields[CRON_SECOND]), static_cast<int>(fields[CRON_MINUTE]),
                       static_cast<int>(fields[CRON_HOUR]),   static_cast<int>(fields[CRON_DAY]),
                       static_cast<int>(fields[CRON_MONTH]),  static_cast<int>(fields[CRON_YEAR]),
                       0};
    if (temporalDelay <= 0)
        return next;
    // Unsigned, so the remainder lies between 0 and 99. With a value of 250 and a delay of 60, the
    // remainder is 50 and the run moves by 50 * 60 / 100 = 30 minutes. The full delay is not
    // reached, and a delay of 1 minute rounds down to 0.
    const unsigned int r = static_cast<unsigned int>(m_delayGenerator());
    const long long minutes = static_cast<long long>(r % 100) * temporalDelay / 100;
    try {
        // Going through CQvnTime carries the added minutes into hours, days and months. An
        // exception or a year of 0 in the result means the sum is no valid time, and the run keeps
        // its undelayed time.
        QVN::_QvnTM delayed =
            (QVN::CQvnTime(next) + QVN::CQvnTimeDuration(static_cast<std::int64_t>(minutes * 60))).GetTM();
        if (delayed.year != 0) {
            // Matches the undelayed value, whose weekday is 0 as well.
            delayed.weekday = 0;
            return delayed;
        }
    } catch (const std::exception&) {
    }
    QVN_LOG(Log(), WARN,
            Fmt(L"[CRouter::CreateActionScripts] A delay of %d minutes leaves no valid next run; not delayed.",
                static_cast<int>(minutes)));
    return next;
}

// Writes in a fixed order: the script rows, then the move of their files, then the action row. The
// action row comes last because its status depends on the next run and its deferral looks up a
// script row saved just before.
int CRouter::WriteAction(CActionDoc& action, const std::wstring& fileName, const std::wstring& crc,
                         const std::wstring& version, const std::wstring& stage)
{
    try {
        auto& factory = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance();
        auto actionDao = factory.GetActionDAO();
        auto existing = actionDao->GetAction(action.id);
        const int updateStatus = action.scriptFailed ? 3 : 0;
        if (action.scriptFailed)
            QVN_LOG(Log(), ERROR,
                    Fmt(L"[CRouter::CreateActionScripts] One of the scripts for action '%s' failed to load.",
                        action.id.c_str()));
        if (action.temporalDelay > kMaxTemporalDelay) {
            QVN_LOG(Log(), WARN,
                    Fmt(L"[CRouter::CreateActionScripts] TemporalDelay of action '%s' cut to %d minutes.",
                        action.id.c_str(), static_cast<int>(kMaxTemporalDelay)));
            // The limit is 5270400 minutes, so the cast to int in the call below loses nothing.
            action.temporalDelay = kMaxTemporalDelay;
        }
        const QVN::_QvnTM nextRun = NextRun(action.frequency, static_cast<int>(action.temporalDelay));

        boost::shared_ptr<Vaultrow::CAction> row;
        if (existing) {
            // A changed script is enough to rewrite the action even if its own document has the
            // same CRC, because the schedule and the sequence must start over. Otherwise row stays
            // null and the action is not saved.
            if (existing->GetActionCRC() != crc || !action.toSave.empty()) {
                row = existing;
                row->SetActionName(action.name);
                row->SetFrequency(action.frequency);
                row->SetPriority(action.priority);
                row->SetFilename(fileName);
                row->SetActionCRC(crc);
                row->SetLastRun(ZeroTime());
                row->SetNextRun(nextRun);
                // The action starts again at its first script, whatever point it had reached
                // before.
                row->SetNextSeq(action.lowSeq);
                row->SetLastSeq(action.highSeq);
                row->SetActionStatus(1);
                row->SetUpdateStatus(updateStatus);
                row->SetVersion(version);
                row->SetActive(L"Y");
            } else {
                QVN_LOG(Log(), INFO,
                        Fmt(L"[CRouter::CreateActionScripts] No change to ActionID '%s' or any of its scripts. NOT "
                            L"updating Action repository.",
                            action.id.c_str()));
            }
        } else {
            row = boost::make_shared<Vaultrow::CAction>(action.id, action.name, action.frequency, action.priority,
                                                        fileName, crc, ZeroTime(), nextRun, action.lowSeq,
                                                        action.highSeq, 1, updateStatus, version, L"Y");
        }

        if (!action.toSave.empty()) {
            action.scriptDao->Save(action.toSave);
            QVN_LOG(Log(), INFO,
                    Fmt(L"[CRouter::CreateActionScripts] Saving scripts for Action '%s' ID '%s' to script table.",
                        action.name.c_str(), action.id.c_str()));
            // Once in production, the files are where LoadScriptEntry looks when a later staging
            // load does not bring them again. Scripts that did not change are not in the list and
            // are left to MoveOrphanScripts.
            if (stage == kStaging) {
                auto files = factory.GetSecureFileDAO();
                // Only this object's connection writes inside: another one
                // would wait on the transaction's lock.
                files->InOneTransaction([&] {
                    for (const auto& script : action.toSave)
                        MoveStage(*files, script->GetScriptFilename(), action.id, kStaging, kProduction);
                    return true;
                });
            }
        }
        if (row) {
            int interval = kDefaultSyncInterval;
            CBedrockSingleton<CRepository2>::Instance().GetPolicy(L"UPDATE_PLC", L"SYNC_INTERVAL",
                                                                 kDefaultSyncInterval, &interval);
            // With an interval of 120 and a local time of 10:00:00 the horizon is 10:02:00. A
            // first run at 10:15 lies beyond it and gives the action status 4; one at 10:01 leaves
            // it at 1. An action with a failed script is exempt, so its status stays 1.
            const QVN::CQvnTime horizon = LocalNow() + QVN::CQvnTimeDuration(static_cast<std::int64_t>(interval));
            if (!action.frequency.empty() && nextRun.year != 0 && QVN::CQvnTime(nextRun) > horizon &&
                updateStatus != 3) {
                row->SetActionStatus(4);
                // Finds a script added by this same load because the script rows were saved above.
                // An action without a script of sequence 1 still gets status 4, but no result row.
                if (auto first = action.scriptDao->GetScript(action.id, 1))
                    action.resultDao->Save(boost::make_shared<Vaultrow::CScriptResultQueue>(
                        action.id, 1, first->GetScriptID(), L"", 0, 0, row->GetLastSeq(), 4, 0, first->GetDestID()));
            }
            actionDao->Save(row);
            QVN_LOG(Log(), INFO,
                    Fmt(L"[CRouter::CreateActionScripts] Saving Action '%s' ID '%s' to action table.",
                        action.name.c_str(), action.id.c_str()));
        }
    } catch (...) {
        QVN_LOG(Log(), ERROR, L"[CRouter::CreateActionScripts] Vaultrow::IActionDAOPtr exception.");
        return kDataFailed;
    }
    return 0;
}
