#pragma once
// The records of a download that ended well, as its job hands them to the
// client for the apply step: the file map and the order in which their
// post-transfer actions run (already staged records first, then those the
// download fetched).
#include "transfers/TransferFileInfo.h"

#include <memory>
#include <vector>

struct CDownloadedRecords {
    // Null when the download named no records of its own.
    std::unique_ptr<TransferFileMap> files;
    // Records of `files`; the manifest and policy records the apply adds
    // itself are never among them.
    std::vector<CTransferFileInfo*> postActions;
};
