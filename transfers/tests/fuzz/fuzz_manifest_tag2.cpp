// Random text as a format 2 manifest: loading never crashes, every record
// it keeps lies inside its folders, and what WriteManifest makes of the map
// loads again, whole.
#include "platform/text/Utf.h"
#include "transfers/TagManifestParser.h"
#include "transfers/utils/ManifestPaths.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring text = Platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
    const TargetDirMap targets = {{L"bin", L"/opt/bin"}, {L"script", L"/opt/scripts"}, {L"files", L"/opt/files"}};
    CTagManifestParser2 parser;
    TransferFileMap map;
    parser.LoadFileMapFromText(map, text, L"", L"/st", &targets, false);
    for (const auto& entry : map) {
        const CTransferFileInfo& r = *entry.second;
        if (entry.first != r.GetKey() || !HaulPaths::IsInside(r.m_strDst, L"/st/"))
            std::abort();
        if (!r.m_strTarget.empty() && !HaulPaths::IsInside(r.m_strTarget, r.m_strTargetBase))
            std::abort();
    }
    if (map.empty())
        return 0;

    std::wstring written;
    if (!parser.WriteManifest(map, parser.GetVersion(), written))
        std::abort();
    CTagManifestParser2 again;
    TransferFileMap second;
    // Only safe records were written, so the document loads whole; keys
    // may merge (the written Target is the first folder only).
    if (!again.LoadFileMapFromText(second, written, L"", L"/st", &targets, false))
        std::abort();
    if (second.empty() || second.size() > map.size())
        std::abort();
    for (const auto& entry : second)
        if (!HaulPaths::IsInside(entry.second->m_strDst, L"/st/"))
            std::abort();
    return 0;
}
