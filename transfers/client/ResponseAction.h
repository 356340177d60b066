#pragma once
// The reply handlers of a client: the transfer layer hands a finished
// transfer's reply values ("RESPONSE", "HEADER", "ERROR", "STATUS_CODE")
// and its state; false turns a successful transfer into a failed one.
#include <map>
#include <string>

class CTransferClient;

class CResponseAction {
public:
    explicit CResponseAction(CTransferClient* client) : m_pClient(client) {}
    virtual ~CResponseAction() = default;
    CResponseAction(const CResponseAction&) = delete;
    CResponseAction& operator=(const CResponseAction&) = delete;

    virtual bool Process(const std::map<std::wstring, std::wstring>& values, int state) = 0;
    virtual bool IsEnabled() { return true; }

protected:
    CTransferClient* m_pClient;
};

// The reply to an upload or publish: accepted unless the client parses
// replies and the body is not a "Response" document or says Status "false".
// Every reply value becomes a server variable of the client, whatever the
// answer.
class CUploadResponseAction : public CResponseAction {
public:
    using CResponseAction::CResponseAction;
    bool Process(const std::map<std::wstring, std::wstring>& values, int state) override;
};

// The reply to a manifest check: the next interval (reset, the server's
// retry delay, or a random back-off after a failed transfer), the new
// manifest written byte for byte to the new-manifest file, the server's
// digest and its variables. False when the reply is not a usable success.
class CCRCManifestFileResAction : public CResponseAction {
public:
    using CResponseAction::CResponseAction;
    bool Process(const std::map<std::wstring, std::wstring>& values, int state) override;
};
