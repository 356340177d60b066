// Random text as the level XML a host hands to GetActive: the answer is
// null or one of the values the repository holds, never anything else,
// and the returned text is released. Text that is not XML is logged (into
// a scratch folder) and answered with null.
#include "engine/Repository2.h"
#include "engine/RulewrightExports.h"
#include "logging/LoggingSystem.h"
#include "platform/text/Utf.h"
#include "tests/support/FuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string g_folder;

void Setup()
{
    if (!g_folder.empty())
        return;
    g_folder = QvFuzz::ScratchRoot("fuzz_getactive");
    CLoggingSystem::Instance().SetApplicationName("Fuzz", g_folder.c_str());
    // The levels the seeds name: "Cfg\L1" and "Cfg\L2", and a level whose
    // name holds a separator.
    CRepository2& repo = CBedrockSingleton<CRepository2>::Instance();
    repo.SetValue(L"Cfg\\L1", L"v", L"one");
    repo.SetValue(L"Cfg\\L2", L"v", L"two");
    repo.SetValue(L"Cfg\\a/b", L"v", L"slash");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Setup();
    const std::wstring xml = Platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
    const wchar_t* value = GetActive(xml.c_str(), L"v");
    if (value) {
        const std::wstring v = value;
        ReleaseRulewrightText(value);
        if (v != L"one" && v != L"two" && v != L"slash")
            std::abort();
    }
    return 0;
}
