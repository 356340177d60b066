/*
 * Picks the manager by the kind of request first and the job type second, so a post goes over HTTP
 * even with a background job type.
 */
#include "transfers/bits/TransferMgrFactory.h"

#include "transfers/bits/BitsTransferMgr.h"
#include "transfers/requests/PostReqInfo.h"
#include "transfers/transfer/HttpTransfer.h"

std::unique_ptr<CBaseTransferMgr> CTransferMgrFactory::CreateTransferMgr(CRequestInfo* request, int jobType)
{
    std::unique_ptr<CBaseTransferMgr> mgr;
    if (dynamic_cast<CPostReqInfo*>(request) || jobType == CBaseTransferMgr::HTTP_JOB)
        mgr = std::make_unique<CHttpTransferMgr>();
    else
        mgr = std::make_unique<CBitsTransferMgr>();
    mgr->SetJobType(jobType);
    return mgr;
}
