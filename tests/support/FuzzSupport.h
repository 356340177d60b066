#pragma once
// What the fuzz targets share: a broken property aborts (how libFuzzer and
// the corpus replay both see a fault), and a scratch folder of the
// target's own, removed with all it holds when the program ends, that can
// stand in for the machine's root so nothing a target writes reaches the
// machine. Header only: the targets are built without GoogleTest.
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace QvFuzz {

inline void Check(bool ok)
{
    if (!ok)
        std::abort();
}

namespace Detail {

// The folders to remove at exit. Made before the exit handler is
// registered, so it is still there when the handler runs.
inline std::vector<std::string>& Made()
{
    static std::vector<std::string> folders;
    static const bool registered = std::atexit([] {
                                       for (const std::string& folder : Made()) {
                                           std::error_code ec;
                                           std::filesystem::remove_all(folder, ec);
                                       }
                                   }) == 0;
    (void)registered;
    return folders;
}

inline std::string TempFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

} // namespace Detail

// A fresh folder "<parent>/<name>.XXXXXX" in the first of `parents` (then
// $TMPDIR, else /tmp) where one can be made. Aborts when none can: a
// target that went on would write somewhere it should not.
inline std::string ScratchFolder(const std::string& name, std::initializer_list<const char*> parents = {})
{
    std::vector<std::string> tried(parents.begin(), parents.end());
    tried.push_back(Detail::TempFolder());
    for (const std::string& parent : tried) {
        std::string pattern = parent + "/" + name + ".XXXXXX";
        if (::mkdtemp(pattern.data())) {
            Detail::Made().push_back(pattern);
            return pattern;
        }
    }
    std::abort();
}

// A scratch folder set as the machine's root (QUORVANE_ROOT).
inline std::string ScratchRoot(const std::string& name, std::initializer_list<const char*> parents = {})
{
    const std::string folder = ScratchFolder(name, parents);
    if (::setenv("QUORVANE_ROOT", folder.c_str(), 1) != 0)
        std::abort();
    return folder;
}

} // namespace QvFuzz
