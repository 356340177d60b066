#pragma once
// One row of table userprofile: a key/value entry; a key may have several,
// told apart by their ordinal.
#include "dataaccess/VaultrowApi.h"
#include "logging/StringEx.h"

namespace Vaultrow {

class VAULTROW_API CUserProfileEntry {
public:
    using Text = QVN::basic_stringex<wchar_t>;

    CUserProfileEntry(Text key, Text value) : m_key(key), m_value(value), m_ordinal(0) {}
    CUserProfileEntry(Text key, Text value, int ordinal) : m_key(key), m_value(value), m_ordinal(ordinal) {}
    CUserProfileEntry(const CUserProfileEntry&) = default;
    CUserProfileEntry& operator=(const CUserProfileEntry&) = default;
    ~CUserProfileEntry() = default;

    Text GetKey() const { return m_key; }
    Text GetValue() const { return m_value; }
    int GetOrdinal() const { return m_ordinal; }
    void SetValue(const Text& value) { m_value = value; }

private:
    Text m_key;
    Text m_value;
    int m_ordinal;
};

} // namespace Vaultrow
