// The script functions that read and write the settings repository. Each
// checks its count, pops from the last argument to the first, writes a
// message and goes on with the default on a wrong type, and returns true:
// nothing here raises a Lua error. The writes of _Put, _PutAttr and
// _PutNodeAttr tag the level with the running script's action, so that the
// router can drop what an action wrote when the action goes away.
#include "engine/script/functions/ScriptFunctions.h"

#include "dataaccess/DAOFactory.h"
#include "dataaccess/DAOTransaction.h"
#include "dataaccess/Script.h"
#include "engine/Repository2.h"
#include "engine/hostlink/HostCallbacks.h"
#include "engine/folders/EngineFolders.h"
#include "engine/script/ScriptThread.h"
#include "engine/script/functions/ScriptFunctionLog.h"
#include "platform/text/Utf.h"
#include "portability/QvnTime.h"

#include <exception>
#include <string>

namespace ScriptFunctions {

namespace {

using Text = CRepository2::Text;

// All functions below work on this one shared instance, so what one script writes is what another
// reads.
CRepository2& Repo() { return CBedrockSingleton<CRepository2>::Instance(); }

// A value that may be text or a number; anything else is stored in its text
// form ("true", "nil", "table"), with the message.
void PopValue(const CScriptThread* thread, ScriptStack& stack, std::wstring& out, std::wstring_view literal,
              const Site& site)
{
    // Tries text, then a whole number, then the text form. The chain relies on a failed pop
    // leaving the value on the stack; if it were taken off, the next attempt would consume the
    // argument below it. The text "12" and the number 12 both end as "12", while true ends as
    // "true" with a message.
    std::wstring text;
    int length = 0;
    if (stack.PopString(text, length)) {
        out = std::move(text);
        return;
    }
    int number = 0;
    if (stack.PopInt(number)) {
        out = std::to_wstring(number);
        return;
    }
    Complain(thread, literal, site);
    // Cleared so that nothing a failed PopString may have written gets into the text form.
    text.clear();
    stack.PopAsText(text);
    out = std::move(text);
}

// The running script's action on the level; SetAttribute leaves a missing
// level alone and saves only when the tag changes.
void TagWithAction(const CScriptThread* thread, const std::wstring& path)
{
    // Callers do this after their own write, because the tag is set only on a level that exists by
    // then. Without a running script the level keeps the tag it has.
    const auto script = thread->GetScript();
    if (!script)
        return;
    // Held in a local so that the pointer from c_str stays valid for the whole call below.
    const Text actionId = script->GetActionID();
    Repo().SetAttribute(path.c_str(), L"ActionID", actionId.c_str());
}

// The destination of the running script, empty when it runs none.
std::wstring ScriptDestination(const CScriptThread* thread)
{
    // The local pointer keeps the script alive until its destination has been copied.
    const auto script = thread->GetScript();
    return script ? std::wstring(script->GetDestID().c_str()) : std::wstring();
}

} // namespace

// Takes (path, name, value) or (path, name, value, persistence). The value may be text or a
// number. After the write the level is tagged with the running script's action; nothing is pushed.
bool Put(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    const int count = stack->GetNumArgs();
    if (count != 3 && count != 4) {
        Complain(thread, L" CScriptThread::Put] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring path, name, value;
    // This 1 takes effect only when a fourth argument is given but is no int. With three arguments
    // SetPersistent is not called, so this function leaves the persistence to the repository.
    int persistence = 1;
    if (count == 4)
        PopInt(thread, *stack, persistence, L" CScriptThread::Put] Persistence is not an int", QV_SCRIPT_SITE);
    PopValue(thread, *stack, value, L" CScriptThread::Put] value is not a string or int", QV_SCRIPT_SITE);
    PopText(thread, *stack, name, L" CScriptThread::Put] name is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, path, L" CScriptThread::Put] path is not a string", QV_SCRIPT_SITE);

    CRepository2& repo = Repo();
    // The value is written before its persistence is set, since the second call addresses the same
    // path and name and is meant for the value just stored.
    repo.SetValue(path.c_str(), name.c_str(), value.c_str());
    if (count == 4)
        repo.SetPersistent(path.c_str(), name.c_str(), persistence);
    TagWithAction(thread, path);
    return true;
}

// Takes (path, name) or (path, name, nXmlEscaped) and pushes one text. A missing value and an
// empty one both give an empty text; IsExisted pushes the outcome of the lookup instead.
bool Get(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    const int count = stack->GetNumArgs();
    if (count != 2 && count != 3) {
        Complain(thread, L" CScriptThread::Get] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring path, name;
    // The flag works the other way round from what one might expect: 0 makes this function escape
    // the value, and any other number leaves it as stored. A stored a<b comes back as a&lt;b with
    // 0 and as a<b with 1 or no argument.
    int xmlEscaped = 1;
    if (count == 3)
        PopInt(thread, *stack, xmlEscaped, L" CScriptThread::Get] nXmlEscaped is not a int", QV_SCRIPT_SITE);
    PopText(thread, *stack, name, L" CScriptThread::Get] name is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, path, L" CScriptThread::Get] path is not a string", QV_SCRIPT_SITE);

    std::wstring value;
    // GetValue hands over an array that belongs to the caller, so it is copied and then released
    // with delete[]. Null means there is nothing to copy and value stays empty.
    if (const wchar_t* stored = Repo().GetValue(path.c_str(), name.c_str())) {
        value = stored;
        delete[] stored;
    }
    if (xmlEscaped == 0)
        value = XmlEscape(value);
    PushText(*stack, value);
    return true;
}

// Takes (path) and pushes the description of the level's children just as the repository writes
// it. The call's own outcome is not looked at, so a level for which nothing is written gives an
// empty text.
bool GetLevelChildInfo(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 1) {
        Complain(thread, L" CScriptThread::GetLevelChildInfo] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring path;
    PopText(thread, *stack, path, L" CScriptThread::GetLevelChildInfo] path is not a string", QV_SCRIPT_SITE);
    Text children;
    Repo().GetLevelChildInfo(Text(path), children);
    PushText(*stack, std::wstring(children.c_str()));
    return true;
}

// Takes (path, name) and pushes whether the repository's lookup succeeded. The value itself is
// fetched and dropped, so a value that is found but empty counts by the lookup's answer and not by
// its content.
bool IsExisted(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 2) {
        Complain(thread, L" CScriptThread::IsExisted] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring path, name;
    PopText(thread, *stack, name, L" CScriptThread::IsExisted] name is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, path, L" CScriptThread::IsExisted] path is not a string", QV_SCRIPT_SITE);
    Text value;
    stack->PushBool(Repo().Get(Text(path), Text(name), value) ? 1 : 0);
    return true;
}

// Takes (path, name). Nothing is pushed, so the script does not learn whether there was a value to
// delete, and the level is not tagged with the action.
bool DeleteValue(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 2) {
        Complain(thread, L" CScriptThread::DeleteValue] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring path, name;
    PopText(thread, *stack, name, L" CScriptThread::DeleteValue] name is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, path, L" CScriptThread::DeleteValue] path is not a string", QV_SCRIPT_SITE);
    Repo().DeleteValue(path.c_str(), name.c_str());
    return true;
}

// Takes (name, value) or (name, value, persistence) and stores under the fixed level "Globals".
// Unlike Put it pops the value with PopText, so a boolean or table is not stored in its text form.
// It also does not tag the level: globals are shared, and this call does not tie them to one
// action.
bool GlobalPut(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    const int count = stack->GetNumArgs();
    if (count != 2 && count != 3) {
        Complain(thread, L" CScriptThread::GlobalPut] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring name, value;
    // Used only when the third argument is no int; Put falls back to 1 in the same case. With two
    // arguments SetPersistent is not called.
    int persistence = 0;
    if (count == 3)
        PopInt(thread, *stack, persistence, L" CScriptThread::GlobalPut] persistence is not an int", QV_SCRIPT_SITE);
    PopText(thread, *stack, value, L" CScriptThread::GlobalPut] value is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, name, L" CScriptThread::GlobalPut] name is not a string", QV_SCRIPT_SITE);

    CRepository2& repo = Repo();
    repo.SetValue(L"Globals", name.c_str(), value.c_str());
    if (count == 3)
        repo.SetPersistent(L"Globals", name.c_str(), persistence);
    return true;
}

// Takes (name) and pushes the global's text. The lookup's outcome is ignored, so a name for which
// it writes nothing gives an empty text.
bool GlobalGet(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 1) {
        Complain(thread, L" CScriptThread::GlobalGet] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring name;
    PopText(thread, *stack, name, L" CScriptThread::GlobalGet] name is not a string", QV_SCRIPT_SITE);
    Text value;
    Repo().GlobalGet(Text(name), value);
    PushText(*stack, std::wstring(value.c_str()));
    return true;
}

// Takes (path, name) or (path, name, dest) and registers the value with the repository for removal
// on a change of destination. Without dest the running script's own destination is used, which is
// empty when no script runs.
bool OnChangeDestRemove(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    const int count = stack->GetNumArgs();
    if (count != 2 && count != 3) {
        Complain(thread, L" CScriptThread::OnChangeDestRemove] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring path, name;
    std::wstring dest = ScriptDestination(thread);
    if (count == 3) {
        // Cleared before the pop so that a third argument of the wrong type does not silently fall
        // back to the script's own destination.
        dest.clear();
        PopText(thread, *stack, dest, L" CScriptThread::OnChangeDestRemove] dest is not a string", QV_SCRIPT_SITE);
    }
    PopText(thread, *stack, name, L" CScriptThread::OnChangeDestRemove] name is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, path, L" CScriptThread::OnChangeDestRemove] path is not a string", QV_SCRIPT_SITE);
    Repo().SetValueOnChangeDestRemove(Text(path), Text(name), Text(dest));
    return true;
}

// Takes (path, name), then optionally dest, then optionally mode, and passes them to the
// repository's notification setting. A mode can be given only together with a dest: three
// arguments always mean that the third is the destination, with the mode left at "overwrite".
bool OnChangeDest(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    const int count = stack->GetNumArgs();
    if (count < 2 || count > 4) {
        Complain(thread, L" CScriptThread::OnChangeDest] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring path, name;
    std::wstring dest = ScriptDestination(thread);
    std::wstring mode = L"overwrite";
    // The mode lies on top of the stack when it is there, so it must be popped before dest. Both
    // start from their default and are cleared first, so that a wrong type gives an empty text and
    // not the default.
    if (count == 4) {
        mode.clear();
        PopText(thread, *stack, mode, L" CScriptThread::OnChangeDest] mode is not a string", QV_SCRIPT_SITE);
    }
    if (count >= 3) {
        dest.clear();
        PopText(thread, *stack, dest, L" CScriptThread::OnChangeDest] dest is not a string", QV_SCRIPT_SITE);
    }
    PopText(thread, *stack, name, L" CScriptThread::OnChangeDest] name is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, path, L" CScriptThread::OnChangeDest] path is not a string", QV_SCRIPT_SITE);
    // The repository reads any mode but "append" as overwrite and an empty
    // destination as "0".
    Repo().SetValueOnChangeDestNotify(Text(path), Text(name), Text(dest), Text(mode));
    return true;
}

// Takes (level) or (level, mode) and queues the level's values as device attributes for the
// running script's destination. The values are collected here, while the writing is handed to the
// queue batch and may happen after this function has returned.
bool DumpRepository(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    const int count = stack->GetNumArgs();
    if (count != 1 && count != 2) {
        Complain(thread, L" CScriptThread::DumpRepository] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring level;
    std::wstring mode = L"overwrite";
    if (count == 2) {
        mode.clear();
        PopText(thread, *stack, mode, L" CScriptThread::DumpRepository] mode is not a string", QV_SCRIPT_SITE);
    }
    PopText(thread, *stack, level, L" CScriptThread::DumpRepository] level is not a string", QV_SCRIPT_SITE);

    // Only the exact word appends; "Append" overwrites.
    const bool append = mode == L"append";
    // Taken now and captured by value, so the rows go to the destination the script had at the
    // time of the call, whenever they are written.
    const Text dest(ScriptDestination(thread));

    // A copy of the level at this moment. Changes made to the repository before the batch is
    // written do not show up in the rows.
    CRepository2::TextMap items;
    Repo().GetAllInMap(items, level.c_str());
    // The rows carry the values as stored: they are what the script asked
    // to send, secrets included.
    AttrValues values(items.begin(), items.end());

    // Written with the run's record (the thread's queue batch), or now.
    // Overwrite replaces the unsent overwrite rows of this destination and
    // level; rows appended earlier stay.
    Vaultrow::CQueueBatch::Queue([thread, dest, level, values = std::move(values),
                                  append](Vaultrow::IDeviceAttrQueueDAO& dao) {
        // The handler sits inside the queued function because that may run when DumpRepository is
        // no longer on the call stack. The texts and values are captured by value for the same
        // reason, but thread is a plain pointer, so the thread object must outlive the queued
        // work.
        try {
            if (QueueDeviceAttrs(dao, dest, level, values, append) == AttrQueueResult::kRemoveFailed)
                Complain(thread,
                         L" CScriptThread::DumpRepository] failed to delete old records for overwrite mode, won't "
                         L"insert the new records",
                         QV_SCRIPT_SITE);
        } catch (...) {
            Complain(thread, L" CScriptThread::DumpRepository] data access failed: ", QV_SCRIPT_SITE,
                     ExceptionText(std::current_exception()));
        }
    });
    // True says only that the work was handed over. A failed removal of old records is just
    // logged, whereas DumpProfile, which writes at once, returns false for it.
    return true;
}

// Takes (level) or (level, saveNow) and passes both to the repository. With one argument saveNow
// is 0. Nothing is pushed, so the script gets no word on whether the level existed.
bool DeleteLevelInRepository(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    const int count = stack->GetNumArgs();
    if (count != 1 && count != 2) {
        Complain(thread, L" CScriptThread::DeleteLevelInRepository] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring level;
    int saveNow = 0;
    // A saveNow that is no number is passed over without a message.
    if (count == 2) {
        int value = 0;
        if (stack->PopInt(value))
            saveNow = value;
    }
    PopText(thread, *stack, level, L" CScriptThread::DeleteLevelInRepository] level is not a string", QV_SCRIPT_SITE);
    Repo().DeleteLevel(level.c_str(), saveNow);
    return true;
}

// Takes (path, name, value) and sets an attribute on the level itself, not on a value in it. As
// SetAttribute leaves a missing level alone, this does not create one.
bool PutAttr(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 3) {
        Complain(thread, L" CScriptThread::PutAttr] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring path, name, value;
    PopValue(thread, *stack, value, L" CScriptThread::PutAttr] value is not a string or int", QV_SCRIPT_SITE);
    PopText(thread, *stack, name, L" CScriptThread::PutAttr] name is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, path, L" CScriptThread::PutAttr] path is not a string", QV_SCRIPT_SITE);
    Repo().SetAttribute(path.c_str(), name.c_str(), value.c_str());
    // The tag is an attribute of the same level, so a script that sets "ActionID" through this
    // function has it replaced by its own action's id straight away.
    TagWithAction(thread, path);
    return true;
}

// Takes (path, name, attrName, attrValue) and sets an attribute on the named entry of the level.
// The attribute value is popped with PopText, so it does not get the text form that PutAttr
// allows.
bool PutNodeAttr(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 4) {
        Complain(thread, L" CScriptThread::PutNodeAttr] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring path, name, attrName, attrValue;
    PopText(thread, *stack, attrValue, L" CScriptThread::PutNodeAttr] attrValue is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, attrName, L" CScriptThread::PutNodeAttr] attrName is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, name, L" CScriptThread::PutNodeAttr] name is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, path, L" CScriptThread::PutNodeAttr] path is not a string", QV_SCRIPT_SITE);
    Repo().SetNodeAttr(path.c_str(), name.c_str(), attrName.c_str(), attrValue.c_str());
    // The tag goes on the level and not on the entry, so it covers everything stored there.
    TagWithAction(thread, path);
    return true;
}

// Takes an optional optionLevel and pushes the repository's inspection report as one XML text,
// stamped with the current UTC date and time. Without the argument the repository gets an empty
// option level.
bool GetProbeReport(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    const int count = stack->GetNumArgs();
    if (count != 0 && count != 1) {
        Complain(thread, L" CScriptThread::GetProbeReport] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring optionLevel;
    if (count == 1)
        PopText(thread, *stack, optionLevel, L" CScriptThread::GetProbeReport] optionLevel is not a string",
                QV_SCRIPT_SITE);

    // Read once, so that date and time describe the same instant even around midnight. The clock
    // is UTC, which is why the format can carry the fixed word GMT, as in "14:07:09 GMT".
    const QVN::CQvnTime now = QVN::CQvnTime::GetUTCTime();
    const std::wstring date = now.Format(L"%d %b, %Y");
    const std::wstring time = now.Format(L"%H:%M:%S GMT");
    // The text goes to the script as UTF-8, so the declaration says so.
    std::wstring report = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    try {
        // The report is appended only once it has been built. If that throws, the script still
        // gets a text, which then holds nothing but the XML declaration.
        report += Repo().GetInspectionReportXml(date.c_str(), time.c_str(), optionLevel.c_str()).c_str();
    } catch (...) {
        Complain(thread, L" CScriptThread::GetProbeReport] report failed: ", QV_SCRIPT_SITE,
                 ExceptionText(std::current_exception()));
    }
    PushText(*stack, report);
    return true;
}

} // namespace ScriptFunctions
