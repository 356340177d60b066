#include "dataaccess/db/StatementCache.h"

#include <sqlite3.h>

namespace Vaultrow {

std::size_t CStatementCache::CSqlHash::operator()(const std::wstring& s) const noexcept
{
    // FNV-1a over the length and eight characters spread over the text,
    // the last ones included.
    std::size_t h = 1469598103934665603ull ^ s.size();
    const std::size_t n = s.size();
    if (n == 0)
        return h;
    for (std::size_t k = 1; k <= 8; ++k)
        h = (h ^ static_cast<std::size_t>(s[n - 1 - (k * k * n) / 72 % n])) * 1099511628211ull;
    return h;
}

CStatementCache::~CStatementCache()
{
    Close();
}

sqlite3_stmt* CStatementCache::Take(const std::wstring& sql, CSlot*& slot)
{
    std::lock_guard<std::mutex> guard(m_lock);
    slot = nullptr;
    if (m_closed)
        return nullptr;
    auto it = m_slots.find(sql);
    if (it == m_slots.end()) {
        if (m_slots.size() >= kMaxTexts)
            return nullptr;
        it = m_slots.emplace(sql, CSlot()).first;
        it->second.idle.reserve(kMaxIdlePerSql);
    }
    slot = &it->second; // nodes never move: the slot outlives rehashing
    if (slot->idle.empty())
        return nullptr;
    sqlite3_stmt* stmt = slot->idle.back();
    slot->idle.pop_back();
    return stmt;
}

int CStatementCache::Give(CSlot* slot, sqlite3_stmt* stmt)
{
    if (!stmt)
        return SQLITE_OK;
    // A statement left stepping (a reader stopped early, an object destroyed
    // mid-row) would keep its read lock and hand its row to the next user.
    const int rc = sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (slot && !m_closed && sqlite3_db_handle(stmt) == m_db && slot->idle.size() < kMaxIdlePerSql) {
            slot->idle.push_back(stmt);
            return rc;
        }
    }
    sqlite3_finalize(stmt);
    return rc;
}

void CStatementCache::Close()
{
    std::vector<sqlite3_stmt*> done;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_closed = true;
        for (auto& entry : m_slots) {
            done.insert(done.end(), entry.second.idle.begin(), entry.second.idle.end());
            entry.second.idle.clear();
        }
    }
    for (sqlite3_stmt* stmt : done)
        sqlite3_finalize(stmt);
}

std::size_t CStatementCache::IdleCount(const std::wstring& sql)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_slots.find(sql);
    return it == m_slots.end() ? 0 : it->second.idle.size();
}

std::size_t CStatementCache::IdleCount()
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::size_t n = 0;
    for (const auto& entry : m_slots)
        n += entry.second.idle.size();
    return n;
}

} // namespace Vaultrow
