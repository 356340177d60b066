#pragma once
// CUpdateApply: applies the files of an update to production. It archives
// what the update replaces or drops, copies the update in, restores from
// the archive when a step fails (the journal keeps what a crash leaves for
// the next start) and then runs the post-transfer actions.
#include "transfers/TransferFileInfo.h"

#include <string>
#include <vector>

class CApplyJournal;
class CTransferReqInfo;

class CUpdateApply {
public:
    // `rollbackRequest` (may be null): the request whose job log entry
    // marks whether the archive still holds the last update's copies.
    explicit CUpdateApply(CTransferReqInfo* rollbackRequest) : m_rollbackRequest(rollbackRequest) {}

    // Applies `update`; `deleted` are the current files the new manifest
    // drops; after success the post actions of `postActions` run in order
    // until one fails. False when a step failed (restored) or a post action
    // failed.
    bool Apply(TransferFileMap& update, TransferFileMap& deleted, CApplyJournal& journal,
               const std::vector<CTransferFileInfo*>& postActions);

    // Whether a failed update left the rollback list unusable.
    static bool IsRollbackListSpoilt(CTransferReqInfo* request);

private:
    void RestoreAfterFailure(TransferFileMap& update, TransferFileMap& deleted, CApplyJournal& journal,
                             const std::wstring& archiveDir);

    CTransferReqInfo* m_rollbackRequest;
};
