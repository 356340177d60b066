#pragma once
// The key/value entries of table userprofile; a key may have several,
// told apart by their ordinal.
#include "dataaccess/UserProfileEntry.h"
#include "dataaccess/VaultrowApi.h"
#include "logging/StringEx.h"

#include <boost/shared_ptr.hpp>

#include <vector>

namespace Vaultrow {

// Failures are logged and reported as false, an empty pointer or the rows
// read so far. An ordinal of -1000 is stored as NULL and reads back as 0.
class VAULTROW_API IUserProfileEntryDAO {
public:
    using Text = QVN::basic_stringex<wchar_t>;
    using EntryPtr = boost::shared_ptr<CUserProfileEntry>;
    using EntryList = std::vector<EntryPtr>;

    IUserProfileEntryDAO() = default;
    IUserProfileEntryDAO(const IUserProfileEntryDAO&) = default;
    IUserProfileEntryDAO& operator=(const IUserProfileEntryDAO&) = default;

    // The first entry of the key.
    virtual EntryPtr GetUserProfileEntry(Text key) = 0;
    // Every entry, by key then ordinal.
    virtual EntryList GetUserProfileEntries() = 0;
    // The entries of the key, by ordinal.
    virtual EntryList GetUserProfileEntries(Text key) = 0;
    virtual bool Save(EntryList entries) = 0;
    // Replaces the entries of the key with that ordinal or none (NULL).
    virtual bool Save(EntryPtr entry) = 0;
    virtual bool Remove(EntryList entries) = 0;
    // Deletes the entries of the key with that ordinal or none (NULL).
    virtual bool Remove(EntryPtr entry) = 0;

protected:
    ~IUserProfileEntryDAO() = default;
};

} // namespace Vaultrow
