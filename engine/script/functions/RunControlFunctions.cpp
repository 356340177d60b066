// The script functions for output, local data, events and run control.
// Each checks its count, pops from the last argument to the first, writes a
// message and goes on with the default on a wrong type, and returns true.
// Only the local data's bound raises a Lua error (a pcall catches it): a
// put past the script's memory cap, or a value read that would not fit in
// what the cap leaves.
#include "engine/script/functions/ScriptFunctions.h"

#include "dataaccess/DAOFactory.h"
#include "engine/folders/EngineFolders.h"
#include "engine/script/ScriptLocalData.h"
#include "engine/script/ScriptManager.h"
#include "engine/script/ScriptThread.h"
#include "engine/script/functions/ScriptFunctionLog.h"
#include "platform/text/Utf.h"
#include "platform/xml/XmlEscape.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

namespace ScriptFunctions {

// Registered as the global print, it takes exactly one argument: print("a", "b") writes an error
// and no text. A number is popped in its text form, so print(5) logs "[name] 5" with the thread's
// name.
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
    // Reached after a failed pop too: print({}) first writes the error, then this line with
    // nothing after the thread's name.
    QVN_LOG(ThreadLogger(), INFO, L"[" << thread->GetThreadName() << L"] " << str);
    return true;
}

namespace {

// A name as messages show it: its first 256 bytes (whole characters) and
// its length when it is longer.
std::string ShownName(std::string_view name)
{
    constexpr std::size_t kShown = 256;
    if (name.size() <= kShown)
        return std::string(name);
    // name[cut] is the first byte left out, and it exists because the name is longer than 256
    // here. While it is a UTF-8 continuation byte (10xxxxxx), cutting there would split a
    // character, so the cut moves back to the lead byte. For a three-byte character at 255 to 257
    // the cut goes from 256 to 255 and the whole character is dropped.
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(name.substr(0, cut)) + "... (" + std::to_string(name.size()) + " bytes)";
}

// A script's local data counts against its memory cap, as its results do:
// a put that would take the document past the cap (and make it larger than
// it is) stores nothing. `raise`: the call then fails with the sizes (a
// pcall in the script catches it); else the refusal is only logged.
void PutWithinCap(CScriptThread* thread, ScriptStack& stack, CScriptLocalData& data, std::string_view name,
                  std::string_view value, const char* function, bool raise, std::wstring_view tag,
                  std::wstring_view refused, const Site& site)
{
    std::size_t wouldBe = 0;
    const std::size_t cap = stack.MemoryCap();
    // PutUtf8 checks the cap and stores in one call. A refused put is logged under its own literal
    // and does not raise, whatever `raise` says; the too-large result alone goes on to the code
    // below the switch, which reports wouldBe.
    switch (data.PutUtf8(name, value, cap, &wouldBe)) {
    case CScriptLocalData::PutResult::kStored: return;
    case CScriptLocalData::PutResult::kRefused: Complain(thread, refused, site, Platform::Utf8ToWide(name)); return;
    case CScriptLocalData::PutResult::kTooLarge: break;
    }
    // The fixed text takes a little over 100 characters and three 64-bit sizes add at most 60, so
    // 200 is enough. The name is joined outside this buffer, and any longer wording here must be
    // counted against it.
    char sizes[200];
    std::snprintf(sizes, sizeof sizes,
                  "\" not stored: the script's local data would take %zu bytes, more than its memory cap of %zu "
                  "bytes (it takes %zu now)",
                  wouldBe, cap, data.Size());
    const std::string message = std::string(function) + ": value \"" + ShownName(name) + sizes;
    // Logged before the error is raised, so a script that catches it with pcall still leaves a
    // line in the log.
    Complain(thread, tag, site, Platform::Utf8ToWide(message));
    if (raise)
        stack.RaiseError(message);
}

// A stored value counts against the script's memory like a string it
// makes: one that would not fit is not pushed, and the call fails with the
// sizes (a pcall in the script catches it).
void PushWithinCap(CScriptThread* thread, ScriptStack& stack, std::string_view value, std::string_view name,
                   const char* function, std::wstring_view literal, const Site& site)
{
    // PushString takes its length as an int, so the room is also limited to INT_MAX; a value that
    // passes the test below can be cast without overflow. With 100 bytes of room, a value of 100
    // bytes is pushed and one of 101 raises.
    const std::size_t room = std::min<std::size_t>(stack.StringRoom(), INT_MAX);
    if (value.size() <= room) {
        stack.PushString(value.data(), static_cast<int>(value.size()));
        return;
    }
    char sizes[200];
    std::snprintf(sizes, sizeof sizes,
                  "\" is %zu bytes, more than the %zu bytes left of the script's memory cap of %zu bytes", value.size(),
                  room, stack.MemoryCap());
    const std::string message = std::string(function) + ": the value of \"" + ShownName(name) + sizes;
    Complain(thread, literal, site, Platform::Utf8ToWide(message));
    stack.RaiseError(message);
}

} // namespace

