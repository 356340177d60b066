#pragma once
// The candidate keys of the agent database, tried in the order added, and
// the key file that records the value of the machine's key.
#include "dataaccess/crypt/SQLiteKeyTable.h"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class CSQLiteDBKey {
public:
    // Candidate kinds: 0 the machine value (the value given is replaced by
    // it), 1 no key (plain database), 2 the key of value 0, others: the key
    // of the value given.
    enum { KIND_MACHINE = 0, KIND_PLAIN = 1, KIND_ZERO = 2 };
    static constexpr int kKeyLength = 256;

    // Uses the key table from the setting file (or the built-in one), as
    // last read: the file is read again only when it changed.
    CSQLiteDBKey();
    explicit CSQLiteDBKey(const Vaultrow::CSQLiteKeyTable& table);
    virtual ~CSQLiteDBKey();
    CSQLiteDBKey(const CSQLiteDBKey&) = delete;
    CSQLiteDBKey& operator=(const CSQLiteDBKey&) = delete;

    void AddKey(int kind, uint32_t value);
    int GetKeyCount() const { return static_cast<int>(m_candidates.size()); }
    int GetKind(int index) const;
    uint32_t GetValue(int index) const;
    // Null for a plain candidate or an index out of range; else 256 bytes
    // that stay valid until the next GetKey on this object or its end.
    const unsigned char* GetKey(int index);

    int GetSelected() const { return m_selected; }
    void SetSelected(int index) { m_selected = index; }

    // Writes the key file of a candidate atomically (mode 0600). False when
    // the index is out of range or the file could not be written.
    bool WriteKeyFile(const wchar_t* path, int index) const;
    // The value a key file holds; false when it cannot be read.
    bool ReadKeyFile(const wchar_t* path, uint32_t& value) const;

    // The problem with the key table setting, if any (empty: none).
    const std::string& TableError() const { return m_tableError; }

private:
    std::vector<std::unique_ptr<std::pair<int, uint32_t>>> m_candidates;
    int m_selected = 0;
    std::string m_tableError; // before m_table: filled while it is loaded
    Vaultrow::CSQLiteKeyTable m_table;
    std::array<unsigned char, kKeyLength> m_key{};
};
