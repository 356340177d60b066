// The exported value, policy, relay and engine-request functions, and the
// engine's services to the file-request code (Common/). The state the
// exports share with the rest of the engine is in engine/hostlink/.
#include "engine/RulewrightExports.h"
#include "engine/folders/EngineFolders.h"

#include "Common/EngineServices.h"
#include "engine/Repository2.h"
#include "engine/exports/EngineStart.h"
#include "engine/hostlink/HostCallbacks.h"
#include "engine/messages/Messages.h"
#include "logging/Logger.h"
#include "platform/xml/Markup.h"

#include <boost/make_shared.hpp>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace {

// Gives the host plain C functions over the process-wide repository and its policies, relays
// messages to the callbacks the host registered, and hands power events and run requests to the
// engine. Arguments are checked for null before the repository is touched, since it is called with
// bare pointers. Repository and policy calls work without a started engine, relays need a
// registered callback, and engine requests need the running engine that EngineStart.cpp publishes.
// An adapter at the end offers the same repository to the file-request code as owned strings
// instead of texts to release.
CLogger s_exportsLogger("CRulewrightApp");
std::atomic<int> s_sysTrayStatus{0};

// Instance makes the repository on first use, so whichever export comes first may create it,
// before any engine start.
CRepository2& Repo() { return CBedrockSingleton<CRepository2>::Instance(); }

// A null argument is the host's fault: logged, and the caller gives its
// empty or default result.
bool Missing(const char* function, const char* what, const void* p)
{
    // Callers chain these checks with ||, so only the first null argument of a call is logged.
    if (p)
        return false;
    QVN_LOG(s_exportsLogger, ERROR, L"[" << function << L"] null " << what);
    return true;
}

} // namespace

