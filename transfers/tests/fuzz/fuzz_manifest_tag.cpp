// Random text as a format 1 manifest: loading never crashes, and every
// record it keeps lies inside the folders it was parsed against.
#include "platform/text/Utf.h"
#include "transfers/TagManifestParser.h"
#include "transfers/utils/ManifestPaths.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(const CTransferFileInfo& r, const std::wstring& base)
{
    if (!HaulPaths::IsInside(r.m_strDst, base) || HaulPaths::Normalise(r.m_strDst).size() <= base.size() - 1)
        std::abort();
    if (!r.m_strTarget.empty() && !HaulPaths::IsInside(r.m_strTarget, r.m_strTargetBase))
        std::abort();
    const std::size_t slash = r.m_strDst.find_last_of(L"/\\");
    if (!CTagManifestParser::IsPlainFileName(r.m_strDst.substr(slash + 1)))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring text = Platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
    const TargetDirMap targets = {{L"binaries", L"/opt/bin"}, {L"scripts", L"/opt/scripts"}, {L"upgrades", L"/opt/up"}};
    for (bool upgrades : {false, true}) {
        CTagManifestParser parser;
        TransferFileMap map;
        parser.LoadFileMapFromText(map, text, L"http://srv/base", L"/st", &targets, upgrades);
        for (const auto& entry : map) {
            if (entry.first != entry.second->GetKey())
                std::abort();
            Check(*entry.second, L"/st/");
        }
    }
    return 0;
}
