#pragma once
// One hold of CRepository2::criticalSection. The calling thread counts its
// nested holds; changes made inside them are remembered (saves to do,
// callbacks to make) and carried out when the outermost hold ends: first
// the saves (still under the lock, one write per repository), then, with
// the lock released, the change callbacks in order. So a callback never
// runs under the repository lock and a compound operation writes once.
#include "engine/Repository2.h"

#include <string>

class CRepositoryHold {
public:
    explicit CRepositoryHold(CRepository2& repository);
    ~CRepositoryHold();
    CRepositoryHold(const CRepositoryHold&) = delete;
    CRepositoryHold& operator=(const CRepositoryHold&) = delete;

    // Called under the hold.
    static void RequestSave(CRepository2& repository);
    static void CancelSave(CRepository2& repository);
    static void QueueChange(CRepository2::ChangeCallback callback, const std::wstring& path,
                            const std::wstring& name, const std::wstring& value);

private:
    CRepository2& m_repository;
};
