#pragma once
// The choice of transfer manager for a job: it knows every kind, so it sits
// above both the HTTP managers and the background-job ones.
#include "transfers/transfer/TransferMgr.h"

#include <memory>

class CTransferMgrFactory {
public:
    // A new CHttpTransferMgr for a post, or for a download of job type 3;
    // a CBitsTransferMgr (background jobs) for any other download.
    static std::unique_ptr<CBaseTransferMgr> CreateTransferMgr(CRequestInfo* request, int jobType);
};
