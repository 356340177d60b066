#pragma once
// Starts CBaseThread objects and plain functions on named threads, and
// waits for or joins them. Reached through
// CBedrockSingleton<QVN::ThreadMgr::CThreadUtils>::Instance().
#include "portability/BaseThread.h"
#include "portability/BedrockApi.h"
#include "portability/BedrockSingleton.h"
#include "logging/StringEx.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace QVN {
namespace ThreadMgr {

class BEDROCK_API CThreadUtils {
public:
    CThreadUtils& operator=(const CThreadUtils&) { return *this; }

    // Starts a thread that runs thread->Main(); the thread refers to the
    // object, which must outlive it. True when the thread runs. Main starts
    // only once the object holds the thread's handle and identifier.
    bool createThread(CBaseThread* thread);
    // Starts `body` on a thread; the result only carries the name and the
    // handle (its Main is never run). Empty when no thread was started.
    boost::shared_ptr<CBaseThread> createThread(QVN::basic_stringex<wchar_t> name,
                                                boost::function<void()> body);
    // Waits without limit until the thread has ended; the count is ignored.
    void killThread(CBaseThread* thread, int ignored);
    // A thread cannot be ended from outside safely here: always 0 (failure),
    // with errno ENOSYS and a log line.
    int terminateThread(void* handle, unsigned long exitCode);
    // thread->join(seconds); true when the thread has not ended in time.
    bool waitOnThreadJoin(CBaseThread* thread, int seconds);

private:
    friend class ::CBedrockSingleton<CThreadUtils>;
    CThreadUtils() = default;
};

} // namespace ThreadMgr
} // namespace QVN
