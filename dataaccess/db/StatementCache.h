#pragma once
// Compiled statements of one open connection, kept by their SQL text. A data
// access object lives for a call or two, so compiling its statements every
// time cost more than the call itself; the connection outlives it and keeps
// them instead.
//
// A statement is handed out only while nobody else holds it (a second user
// of the same text at the same time gets a fresh one) and comes back reset,
// its parameters cleared. Closing the cache finalizes what it keeps; a
// statement given back after that is finalized at once.
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace Vaultrow {

class CStatementCache {
public:
    // Kept per text (nesting and two objects alive at once need more than
    // one), and distinct texts kept per connection: beyond them statements
    // are simply finalized.
    static constexpr std::size_t kMaxIdlePerSql = 4;
    static constexpr std::size_t kMaxTexts = 256;

    // The statements of one SQL text.
    struct CSlot {
        std::vector<sqlite3_stmt*> idle;
    };

    explicit CStatementCache(sqlite3* db) : m_db(db) {}
    ~CStatementCache();
    CStatementCache(const CStatementCache&) = delete;
    CStatementCache& operator=(const CStatementCache&) = delete;

    // An idle statement for `sql` (null when none), and in `slot` where to
    // give it, or one compiled for it, back (null: the text is not kept).
    sqlite3_stmt* Take(const std::wstring& sql, CSlot*& slot);
    // Takes a statement back: reset and cleared, or finalized when the
    // cache is closed or full. The answer is what the reset (or finalize)
    // reported, as finalizing it would have.
    int Give(CSlot* slot, sqlite3_stmt* stmt);
    // Finalizes every kept statement; later gives finalize.
    void Close();

    std::size_t IdleCount(const std::wstring& sql);
    std::size_t IdleCount();

private:
    // The texts differ mostly near their ends and in length; a sample is
    // enough for the bucket, the full compare decides.
    struct CSqlHash {
        std::size_t operator()(const std::wstring& s) const noexcept;
    };

    sqlite3* const m_db;
    std::mutex m_lock;
    bool m_closed = false;
    std::unordered_map<std::wstring, CSlot, CSqlHash> m_slots;
};

} // namespace Vaultrow
