/*
 * Holds thread objects that cannot be deleted yet and deletes them once their threads have ended.
 * KeepChild and DeleteManager put objects in; ReapLocked takes them out again, joining each thread
 * before it deletes the object. One mutex guards both vectors and stays held through those joins,
 * so nothing that runs there may call back into this class.
 */
#include "engine/threads/KeptThreads.h"

#include "engine/threads/ThreadMgr.h"

#include <algorithm>
#include <mutex>
#include <vector>

struct CKeptThreads::List {
    std::mutex lock;
    std::vector<CSubThread*> children;
    std::vector<CManagerThread*> managers;
};

namespace {

// An object without a done event counts as still running, so it is not deleted from here.
bool Ended(const boost::shared_ptr<QVN::EventMgr::CEvent>& done) { return done && done->isSignalled(); }

} // namespace

// Never destroyed: the pointers must stay reachable until the process ends.
CKeptThreads::List& CKeptThreads::TheList()
{
    static List* list = new List;
    return *list;
}

bool CKeptThreads::PointedTo(const List& list, const CManagerThread* manager)
{
    return std::any_of(list.children.begin(), list.children.end(),
                       [manager](CSubThread* child) { return child->GetManager() == manager; });
}

// Called with the list's lock held.
void CKeptThreads::ReapLocked(List& list)
{
    // Children go first: deleting the last one that points to a manager lets the loop below delete
    // that manager in the same pass.
    for (auto it = list.children.begin(); it != list.children.end();) {
        CSubThread* child = *it;
        if (!Ended(child->GetDoneEvent())) {
            ++it;
            continue;
        }
        child->join(0); // the done event is its last step; the join is short
        delete child;
        it = list.children.erase(it);
    }
    for (auto it = list.managers.begin(); it != list.managers.end();) {
        CManagerThread* manager = *it;
        if (!Ended(manager->GetDoneEvent()) || PointedTo(list, manager)) {
            ++it;
            continue;
        }
        manager->join(0);
        delete manager;
        it = list.managers.erase(it);
    }
}

void CKeptThreads::KeepChild(CSubThread* child)
{
    if (!child)
        return;
    List& list = TheList();
    std::lock_guard<std::mutex> lock(list.lock);
    list.children.push_back(child);
}

bool CKeptThreads::DeleteManager(CManagerThread* manager)
{
    if (!manager)
        return true;
    List& list = TheList();
    std::lock_guard<std::mutex> lock(list.lock);
    // Reaping first may remove the children that still hold this manager back.
    ReapLocked(list);
    if (Ended(manager->GetDoneEvent()) && !PointedTo(list, manager)) {
        manager->join(0);
        delete manager;
        return true;
    }
    // One entry per manager, since a second one would have it deleted twice.
    if (std::find(list.managers.begin(), list.managers.end(), manager) == list.managers.end())
        list.managers.push_back(manager);
    return false;
}

std::size_t CKeptThreads::Reap()
{
    List& list = TheList();
    std::lock_guard<std::mutex> lock(list.lock);
    ReapLocked(list);
    return list.children.size() + list.managers.size();
}

std::size_t CKeptThreads::Count()
{
    List& list = TheList();
    std::lock_guard<std::mutex> lock(list.lock);
    return list.children.size() + list.managers.size();
}
