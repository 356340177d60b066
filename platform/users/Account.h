#pragma once
// An account from the password database (files, LDAP, whatever NSS is set
// to), by uid or by login name.
#include <string>
#include <sys/types.h>

namespace Platform {

struct Account {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1); // primary group
    std::string name;                   // login name
    std::string home;
    std::string shell;
};

// False when the database has no such account (or no name for it) or
// cannot be read. Not for the child of a threaded process: NSS may take
// locks and load modules; look the account up before fork.
bool LookupAccount(uid_t uid, Account& account);
bool LookupAccount(const std::string& name, Account& account);

} // namespace Platform
