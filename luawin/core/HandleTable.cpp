#include "luawin/core/HandleTable.h"

#include <unistd.h>
#include <vector>

namespace Sysbind {

namespace {
constexpr uint32_t kStep = 4;
constexpr uint32_t kLimit = 0x80000000u; // registry root keys start here
} // namespace

CFdHandle::~CFdHandle()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

CHandleTable& CHandleTable::Instance()
{
    // Never destroyed: script threads may still close handles while the
    // process exits.
    static CHandleTable* table = new CHandleTable();
    return *table;
}

uint32_t CHandleTable::Add(std::shared_ptr<CHandleObject> object)
{
    if (!object)
        return 0;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_entries.size() >= kMaxHandles)
        return 0;
    // The counter moves on and wraps; a number still in use is passed by.
    for (;;) {
        const uint32_t h = m_next;
        m_next += kStep;
        if (m_next >= kLimit)
            m_next = kStep;
        if (m_entries.emplace(h, object).second)
            return h;
    }
}

std::shared_ptr<CHandleObject> CHandleTable::Find(uint32_t handle, KindMask kinds) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_entries.find(handle);
    if (it == m_entries.end() || (MaskOf(it->second->Kind()) & kinds) == 0)
        return nullptr;
    return it->second;
}

bool CHandleTable::Close(uint32_t handle, KindMask kinds)
{
    std::shared_ptr<CHandleObject> gone;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto it = m_entries.find(handle);
        if (it == m_entries.end() || (MaskOf(it->second->Kind()) & kinds) == 0)
            return false;
        gone = std::move(it->second);
        m_entries.erase(it);
    }
    // Released outside the lock: closing a named object takes its own locks.
    return true;
}

void CHandleTable::CloseAll()
{
    std::unordered_map<uint32_t, std::shared_ptr<CHandleObject>> gone;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        gone.swap(m_entries);
    }
}

std::size_t CHandleTable::Count() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entries.size();
}

} // namespace Sysbind
