#pragma once
// The scheduled actions of table action: due and next actions for the
// scheduler, replacement of downloaded actions, outcome of each run.
#include "dataaccess/Action.h"
#include "dataaccess/VaultrowApi.h"
#include "logging/StringEx.h"
#include "portability/QvnTime.h"

#include <boost/shared_ptr.hpp>

#include <vector>

namespace Vaultrow {

// Failures are logged and reported as false, an empty pointer or the rows
// read so far. -1000 and the empty text are written as NULL; a NULL integer
// reads back as -1000.
class VAULTROW_API IActionDAO {
public:
    using Text = QVN::basic_stringex<wchar_t>;
    using ActionPtr = boost::shared_ptr<CAction>;
    using ActionList = std::vector<ActionPtr>;

    IActionDAO() = default;
    IActionDAO(const IActionDAO&) = default;
    IActionDAO& operator=(const IActionDAO&) = default;

    virtual ActionList GetAction(int updateStatus) = 0;
    virtual ActionPtr GetAction(Text actionId) = 0;
    virtual ActionList GetActions() = 0;
    // The latest last run of all actions; all zero when none has one.
    virtual QVN::_QvnTM GetMaxLastRun() = 0;
    // Actions of that status whose next run is not later than local now,
    // by next run then priority (NULL first); at most maxCount of them,
    // -1 meaning no limit, 0 or another negative value none.
    virtual ActionList GetRunActions(int updateStatus, int maxCount) = 0;
    // The first action of that status whose next run is not earlier than now.
    virtual ActionPtr GetNextActionToRun(int updateStatus) = 0;
    // The same two against a given local time instead of the database's own
    // clock: a caller with its own clock (the scheduler) then reads the rows
    // its clock says are due. An all-zero time matches nothing.
    virtual ActionList GetRunActions(int updateStatus, int maxCount, const QVN::_QvnTM& localNow) = 0;
    virtual ActionPtr GetNextActionToRun(int updateStatus, const QVN::_QvnTM& localNow) = 0;
    virtual bool SetStatus(int updateStatus) = 0;
    // Writes last run, next run, next sequence and action status.
    virtual bool SetActionResult(ActionPtr action) = 0;
    // Sets the next run of the action whose id is exactly the text (its "_"
    // and "%" then stand for themselves); when no action has that id, of
    // every action whose id matches the text as a LIKE pattern ("%": all).
    virtual bool SetNextRun(Text actionIdPattern, QVN::_QvnTM nextRun) = 0;
    // Sets the next run of the action whose id is exactly the text, never
    // read as a pattern: an id taken from the table (or an event's mapping)
    // that has gone meanwhile moves nothing.
    virtual bool SetNextRunExact(Text actionId, QVN::_QvnTM nextRun) = 0;
    // All in one transaction: the first failure undoes the others.
    virtual bool Save(ActionList actions) = 0;
    // Replaces the row of the action's id; a failed insert keeps the old row.
    virtual bool Save(ActionPtr action) = 0;
    virtual bool Remove(ActionList actions) = 0;
    virtual bool Remove(int updateStatus) = 0;
    virtual bool Remove(ActionPtr action) = 0;
    virtual bool Remove() = 0;
    // Whether the last read of actions stopped on a failure: its empty
    // pointer or list (the rows read so far) is then no answer.
    virtual bool LastReadFailed() const { return false; }

protected:
    // Deleted only as its implementation (the factory's shared pointer).
    ~IActionDAO() = default;
};

} // namespace Vaultrow
