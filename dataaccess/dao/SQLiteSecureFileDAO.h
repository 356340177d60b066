#pragma once
#include "dataaccess/ISecureFileDAO.h"
#include "dataaccess/dao/SQLiteDAOBase.h"

namespace Vaultrow {

class CSQLiteSecureFileDAO : public ISecureFileDAO, private CSQLiteDAOBase {
public:
    CSQLiteSecureFileDAO();
    virtual ~CSQLiteSecureFileDAO();

    bool SecureFileExists(Text filename, Text stagePattern, Text actionId) override;
    FilePtr GetSecureFile(Text filename, Text stagePattern, Text actionId) override;
    FileList GetSecureFiles(Text type, Text stagePattern, Text actionId) override;
    FileList GetSecureFiles(Text type, Text stagePattern) override;
    bool UpdateStage(Text filename, Text actionId, Text oldStage, Text newStage) override;
    bool ReplaceStage(Text filename, Text actionId, Text oldStage, Text newStage) override;
    bool Remove(FileList files) override;
    bool Remove(FilePtr file) override;
    bool Remove() override;
    bool Remove(Text stagePattern) override;
    bool RemoveFilesByName(Text filename) override;
    bool Save(FileList files) override;
    bool Save(FilePtr file) override;
    FileList GetSecureFilesByStage(Text stagePattern) override;
    bool InOneTransaction(const std::function<bool()>& body) override;
    bool LastReadFailed() const override { return m_lastReadFailed; }

private:
    void PrepareStatements();
    // Commits the transaction of InOneTransaction; rolls back when that fails.
    bool CommitBatch();
    // Every row of the statement that `bind()` binds, whole;
    // `withActionOnly` leaves out rows without an action id.
    template <typename Bind>
    FileList ReadList(const CDAOCall& call, CppSQLite3Statement& stmt, bool withActionOnly, Bind bind);
    // The date text of the insert: the timestamp, or the database's local
    // time now when it has no year.
    std::wstring TimestampText(const QVN::_QvnTM& tm);

    CppSQLite3Statement m_exists;         // 1
    CppSQLite3Statement m_get;            // 2
    CppSQLite3Statement m_ofTypeAndAction; // 3
    CppSQLite3Statement m_ofType;          // 4
    CppSQLite3Statement m_insert;         // 5
    CppSQLite3Statement m_delete;         // 6
    CppSQLite3Statement m_deleteAll;      // 7
    CppSQLite3Statement m_byStage;        // 8
    CppSQLite3Statement m_deleteByStage;  // 9
    CppSQLite3Statement m_updateStage;    // 10
    CppSQLite3Statement m_deleteByName;   // 11
    CppSQLite3Statement m_deleteExact;    // the replace of Save
};

} // namespace Vaultrow
