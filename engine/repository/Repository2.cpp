// The settings repository: the tree, its paths and the operations on
// values, flags, attributes and levels.
#include "engine/Repository2.h"

#include "engine/repository/RepositoryHold.h"
#include "engine/repository/RepositoryText.h"
#include "logging/Logger.h"
#include "platform/text/Redact.h"
#include "platform/xml/XmlEscape.h"

#include <climits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

using RepositoryText::Duplicate;
using RepositoryText::IntText;
using RepositoryText::NextPart;
using RepositoryText::ReadInt;

namespace {

// Null and empty text are the same from here on, so the methods that use this accept a null path,
// name or value.
std::wstring S(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

// Level directly below the root; the inspection report leaves out levels of this name.
const wchar_t kGlobals[] = L"Globals";

} // namespace

// Static, so all repository objects share it, and recursive, so a thread that owns it may take it
// again.
boost::recursive_mutex CRepository2::criticalSection;

CRepository2::CRepositoryDOM::CRepositoryDOM() { AddElem(L"Repository"); }

CRepository2::CRepository2()
    : m_persistAll(false), m_serializePath(L"Repository.xml"), m_changeCallback(nullptr), m_logger("CRepository2")
{
    ClearLocked();
}

CRepository2::~CRepository2() = default;

// Goes back to a bare root and also forgets the working path and the host's policy names. Neither
// a save nor a change callback is asked for, and the persist-all setting and the file path stay.
// Except in the constructor, the caller must have the hold.
void CRepository2::ClearLocked()
{
    m_document.SetDoc(static_cast<const wchar_t*>(nullptr));
    m_document.AddElem(L"Repository");
    m_workingPath.clear();
    m_hostPolicyValues.clear();
}

void CRepository2::Clear()
{
    CRepositoryHold hold(*this);
    ClearLocked();
}

// Leaves the level as the main element; true when every level was there
// before (with `create`, missing ones are added as last children).
bool CRepository2::FindLevel(const std::wstring& path, bool create)
{
    // Each search starts at the root, so it does not matter where an earlier call left the
    // position. The position it leaves is shared state and counts only while the caller's hold
    // lasts.
    m_document.ResetPos();
    if (!m_document.FindElem())
        m_document.AddElem(L"Repository");
    std::wstring rest = path;
    bool existed = true;
    // The body runs at least once, so even an empty path leads to a level below the root and not
    // to the root itself.
    do {
        const std::wstring part = NextPart(rest);
        bool found = false;
        // Below a level just added there is nothing to find, so the search stops there. For "A/B"
        // with only A present, A is entered, B is added, and the result is false although B is now
        // the main element: with `create`, false means "was new", not "failed".
        if (existed) {
            m_document.ResetChildPos();
            found = m_document.FindChildElemByAttrib(L"level", L"name", part.c_str());
        }
        if (!found) {
            if (!create)
                return false;
            existed = false;
            m_document.ResetChildPos(); // add as the last child
            m_document.AddChildElem(L"level");
            m_document.SetChildAttrib(L"name", part.c_str());
        }
        m_document.IntoElem();
    } while (!rest.empty());
    return existed;
}

// Under the main element (a level): the first item of that name becomes the child.
bool CRepository2::FindItem(const std::wstring& name)
{
    m_document.ResetChildPos();
    return m_document.FindChildElemByAttrib(L"data", L"name", name.c_str());
}

bool CRepository2::FindItem(const wchar_t* path, const wchar_t* name)
{
    // On success the level is the main element and the item its child position. The callers rely
    // on that when they go on with GetChildAttrib, SetChildAttrib or RemoveChildElem.
    return FindLevel(S(path), false) && FindItem(S(name));
}

void CRepository2::RequestSave() { CRepositoryHold::RequestSave(*this); }

// ---------------------------------------------------------------------------
// Values and flags

void CRepository2::SetValue(const wchar_t* path, const wchar_t* name, const wchar_t* value)
{
    CRepositoryHold hold(*this);
    const std::wstring p = S(path), n = S(name), v = S(value);
    // False means the level has just been made, so it cannot hold the item and the search for it
    // is left out.
    const bool levelExisted = FindLevel(p, true);
    if (levelExisted && FindItem(n)) {
        // Only "0" is writable: a read-only item, or one without the flag, keeps its value.
        if (m_document.GetChildAttrib(L"readonly") != L"0" || m_document.GetChildAttrib(L"value") == v)
            return;
        // Writing the value an item already has ended above, so it causes neither a save nor a
        // callback.
        m_document.SetChildAttrib(L"value", v.c_str());
        if (m_persistAll || m_document.GetChildAttrib(L"persist") == L"1")
            RequestSave();
    } else {
        // New items start writable and not persistent, which is why only persist-all asks for a
        // save here. The four-argument flags, if given, are set afterwards by the other overload.
        m_document.ResetChildPos();
        m_document.AddChildElem(L"data");
        m_document.SetChildAttrib(L"name", n.c_str());
        m_document.SetChildAttrib(L"value", v.c_str());
        m_document.SetChildAttrib(L"persist", L"0");
        m_document.SetChildAttrib(L"readonly", L"0");
        if (m_persistAll)
            RequestSave();
    }
    QVN_LOG(m_logger, DEBUG, L"[CRepository2::SetValue] '" << p << L"' " << n << L" = " << Platform::RedactValue(n, v));
    // Reached only when an item was added or its value really changed.
    CRepositoryHold::QueueChange(m_changeCallback, p, n, v);
}

void CRepository2::SetValue(const wchar_t* path, const wchar_t* name, const wchar_t* value, int persist, int readonly)
{
    CRepositoryHold hold(*this);
    // SetValue leaves the item as the child position: the flags go on it
    // without a second and third walk from the root.
    SetValue(path, name, value);
    // The persist flag goes first because the next line asks whether the item is persistent, and
    // must see the new answer. Both flags are set even when a read-only item kept its old value.
    SetFlagOfChild(L"persist", persist, true);
    SetFlagOfChild(L"readonly", readonly, ChildIsPersistent());
}

// The file holds a persistent item's flags too, so their changes save.
bool CRepository2::ChildIsPersistent() { return m_document.GetChildAttrib(L"persist") == L"1"; }

// Sets a flag of the item at the child position; saves when persist-all is
// set or, with saveWhenChanged, when the text changed.
void CRepository2::SetFlagOfChild(const wchar_t* attr, int flag, bool saveWhenChanged)
{
    const std::wstring text = IntText(flag);
    // Compared before the write below, which would make the two texts equal.
    const bool changed = m_document.GetChildAttrib(attr) != text;
    m_document.SetChildAttrib(attr, text.c_str());
    if (m_persistAll || (saveWhenChanged && changed))
        RequestSave();
}

// Returns null when the level or item is missing. Otherwise the caller owns the returned array and
// frees it with delete[], as SetPolicy does.
const wchar_t* CRepository2::GetValue(const wchar_t* path, const wchar_t* name)
{
    CRepositoryHold hold(*this);
    if (!FindItem(path, name))
        return nullptr;
    return Duplicate(m_document.GetChildAttrib(L"value"));
}

bool CRepository2::GetIntValue(const wchar_t* path, const wchar_t* name, int& out)
{
    CRepositoryHold hold(*this);
    // A missing item leaves `out` as it was; StepValue, GetPolicy and GetCmdlineOption put their
    // default there first and depend on this.
    if (!FindItem(path, name))
        return false;
    out = ReadInt(m_document.GetChildAttrib(L"value"));
    return true;
}

int CRepository2::StepValue(const wchar_t* path, const wchar_t* name, int step)
{
    // One hold spans the read, the write and the reading back, so two threads stepping the same
    // item do not lose a step. A missing item counts as 0, so the first increment creates it with
    // 1.
    CRepositoryHold hold(*this);
    int v = 0;
    GetIntValue(path, name, v);
    // Added in 64 bits, since INT_MAX + 1 would overflow an int before the range could be checked.
    long long next = static_cast<long long>(v) + step;
    if (next > INT_MAX || next < INT_MIN)
        next = v; // stays at the end of the range rather than wrapping
    SetValue(path, name, IntText(static_cast<int>(next)).c_str());
    int stored = static_cast<int>(next);
    // Read back because SetValue may have kept the old value: a read-only 5 is stepped to 6, stays
    // 5, and 5 is returned.
    GetIntValue(path, name, stored);
    return stored;
}

int CRepository2::IncrementValue(const wchar_t* path, const wchar_t* name) { return StepValue(path, name, 1); }
int CRepository2::DecrementValue(const wchar_t* path, const wchar_t* name) { return StepValue(path, name, -1); }

bool CRepository2::DeleteValue(const wchar_t* path, const wchar_t* name)
{
    CRepositoryHold hold(*this);
    // False covers both a read-only item and a missing one. FindItem comes last, so that it sets
    // the child position the lines below use.
    if (IsReadOnly(path, name) || !FindItem(path, name))
        return false;
    // A persistent item deleted without a save would come back at the next start.
    const bool persistent = ChildIsPersistent();
    // The persist flag had to be read before this, as it goes away with the element.
    m_document.RemoveChildElem();
    if (m_persistAll || persistent)
        RequestSave();
    return true;
}

bool CRepository2::IsReadOnly(const wchar_t* path, const wchar_t* name)
{
    CRepositoryHold hold(*this);
    // Only "1" counts as read-only here, while SetValue writes only where the flag is "0". An item
    // without the flag is therefore not read-only to this method, yet keeps its value.
    return FindItem(path, name) && m_document.GetChildAttrib(L"readonly") == L"1";
}

bool CRepository2::IsPersistent(const wchar_t* path, const wchar_t* name)
{
    CRepositoryHold hold(*this);
    return FindItem(path, name) && m_document.GetChildAttrib(L"persist") == L"1";
}

bool CRepository2::SetReadOnly(const wchar_t* path, const wchar_t* name, int flag)
{
    CRepositoryHold hold(*this);
    if (!FindItem(path, name))
        return false;
    // The flag itself can be changed on a read-only item, which is how it becomes writable again.
    // A changed flag saves only for a persistent item or with persist-all.
    SetFlagOfChild(L"readonly", flag, ChildIsPersistent());
    return true;
}

bool CRepository2::SetPersistent(const wchar_t* path, const wchar_t* name, int flag)
{
    CRepositoryHold hold(*this);
    if (!FindItem(path, name))
        return false;
    // A change in either direction asks for a save: an item that stops being persistent matters to
    // the stored file as much as one that starts.
    SetFlagOfChild(L"persist", flag, true);
    return true;
}

// Leaves `out` alone when the item is missing, so a caller can put a default there beforehand.
bool CRepository2::Get(const Text& path, const Text& name, Text& out)
{
    CRepositoryHold hold(*this);
    if (!FindItem(path.c_str(), name.c_str()))
        return false;
    out = m_document.GetChildAttrib(L"value");
    return true;
}

bool CRepository2::SetNodeAttr(const wchar_t* path, const wchar_t* name, const wchar_t* attrName,
                               const wchar_t* attrValue)
{
    CRepositoryHold hold(*this);
    if (!FindItem(path, name))
        return false;
    // Writes the attribute directly, without SetValue's read-only check, its save or its callback.
    return m_document.SetChildAttrib(attrName, attrValue ? attrValue : L"");
}

// ---------------------------------------------------------------------------
// Levels and attributes

const wchar_t* CRepository2::GetLevel(const wchar_t* path)
{
    // The text is the level's markup with everything below it. Null and ownership are as for
    // GetValue.
    CRepositoryHold hold(*this);
    if (!FindLevel(S(path), false))
        return nullptr;
    return Duplicate(m_document.GetSubDoc());
}

// Lists items and levels alike in document order: an item A followed by a level B gives "A|B".
// Children without a name are left out of the text but still make the result true, so true with
// empty text is possible.
bool CRepository2::GetLevelChildInfo(const Text& path, Text& out)
{
    CRepositoryHold hold(*this);
    out.clear();
    if (!FindLevel(path, false))
        return false;
    bool any = false;
    m_document.ResetChildPos();
    while (m_document.FindChildElem()) {
        any = true;
        const std::wstring name = m_document.GetChildAttrib(L"name");
        if (name.empty())
            continue;
        if (!out.empty())
            out += L'|';
        out += name;
    }
    return any;
}

bool CRepository2::DeleteLevel(const wchar_t* path, int saveNow)
{
    CRepositoryHold hold(*this);
    // Only the first level of that name goes, with everything below it, whatever flags its items
    // carry. ReplacePolicies therefore checks whether another one remains.
    if (!FindLevel(S(path), false))
        return false;
    m_document.RemoveElem();
    if (m_persistAll || saveNow)
        RequestSave();
    return true;
}

bool CRepository2::DeleteLevelByAttr(const wchar_t* attrName, const wchar_t* value)
{
    CRepositoryHold hold(*this);
    const Text wanted = S(value);
    const std::wstring attr = S(attrName);
    m_document.ResetPos();
    if (!m_document.FindElem())
        return false;
    // Without recursion, for any depth: one flag per open level, set when
    // one of its own children went.
    std::vector<bool> removedChild{false};
    bool any = false;
    for (;;) {
        if (m_document.FindChildElem(L"level")) {
            // The attribute's value is compared without regard to case. After a removal the search
            // goes on with the next sibling, and a level that matches is not searched further, as
            // its content went with it.
            if (wanted.CompareNoCase(m_document.GetChildAttrib(attr.c_str()).c_str()) == 0) {
                m_document.RemoveChildElem();
                removedChild.back() = true;
                any = true;
            } else {
                m_document.IntoElem();
                removedChild.push_back(false);
            }
            continue;
        }
        // Back at the root with no children left to visit; the root is never removed itself.
        if (removedChild.size() == 1)
            break;
        // A level goes only when this call took one of its own levels and nothing of any tag is
        // left; one that was empty before stays. The child position is reset first, as the scan
        // has already run to the end.
        const bool emptied = removedChild.back() && (m_document.ResetChildPos(), !m_document.FindChildElem());
        removedChild.pop_back();
        m_document.OutOfElem();
        // After OutOfElem the emptied level is the child position, and its removal is noted for
        // its parent in turn. If only C matches in A > B > C, then C goes, B is found empty and
        // goes, and then A.
        if (emptied) {
            m_document.RemoveChildElem();
            removedChild.back() = true;
        }
    }
    if (any)
        RequestSave();
    return any;
}

const wchar_t* CRepository2::GetAttribute(const wchar_t* path, const wchar_t* attrName)
{
    CRepositoryHold hold(*this);
    if (!FindLevel(S(path), false))
        return nullptr;
    return Duplicate(m_document.GetAttrib(attrName));
}

void CRepository2::SetAttribute(const wchar_t* path, const wchar_t* attrName, const wchar_t* value)
{
    CRepositoryHold hold(*this);
    // Unlike SetValue, this does not create a missing level; the call then has no effect.
    if (!FindLevel(S(path), false))
        return;
    const std::wstring v = S(value);
    if (m_document.GetAttrib(attrName) == v)
        return;
    // Levels have no persist flag to consult here, so each real change of an attribute asks for a
    // save.
    if (m_document.SetAttrib(attrName, v.c_str()))
        RequestSave();
    else
        QVN_LOG(m_logger, ERROR, L"[CRepository2::SetAttribute] '" << S(attrName) << L"' is no attribute name");
}

void CRepository2::UpdateFromMap(TextMap& values)
{
    // The outer hold keeps other threads from seeing half of the map applied. Each entry follows
    // SetValue's rules, so a read-only global keeps its value and a new one is not persistent.
    CRepositoryHold hold(*this);
    for (const auto& e : values)
        SetValue(kGlobals, e.first.c_str(), e.second.c_str());
}

void CRepository2::GetAllInMap(TextMap& out, const wchar_t* path)
{
    CRepositoryHold hold(*this);
    if (!FindLevel(S(path), false))
        return;
    m_document.ResetChildPos();
    // Adds to what the caller's map already holds, which is not cleared. Only the level's own
    // items are taken, not those of levels below it.
    while (m_document.FindChildElem(L"data"))
        out.emplace(m_document.GetChildAttrib(L"name"), m_document.GetChildAttrib(L"value"));
}

// ---------------------------------------------------------------------------
// Working path

void CRepository2::SetWorkingPath(const wchar_t* path)
{
    CRepositoryHold hold(*this);
    // The path is neither checked nor created here; the first SetValue through it adds the missing
    // levels.
    m_workingPath = S(path);
}

// The hold is taken before the working path is read, so no other thread can change the path
// between that and the call. The local copy keeps the pointer passed on valid for the whole call.
// The macro ends in a return, so it has to be the last thing in a body.
#define QV_WORKING(call)                                   \
    CRepositoryHold hold(*this);                           \
    const std::wstring working = m_workingPath;            \
    return call

void CRepository2::SetValue(const wchar_t* name, const wchar_t* value) { QV_WORKING(SetValue(working.c_str(), name, value)); }
void CRepository2::SetValue(const wchar_t* name, const wchar_t* value, int persist, int readonly)
{
    QV_WORKING(SetValue(working.c_str(), name, value, persist, readonly));
}
const wchar_t* CRepository2::GetValue(const wchar_t* name) { QV_WORKING(GetValue(working.c_str(), name)); }
bool CRepository2::GetIntValue(const wchar_t* name, int& out) { QV_WORKING(GetIntValue(working.c_str(), name, out)); }
int CRepository2::IncrementValue(const wchar_t* name) { QV_WORKING(IncrementValue(working.c_str(), name)); }
int CRepository2::DecrementValue(const wchar_t* name) { QV_WORKING(DecrementValue(working.c_str(), name)); }
bool CRepository2::DeleteValue(const wchar_t* name) { QV_WORKING(DeleteValue(working.c_str(), name)); }
bool CRepository2::IsPersistent(const wchar_t* name) { QV_WORKING(IsPersistent(working.c_str(), name)); }
bool CRepository2::IsReadOnly(const wchar_t* name) { QV_WORKING(IsReadOnly(working.c_str(), name)); }
bool CRepository2::SetPersistent(const wchar_t* name, int flag) { QV_WORKING(SetPersistent(working.c_str(), name, flag)); }
bool CRepository2::SetReadOnly(const wchar_t* name, int flag) { QV_WORKING(SetReadOnly(working.c_str(), name, flag)); }
const wchar_t* CRepository2::GetLevel() { QV_WORKING(GetLevel(working.c_str())); }
// Saves only with persist-all. The working path stays set, so a later SetValue through it creates
// the level again.
bool CRepository2::DeleteLevel() { QV_WORKING(DeleteLevel(working.c_str(), 0)); }

#undef QV_WORKING

// ---------------------------------------------------------------------------
// Policies, command-line options, globals

CRepository2::Text CRepository2::MakePolicyPath(const Text& policy) { return Text(L"Policy/") + policy; }
CRepository2::Text CRepository2::MakeCmdlinePath(const Text& name) { return Text(L"CmdLine/") + name; }

// Each policy is a level of its own: key SUSPEND_WAIT_TIME_IN_SECS of ACTION_PLC is an item in
// "Policy/ACTION_PLC". The result is true in each case, also when SetValue kept the value of a
// read-only item.
bool CRepository2::SetPolicy(const Text& policy, const Text& key, int value)
{
    SetValue(MakePolicyPath(policy).c_str(), key.c_str(), IntText(value).c_str());
    return true;
}

bool CRepository2::SetPolicy(const Text& policy, const Text& key, int value, bool persist, bool readonly)
{
    SetValue(MakePolicyPath(policy).c_str(), key.c_str(), IntText(value).c_str(), persist, readonly);
    return true;
}

bool CRepository2::SetPolicy(const Text& policy, const Text& key, Text& value)
{
    SetValue(MakePolicyPath(policy).c_str(), key.c_str(), value.c_str());
    return true;
}

bool CRepository2::SetPolicy(const Text& policy, const Text& key, Text& value, bool persist, bool readonly)
{
    SetValue(MakePolicyPath(policy).c_str(), key.c_str(), value.c_str(), persist, readonly);
    return true;
}

bool CRepository2::GetPolicy(const Text& policy, const Text& key, int defaultValue, int* out)
{
    // The default goes in first and survives when the item is missing. The result tells a stored
    // value from the default, even when both are the same number, and `out` may be null for a
    // caller who only asks that.
    int v = defaultValue;
    const bool found = GetIntValue(MakePolicyPath(policy).c_str(), key.c_str(), v);
    if (out)
        *out = v;
    return found;
}

bool CRepository2::GetPolicy(const Text& policy, const Text& key, Text& defaultValue, Text& out)
{
    // Get does not touch `out` for a missing item, so the default stands.
    out = defaultValue;
    return Get(MakePolicyPath(policy), key, out);
}

const wchar_t* CRepository2::GetAllFromPolicy(const Text& policy) { return GetLevel(MakePolicyPath(policy).c_str()); }

namespace {

// The "Policy" level as the entries make it, one SetValue after another on
// an empty level: levels and items in order of first appearance, a later
// entry of the same item changing its value.
class CPolicyTree {
public:
    // Pointers, not copies: the path is the tree's, the name and value are
    // the caller's, and both outlive the changes' use.
    struct Change {
        const std::wstring* path;
        const std::wstring* name;
        const std::wstring* value;
    };

