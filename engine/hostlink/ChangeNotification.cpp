// The repository's change callback: every changed value becomes a
// DATA_CHANGE notice for the host and work for the destinations that
// subscribed to it (a message to the scheduler, or a device-attribute row
// waiting for upload).
//
// The repository calls it after releasing its lock, so the lock order is
// the change mutex, then the repository's lock (the destinations read the
// value again), then the process manager's queues.
#include "engine/hostlink/HostCallbacks.h"

#include "dataaccess/DAOFactory.h"
#include "dataaccess/DAOTransaction.h"
#include "engine/Repository2.h"
#include "engine/folders/EngineFolders.h"
#include "engine/messages/Messages.h"
#include "logging/Logger.h"
#include "platform/text/Redact.h"

#include <boost/make_shared.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <exception>
#include <string>

namespace {

CLogger s_changeNotificationLogger("CRulewrightApp");

// One change's notices and destination work are never interleaved with another's.
boost::recursive_mutex g_changeMutex;

// The value's text as it may leave the repository: secrets masked.
std::wstring Shown(const std::wstring& name, const std::wstring& value)
{
    return Platform::RedactValue(name, value);
}

// Written now, in one transaction, even during a script run: the value is
// already kept, and a run that crashed before its record would set it again
// unchanged, so nothing would tell of it a second time.
void QueueForDestination(const std::wstring& path, const std::wstring& name, const std::wstring& destId,
                         bool append)
{
    try {
        CRepository2::Text value;
        if (const wchar_t* current = CBedrockSingleton<CRepository2>::Instance().GetValue(path.c_str(), name.c_str())) {
            value = current;
            delete[] current;
        }
        Vaultrow::CQueueBatch::WriteNow([path, name, destId, append, value](Vaultrow::IDeviceAttrQueueDAO& dao) {
            try {
                const AttrQueueResult result =
                    QueueDeviceAttrs(dao, destId, path, {{name, value}}, append, name.c_str());
                if (result == AttrQueueResult::kRemoveFailed)
                    QVN_LOG(s_changeNotificationLogger, DEBUG,
                            L"Failed to remove the old device attr queue records for mode overwrite and won't insert "
                            L"the new record, dest:"
                                << destId << L" path:" << path << L" name:" << name);
                else if (result == AttrQueueResult::kSaveFailed)
                    QVN_LOG(s_changeNotificationLogger, ERROR,
                            L"Failed to save the device attr queue record, dest:" << destId << L" path:" << path
                                                                                  << L" name:" << name);
            } catch (...) {
                QVN_LOG(s_changeNotificationLogger, ERROR, L"An unknown exception occured while saving to sqlite");
            }
        });
    } catch (...) {
        QVN_LOG(s_changeNotificationLogger, ERROR, L"An unknown exception occured while saving to sqlite");
    }
}

} // namespace

AttrQueueResult QueueDeviceAttrs(Vaultrow::IDeviceAttrQueueDAO& dao, const std::wstring& destId,
                                 const std::wstring& level, const AttrValues& values, bool append,
                                 const wchar_t* onlyName)
{
    if (!append) {
        const bool removed =
            onlyName ? dao.Remove(0, destId, level, onlyName, 0) : dao.Remove(0, destId, level, 0);
        if (!removed)
            return AttrQueueResult::kRemoveFailed;
    }
    const int mode = append ? 1 : 0;
    if (values.size() == 1)
        return dao.Save(boost::make_shared<Vaultrow::CDeviceAttrQueue>(level, values[0].first, values[0].second, 0,
                                                                       destId, mode))
                   ? AttrQueueResult::kQueued
                   : AttrQueueResult::kSaveFailed;
    Vaultrow::IDeviceAttrQueueDAO::AttrList rows;
    rows.reserve(values.size());
    for (const auto& item : values)
        rows.push_back(boost::make_shared<Vaultrow::CDeviceAttrQueue>(level, item.first, item.second, 0, destId, mode));
    if (rows.empty())
        return AttrQueueResult::kQueued;
    return dao.Save(rows) ? AttrQueueResult::kQueued : AttrQueueResult::kSaveFailed;
}

