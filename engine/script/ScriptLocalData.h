#pragma once
// CScriptLocalData: the named values a script keeps from one run to the
// next, held as a small XML document (the local_data column of the script's
// row):
//
//   <ScriptLocalData><Data Name="..." Value="..."/>...</ScriptLocalData>
//
// Names compare exactly. When a document holds a name twice (written by
// another writer), reading and setting both take the last element, so a
// value set is the value read. Values are stored verbatim: no escape
// sequence is turned into a line break or back, since values carry paths,
// patterns and parameters.
//
// A text that is not such a document is kept as it came and never
// rewritten: GetXml gives it back unchanged, Put and Merge store nothing
// (and log why), Get finds nothing.
//
// Not thread-safe: one store belongs to one caller at a time.
#include "platform/xml/Markup.h"

#include <string>

class CScriptLocalData {
public:
    CScriptLocalData();
    // An empty text gives an empty store.
    explicit CScriptLocalData(const std::wstring& xml);
    virtual ~CScriptLocalData();

    // The current document.
    std::wstring GetXml() const;

    // Sets the value of the last element with that name, or appends one.
    // False, storing nothing, when the store holds no usable document or
    // the name or value holds a control character other than TAB, LF and
    // CR (no XML document can keep one).
    bool Put(const std::wstring& name, const std::wstring& value);
    bool PutInt(const std::wstring& name, int value);

    // Whether the name was found; `value` receives the last such element's
    // value and is left as it was when nothing is found.
    bool Get(const std::wstring& name, std::wstring& value);
    // Get, then the text read as wcstol does in base 10 (kept within int);
    // `value` is 0 when the name is missing or the text holds no number.
    bool GetInt(const std::wstring& name, int& value);

    // Removes every element with that name; whether one was removed.
    bool Delete(const std::wstring& name);

    // Puts each child element of the text's root: its attribute "name"
    // (lower case; absent reads as empty) as the name, its text as the
    // value. True when at least one child was stored; false for a text
    // without a root element (logged with the reason) or without children.
    bool Merge(const std::wstring& xml);

    // The document is a "ScriptLocalData" document that Put can change.
    bool IsUsable() const { return m_error.empty(); }
    // Why the text given at construction is not usable; empty when it is.
    const std::wstring& GetError() const { return m_error; }

private:
    bool FindRoot();

    CMarkup m_doc;
    std::wstring m_raw;   // the text as given, when it did not parse
    std::wstring m_error;
};