    // Index 0 is the "Policy" level itself; LevelOf and Markup both start from it.
    CPolicyTree() { m_levels.push_back(Level{L"Policy", {}, {}, {}}); }

    // `name` and `value` must be strings that outlive the tree's changes, never temporaries,
    // because a Change keeps their addresses.
    void Add(const std::wstring& policy, const std::wstring& name, const std::wstring& value)
    {
        // Entries share few policies: each one's path is made and walked once.
        auto known = m_levelOfPolicy.find(policy);
        if (known == m_levelOfPolicy.end()) {
            std::wstring path = L"Policy/" + policy;
            const std::size_t at = LevelOf(path);
            known = m_levelOfPolicy.emplace(policy, Known{std::move(path), at}).first;
        }
        // References into an unordered_map stay valid when it grows, so a Change can point at this
        // path.
        const Known& k = known->second;
        // Taken only after LevelOf has run, since that may add to m_levels and move its elements.
        Level& level = m_levels[k.level];
        auto item = level.itemIndex.find(name);
        if (item == level.itemIndex.end()) {
            // The index is the size before the push two lines below, so these steps belong
            // together.
            level.itemIndex.emplace(name, m_items.size());
            level.children.push_back(Child{false, m_items.size()});
            m_items.push_back(Item{name, value});
        } else if (m_items[item->second].value != value) {
            m_items[item->second].value = value;
        } else {
            return; // unchanged: no callback
        }
        // One change per step, not per item: X=1 then X=2 in one policy leaves a single item with
        // 2 but records two changes, while X=1 twice records one. SetValue would report the same.
        m_changes.push_back(Change{&k.path, &name, &value});
    }