// Takes (name, value) and pushes no result. Unlike the getters' defaults, a put that the cap stops
// fails the call, since the script would otherwise go on as if its value were kept.
bool LocalPut(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 2) {
        Complain(thread, L" CScriptThread::LocalPut] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    // In UTF-8 as the store keeps it: a large value is never widened.
    std::string name, value;
    // The value is the last argument, so it comes off first. In _LocalPut("a", {}) the table fails
    // this pop, stays on the stack and fails the name's pop too: two messages are written, and the
    // put is tried with both texts empty.
    PopText(thread, *stack, value, L" CScriptThread::LocalPut] value is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, name, L" CScriptThread::LocalPut] name is not a string", QV_SCRIPT_SITE);
    if (const auto data = thread->GetLocalData())
        PutWithinCap(thread, *stack, *data, name, value, "_LocalPut", true, L" CScriptThread::LocalPut] ",
                     L" CScriptThread::LocalPut] value not stored: ", QV_SCRIPT_SITE);
    return true;
}

// Stores the number as decimal text through the same path as _LocalPut, so 7 becomes "7" and
// counts by its characters. A wrong type for the value leaves 0, which is then put.
bool LocalPutInt(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 2) {
        Complain(thread, L" CScriptThread::LocalPutInt] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::string name;
    int value = 0;
    PopInt(thread, *stack, value, L" CScriptThread::LocalPutInt] value is not an int", QV_SCRIPT_SITE);
    PopText(thread, *stack, name, L" CScriptThread::LocalPutInt] name is not a string", QV_SCRIPT_SITE);
    if (const auto data = thread->GetLocalData())
        PutWithinCap(thread, *stack, *data, name, std::to_string(value), "_LocalPutInt", true,
                     L" CScriptThread::LocalPutInt] ", L" CScriptThread::LocalPutInt] value not stored: ",
                     QV_SCRIPT_SITE);
    return true;
}

// Takes (name [, default [, flag]]). A stored value is pushed through the cap check; a missing
// name gets the default stored and returned. A wrong argument count pushes nothing, while a wrong
// type goes on with an empty text or a flag of 1.
bool LocalGet(void* owner, ScriptStack* stack)
{
    // Without a thread the script still gets its default back.
    CScriptThread* thread = Thread(owner);
    const int count = stack->GetNumArgs();
    if (count < 1 || count > 3) {
        Complain(thread, L" CScriptThread::LocalGet] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::string name, value;
    // 1 returns the stored text as it is, and so does any other value but 0, which has the text
    // escaped on the way out. The stored copy is not changed by this.
    int xmlEscaped = 1;
    if (count == 3)
        PopInt(thread, *stack, xmlEscaped, L" CScriptThread::LocalGet] nXmlEscaped is not a int", QV_SCRIPT_SITE);
    // The optional arguments sit above the name on the stack, so they have to be popped before it,
    // and just when the count says they are there.
    if (count >= 2)
        PopText(thread, *stack, value, L" CScriptThread::LocalGet] value is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, name, L" CScriptThread::LocalGet] name is not a string", QV_SCRIPT_SITE);

    const auto data = thread ? thread->GetLocalData() : nullptr;
    if (!data) {
        stack->PushString(value.data(), static_cast<int>(value.size()));
        return true;
    }
    std::string_view stored;
    if (data->GetUtf8(name, stored)) {
        // Declared outside the block below because stored becomes a view of it and is still read
        // by PushWithinCap; inside the block the view would outlive its text. The cap check
        // therefore sees the escaped size: "a&b" is 3 bytes stored but 7 as "a&amp;b".
        std::string escaped;
        if (xmlEscaped == 0) {
            escaped = Platform::EscapeXml(stored, Platform::kXmlQuotes);
            stored = escaped;
        }
        PushWithinCap(thread, *stack, stored, name, "_LocalGet", L" CScriptThread::LocalGet] ", QV_SCRIPT_SITE);
        return true;
    }
    // A missing name keeps the default from now on; the script gets its
    // default even where the cap leaves no room to keep it.
    PutWithinCap(thread, *stack, *data, name, value, "_LocalGet", false, L" CScriptThread::LocalGet] ",
                 L" CScriptThread::LocalGet] default not stored: ", QV_SCRIPT_SITE);
    stack->PushString(value.data(), static_cast<int>(value.size()));
    return true;
}

// Here the default is required, and it is 0 when it is not an int. As in LocalGet, a call without
// a thread or local data still gets the default back, so neither case returns early before the
// pops.
bool LocalGetInt(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (stack->GetNumArgs() != 2) {
        Complain(thread, L" CScriptThread::LocalGetInt] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::string name;
    int value = 0;
    PopInt(thread, *stack, value, L" CScriptThread::LocalGetInt] value is not an int", QV_SCRIPT_SITE);
    PopText(thread, *stack, name, L" CScriptThread::LocalGetInt] name is not a string", QV_SCRIPT_SITE);

    const auto data = thread ? thread->GetLocalData() : nullptr;
    if (!data) {
        stack->PushInt(value);
        return true;
    }
    int stored = 0;
    // The name is widened for GetInt, while the put below takes it in UTF-8. Both must use the
    // same name, or a default kept under one would not be found under the other.
    if (data->GetInt(Platform::Utf8ToWide(name), stored)) {
        stack->PushInt(stored);
        return true;
    }
    // `raise` is false: a default that does not fit is logged and the script still gets its number
    // from the push below.
    PutWithinCap(thread, *stack, *data, name, std::to_string(value), "_LocalGetInt", false,
                 L" CScriptThread::LocalGetInt] ", L" CScriptThread::LocalGetInt] default not stored: ",
                 QV_SCRIPT_SITE);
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
    std::string name;
    PopText(thread, *stack, name, L" CScriptThread::LocalDelete] name is not a string", QV_SCRIPT_SITE);
    // The result of the delete is not looked at, so the script learns nothing about whether the
    // name was there.
    if (const auto data = thread->GetLocalData())
        data->DeleteUtf8(name);
    return true;
}

// Saves a mapping of (event, action [, value]) and tells the script manager once the save
// succeeded. With two arguments the value stays empty. The script gets no result: failures show up
// in the log alone.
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
    // Also the way out after a failed pop of either text, whose message is already written. An
    // empty text passed by the script ends here without a message.
    if (eventName.empty() || actionId.empty())
        return true;

    bool saved = false;
    try {
        const auto dao = Factory().GetEventActionMappingDAO();
        const auto mapping = boost::make_shared<Vaultrow::CEventActionMapping>(eventName, actionId, eventValue);
        // Registered already: the scheduler has nothing new to load.
        if (!dao->GetEventActionMappingList(mapping).empty())
            return true;
        // If this or the lookup throws, saved stays false, so the log gets the exception's text
        // and then the general failure message below.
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

// The counterpart of RegisterEvent, with the same arguments and pop order. It looks nothing up
// first: Remove's result decides whether the manager is told.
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
    // Without a removal there is no update, and a false result from Remove is not logged here; an
    // exception has had its message above.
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
        // Both removals share one try, so an exception in the first skips the second and rows of
        // state 1 stay. Their results are not checked.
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
    // On a wrong type seconds stays 0 and SetDefer is still called with it, so the call is not
    // simply ignored.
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
    // The default is -1 here, not 0 as for the other numbers: _SetErrorCode({}) sets -1, while
    // _SetErrorCode("12") sets 12 because a numeric string is accepted.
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
    // Any number but 0 counts as true. A Lua false is not a number, so _SetClearContext(false)
    // logs an error and sets true; a script has to pass 0 to turn the flag off.
    thread->SetClearContext(clear != 0);
    return true;
}

} // namespace ScriptFunctions
