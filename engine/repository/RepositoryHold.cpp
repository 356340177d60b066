/*
 * Collects the saves and change callbacks a thread asks for while it holds the repository lock,
 * and carries them out in the destructor of its outermost hold. The state belongs to the thread,
 * not to one repository, so a single outermost hold can finish work for several. Each nested hold
 * locks the mutex again, so each destructor must unlock exactly once.
 */
#include "engine/repository/RepositoryHold.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace {

struct PendingChange {
    CRepository2::ChangeCallback callback;
    std::wstring path, name, value;
};

// What the calling thread's holds have left to do.
struct HoldState {
    int depth = 0;
    std::vector<CRepository2*> saves;
    std::vector<PendingChange> changes;
};

thread_local HoldState t_hold;

} // namespace

CRepositoryHold::CRepositoryHold(CRepository2& repository) : m_repository(repository)
{
    CRepository2::criticalSection.lock();
    ++t_hold.depth;
}

CRepositoryHold::~CRepositoryHold()
{
    (void)m_repository;
    if (t_hold.depth > 1) {
        --t_hold.depth;
        CRepository2::criticalSection.unlock();
        return;
    }
    // Saves may ask for nothing more, but guard against a save that queues one.
    while (!t_hold.saves.empty()) {
        // Taken off the list before saving, so a request for the same repository made during the
        // save is queued again instead of being dropped as a duplicate.
        CRepository2* repository = t_hold.saves.front();
        t_hold.saves.erase(t_hold.saves.begin());
        try {
            repository->SaveDeferred();
        } catch (const std::exception& e) {
            QVN_LOG(repository->m_logger, ERROR, L"[CRepository2] save failed: " << e.what());
        }
    }
    // The list is emptied and the depth lowered before the callbacks run, so a hold opened in a
    // callback is outermost again and delivers its own changes.
    std::vector<PendingChange> changes;
    changes.swap(t_hold.changes);
    --t_hold.depth;
    CRepository2::criticalSection.unlock();
    for (const PendingChange& c : changes)
        c.callback(c.path.c_str(), c.name.c_str(), c.value.c_str());
}

void CRepositoryHold::RequestSave(CRepository2& repository)
{
    if (std::find(t_hold.saves.begin(), t_hold.saves.end(), &repository) == t_hold.saves.end())
        t_hold.saves.push_back(&repository);
}

void CRepositoryHold::CancelSave(CRepository2& repository)
{
    t_hold.saves.erase(std::remove(t_hold.saves.begin(), t_hold.saves.end(), &repository), t_hold.saves.end());
}

void CRepositoryHold::QueueChange(CRepository2::ChangeCallback callback, const std::wstring& path,
                                  const std::wstring& name, const std::wstring& value)
{
    if (callback)
        t_hold.changes.push_back(PendingChange{callback, path, name, value});
}
