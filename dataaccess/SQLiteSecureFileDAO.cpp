/*
 * Keeps whole files, content and metadata, as rows of the files table, told apart by name, stage
 * and action id. Lookups compare the stage with LIKE and so accept a pattern, while UpdateStage
 * and the replace in Save compare it exactly. CFileColumns turns a row into a CSecureFile for
 * GetSecureFile and for ReadList, which serves the list queries. Save deletes the row with the
 * same key and inserts the new one as a unit. The statements are compiled once in the constructor,
 * and the lookups reset theirs after use so that they can be bound again.
 */
#include "dataaccess/SQLiteSecureFileDAO.h"

#include "dataaccess/DAOHelpers.h"

namespace Vaultrow {
namespace {

CLogger s_logger("Vaultrow::CSQLiteSecureFileDAO");

#define TABS10 L"\t\t\t\t\t\t\t\t\t\t"
const std::wstring kColumns =
    L"SELECT filename , strftime(\"%Y\",timestamp_UTC) as year,strftime(\"%d\" ,timestamp_UTC) as day,"
    L"strftime(\"%m\",timestamp_UTC) as month," TABS10 L"strftime(\"%H\",timestamp_UTC) as hour,"
    L"strftime(\"%M\",timestamp_UTC) as Min,strftime(\"%S\",timestamp_UTC) as sec,content,size," TABS10
    L" type, stage, crc, version, action_id FROM files WHERE ";
#undef TABS10
// In a LIKE pattern % stands for any run of characters and _ for exactly one, so % finds the file
// at whichever stage it is kept, except where the stage is NULL. SQLite ignores the case of ASCII
// letters here by default.
const std::wstring kExists = L"SELECT filename FROM files WHERE filename=? and stage like ? and action_id = ?";
const std::wstring kGet = kColumns + L"filename=? and stage like ? and action_id = ?";
// The lists read each row whole: reading back by name, pattern and action
// id would give the first matching row for every row of that name and
// action, so a file kept at two stages came twice and its other stage never.
const std::wstring kOfTypeAndAction = kColumns + L"type=? AND stage like ? and action_id =?";
const std::wstring kOfType = kColumns + L"type=? AND stage like ?";
// The nine placeholders follow the column list, and Save binds them by number. The third is
// rewritten by strftime, so timestamps are stored in the same form that kNow produces.
const std::wstring kInsert =
    L"INSERT INTO files (filename,content,timestamp_UTC,size,type, stage, crc, version, action_id) VALUES "
    L"(?,?,strftime(\"%Y-%m-%dT%H:%M:%S\",?),?,?,?,?,?,?)";
const std::wstring kDelete = L"DELETE FROM files WHERE filename=? and stage like ? and action_id =?";
const std::wstring kDeleteAll = L"DELETE FROM files";
const std::wstring kByStage = kColumns + L"stage like ?";
const std::wstring kDeleteByStage = L"DELETE FROM files where stage like ?";
const std::wstring kUpdateStage = L"UPDATE files SET stage=? where filename=? and stage=? and action_id=?";
const std::wstring kDeleteByName = L"DELETE FROM files where filename=?";
// The replace of Save compares the stage exactly: as a pattern, a stage
// holding "%" or "_" would delete the file's rows at other stages.
const std::wstring kDeleteExact = L"DELETE FROM files WHERE filename=? and stage=? and action_id=?";
const char* kNow = "SELECT strftime(\"%Y-%m-%dT%H:%M:%S\",'now','localtime') as dateTime";

// Holds the column positions of one query, so that names are looked up once and not for each row.
// The positions belong to the query given to the constructor; another SELECT could place its
// columns differently.
struct CFileColumns {
    int filename, content, type, stage, crc, version, actionId;
    CTimeColumns timestamp;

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
        // The pointer belongs to SQLite and is valid until the query steps on or is reset, so the
        // bytes must be handed to Write before the caller moves to another row.
        const unsigned char* bytes = q.GetBlobField(content, length);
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

CSQLiteSecureFileDAO::CSQLiteSecureFileDAO() : CSQLiteDAOBase(s_logger, "CSQLiteSecureFileDAO")
{
    QVN_TRACER(s_logger, "CSQLiteSecureFileDAO");
    PrepareStatements();
}

// The list must name each statement that PrepareStatements compiles. The catch keeps an exception
// from leaving the destructor, which would end the process.
CSQLiteSecureFileDAO::~CSQLiteSecureFileDAO()
{
    try {
        for (CppSQLite3Statement* s : {&m_exists, &m_get, &m_ofTypeAndAction, &m_ofType, &m_insert, &m_delete,
                                       &m_deleteAll, &m_byStage, &m_deleteByStage, &m_updateStage, &m_deleteByName,
                                       &m_deleteExact})
            s->Finalize();
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "~CSQLiteSecureFileDAO", e);
    }
}

// Stops at the first text that does not compile and logs it; the object is constructed all the
// same.
void CSQLiteSecureFileDAO::PrepareStatements()
{
    QVN_TRACER(s_logger, "PrepareStatements");
    try {
        m_exists = m_db->CompileStatement(kExists.c_str());
        m_get = m_db->CompileStatement(kGet.c_str());
        m_ofTypeAndAction = m_db->CompileStatement(kOfTypeAndAction.c_str());
        m_ofType = m_db->CompileStatement(kOfType.c_str());
        m_insert = m_db->CompileStatement(kInsert.c_str());
        m_delete = m_db->CompileStatement(kDelete.c_str());
        m_deleteAll = m_db->CompileStatement(kDeleteAll.c_str());
        m_byStage = m_db->CompileStatement(kByStage.c_str());
        m_deleteByStage = m_db->CompileStatement(kDeleteByStage.c_str());
        m_updateStage = m_db->CompileStatement(kUpdateStage.c_str());
        m_deleteByName = m_db->CompileStatement(kDeleteByName.c_str());
        m_deleteExact = m_db->CompileStatement(kDeleteExact.c_str());
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "PrepareStatements", e);
    }
}

// Carries out the updates and deletions except the replace in Save, which needs two statements to
// succeed together. Errors from bind and from ExecDML are treated alike: logged, the statement
// reset, false returned. Success does not tell whether a row matched.
template <typename Bind>
bool CSQLiteSecureFileDAO::Exec(CppSQLite3Statement& stmt, const char* method, Bind bind)
{
    try {
        bind();
        stmt.ExecDML();
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, method, e);
        ResetQuietly(stmt);
        return false;
    }
}

