#pragma once
// Replaces placeholders of well-known folders, environment variables and
// the agent's program folder in paths from policies and settings.
#include "utilities/KitbagApi.h"

#include <boost/shared_ptr.hpp>
#include <string>

namespace UTILS {

class KITBAG_API IBaseVarSubstituter {
public:
    static boost::shared_ptr<IBaseVarSubstituter> Create();

    // "%APPDATA%" (the user's configuration folder), "%PROGRAM_FILES%" and
    // "%ALL_USERS_APPDATA%" (machine-wide data) become their folders, without
    // a trailing "/"; a folder that cannot be found leaves its placeholder.
    // Always true.
    virtual bool SubstituteFolderVars(std::wstring& path) = 0;
    // "%NAME%" becomes the environment variable's value (undefined ones stay
    // as written), then "%APP_EXE_DIR%" the agent's program folder with a
    // trailing "/". Always true.
    virtual bool SubstituteEnvVars(std::wstring& path) = 0;

protected:
    ~IBaseVarSubstituter() = default;
};

// Inside the library: the folder, ending with "/", of the loaded policy
// engine library, or of the program when that library is not loaded.
std::wstring GetAppExeDir();

} // namespace UTILS
