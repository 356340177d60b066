// ReadConfigXml over any file: no crash, and every action it lists lies
// inside the configuration's folder.
#include "inspection/cmdline/InspectCommandLine.h"
#include "platform/text/Utf.h"
#include "tests/support/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// Writes each input over one config.xml, has ReadConfigXml parse it, and aborts when the returned
// actions or parameter names break a rule, so the fuzzer records a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string folder = QvFuzz::ScratchFolder("fuzz_config_xml") + "/";
    const std::string path = folder + "config.xml";
    // Without truncation a shorter input would keep the tail of the one before.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    const bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    if (!written)
        return 0;
    std::wstring actions;
    Lookglass::ParamMap params;
    Lookglass::ReadConfigXml(Platform::Utf8ToWide(path), actions, params);
    const std::wstring wfolder = Platform::Utf8ToWide(folder);
    // Each entry, the last included, must end in a semicolon: "a;b;" is cut at 0 and 2, and at 4
    // the loop ends.
    for (std::size_t at = 0; at < actions.size();) {
        const std::size_t end = actions.find(L';', at);
        if (end == std::wstring::npos)
            std::abort();
        const std::wstring entry = actions.substr(at, end - at);
        // The prefix alone would let the folder followed by "../x" through.
        if (entry.compare(0, wfolder.size(), wfolder) != 0 || entry.find(L"/../") != std::wstring::npos)
            std::abort();
        at = end + 1;
    }
    for (const auto& param : params)
        if (param.first.empty())
            std::abort();
    return 0;
}