extern "C" {

// Texts handed out by the exports are freed here with delete[], inside the library that allocated
// them. The host passes each one once; null does nothing.
void ReleaseRulewrightText(const wchar_t* text) { delete[] text; }

const wchar_t* GetRepositoryValue(const wchar_t* path, const wchar_t* name)
{
    if (Missing("GetRepositoryValue", "path", path) || Missing("GetRepositoryValue", "name", name))
        return nullptr;
    // Null means there is no such value. Any other result is the caller's to give back through
    // ReleaseRulewrightText.
    return Repo().GetValue(path, name);
}

int GetRepositoryValueInt(const wchar_t* path, const wchar_t* name, int* out)
{
    if (Missing("GetRepositoryValueInt", "path", path) || Missing("GetRepositoryValueInt", "name", name) ||
        Missing("GetRepositoryValueInt", "out pointer", out))
        return 0;
    // A missing value gives 0 and leaves *out as it was: with 41 in it from an earlier read, it
    // still holds 41.
    return Repo().GetIntValue(path, name, *out) ? 1 : 0;
}

void SetRepositoryValue(const wchar_t* path, const wchar_t* name, const wchar_t* value)
{
    if (Missing("SetRepositoryValue", "path", path) || Missing("SetRepositoryValue", "name", name) ||
        Missing("SetRepositoryValue", "value", value))
        return;
    Repo().SetValue(path, name, value);
    // Both setters follow the write with this call for the same path and name; a new way for the
    // host to set values needs the pair too.
    Repo().KeepAcrossPolicyRebuild(path, name);
}

void SetRepositoryValueEx(const wchar_t* path, const wchar_t* name, const wchar_t* value, int persist, int readOnly)
{
    if (Missing("SetRepositoryValueEx", "path", path) || Missing("SetRepositoryValueEx", "name", name) ||
        Missing("SetRepositoryValueEx", "value", value))
        return;
    // A value set with readOnly 1 keeps its text: a later SetRepositoryValue does not change it
    // and DeleteRepositoryValue answers 0.
    Repo().SetValue(path, name, value, persist, readOnly);
    Repo().KeepAcrossPolicyRebuild(path, name);
}

int IncrementRepositoryValue(const wchar_t* path, const wchar_t* name)
{
    if (Missing("IncrementRepositoryValue", "path", path) || Missing("IncrementRepositoryValue", "name", name))
        return 0;
    // Returns the new number, so 41 becomes 42. The 0 for a null argument looks the same as a
    // count that has reached 0.
    return Repo().IncrementValue(path, name);
}

int DecrementRepositoryValue(const wchar_t* path, const wchar_t* name)
{
    if (Missing("DecrementRepositoryValue", "path", path) || Missing("DecrementRepositoryValue", "name", name))
        return 0;
    // A missing value counts from 0, so the first decrement creates it and returns -1.
    return Repo().DecrementValue(path, name);
}

int DeleteRepositoryValue(const wchar_t* path, const wchar_t* name)
{
    if (Missing("DeleteRepositoryValue", "path", path) || Missing("DeleteRepositoryValue", "name", name))
        return 0;
    return Repo().DeleteValue(path, name) ? 1 : 0;
}

int DeleteRepositoryLevel(const wchar_t* path)
{
    if (Missing("DeleteRepositoryLevel", "path", path))
        return 0;
    // Levels below go too: deleting A also removes the values in A\B, and deleting A again returns
    // 0.
    return Repo().DeleteLevel(path, 0) ? 1 : 0;
}

const wchar_t* GetRepositoryLevel(const wchar_t* path)
{
    if (Missing("GetRepositoryLevel", "path", path))
        return nullptr;
    return Repo().GetLevel(path);
}

int IsRepositoryValueReadonly(const wchar_t* path, const wchar_t* name)
{
    if (Missing("IsRepositoryValueReadonly", "path", path) || Missing("IsRepositoryValueReadonly", "name", name))
        return 0;
    return Repo().IsReadOnly(path, name) ? 1 : 0;
}

const wchar_t* GetRepositoryAttr(const wchar_t* path, const wchar_t* name)
{
    if (Missing("GetRepositoryAttr", "path", path) || Missing("GetRepositoryAttr", "name", name))
        return nullptr;
    return Repo().GetAttribute(path, name);
}

const wchar_t* GetAllFromPolicy(const wchar_t* policy)
{
    if (Missing("GetAllFromPolicy", "policy", policy))
        return nullptr;
    // The policy is named without its parent level: P stands for the repository level Policy\P.
    return Repo().GetAllFromPolicy(CRepository2::Text(policy));
}

int GetPolicy(const wchar_t* policy, const wchar_t* key, int defaultValue)
{
    if (Missing("GetPolicy", "policy", policy) || Missing("GetPolicy", "key", key))
        return defaultValue;
    // Starts as the default, so the answer is the default even if the lookup writes nothing.
    int value = defaultValue;
    Repo().GetPolicy(CRepository2::Text(policy), CRepository2::Text(key), defaultValue, &value);
    return value;
}

int GetPolicyString(const wchar_t* policy, const wchar_t* key, const wchar_t* defaultValue, wchar_t** out)
{
    // Checked before the others because every later path, failures included, writes a text through
    // it.
    if (Missing("GetPolicyString", "out pointer", out))
        return 0;
    // The default (a null one reads as empty) stands until a value is found.
    CRepository2::Text fallback(defaultValue), value;
    // Even without a policy or key the caller receives its own copy of the default, to be released
    // like a found value.
    if (Missing("GetPolicyString", "policy", policy) || Missing("GetPolicyString", "key", key)) {
        *out = NewTextCopy(fallback);
        return 0;
    }
    // When the key is missing, value comes back holding the fallback: with default dflt the caller
    // gets 0 and the text dflt. The return value alone tells a found text from a default.
    const bool found = Repo().GetPolicy(CRepository2::Text(policy), CRepository2::Text(key), fallback, value);
    *out = NewTextCopy(value);
    return found ? 1 : 0;
}

// Picks the first child level marked active in the given XML, then reads the named value from the
// live repository, not from the XML. For Sites with Home (Active 0) and Work (active 1), asking
// for url returns the value at Sites\Work.
const wchar_t* GetActive(const wchar_t* levelXml, const wchar_t* name)
{
    if (Missing("GetActive", "name", name))
        return nullptr;
    CMarkup doc;
    // A null level is read as empty text, which holds no element and so ends in null.
    if (!doc.SetDoc(levelXml ? levelXml : L"")) {
        QVN_LOG(s_exportsLogger, ERROR, L"[GetActive] the level is not XML: " << doc.GetError());
        return nullptr;
    }
    if (!doc.FindElem())
        return nullptr;
    // The path is built from this name and the child's alone, so the XML must describe a top-level
    // repository level.
    const std::wstring root = doc.GetAttrib(L"name");
    while (doc.FindChildElem(L"level")) {
        // Read before IntoElem, after which the child position refers to the data elements inside
        // this level.
        const std::wstring level = doc.GetChildAttrib(L"name");
        doc.IntoElem();
        bool active = false;
        while (doc.FindChildElem(L"data")) {
            // The name matches in any case, but the value must be exactly 1. The first such entry
            // decides, and later ones in the same level are not looked at.
            if (QVN::wstringex(doc.GetChildAttrib(L"name")).CompareNoCase(L"Active") == 0) {
                active = doc.GetChildAttrib(L"value") == L"1";
                break;
            }
        }
        // Steps back out even after the break, so that the next FindChildElem goes on from this
        // level to its sibling.
        doc.OutOfElem();
        // The search ends at the first active level: if it lacks the value the result is null, and
        // later active levels are not tried.
        if (active)
            return Repo().GetValue((root + L"\\" + level).c_str(), name);
    }
    return nullptr;
}

const wchar_t* GetActions()
{
    // A standard exception becomes a log line and a null result instead of crossing the C
    // interface into the host.
    try {
        return NewActionsText(ActionsTextForm::kXml);
    } catch (const std::exception& e) {
        QVN_LOG(s_exportsLogger, ERROR, L"[GetActions] " << e.what());
    }
    return nullptr;
}

const wchar_t* GetActionsTabbed()
{
    try {
        return NewActionsText(ActionsTextForm::kTabbed);
    } catch (const std::exception& e) {
        QVN_LOG(s_exportsLogger, ERROR, L"[GetActionsTabbed] " << e.what());
    }
    return nullptr;
}

long SendRemediateNotificationAPI(const wchar_t* title, const wchar_t* text, unsigned int a, unsigned int b)
{
    // The callback is fetched once, so the pointer tested is the one called even if the host
    // registers others meanwhile. The other relays do the same.
    const QvRemediateNotifyCB cb = GetHostCallbacks().remediateNotify;
    if (Missing("SendRemediateNotificationAPI", "callback m_fire_OnRemediateNotifyCB_func", reinterpret_cast<void*>(cb)))
        return 0;
    return cb(title, text, a, b);
}

long SendNewActionsMessageAPI(unsigned int flag)
{
    const QvNewActionsCB cb = GetHostCallbacks().newActions;
    if (Missing("SendNewActionsMessageAPI", "callback m_fire_OnNewActionsCB_func", reinterpret_cast<void*>(cb)))
        return 0;
    return cb(flag);
}

long SendNotificationMessageAPI(unsigned int code, const wchar_t* title, const wchar_t* text)
{
    const QvNotificationCB cb = GetHostCallbacks().notification;
    if (Missing("SendNotificationMessageAPI", "callback m_fire_OnNotificationCB_func", reinterpret_cast<void*>(cb)))
        return 0;
    return cb(code, title, text);
}

long SendMessageBoxAPI(unsigned int a, const wchar_t* title, const wchar_t* text, unsigned int type,
                       unsigned int* answer)
{
    const QvMessageBoxCB cb = GetHostCallbacks().messageBox;
    if (Missing("SendMessageBoxAPI", "callback m_fire_OnMessageBoxCB_func", reinterpret_cast<void*>(cb))) {
        // No host to ask: the answer a host that sets none would give.
        if (answer)
            *answer = 0;
        return 0;
    }
    return cb(a, title, text, type, answer);
}

long SendDialogAPI(unsigned int a, const wchar_t* title, const wchar_t* text, unsigned int b, unsigned int c, int d,
                   const wchar_t* e, const wchar_t* f, const wchar_t* g, unsigned int* answer)
{
    const QvDialogCB cb = GetHostCallbacks().dialog;
    if (Missing("SendDialogAPI", "callback m_fire_OnDialogCB_func", reinterpret_cast<void*>(cb))) {
        // The answer pointer is optional here; with a callback present it is passed on unchecked,
        // null or not.
        if (answer)
            *answer = 0;
        return 0;
    }
    return cb(a, title, text, b, c, d, e, f, g, answer);
}

long ProcessPowerEvent(unsigned int wparam, long lparam)
{
    QVN_LOG(s_exportsLogger, DEBUG,
            L"[ProcessPowerEvent] Receiving power event, wparam=" << wparam << L", lparam=" << static_cast<int>(lparam));
    // Dropped before the engine is asked for, so this event returns 0 even with no engine running,
    // where another such as 4 returns -1.
    if (wparam == 10) {
        QVN_LOG(s_exportsLogger, DEBUG, L"[ProcessPowerEvent] Filter out the power status change event");
        return 0;
    }
    const auto message = boost::make_shared<CMsgPowerEvent>(wparam, lparam);
    // 0 says the message was handed to the engine, not how it was dealt with; -1 says there was no
    // engine to take it.
    return CallEngine([&](IEngineRequests& engine) { engine.ProcessPowerEvent(message); }) ? 0 : -1;
}

long RunActNow(const wchar_t* actionId)
{
    // Set inside the engine call, because CallEngine reports only whether an engine was there. A
    // null id is therefore logged only while one is running; without one the result is -1 all the
    // same.
    bool refused = false;
    const bool called = CallEngine([&](IEngineRequests& engine) {
        if (Missing("RunActNow", "action id", actionId))
            refused = true;
        else
            engine.PublishMsg(boost::make_shared<CMsgRunNow>(0, actionId));
    });
    return called && !refused ? 0 : -1;
}

void SetSysTrayStatus(int status) { s_sysTrayStatus.store(status); }
int GetSysTrayStatus() { return s_sysTrayStatus.load(); }

} // extern "C"

