#include "transfers/transfer/ActionCallback.h"

#include "logging/Logger.h"
#include "transfers/transfer/ResponseAction.h"
#include "transfers/requests/RequestInfo.h"

namespace {
CLogger s_actionCallbackLogger("CActionCallback");
} // namespace

void CActionCallback::OnStateChange(CRequestInfo* request, const TransferValues& values, int state)
{
    QVN_LOG(s_actionCallbackLogger, TRACE, L"OnStateChange");
    if (!request)
        return;
    int errorCode = state == TRANSFER_FAILED ? 1 : 0;
    if ((state == TRANSFER_FAILED || state == TRANSFER_SUCCESS) && m_pResponseAction &&
        !m_pResponseAction->Process(values, state) && state == TRANSFER_SUCCESS) {
        state = TRANSFER_FAILED;
        errorCode = 2;
    }
    request->SetStatus(state);
    request->SetErrorCode(errorCode);
}
