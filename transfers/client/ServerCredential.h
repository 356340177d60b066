#pragma once
// The credential sent with the downloads of a new manifest's files when a
// record names none: the root-only setting file
// <root>/etc/quorvane/haulmaster.credential (user name on the first line,
// password on the second), else the built-in pair. The values are never
// logged.
#include <string>

struct CServerCredential {
    std::wstring userName;
    std::wstring password;
};

// The setting when it is a regular file (not a link) of root's or this
// process's user that neither group nor others may read or write, holding
// a user name and a password; otherwise (WARN when the file is there but
// refused) the built-in pair.
CServerCredential ReadServerCredential();
