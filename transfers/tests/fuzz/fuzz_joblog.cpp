// Random bytes as the job log "HAULJob.xml": loading (with its pruning and
// moving aside) never crashes, and what a restart and a rollback take from
// the log stays inside the agent's folders.
#include "platform/text/Utf.h"
#include "transfers/HAULProperties.h"
#include "transfers/client/TransferClient.h"
#include "transfers/joblog/JobLogProfile.h"
#include "transfers/utils/ManifestPaths.h"
#include "transfers/transfer/TransferReqInfo.h"
#include "tests/support/FuzzSupport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

struct CFuzzRoot {
    std::string folder;
    CTransferClient client{0};

    CFuzzRoot()
    {
        folder = QvFuzz::ScratchRoot("fuzz_joblog");
        CHAULProperties::Instance().SetGlobalDataDir(Platform::Utf8ToWide(folder + "/data/"));
        std::filesystem::create_directories(folder + "/data/Cfg");
        client.SetUpdateFiles(client.StagingDir(), L"/fz/Manifest.xml", L"/fz/New.xml");
        client.SetTargetDir(L"bin", L"/fz/bin");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CFuzzRoot root;
    const std::string cfg = root.folder + "/data/Cfg";
    const std::string path = cfg + "/HAULJob.xml";
    std::filesystem::remove_all(cfg);
    std::filesystem::create_directories(cfg);
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }

    CJobLogProfile log(Platform::Utf8ToWide(path), QVN::CQvnTime(2024, 5, 20, 12, 0, 0));
    CTransferReqInfo request(&root.client);
    log.SyncWithJobLog(request);
    TransferFileMap list;
    log.GetRollbackList(request, list);
    for (const auto& entry : list) {
        const CTransferFileInfo& record = *entry.second;
        // The manifest is the client's own path; a job's target is plain text
        // (no backslash, nothing to normalise) inside the target folder.
        const bool plain = record.m_strTarget.find(L'\\') == std::wstring::npos &&
                           HaulPaths::Normalise(record.m_strTarget) == record.m_strTarget;
        if (record.m_strTarget != L"/fz/Manifest.xml" && !(plain && HaulPaths::IsInside(record.m_strTarget, L"/fz/bin")))
            std::abort();
        if (entry.first != record.m_strTarget)
            std::abort();
        if (HaulPaths::HasNul(record.m_strRelTarget) || record.m_strRelTarget.empty())
            std::abort();
    }
    std::wstring value;
    log.GetManifestAttribute(request, L"Rollback", value);
    log.SaveManifestEntry(L"/fz/New.xml", L"<Manifest Name=\"/fz/New.xml\" >\n</Manifest>\n");
    return 0;
}
