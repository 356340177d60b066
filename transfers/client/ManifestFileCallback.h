#pragma once
// The job callback of the download of a new manifest's files: a file that
// arrived is kept only when its digest is the one its record names (what
// is applied later runs as root). Anything else is deleted and the request
// fails with error code 2, as a refused reply does.
#include "transfers/client/TransferClient.h"
#include "transfers/transfer/ActionCallback.h"

class CManifestFileCallback : public CActionCallback {
public:
    explicit CManifestFileCallback(CTransferClient* client) : CActionCallback(client) {}
    void OnStateChange(CRequestInfo* request, const TransferValues& values, int state) override;
};

// The digest check of one downloaded file (`script`: the digest of its
// decrypted content); false, logged at ERROR and the file deleted, when
// `expected` is empty or differs ignoring case.
bool VerifyDownloadedFile(const std::wstring& path, const std::wstring& expected, bool script);
