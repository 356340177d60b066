#pragma once
// IRollbackGate: whether an update may follow a rollback (the client keeps
// the job log's rollback mark). CTransferClient implements it.
class IRollbackGate {
public:
    virtual ~IRollbackGate() = default;
    virtual bool CanUpdateAfterRollback() = 0;
};