// Selects just the filename, so no content is loaded to answer the question. False can also mean
// that the query failed.
bool CSQLiteSecureFileDAO::SecureFileExists(Text filename, Text stagePattern, Text actionId)
{
    QVN_TRACER(s_logger, "SecureFileExists");
    try {
        BindText(m_exists, 1, filename);
        BindText(m_exists, 2, stagePattern);
        BindText(m_exists, 3, actionId);
        // Eof is false if the query stands on a row, hence the negation. The temporary query ends
        // with this line, but the statement still has to be reset below.
        const bool found = !m_exists.ExecQuery().Eof();
        m_exists.Reset();
        return found;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "SecureFileExists", e);
        ResetQuietly(m_exists);
        return false;
    }
}

// A pattern such as % may match the file at several stages; the first row that SQLite delivers is
// taken, in no set order. The pointer stays null if nothing matches.
ISecureFileDAO::FilePtr CSQLiteSecureFileDAO::GetSecureFile(Text filename, Text stagePattern, Text actionId)
{
    QVN_TRACER(s_logger, "GetSecureFile");
    FilePtr file;
    try {
        BindText(m_get, 1, filename);
        BindText(m_get, 2, stagePattern);
        BindText(m_get, 3, actionId);
        CppSQLite3Query q = m_get.ExecQuery();
        if (!q.Eof())
            CFileColumns(q).Read(q, file);
        // Has to follow the read, because resetting the statement ends the life of the blob
        // pointer that Read copies from.
        m_get.Reset();
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "GetSecureFile", e);
        ResetQuietly(m_get);
    }
    return file;
}

