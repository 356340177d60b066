#pragma once
// For the life of the object the calling thread acts as the signed-in user
// (or as a named account): its uid, gid and groups are switched for that
// thread alone and switched back when the object dies. Create and destroy
// the object on the same thread.
#include "utilities/KitbagApi.h"

#include <boost/shared_ptr.hpp>
#include <sys/types.h>

namespace UTILS {

class KITBAG_API IImpersonateCurrentUser {
public:
    // The user of the active local session (logind, else utmp).
    static boost::shared_ptr<IImpersonateCurrentUser> Create();
    // An account given by name, authenticated through PAM (service "other").
    // A domain that is empty, "." or this computer's name means a local
    // account; any other domain makes the name "user@domain".
    static boost::shared_ptr<IImpersonateCurrentUser> Create(const wchar_t* user, const wchar_t* domain,
                                                             const wchar_t* password);
    // An account the caller already knows to be the right one (no
    // authentication); for code that has found the user by other means.
    KITBAG_LOCAL static boost::shared_ptr<IImpersonateCurrentUser> CreateForUid(uid_t uid);

    // True while the thread acts as the user.
    virtual bool IsUserLoggedIn() = 0;

protected:
    // Owners hold the object through Create's shared pointer only.
    ~IImpersonateCurrentUser() = default;
};

} // namespace UTILS
