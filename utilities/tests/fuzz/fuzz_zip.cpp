// Any archive either extracts below the target folder or fails with
// CQvnException; nothing lands beside the target.
#include "utilities/QvnException.h"
#include "utilities/ZipFile.h"
#include "tests/support/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <ftw.h>
#include <string>
#include <utility>
#include <unistd.h>

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    remove(path);
    return 0;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string work = QvFuzz::ScratchFolder("fuzzzip");
    const std::string zipPath = work + "/in.zip";
    const std::string target = work + "/out/t";
    FILE* f = std::fopen(zipPath.c_str(), "wb");
    if (!f)
        return 0;
    if (size)
        std::fwrite(data, 1, size, f); // data may be null when size is 0
    std::fclose(f);
    try {
        CZipFile zip(Wide(zipPath));
        zip.ExtractAll(Wide(target));
    } catch (const CQvnException&) {
    }
    // Only in.zip and out/ may exist in the work folder, only t/ in out/.
    for (const auto& [folder, allowed] : {std::pair<std::string, std::string>{work, "in.zip out"},
                                          {work + "/out", "t"}}) {
        if (DIR* dir = opendir(folder.c_str())) {
            while (const dirent* e = readdir(dir)) {
                const std::string name = e->d_name;
                if (name != "." && name != ".." && (" " + allowed + " ").find(" " + name + " ") == std::string::npos)
                    __builtin_trap();
            }
            closedir(dir);
        }
    }
    nftw((work + "/out").c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
