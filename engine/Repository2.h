#pragma once
// CRepository2: the engine's process-wide settings repository, a tree of
// named levels holding named items (a text value, a persistent and a
// read-only flag), kept as an XML document and saved to an encrypted file.
//
// Paths name levels from the root: each step splits at the first "/" of the
// rest, or at its first "\" when the rest holds no "/" (so "A\B/C" is the
// level "C" inside a level named "A\B"). A trailing separator adds nothing;
// an empty part names a level whose name is empty.
//
// Locking: every operation holds the repository's lock (recursive, private,
// taken through CRepositoryHold) for its whole run. Saving and the change
// callback are deferred to the end of the calling thread's outermost hold:
// all saves asked for inside one hold become one write at its end, and the
// change callbacks run after the lock is released, in the order of the
// changes, before the call returns. A callback may call back into the
// repository, and other threads are never kept waiting on a callback. An
// explicit Serialize writes at once.
//
// Results returned as const wchar_t* are new[]-allocated copies (or null);
// the caller releases them with delete[].
#include "engine/RulewrightApi.h"
#include "logging/Logger.h"
#include "logging/StringEx.h"
#include "platform/product/AgentFolders.h"
#include "portability/BedrockSingleton.h"
#include "utilities/CryptMarkup.h"

#include <boost/thread/recursive_mutex.hpp>

#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

// One policy value handed over by the router.
struct RULEWRIGHT_API PolicyEntry {
    using Text = QVN::basic_stringex<wchar_t>;
    PolicyEntry() = default;
    PolicyEntry(Text policy, Text name, Text value) : m_policy(policy), m_name(name), m_value(value) {}
    Text m_policy;
    Text m_name;
    Text m_value;
};

class CRepositoryHold;

class RULEWRIGHT_API CRepository2 {
    friend class CBedrockSingleton<CRepository2>;
    friend class CRepositoryHold;

public:
    using Text = QVN::basic_stringex<wchar_t>;
    using TextMap = std::map<Text, Text>;
    using ChangeCallback = void (*)(const wchar_t* path, const wchar_t* name, const wchar_t* value);
    using ChangeHandler = void (*)(const wchar_t* path, const wchar_t* name, const wchar_t* destination);

    // The document: a bare "Repository" root when made.
    class RULEWRIGHT_API CRepositoryDOM : public CCryptMarkup {
    public:
        CRepositoryDOM();
    };

    CRepository2();
    virtual ~CRepository2();
    CRepository2(const CRepository2&) = delete;
    CRepository2& operator=(const CRepository2&) = delete;

    // Values and flags.
    void SetValue(const wchar_t* path, const wchar_t* name, const wchar_t* value);
    void SetValue(const wchar_t* path, const wchar_t* name, const wchar_t* value, int persist, int readonly);
    const wchar_t* GetValue(const wchar_t* path, const wchar_t* name);
    bool GetIntValue(const wchar_t* path, const wchar_t* name, int& out);
    // The value stored afterwards (a read-only item keeps, and returns, its own).
    int IncrementValue(const wchar_t* path, const wchar_t* name);
    int DecrementValue(const wchar_t* path, const wchar_t* name);
    bool DeleteValue(const wchar_t* path, const wchar_t* name);
    bool IsReadOnly(const wchar_t* path, const wchar_t* name);
    bool IsPersistent(const wchar_t* path, const wchar_t* name);
    bool SetReadOnly(const wchar_t* path, const wchar_t* name, int flag);
    bool SetPersistent(const wchar_t* path, const wchar_t* name, int flag);
    bool Get(const Text& path, const Text& name, Text& out);
    bool SetNodeAttr(const wchar_t* path, const wchar_t* name, const wchar_t* attrName, const wchar_t* attrValue);