    // Index of the level a path names below "Policy", made when missing.
    std::size_t LevelOf(const std::wstring& path)
    {
        std::wstring rest = path;
        NextPart(rest); // "Policy"
        // Goes by index, not by reference, because the push_back below can move the levels. A
        // policy "a/b" gives level a below "Policy" and level b below a.
        std::size_t at = 0;
        while (!rest.empty()) {
            const std::wstring part = NextPart(rest);
            auto found = m_levels[at].levelIndex.find(part);
            if (found == m_levels[at].levelIndex.end()) {
                const std::size_t index = m_levels.size();
                m_levels[at].levelIndex.emplace(part, index);
                m_levels[at].children.push_back(Child{true, index});
                m_levels.push_back(Level{part, {}, {}, {}});
                at = index;
            } else {
                at = found->second;
            }
        }
        return at;
    }

    // The markup CMarkup writes for these levels built one by one.
    std::wstring Markup() const
    {
        std::wstring out;
        struct Frame {
            std::size_t level, next;
        };
        // An explicit stack instead of recursion, so deep policy paths do not use up the call
        // stack. `next` is the child to write when the frame is on top again.
        std::vector<Frame> stack{{0, 0}};
        OpenTag(out, m_levels[0].name);
        while (!stack.empty()) {
            Frame& f = stack.back();
            const Level& level = m_levels[f.level];
            if (f.next == level.children.size()) {
                out += L"</level>";
                stack.pop_back();
                // A line break follows each inner closing tag but not the outermost one, which
                // ends the text.
                if (!stack.empty())
                    out += L"\r\n";
                continue;
            }
            // The child is copied and `next` moved on before the push_back below, which can leave
            // `f` referring to freed memory.
            const Child c = level.children[f.next++];
            if (c.isLevel) {
                OpenTag(out, m_levels[c.index].name);
                stack.push_back(Frame{c.index, 0});
            } else {
                const Item& item = m_items[c.index];
                out += L"<data name=\"";
                AppendEscaped(out, item.name);
                out += L"\" value=\"";
                AppendEscaped(out, item.value);
                // The same flags as the one-by-one path in ReplacePolicies passes: persistent and
                // writable.
                out += L"\" persist=\"1\" readonly=\"0\"/>\r\n";
            }
        }
        return out;
    }