// Passes false to ReadList, so an empty action id is an ordinary key here and finds the files
// stored without an action.
ISecureFileDAO::FileList CSQLiteSecureFileDAO::GetSecureFiles(Text type, Text stagePattern, Text actionId)
{
    try {
        BindText(m_ofTypeAndAction, 1, type);
        BindText(m_ofTypeAndAction, 2, stagePattern);
        BindText(m_ofTypeAndAction, 3, actionId);
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "GetSecureFiles", e);
        return FileList();
    }
    return ReadList(m_ofTypeAndAction, "GetSecureFiles", false);
}

// Passes true, so files without an action id are left out: of three matching rows with action ids
// 7, empty and 9, two are returned.
ISecureFileDAO::FileList CSQLiteSecureFileDAO::GetSecureFiles(Text type, Text stagePattern)
{
    try {
        BindText(m_ofType, 1, type);
        BindText(m_ofType, 2, stagePattern);
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "GetSecureFiles", e);
        return FileList();
    }
    return ReadList(m_ofType, "GetSecureFiles", true);
}

// Reads all rows of a statement bound by the caller. withActionOnly filters after reading, so the
// content of a skipped row is loaded too.
ISecureFileDAO::FileList CSQLiteSecureFileDAO::ReadList(CppSQLite3Statement& stmt, const char* method,
                                                        bool withActionOnly)
{
    FileList list;
    try {
        CppSQLite3Query q = stmt.ExecQuery();
        if (!q.Eof()) {
            const CFileColumns columns(q);
            for (; !q.Eof(); q.NextRow()) {
                // Each row gets its own pointer and object. If Read throws midway, push_back is
                // not reached, so a half-filled file does not enter the list, while the files read
                // before it are still returned.
                FilePtr file;
                columns.Read(q, file);
                if (!withActionOnly || !file->ActionIDW().empty())
                    list.push_back(file);
            }
        }
        stmt.Reset();
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, method, e);
        ResetQuietly(stmt);
    }
    return list;
}

// Returns files of all types, with or without an action id, since the stage is the sole condition.
ISecureFileDAO::FileList CSQLiteSecureFileDAO::GetSecureFilesByStage(Text stagePattern)
{
    QVN_TRACER(s_logger, "GetSecureFilesByStage");
    try {
        BindText(m_byStage, 1, stagePattern);
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "GetSecureFilesByStage", e);
        return FileList();
    }
    return ReadList(m_byStage, "GetSecureFilesByStage", false);
}

// Moves a file from one stage to another if it is at oldStage now, compared exactly and not as a
// pattern. A file at some other stage is left alone, and the call still returns true.
bool CSQLiteSecureFileDAO::UpdateStage(Text filename, Text actionId, Text oldStage, Text newStage)
{
    QVN_TRACER(s_logger, "UpdateStage");
    return Exec(m_updateStage, "UpdateStage", [&] {
        // The numbers follow the SQL text and not the parameter list: the new stage comes first,
        // in SET, and the old one third, in WHERE. Both are text, so a swap would compile and go
        // unnoticed.
        BindText(m_updateStage, 1, newStage);
        BindText(m_updateStage, 2, filename);
        BindText(m_updateStage, 3, oldStage);
        BindText(m_updateStage, 4, actionId);
    });
}

bool CSQLiteSecureFileDAO::Remove(FileList files)
{
    QVN_TRACER(s_logger, "Remove");
    return ForEachInTransaction(s_logger, "Remove", files, [this](FilePtr f) { return Remove(f); }, __FILE__,
                                __LINE__);
}

// Takes just name, stage and action id from the object, so its content need not be loaded for a
// deletion.
bool CSQLiteSecureFileDAO::Remove(FilePtr file)
{
    QVN_TRACER(s_logger, "Remove");
    if (!file) {
        VAULTROW_LOG_NULL(s_logger, "Remove", "file");
        return true;
    }
    return Exec(m_delete, "RemoveSecureFile", [&] {
        BindText(m_delete, 1, file->Name());
        BindText(m_delete, 2, file->StageW());
        BindText(m_delete, 3, file->ActionIDW());
    });
}

