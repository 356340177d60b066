/*
 * Keeps files with their content in the `files` table, where name, stage and action id together
 * tell one file from another. Many calls take the stage as a LIKE pattern, while saving and moving
 * a file compare it exactly. Reads build file objects row by row through one column struct; writes
 * that need two statements go through Replace, so that they take effect together or not at all.
 * InOneTransaction lets a caller group several such calls into a single commit. The statements are
 * compiled in the constructor and finalized in the destructor.
 */
#include "dataaccess/dao/SQLiteSecureFileDAO.h"

#include "dataaccess/dao/DAOHelpers.h"

namespace Vaultrow {
namespace {

CLogger s_secureFileLogger("Vaultrow::CSQLiteSecureFileDAO");

#define TABS10 L"\t\t\t\t\t\t\t\t\t\t"
// Ends in WHERE, so each text built on it must add a condition. It has to stay above those texts,
// because globals of one source file are initialized in the order they are written.
const std::wstring kSecureFileColumns =
    L"SELECT filename , strftime(\"%Y\",timestamp_UTC) as year,strftime(\"%d\" ,timestamp_UTC) as day,"
    L"strftime(\"%m\",timestamp_UTC) as month," TABS10 L"strftime(\"%H\",timestamp_UTC) as hour,"
    L"strftime(\"%M\",timestamp_UTC) as Min,strftime(\"%S\",timestamp_UTC) as sec,content,size," TABS10
    L" type, stage, crc, version, action_id FROM files WHERE ";
#undef TABS10
// The stage is matched with LIKE: "%" stands for any run of characters and "_" for exactly one,
// and ASCII letters match in either case. A pattern "a%" thus finds the stages "a", "ab" and
// "Abc".
const std::wstring kSecureFileExists = L"SELECT filename FROM files WHERE filename=? and stage like ? and action_id = ?";
const std::wstring kSecureFileGet = kSecureFileColumns + L"filename=? and stage like ? and action_id = ?";
// The lists read each row whole: reading back by name, pattern and action
// id would give the first matching row for every row of that name and
// action, so a file kept at two stages came twice and its other stage never.
const std::wstring kSecureFileOfTypeAndAction = kSecureFileColumns + L"type=? AND stage like ? and action_id =?";
const std::wstring kSecureFileOfType = kSecureFileColumns + L"type=? AND stage like ?";
// Parameter 3 passes through strftime, which brings the time to one form and gives NULL for a text
// it can't read.
const std::wstring kSecureFileInsert =
    L"INSERT INTO files (filename,content,timestamp_UTC,size,type, stage, crc, version, action_id) VALUES "
    L"(?,?,strftime(\"%Y-%m-%dT%H:%M:%S\",?),?,?,?,?,?,?)";
const std::wstring kSecureFileDelete = L"DELETE FROM files WHERE filename=? and stage like ? and action_id =?";
const std::wstring kSecureFileDeleteAll = L"DELETE FROM files";
const std::wstring kSecureFileByStage = kSecureFileColumns + L"stage like ?";
const std::wstring kSecureFileDeleteByStage = L"DELETE FROM files where stage like ?";
// Compares the old stage exactly, so "%" in a stage has no special meaning here.
const std::wstring kSecureFileUpdateStage = L"UPDATE files SET stage=? where filename=? and stage=? and action_id=?";
const std::wstring kSecureFileDeleteByName = L"DELETE FROM files where filename=?";
// The replace of Save compares the stage exactly: as a pattern, a stage
// holding "%" or "_" would delete the file's rows at other stages.
const std::wstring kSecureFileDeleteExact = L"DELETE FROM files WHERE filename=? and stage=? and action_id=?";
// Asks SQLite for the time in the form the insert uses. The 'localtime' modifier makes it local
// time, also when it ends up in timestamp_UTC.
const char* kNow = "SELECT strftime(\"%Y-%m-%dT%H:%M:%S\",'now','localtime') as dateTime";

struct CFileColumns {
    int filename, content, type, stage, crc, version, actionId;
    CTimeColumns timestamp;