extern "C" void OnChangeDestinationHandler(const wchar_t* path, const wchar_t* name, const wchar_t* destination)
{
    if (!path || !name || !destination) {
        QVN_LOG(s_changeNotificationLogger, ERROR, L"[OnChangeDestinationHandler] null path, name or destination");
        return;
    }
    const std::wstring dest = destination;
    const std::size_t at = dest.find(L'@');
    const std::wstring id = at == std::wstring::npos ? dest : dest.substr(0, at);
    const std::wstring kind = at == std::wstring::npos ? std::wstring(L"script") : dest.substr(at + 1);

    if (QVN::wstringex(kind).CompareNoCase(L"script") == 0) {
        // Without a running process manager nobody would read the message.
        const auto message = boost::make_shared<CMsgRespChange>(path, name);
        CallEngine([&](IEngineRequests& engine) { engine.PublishMsg(message); });
        return;
    }
    if (kind.find(L"destination") == std::wstring::npos)
        return;
    const std::size_t modeAt = kind.find(L'@');
    const std::wstring mode = modeAt == std::wstring::npos ? std::wstring(L"overwrite") : kind.substr(modeAt + 1);
    QueueForDestination(path, name, id, mode == L"append");
}

namespace {

void Notify(const wchar_t* path, const wchar_t* name, const wchar_t* value)
{
    boost::recursive_mutex::scoped_lock lock(g_changeMutex);
    const std::wstring shown = Shown(name, value);

    const std::wstring notice = L"<DATA_CHANGE path=\"" + XmlEscape(path) + L"\" key=\"" + XmlEscape(name) +
                                L"\" value=\"" + XmlEscape(shown) + L"\" />";
    const HostCallbacks callbacks = GetHostCallbacks();
    if (callbacks.dataChange) {
        const long result = callbacks.dataChange(999, notice.c_str());
        QVN_LOG(s_changeNotificationLogger, DEBUG, L"m_fire_OnDataChangeCB_func() returned: " << result);
    } else {
        QVN_LOG(s_changeNotificationLogger, ERROR, L"[OnChangeNotification] null callback m_fire_OnDataChangeCB_func");
    }

    CRepository2& repo = CBedrockSingleton<CRepository2>::Instance();
    repo.OnChangeStartCallback(path, name, &OnChangeDestinationHandler);
    repo.OnChangeStartCallback(L"", L"_ALL", &OnChangeDestinationHandler);

    int showInTray = 0;
    repo.GetCmdlineOption(CRepository2::Text(L"CMDLINE_SHOWDATACHGSINSYSTRAY"), 0, &showInTray);
    if (showInTray == 0)
        return;
    if (!callbacks.notification) {
        QVN_LOG(s_changeNotificationLogger, ERROR, L"[OnChangeNotification] null callback m_fire_OnNotificationCB_func");
        return;
    }
    callbacks.notification(666, path, (std::wstring(name) + L"=" + shown).c_str());
}

} // namespace

extern "C" void OnChangeNotification(const wchar_t* path, const wchar_t* name, const wchar_t* value)
{
    if (!path || !name || !value) {
        QVN_LOG(s_changeNotificationLogger, ERROR, L"[OnChangeNotification] null path, name or value");
        return;
    }
    // Called from the end of a repository hold: an exception must stop here.
    try {
        Notify(path, name, value);
    } catch (const std::exception& e) {
        QVN_LOG(s_changeNotificationLogger, ERROR, L"[OnChangeNotification] " << e.what());
    } catch (...) {
        QVN_LOG(s_changeNotificationLogger, ERROR, L"[OnChangeNotification] unknown exception");
    }
}

void InstallChangeCallback() { CBedrockSingleton<CRepository2>::Instance().SetOnChangeCallback(&OnChangeNotification); }
