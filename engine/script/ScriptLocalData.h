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
// The document is kept in UTF-8, as the column holds it: parsed once by
// the rules of CMarkup (CMarkup::ParseUtf8) into a tree that holds each
// value once, and written out in one pass (GetXmlUtf8). Its size, the
// bytes GetXmlUtf8 gives, is known at every step without writing it, so a
// put can be held to a bound (PutUtf8): script functions bound the data of
// a script by its memory cap. What the document holds costs about its own
// size; the wide calls convert only the name or value they touch (GetXml
// widens the whole document, for callers with small ones).
//
// A text that is not such a document is kept as it came and never
// rewritten: GetXml gives it back unchanged, Put and Merge store nothing
// (and log why), Get finds nothing.
//
// Not thread-safe: one store belongs to one caller at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pugi {
class xml_document;
}

class CScriptLocalData {
public:
    enum class PutResult {
        kStored,
        // Not a usable document, or a name or value XML cannot hold (logged).
        kRefused,
        // The document would grow past the bound (not logged: the caller
        // says it with what it knows).
        kTooLarge,
    };

    CScriptLocalData();
    // An empty text gives an empty store. Bytes that are not UTF-8 read as
    // U+FFFD, as they did when the text was widened.
    explicit CScriptLocalData(const std::wstring& xml);
    explicit CScriptLocalData(std::string_view utf8);
    virtual ~CScriptLocalData();
    CScriptLocalData(const CScriptLocalData&) = delete;
    CScriptLocalData& operator=(const CScriptLocalData&) = delete;

    // The current document, in UTF-8 as it is stored, and widened.
    std::string GetXmlUtf8() const;
    std::wstring GetXml() const;
    // GetXmlUtf8().size(), without writing the document.
    std::size_t Size() const { return m_size; }

    // Sets the value of the last element with that name, or appends one.
    // False, storing nothing, when the store holds no usable document or
    // the name or value holds a control character other than TAB, LF and
    // CR (no XML document can keep one).
    bool Put(const std::wstring& name, const std::wstring& value);
    bool PutInt(const std::wstring& name, int value);
    // Put of UTF-8 text (taken as it is when well-formed; refused when
    // not), held to `bound`: a put that would make the document larger
    // than `bound` bytes and larger than it is stores nothing (kTooLarge).
    // So a document stored larger than a bound (by an older writer) takes
    // puts that do not grow it. `wouldBe`, when given, receives the size
    // the document would have had (or has) after the put.
    PutResult PutUtf8(std::string_view name, std::string_view value, std::size_t bound = SIZE_MAX,
                      std::size_t* wouldBe = nullptr);

    // Whether the name was found; `value` receives the last such element's
    // value and is left as it was when nothing is found.
    bool Get(const std::wstring& name, std::wstring& value) const;
    // The same as a view into the store, good until the next change.
    bool GetUtf8(std::string_view name, std::string_view& value) const;
    // Get, then the text read as wcstol does in base 10 (kept within int);
    // `value` is 0 when the name is missing or the text holds no number.
    bool GetInt(const std::wstring& name, int& value) const;

    // Removes every element with that name; whether one was removed.
    bool Delete(const std::wstring& name);
    bool DeleteUtf8(std::string_view name);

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
    void Load(std::string_view utf8);
    void MakeEmpty();

    std::unique_ptr<pugi::xml_document> m_doc;
    std::string m_raw; // the text as given, when it is not usable
    std::wstring m_error;
    std::size_t m_size = 0;
};
