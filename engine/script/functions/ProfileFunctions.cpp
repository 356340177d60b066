// The script functions over the agent's stored data: the user profile, the
// queued results and device attributes, the action lists, the program's
// version and the stored manifest. Each obtains its data access objects
// anew for the call; a data access failure is written with the method's
// prefix and never unwinds through the interpreter.
#include "engine/script/functions/ScriptFunctions.h"

#include "dataaccess/DAOFactory.h"
#include "dataaccess/Script.h"
#include "engine/hostlink/HostCallbacks.h"
#include "engine/script/ScriptThread.h"
#include "engine/script/functions/ScriptFunctionLog.h"
#include "platform/text/Utf.h"
#include "utilities/FileVersionInfo.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ScriptFunctions {

namespace {

// One slot for the whole process, null while no hook is set. It is atomic so that it can be
// replaced while script threads read it, without a lock.
std::atomic<ValueChangeHook> s_valueChangeHook{nullptr};

// Where an uploaded profile row goes: the destination of the running script.
std::wstring CurrentDestination(const CScriptThread& thread)
{
    // The local shared pointer keeps the script alive while its destination is copied out. A
    // thread that runs no script gives an empty destination.
    const boost::shared_ptr<Vaultrow::CScript> script = thread.GetScript();
    return script ? std::wstring(script->GetDestID().c_str()) : std::wstring();
}

} // namespace

// Replaces the hook, and null turns it off. A ProfilePut that has already loaded the old pointer
// may still call it after this returns, so the old function must stay callable.
void SetValueChangeHook(ValueChangeHook hook) { s_valueChangeHook.store(hook); }

