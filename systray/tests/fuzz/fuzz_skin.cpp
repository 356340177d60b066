// Any skin file parses or throws its text; selecting languages (codes with
// quotes and brackets among them, and the codes the file names) and looking
// up texts never fails otherwise.
#include "systray/skins/SkinDef.h"
#include "tests/support/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string g_dir;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_dir = QvFuzz::ScratchFolder("fuzz_skin");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_dir.empty())
        LLVMFuzzerInitialize(nullptr, nullptr);
    const std::string file = g_dir + "/skin.skn";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        CSkinDef skin(std::wstring(file.begin(), file.end()), L"");
        std::vector<std::wstring> codes = {L"1033", L"", L"q\"uote", L"']/x[", L"1033\"]"};
        codes.insert(codes.end(), skin.m_languages.begin(), skin.m_languages.end());
        for (const std::wstring& code : codes) {
            const int selected = skin.SelectLanguage(code);
            const CFormDef* form = skin.CurrentForm();
            if (selected && !form)
                std::abort();
            if (form) {
                form->GetText(L"id");
                form->GetText(L"");
            }
        }
    } catch (const std::wstring&) {
    }
    return 0;
}
