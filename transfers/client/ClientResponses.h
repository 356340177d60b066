#pragma once
// The reply handlers of a client (CResponseAction in the transfer layer).
#include "transfers/transfer/ResponseAction.h"

#include <map>
#include <string>

class CTransferClient;

// The reply to an upload or publish: accepted unless the client parses
// replies and the body is not a "Response" document or says Status "false".
// Every reply value becomes a server variable of the client, whatever the
// answer.
class CUploadResponseAction : public CResponseAction {
public:
    explicit CUploadResponseAction(CTransferClient* client) : m_pClient(client) {}
    bool Process(const std::map<std::wstring, std::wstring>& values, int state) override;

private:
    CTransferClient* m_pClient; // not owned
};

// The reply to a manifest check: the next interval (reset, the server's
// retry delay, or a random back-off after a failed transfer), the new
// manifest written byte for byte to the new-manifest file, the server's
// digest and its variables. False when the reply is not a usable success.
class CCRCManifestFileResAction : public CResponseAction {
public:
    explicit CCRCManifestFileResAction(CTransferClient* client) : m_pClient(client) {}
    bool Process(const std::map<std::wstring, std::wstring>& values, int state) override;

private:
    CTransferClient* m_pClient; // not owned
};