    // Levels and attributes.
    const wchar_t* GetLevel(const wchar_t* path);
    bool GetLevelChildInfo(const Text& path, Text& out);
    bool DeleteLevel(const wchar_t* path, int saveNow);
    // Removes every level at any depth whose attribute equals the value
    // (ignoring case), and levels emptied by that; saves and returns true
    // when anything was removed.
    bool DeleteLevelByAttr(const wchar_t* attrName, const wchar_t* value);
    const wchar_t* GetAttribute(const wchar_t* path, const wchar_t* attrName);
    void SetAttribute(const wchar_t* path, const wchar_t* attrName, const wchar_t* value);
    void UpdateFromMap(TextMap& values);
    void GetAllInMap(TextMap& out, const wchar_t* path);

    // Working path and the overloads that use it.
    void SetWorkingPath(const wchar_t* path);
    void SetValue(const wchar_t* name, const wchar_t* value);
    void SetValue(const wchar_t* name, const wchar_t* value, int persist, int readonly);
    const wchar_t* GetValue(const wchar_t* name);
    bool GetIntValue(const wchar_t* name, int& out);
    int IncrementValue(const wchar_t* name);
    int DecrementValue(const wchar_t* name);
    bool DeleteValue(const wchar_t* name);
    bool IsPersistent(const wchar_t* name);
    bool IsReadOnly(const wchar_t* name);
    bool SetPersistent(const wchar_t* name, int flag);
    bool SetReadOnly(const wchar_t* name, int flag);
    const wchar_t* GetLevel();
    bool DeleteLevel();

    // Policies, command-line options, globals.
    bool SetPolicy(const Text& policy, const Text& key, int value);
    bool SetPolicy(const Text& policy, const Text& key, int value, bool persist, bool readonly);
    bool SetPolicy(const Text& policy, const Text& key, Text& value);
    bool SetPolicy(const Text& policy, const Text& key, Text& value, bool persist, bool readonly);
    bool GetPolicy(const Text& policy, const Text& key, int defaultValue, int* out);
    bool GetPolicy(const Text& policy, const Text& key, Text& defaultValue, Text& out);
    const wchar_t* GetAllFromPolicy(const Text& policy);
    // Replaces every policy by the entries (persistent, in order): one
    // write, one change callback per entry. A value kept by
    // KeepAcrossPolicyRebuild is then stored again, with its flags, over
    // an entry of the same name.
    void SetPolicy(const std::vector<PolicyEntry*>& entries);
    // Marks a value of the "Policy" level (first path part "Policy") as the
    // host's: the rebuilds by SetPolicy of entries keep it as long as it
    // exists. Other paths are not marked. Clear forgets the marks.
    void KeepAcrossPolicyRebuild(const wchar_t* path, const wchar_t* name);
    bool SetCmdlineOption(const Text& name, int value);
    bool SetCmdlineOption(const Text& name, Text& value);
    bool GetCmdlineOption(const Text& name, int defaultValue, int* out);
    bool GetCmdlineOption(const Text& name, Text& out);
    bool GlobalGet(const Text& name, Text& out);
    bool GlobalSet(const Text& name, const Text& value);
    bool GlobalSet(const Text& name, const Text& value, int persist, int readonly);
    void GlobalSetPersistent(const Text& name, int flag);
    void GlobalSetReadOnly(const Text& name, int flag);

    // Empties the document to its root and the working path.
    void Clear();

    // Set-up.
    // Where the base data folder is read when a relative path is saved or
    // loaded (the engine hands the host's folders to its repository); without
    // one a relative path is refused.
    void SetAgentFolders(std::function<Platform::CAgentFolders()> folders);
    // A relative path lies below the base data folder; "\" reads as "/".
    void SetSerializePath(const wchar_t* path);
    // Whole document on every save (else only persistent items, saved when
    // they change).
    void SetPersistAll(bool persistAll);
    void SetOnChangeCallback(ChangeCallback callback);
    void CleanupCollection();

