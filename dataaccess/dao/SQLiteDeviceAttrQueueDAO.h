/*
 * Declares the SQLite store for queued device attributes, which serves two interfaces: one for
 * saving, listing and removing records, the other for visiting rows by id and then removing them
 * or giving them back. Both work on the same table and connection. The SQLite base class is
 * inherited privately, so its helpers are not open to users of this class.
 */
#pragma once
#include "dataaccess/IDeviceAttrQueueDAO.h"
#include "dataaccess/IQueuedAttrReader.h"
#include "dataaccess/dao/SQLiteDAOBase.h"

namespace Vaultrow {

class CSQLiteDeviceAttrQueueDAO : public IDeviceAttrQueueDAO, public IQueuedAttrReader, private CSQLiteDAOBase {
public:
    using Text = IDeviceAttrQueueDAO::Text;

    // Takes the connection bound to this thread if there is one, else one from the system
    // database.
    CSQLiteDeviceAttrQueueDAO();
    // On the connection of a CDAOTransaction.
    explicit CSQLiteDeviceAttrQueueDAO(boost::intrusive_ptr<CppSQLite3DB> shared);
    ~CSQLiteDeviceAttrQueueDAO();

    AttrPtr GetDeviceAttrQueue(Text level, Text name) override;
    AttrList GetDeviceAttrQueueList(int status, Text destId, int mode) override;
    AttrList GetDeviceAttrQueueList(int status, Text destId) override;
    bool Save(AttrList attrs) override;
    bool Save(AttrPtr attr) override;
    bool Remove(int status, Text destId, Text level, int mode) override;
    bool Remove(int status, Text destId, Text level, Text name, int mode) override;
    bool Remove(int status, Text destId) override;
    bool Remove(AttrList attrs) override;
    bool Remove(AttrPtr attr) override;
    bool Remove() override;
    bool UpdateStatus(int status, Text destId) override;
    bool ForEachQueuedAttr(int status, const Text& destId, const IQueuedAttrReader::Visit& visit) override;
    // Expects ids from ForEachQueuedAttr, with the same status and destination.
    bool RemoveQueuedAttrs(int status, const Text& destId, const std::vector<std::int64_t>& ids) override;
    // On failure replaced is 0 and the rows keep their status.
    bool GiveBackQueuedAttrs(int inFlight, int waiting, const Text& destId, int& replaced) override;

private:
    void PrepareStatements();

    // Statements stay compiled between calls and each holds one set of bound values, so two calls
    // must not use the same one at once.
    CppSQLite3Statement m_one;               // 1
    CppSQLite3Statement m_listByLevel;       // 2
    CppSQLite3Statement m_insert;            // 3
    CppSQLite3Statement m_deleteOne;         // 4
    CppSQLite3Statement m_deleteAll;         // 5
    CppSQLite3Statement m_deleteByStatus;    // 6
    CppSQLite3Statement m_setStatus;         // 7
    CppSQLite3Statement m_deleteByName;      // 8
    CppSQLite3Statement m_deleteByLevel;     // 9
    CppSQLite3Statement m_listByMode;        // 10
    CppSQLite3Statement m_listWithIds;       // ForEachQueuedAttr
    CppSQLite3Statement m_deleteById;        // RemoveQueuedAttrs
    CppSQLite3Statement m_deleteReplaced;    // GiveBackQueuedAttrs
};

} // namespace Vaultrow
