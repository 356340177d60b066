#pragma once
// Script results waiting to be sent to the server (table
// script_result_queue), each with a status and a destination id.
#include "dataaccess/ScriptResultQueue.h"
#include "dataaccess/VaultrowApi.h"
#include "logging/StringEx.h"

#include <boost/shared_ptr.hpp>

#include <vector>

namespace Vaultrow {

// The upload cycle: UpdateStatus(1, dest) marks the queued rows,
// GetScriptResultQueueList(1, dest) reads exactly them, Remove(1, dest)
// deletes them after the upload; a row saved in between keeps its status 0.
// Failures are logged and reported as false, an empty pointer or the rows
// read so far. -1000 and the empty text are written as NULL; a NULL integer
// reads back as 0, a NULL mod date as -1000 in every part.
class VAULTROW_API IScriptResultQueueDAO {
public:
    using Text = QVN::basic_stringex<wchar_t>;
    using ResultPtr = boost::shared_ptr<CScriptResultQueue>;
    using ResultList = std::vector<ResultPtr>;

    IScriptResultQueueDAO() = default;
    IScriptResultQueueDAO(const IScriptResultQueueDAO&) = default;
    IScriptResultQueueDAO& operator=(const IScriptResultQueueDAO&) = default;

    virtual ResultPtr GetScriptResultQueue(Text actionId, int actionSeq) = 0;
    virtual ResultList GetScriptResultQueueList(int status, const Text& destId) = 0;
    virtual bool Save(ResultList results) = 0;
    // Appends a row; a mod date of year 0 is stored as the local time now.
    virtual bool Save(ResultPtr result) = 0;
    virtual bool Remove(int status, const Text& destId) = 0;
    virtual bool Remove(ResultList results) = 0;
    // Every row of the result's action id and sequence.
    virtual bool Remove(ResultPtr result) = 0;
    virtual bool Remove() = 0;
    // Sets the status of every row of the destination.
    virtual bool UpdateStatus(int status, const Text& destId) = 0;

protected:
    ~IScriptResultQueueDAO() = default;
};

} // namespace Vaultrow
