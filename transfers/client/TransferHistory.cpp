// The transfer history written to the log at each reported state change,
// and the handler of the server's reply to an upload or publish.
#include "transfers/client/TransferClient.h"

#include "transfers/HAULProperties.h"
#include "transfers/UpdateFile.h"
#include "transfers/utils/ClientLog.h"
#include "transfers/client/ClientResponses.h"
#include "transfers/requests/ActionExecutorBase.h"
#include "transfers/requests/ReplyReaders.h"
#include "transfers/requests/RequestInfo.h"
#include "transfers/transfer/TransferThread.h"

#include "platform/text/UrlRules.h"
#include "platform/text/Utf.h"

namespace {

// Walks a request's files and only logs them.
class CUpdateHistoryActionExecutor : public CActionExecutorBase {
public:
    // Returns true without opening or checking the file, so a path that no longer exists is still
    // logged and does not count as a failure.
    bool ExecutePostFile(const std::wstring& path, const std::wstring& partName) override
    {
        QVN_LOG(Log(), DEBUG, L"    File");
        QVN_LOG(Log(), DEBUG, L"      Name:" << path);
        QVN_LOG(Log(), DEBUG, L"      Type/Id:" << partName);
        return true;
    }

    bool Execute(CTransferFileInfo* record) override
    {
        // A null record is skipped and counted as success, because only its fields would be
        // logged.
        if (!record)
            return true;
        QVN_LOG(Log(), DEBUG, L"    File");
        // The source may be a URL, so it is redacted before it reaches the log; the other fields
        // are written as they are.
        QVN_LOG(Log(), DEBUG, L"      Src:" << Platform::RedactUrlForLog(record->m_strSrc));
        QVN_LOG(Log(), DEBUG, L"      Dst:" << record->m_strDst);
        QVN_LOG(Log(), DEBUG, L"      Crc:" << record->m_strCrc);
        // Both conditions must hold: a record without the script flag resolves to a disk target
        // even when the media type is non-zero.
        const bool inDatabase = record->m_bScript && CHAULProperties::Instance().GetFileMediaType() != 0;
        // The target object is built only for its description; nothing is read from or written to
        // it here. A null result is logged as empty text.
        std::shared_ptr<CAbstractFile> target =
            CreateUpdateFile(L"", record, record->m_strTarget, inDatabase, record->m_strType, false);
        QVN_LOG(Log(), DEBUG, L"      Target:" << (target ? target->Describe() : std::wstring()));
        if (record->m_bStaged)
            QVN_LOG(Log(), DEBUG, L"      Recovered from staging");
        return true;
    }

private:
    static CLogger& Log()
    {
        // Built on the first call and never deleted, so it can still be used while other static
        // objects are being destroyed at exit.
        static CLogger* s_logger = new CLogger("CUpdateHistoryActionExecutor");
        return *s_logger;
    }
};

CLogger& UploadLog()
{
    static CLogger* s_logger = new CLogger("CUploadResponseAction");
    return *s_logger;
}

} // namespace

// Logs a header for the client, then lets the job's request walk its files through the logging
// executor. The result is false when there is no job or no request, and otherwise that of the
// walk.
bool CTransferClient::LogTransferHistory()
{
    JobNode* node = CurrentJob();
    if (!node) {
        std::lock_guard<std::mutex> lock(m_threadLock);
        // With no current job the last one in the list is reported. The loop stops on the node
        // whose next is null, and an empty list leaves node null for the check below.
        for (node = m_jobs; node && node->next; node = node->next) {
        }
    }
    CLogger& log = ClientLog();
    QVN_LOG(log, DEBUG, L"Transfer History");
    QVN_LOG(log, DEBUG, L"  HAUL Id:" << GetId());
    QVN_LOG(log, DEBUG, L"  HAUL Status:" << HaulStatusText(m_status));
    if (!node) {
        QVN_LOG(log, ERROR, L"Failed to log the update history due to HAUL TransferJob is invalid");
        return false;
    }
    if (!node->request) {
        QVN_LOG(log, ERROR, L"Failed to log the update history due to HAUL TransferJob Request is invalid");
        return false;
    }
    CUpdateHistoryActionExecutor executor;
    switch (node->phase) {
    case JOB_PHASE_MANIFEST_FILES: {
        if (m_operation == HAUL_OP_SCHEDULED) {
            QVN_LOG(log, DEBUG, L"  SCHEDULE DOWNLOAD");
            // The interval is divided by 1000 for the log, so 60000 is shown as 60.
            QVN_LOG(log, DEBUG, L"    Interval (secs):" << GetCurrentInterval() / 1000);
        } else {
            QVN_LOG(log, DEBUG, L"  DOWNLOAD");
        }
        const bool inDatabase = CHAULProperties::Instance().GetFileMediaType() != 0;
        std::shared_ptr<CAbstractFile> manifest = CreateUpdateFile(L"prod%", nullptr, m_manifestPath, inDatabase, L"", false);
        QVN_LOG(log, DEBUG, L"    Current MF File:" << (manifest ? manifest->Describe() : std::wstring()));
        QVN_LOG(log, DEBUG, L"    Current MF File CRC:" << m_manifestCRC);
        QVN_LOG(log, DEBUG, L"    New MF File:" << m_newManifestPath);
        QVN_LOG(log, DEBUG, L"    New MF File CRC:" << m_newManifestCRC);
        return node->request->RunActions(&executor);
    }
    case JOB_PHASE_DOWNLOAD:
        QVN_LOG(log, DEBUG, L"  DOWNLOAD FILES");
        return node->request->RunActions(&executor);
    case JOB_PHASE_POST:
        QVN_LOG(log, DEBUG, L"  UPLOAD");
        return node->request->RunActions(&executor);
    // Other phases have no file list to show; the header alone counts as success.
    default:
        return true;
    }
}

bool CUploadResponseAction::Process(const std::map<std::wstring, std::wstring>& values, int /*state*/)
{
    QVN_TRACER(UploadLog(), "Process");
    // A reply without RESPONSE is judged as an empty body instead of returning early, so the
    // server variables below are replaced in that case too.
    auto body = values.find(L"RESPONSE");
    // ReadPostReply logs the body (redacted) and the verdict.
    const bool accepted = ReadPostReply(body == values.end() ? std::string() : Platform::WideToUtf8(body->second),
                                        m_pClient->GetParseResponse());
    // Cleared first so that no variable of an earlier reply outlives this one. This happens
    // whether or not the reply was accepted.
    m_pClient->ClearServerVariables();
    for (const auto& entry : values)
        m_pClient->AddServerVariable(entry.first, entry.second);
    return accepted;
}
