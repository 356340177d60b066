#pragma once
// Queued device attributes read one row at a time, their texts as stored
// (UTF-8), each with the id of its row, and exactly those rows removed
// afterwards: an upload deletes only what it sent, never a row that took
// the same status after its read. The device attribute queue DAO of the
// factory offers it beside IDeviceAttrQueueDAO; reach it with a
// dynamic_cast of that DAO.
#include "dataaccess/VaultrowApi.h"
#include "logging/StringEx.h"
#include "portability/QvnTime.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace Vaultrow {

// One row as GetDeviceAttrQueueList would give it (a NULL mode 0, a NULL
// mod date -1000 in every part); the texts are valid during the visit only.
struct CQueuedAttrRow {
    std::int64_t id = 0;
    std::string_view level;
    std::string_view name;
    std::string_view value;
    int mode = 0;
    QVN::_QvnTM modDate{};
};

class VAULTROW_API IQueuedAttrReader {
public:
    using Text = QVN::basic_stringex<wchar_t>;
    using Visit = std::function<void(const CQueuedAttrRow&)>;

    IQueuedAttrReader() = default;
    IQueuedAttrReader(const IQueuedAttrReader&) = default;
    IQueuedAttrReader& operator=(const IQueuedAttrReader&) = default;

    // The rows GetDeviceAttrQueueList(status, destId) reads, in its order
    // (by level, then as queued), each handed to `visit`. False, logged,
    // when reading failed; the rows visited before stand. An exception from
    // `visit` ends the read (the statement released) and goes on to the
    // caller.
    virtual bool ForEachQueuedAttr(int status, const Text& destId, const Visit& visit) = 0;
    // Deletes the rows of `ids` that still have that status and
    // destination, all in one transaction: false, logged and nothing
    // deleted when any delete fails.
    virtual bool RemoveQueuedAttrs(int status, const Text& destId, const std::vector<std::int64_t>& ids) = 0;
    // Gives the rows of `inFlight` status back, in one transaction: deletes
    // those in overwrite mode (0) that a row of `waiting` status in that
    // mode with the same level and name has replaced meanwhile, then sets
    // every row of the destination to `waiting`. `replaced` gets the number
    // deleted. False, logged and nothing changed when a statement fails.
    virtual bool GiveBackQueuedAttrs(int inFlight, int waiting, const Text& destId, int& replaced) = 0;

protected:
    ~IQueuedAttrReader() = default;
};

} // namespace Vaultrow
