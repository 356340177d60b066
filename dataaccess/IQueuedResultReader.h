#pragma once
// Queued script results read one row at a time, their texts as stored
// (UTF-8): an upload writes its document straight from the rows, without
// holding every row, each text widened, at once. The script result queue
// DAO of the factory offers it beside IScriptResultQueueDAO; reach it with
// a dynamic_cast of that DAO.
#include "dataaccess/VaultrowApi.h"
#include "logging/StringEx.h"
#include "portability/QvnTime.h"

#include <functional>
#include <string_view>

namespace Vaultrow {

// One row as GetScriptResultQueueList would give it (a NULL integer 0, a
// NULL mod date -1000 in every part); the texts are valid during the visit
// only.
struct CQueuedResultRow {
    std::string_view actionId;
    std::string_view scriptId;
    std::string_view result;
    int actionSeq = 0;
    int endSeq = 0;
    int actionStatus = 0;
    int errorCode = 0;
    QVN::_QvnTM modDate{};
};

class VAULTROW_API IQueuedResultReader {
public:
    using Text = QVN::basic_stringex<wchar_t>;
    using Visit = std::function<void(const CQueuedResultRow&)>;

    IQueuedResultReader() = default;
    IQueuedResultReader(const IQueuedResultReader&) = default;
    IQueuedResultReader& operator=(const IQueuedResultReader&) = default;

    // The rows GetScriptResultQueueList(status, destId) reads, in its order,
    // each handed to `visit`. False, logged, when reading failed; the rows
    // visited before stand. An exception from `visit` ends the read (the
    // statement released) and goes on to the caller.
    virtual bool ForEachQueuedResult(int status, const Text& destId, const Visit& visit) = 0;

protected:
    ~IQueuedResultReader() = default;
};

} // namespace Vaultrow
