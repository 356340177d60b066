// The manifest check's reply handler and the digest check of the files a
// new manifest brings.
#include "transfers/client/ManifestFileCallback.h"
#include "transfers/client/ClientResponses.h"
#include "transfers/client/TransferClient.h"

#include "transfers/HAULUtils.h"
#include "transfers/UpdateFile.h"
#include "transfers/requests/ReplyReaders.h"
#include "transfers/transfer/TransferReqInfo.h"

#include "logging/Logger.h"
#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"
#include "utilities/CryptMarkup.h"

#include <cerrno>

#include <unistd.h>

namespace {

CLogger& CheckLog()
{
    static CLogger* s_logger = new CLogger("CCRCManifestFileResAction");
    return *s_logger;
}

CLogger& FileLog()
{
    static CLogger* s_logger = new CLogger("CManifestFileCallback");
    return *s_logger;
}

// Server variables end up in request contexts as "%NAME%": only names that
// can be written there are taken.
bool IsParamName(const std::wstring& name)
{
    if (name.empty())
        return false;
    for (wchar_t c : name) {
        const bool ok = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'_';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

bool CCRCManifestFileResAction::Process(const std::map<std::wstring, std::wstring>& values, int state)
{
    QVN_TRACER(CheckLog(), "Process");
    if (state != TRANSFER_SUCCESS) {
        m_pClient->RandomBackoff();
        return false;
    }
    const auto body = values.find(L"RESPONSE");
    CCheckReply reply;
    // The reader logs the body (redacted) and what it found wrong.
    bool result = ReadCheckReply(body == values.end() ? std::string() : Platform::WideToUtf8(body->second), reply);
    if (!result) {
        if (reply.retryDelayMs > 0)
            m_pClient->SetRetryInterval(reply.retryDelayMs);
        return false;
    }
    // A new digest without its manifest would leave phase 3 loading whatever
    // the _new file holds from before.
    if (!reply.hasManifest && !reply.crc.empty() &&
        Platform::AsciiLower(reply.crc) != Platform::AsciiLower(m_pClient->ManifestCRC())) {
        QVN_LOG(CheckLog(), ERROR,
                L"crc response refused: the Crc " << reply.crc << L" differs from ours (" << m_pClient->ManifestCRC()
                                                  << L") but no Manifest came with it");
        return false;
    }
    m_pClient->ResetInterval();
    if (reply.hasManifest) {
        std::wstring why;
        if (!CCryptMarkup::WriteUtf8File(m_pClient->NewManifestPath(), reply.manifest, &why)) {
            QVN_LOG(CheckLog(), ERROR, L"Unable to write Manifest response file.");
            QVN_LOG(CheckLog(), ERROR, L"  " << why);
            result = false;
        }
    }
    if (reply.hasParams) {
        m_pClient->ClearServerVariables();
        for (const auto& param : reply.params) {
            if (!IsParamName(param.first))
                QVN_LOG(CheckLog(), WARN, L"server variable \"" << param.first << L"\" is not [A-Za-z0-9_]+; dropped");
            else if (Platform::AsciiLower(param.first) == L"crc")
                // The heartbeat's "%CRC%" is the digest of our manifest, never the server's word.
                QVN_LOG(CheckLog(), WARN,
                        L"server variable \"" << param.first << L"\" would replace the manifest digest; dropped");
            else
                m_pClient->AddServerVariable(param.first, param.second);
        }
    }
    if (!reply.crc.empty()) {
        QVN_LOG(CheckLog(), DEBUG, L"crc is " << reply.crc);
        m_pClient->SetNewManifestCRC(reply.crc);
    } else if (result) {
        QVN_LOG(CheckLog(), DEBUG, L"server and client have the same crc and they are in sync");
        m_pClient->Manifests().CopyCurrentManifestToNew();
        m_pClient->SetNewManifestCRC(m_pClient->ManifestCRC());
    }
    return result;
}

bool VerifyDownloadedFile(const std::wstring& path, const std::wstring& expected, bool script)
{
    CDiskFile file(path, false);
    const std::wstring actual = file.GetCrc(script);
    if (!expected.empty() && !actual.empty() && Platform::AsciiLower(expected) == Platform::AsciiLower(actual))
        return true;
    QVN_LOG(FileLog(), ERROR, L"downloaded file " << path << L" is refused: expected digest \""
                                                  << expected << L"\", actual \"" << actual << L"\"");
    if (::unlink(Platform::WideToUtf8(path).c_str()) != 0 && errno != ENOENT)
        QVN_LOG(FileLog(), ERROR, L"the refused file " << path << L" could not be deleted (errno " << errno << L")");
    return false;
}

void CManifestFileCallback::OnStateChange(CRequestInfo* request, const TransferValues& values, int state)
{
    auto* download = dynamic_cast<CTransferReqInfo*>(request);
    if (state == TRANSFER_SUCCESS && download) {
        CTransferFileInfo* record = download->FirstRecord();
        if (!record || !VerifyDownloadedFile(record->m_strDst, record->m_strCrc, record->m_bScript)) {
            request->SetStatus(TRANSFER_FAILED);
            request->SetErrorCode(2);
            return;
        }
    }
    CActionCallback::OnStateChange(request, values, state);
}
