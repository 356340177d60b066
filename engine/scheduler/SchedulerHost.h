#pragma once
// What the scheduler needs of the thread that hosts it (the process
// manager; a test manager in the tests): the script side's IScriptManager
// and the manager's seven signals, each fired on the firing thread.
#include "engine/script/ScriptManager.h"
#include "platform/process/ProgramFilter.h"

#include <boost/function.hpp>
#include <boost/signals2/connection.hpp>

class ISchedulerHost : public IScriptManager {
public:
    // The signal kinds of ConnectEvent.
    enum EventKind {
        EVENTS_UPDATE = 1,
        SCRIPT_COMPLETE = 2,
        SCHEDULER_PAUSE = 3,
        SCHEDULER_RESUME = 4,
        ROUTER_PAUSE = 5,
        ROUTER_RESUME = 6,
        SHUTDOWN = 7,
    };

    // A connection that is not connected means failure (an unknown kind).
    virtual boost::signals2::connection ConnectEvent(int kind, const boost::function<void()>& slot) = 0;
    // The programs whose starts and ends the event mappings want, each
    // time the mappings are loaded: the host watches for those only.
    virtual void WantProcessEvents(const Platform::CProgramFilter& /*created*/,
                                   const Platform::CProgramFilter& /*deleted*/)
    {
    }
};