// Empties the table, including rows whose stage is NULL, which a pattern of % would not reach.
bool CSQLiteSecureFileDAO::Remove()
{
    QVN_TRACER(s_logger, "Remove");
    return Exec(m_deleteAll, "Remove", [] {});
}

// The single text is a stage pattern, not a file name; use RemoveFilesByName for that.
bool CSQLiteSecureFileDAO::Remove(Text stagePattern)
{
    QVN_TRACER(s_logger, "Remove");
    return Exec(m_deleteByStage, "Remove", [&] { BindText(m_deleteByStage, 1, stagePattern); });
}

// Deletes the file at all its stages and for all its actions.
bool CSQLiteSecureFileDAO::RemoveFilesByName(Text filename)
{
    QVN_TRACER(s_logger, "Remove");
    return Exec(m_deleteByName, "RemoveFilesByName", [&] { BindText(m_deleteByName, 1, filename); });
}

bool CSQLiteSecureFileDAO::Save(FileList files)
{
    QVN_TRACER(s_logger, "Save");
    return ForEachInTransaction(s_logger, "Save", files, [this](FilePtr f) { return Save(f); }, __FILE__, __LINE__);
}

// Year 0 counts as no time set, and SQLite is then asked for the current local time. An error in
// that query is not caught here but passes to Save, which logs it and returns false.
std::wstring CSQLiteSecureFileDAO::TimestampText(const QVN::_QvnTM& tm)
{
    if (tm.year != 0)
        return FormatTimeText(tm);
    CppSQLite3Query q = m_db->ExecQuery(kNow);
    return q.Eof() ? std::wstring() : std::wstring(q.GetStringField(L"dateTime"));
}

// Replaces the row that has exactly this name, stage and action id, or adds one if there is none.
// Copies of the file at other stages or for other actions stay as they are.
bool CSQLiteSecureFileDAO::Save(FilePtr file)
{
    QVN_TRACER(s_logger, "Save");
    if (!file) {
        VAULTROW_LOG_NULL(s_logger, "Save", "file");
        return true;
    }
    try {
        // A list operation rolls back a failed replace itself; alone, the
        // savepoint keeps the old row when the insert fails.
        const auto replace = [&] {
            BindText(m_deleteExact, 1, file->Name());
            BindText(m_deleteExact, 2, file->StageW());
            BindText(m_deleteExact, 3, file->ActionIDW());
            // The deletion has to come before the insert: the new row has the same key and would
            // otherwise be deleted with the old one. For a file not stored yet it matches nothing,
            // which is no error.
            m_deleteExact.ExecDML();
            // These start values stand if Read leaves them unchanged: the row then gets NULL
            // content, size 0 and, as the year is 0, the current time.
            const unsigned char* content = nullptr;
            int size = 0;
            QVN::_QvnTM tm{};
            file->Read(&content, size, tm);
            BindText(m_insert, 1, file->Name());
            if (content)
                BindBlob(m_insert, 2, content, size);
            else
                m_insert.BindNull(2);
            BindText(m_insert, 3, TimestampText(tm));
            BindInt(m_insert, 4, size);
            BindText(m_insert, 5, file->TypeW());
            BindText(m_insert, 6, file->StageW());
            BindText(m_insert, 7, file->CrcW());
            BindText(m_insert, 8, file->VersionW());
            BindText(m_insert, 9, file->ActionIDW());
            m_insert.ExecDML();
        };
        if (m_db->IsInTransaction())
            replace();
        else
            InSavepoint(replace);
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "Save", e);
        // The error may stem from either statement, so both are reset and the next Save can bind
        // them again.
        ResetQuietly(m_deleteExact);
        ResetQuietly(m_insert);
        return false;
    }
}

} // namespace Vaultrow