// Takes (name, value), saves the pair as one profile entry and then calls the change hook. The
// hook runs whenever Save comes back without throwing. As the DAO only logs a failed save, the
// hook does not prove that the row was stored; after an exception it is not called. Nothing is
// pushed for the script.
bool ProfilePut(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 2) {
        Complain(thread, L" CScriptThread::ProfilePut] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring name, value;
    // Arguments come off the top of the stack, so the last one is popped first. Swapping these two
    // lines would store the value as the name.
    PopText(thread, *stack, value, L" CScriptThread::ProfilePut] value is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, name, L" CScriptThread::ProfilePut] name is not a string", QV_SCRIPT_SITE);
    try {
        // The DAO logs a failed save itself.
        Factory().GetUserProfileEntryDAO()->Save(boost::make_shared<Vaultrow::CUserProfileEntry>(name, value));
    } catch (...) {
        Complain(thread, L" CScriptThread::ProfilePut] Vaultrow exception.", QV_SCRIPT_SITE);
        return true;
    }
    // Loaded once into a local, so that the test and the call use the same pointer even if
    // SetValueChangeHook stores null in between.
    if (const ValueChangeHook hook = s_valueChangeHook.load())
        hook();
    return true;
}

// Takes (name) or (name, default) and pushes one text. With the default "en", a missing row gives
// "en", a row holding "de" gives "de", and a row stored with an empty value gives an empty text,
// since the entry's presence decides and not its content.
bool ProfileGet(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    const int count = stack->GetNumArgs();
    if (count != 1 && count != 2) {
        Complain(thread, L" CScriptThread::ProfileGet] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring result, name;
    // The default goes straight into result, which the lookup overwrites only when it finds an
    // entry. No separate path is needed for a missing row or an exception.
    if (count == 2)
        PopText(thread, *stack, result, L" CScriptThread::ProfileGet] value is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, name, L" CScriptThread::ProfileGet] name is not a string", QV_SCRIPT_SITE);
    try {
        if (const auto entry = Factory().GetUserProfileEntryDAO()->GetUserProfileEntry(name))
            result = entry->GetValue().c_str();
    } catch (...) {
        // The script still gets its default.
        Complain(thread, L" CScriptThread::ProfileGet] Vaultrow exception.", QV_SCRIPT_SITE);
    }
    PushText(*stack, result);
    return true;
}

// Queues the whole user profile for the running script's destination as device attributes of the
// group "UserProfile". Takes an optional mode; without one the old records are replaced.
bool DumpProfile(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    const int count = stack->GetNumArgs();
    if (count > 1) {
        Complain(thread, L" CScriptThread::DumpProfile] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring mode = L"overwrite";
    if (count == 1)
        PopText(thread, *stack, mode, L" CScriptThread::DumpProfile] mode is not a string", QV_SCRIPT_SITE);
    // Only the exact word appends; "Append" overwrites like any other text.
    const bool append = mode == L"append";
    const std::wstring destId = CurrentDestination(*thread);
    try {
        // The profile is read completely before the queue is touched. If the read throws,
        // QueueDeviceAttrs has not run and the records queued earlier are still there.
        AttrValues values;
        for (const auto& entry : Factory().GetUserProfileEntryDAO()->GetUserProfileEntries())
            values.emplace_back(entry->GetKey(), entry->GetValue());
        const auto queue = Factory().GetDeviceAttrQueueDAO();
        if (QueueDeviceAttrs(*queue, destId, L"UserProfile", values, append) == AttrQueueResult::kRemoveFailed) {
            Complain(thread,
                     L" CScriptThread::DumpProfile] failed to delete old records for overwrite mode, won't insert "
                     L"the new records",
                     QV_SCRIPT_SITE);
            // The one exit in these functions that returns false. An exception in the same block
            // is only logged and ends in true.
            return false;
        }
    } catch (...) {
        Complain(thread, L" CScriptThread::DumpProfile] Vaultrow exception.", QV_SCRIPT_SITE);
    }
    return true;
}

// Builds one result row for each stored script, joining it with its action for the last sequence
// number and a status, and saves the rows together. An exception while they are being built means
// that none of them is saved.
bool DumpActionResult(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 0) {
        Complain(thread, L" CScriptThread::DumpActionResult] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    try {
        // One read of the actions for all scripts. An empty id never names
        // an action (it is stored as NULL).
        std::map<std::wstring, boost::shared_ptr<Vaultrow::CAction>> actions;
        for (const auto& action : Factory().GetActionDAO()->GetActions()) {
            // Scripts without an action id therefore find nothing here and take the defaults
            // below. If two actions share an id, emplace keeps the first.
            if (action && !action->GetActionID().empty())
                actions.emplace(action->GetActionID(), action);
        }
        std::vector<boost::shared_ptr<Vaultrow::CScriptResultQueue>> rows;
        for (const auto& script : Factory().GetScriptDAO()->GetScripts()) {
            // A script whose action row is gone counts as its action's last.
            int endSeq = 1, actionStatus = 2;
            const auto found = actions.find(script->GetActionID());
            if (found != actions.end()) {
                const auto& action = found->second;
                endSeq = action->GetLastSeq();
                // The error is tested first, so a failed script gives 3 wherever it stands in the
                // action. With a last sequence of 3, an error-free script at sequence 2 gives 1
                // and one at sequence 3 gives 2.
                if (script->GetErrorCode() != 0)
                    actionStatus = 3;
                else if (script->GetActionSeq() < endSeq)
                    actionStatus = 1;
                else
                    actionStatus = 2;
            }
            // The result's place in the constructor gets an empty text; the real result follows
            // through SetResultUtf8, which passes it on in UTF-8 without a detour through wide
            // characters.
            auto row = boost::make_shared<Vaultrow::CScriptResultQueue>(
                script->GetActionID(), script->GetActionSeq(), script->GetScriptID(), Vaultrow::CScript::Text(),
                script->GetErrorCode(), 0, endSeq, actionStatus, script->GetRunCount(), script->GetDestID());
            row->SetResultUtf8(script->GetResultUtf8());
            rows.push_back(std::move(row));
        }
        // With no stored scripts the queue is not touched at all.
        if (!rows.empty())
            Factory().GetScriptResultQueueDAO()->Save(rows);
    } catch (...) {
        Complain(thread, L" CScriptThread::DumpActionResult] Vaultrow exception.", QV_SCRIPT_SITE);
    }
    return true;
}

namespace {

// The text counts against the script's memory like a string it makes: one
// that would not fit is never built, and the call fails with the sizes (a
// pcall in the script catches that).
void PushActionsText(CScriptThread* thread, ScriptStack& stack, ActionsTextForm form, const char* function,
                     std::wstring_view literal, const Site& site)
{
    // PushString takes its length as an int, so the room is capped at INT_MAX. A text that fits
    // the room then survives the cast below unchanged.
    const std::size_t room = std::min<std::size_t>(stack.StringRoom(), INT_MAX);
    const CActionsText text = BuildActionsText(form, room);
    if (!text.passed) {
        stack.PushString(text.utf8.data(), static_cast<int>(text.utf8.size()));
        return;
    }
    // snprintf never writes past the buffer and always ends the text, so a long function name
    // would shorten the message, not overrun it.
    char message[256];
    std::snprintf(message, sizeof message,
                  "%s: the actions' results text is at least %zu bytes, more than the %zu bytes left of the "
                  "script's memory cap of %zu bytes",
                  function, text.size, room, stack.MemoryCap());
    // Logged before the error is raised, so the sizes reach the log even when the script catches
    // the error with pcall.
    Complain(thread, literal, site, Platform::Utf8ToWide(message));
    stack.RaiseError(message);
}

} // namespace

// Pushes the action results as one XML text. If building it throws, the failure is logged and no
// text is pushed here.
bool GetActionResults(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 0) {
        Complain(thread, L" CScriptThread::GetActionResults] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    try {
        PushActionsText(thread, *stack, ActionsTextForm::kXml, "_GetActionResults",
                        L" CScriptThread::GetActionResults] ", QV_SCRIPT_SITE);
    } catch (...) {
        Complain(thread, L" CScriptThread::GetActionResults] Vaultrow exception.", QV_SCRIPT_SITE);
    }
    return true;
}

// The same path as GetActionResults with the tabbed form; the memory limit and the handling of
// failures are shared through PushActionsText.
bool GetActionResultsTab(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 0) {
        Complain(thread, L" CScriptThread::GetActionResultsTab] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    try {
        PushActionsText(thread, *stack, ActionsTextForm::kTabbed, "_GetActionResultsTab",
                        L" CScriptThread::GetActionResultsTab] ", QV_SCRIPT_SITE);
    } catch (...) {
        Complain(thread, L" CScriptThread::GetActionResultsTab] Vaultrow exception.", QV_SCRIPT_SITE);
    }
    return true;
}

// Pushes the program's product version as text. A missing version is logged, but the push still
// takes place with whatever GetProdVersion returns; only an exception skips it.
bool ClientVersion(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 0) {
        Complain(thread, L" CScriptThread::ClientVersion] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    try {
        // The running program's own note (/proc/self/exe), table 040904e4.
        const auto info = UTILS::IFileVersionInfo::Create(1252, 1033);
        if (!info->GetVersionInfo(std::wstring()))
            Complain(thread, L" CScriptThread::ClientVersion] the running program carries no version",
                     QV_SCRIPT_SITE);
        PushText(*stack, info->GetProdVersion());
    } catch (...) {
        Complain(thread, L" CScriptThread::ClientVersion] _bstr_t exceptions", QV_SCRIPT_SITE);
    }
    return true;
}

// Pushes the stored manifest as text. A file that is absent, unreadable as an object or without
// content gives an empty text, so the script can't tell these cases apart; an exception pushes
// nothing.
bool GetManifestFile(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 0) {
        Complain(thread, L" CScriptThread::GetManifestFile] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    try {
        std::wstring result;
        const auto files = Factory().GetSecureFileDAO();
        if (files->SecureFileExists(L"manifest.xml", L"production", L"unknown")) {
            // The pointer is tested although the file was just found, so a null from the second
            // call also ends in the empty text.
            if (const auto file = files->GetSecureFile(L"manifest.xml", L"production", L"unknown")) {
                const unsigned char* content = nullptr;
                int size = 0;
                QVN::_QvnTM time{};
                // content is not freed here and is converted while file is still in scope. The
                // time is fetched only because Read asks for it.
                file->Read(&content, size, time);
                // Stored with a NUL after the bytes: the text ends at the first NUL.
                if (content && size > 0)
                    result = Platform::Utf8ToWide(reinterpret_cast<const char*>(content));
            }
        }
        PushText(*stack, result);
    } catch (...) {
        Complain(thread, L" CScriptThread::GetManifestFile] Vaultrow exception.", QV_SCRIPT_SITE);
    }
    return true;
}

} // namespace ScriptFunctions
