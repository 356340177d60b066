/*
 * Starts Boost threads and ties them to CBaseThread objects. One createThread runs a caller's
 * object and holds its body back until handle and identifier are stored; the other runs a plain
 * function and returns a new holder for it. Waiting and killing both come down to
 * CBaseThread::join.
 */
#include "portability/ThreadUtils.h"
#include "logging/Logger.h"
#include "platform/process/ThreadName.h"

#include <cerrno>
#include <future>
#include <memory>
#include <utility>

namespace QVN {
namespace ThreadMgr {

namespace {
CLogger s_boostThreadUtilsLogger("CThreadUtils");
}

bool CThreadUtils::createThread(CBaseThread* thread)
{
    if (!thread) {
        QVN_LOG(s_boostThreadUtilsLogger, ERROR, L"[CThreadUtils::createThread] no thread object given");
        return false;
    }
    // Main waits until the handle and identifier are stored, so a body that
    // reads them sees them set and does not race with this function.
    auto stored = std::make_shared<std::promise<void>>();
    // Shared because boost::thread copies the body, and a plain future cannot be copied.
    std::shared_future<void> ready = stored->get_future().share();
    boost::thread t;
    try {
        auto body = [thread, ready] {
            ready.wait();
            (*thread)();
        };
        if (thread->getStackSize() != 0) {
            boost::thread::attributes attributes;
            attributes.set_stack_size(thread->getStackSize());
            t = boost::thread(attributes, body);
        } else {
            t = boost::thread(body);
        }
    } catch (const boost::thread_resource_error& e) {
        // A task limit reached: the caller hears false, as from a thread
        // that did not start, and can say so rather than unwind.
        QVN_LOG(s_boostThreadUtilsLogger, ERROR,
                L"[CThreadUtils::createThread] " << thread->getThreadName() << L" cannot start: " << e.what());
        // Nothing has been stored in the object yet, so it holds what it held before the call.
        return false;
    }
    // Read before the move below, which leaves t without an identifier.
    const boost::thread::id id = t.get_id();
    thread->setThreadId(id);
    thread->setThread(std::move(t));
    // Lets the body run; it must come after both setters.
    stored->set_value();

    // Stays true for a body that has already returned, until someone joins or detaches it.
    const bool ok = thread->isJoinable();
    if (ok)
        QVN_LOG(s_boostThreadUtilsLogger, DEBUG, L"Boost thread creation succesful " << thread->getThreadName() << L" " << id);
    else
        QVN_LOG(s_boostThreadUtilsLogger, DEBUG, L"Boost thread creation failed " << thread->getThreadName() << L" " << id);
    return ok;
}

boost::shared_ptr<CBaseThread> CThreadUtils::createThread(QVN::basic_stringex<wchar_t> name,
                                                           boost::function<void()> body)
{
    // Refused here because calling an empty function would throw inside the new thread.
    if (!body) {
        QVN_LOG(s_boostThreadUtilsLogger, ERROR, L"[CThreadUtils::createThread] no thread body given for " << name);
        return boost::shared_ptr<CBaseThread>();
    }
    boost::thread t;
    try {
        // Captures a copy of the name, which is still needed for the error message and the holder.
        // The body starts at once, as it has no access to the holder.
        t = boost::thread([name, body = std::move(body)] {
            Platform::SetCurrentThreadName(name);
            body();
        });
    } catch (const boost::thread_resource_error& e) {
        QVN_LOG(s_boostThreadUtilsLogger, ERROR, L"[CThreadUtils::createThread] " << name << L" cannot start: " << e.what());
        return boost::shared_ptr<CBaseThread>();
    }
    if (!t.joinable())
        return boost::shared_ptr<CBaseThread>();
    // The thread does not refer to this object: dropping the last pointer detaches the thread and
    // it runs on.
    boost::shared_ptr<CBaseThread> holder(new CBaseThread(std::move(name)));
    holder->setThreadId(t.get_id());
    holder->setThread(std::move(t));
    return holder;
}

// Ends nothing by force: waits without limit until the thread returns, and does not interrupt it.
void CThreadUtils::killThread(CBaseThread* thread, int /*ignored*/)
{
    if (thread)
        thread->join(0);
}

int CThreadUtils::terminateThread(void* handle, unsigned long exitCode)
{
    QVN_LOG(s_boostThreadUtilsLogger, ERROR, L"[CThreadUtils::terminateThread] ending a thread from outside is not supported here; thread "
                                 << handle << L" exit code " << exitCode << L" left running");
    // Set after logging, which could itself change errno.
    errno = ENOSYS;
    return 0;
}

// True means the thread is still held, as after a timeout; false means it has ended, was not held,
// or no object was given.
bool CThreadUtils::waitOnThreadJoin(CBaseThread* thread, int seconds)
{
    if (!thread)
        return false;
    thread->join(seconds);
    return thread->isJoinable();
}

} // namespace ThreadMgr
} // namespace QVN