namespace {

// What the file-request code needs of the engine: the repository's values
// and policies, and the engine's stop.
class CEngineServices : public IEngineServices {
public:
    explicit CEngineServices(AgentFoldersSource folders) : m_folders(std::move(folders)) {}

    // Asks the source on each call instead of keeping the folders, so a base folder set later is
    // seen.
    Platform::CAgentFolders AgentFolders() override { return ReadAgentFolders(m_folders); }
    std::wstring RepositoryValue(const std::wstring& path, const std::wstring& name) override
    {
        // A missing value comes back as an empty string, so callers cannot tell it from one that
        // is set but empty.
        return Owned(Repo().GetValue(path.c_str(), name.c_str()));
    }
    std::wstring PolicyLevel(const std::wstring& policy) override
    {
        return Owned(Repo().GetAllFromPolicy(CRepository2::Text(policy)));
    }
    std::wstring PolicyText(const std::wstring& policy, const std::wstring& key,
                            const std::wstring& defaultValue) override
    {
        // Unlike the two lookups above, this one fills a local text object, so there is no raw
        // text to free.
        CRepository2::Text fallback(defaultValue), out;
        Repo().GetPolicy(CRepository2::Text(policy), CRepository2::Text(key), fallback, out);
        return std::wstring(out);
    }
    int PolicyNumber(const std::wstring& policy, const std::wstring& key, int defaultValue) override
    {
        return ::GetPolicy(policy.c_str(), key.c_str(), defaultValue);
    }
    // The :: is needed: without it the method would call itself. The export only marks the engine
    // as shutting down and signals the stop event; StopRulewright does the stopping.
    void ShutDown() override { ::ShutDown(); }

private:
    // The repository's texts are the caller's to free.
    static std::wstring Owned(const wchar_t* text)
    {
        // Takes ownership before copying, so the text is freed with delete[] even if making the
        // string throws.
        const std::unique_ptr<const wchar_t[]> owned(text);
        return owned ? std::wstring(owned.get()) : std::wstring();
    }

    const AgentFoldersSource m_folders;
};

} // namespace

// Called while the library's statics are being set up, possibly before this file's own exist. The
// constructor only stores the folder source and must not log or use other statics here.
IEngineServices* NewEngineServices(AgentFoldersSource folders) { return new CEngineServices(std::move(folders)); }