    // Works for each query that starts with kSecureFileColumns. The size column is selected but
    // not looked up, as Read takes the size from the blob.
    explicit CFileColumns(const CppSQLite3Query& q)
        : filename(q.FieldIndex(L"filename")), content(q.FieldIndex(L"content")), type(q.FieldIndex(L"type")),
          stage(q.FieldIndex(L"stage")), crc(q.FieldIndex(L"crc")), version(q.FieldIndex(L"version")),
          actionId(q.FieldIndex(L"action_id")), timestamp(CTimeColumns::Find(q))
    {
    }

    // Fills `file` step by step, so a failure midway leaves what was read.
    void Read(const CppSQLite3Query& q, ISecureFileDAO::FilePtr& file) const
    {
        int length = 0;
        // Points into SQLite's current row, so the bytes must be written to the file before the
        // statement moves on.
        const unsigned char* bytes = q.GetBlobField(content, length);
        // Up to here `file` is untouched, so if reading the content fails the caller's pointer
        // stays as it was. From here on it holds a file, even if a later column fails.
        file.reset(new CSecureFile(ISecureFileDAO::Text(q.GetStringField(filename))));
        QVN::_QvnTM tm = timestamp.Read(q, CSQLiteDAOBase::kNullInt);
        // The size column is not trusted: the size is the blob's length.
        file->Write(bytes, static_cast<unsigned>(length), &tm);
        file->SetStage(ISecureFileDAO::Text(q.GetStringField(stage)));
        file->SetType(ISecureFileDAO::Text(q.GetStringField(type)));
        file->SetCrc(ISecureFileDAO::Text(q.GetStringField(crc)));
        file->SetVersion(ISecureFileDAO::Text(q.GetStringField(version)));
        file->SetActionID(ISecureFileDAO::Text(q.GetStringField(actionId)));
    }
};

} // namespace

// Once the base is set up, all statements are compiled here, ahead of their first use.
CSQLiteSecureFileDAO::CSQLiteSecureFileDAO() : CSQLiteDAOBase(s_secureFileLogger, "CSQLiteSecureFileDAO")
{
    QVN_TRACER(s_secureFileLogger, "CSQLiteSecureFileDAO");
    PrepareStatements();
}

// Runs before the base is destroyed, so the statements go while their connection still exists. The
// list has to cover all that PrepareStatements compiles.
CSQLiteSecureFileDAO::~CSQLiteSecureFileDAO()
{
    FinalizeStatements(VAULTROW_CALL(s_secureFileLogger, "~CSQLiteSecureFileDAO"),
                       {&m_exists, &m_get, &m_ofTypeAndAction, &m_ofType, &m_insert, &m_delete, &m_deleteAll,
                        &m_byStage, &m_deleteByStage, &m_updateStage, &m_deleteByName, &m_deleteExact});
}

void CSQLiteSecureFileDAO::PrepareStatements()
{
    QVN_TRACER(s_secureFileLogger, "PrepareStatements");
    CompileStatements(VAULTROW_CALL(s_secureFileLogger, "PrepareStatements"), {{m_exists, kSecureFileExists},
                                                                     {m_get, kSecureFileGet},
                                                                     {m_ofTypeAndAction, kSecureFileOfTypeAndAction},
                                                                     {m_ofType, kSecureFileOfType},
                                                                     {m_insert, kSecureFileInsert},
                                                                     {m_delete, kSecureFileDelete},
                                                                     {m_deleteAll, kSecureFileDeleteAll},
                                                                     {m_byStage, kSecureFileByStage},
                                                                     {m_deleteByStage, kSecureFileDeleteByStage},
                                                                     {m_updateStage, kSecureFileUpdateStage},
                                                                     {m_deleteByName, kSecureFileDeleteByName},
                                                                     {m_deleteExact, kSecureFileDeleteExact}});
}

// The common loop of the list calls; they differ in the statement, in what `bind` sets and in
// `withActionOnly`, which drops files without an action id. If a read fails, the list holds the
// files read so far.
template <typename Bind>
ISecureFileDAO::FileList CSQLiteSecureFileDAO::ReadList(const CDAOCall& call, CppSQLite3Statement& stmt,
                                                        bool withActionOnly, Bind bind)
{
    FileList list;
    ReadRows<CFileColumns>(call, stmt, bind, [&](const CFileColumns& columns, const CppSQLite3Query& q) {
        FilePtr file;
        columns.Read(q, file);
        // The test is made on the finished object: of two rows, one with action id "7" and one
        // with none, only the first gets into the list when the flag is set.
        if (!withActionOnly || !file->ActionIDW().empty())
            list.push_back(file);
        return true;
    });
    return list;
}

// False means either no such file or a failed query. Only m_lastReadFailed tells them apart, which
// is why it is cleared first and set again in the handler.
bool CSQLiteSecureFileDAO::SecureFileExists(Text filename, Text stagePattern, Text actionId)
{
    QVN_TRACER(s_secureFileLogger, "SecureFileExists");
    m_lastReadFailed = false;
    try {
        BindText(m_exists, 1, filename);
        BindText(m_exists, 2, stagePattern);
        BindText(m_exists, 3, actionId);
        // Whether there is a first row is all that counts; neither its values nor further rows are
        // read.
        const bool found = !m_exists.ExecQuery().Eof();
        // Ends the query, so that the statement no longer holds its read lock and can be bound
        // again.
        m_exists.Reset();
        return found;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_secureFileLogger, "SecureFileExists", e);
        m_lastReadFailed = true;
        // The failure may have come at any point of the query, so the statement is put back for
        // the next call.
        ResetQuietly(m_exists);
        return false;
    }
}

