// The script functions for output, local data, events and run control.
// Each checks its count, pops from the last argument to the first, writes a
// message and goes on with the default on a wrong type, and returns true:
// nothing here raises a Lua error.
#include "engine/script/functions/ScriptFunctions.h"

#include "dataaccess/DAOFactory.h"
#include "engine/folders/EngineFolders.h"
#include "engine/script/ScriptLocalData.h"
#include "engine/script/ScriptManager.h"
#include "engine/script/ScriptThread.h"
#include "engine/script/functions/ScriptFunctionLog.h"
#include "platform/text/Utf.h"

#include <boost/make_shared.hpp>

#include <exception>
#include <string>

namespace ScriptFunctions {

bool PrintToLog(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 1) {
        Complain(thread, L" CScriptThread::PrintToLog] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring str;
    PopText(thread, *stack, str, L" CScriptThread::PrintToLog] str is not a string", QV_SCRIPT_SITE);
    QVN_LOG(ThreadLogger(), INFO, L"[" << thread->GetThreadName() << L"] " << str);
    return true;
}

bool LocalPut(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 2) {
        Complain(thread, L" CScriptThread::LocalPut] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring name, value;
    PopText(thread, *stack, value, L" CScriptThread::LocalPut] value is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, name, L" CScriptThread::LocalPut] name is not a string", QV_SCRIPT_SITE);
    if (const auto data = thread->GetLocalData())
        if (!data->Put(name, value))
            Complain(thread, L" CScriptThread::LocalPut] value not stored: ", QV_SCRIPT_SITE, name);
    return true;
}

bool LocalPutInt(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 2) {
        Complain(thread, L" CScriptThread::LocalPutInt] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring name;
    int value = 0;
    PopInt(thread, *stack, value, L" CScriptThread::LocalPutInt] value is not an int", QV_SCRIPT_SITE);
    PopText(thread, *stack, name, L" CScriptThread::LocalPutInt] name is not a string", QV_SCRIPT_SITE);
    if (const auto data = thread->GetLocalData())
        if (!data->PutInt(name, value))
            Complain(thread, L" CScriptThread::LocalPutInt] value not stored: ", QV_SCRIPT_SITE, name);
    return true;
}

bool LocalGet(void* owner, ScriptStack* stack)
{
    // Without a thread the script still gets its default back.
    CScriptThread* thread = Thread(owner);
    const int count = stack->GetNumArgs();
    if (count < 1 || count > 3) {
        Complain(thread, L" CScriptThread::LocalGet] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring name, value;
    int xmlEscaped = 1;
    if (count == 3)
        PopInt(thread, *stack, xmlEscaped, L" CScriptThread::LocalGet] nXmlEscaped is not a int", QV_SCRIPT_SITE);
    if (count >= 2)
        PopText(thread, *stack, value, L" CScriptThread::LocalGet] value is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, name, L" CScriptThread::LocalGet] name is not a string", QV_SCRIPT_SITE);

    const auto data = thread ? thread->GetLocalData() : nullptr;
    if (!data) {
        stack->PushString(value.c_str(), static_cast<int>(value.size()));
        return true;
    }
    std::wstring stored;
    if (data->Get(name, stored)) {
        if (xmlEscaped == 0)
            stored = XmlEscape(stored);
        stack->PushString(stored.c_str(), static_cast<int>(stored.size()));
        return true;
    }
    // A missing name keeps the default from now on.
    if (!data->Put(name, value))
        Complain(thread, L" CScriptThread::LocalGet] default not stored: ", QV_SCRIPT_SITE, name);
    stack->PushString(value.c_str(), static_cast<int>(value.size()));
    return true;
}

bool LocalGetInt(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (stack->GetNumArgs() != 2) {
        Complain(thread, L" CScriptThread::LocalGetInt] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring name;
    int value = 0;
    PopInt(thread, *stack, value, L" CScriptThread::LocalGetInt] value is not an int", QV_SCRIPT_SITE);
    PopText(thread, *stack, name, L" CScriptThread::LocalGetInt] name is not a string", QV_SCRIPT_SITE);

    const auto data = thread ? thread->GetLocalData() : nullptr;
    if (!data) {
        stack->PushInt(value);
        return true;
    }
    int stored = 0;
    if (data->GetInt(name, stored)) {
        stack->PushInt(stored);
        return true;
    }
    if (!data->PutInt(name, value))
        Complain(thread, L" CScriptThread::LocalGetInt] default not stored: ", QV_SCRIPT_SITE, name);
    stack->PushInt(value);
    return true;
}

bool LocalDelete(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 1) {
        Complain(thread, L" CScriptThread::LocalDelete] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring name;
    PopText(thread, *stack, name, L" CScriptThread::LocalDelete] name is not a string", QV_SCRIPT_SITE);
    if (const auto data = thread->GetLocalData())
        data->Delete(name);
    return true;
}

bool RegisterEvent(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    const int count = stack->GetNumArgs();
    if (count != 2 && count != 3) {
        Complain(thread, L" CScriptThread::RegisterEvent] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring eventName, actionId, eventValue;
    if (count == 3)
        PopText(thread, *stack, eventValue, L" CScriptThread::RegisterEvent] eventValue is not a string",
                QV_SCRIPT_SITE);
    PopText(thread, *stack, actionId, L" CScriptThread::RegisterEvent] actionID is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, eventName, L" CScriptThread::RegisterEvent] eventName is not a string", QV_SCRIPT_SITE);
    if (eventName.empty() || actionId.empty())
        return true;

    bool saved = false;
    try {
        const auto dao = Factory().GetEventActionMappingDAO();
        const auto mapping = boost::make_shared<Vaultrow::CEventActionMapping>(eventName, actionId, eventValue);
        // Registered already: the scheduler has nothing new to load.
        if (!dao->GetEventActionMappingList(mapping).empty())
            return true;
        saved = dao->Save(mapping);
    } catch (...) {
        Complain(thread, L" CScriptThread::RegisterEvent] data access failed: ", QV_SCRIPT_SITE,
                 ExceptionText(std::current_exception()));
    }
    if (!saved) {
        Complain(thread, L" CScriptThread::RegisterEvent] Failed registering event for ", QV_SCRIPT_SITE, actionId);
        return true;
    }
    if (IScriptManager* manager = thread->GetScriptManager())
        manager->FireUpdate();
    return true;
}

bool UnregisterEvent(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    const int count = stack->GetNumArgs();
    if (count != 2 && count != 3) {
        Complain(thread, L" CScriptThread::UnregisterEvent] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring eventName, actionId, eventValue;
    if (count == 3)
        PopText(thread, *stack, eventValue, L" CScriptThread::UnregisterEvent] eventValue is not a string",
                QV_SCRIPT_SITE);
    PopText(thread, *stack, actionId, L" CScriptThread::UnregisterEvent] actionID is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, eventName, L" CScriptThread::UnregisterEvent] eventName is not a string",
            QV_SCRIPT_SITE);
    if (eventName.empty() || actionId.empty())
        return true;

    bool removed = false;
    try {
        removed = Factory().GetEventActionMappingDAO()->Remove(
            boost::make_shared<Vaultrow::CEventActionMapping>(eventName, actionId, eventValue));
    } catch (...) {
        Complain(thread, L" CScriptThread::UnregisterEvent] data access failed: ", QV_SCRIPT_SITE,
                 ExceptionText(std::current_exception()));
    }
    if (removed)
        if (IScriptManager* manager = thread->GetScriptManager())
            manager->FireUpdate();
    return true;
}

bool ClearActionStatusQueue(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 0) {
        Complain(thread, L" CScriptThread::ClearActionStatusQueue] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    // Waiting rows and rows being uploaded; the DAO logs its own failures.
    try {
        const auto dao = Factory().GetScriptResultQueueDAO();
        dao->Remove(0, L"0");
        dao->Remove(1, L"0");
    } catch (...) {
        Complain(thread, L" CScriptThread::ClearActionStatusQueue] data access failed: ", QV_SCRIPT_SITE,
                 ExceptionText(std::current_exception()));
    }
    return true;
}

bool Defer(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 1) {
        Complain(thread, L" CScriptThread::Defer] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    int seconds = 0;
    PopInt(thread, *stack, seconds, L" CScriptThread::Defer] Defer is not an int", QV_SCRIPT_SITE);
    thread->SetDefer(seconds);
    return true;
}

bool SetErrorCode(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 1) {
        Complain(thread, L" CScriptThread::SetErrorCode] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    int code = -1;
    PopInt(thread, *stack, code, L" CScriptThread::SetErrorCode] nErr is not an int", QV_SCRIPT_SITE);
    thread->SetErrorCode(code);
    return true;
}

bool SetClearContext(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 1) {
        Complain(thread, L" CScriptThread::SetClearContext] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    // Scripts pass an integer flag; anything else (a boolean) keeps 1.
    int clear = 1;
    PopInt(thread, *stack, clear, L" CScriptThread::SetClearContext] clearup is not an boolean", QV_SCRIPT_SITE);
    thread->SetClearContext(clear != 0);
    return true;
}

} // namespace ScriptFunctions
