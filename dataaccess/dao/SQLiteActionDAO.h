#pragma once
#include "dataaccess/IActionDAO.h"
#include "dataaccess/dao/SQLiteDAOBase.h"
#include "dataaccess/VaultrowApi.h"

namespace Vaultrow {

// Exported: SetActive is reached only through this class.
class VAULTROW_API CSQLiteActionDAO : public IActionDAO, private CSQLiteDAOBase {
public:
    CSQLiteActionDAO();
    // On the connection of a CDAOTransaction.
    explicit CSQLiteActionDAO(boost::intrusive_ptr<CppSQLite3DB> shared);
    ~CSQLiteActionDAO();

    ActionList GetAction(int updateStatus) override;
    ActionPtr GetAction(Text actionId) override;
    ActionList GetActions() override;
    bool LastReadFailed() const override { return m_lastReadFailed; }
    QVN::_QvnTM GetMaxLastRun() override;
    ActionList GetRunActions(int updateStatus, int maxCount) override;
    ActionPtr GetNextActionToRun(int updateStatus) override;
    ActionList GetRunActions(int updateStatus, int maxCount, const QVN::_QvnTM& localNow) override;
    ActionPtr GetNextActionToRun(int updateStatus, const QVN::_QvnTM& localNow) override;
    bool SetStatus(int updateStatus) override;
    bool SetActionResult(ActionPtr action) override;
    bool SetNextRun(Text actionIdPattern, QVN::_QvnTM nextRun) override;
    bool SetNextRunExact(Text actionId, QVN::_QvnTM nextRun) override;
    bool Save(ActionList actions) override;
    bool Save(ActionPtr action) override;
    bool Remove(ActionList actions) override;
    bool Remove(int updateStatus) override;
    bool Remove(ActionPtr action) override;
    bool Remove() override;
    // Sets `active` of every action (the empty text: NULL).
    virtual bool SetActive(Text active);

private:
    VAULTROW_LOCAL void PrepareStatements();
    // Reads up to maxCount rows (-1: all) of the statement that `bind()`
    // binds, with room made for `expected` rows.
    template <typename Bind>
    VAULTROW_LOCAL ActionList ReadList(const CDAOCall& call, CppSQLite3Statement& stmt, Bind bind, int maxCount = -1,
                                       std::size_t expected = 0);
    // The actions of a status (0 when the count fails).
    VAULTROW_LOCAL std::size_t CountOfStatus(int updateStatus);
    template <typename Bind>
    VAULTROW_LOCAL ActionPtr ReadOne(const CDAOCall& call, CppSQLite3Statement& stmt, Bind bind);

    CppSQLite3Statement m_byId;
    CppSQLite3Statement m_byStatus;
    CppSQLite3Statement m_dueAt;
    CppSQLite3Statement m_dueAtLimited;
    CppSQLite3Statement m_nextAt;
    CppSQLite3Statement m_all;
    CppSQLite3Statement m_insert;
    CppSQLite3Statement m_deleteAll;
    CppSQLite3Statement m_deleteById;
    CppSQLite3Statement m_deleteByStatus;
    CppSQLite3Statement m_setStatus;
    CppSQLite3Statement m_setResult;
    CppSQLite3Statement m_setNextRun;
    CppSQLite3Statement m_setNextRunExact;
    CppSQLite3Statement m_lastRun;
    CppSQLite3Statement m_setActive;
    CppSQLite3Statement m_countByStatus;
};

} // namespace Vaultrow
