#include "portability/BaseThread.h"

#include <boost/chrono/duration.hpp>

#include <utility>

namespace QVN {
namespace ThreadMgr {

void* const CBaseThread::INVALID_HANDLE = reinterpret_cast<void*>(~std::uintptr_t(0));

CBaseThread::CBaseThread(QVN::basic_stringex<wchar_t> name) : m_name(std::move(name)) {}

CBaseThread::~CBaseThread()
{
    if (m_thread.joinable())
        m_thread.detach();
}

void CBaseThread::Main() {}
unsigned short CBaseThread::getStatus() { return m_status.load(std::memory_order_relaxed); }
unsigned short CBaseThread::getSubStatus() { return m_subStatus.load(std::memory_order_relaxed); }

void CBaseThread::SetStatus(unsigned short status, unsigned short subStatus)
{
    m_status.store(status, std::memory_order_relaxed);
    m_subStatus.store(subStatus, std::memory_order_relaxed);
}

void CBaseThread::SetStatus(unsigned short status) { m_status.store(status, std::memory_order_relaxed); }
bool CBaseThread::InitOk() const { return m_initOk.load(std::memory_order_relaxed); }
bool CBaseThread::InUse() { return m_inUse.load(std::memory_order_relaxed); }
bool CBaseThread::Active() { return m_thread.joinable() && InUse(); }
bool CBaseThread::Running() { return getStatus() == STATUS_RUNNING; }
void CBaseThread::SetSubStatus(unsigned short subStatus) { m_subStatus.store(subStatus, std::memory_order_relaxed); }

void CBaseThread::operator()() { Main(); }

void* CBaseThread::getNativeThreadId()
{
    if (!m_thread.joinable())
        return INVALID_HANDLE;
    return reinterpret_cast<void*>(m_thread.native_handle());
}

boost::thread::id CBaseThread::getThreadId() { return m_threadId; }
void CBaseThread::setThreadId(boost::thread::id id) { m_threadId = id; }
boost::thread CBaseThread::getThread() { return std::move(m_thread); }

void CBaseThread::setThread(boost::thread thread)
{
    if (m_thread.joinable())
        m_thread.detach();
    m_thread = std::move(thread);
}

QVN::basic_stringex<wchar_t> CBaseThread::getThreadName() { return m_name; }
bool CBaseThread::isJoinable() { return m_thread.joinable(); }

void CBaseThread::join(int seconds)
{
    if (!m_thread.joinable())
        return;
    if (seconds == 0) {
        m_thread.join();
        return;
    }
    if (seconds > 0)
        m_thread.try_join_for(boost::chrono::seconds(seconds));
    else
        m_thread.try_join_for(boost::chrono::seconds(0));
    m_thread.interrupt();
}

void CBaseThread::detach()
{
    if (m_thread.joinable())
        m_thread.detach();
}

} // namespace ThreadMgr
} // namespace QVN
