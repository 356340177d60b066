// The engine's services as the file-request code reaches them.
#include "Common/EngineServices.h"

#include "logging/Logger.h"

#include <atomic>

namespace {

CLogger s_engineServicesLogger("EngineServices");

// Answers while no engine has handed its services in: a build that forgot
// to hand them must say so, not read empty settings in silence.
class CNoEngineServices : public IEngineServices {
public:
    Platform::CAgentFolders AgentFolders() override
    {
        Missing(L"AgentFolders");
        return Platform::CAgentFolders();
    }
    std::wstring RepositoryValue(const std::wstring& path, const std::wstring& name) override
    {
        Missing(L"RepositoryValue " + path + L"/" + name);
        return std::wstring();
    }
    std::wstring PolicyLevel(const std::wstring& policy) override
    {
        Missing(L"PolicyLevel " + policy);
        return std::wstring();
    }
    std::wstring PolicyText(const std::wstring& policy, const std::wstring& key,
                            const std::wstring& defaultValue) override
    {
        Missing(L"PolicyText " + policy + L"/" + key);
        return defaultValue;
    }
    int PolicyNumber(const std::wstring& policy, const std::wstring& key, int defaultValue) override
    {
        Missing(L"PolicyNumber " + policy + L"/" + key);
        return defaultValue;
    }
    void ShutDown() override { Missing(L"ShutDown"); }

private:
    static void Missing(const std::wstring& call)
    {
        QVN_LOG(s_engineServicesLogger, ERROR, L"No engine services were handed in: " << call << L" not answered");
    }
};

// Constant-initialised: the engine may hand its services in from a static
// initialiser of another file.
std::atomic<IEngineServices*> s_services{nullptr};

} // namespace

IEngineServices* CommonServices::UseEngine(IEngineServices* services) { return s_services.exchange(services); }

IEngineServices& CommonServices::Engine()
{
    if (IEngineServices* services = s_services.load())
        return *services;
    static CNoEngineServices* none = new CNoEngineServices; // never destroyed: callers at exit
    return *none;
}