// Gives the first file that matches, or null if there is none. If the pattern fits several stages,
// which of them comes first is not defined, as the query has no order; a caller that needs a
// certain stage should pass it without wildcards.
ISecureFileDAO::FilePtr CSQLiteSecureFileDAO::GetSecureFile(Text filename, Text stagePattern, Text actionId)
{
    QVN_TRACER(s_secureFileLogger, "GetSecureFile");
    FilePtr file;
    const auto bind = [&] {
        BindText(m_get, 1, filename);
        BindText(m_get, 2, stagePattern);
        BindText(m_get, 3, actionId);
    };
    // A failure midway through the row leaves the part of the file read.
    ReadRows<CFileColumns>(VAULTROW_CALL(s_secureFileLogger, "GetSecureFile"), m_get, bind,
                           [&](const CFileColumns& columns, const CppSQLite3Query& q) {
                               columns.Read(q, file);
                               // Stops after the first row.
                               return false;
                           });
    return file;
}

// Filters by action in the query itself and so passes false: nothing is dropped after reading.
ISecureFileDAO::FileList CSQLiteSecureFileDAO::GetSecureFiles(Text type, Text stagePattern, Text actionId)
{
    return ReadList(VAULTROW_CALL(s_secureFileLogger, "GetSecureFiles"), m_ofTypeAndAction, false, [&] {
        BindText(m_ofTypeAndAction, 1, type);
        BindText(m_ofTypeAndAction, 2, stagePattern);
        BindText(m_ofTypeAndAction, 3, actionId);
    });
}

// Returns files of a type for all actions, but leaves out those without an action id, as the true
// argument asks.
ISecureFileDAO::FileList CSQLiteSecureFileDAO::GetSecureFiles(Text type, Text stagePattern)
{
    return ReadList(VAULTROW_CALL(s_secureFileLogger, "GetSecureFiles"), m_ofType, true, [&] {
        BindText(m_ofType, 1, type);
        BindText(m_ofType, 2, stagePattern);
    });
}

// Covers all types and also the files without an action id, which the list by type leaves out.
ISecureFileDAO::FileList CSQLiteSecureFileDAO::GetSecureFilesByStage(Text stagePattern)
{
    QVN_TRACER(s_secureFileLogger, "GetSecureFilesByStage");
    return ReadList(VAULTROW_CALL(s_secureFileLogger, "GetSecureFilesByStage"), m_byStage, false,
                    [&] { BindText(m_byStage, 1, stagePattern); });
}

