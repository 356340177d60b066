#include "platform/fs/UserState.h"

#include "platform/fs/Paths.h"

#include <cstdlib>

namespace Platform {

bool UserStateFolder(const std::string& company, const std::string& product, std::string& folder)
{
    if (!IsPlainName(company) || !IsPlainName(product))
        return false;
    std::string base;
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/') {
        base = state;
    } else {
        const std::string home = HomeFolder();
        if (home.empty() || home.front() != '/')
            return false;
        base = home + "/.local/state";
    }
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base == "/")
        base.clear();
    folder = base + "/" + company + "/" + product + "/";
    return true;
}

bool UserInspectionFolder(const std::string& company, const std::string& product, std::string& folder)
{
    std::string state;
    if (!UserStateFolder(company, product, state))
        return false;
    folder = state + "SystemProbe/";
    return true;
}

} // namespace Platform
