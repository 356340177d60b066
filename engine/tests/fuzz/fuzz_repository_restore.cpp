// Random bytes as the repository file: Restore either loads a tree or
// moves the file aside and starts empty; whatever it loaded is then walked
// by every operation that walks the whole tree. Only a crash, a leak, a
// sanitizer report or a broken promise below is a fault.
#include "engine/Repository2.h"
#include "platform/text/Utf.h"
#include "engine/folders/EngineFolders.h"
#include "tests/support/FuzzSupport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

std::string g_folder;

// A scratch machine root, so that the file key is made there and never on the machine.
void Setup()
{
    if (!g_folder.empty())
        return;
    g_folder = QvFuzz::ScratchRoot("fuzz_repository");
    SetEngineAgentFolders(Platform::CAgentFolders::FromBase(g_folder + "/"));
}

// Empties the folder of what the last input left (the file, files moved aside).
void CleanFolder()
{
    if (DIR* dir = ::opendir(g_folder.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name.rfind("Repository.xml", 0) == 0)
                ::unlink((g_folder + "/" + name).c_str());
        }
        ::closedir(dir);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Setup();
    CleanFolder();
    const std::string file = g_folder + "/Repository.xml";
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    CRepository2 repo;
    repo.SetAgentFolders(EngineAgentFolders);
    CRepository2::Text path = L"Repository.xml";
    const bool loaded = repo.Restore(path);
    if (!loaded && ::access(file.c_str(), F_OK) == 0)
        std::abort(); // a file that did not load must have been moved aside

    CRepository2::Text text;
    repo.SerializeToString(text);
    if (!loaded && text.find(L"<level") != std::wstring::npos)
        std::abort(); // a failed load leaves an empty repository

    const wchar_t* v = repo.GetValue(L"A/B", L"x");
    delete[] v;
    CRepository2::Text info;
    repo.GetLevelChildInfo(L"A", info);
    repo.Serialize();                 // the persistent subset, walked and written
    repo.SetPersistAll(true);
    repo.Serialize();                 // the whole document
    repo.DeleteLevelByAttr(L"ActionID", L"a1");
    repo.SetValue(L"A/B", L"x", L"1");
    v = repo.GetValue(L"A/B", L"x");
    delete[] v;
    return 0;
}