// Moves a file from one exact stage to another. It neither clears a file already kept at the new
// stage nor insists that a row was moved; ReplaceStage does both.
bool CSQLiteSecureFileDAO::UpdateStage(Text filename, Text actionId, Text oldStage, Text newStage)
{
    QVN_TRACER(s_secureFileLogger, "UpdateStage");
    return Exec(VAULTROW_CALL(s_secureFileLogger, "UpdateStage"), m_updateStage, [&] {
        BindText(m_updateStage, 1, newStage);
        BindText(m_updateStage, 2, filename);
        BindText(m_updateStage, 3, oldStage);
        BindText(m_updateStage, 4, actionId);
    });
}

// Moves a file to a stage where an older copy may already be. The copy is deleted first, so that
// the moved file doesn't end up beside it, and the call fails unless exactly one row is moved. If
// old and new stage are equal, the delete takes the very file to be moved, the update finds
// nothing, and the exception makes Replace undo the delete.
bool CSQLiteSecureFileDAO::ReplaceStage(Text filename, Text actionId, Text oldStage, Text newStage)
{
    QVN_TRACER(s_secureFileLogger, "ReplaceStage");
    return Replace(VAULTROW_CALL(s_secureFileLogger, "ReplaceStage"), {&m_deleteExact, &m_updateStage}, [&] {
        BindText(m_deleteExact, 1, filename);
        // The new stage, not the old one: this clears the place the file is moving to.
        BindText(m_deleteExact, 2, newStage);
        BindText(m_deleteExact, 3, actionId);
        m_deleteExact.ExecDML();
        BindText(m_updateStage, 1, newStage);
        BindText(m_updateStage, 2, filename);
        BindText(m_updateStage, 3, oldStage);
        BindText(m_updateStage, 4, actionId);
        // Nothing moved: the delete must not stand alone.
        if (m_updateStage.ExecDML() != 1)
            throw CppSQLite3Exception(CPPSQLITE_ERROR, "No file kept at the old stage");
    });
}

// Deletes file by file through the single Remove, within the helper's transaction.
bool CSQLiteSecureFileDAO::Remove(FileList files)
{
    QVN_TRACER(s_secureFileLogger, "Remove");
    return ForEachInTransaction(VAULTROW_CALL(s_secureFileLogger, "Remove"), files, [this](FilePtr f) { return Remove(f); });
}

bool CSQLiteSecureFileDAO::Remove(FilePtr file)
{
    QVN_TRACER(s_secureFileLogger, "Remove");
    if (!file) {
        VAULTROW_LOG_NULL(s_secureFileLogger, "Remove", "file");
        // A null file is logged and counts as removed.
        return true;
    }
    return Exec(VAULTROW_CALL(s_secureFileLogger, "RemoveSecureFile"), m_delete, [&] {
        BindText(m_delete, 1, file->Name());
        BindText(m_delete, 2, file->StageW());
        BindText(m_delete, 3, file->ActionIDW());
    });
}

bool CSQLiteSecureFileDAO::Remove()
{
    QVN_TRACER(s_secureFileLogger, "Remove");
    return Exec(VAULTROW_CALL(s_secureFileLogger, "Remove"), m_deleteAll);
}

// Deletes across all names, types and actions; the pattern "%" takes every row that has a stage.
bool CSQLiteSecureFileDAO::Remove(Text stagePattern)
{
    QVN_TRACER(s_secureFileLogger, "Remove");
    return Exec(VAULTROW_CALL(s_secureFileLogger, "Remove"), m_deleteByStage,
                [&] { BindText(m_deleteByStage, 1, stagePattern); });
}

// Takes the file out at all of its stages and for all actions.
bool CSQLiteSecureFileDAO::RemoveFilesByName(Text filename)
{
    QVN_TRACER(s_secureFileLogger, "Remove");
    return Exec(VAULTROW_CALL(s_secureFileLogger, "RemoveFilesByName"), m_deleteByName,
                [&] { BindText(m_deleteByName, 1, filename); });
}

