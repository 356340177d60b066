// One stored action document through CRouter::LoadActions, on a real
// encrypted database in a scratch root: whatever the bytes, the document
// either loads (moved to "production", its action row under the id it was
// stored with) or fails visibly (moved to "prod_error" with exactly one
// status-3 result row naming it), never both and never neither.
#include "dataaccess/DAOFactory.h"
#include "engine/Repository2.h"
#include "engine/router/Router.h"
#include "logging/LoggingSystem.h"
#include "platform/text/Utf.h"
#include "engine/folders/EngineFolders.h"
#include "tests/support/FuzzSupport.h"

#include <boost/make_shared.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string g_folder;

Vaultrow::CDAOFactory& Factory() { return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance(); }

void Setup()
{
    if (!g_folder.empty())
        return;
    // Memory-backed where there is one: every input commits several times.
    g_folder = QvFuzz::ScratchRoot("fuzz_load_actions", {"/dev/shm"});
    std::filesystem::create_directories(g_folder + "/etc");
    std::filesystem::create_directories(g_folder + "/base");
    std::ofstream(g_folder + "/etc/machine-id") << "5f1e2d3c4b5a69788796a5b4c3d2e1f1\n";
    CLoggingSystem::Instance().SetApplicationName("Fuzz", g_folder.c_str());
    SetEngineAgentFolders(Platform::CAgentFolders::FromBase(g_folder + "/base/"));
}

void Store(const std::wstring& name, const wchar_t* type, const uint8_t* data, size_t size)
{
    auto file = boost::make_shared<Vaultrow::CSecureFile>(name);
    file->Write(data, static_cast<unsigned>(size), nullptr);
    file->SetType(std::wstring(type));
    file->SetStage(std::wstring(L"staging"));
    file->SetCrc(std::wstring(L"c0ffee"));
    file->SetVersion(std::wstring(L"1"));
    file->SetActionID(std::wstring(L"F"));
    if (!Factory().GetSecureFileDAO()->Save(file))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Setup();
    auto files = Factory().GetSecureFileDAO();
    auto results = Factory().GetScriptResultQueueDAO();
    files->Remove();
    results->Remove();
    Factory().GetActionDAO()->Remove();
    Factory().GetScriptDAO()->Remove();
    Store(L"doc.xml", L"act", data, size);
    const uint8_t script[] = "return 1";
    Store(L"a.lua", L"script", script, sizeof script - 1);

    CRouter router;
    const int code = router.LoadActions(L"staging");
    const bool loaded = files->SecureFileExists(L"doc.xml", L"production", L"F");
    const bool failed = files->SecureFileExists(L"doc.xml", L"prod_error", L"F");
    const auto rows = results->GetScriptResultQueueList(0, L"0");
    int failureRows = 0;
    for (const auto& row : rows)
        if (row->GetActionStatus() == 3 && row->GetResult() == L"doc.xml")
            ++failureRows;
    if (code == 0) {
        if (!loaded || failed || failureRows != 0)
            std::abort();
        for (const auto& action : Factory().GetActionDAO()->GetActions())
            if (action->GetActionID() != L"F")
                std::abort();
    } else if (!failed || loaded || failureRows != 1) {
        std::abort();
    }
    return 0;
}
