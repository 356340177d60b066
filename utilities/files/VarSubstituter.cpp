#include "utilities/VarSubstituter.h"

#include "platform/fs/VarSubstitute.h"
#include "platform/text/Utf.h"

namespace UTILS {

namespace {

// The substitution itself lives in the platform layer, shared with the Lua
// module; here only the wide texts of Kitbag's callers are converted.
class CBaseVarSubstituterImpl : public IBaseVarSubstituter {
public:
    bool SubstituteFolderVars(std::wstring& path) override
    {
        std::string text = Platform::WideToUtf8(path);
        Platform::SubstituteFolderVars(text);
        path = Platform::Utf8ToWide(text);
        return true;
    }

    bool SubstituteEnvVars(std::wstring& path) override
    {
        if (path.empty())
            return true;
        std::string text = Platform::WideToUtf8(path);
        Platform::SubstituteEnvVars(text);
        path = Platform::Utf8ToWide(text);
        return true;
    }

    virtual ~CBaseVarSubstituterImpl() = default;
};

} // namespace

boost::shared_ptr<IBaseVarSubstituter> IBaseVarSubstituter::Create()
{
    return boost::shared_ptr<IBaseVarSubstituter>(new CBaseVarSubstituterImpl);
}

std::wstring GetAppExeDir()
{
    return Platform::Utf8ToWide(Platform::AppExeDir());
}

} // namespace UTILS
