/*
 * Declares the script store, which serves two interfaces: one that exchanges whole script objects,
 * and one that streams light rows of an action to a visitor. Both work on the same connection and
 * the statements compiled for it.
 */
#pragma once
#include "dataaccess/IActionScriptReader.h"
#include "dataaccess/IScriptDAO.h"
#include "dataaccess/dao/SQLiteDAOBase.h"

namespace Vaultrow {

class CSQLiteScriptDAO : public IScriptDAO, public IActionScriptReader, private CSQLiteDAOBase {
public:
    using Text = IScriptDAO::Text;

    CSQLiteScriptDAO();
    // On the connection of a CDAOTransaction.
    explicit CSQLiteScriptDAO(boost::intrusive_ptr<CppSQLite3DB> shared);
    ~CSQLiteScriptDAO();

    ScriptPtr GetScript(Text actionId, int actionSeq) override;
    ScriptList GetScripts(Text actionId) override;
    ScriptList GetScripts() override;
    bool SetStatus(int updateStatus) override;
    // Updates the outcome of a run in an existing row; Save is what creates rows.
    bool SetScriptResult(ScriptPtr script) override;
    bool Save(ScriptList scripts) override;
    bool Save(ScriptPtr script) override;
    bool Remove(ScriptList scripts) override;
    bool Remove(int updateStatus) override;
    bool Remove(Text actionId) override;
    bool Remove(ScriptPtr script) override;
    bool Remove() override;
    // Returns false if the read failed, not if the action has no scripts.
    bool ForEachScriptOf(const Text& actionId, const Visit& visit) override;

private:
    void PrepareStatements();

    // Each statement holds one set of bound values and one position, so an object can't run the
    // same statement twice at once.
    CppSQLite3Statement m_one;
    CppSQLite3Statement m_insert;
    CppSQLite3Statement m_deleteOne;
    CppSQLite3Statement m_deleteByAction;
    CppSQLite3Statement m_deleteByStatus;
    CppSQLite3Statement m_deleteAll;
    CppSQLite3Statement m_setStatus;
    CppSQLite3Statement m_setResult;
    CppSQLite3Statement m_all;
    CppSQLite3Statement m_byAction;
    CppSQLite3Statement m_rowsByAction;
};

} // namespace Vaultrow
