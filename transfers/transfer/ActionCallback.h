#pragma once
// CActionCallback: a job callback of a transfer client. Every transfer's
// end arrives here (on the transfer's own thread); the reply handler the
// callback was made with judges the reply, and the request gets its status
// and error code: 0 none, 1 the transfer itself failed, 2 the reply handler
// refused it. The handler is the job's own, never looked up through the
// client's current transfer thread: a new operation may have replaced that
// thread (and its current job) meanwhile, and a reference taken here could
// become the last one on the very thread the worker waits for.
#include "transfers/transfer/TransferMgr.h"

class ITransferHost;
class CResponseAction;

class CActionCallback : public CTransferCallback {
public:
    // `responseAction` (not owned, may be null: every reply is accepted).
    explicit CActionCallback(ITransferHost* client, CResponseAction* responseAction = nullptr)
        : m_pClient(client), m_pResponseAction(responseAction)
    {
    }
    void OnStateChange(CRequestInfo* request, const TransferValues& values, int state) override;

private:
    ITransferHost* m_pClient;           // not owned
    CResponseAction* m_pResponseAction; // not owned
};
