#pragma once
// The 1024-byte table from which database keys are derived, and the four
// positions at which the key file hides its value.
//
// An administrator may replace them with a setting file readable by its
// owner only (mode 0600), <root>/etc/quorvane/dbkey.conf:
//   table=<2048 hex digits: sections 0 and 1 must each be a permutation of 0-255>
//   positions=<four distinct numbers 0-255, comma-separated>
// When the file is absent the built-in table of the first release applies.
#include <array>
#include <string>

namespace Vaultrow {

class CSQLiteKeyTable {
public:
    static constexpr std::size_t kTableSize = 1024;

    // The built-in table and positions.
    CSQLiteKeyTable();

    // The setting file's table, or the built-in one when the file is absent.
    // A file that is unsafe (group/other access, foreign owner) or malformed
    // is not used: `error` then says why and the built-in table applies.
    static CSQLiteKeyTable Load(std::string& error);
    // Load's answer, read once per process and again only when the setting
    // file changes (one stat per call decides).
    static CSQLiteKeyTable Cached(std::string& error);
    static std::string SettingPath();

    // Section 0: byte source and key-file write order; 1: key-byte positions;
    // 2: byte source used complemented; 3: byte source.
    const unsigned char* Section(int n) const { return m_table.data() + 256 * n; }
    const std::array<int, 4>& Positions() const { return m_positions; }

private:
    std::array<unsigned char, kTableSize> m_table;
    std::array<int, 4> m_positions;
};

} // namespace Vaultrow
