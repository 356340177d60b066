#pragma once
#include <functional>

// The stored-file operations that CDBFile makes on this thread while `body`
// runs share one transaction of the agent database (one disk sync for an
// update's files instead of one each). Each file's operation keeps its own
// outcome and log lines; what was saved before `body` fails stays saved, as
// it did one by one. False when `body` or the commit fails. A crash before
// the commit loses the whole batch, so the caller's journal must hold what a
// replay needs to undo anything else `body` changed.
class CDBFileBatch {
public:
    static bool Run(const std::function<bool()>& body);
};
