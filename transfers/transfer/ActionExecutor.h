#pragma once
// CActionExecutor: runs the post-transfer action of each file record once
// the update has put the files in place. Only UNZIP changes the computer
// (unpacks the zip next to itself, then deletes it); EXE and SHELL are only
// logged, and SHELL fails; ENCRYPT_DECRYPT checks that the file is there.
#include "transfers/requests/ActionExecutorBase.h"

class CActionExecutor : public CActionExecutorBase {
public:
    bool Execute(CTransferFileInfo* record) override;

private:
    static bool Unzip(const std::wstring& path);
};