    const std::vector<Change>& Changes() const { return m_changes; }

private:
    // Levels and items share one list so that the markup keeps their order of first appearance.
    // `index` refers to m_levels or m_items, depending on isLevel.
    struct Child {
        bool isLevel;
        std::size_t index;
    };
    struct Level {
        std::wstring name;
        std::vector<Child> children;
        std::map<std::wstring, std::size_t> levelIndex; // first level of each name
        std::map<std::wstring, std::size_t> itemIndex;  // first item of each name
    };
    struct Item {
        std::wstring name, value;
    };

    // Quotes are escaped as well, since the text ends up inside a quoted attribute.
    static std::wstring Esc(const std::wstring& text) { return CMarkup::EscapeText(text, MNF_ESCAPEQUOTES); }
    // Esc appended in place: no text of its own per value.
    static void AppendEscaped(std::wstring& out, const std::wstring& text)
    {
        Platform::AppendXmlEscaped(out, text, Platform::kXmlQuotes);
    }
    static void OpenTag(std::wstring& out, const std::wstring& name)
    {
        out += L"<level name=\"" + Esc(name) + L"\">\r\n";
    }

    std::vector<Level> m_levels;
    std::vector<Item> m_items;
    std::vector<Change> m_changes;
    struct Known {
        std::wstring path;
        std::size_t level;
    };
    // Must stay a container whose elements do not move: m_changes points at the paths stored here.
    std::unordered_map<std::wstring, Known> m_levelOfPolicy;
};

} // namespace

void CRepository2::KeepAcrossPolicyRebuild(const wchar_t* path, const wchar_t* name)
{
    if (!path || !name)
        return;
    std::wstring rest(path);
    // Paths outside "Policy" need no entry, as a rebuild does not touch them.
    if (NextPart(rest) != L"Policy")
        return;
    CRepositoryHold hold(*this);
    // Only path and name are remembered. The value and flags are read when a rebuild starts, so
    // later changes by the host are kept too.
    m_hostPolicyValues.emplace(path, name);
}

void CRepository2::SetPolicy(const std::vector<PolicyEntry*>& entries)
{
    CRepositoryHold hold(*this);
    // The host's values as they stand now; one deleted since is forgotten.
    struct Kept {
        std::wstring path, name, value;
        int persist, readonly;
    };
    std::vector<Kept> kept;
    // Must run before ReplacePolicies, which deletes the level these values are read from.
    for (auto it = m_hostPolicyValues.begin(); it != m_hostPolicyValues.end();) {
        const wchar_t* value = GetValue(it->first.c_str(), it->second.c_str());
        if (!value) {
            it = m_hostPolicyValues.erase(it);
            continue;
        }
        kept.push_back(Kept{it->first, it->second, value, IsPersistent(it->first.c_str(), it->second.c_str()) ? 1 : 0,
                            IsReadOnly(it->first.c_str(), it->second.c_str()) ? 1 : 0});
        // GetValue handed over the array, and the Kept entry has its own copy of the text by now.
        delete[] value;
        ++it;
    }
    ReplacePolicies(entries);
    // After the entries: a value the host set is not lost to a rebuild.
    for (const Kept& k : kept) {
        QVN_LOG(m_logger, DEBUG, L"[CRepository2::SetPolicy] '" << k.path << L"' " << k.name
                                     << L" kept, the host set it");
        // Comes last so that the host wins: with X=5 from the host and X=2 among the entries, X is
        // stored as 2 and then set to 5. A value no entry names is added again, with its old
        // flags.
        SetValue(k.path.c_str(), k.name.c_str(), k.value.c_str(), k.persist, k.readonly);
    }
}

// The caller must have the hold, as the steps share the document's position and must not be seen
// half done.
void CRepository2::ReplacePolicies(const std::vector<PolicyEntry*>& entries)
{
    DeleteLevel(L"Policy", 0);
    RequestSave(); // one write when the hold ends, whatever the entries asked for
    // Null entries are passed over. With nothing else in the list, no "Policy" level is left at
    // all, not even an empty one.
    bool any = false;
    for (const PolicyEntry* e : entries)
        any = any || e;
    if (!any)
        return;
    // The new "Policy" level is built aside and added as one piece: the
    // same tree, changes and callbacks as storing the entries one by one,
    // without a walk from the root for each. One by one still when another
    // "Policy" level remains (the entries would land in it), or when the
    // markup does not parse (a value with a character XML cannot hold).
    const bool another = FindLevel(L"Policy", false);
    CPolicyTree tree;
    if (!another) {
        for (const PolicyEntry* e : entries)
            if (e)
                tree.Add(e->m_policy, e->m_name, e->m_value);
        // FindLevel has moved the position, so it goes back to the root; the new level must be
        // added as the root's child.
        m_document.ResetPos();
        m_document.FindElem();
        m_document.ResetChildPos();
        if (m_document.AddChildSubDoc(tree.Markup().c_str())) {
            // Changes are reported only once the markup is in the document. Had it failed to
            // parse, the loop at the end would report them through SetValue, and they would come
            // twice.
            for (const CPolicyTree::Change& c : tree.Changes()) {
                QVN_LOG(m_logger, DEBUG, L"[CRepository2::SetPolicy] '" << *c.path << L"' " << *c.name << L" = "
                                             << Platform::RedactValue(*c.name, *c.value));
                CRepositoryHold::QueueChange(m_changeCallback, *c.path, *c.name, *c.value);
            }
            return;
        }
    }
    for (const PolicyEntry* e : entries)
        if (e)
            SetValue(MakePolicyPath(e->m_policy).c_str(), e->m_name.c_str(), e->m_value.c_str(), 1, 0);
}

bool CRepository2::SetCmdlineOption(const Text& name, int value)
{
    // All options are items of the one level "CmdLine/CMDLINE_OPTIONS". A new one is not
    // persistent.
    SetValue(MakeCmdlinePath(L"CMDLINE_OPTIONS").c_str(), name.c_str(), IntText(value).c_str());
    return true;
}

bool CRepository2::SetCmdlineOption(const Text& name, Text& value)
{
    SetValue(MakeCmdlinePath(L"CMDLINE_OPTIONS").c_str(), name.c_str(), value.c_str());
    return true;
}

bool CRepository2::GetCmdlineOption(const Text& name, int defaultValue, int* out)
{
    // Works as the integer GetPolicy does: the default survives a missing option, and `out` may be
    // null.
    int v = defaultValue;
    const bool found = GetIntValue(MakeCmdlinePath(L"CMDLINE_OPTIONS").c_str(), name.c_str(), v);
    if (out)
        *out = v;
    return found;
}

bool CRepository2::GetCmdlineOption(const Text& name, Text& out)
{
    // Takes no default: for a missing option `out` keeps what the caller had in it.
    return Get(MakeCmdlinePath(L"CMDLINE_OPTIONS"), name, out);
}

bool CRepository2::GlobalGet(const Text& name, Text& out)
{
    // Cleared first because Get leaves `out` alone for a missing item; here a missing global reads
    // as empty text.
    out.clear();
    return Get(kGlobals, name, out);
}

bool CRepository2::GlobalSet(const Text& name, const Text& value)
{
    SetValue(kGlobals, name.c_str(), value.c_str());
    return true;
}

bool CRepository2::GlobalSet(const Text& name, const Text& value, int persist, int readonly)
{
    SetValue(kGlobals, name.c_str(), value.c_str(), persist, readonly);
    return true;
}

// A global that does not exist is not created for its flag, and the caller is not told, since the
// result of SetPersistent is dropped. The same holds for the read-only flag below.
void CRepository2::GlobalSetPersistent(const Text& name, int flag) { SetPersistent(kGlobals, name.c_str(), flag); }
void CRepository2::GlobalSetReadOnly(const Text& name, int flag) { SetReadOnly(kGlobals, name.c_str(), flag); }