    // Persistence. Serialize writes at once and returns the text written
    // (the whole document with persist-all, else the persistent items);
    // an empty path writes nothing and returns an empty text.
    Text Serialize();
    Text Serialize(Text& path);
    void SerializeToString(Text& out);
    // Loads the file (relative: below the base data folder). A file that
    // cannot be read, decrypted or parsed is moved aside to
    // path + ".bad-<UTC time>" and logged; the repository is then empty
    // and the result false, as it is for a missing file.
    bool Restore(Text& path);

    // Subscriptions.
    void SetOnChangeNotifyInternal(const wchar_t* path, const wchar_t* name, const wchar_t* destination);
    void SetOnChangeRemoveInternal(const wchar_t* path, const wchar_t* name, const wchar_t* destination);
    void SetOnChangeRemoveInternal(const wchar_t* destination);
    void OnChangeStartCallback(const wchar_t* path, const wchar_t* name, ChangeHandler handler);
    void SetValueOnChangeDestNotify(const Text& path, const Text& name, const Text& destination, const Text& mode);
    void SetValueOnChangeDestRemove(const Text& path, const Text& name, const Text& destination);

    // The inspection report of the whole repository (level null or empty)
    // or of one level.
    // `lineBreaks` false: the elements follow one another without the
    // "\r\n" the markup writer puts after each (the report file's form).
    Text GetInspectionReportXml(const wchar_t* date, const wchar_t* time, const wchar_t* level, bool lineBreaks = true);

protected:
    Text MakePolicyPath(const Text& policy);
    Text MakeCmdlinePath(const Text& name);
    // Writes the persistent items to the serialize path; returns their text.
    Text SavePersistentNodes();
    void CopyAttr(CMarkup& source, CMarkup& destination, const Text& path);

private:
    using DestList = std::list<Text>;
    using SubscriptionMap = std::map<Text, DestList>;

    // Held by every operation; nested calls re-enter it. Taken only through
    // CRepositoryHold, which also runs the deferred saves and callbacks at
    // the end of the outermost hold.
    static boost::recursive_mutex criticalSection;

    RULEWRIGHT_LOCAL bool FindLevel(const std::wstring& path, bool create);
    RULEWRIGHT_LOCAL bool FindItem(const std::wstring& name);
    RULEWRIGHT_LOCAL bool FindItem(const wchar_t* path, const wchar_t* name);
    RULEWRIGHT_LOCAL void RequestSave();
    RULEWRIGHT_LOCAL void SetFlagOfChild(const wchar_t* attr, int flag, bool saveWhenChanged);
    RULEWRIGHT_LOCAL bool ChildIsPersistent();
    RULEWRIGHT_LOCAL void SaveDeferred();
    RULEWRIGHT_LOCAL Text WriteDocument(const std::wstring& path);
    RULEWRIGHT_LOCAL void WritePersistent(const std::wstring& path, Text* text);
    RULEWRIGHT_LOCAL std::wstring BaseDataFolder() const;
    RULEWRIGHT_LOCAL bool WriteText(const std::wstring& path, std::string_view utf8);
    RULEWRIGHT_LOCAL int StepValue(const wchar_t* path, const wchar_t* name, int step);
    RULEWRIGHT_LOCAL void ClearLocked();
    RULEWRIGHT_LOCAL void ReplacePolicies(const std::vector<PolicyEntry*>& entries);

    bool m_persistAll;
    CRepositoryDOM m_document;
    Text m_workingPath;
    Text m_serializePath;
    ChangeCallback m_changeCallback;
    SubscriptionMap m_itemSubscriptions;
    SubscriptionMap m_levelSubscriptions;
    boost::recursive_mutex m_itemLock;
    boost::recursive_mutex m_levelLock;
    // (path, name) of the policy values the host set: kept across rebuilds.
    std::set<std::pair<std::wstring, std::wstring>> m_hostPolicyValues;
    // A file that could not be moved aside after a failed Restore: never
    // written over.
    std::wstring m_keptBadFile;
    std::function<Platform::CAgentFolders()> m_agentFolders;
    // The repository's own logger: it finds the log configuration in force
    // when the repository is made.
    CLogger m_logger;
};