bool CSQLiteSecureFileDAO::Save(FileList files)
{
    QVN_TRACER(s_secureFileLogger, "Save");
    return ForEachInTransaction(VAULTROW_CALL(s_secureFileLogger, "Save"), files, [this](FilePtr f) { return Save(f); });
}

// Runs `body` so that its writes are committed together, and returns true only if both the body
// and the commit succeed. A body that returns false or throws doesn't undo the writes it finished.
// If a transaction is already open, the commit is left to whoever opened it.
bool CSQLiteSecureFileDAO::InOneTransaction(const std::function<bool()>& body)
{
    QVN_TRACER(s_secureFileLogger, "InOneTransaction");
    // SQLite can't begin a transaction inside another, so in that case the body simply joins the
    // open one.
    if (!m_useTransactions || m_db->IsInTransaction())
        return body();
    try {
        m_db->BeginTransaction();
    } catch (const CppSQLite3Exception& e) {
        // Not worth failing for: one by one still works.
        VAULTROW_LOG_DESC(s_secureFileLogger, "InOneTransaction", e);
        return body();
    }
    // Nobody rolls the batch back for one failed record: its own savepoint
    // (Replace) undoes a delete whose insert failed, the records before it stay.
    bool done = false;
    try {
        done = body();
    } catch (...) {
        // Keeps the finished records and closes the transaction before the exception leaves;
        // otherwise the connection would stay inside it.
        CommitBatch();
        throw;
    }
    // The commit stands first on purpose: with `done` on the left, a body returning false would
    // skip it and leave the transaction open.
    return CommitBatch() && done;
}

// Ends the transaction in either case: by the commit, or by a rollback if the commit fails. The
// false it then returns means that the whole batch is lost, not just one record.
bool CSQLiteSecureFileDAO::CommitBatch()
{
    try {
        m_db->CommitTransaction();
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_secureFileLogger, "InOneTransaction", e);
        RollbackQuietly();
        return false;
    }
}

// A year of 0 means the file has no time of its own, and the database is asked for the current
// one. Any other time is only formatted.
std::wstring CSQLiteSecureFileDAO::TimestampText(const QVN::_QvnTM& tm)
{
    if (tm.year != 0)
        return FormatTimeText(tm);
    CppSQLite3Query q = m_db->ExecQuery(kNow);
    return q.Eof() ? std::wstring() : std::wstring(q.GetStringField(L"dateTime"));
}

// Replaces the file with the same name, stage and action id, and leaves copies at other stages
// alone. The delete and the insert run inside Replace, so a failed insert doesn't cost the stored
// file.
bool CSQLiteSecureFileDAO::Save(FilePtr file)
{
    QVN_TRACER(s_secureFileLogger, "Save");
    if (!file) {
        VAULTROW_LOG_NULL(s_secureFileLogger, "Save", "file");
        return true;
    }
    return Replace(VAULTROW_CALL(s_secureFileLogger, "Save"), {&m_deleteExact, &m_insert}, [&] {
        BindText(m_deleteExact, 1, file->Name());
        BindText(m_deleteExact, 2, file->StageW());
        BindText(m_deleteExact, 3, file->ActionIDW());
        m_deleteExact.ExecDML();
        const unsigned char* content = nullptr;
        int size = 0;
        // Content, size and time all start out empty, so whatever Read leaves unset means no
        // content, size 0 and the current time.
        QVN::_QvnTM tm{};
        file->Read(&content, size, tm);
        BindText(m_insert, 1, file->Name());
        // A file without content is stored as NULL, not as a blob.
        if (content)
            BindBlob(m_insert, 2, content, size);
        else
            m_insert.BindNull(2);
        // Unless the file has a time, this runs a query of its own, which is fine here because
        // m_insert is only being bound and hasn't started yet.
        BindText(m_insert, 3, TimestampText(tm));
        BindInt(m_insert, 4, size);
        BindText(m_insert, 5, file->TypeW());
        BindText(m_insert, 6, file->StageW());
        BindText(m_insert, 7, file->CrcW());
        BindText(m_insert, 8, file->VersionW());
        BindText(m_insert, 9, file->ActionIDW());
        m_insert.ExecDML();
    });
}

} // namespace Vaultrow
